/*
 * Tests the peer wrapper on its own, with a fake authenticator in place of the session manager.
 * FakePeers accepts one session id and records the arguments of each full authentication, while
 * the fixture's inner handler counts its calls, copies the peer out of the context and echoes the
 * body. A test can so compare what the wrapper passed to the authenticator with what reached the
 * handler. No server runs: handlers are called directly or asked for their body limits and grants.
 */
#include "qel/api/mesh_peer_auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "qel/base/http/problem.hpp"

namespace qel::api {
namespace {

using base::http::Handler;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using mesh::AuthenticatedMeshPeer;
using mesh::MeshPeerFromContext;

// Accepts the session "good" with any signature; records what it was given.
class FakePeers final : public MeshPeerRequestAuthenticator {
 public:
  // Mutable because the interface's methods are const, yet the fake has to record from inside
  // them.
  mutable std::string method, target, body;
  mutable int calls = 0;

  base::Result<mesh::MeshRequestCredentials> CredentialsFromHTTP(const Request& r) const override {
    if (r.headers.Get("Authorization") != "Bearer tok") return base::Fail("missing mesh bearer session token");
    // The session id is taken from the header so that a test can choose between "good" and another
    // one; the other values are fixed.
    return mesh::MeshRequestCredentials{r.headers.Get("X-Qel-Mesh-Session-Id"), "tok", 1, "n", "req-7", "sig"};
  }
  base::Result<AuthenticatedMeshPeer> AuthenticateRequest(const base::Context&, std::string_view m, std::string_view t,
                                                          const mesh::MeshRequestCredentials& c,
                                                          std::string_view b) const override {
    // Counted before the session is judged, so refused authentications count as well.
    // CheckRequestHead does not touch the counter, which lets a test tell the two checks apart.
    ++calls;
    method = m;
    target = t;
    body = b;
    if (c.sessionID != "good") return base::Fail("peer state not found");
    // The last value differs from the "req-7" of the credentials on purpose: a peer arriving with
    // "ignored" would mean the wrapper had not replaced it.
    return AuthenticatedMeshPeer{"good", "node-a", "pub-a", "qel-mesh/1", 1234, "ignored"};
  }
  base::Status CheckRequestHead(const base::Context&, std::string_view, std::string_view,
                                const mesh::MeshRequestCredentials& c) const override {
    if (c.sessionID != "good") return base::Fail("peer state not found");
    return base::Ok();
  }
  Response PeerErrorResponse(const base::Error& err, std::string_view fallback) const override {
    // Passes the fallback code straight through, so the answer shows which code the wrapper
    // supplied. The 409 is merely this fake's choice of status.
    return base::http::ProblemReply(409, fallback, err.Text());
  }
};

class MeshPeerAuthTest : public ::testing::Test {
 protected:
  Handler Wrapped(const MeshPeerRequestAuthenticator* peers) {
    return WithMeshPeerAuth(peers, Handler([this](Request& r) -> Reply {
                              ++reached_;
                              const AuthenticatedMeshPeer* p = MeshPeerFromContext(r);
                              // A peer missing from the context shows up as a 500 in the test
                              // instead of a null dereference.
                              if (p == nullptr) return Response::Text(500, "no peer");
                              seen_ = *p;
                              return Response::Text(200, r.body);
                            }));
  }
  // The same string goes into path and rawPath without decoding, and the default session is the
  // one the fake accepts.
  static Request request(std::string path, std::string query = "", std::string session = "good") {
    Request r;
    r.method = "POST";
    r.path = path;
    r.rawPath = path;
    r.rawQuery = std::move(query);
    r.body = "{}";
    r.headers.Set("Authorization", "Bearer tok");
    r.headers.Set("X-Qel-Mesh-Session-Id", session);
    return r;
  }

  FakePeers peers_;
  int reached_ = 0;
  AuthenticatedMeshPeer seen_;
};

TEST_F(MeshPeerAuthTest, WithoutPeerSessionsEveryRouteIsUnavailable) {
  Handler h = Wrapped(nullptr);
  // The request carries no credentials, yet 404 is expected and not 401: the wrapper looks at the
  // null authenticator before it reads the headers.
  Request r;
  r.method = "GET";
  r.path = r.rawPath = "/api/mesh/v1/catalog/page";
  Reply reply = h(r);
  EXPECT_EQ(reply.response().status, 404);
  EXPECT_EQ(reply.response().body,
            R"({"code":"mesh_peer_session_unavailable","message":"Mesh peer sessions are not enabled on this server."})"
            "\n");
  EXPECT_EQ(r.responseHeaders.Get("Cache-Control"), "no-store");
  EXPECT_EQ(reached_, 0);
}

TEST_F(MeshPeerAuthTest, AuthenticatedRequestReachesTheHandlerWithItsPeer) {
  Handler h = Wrapped(&peers_);
  Request r = request("/api/mesh/v1/profiles/a%2Fb", "x=1&y=2");
  r.rawPath = "/api/mesh/v1/profiles/a%2Fb";
  Reply reply = h(r);
  EXPECT_EQ(reply.response().status, 200);
  EXPECT_EQ(reply.response().body, "{}");  // the body is still there for the handler
  EXPECT_EQ(peers_.method, "POST");
  // The escape %2F and the query arrive unchanged, joined by "?".
  EXPECT_EQ(peers_.target, "/api/mesh/v1/profiles/a%2Fb?x=1&y=2");
  EXPECT_EQ(peers_.body, "{}");
  EXPECT_EQ(seen_.nodeID, "node-a");
  EXPECT_EQ(seen_.expiresAt, 1234);
  EXPECT_EQ(seen_.requestID, "req-7");  // from the credentials
  EXPECT_EQ(r.responseHeaders.Get("Cache-Control"), "no-store");
}

TEST_F(MeshPeerAuthTest, SignedTarget) {
  // One request is built up in steps: nothing set, then a path, then a query as well.
  Request r;
  EXPECT_EQ(MeshSignedRequestTarget(r), "/");
  r.rawPath = "/a";
  EXPECT_EQ(MeshSignedRequestTarget(r), "/a");
  r.rawQuery = "q";
  EXPECT_EQ(MeshSignedRequestTarget(r), "/a?q");
}

TEST_F(MeshPeerAuthTest, Refusals) {
  Handler h = Wrapped(&peers_);

  Request noCreds = request("/api/mesh/v1/catalog/page");
  noCreds.headers.Del("Authorization");
  Reply a = h(noCreds);
  EXPECT_EQ(a.response().status, 401);
  EXPECT_EQ(a.response().body, R"({"code":"peer_unauthorized","message":"missing mesh bearer session token"})"
                               "\n");

  Request big = request("/api/mesh/v1/catalog/page");
  // Stands for a body the server refused to read: the flag is set and the content is empty. The
  // session is "good", so the head check passes and the size becomes the answer.
  big.body.clear();
  big.bodyTooLarge = true;
  Reply b = h(big);
  EXPECT_EQ(b.response().status, 413);
  EXPECT_EQ(b.response().body,
            R"({"code":"payload_too_large","message":"The mesh request exceeds the protocol body limit."})"
            "\n");

  // A body left unread for a caller whose head does not pass is answered
  // as that failure, not by its size.
  Request bigStale = request("/api/mesh/v1/groups/transit", "", "stale");
  bigStale.body.clear();
  bigStale.bodyTooLarge = true;
  Reply d = h(bigStale);
  EXPECT_EQ(d.response().status, 409);
  EXPECT_EQ(d.response().body, R"({"code":"invalid_mesh_request","message":"peer state not found"})"
                               "\n");

  // The body is of normal size here, so the wrapper skips its head check and the refusal comes
  // from AuthenticateRequest. The answer equals the one for the unread body, but only this request
  // raises the call counter.
  Request stale = request("/api/mesh/v1/catalog/page", "", "stale");
  Reply c = h(stale);
  EXPECT_EQ(c.response().status, 409);
  EXPECT_EQ(c.response().body, R"({"code":"invalid_mesh_request","message":"peer state not found"})"
                               "\n");
  EXPECT_EQ(reached_, 0);
  EXPECT_EQ(peers_.calls, 1);  // only the last one got as far as authentication
}

TEST_F(MeshPeerAuthTest, BodyLimitFollowsTheRoute) {
  Handler h = Wrapped(&peers_);
  Request head;
  head.path = "/api/mesh/v1/catalog/page";
  // The head has a path and no credentials: BodyLimit follows the route alone, 1048576 bytes here
  // and 25165824 on the two group routes. What a particular caller is granted is tested further
  // down.
  EXPECT_EQ(h.BodyLimit(head), size_t{1} << 20);
  head.path = "/api/mesh/v1/groups/transit";
  EXPECT_EQ(h.BodyLimit(head), size_t{24} << 20);
  head.path = "/api/mesh/v1/groups/operations";
  EXPECT_EQ(h.BodyLimit(head), size_t{24} << 20);

  // Beyond 1 MiB only for a head that passes, and then under its peer
  // session's share of the body budget; a head that passes may use the
  // part of it kept from clients.
  EXPECT_TRUE(h.MayReserveBody(head));
  // An empty caller in a row marks a head that is refused. The stale session gets 1 MiB on the
  // transit route where the good one gets 24 MiB; on the catalog route the good session has the
  // same 1 MiB, but under its own name.
  for (auto [path, session, granted, caller] : std::vector<std::tuple<std::string, std::string, size_t, std::string>>{
           {"/api/mesh/v1/groups/transit", "good", size_t{24} << 20, "peer-session:good"},
           {"/api/mesh/v1/groups/operations", "good", size_t{24} << 20, "peer-session:good"},
           {"/api/mesh/v1/groups/transit", "stale", size_t{1} << 20, ""},
           {"/api/mesh/v1/catalog/page", "good", size_t{1} << 20, "peer-session:good"},
       }) {
    base::http::BodyGrant grant = h.GrantBody(request(path, "", session));
    EXPECT_EQ(grant.limit, granted) << path << " " << session;
    EXPECT_EQ(grant.caller, caller) << path << " " << session;
    // The expected reserve is derived from the caller column: a named caller goes with the vouched
    // part, an empty one with none.
    EXPECT_EQ(grant.reserve, caller.empty() ? base::http::BodyReserve::kNone : base::http::BodyReserve::kVouched)
        << path << " " << session;
  }
  Request noCreds = request("/api/mesh/v1/groups/transit");
  noCreds.headers.Del("Authorization");
  // Missing credentials and a null authenticator both yield an empty grant, which comes out as 1
  // MiB even on a 24 MiB route.
  EXPECT_EQ(h.GrantBodyLimit(noCreds), size_t{1} << 20);
  EXPECT_EQ(Wrapped(nullptr).GrantBodyLimit(request("/api/mesh/v1/groups/transit")), size_t{1} << 20);

  // A body over 1 MiB is read on the transit route.
  Request r = request("/api/mesh/v1/groups/transit");
  // 1048577 bytes, the smallest size beyond 1 MiB.
  r.body.assign((size_t{1} << 20) + 1, 'x');
  EXPECT_EQ(h(r).response().status, 200);
}

}  // namespace
}  // namespace qel::api
