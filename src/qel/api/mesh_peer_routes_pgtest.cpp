/*
 * Runs the handshake routes, the authenticator and the retention adapter on a real database, with
 * relay a_ calling and relay b_ answering. One test follows a session from challenge to grant,
 * authenticated request, replay and purge; the next sends large bodies through a real HTTP server;
 * the last uses a closed pool. The steps build on each other: the challenge answer is needed for
 * the session request, and the grant from that for signing later requests. Manager and routes
 * share one fake clock, so expiry does not depend on how fast a test runs.
 */
#include "qel/api/mesh_peer_auth.hpp"
#include "qel/api/retention_stores.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "qel/auth/client_verify.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/http/head_only_testing.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/http/http_router.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/mesh/peers/peer_session_testing.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::api {
namespace {

using base::http::Request;
using base::http::Response;
using mesh::HandleMeshPeerChallenge;
using mesh::HandleMeshPeerSession;
using mesh::kMeshPeerChallengePath;
using mesh::kMeshPeerSessionPath;
using mesh::MeshPeerHandshake;
using mesh::peertest::kMinute;
using mesh::peertest::kNow;
using mesh::peertest::Random;
using mesh::peertest::Relay;

// Fills in by hand what a server would set on a request, so the route handlers can be called
// directly.
Request Post(std::string_view path, std::string body) {
  Request r;
  r.method = "POST";
  r.path = r.rawPath = std::string(path);
  r.body = std::move(body);
  r.remoteIp = "203.0.113.7";
  return r;
}

class MeshPeerRoutesStoreTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    // Rows left by an earlier test would otherwise be counted by the retention check, which counts
    // whole tables.
    ASSERT_TRUE(pool().Exec(ctx_, "TRUNCATE mesh_peer_request_nonces, mesh_peer_sessions, mesh_peer_challenges"));
    a_ = Relay::Make("a.example.com");
    b_ = Relay::Make("b.example.com");
    store_ = std::make_shared<mesh::SQLPeerSessionStore>(PoolPtr());
    mesh::PeerSessionManagerOptions o;
    o.now = clock_;
    o.advertisementOptions = mesh::peertest::AdOptions();
    // The manager answers as b_, so requests have to name b_'s node as the responder.
    manager_ = std::move(*mesh::PeerSessionManager::Create(b_.id, store_, o));
    // Holds a plain pointer to the manager, which the fixture owns through manager_. The null
    // limiter turns rate limiting off, and the routes read the same clock as the manager.
    hs_ = MeshPeerHandshake{manager_.get(), nullptr, clock_};
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  Relay a_, b_;
  std::shared_ptr<mesh::SQLPeerSessionStore> store_;
  std::unique_ptr<mesh::PeerSessionManager> manager_;
  MeshPeerHandshake hs_;
};

TEST_F(MeshPeerRoutesStoreTest, HandshakeRequestAndRetentionOnTheRealStore) {
  // Signed by a_ and addressed to b_, valid for one minute from the fixed time.
  auto creq = mesh::NewPeerChallengeRequest(a_.id, b_.id.NodeID(), a_.ad, {"qel-mesh/1"}, Random(1),
                                            mesh::FromUnixMilli(kNow), mesh::FromUnixMilli(kNow + kMinute));
  Request r1 = Post(kMeshPeerChallengePath, *base::EncodeJSON(*creq));
  Response w1 = HandleMeshPeerChallenge(hs_, r1);
  ASSERT_EQ(w1.status, 200) << w1.body;
  mesh::PeerChallengeResponse c;
  ASSERT_TRUE(base::DecodeJSONStrict(w1.body, c));

  // Answers the challenge c just received and expires together with it.
  auto sreq = mesh::NewPeerSessionRequest(a_.id, mesh::FromUnixMilli(kNow), c, mesh::FromUnixMilli(c.expiresAt));
  std::string sessionBody = *base::EncodeJSON(*sreq);
  Request r2 = Post(kMeshPeerSessionPath, sessionBody);
  Response w2 = HandleMeshPeerSession(hs_, r2);
  ASSERT_EQ(w2.status, 201) << w2.body;
  mesh::PeerSessionResponse grant;
  ASSERT_TRUE(base::DecodeJSONStrict(w2.body, grant));
  // The very same body a second time: the challenge has already been exchanged for a session, so a
  // conflict is expected and not a second grant.
  Request again = Post(kMeshPeerSessionPath, sessionBody);
  EXPECT_EQ(HandleMeshPeerSession(hs_, again).status, 409);

  MeshPeerSessionAuthenticator auth(manager_.get());
  // The signature covers method, target and body, so the call below must pass the same three
  // values.
  auto creds = mesh::NewMeshRequestCredentials(a_.id, grant, "POST", "/api/mesh/v1/dht/find-node", "{}",
                                               mesh::FromUnixMilli(kNow), Random(2), "req-2");
  const mesh::MeshRequestCredentials& wire = *creds;
  auto peer = auth.AuthenticateRequest(ctx_, "POST", "/api/mesh/v1/dht/find-node", wire, "{}");
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_EQ(peer->nodeID, a_.id.NodeID());
  // Nothing has changed since the accepted call, neither signature nor time; only the nonce, now
  // used, can make this one fail.
  auto replay = auth.AuthenticateRequest(ctx_, "POST", "/api/mesh/v1/dht/find-node", wire, "{}");
  ASSERT_FALSE(replay);
  EXPECT_EQ(auth.PeerErrorResponse(replay.error(), "invalid_mesh_request").status, 409);

  // The janitor's view: once everything has expired, one call clears it.
  MeshPeerStateRetention retention(store_);
  // Purges at the exact millisecond the session ends, so a row expiring at that moment must
  // already count as expired. The limit of 1000 is far above the few rows this test creates, which
  // is why one call is enough.
  ASSERT_TRUE(retention.PurgeExpiredPeerState(ctx_, grant.expiresAt, 1000));
  auto left = pool().Query(ctx_,
                           "SELECT (SELECT count(*) FROM mesh_peer_challenges) + (SELECT count(*) FROM "
                           "mesh_peer_sessions) + (SELECT count(*) FROM mesh_peer_request_nonces)");
  ASSERT_TRUE(left);
  // The query adds three counts, none of which can be negative, so zero means that each table is
  // empty.
  EXPECT_EQ((*left)[0].Int(0), 0);
}

// Past 1 MiB a peer request's body is read only once its session, token,
// timestamp and unused nonce passed from the headers; the signature and the
// taking of the nonce follow with the body. Over real HTTP on the Group
// transit route (24 MiB).
TEST_F(MeshPeerRoutesStoreTest, LargePeerBodiesOnlyAfterTheHeadPasses) {
  auto grant = mesh::peertest::Handshake(*manager_, a_, b_, kNow);
  ASSERT_TRUE(grant) << grant.error().Text();
  MeshPeerSessionAuthenticator auth(manager_.get());
  base::http::Router rt;
  const std::string path = "/api/mesh/v1/groups/transit";
  // Answers with the number of bytes received, which shows that a large body arrived whole.
  rt.Handle(path, WithMeshPeerAuth(&auth, base::http::Handler([](Request& r) -> base::http::Reply {
              return Response::Text(200, std::to_string(r.body.size()));
            })));
  // Port "0" lets the system choose a free port, so parallel runs do not collide.
  auto l = base::http::Listener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(l) << l.error().Text();
  // Read before the listener is moved into the server below.
  const uint16_t port = l->Port();
  base::http::Server server({.handler = rt.AsHandler(), .ioThreads = 1});
  ASSERT_TRUE(server.Start(std::move(*l)));
  base::http::Client client;
  uint8_t fill = 10;
  auto credentials = [&](const std::string& body) {
    // Raised before use, so the first nonce is made from 11 and each call gets another one. A
    // repeated value would be refused as a replay and hide what the test is after.
    ++fill;
    auto c = mesh::NewMeshRequestCredentials(a_.id, *grant, "POST", path, body, mesh::FromUnixMilli(kNow), Random(fill),
                                             "req-" + std::to_string(fill));
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  };
  auto post = [&](const mesh::MeshRequestCredentials& c, const std::string& body) {
    base::http::ClientRequest req{"POST", "http://127.0.0.1:" + std::to_string(port) + path,
                                  mesh::transport::MeshRequestHeaders(c), body};
    auto resp = client.Do(ctx_.WithTimeout(std::chrono::seconds(30)), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    // A failed exchange yields an empty response, so the checks that follow fail normally instead
    // of dereferencing an empty result.
    return resp ? *resp : base::http::ClientResponse{};
  };
  auto signedPost = [&](const std::string& body) { return post(credentials(body), body); };
  const size_t limit = auth::kLargeBodyLimit;
  // The limit is inclusive: 25165824 bytes pass, and the request below with 25165825 gets 413.
  // Both heads are valid, so the size alone decides.
  auto exact = signedPost(std::string(limit, 'x'));
  EXPECT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(exact.body, std::to_string(limit));
  auto over = signedPost(std::string(limit + 1, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_NE(over.body.find("payload_too_large"), std::string::npos) << over.body;

  // Heads that do not pass are answered before a byte of their 24 MiB.
  auto head = [&](mesh::MeshRequestCredentials c) {
    // Declares a body of the full limit that is never sent, so an early answer can rest on the
    // head alone.
    std::string text = fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n", path, limit);
    const base::http::ClientHeaders headers = mesh::transport::MeshRequestHeaders(c);
    for (const auto& [name, value] : headers.Fields()) text += name + ": " + value + "\r\n";
    // Answered before the body or, once the server has waited for it, cut:
    // the wait only bounds a failure.
    return base::http::headtest::AnswerToHeadAlone(port, text + "\r\n", std::chrono::seconds(60));
  };
  // Each of the three starts from valid credentials and has a single field changed, so the refusal
  // can be traced to that field.
  mesh::MeshRequestCredentials forged = credentials("{}");
  forged.sessionToken = Random(99);
  mesh::MeshRequestCredentials unknown = credentials("{}");
  unknown.sessionID = Random(98);
  mesh::MeshRequestCredentials stale = credentials("{}");
  // Three minutes behind the server's clock, which stands at kNow.
  stale.timestamp = kNow - 3 * kMinute;
  struct Case {
    std::string name;
    mesh::MeshRequestCredentials c;
    std::string status;
  };
  // Three different statuses show that each head was refused for its own reason and not by one
  // common failure.
  for (const Case& c : std::vector<Case>{{"forged token", forged, "401"},
                                         {"unknown session", unknown, "409"},
                                         {"timestamp outside the window", stale, "400"}}) {
    std::string answer = head(c.c);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << c.name << ": " << answer;
    // Polled because the server runs on its own thread and may release its buffers only after the
    // client has the answer.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return server.BufferedBodyBytes() == 0; })) << c.name;
  }
  // A head that passes is read: the server waits for the body, and only
  // cuts it once it is late, instead of refusing it first.
  const std::string passed = head(credentials("{}"));
  // 408 is the timeout status. The signature was made over "{}" and not over the announced body,
  // but with no body arriving it is never compared.
  EXPECT_TRUE(passed.starts_with("HTTP/1.1 408 ")) << passed;

  // The header set of a request that went through, replayed with a large
  // body, is refused as the replay it is before the body is read.
  mesh::MeshRequestCredentials used = credentials("{}");
  // This small request succeeds and takes the nonce, which the head sent next presents again.
  EXPECT_EQ(post(used, "{}").status, 200);
  std::string replay = head(used);
  EXPECT_TRUE(replay.starts_with("HTTP/1.1 409 ")) << replay;
  EXPECT_NE(replay.find("peer_state_conflict"), std::string::npos) << replay;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server.BufferedBodyBytes() == 0; }));
  server.Close();
}

TEST_F(MeshPeerRoutesStoreTest, DatabaseDownAnswersRetryableUnavailable) {
  // A separate pool is closed here, so the fixture's own pool stays usable. A store built on it is
  // real in every way except that its queries cannot succeed.
  auto closed = base::pg::Pool::Create(Dsn());
  ASSERT_TRUE(closed);
  (*closed)->Close();
  auto deadStore = std::make_shared<mesh::SQLPeerSessionStore>(*closed);
  mesh::PeerSessionManagerOptions o;
  o.now = clock_;
  o.advertisementOptions = mesh::peertest::AdOptions();
  auto dead = std::move(*mesh::PeerSessionManager::Create(b_.id, deadStore, o));
  MeshPeerHandshake hs{dead.get(), nullptr, clock_};

  // Written out by hand, since without a database there is no challenge to answer. The ids, times
  // and protocol are plausible so that the request gets as far as the store.
  mesh::PeerSessionRequest sreq;
  sreq.version = 1;
  sreq.challengeId = Random(1);
  sreq.initiatorNodeId = a_.id.NodeID();
  sreq.responderNodeId = b_.id.NodeID();
  sreq.initiatorNonce = Random(2);
  sreq.responderNonce = Random(3);
  sreq.challengeSecret = Random(4);
  sreq.selectedProtocol = "qel-mesh/1";
  sreq.issuedAt = kNow;
  sreq.expiresAt = kNow + kMinute;
  Request r = Post(kMeshPeerSessionPath, *base::EncodeJSON(sreq));
  Response w = HandleMeshPeerSession(hs, r);
  // The status separates a broken store from a bad request or a used challenge, which would be 400
  // or 409; a relay seeing 503 may send the same request again.
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(
      w.body,
      R"({"code":"peer_storage_unavailable","message":"Peer session state is temporarily unavailable.","retryAfterMs":1000})"
      "\n");
  EXPECT_FALSE(w.headers.Has("Retry-After"));
}

}  // namespace
}  // namespace qel::api
