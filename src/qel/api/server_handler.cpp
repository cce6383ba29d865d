#include "qel/api/server_handler.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "qel/api/mesh_peer_auth.hpp"
#include "qel/api/secure_routes.hpp"
#include "qel/api/server.hpp"
#include "qel/auth/challenge_store.hpp"
#include "qel/auth/client_verify.hpp"
#include "qel/auth/session_store.hpp"
#include "qel/base/component.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/http_router.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/text.hpp"
#include "qel/core/client_ip_stats.hpp"
#include "qel/mesh/mesh_component.hpp"

namespace qel::api {

using base::http::Handler;
using base::http::NotFoundJSON;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using base::http::Router;

namespace {

// Behind the peer wrapper of a route whose subsystem is not built into this
// relay yet.
Response HandleMeshPeerRouteUnavailable(Request&) { return NotFoundJSON(); }

// The peer-only routes that are registered whatever runs on this relay.
constexpr std::string_view kPeerOnlyRoutes[] = {
    "/api/mesh/v1/envelopes/forward",
    "/api/mesh/v1/profiles/",
    "/api/mesh/v1/profile-queries",
    "/api/mesh/v1/groups/transit",
    "/api/mesh/v1/groups/operations",
    "/api/mesh/v1/groups/submit",
    "/api/mesh/v1/groups/inbox-transport-key",
    "/api/mesh/v1/groups/deliver",
    "/api/mesh/v1/groups/settlements",
    "/api/mesh/v1/catalog/summary",
    "/api/mesh/v1/catalog/page",
    "/api/mesh/v1/catalog/prefixes",
    "/api/mesh/v1/catalog/inventory",
    "/api/mesh/v1/catalog/advertisements",
};

// The tables the components fill: the outer one every request meets, the
// inner one behind client verification, and the owner dispatcher of
// "/api/pub/{ownerPub}/<segment>/...".
class RouteTables final : public base::Routes {
 public:
  explicit RouteTables(const MeshPeerRequestAuthenticator* peers) : peers_(peers) {}

  void Public(std::string_view pattern, Handler h) override { outer.Handle(pattern, std::move(h)); }
  void Peer(std::string_view pattern, Handler h) override {
    peerPatterns_.insert(std::string(pattern));
    outer.Handle(pattern, WithMeshPeerAuth(peers_, std::move(h)));
  }
  void Client(std::string_view pattern, Handler h) override { inner.Handle(pattern, std::move(h)); }
  void Owner(std::string_view segment, OwnerHandler h) override { owners->emplace(std::string(segment), std::move(h)); }

  // Every peer-only route that no component took answers as unavailable.
  void FillPeerOnlyRoutes() {
    for (std::string_view pattern : kPeerOnlyRoutes) {
      if (!peerPatterns_.contains(std::string(pattern))) Peer(pattern, Handler(HandleMeshPeerRouteUnavailable));
    }
  }

  Router outer;
  Router inner;
  std::shared_ptr<std::map<std::string, OwnerHandler, std::less<>>> owners =
      std::make_shared<std::map<std::string, OwnerHandler, std::less<>>>();

 private:
  const MeshPeerRequestAuthenticator* peers_;
  std::set<std::string> peerPatterns_;
};

// The public health document, kept encoded. Every probe used to look the
// components up by type, copy the relay's advertisement, look the flags up
// by name and encode the document anew. What it shows changes only with the
// relay's advertisement (its sequence and issue time) and the mesh runtime's
// state, so it is encoded again only when one of those did.
class HealthAnswer {
 public:
  explicit HealthAnswer(const Server& hub) : hub_(hub), mesh_(&hub.component<mesh::MeshComponent>()->runtime()) {}

  Response Serve(const Request& r) const {
    if (r.method != "GET") return HandlePublicHealth(r, {});
    const Key key = Current();
    std::shared_ptr<const Entry> entry = entry_.load();
    if (!entry || !(entry->key == key)) {
      auto fresh = std::make_shared<Entry>(Entry{key, HandlePublicHealth(r, hub_.healthValues())});
      entry_.store(fresh);
      entry = std::move(fresh);
    }
    return entry->answer;
  }

 private:
  struct Key {
    bool live = false;  // a mesh runtime
    std::string state;
    uint64_t seq = 0;
    int64_t issuedAt = 0;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    Response answer;
  };

  Key Current() const {
    if (!*mesh_) return {};
    mesh::RuntimeStatus st = mesh_->Status(mesh::FromUnixMilli(hub_.context().clock->NowMillis()));
    return {true, std::move(st.state), st.advertisementSeq, st.issuedAt};
  }

  const Server& hub_;
  const mesh::Runtime* mesh_;
  mutable std::atomic<std::shared_ptr<const Entry>> entry_;
};

// The owner dispatcher: by the longest registered run of segments after
// the owner ("mesh/envelopes" before "mesh"), so that several components
// can serve below one first segment.
Reply HandlePubRoutes(const std::map<std::string, base::Routes::OwnerHandler, std::less<>>& owners, Request& r) {
  auto pub = base::http::SplitPubPath(r.path);
  if (!pub || pub->segments.empty()) return NotFoundJSON();
  std::vector<std::string> prefixes;
  std::string prefix;
  for (const std::string& segment : pub->segments) {
    if (!prefix.empty()) prefix += '/';
    prefix += segment;
    prefixes.push_back(prefix);
  }
  for (size_t n = prefixes.size(); n > 0; --n) {
    auto it = owners.find(prefixes[n - 1]);
    if (it == owners.end()) continue;
    const std::span<const std::string> rest = std::span<const std::string>(pub->segments).subspan(n);
    return it->second(r, pub->owner, rest);
  }
  return NotFoundJSON();
}

}  // namespace

Handler WithCORS(Handler next) {
  // Preflights are answered here from memory: on the I/O thread.
  Handler::InlineFn inner_inline = [next](const Request& head) { return next.RunsInline(head); };
  return next
      .WrapNonBlocking([](Request& r, const Handler& inner) -> Reply {
        // One shared copy of the fields for every request that has none yet.
        static const base::http::Headers kFields = [] {
          base::http::Headers h;
          h.Set("Access-Control-Allow-Origin", "*");
          h.Set("Access-Control-Allow-Headers", kCORSAllowHeaders);
          h.Set("Access-Control-Allow-Methods", kCORSAllowMethods);
          h.Set("Access-Control-Expose-Headers", "Server-Timing");
          return h;
        }();
        if (r.responseHeaders.Empty()) {
          r.responseHeaders = kFields;
        } else {
          for (const auto& [name, value] : kFields.Fields()) r.responseHeaders.Set(name, value);
        }
        if (r.method == "OPTIONS") {
          r.responseHeaders.Set("Access-Control-Max-Age", "600");
          Response resp;
          resp.status = 204;
          return resp;
        }
        return inner(r);
      })
      .WithInline([inner_inline](const Request& head) { return head.method == "OPTIONS" || inner_inline(head); });
}

Handler TrackUserIPs(core::IPUserTracker* tracker, std::function<std::string(const Request&)> clientIP, Handler next) {
  if (tracker == nullptr) return next;
  // Recording takes a short lock and never waits for its writer.
  return next.WrapNonBlocking([tracker, clientIP = std::move(clientIP)](Request& r, const Handler& inner) -> Reply {
    // The tracker ignores other paths; skip resolving their address.
    if (core::ShouldTrackUserIPRequest(r.path)) tracker->RecordRequest(r.path, clientIP ? clientIP(r) : r.remoteIp);
    return inner(r);
  });
}

Handler BuildServerHandler(const Server& s) {
  const Server* hub = &s;
  const CompositionContext& ctx = s.context();
  RouteTables routes(ctx.peerAuth.get());

  // The server core's own routes.
  SecureRoutesOptions secure;
  secure.db = ctx.db;
  secure.sessions = s.component<auth::SessionStore>();
  secure.deviceCredentials = ctx.deviceCredentials.get();
  secure.health = [hub] { return hub->healthValues(); };
  secure.clock = ctx.clock;
  auto secureOpts = std::make_shared<const SecureRoutesOptions>(std::move(secure));
  auto health = std::make_shared<const HealthAnswer>(s);
  routes.Public("/healthz", Handler([health](Request& r) { return health->Serve(r); }).Inline());
  routes.Client("/api/secure/health", Handler([secureOpts](Request& r) { return HandleSecureHealth(r, *secureOpts); }));
  routes.Client("/api/secure/echo", Handler([](Request& r) { return HandleSecureEcho(r); }));
  routes.Client("/api/secure/session",
                Handler([secureOpts](Request& r) { return HandleSecureSession(r, *secureOpts); }));
  routes.Owner("echo",
               [](Request& r, std::string_view, std::span<const std::string>) -> Reply { return HandlePubEcho(r); });

  for (const auto& c : s.components()) c->RegisterRoutes(routes);
  routes.FillPeerOnlyRoutes();

  routes.inner.Handle("/api/pub/",
                      Handler([owners = routes.owners](Request& r) { return HandlePubRoutes(*owners, r); }));
  auth::APIVerifyOptions verify;
  verify.challenges = s.component<auth::ChallengeStore>();
  verify.sessions = s.component<auth::SessionStore>();
  verify.authFails = ctx.authFails.get();
  verify.clientAddress = [&ctx](const Request& r) { return ctx.clientAddress(r); };
  verify.deviceCredentials = ctx.deviceCredentials.get();
  verify.clock = ctx.clock;
  // Every other "/api/" path, the DHT and gossip routes of a relay without
  // those runtimes included. A body read past the ordinary limit is a
  // session's: its identity keeps to one caller's share of the body budget,
  // however many sessions or addresses it uses.
  Handler verified = auth::WithAPIVerify(std::move(verify), routes.inner.AsHandler());
  routes.outer.Handle("/api/", verified.WithBodyGrant([verified](const Request& head) {
    base::http::BodyGrant grant = verified.GrantBody(head);
    if (grant.limit > base::http::kDefaultBodyLimit) {
      grant.caller = "identity:" + std::string(base::TrimSpace(head.headers.Get("X-Qel-Pub")));
    }
    return grant;
  }));

  Handler tracked = TrackUserIPs(
      s.component<core::PersistentIPUserTracker>(), [&ctx](const Request& r) { return ctx.ClientIP(r); },
      routes.outer.AsHandler());
  return WithCORS(std::move(tracked));
}

base::http::Handler Server::Handler() const { return BuildServerHandler(*this); }

}  // namespace qel::api
