/*
 * Tests for the handshake by which one relay proves itself to another over HTTP, and for the
 * requests it may send afterwards. A fixture wires the handlers to an in-memory repository, a
 * clock moved by hand and a rate limiter; relay A plays the caller and relay B the server. Data
 * runs in one direction: a signed challenge request yields a challenge, the challenge goes into a
 * session request, and the grant that comes back signs ordinary requests. The table tests at the
 * end need no fixture and pin down how errors map to answers and how credential headers are
 * parsed.
 */
#include "qel/api/mesh_peer_auth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/mesh/peers/peer_session_testing.hpp"

namespace qel::api {
namespace {

using base::http::Request;
using base::http::Response;
using mesh::AuthenticatedMeshPeer;
using mesh::HandleMeshPeerChallenge;
using mesh::HandleMeshPeerSession;
using mesh::kMeshPeerChallengePath;
using mesh::kMeshPeerSessionPath;
using mesh::MeshPeerChallengeHandler;
using mesh::MeshPeerFromContext;
using mesh::MeshPeerHandshake;
using mesh::MeshPeerSessionHandler;
using mesh::MeshRequestCredentialsFromHTTP;
using mesh::WriteMeshPeerError;
using mesh::peertest::kMinute;
using mesh::peertest::kNow;
using mesh::peertest::MemoryPeerRepository;
using mesh::peertest::Random;
using mesh::peertest::Relay;

// The expected bodies are compared byte for byte, so wording, field order and the trailing newline
// all count: a change to any of them in the handlers fails these tests.
constexpr std::string_view kUnauthorized =
    R"({"code":"peer_unauthorized","message":"The relay service identity or peer credential is invalid."})"
    "\n";
constexpr std::string_view kConflict =
    R"({"code":"peer_state_conflict","message":"The peer handshake state is expired, consumed, replayed, or conflicting."})"
    "\n";
constexpr std::string_view kUnavailable =
    R"({"code":"peer_storage_unavailable","message":"Peer session state is temporarily unavailable.","retryAfterMs":1000})"
    "\n";
constexpr std::string_view kRateLimited =
    R"({"code":"rate_limited","message":"Retry the peer handshake later.","retryAfterMs":1000})"
    "\n";

// The path carries no query; a test that needs one sets rawQuery itself. The address limiter
// counts by ip, so requests that should share a budget keep the default and requests that should
// not pass their own.
Request Post(std::string_view path, std::string body, std::string ip = "203.0.113.5") {
  Request r;
  r.method = "POST";
  r.path = r.rawPath = std::string(path);
  r.target = r.path;
  r.body = std::move(body);
  r.remoteIp = std::move(ip);
  r.remotePort = 40000;
  return r;
}

// Each test gets its own relays, repository and limiter, so nonces used and tokens spent in one
// test cannot change the outcome of another.
class MeshPeerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Relay::Make("a.example.com");
    b_ = Relay::Make("b.example.com");
    clock_ = std::make_shared<base::FakeClock>(kNow);
    repo_ = std::make_shared<MemoryPeerRepository>();
    mesh::PeerSessionManagerOptions o;
    o.now = clock_;
    o.advertisementOptions = mesh::peertest::AdOptions();
    manager_ = std::move(*mesh::PeerSessionManager::Create(b_.id, repo_, o));
    // Two tokens a second with a burst of 20, counted per key. AddressAndNodeRateLimits relies on
    // both numbers: 20 requests pass at one instant, and 500 ms later there is room for one more.
    limiter_ = std::make_unique<base::KeyedLimiter>(2, 20, 100000, std::chrono::minutes(10));
    // The handshake holds plain pointers to the manager and the limiter, so both must exist before
    // this line and stay alive for as long as hs_ is used.
    hs_ = MeshPeerHandshake{manager_.get(), limiter_.get(), clock_};
  }

  // Builds a challenge request to relay B, signed by the given relay or by A, and valid for one
  // minute from the fake clock's present time. Pass a new nonce byte for each request that should
  // count as a new one.
  std::string ChallengeBody(uint8_t nonce, const Relay* from = nullptr) const {
    const Relay& who = from ? *from : a_;
    auto req = mesh::NewPeerChallengeRequest(who.id, b_.id.NodeID(), who.ad, {"qel-mesh/1"}, Random(nonce),
                                             mesh::FromUnixMilli(clock_->NowMillis()),
                                             mesh::FromUnixMilli(clock_->NowMillis() + kMinute));
    return *base::EncodeJSON(*req);
  }

  // Runs the first step and hands back the decoded challenge. It uses EXPECT because the ASSERT
  // macros return without a value and do not compile in a function that returns one; after a
  // failure the caller goes on with whatever was decoded.
  mesh::PeerChallengeResponse Challenge(uint8_t nonce) {
    Request r = Post(kMeshPeerChallengePath, ChallengeBody(nonce));
    Response w = HandleMeshPeerChallenge(hs_, r);
    EXPECT_EQ(w.status, 200) << w.body;
    mesh::PeerChallengeResponse c;
    EXPECT_TRUE(base::DecodeJSONStrict(w.body, c));
    return c;
  }

  // Answers challenge c as relay A. The expiry is taken from the challenge rather than from the
  // clock, so the session request ends when the challenge does.
  std::string SessionBody(const mesh::PeerChallengeResponse& c) const {
    auto req = mesh::NewPeerSessionRequest(a_.id, mesh::FromUnixMilli(clock_->NowMillis()), c,
                                           mesh::FromUnixMilli(c.expiresAt));
    return *base::EncodeJSON(*req);
  }

  Relay a_, b_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<MemoryPeerRepository> repo_;
  std::unique_ptr<mesh::PeerSessionManager> manager_;
  std::unique_ptr<base::KeyedLimiter> limiter_;
  MeshPeerHandshake hs_;
};

// Walks the whole path once: challenge, session, then a signed request to a route behind the
// wrapper, and last the same request again.
TEST_F(MeshPeerRoutesTest, HandshakeThenAuthenticatedPeerRequest) {
  mesh::PeerChallengeResponse c = Challenge(1);
  Request r = Post(kMeshPeerSessionPath, SessionBody(c));
  Response w = HandleMeshPeerSession(hs_, r);
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The handler leaves this field on the request's responseHeaders, so it is looked up there and
  // not on the returned answer.
  EXPECT_EQ(r.responseHeaders.Get("Cache-Control"), "no-store");
  EXPECT_EQ(MeshPeerFromContext(r), nullptr);  // the handshake routes carry no peer
  mesh::PeerSessionResponse grant;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, grant));
  // Encoding the decoded grant again must give the same bytes, which shows that decoding lost no
  // field and that the body ends as EncodeJSONBody ends it.
  EXPECT_EQ(w.body, *base::EncodeJSONBody(grant));

  // A peer-only route behind the wrapper, over the adapter.
  MeshPeerSessionAuthenticator auth(manager_.get());
  AuthenticatedMeshPeer seen;
  base::http::Handler route = WithMeshPeerAuth(&auth, base::http::Handler([&](Request& req) -> base::http::Reply {
    // The wrapper runs the handler only with a peer attached, so the pointer is read without a
    // check. The peer is copied out to be compared after the call.
    seen = *MeshPeerFromContext(req);
    return Response::Text(200, "ok");
  }));
  const std::string body = R"({"limit":5})";
  // The signature covers the method, the target with its query, and the body, so the request built
  // below must agree with all three.
  auto creds = mesh::NewMeshRequestCredentials(a_.id, grant, "POST", "/api/mesh/v1/catalog/page?x=1", body,
                                               mesh::FromUnixMilli(kNow), Random(9), "req-9");
  ASSERT_TRUE(creds);
  Request call = Post("/api/mesh/v1/catalog/page", body);
  // The signed target was "/api/mesh/v1/catalog/page?x=1"; here it is split into path and query,
  // and the server has to join them the same way or the signature does not match.
  call.rawQuery = "x=1";
  call.headers.Set("Authorization", "bearer  " + creds->sessionToken);  // scheme in any case
  call.headers.Set("X-Qel-Mesh-Session-Id", creds->sessionID);
  // The blanks around the number are trimmed before parsing, so they do not disturb the signature
  // check.
  call.headers.Set("X-Qel-Mesh-Timestamp", " " + std::to_string(creds->timestamp) + " ");
  call.headers.Set("X-Qel-Mesh-Nonce", creds->nonce);
  call.headers.Set("X-Qel-Mesh-Request-Id", creds->requestID);
  call.headers.Set("X-Qel-Mesh-Signature", creds->signature);
  base::http::Reply reply = route(call);
  ASSERT_EQ(reply.response().status, 200) << reply.response().body;
  EXPECT_EQ(seen.nodeID, a_.id.NodeID());
  EXPECT_EQ(seen.serverPub, a_.id.ServerPub());
  EXPECT_EQ(seen.sessionID, grant.sessionId);
  EXPECT_EQ(seen.selectedProtocol, "qel-mesh/1");
  EXPECT_EQ(seen.expiresAt, grant.expiresAt);
  EXPECT_EQ(seen.requestID, "req-9");

  // The same request again is a replay.
  Request replay = call;
  // The copy shares whatever the first pass left in the context, so it starts from a bare one, as
  // a request fresh from the network would.
  replay.ctx = base::Context::Background();
  reply = route(replay);
  EXPECT_EQ(reply.response().status, 409);
  EXPECT_EQ(reply.response().body, kConflict);
}

TEST_F(MeshPeerRoutesTest, MethodAvailabilityAndBodyLimits) {
  // Both handlers have the same signature, so one loop holds them to the same answers.
  for (auto handle : {HandleMeshPeerChallenge, HandleMeshPeerSession}) {
    Request get = Post(kMeshPeerChallengePath, "");
    get.method = "GET";
    Response w = handle(hs_, get);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.body, "{\"error\":\"method_not_allowed\"}\n");
    // The method is checked before the no-store field is set, so a 405 has it in neither place,
    // while the 404 below does carry it.
    EXPECT_FALSE(get.responseHeaders.Has("Cache-Control"));
    EXPECT_FALSE(w.headers.Has("Cache-Control"));

    Request off = Post(kMeshPeerChallengePath, "{}");
    // An empty handshake, with no manager, stands for a server on which peer sessions are switched
    // off.
    w = handle(MeshPeerHandshake{}, off);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(
        w.body,
        R"({"code":"mesh_peer_session_unavailable","message":"Mesh peer sessions are not enabled on this server."})"
        "\n");
    EXPECT_EQ(off.responseHeaders.Get("Cache-Control"), "no-store");
  }

  // An empty want means that only the start of the body is compared, since the rest is the
  // decoder's own text.
  struct Case {
    bool challenge;
    std::string body;
    bool tooLarge;
    std::string want;
  };
  // The long bodies are one byte over their limits: 65537 against 65536 for a challenge, 32769
  // against 32768 for a session. The second case has an empty body with the tooLarge flag set and
  // still gets the size message, so the flag must be looked at before the check for an empty body.
  const Case cases[] = {
      {true, std::string(65537, ' '), false,
       R"({"code":"invalid_peer_challenge","message":"peer request exceeds its encoded body limit"})"},
      {true, "", true, R"({"code":"invalid_peer_challenge","message":"peer request exceeds its encoded body limit"})"},
      {true, "", false, R"({"code":"invalid_peer_challenge","message":"peer request body is empty"})"},
      {false, std::string(32769, ' '), false,
       R"({"code":"invalid_peer_session","message":"peer request exceeds its encoded body limit"})"},
      {false, "[]", false, ""},  // decoder failure, wrapped
  };
  for (const Case& c : cases) {
    Request r = Post(c.challenge ? kMeshPeerChallengePath : kMeshPeerSessionPath, c.body);
    r.bodyTooLarge = c.tooLarge;
    Response w = c.challenge ? HandleMeshPeerChallenge(hs_, r) : HandleMeshPeerSession(hs_, r);
    EXPECT_EQ(w.status, 400);
    if (!c.want.empty()) {
      EXPECT_EQ(w.body, c.want + "\n");
    } else {
      EXPECT_TRUE(w.body.starts_with(R"({"code":"invalid_peer_session","message":"decode peer session request: )"))
          << w.body;
    }
  }
  // The limits announced to the HTTP layer must equal the ones the handlers enforce, whose edges
  // the cases above have just crossed.
  EXPECT_EQ(MeshPeerChallengeHandler(hs_).BodyLimit(Request{}), 65536u);
  EXPECT_EQ(MeshPeerSessionHandler(hs_).BodyLimit(Request{}), 32768u);
  // Anyone may send a handshake: it may use only the reserve's part for
  // such bodies, never the part kept for sessions already made.
  for (const auto& h : {MeshPeerChallengeHandler(hs_), MeshPeerSessionHandler(hs_)}) {
    EXPECT_TRUE(h.MayReserveBody(Request{}));
    EXPECT_EQ(h.GrantBody(Request{}).reserve, base::http::BodyReserve::kAnyone);
  }
}

// Shows the three kinds of refusal after a valid challenge: 409 for a challenge already used, 401
// for a wrong secret and 503 for a failing store.
TEST_F(MeshPeerRoutesTest, SessionRouteErrorAnswers) {
  mesh::PeerChallengeResponse c = Challenge(1);
  std::string good = SessionBody(c);
  Request first = Post(kMeshPeerSessionPath, good);
  ASSERT_EQ(HandleMeshPeerSession(hs_, first).status, 201);
  Request again = Post(kMeshPeerSessionPath, good);
  Response w = HandleMeshPeerSession(hs_, again);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, kConflict);

  // The first challenge has been consumed, so the remaining cases need a second one; with the old
  // one the answer would be 409 again.
  mesh::PeerChallengeResponse c2 = Challenge(2);
  auto req = mesh::NewPeerSessionRequest(a_.id, mesh::FromUnixMilli(kNow), c2, mesh::FromUnixMilli(c2.expiresAt));
  // The secret is replaced after the request was built, so it is no longer the one the challenge
  // gave out. The answer is the same 401 body that a bad signature gets, which does not tell the
  // caller which check failed.
  req->challengeSecret = Random(99);
  Request wrong = Post(kMeshPeerSessionPath, *base::EncodeJSON(*req));
  w = HandleMeshPeerSession(hs_, wrong);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, kUnauthorized);

  // On its own a plain error maps to 400, as ProblemTable shows, so the 503 here means that a
  // repository failure is marked as storage trouble on its way up.
  repo_->fail = base::Error("connection refused");
  Request down = Post(kMeshPeerSessionPath, SessionBody(c2));
  w = HandleMeshPeerSession(hs_, down);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, kUnavailable);
  // The waiting time is given only in the body as retryAfterMs; the header comes with the
  // limiter's 429.
  EXPECT_FALSE(w.headers.Has("Retry-After"));
  EXPECT_EQ(down.responseHeaders.Get("Cache-Control"), "no-store");
}

TEST_F(MeshPeerRoutesTest, AddressAndNodeRateLimits) {
  // 20 requests from one address at one instant pass the address check
  // (they fail later on their empty bodies); the 21st is refused unread.
  for (int i = 0; i < 20; ++i) {
    Request r = Post(kMeshPeerChallengePath, "");
    EXPECT_EQ(HandleMeshPeerChallenge(hs_, r).status, 400) << i;
  }
  // This body is valid, so the 429 can come only from the spent address budget, and the empty
  // repository below shows that the manager was never asked to store a challenge.
  Request limited = Post(kMeshPeerChallengePath, ChallengeBody(1));
  Response w = HandleMeshPeerChallenge(hs_, limited);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, kRateLimited);
  EXPECT_EQ(w.headers.Get("Retry-After"), "1");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/problem+json; charset=utf-8");
  EXPECT_TRUE(repo_->challenges.empty());
  // At two tokens a second, 500 ms gives back one token, just enough for the next request. That
  // request also takes the first of relay A's 20 node tokens.
  clock_->Advance(500);
  Request later = Post(kMeshPeerChallengePath, ChallengeBody(1));
  EXPECT_EQ(HandleMeshPeerChallenge(hs_, later).status, 200);

  // Forged requests naming relay A, from many addresses, spend none of A's
  // node budget: the token is taken only after the signature is verified.
  Relay mallory = Relay::Make("m.example.com");
  // 30 is more than the burst of 20: if forged requests did spend A's tokens, the later ones would
  // be answered 429 instead of 401.
  for (int i = 0; i < 30; ++i) {
    // The clock now stands at kNow + 500, still inside the minute given here, so time is not the
    // reason for the refusal.
    auto req = mesh::NewPeerChallengeRequest(a_.id, b_.id.NodeID(), a_.ad, {"qel-mesh/1"},
                                             Random(static_cast<uint8_t>(100 + i)), mesh::FromUnixMilli(kNow),
                                             mesh::FromUnixMilli(kNow + kMinute));
    // Only the payload part is signed, with the other relay's key, while the request still names A
    // and carries A's advertisement.
    req->signature = *mallory.id.Sign(mesh::kPeerChallengeRequestDomain,
                                      static_cast<const mesh::PeerChallengeRequestPayload&>(*req));
    Request r = Post(kMeshPeerChallengePath, *base::EncodeJSON(*req), "198.51.100." + std::to_string(i));
    EXPECT_EQ(HandleMeshPeerChallenge(hs_, r).body, kUnauthorized);
  }
  // A's own verified requests still have their burst (one token already spent above).
  int passed = 0;
  // Each request has its own address and a nonce not used before (10 to 29), so only the node
  // budget can stop it.
  for (int i = 0; i < 20; ++i) {
    Request r =
        Post(kMeshPeerChallengePath, ChallengeBody(static_cast<uint8_t>(10 + i)), "192.0.2." + std::to_string(i));
    Response resp = HandleMeshPeerChallenge(hs_, r);
    if (resp.status == 200) {
      ++passed;
    } else {
      // A spent node budget gets the same answer as a spent address budget.
      EXPECT_EQ(resp.status, 429);
      EXPECT_EQ(resp.body, kRateLimited);
      EXPECT_EQ(resp.headers.Get("Retry-After"), "1");
    }
  }
  // A had 20 tokens and spent one on the request after the pause, so 19 of these 20 pass and one
  // is refused. The repository then holds 1 + 19 = 20 challenges.
  EXPECT_EQ(passed, 19);
  EXPECT_EQ(repo_->challenges.size(), 20u);
}

// Checks the mapping from errors to answers without a handler in between.
TEST(MeshPeerErrors, ProblemTable) {
  struct Case {
    base::Error err;
    int status;
    std::string body;
  };
  // Wrapped and joined errors must map like bare ones, so the match is on the error's identity and
  // not on its text. Known errors get a fixed body that drops their detail, such as the "x" in the
  // first case. Cancellation and a passed deadline count as storage trouble, and an error not
  // recognised becomes a 400 with the caller's code and its own text.
  const Case cases[] = {
      {base::Error::Coded(mesh::ErrPeerAuthenticationFailed, "peer authentication failed: x"), 401,
       std::string(kUnauthorized)},
      {base::Error(mesh::ErrPeerReplay).Wrap("consume request nonce"), 409, std::string(kConflict)},
      {base::Error(mesh::ErrPeerStateNotFound), 409, std::string(kConflict)},
      {base::Error(mesh::ErrPeerStateExpired), 409, std::string(kConflict)},
      {base::Error(mesh::ErrPeerStateConflict), 409, std::string(kConflict)},
      {base::Error::Join({base::Error(mesh::ErrPeerStorageUnavailable), base::Error("admit peer advertisement: x")}),
       503, std::string(kUnavailable)},
      {base::Error(base::ErrCanceled), 503, std::string(kUnavailable)},
      {base::Error(base::ErrDeadlineExceeded).Wrap("get session"), 503, std::string(kUnavailable)},
      {base::Error("mesh request timestamp is outside the accepted skew window"), 400,
       R"({"code":"invalid_mesh_request","message":"mesh request timestamp is outside the accepted skew window"})"
       "\n"},
  };
  for (const Case& c : cases) {
    Response w = WriteMeshPeerError(c.err, "invalid_mesh_request");
    EXPECT_EQ(w.status, c.status) << c.err.Text();
    EXPECT_EQ(w.body, c.body);
    EXPECT_FALSE(w.headers.Has("Retry-After"));
  }
}

TEST(MeshPeerCredentials, HeaderParsing) {
  // Gives a complete, valid set of headers, so that each case below differs from it in one header
  // and a refusal can be put down to that header.
  auto base = [] {
    Request r;
    r.headers.Set("Authorization", "Bearer tok");
    r.headers.Set("X-Qel-Mesh-Session-Id", "sid");
    r.headers.Set("X-Qel-Mesh-Timestamp", "1700000000000");
    r.headers.Set("X-Qel-Mesh-Nonce", "n");
    r.headers.Set("X-Qel-Mesh-Request-Id", "req");
    r.headers.Set("X-Qel-Mesh-Signature", "sig");
    return r;
  };
  Request plain = base();
  auto ok = MeshRequestCredentialsFromHTTP(&plain);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (mesh::MeshRequestCredentials{"sid", "tok", 1700000000000, "n", "req", "sig"}));
  EXPECT_EQ(MeshRequestCredentialsFromHTTP(nullptr).error().Text(), "mesh request is required");

  // An empty want means that the credentials are accepted; otherwise it is the exact error text.
  struct Case {
    std::string header, value, want;
  };
  const std::string bearer = "missing mesh bearer session token";
  const std::string ts = "invalid mesh request timestamp";
  // A timestamp is taken only in the form in which the number would be printed back: -5 passes,
  // but a leading zero, a plus sign, -0 and an inner blank do not. 99999999999999999999 fails
  // because it is beyond int64, which ends near 9.2e18. Outer blanks are trimmed first, so a
  // signature of two blanks counts as missing.
  const Case cases[] = {
      {"Authorization", "bearer tok", ""},
      {"Authorization", "  BEARER \t tok  ", ""},
      {"Authorization", "Bearer", bearer},
      {"Authorization", "Bearer tok extra", bearer},
      {"Authorization", "Basic tok", bearer},
      {"Authorization", "", bearer},
      {"X-Qel-Mesh-Timestamp", " 1700000000000 ", ""},
      {"X-Qel-Mesh-Timestamp", "-5", ""},  // refused later by the statement check
      {"X-Qel-Mesh-Timestamp", "01700000000000", ts},
      {"X-Qel-Mesh-Timestamp", "+1700000000000", ts},
      {"X-Qel-Mesh-Timestamp", "1700 000000000", ts},
      {"X-Qel-Mesh-Timestamp", "", ts},
      {"X-Qel-Mesh-Timestamp", "-0", ts},
      {"X-Qel-Mesh-Timestamp", "99999999999999999999", ts},
      {"X-Qel-Mesh-Nonce", "", "incomplete mesh request authentication headers"},
      {"X-Qel-Mesh-Signature", "  ", "incomplete mesh request authentication headers"},
  };
  for (const Case& c : cases) {
    Request r = base();
    r.headers.Set(c.header, c.value);
    auto got = MeshRequestCredentialsFromHTTP(&r);
    EXPECT_EQ(got ? "" : got.error().Text(), c.want) << c.header << "=" << c.value;
  }
  // A header that is absent must give the same error as one that is empty, which the table has
  // covered.
  Request noNonce = base();
  noNonce.headers.Del("X-Qel-Mesh-Nonce");
  EXPECT_EQ(MeshRequestCredentialsFromHTTP(&noNonce).error().Text(), "incomplete mesh request authentication headers");
}

}  // namespace
}  // namespace qel::api
