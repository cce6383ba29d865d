#include "qel/api/server_handler.hpp"

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "qel/api/client_verify.hpp"
#include "qel/api/mesh_peer_auth.hpp"
#include "qel/api/mesh_peer_routes.hpp"
#include "qel/api/secure_routes.hpp"
#include "qel/api/server.hpp"
#include "qel/base/http/http_router.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/mesh/relay_identity_endpoint.hpp"
#include "qel/messaging/dm_routes.hpp"
#include "qel/messaging/event_routes.hpp"
#include "qel/messaging/friend_routes.hpp"
#include "qel/messaging/user_data_routes.hpp"

namespace qel::api {

using base::http::Handler;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using base::http::Router;

namespace {

using base::http::notFoundJSON;
using base::http::splitPubPath;

// Behind the peer wrapper of a route whose subsystem is not built into this
// relay yet.
Response handleMeshPeerRouteUnavailable(Request&) { return notFoundJSON(); }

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

}  // namespace

Handler withCORS(Handler next) {
  return next.Wrap([](Request& r, const Handler& inner) -> Reply {
    r.response_headers.Set("Access-Control-Allow-Origin", "*");
    r.response_headers.Set("Access-Control-Allow-Headers", kCORSAllowHeaders);
    r.response_headers.Set("Access-Control-Allow-Methods", kCORSAllowMethods);
    r.response_headers.Set("Access-Control-Expose-Headers", "Server-Timing");
    if (r.method == "OPTIONS") {
      r.response_headers.Set("Access-Control-Max-Age", "600");
      Response resp;
      resp.status = 204;
      return resp;
    }
    return inner(r);
  });
}

Handler trackUserIPs(core::IPUserTracker* tracker, std::function<std::string(const Request&)> clientIP, Handler next) {
  if (tracker == nullptr) return next;
  return next.Wrap([tracker, clientIP = std::move(clientIP)](Request& r, const Handler& inner) -> Reply {
    // The tracker ignores other paths; skip resolving their address.
    if (core::shouldTrackUserIPRequest(r.path)) tracker->RecordRequest(r.path, clientIP ? clientIP(r) : r.remote_ip);
    return inner(r);
  });
}

Reply ServerRoutes::handlePubRoutes(const Server& s, Request& r) {
  auto pub = splitPubPath(r.path);
  if (!pub || pub->segments.empty()) return notFoundJSON();
  const std::string& owner = pub->owner;
  const std::vector<std::string>& seg = pub->segments;
  const std::span<const std::string> rest = std::span<const std::string>(seg).subspan(1);
  const std::string& first = seg[0];

  if (first == "echo") return handlePubEcho(r);
  if (first == "events")
    return messaging::handleEvents(r, owner, messaging::EventRouteDeps{s.events_.get(), s.dms_.get(), nullptr});
  if (first == "friend")
    return messaging::handleFriend(r, owner, rest, *s.friends_, s.events_.get(), s.socialAdmission());
  if (first == "dm") {
    messaging::DMRouteDeps deps{s.dms_.get(), s.acks_.get(), s.events_.get(), s.pushEnqueuer_.get(),
                                s.socialAdmission()};
    return messaging::handleDM(r, owner, rest, deps);
  }
  if (first == "data") return messaging::handlePubData(r, owner, rest, *s.userData_);
  if (first == "profile") {
    return messaging::handlePubProfile(r, owner, rest, *s.userData_, *s.friends_, s.events_.get(), s.socialAdmission());
  }
  return notFoundJSON();
}

Handler ServerRoutes::build(const Server& s) {
  const Server* hub = &s;

  // Behind client verification.
  Router inner;
  SecureRoutesOptions secure;
  secure.db = s.db_;
  secure.sessions = s.sessions_.get();
  secure.deviceCredentials = nullptr;  // no Group V2 device credential store
  secure.health = [hub] { return hub->healthValues(); };
  secure.clock = s.clock_;
  auto secureOpts = std::make_shared<const SecureRoutesOptions>(std::move(secure));
  inner.Handle("/api/secure/health", Handler([secureOpts](Request& r) { return handleSecureHealth(r, *secureOpts); }));
  inner.Handle("/api/secure/echo", Handler([](Request& r) { return handleSecureEcho(r); }));
  inner.Handle("/api/secure/session",
               Handler([secureOpts](Request& r) { return handleSecureSession(r, *secureOpts); }));
  inner.Handle("/api/pub/", Handler([hub](Request& r) { return handlePubRoutes(*hub, r); }));

  APIVerifyOptions verify;
  verify.challenges = s.challenges_.get();
  verify.sessions = s.sessions_.get();
  verify.authFails = s.authFails_.get();
  verify.clientIP = [hub](const Request& r) { return hub->clientIP(r); };
  verify.deviceCredentials = nullptr;
  verify.clock = s.clock_;

  Router outer;
  outer.Handle("/healthz", Handler([hub](Request& r) { return handlePublicHealth(r, hub->healthValues()); }));
  outer.Handle("/api/mesh/v1/identity", Handler([hub](Request& r) {
                 return handleMeshIdentity(r, hub->mesh_, hub->limiters_.meshLimit.get());
               }));
  const MeshPeerHandshake handshake{s.meshPeerManager_.get(), s.limiters_.meshPeerLimit.get(), s.clock_};
  outer.Handle(kMeshPeerChallengePath, meshPeerChallengeHandler(handshake));
  outer.Handle(kMeshPeerSessionPath, meshPeerSessionHandler(handshake));
  for (std::string_view pattern : kPeerOnlyRoutes) {
    outer.Handle(pattern, withMeshPeerAuth(s.meshPeerAuth_.get(), Handler(handleMeshPeerRouteUnavailable)));
  }
  // Every other "/api/" path, the DHT and gossip routes of a relay without
  // those runtimes included.
  outer.Handle("/api/", withAPIVerify(std::move(verify), inner.AsHandler()));

  Handler tracked = trackUserIPs(
      s.ipUsers_.get(), [hub](const Request& r) { return hub->clientIP(r); }, outer.AsHandler());
  return withCORS(std::move(tracked));
}

base::http::Handler Server::Handler() const { return ServerRoutes::build(*this); }

}  // namespace qel::api
