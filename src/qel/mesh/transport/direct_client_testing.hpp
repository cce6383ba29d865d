/*
 * Connects three parties inside one process: a DirectClient under test, a loopback HTTP server and
 * the FakeRelay objects the server hands requests to. SetUp builds them in dependency order, since
 * the port and the policy must exist before a relay is made. A client call passes through the
 * fixture's transport, which logs it and may refuse it, then through the server to
 * FakeRelay::Handle. Handshake steps leave challenges and then grants in the relay, and later
 * requests are checked against those grants. Server threads and the test share this state, so the
 * fixture and each relay have their own mutex, and time comes from one TestClock.
 */
#pragma once

// Test fixture of the DirectClient tests: fake relays answering on one
// loopback HTTP server. Relays carry public-looking names ("relay-b.test")
// that the test policy resolves to a public address; the client's test
// transport then carries every admitted request to the loopback server,
// which tells the relays apart by their Host header. Each fake relay serves
// its identity, answers the two handshake steps as a responder would, and
// checks the bearer token and signature of every peer-only request.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/base/http/http_client.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/random.hpp"
#include "qel/base/url.hpp"
#include "qel/mesh/peers/peer_handshake.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::transport::testing {

using base::Context;
using base::Error;
using base::Result;
using base::http::ClientRequest;
using base::http::ClientResponse;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using namespace std::chrono_literals;

inline constexpr int64_t kT0 = 1'700'000'000'000;

// A clock that tests move by hand; with a tick set, every reading of the
// client advances it (Peek does not).
class TestClock final : public base::Clock {
 public:
  // Returns the time before the tick is added: with a tick of 5, three readings give kT0, kT0 + 5
  // and kT0 + 10. The method is const, which is why `now_` is mutable.
  int64_t NowMillis() const override { return now_.fetch_add(tick_.load()); }
  // Built from the same counter as the wall time, so Advance and Set move both together. Reading
  // it adds no tick.
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_.load()));
  }
  int64_t Peek() const { return now_.load(); }
  void Advance(int64_t ms) { now_.fetch_add(ms); }
  void Set(int64_t ms) { now_.store(ms); }
  void SetTick(int64_t ms) { tick_.store(ms); }

 private:
  mutable std::atomic<int64_t> now_{kT0};
  std::atomic<int64_t> tick_{0};
};

// Every name is one public address, so relay URLs pass the policy; the
// test transport decides where requests really go.
class PublicResolver final : public base::http::IPResolver {
 public:
  Result<std::vector<base::http::IPAddr>> LookupIPAddr(const Context&, const std::string&) const override {
    return std::vector<base::http::IPAddr>{*base::http::IPAddr::Parse("93.184.216.34")};
  }
};

inline unsea::SigningIdentity NewIdentity() {
  auto pair = unsea::GenerateRandomPair().value();
  return unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
}

// An aggregate, so `AdFields{{url}}` sets the URLs and keeps the other defaults. The default issue
// time lies one minute before kT0, so a new advertisement is already in force when the test clock
// starts.
struct AdFields {
  std::vector<std::string> urls;
  uint64_t seq = 5;
  int64_t issuedAt = kT0 - 60'000;
  bool meshRouting = true;
};

// Signs an advertisement whose priorities count down in list order: three URLs get 3, 2 and 1, so
// the first one listed ranks highest. It expires 24 hours after `issuedAt`, which with the
// defaults is 23 hours 59 minutes after kT0.
inline RelayAdvertisement MakeAd(const unsea::SigningIdentity& id, const AdFields& fields) {
  RelayAdvertisementPayload p;
  p.scope = "public";
  int64_t priority = static_cast<int64_t>(fields.urls.size());
  for (const std::string& u : fields.urls) p.endpoints.push_back(RelayEndpoint{u, "http", priority--});
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = fields.meshRouting;
  p.capabilities.protocols = {std::string(kMeshProtocolV1)};
  p.seq = fields.seq;
  p.issuedAt = fields.issuedAt;
  p.expiresAt = fields.issuedAt + 24 * 3600 * 1000;
  return NewRelayAdvertisement(id, p).value();
}

// Handshake answers keep the no-store header; the identity document and the default forward
// receipt pass false to leave it out.
inline Response JSONResponse(int status, std::string body, bool noStore = true) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  if (noStore) r.headers.Set("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

inline std::string RandomText() { return base::RandomToken(*base::DefaultRandom(), 32).value(); }

// One responder with its own keys, hooks, logs and session state. The public non-atomic fields are
// read by server threads, so a test should change them only while no request is running. The hooks
// and logs go through methods that take `mu_` and can be used at any time.
class FakeRelay {
 public:
  // The parameter `host` has been moved from by the time the URL is formatted, hence `this->host`.
  // This works because `host` is declared before `url` and members are initialized in declaration
  // order. The clock is borrowed and must outlive the relay.
  FakeRelay(std::string host, uint16_t port, const TestClock* clock, base::http::EndpointPolicy policy)
      : id(NewIdentity()),
        host(std::move(host)),
        url(fmt::format("http://{}:{}", this->host, port)),
        clock_(clock),
        policy_(std::move(policy)) {
    ad = MakeAd(id, AdFields{{url}});
  }

  // Replaces what a request gets before the relay's own handling; nullopt
  // lets the relay answer.
  void Intercept(std::function<std::optional<Response>(const Request&)> fn) {
    std::lock_guard lk(mu_);
    intercept_ = std::move(fn);
  }
  // The answer of an authenticated peer-only request.
  void PeerRoute(std::function<Response(const Request&)> fn) {
    std::lock_guard lk(mu_);
    peerRoute_ = std::move(fn);
  }
  // Changes only what the identity path returns. `ad` stays as it was, so a test can target one
  // advertisement while the relay presents another.
  void Serve(RelayAdvertisement served) {
    std::lock_guard lk(mu_);
    served_ = std::move(served);
  }
  // The hook edits the challenge before it is signed, so the altered challenge still carries a
  // valid signature. It runs with `mu_` held and must not call the relay's locking methods, or it
  // would deadlock.
  void ShapeChallenge(std::function<void(PeerChallengeResponsePayload&, const PeerChallengeRequest&)> fn) {
    std::lock_guard lk(mu_);
    shape_ = std::move(fn);
  }
  // Returns a copy made under the lock, so the test can inspect it while the server keeps adding
  // requests. Only requests that passed both the session and the signature check are listed.
  std::vector<Request> PeerRequests() {
    std::lock_guard lk(mu_);
    return peerRequests_;
  }
  std::vector<std::string> SessionBodies() {
    std::lock_guard lk(mu_);
    return sessionBodies_;
  }
  // Stays 0 until the first session has been granted, then holds the expiry of the latest one in
  // test clock milliseconds.
  int64_t LastGrantExpiry() {
    std::lock_guard lk(mu_);
    return lastGrantExpiry_;
  }

  // Counts the request, offers it to the intercept hook and then routes it by path. The hook is
  // copied out under the lock and called without it, so it may block or use the relay's other
  // methods without deadlock.
  Response Handle(const Request& r) {
    std::function<std::optional<Response>(const Request&)> intercept;
    {
      std::lock_guard lk(mu_);
      intercept = intercept_;
    }
    // Counting comes before the hook, so intercepted identity and handshake requests are included.
    // `peerHits` differs: it grows in Peer, which an intercepted request never reaches.
    if (r.path == kRelayIdentityPath) identityHits++;
    if (r.path == kPeerChallengePath) challengeHits++;
    if (r.path == kPeerSessionPath) {
      sessionHits++;
      std::lock_guard lk(mu_);
      sessionBodies_.push_back(r.body);
    }
    if (intercept) {
      if (auto answer = intercept(r)) return *answer;
    }
    if (r.path == kRelayIdentityPath) {
      std::lock_guard lk(mu_);
      return JSONResponse(200, base::EncodeJSONBody(served_.value_or(ad)).value(), false);
    }
    if (r.path == kPeerChallengePath) return Challenge(r);
    if (r.path == kPeerSessionPath) return Session(r);
    // Every path other than the three above is treated as peer-only and needs a granted session.
    return Peer(r);
  }

  unsea::SigningIdentity id;
  std::string host;
  std::string url;
  RelayAdvertisement ad;
  // Read when a session is granted, so a change affects later sessions and leaves existing grants
  // alone.
  int64_t sessionTTLms = 15 * 60 * 1000;
  // Acted on by the fixture's transport, not by the relay itself: calls fail there before reaching
  // the server, except those to the identity path.
  std::atomic<bool> unreachable{false};
  std::atomic<int> identityHits{0};
  std::atomic<int> challengeHits{0};
  std::atomic<int> sessionHits{0};
  std::atomic<int> peerHits{0};

 private:
  // Kept between the two handshake steps. The initiator's key comes from the advertisement in the
  // challenge request, and the session request must be signed with that same key.
  struct Challenge_ {
    PeerChallengeResponse response;
    std::string initiatorPub;
  };
  struct Grant {
    std::string token;
    std::string initiatorNode;
    std::string initiatorPub;
    int64_t expiresAt = 0;
  };

  static Response Problem(int status, std::string_view code, std::string_view message) {
    Response r = base::http::ProblemReply(status, code, message);
    r.headers.Set("Cache-Control", "no-store");
    return r;
  }

  // First handshake step: validates the request, which also picks the protocol, then signs a fresh
  // challenge and stores it for Session to find by id.
  Response Challenge(const Request& r) {
    auto req = DecodePeerChallengeRequest(r.body);
    if (!req) return Problem(400, "invalid_peer_challenge", req.error().Text());
    PeerChallengeRequestValidationOptions opts;
    // Peek keeps the relay's readings from moving a ticking clock, so only the client's own
    // readings advance the time.
    opts.now = FromUnixMilli(clock_->Peek());
    opts.localNodeID = id.NodeID();
    opts.supportedProtocols = {std::string(kMeshProtocolV1)};
    opts.advertisementOptions.endpointPolicy = policy_;
    auto selected = ValidatePeerChallengeRequest(Context::Background(), *req, opts);
    if (!selected) return Problem(400, "invalid_peer_challenge", selected.error().Text());
    PeerChallengeResponse resp;
    // `p` is the payload base of `resp`: filling it fills the response, and the signature is made
    // over this part.
    PeerChallengeResponsePayload& p = resp;
    p.version = 1;
    p.challengeId = RandomText();
    p.initiatorNodeId = req->initiatorNodeId;
    p.responderNodeId = id.NodeID();
    p.initiatorNonce = req->initiatorNonce;
    p.responderNonce = RandomText();
    p.challengeSecret = RandomText();
    p.selectedProtocol = *selected;
    p.issuedAt = clock_->Peek();
    // The challenge lasts at most 60 seconds and never longer than the request itself. A request
    // with 20 seconds left gets a challenge of 20 seconds.
    p.expiresAt = std::min(p.issuedAt + 60'000, req->expiresAt);
    {
      std::lock_guard lk(mu_);
      if (shape_) shape_(p, *req);
    }
    // Must follow the shaping hook, or the signature would cover the unaltered payload and the
    // client would reject the challenge for that reason instead of the one under test.
    resp.signature = id.Sign(kPeerChallengeResponseDomain, p).value();
    std::lock_guard lk(mu_);
    // Stored under the id as it stands after shaping, so a session request naming an altered id
    // still finds its challenge.
    challenges_[p.challengeId] = Challenge_{resp, req->advertisement.serverPub};
    return JSONResponse(200, base::EncodeJSONBody(resp).value());
  }

  // Second handshake step: an unknown challenge gives 409, a bad signature or secret gives 401,
  // and success turns the challenge into a grant. The lock is held from lookup to erase, so two
  // requests cannot both redeem one challenge.
  Response Session(const Request& r) {
    auto req = DecodePeerSessionRequest(r.body);
    if (!req) return Problem(400, "invalid_peer_session", req.error().Text());
    std::lock_guard lk(mu_);
    auto it = challenges_.find(req->challengeId);
    if (it == challenges_.end()) return Problem(409, "peer_state_not_found", "Unknown challenge.");
    const PeerSessionRequestPayload& payload = *req;
    if (!unsea::VerifySignature(kPeerSessionRequestDomain, payload, req->signature, it->second.initiatorPub) ||
        req->challengeSecret != it->second.response.challengeSecret) {
      return Problem(401, "peer_unauthorized", "Bad session request.");
    }
    PeerSessionResponse resp;
    PeerSessionResponsePayload& p = resp;
    p.version = 1;
    p.sessionId = RandomText();
    p.sessionToken = RandomText();
    p.initiatorNodeId = req->initiatorNodeId;
    p.responderNodeId = id.NodeID();
    p.selectedProtocol = req->selectedProtocol;
    p.issuedAt = clock_->Peek();
    p.expiresAt = p.issuedAt + sessionTTLms;
    resp.signature = id.Sign(kPeerSessionResponseDomain, p).value();
    // The initiator's key moves from the challenge to the grant, because Peer verifies each
    // request signature with it. The copy has to be made before the challenge is erased below.
    grants_[p.sessionId] = Grant{p.sessionToken, p.initiatorNodeId, it->second.initiatorPub, p.expiresAt};
    lastGrantExpiry_ = p.expiresAt;
    // Makes a challenge single use: a repeat of the same session request gets 409. A request
    // refused above leaves the challenge in place.
    challenges_.erase(it);
    return JSONResponse(201, base::EncodeJSONBody(resp).value());
  }

  // Checks the session id, bearer token and expiry first, then the request signature. Both kinds
  // of refusal answer 401 and count in `peerHits`, but the request is not recorded.
  Response Peer(const Request& r) {
    peerHits++;
    std::function<Response(const Request&)> route;
    {
      std::lock_guard lk(mu_);
      auto it = grants_.find(r.headers.Get("X-Qel-Mesh-Session-Id"));
      if (it == grants_.end() || r.headers.Get("Authorization") != "Bearer " + it->second.token ||
          it->second.expiresAt <= clock_->Peek()) {
        return Problem(401, "peer_unauthorized", "Unknown session.");
      }
      int64_t ts = 0;
      std::string tsText = r.headers.Get("X-Qel-Mesh-Timestamp");
      auto [ptr, ec] = std::from_chars(tsText.data(), tsText.data() + tsText.size(), ts);
      // Rebuilds the signed record from the method, target and body as received, plus the grant's
      // node ids. If any of these differs from what the client signed, verification fails. An
      // unreadable timestamp is caught through `ec` in the check below.
      auto auth = NewMeshRequestAuth(r.headers.Get("X-Qel-Mesh-Session-Id"), it->second.initiatorNode, id.NodeID(),
                                     r.method, r.target, r.body, ts, r.headers.Get("X-Qel-Mesh-Nonce"),
                                     r.headers.Get("X-Qel-Mesh-Request-Id"));
      if (ec != std::errc() || !auth ||
          !unsea::VerifySignature(kMeshRequestAuthDomain, *auth, r.headers.Get("X-Qel-Mesh-Signature"),
                                  it->second.initiatorPub)) {
        return Problem(401, "peer_unauthorized", "Bad request signature.");
      }
      peerRequests_.push_back(r);
      route = peerRoute_;
    }
    // Called after the lock is released, so a route may wait or read PeerRequests, where the
    // current request is already listed.
    if (route) return route(r);
    if (r.path == kEnvelopeForwardPath) return JSONResponse(201, R"({"receipt":"stored"})", false);
    return JSONResponse(200, R"({"ok":true})");
  }

  const TestClock* clock_;
  base::http::EndpointPolicy policy_;
  // Guards the hooks, maps and logs declared below it.
  std::mutex mu_;
  std::function<std::optional<Response>(const Request&)> intercept_;
  std::function<Response(const Request&)> peerRoute_;
  std::function<void(PeerChallengeResponsePayload&, const PeerChallengeRequest&)> shape_;
  std::optional<RelayAdvertisement> served_;
  std::map<std::string, Challenge_> challenges_;
  std::map<std::string, Grant> grants_;
  std::vector<Request> peerRequests_;
  std::vector<std::string> sessionBodies_;
  int64_t lastGrantExpiry_ = 0;
};

// Replaces the real identity check: every Fetch returns `answer`, an error until a test sets
// another, and `calls` shows how often the client asked.
class StubVerifier final : public RelayIdentityVerifier {
 public:
  Result<RelayAdvertisement> Fetch(const Context&, std::string_view, std::string_view,
                                   std::string_view) const override {
    calls++;
    return answer;
  }
  Result<RelayAdvertisement> answer = base::Fail(Error("no answer"));
  mutable std::atomic<int> calls{0};
};

class DirectClientTest : public ::testing::Test {
 protected:
  // The order matters: the listener supplies the port that goes into every relay URL, and AddRelay
  // copies the policy, so both must be ready before the first relay is added.
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    auto listener = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(listener.has_value());
    port_ = listener->Port();
    base::http::ServerOptions opts;
    opts.ioThreads = 2;
    opts.handler = base::http::Handler(
                       [this](Request& r) -> Reply {
                         std::string hostHeader = r.headers.Get("Host");
                         // Cuts off the port: "relay-b.test:40123" becomes "relay-b.test". Without
                         // a colon, find returns npos and the whole text is kept.
                         std::string name = hostHeader.substr(0, hostHeader.find(':'));
                         FakeRelay* relay = RelayNamed(name);
                         if (relay == nullptr) return Response::NotFound();
                         return relay->Handle(r);
                       },
                       size_t{32} << 20)
                       // The fake relays read any body up to the limit.
                       .WithHeadCheck([](const Request&) { return size_t{32} << 20; });
    server_ = std::make_unique<base::http::Server>(std::move(opts));
    ASSERT_TRUE(server_->Start(std::move(*listener)).has_value());

    policy_.resolver = std::make_shared<PublicResolver>();
    policy_.allowHTTP = true;

    base::http::ClientOptions copts;
    copts.timeout = 20s;
    // Sends every host name to loopback while the URL keeps the relay's name, which the server
    // needs in the Host header.
    copts.resolver = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    loopback_ = base::http::Client(copts);
    transport_ = [this](const Context& ctx, const ClientRequest& req) -> Result<ClientResponse> {
      auto parts = base::ParseURL(req.url).value();
      std::string name = parts.host.substr(0, parts.host.find(':'));
      {
        std::lock_guard lk(mu_);
        // Logged before the reachability check, so refused attempts appear in the log as well.
        transportLog_.push_back(TransportCall{parts.path, ctx.Deadline(), req.connectTimeout});
      }
      FakeRelay* relay = RelayNamed(name);
      // The identity path is exempt, so a relay can prove who it is and still refuse the calls
      // that follow.
      if (relay != nullptr && relay->unreachable && parts.path != kRelayIdentityPath) {
        return base::Fail(Error(fmt::format("{} \"{}\": connect: connection refused", req.method, req.url)));
      }
      return loopback_->Do(ctx, req);
    };

    local_ = NewIdentity();
    // No relay is registered under this name, so a request to it gets 404 unless a test adds one.
    localAd_ = MakeAd(local_, AdFields{{fmt::format("http://relay-a.test:{}", port_)}});
    b_ = AddRelay("relay-b.test");
  }

  void TearDown() override {
    // Stops the handlers before the members go away: `relays_` is destroyed before `server_`, and
    // a late request would reach a deleted relay. The null check covers a SetUp that failed early,
    // since TearDown runs even then.
    if (server_) server_->Close();
  }

  // The fixture owns the relay and the returned pointer stays valid until the fixture ends. Adding
  // the same name again destroys the earlier relay, so pointers to it must no longer be used.
  FakeRelay* AddRelay(const std::string& name) {
    auto relay = std::make_unique<FakeRelay>(name, port_, &clock_, policy_);
    FakeRelay* raw = relay.get();
    std::lock_guard lk(mu_);
    relays_[name] = std::move(relay);
    return raw;
  }
  // Another host name served by an existing relay.
  void Alias(const std::string& name, FakeRelay* relay) {
    std::lock_guard lk(mu_);
    aliases_[name] = relay;
  }
  // A relay's own name wins over an alias. The lock is released on return, so the fixture's mutex
  // is not held while the relay handles the request.
  FakeRelay* RelayNamed(const std::string& name) {
    std::lock_guard lk(mu_);
    if (auto it = relays_.find(name); it != relays_.end()) return it->second.get();
    if (auto it = aliases_.find(name); it != aliases_.end()) return it->second;
    return nullptr;
  }

  DirectClientOptions Options() {
    DirectClientOptions o;
    o.endpointPolicy = policy_;
    // Reads `localAd_` at each call, so a test can replace it after the client is made.
    o.localAdvertisement = [this] { return localAd_; };
    // The empty deleter lets a shared_ptr refer to a fixture member without owning it. Clients
    // must therefore not use the clock after the fixture is gone.
    o.now = std::shared_ptr<const base::Clock>(&clock_, [](const base::Clock*) {});
    // The identity client uses the same transport and clock, so its fetches appear in the
    // transport log too.
    o.identityVerifier =
        relayIdentityVerifier(RelayIdentityClient(policy_, policy_.NewHTTPClientForTest(5s, transport_), o.now));
    o.onPeerSuccess = [this](const RelayAdvertisement& ad) {
      std::lock_guard lk(mu_);
      successes_.push_back(ad);
    };
    return o;
  }
  std::shared_ptr<DirectClient> NewClient(DirectClientOptions o) {
    auto c = DirectClient::CreateForTest(local_, std::move(o), transport_);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return *c;
  }
  std::shared_ptr<DirectClient> NewClient() { return NewClient(Options()); }

  ForwardTarget Target(FakeRelay* r, std::string endpoint = "") { return ForwardTarget{r->ad, std::move(endpoint)}; }

  std::vector<RelayAdvertisement> Successes() {
    std::lock_guard lk(mu_);
    return successes_;
  }
  struct TransportCall {
    std::string path;
    std::optional<Context::TimePoint> deadline;
    std::optional<std::chrono::milliseconds> connectTimeout;
  };
  std::vector<TransportCall> TransportLog() {
    std::lock_guard lk(mu_);
    return transportLog_;
  }

  // Declared first and so destroyed last: the relays hold a pointer to it.
  TestClock clock_;
  base::http::EndpointPolicy policy_;
  uint16_t port_ = 0;
  std::unique_ptr<base::http::Server> server_;
  std::optional<base::http::Client> loopback_;
  base::http::PolicyTestTransport transport_;
  unsea::SigningIdentity local_;
  RelayAdvertisement localAd_;
  FakeRelay* b_ = nullptr;
  // Guards the four containers below, which server and client threads use alongside the test.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<FakeRelay>> relays_;
  std::map<std::string, FakeRelay*> aliases_;
  std::vector<RelayAdvertisement> successes_;
  std::vector<TransportCall> transportLog_;
};

// Checks that a deadline is `budget` from some moment between `before` and
// `after` (the times read around the call that set it), however long the
// call took on a loaded machine.
inline void ExpectDeadlineWithin(const std::optional<Context::TimePoint>& deadline, Context::TimePoint before,
                                 Context::TimePoint after, Context::Duration budget) {
  // A missing deadline ends this function here, before it is dereferenced. With times of 100 s and
  // 103 s around the call and a budget of 5 s, any deadline from 105 s to 108 s passes.
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + budget);
  EXPECT_LE(*deadline, after + budget);
}

// The ForwardError in an outcome's error.
inline const ForwardError& FE(const std::optional<Error>& err) {
  // Returned after a recorded failure, so the test can go on reading fields instead of
  // dereferencing null. In the normal case the reference points into `err`, which must outlive it.
  static const ForwardError kNone{};
  if (!err) {
    ADD_FAILURE() << "no error";
    return kNone;
  }
  const ForwardError* fe = err->As<ForwardError>();
  if (fe == nullptr) {
    ADD_FAILURE() << "no ForwardError in: " << err->Text();
    return kNone;
  }
  return *fe;
}

}  // namespace qel::mesh::transport::testing
