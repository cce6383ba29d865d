// Relay peer sessions between two relays on their own network addresses:
// relay B is a real qelserver in a network namespace, public and routing;
// relay A is this test process, calling B through DirectClient with its own
// service key and signed advertisement over the test bridge. (A second
// qelserver would add nothing here: none of its routes calls another relay
// yet, so the calling side can only be driven from the test.)
//
// Shown: A verifies B's live identity, completes the handshake and makes a
// signed call that B's peer wrapper admits; a replayed and a badly signed
// request are refused with the peer error codes; a stopped B is a retryable
// "target_unreachable" and A's backoff tracker holds B back for its delay.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/base/http/http_client.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/netns.hpp"
#include "support/process_harness.hpp"
#include "support/relay_process.hpp"
#include "support/test_database.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

using base::http::ClientRequest;
using base::http::ClientResponse;
using mesh::MeshTime;
using mesh::RelayAdvertisement;
using mesh::transport::DirectClient;
using mesh::transport::ForwardClassification;
using mesh::transport::ForwardError;
using mesh::transport::ForwardTarget;
using namespace std::chrono_literals;

constexpr uint16_t kRelayPort = 18980;
constexpr std::string_view kForwardPath = "/api/mesh/v1/envelopes/forward";

constexpr std::string_view kReplayProblem =
    R"({"code":"peer_state_conflict","message":"The peer handshake state is expired, consumed, replayed, or conflicting."})"
    "\n";
constexpr std::string_view kUnauthorizedProblem =
    R"({"code":"peer_unauthorized","message":"The relay service identity or peer credential is invalid."})"
    "\n";

// Relay B: a public routing qelserver on its namespace's private address.
struct RelayB {
  std::unique_ptr<RelayProcess> relay;
  std::string base;

  static std::unique_ptr<RelayB> Start(const NetworkNamespaces& ns, const ScopedTestDatabase& db) {
    auto r = RelayProcess::Start(
        {.mesh = RelayMesh::kPrivate, .host = ns.Address(0), .port = kRelayPort, .netns = ns.Name(0), .dsn = db.dsn()});
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return nullptr;
    auto out = std::make_unique<RelayB>();
    out->relay = std::move(*r);
    out->base = out->relay->baseUrl();
    return out;
  }

  RelayAdvertisement Advertisement() const {
    base::http::Client client;
    auto resp = client.Do(base::Context::Background().WithTimeout(30s),
                          ClientRequest{"GET", base + "/api/mesh/v1/identity", {}, ""});
    RelayAdvertisement ad;
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return ad;
    EXPECT_EQ(resp->status, 200) << resp->body;
    EXPECT_TRUE(unsea::DecodeStrictJSON(std::string_view(resp->body).substr(0, resp->body.size() - 1), ad))
        << resp->body;
    return ad;
  }
};

// Relay A: a service key and a signed public advertisement on the test
// process's own bridge address.
struct RelayA {
  unsea::SigningIdentity id;
  RelayAdvertisement ad;

  static RelayA Make(const std::string& host) {
    auto pair = unsea::GenerateRandomPair();
    EXPECT_TRUE(pair);
    RelayA a;
    a.id = *unsea::SigningIdentity::Create(pair->pub, pair->priv);
    mesh::RelayAdvertisementPayload p;
    p.scope = "public";
    p.endpoints = {{"http://" + host + ":" + std::to_string(kRelayPort), "http", 10}};
    p.capabilities.catalogMode = "full";
    p.capabilities.meshRouting = true;
    p.capabilities.protocols = {std::string(mesh::kMeshProtocolV1)};
    p.seq = 1;
    p.issuedAt = base::DefaultClock()->NowMillis() - 60'000;
    p.expiresAt = p.issuedAt + 24 * 3600 * 1000;
    auto ad = mesh::NewRelayAdvertisement(a.id, p);
    EXPECT_TRUE(ad) << ad.error().Text();
    if (ad) a.ad = *ad;
    return a;
  }

  mesh::transport::DirectClientOptions Options() const {
    mesh::transport::DirectClientOptions o;
    o.endpointPolicy.allowHTTP = true;
    o.endpointPolicy.allowPrivateNetworks = true;
    o.localAdvertisement = [ad = ad] { return ad; };
    return o;
  }
};

// A pass-through transport that keeps every exchange, so that a request the
// client signed can be sent again byte for byte.
struct Tap {
  struct Exchange {
    ClientRequest request;
    ClientResponse response;
  };
  std::mutex mu;
  std::vector<Exchange> seen;
  base::http::Client client;

  base::http::PolicyTestTransport Transport() {
    return [this](const base::Context& ctx, const ClientRequest& req) -> base::Result<ClientResponse> {
      auto resp = client.Do(ctx, req);
      if (resp) {
        std::lock_guard lk(mu);
        seen.push_back({req, *resp});
      }
      return resp;
    };
  }

  std::vector<Exchange> To(std::string_view path) {
    std::lock_guard lk(mu);
    std::vector<Exchange> out;
    for (const Exchange& e : seen) {
      if (e.request.url.ends_with(path)) out.push_back(e);
    }
    return out;
  }
};

ClientResponse SendRaw(const ClientRequest& req) {
  base::http::Client client;
  auto resp = client.Do(base::Context::Background().WithTimeout(30s), req);
  EXPECT_TRUE(resp) << resp.error().Text();
  return resp ? *resp : ClientResponse{};
}

const ForwardError& AsForwardError(const std::optional<base::Error>& err) {
  static const ForwardError none{};
  if (!err) {
    ADD_FAILURE() << "expected a failed relay call";
    return none;
  }
  const ForwardError* fe = err->As<ForwardError>();
  if (fe == nullptr) {
    ADD_FAILURE() << "not a ForwardError: " << err->Text();
    return none;
  }
  return *fe;
}

int64_t Count(base::pg::Pool& pool, const std::string& sql, const base::pg::Params& params) {
  base::pg::Rows rows;
  auto row = pool.QueryRow(base::Context::Background(), sql, params, rows);
  EXPECT_TRUE(row) << row.error().Text();
  return row ? row->Int(0) : -1;
}

std::string FreshNonce() {
  auto v = base::RandomToken(*base::DefaultRandom(), 32);
  EXPECT_TRUE(v);
  return v ? *v : "";
}

TEST(PeerSessions, DirectClientAgainstARealRelay) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(1);
  ASSERT_TRUE(ns) << ns.error().Text();
  ScopedTestDatabase db("e2e_peers");
  auto b = RelayB::Start(**ns, db);
  ASSERT_TRUE(b);
  const RelayAdvertisement adB = b->Advertisement();
  ASSERT_EQ(adB.scope, "public");
  ASSERT_TRUE(adB.capabilities.meshRouting);
  const RelayA a = RelayA::Make((*ns)->HostAddress());
  auto pool = base::pg::Pool::Create(db.dsn());
  ASSERT_TRUE(pool) << pool.error().Text();
  const std::string sessionsOfA = "SELECT count(*) FROM mesh_peer_sessions WHERE initiator_node_id = $1";

  auto created = DirectClient::Create(a.id, a.Options());
  ASSERT_TRUE(created) << created.error().Text();
  std::shared_ptr<DirectClient> direct = *created;
  const auto ctx = [] { return base::Context::Background().WithTimeout(30s); };

  // An impostor presenting B's endpoint under its own key fails the live
  // identity check before any handshake.
  {
    RelayA impostor = RelayA::Make((*ns)->Address(0));
    auto out = direct->Forward(ctx(), ForwardTarget{impostor.ad, ""}, "{}");
    const ForwardError& fe = AsForwardError(out.err);
    EXPECT_EQ(fe.code, "target_identity_unavailable") << out.err->Text();
    EXPECT_EQ(fe.classification, ForwardClassification::kRetryable);
    EXPECT_EQ(Count(**pool, "SELECT count(*) FROM mesh_peer_challenges", {}), 0);
  }

  // Verified identity, handshake, one signed forward: B's wrapper admits it
  // and only then does the forward endpoint refuse the body, which is no
  // envelope (its own 400 problem, not the peer wrapper's 401/409 ones).
  const ForwardTarget target{adB, ""};
  auto first = direct->Forward(ctx(), target, R"({"envelope":"opaque"})");
  {
    const ForwardError& fe = AsForwardError(first.err);
    EXPECT_EQ(fe.code, "invalid_mesh_envelope") << first.err->Text();
    EXPECT_EQ(fe.httpStatus, 400);
    EXPECT_TRUE(fe.remoteCode);
    EXPECT_EQ(fe.classification, ForwardClassification::kPermanent);
  }
  EXPECT_EQ(Count(**pool, sessionsOfA, {a.id.NodeID()}), 1);
  EXPECT_EQ(Count(**pool, "SELECT count(*) FROM mesh_peer_request_nonces", {}), 1);
  {
    auto entry = direct->CacheEntry(adB.nodeId);
    ASSERT_TRUE(entry->lock(ctx()));
    EXPECT_EQ(entry->verification.advertisement, adB);
    EXPECT_EQ(entry->verification.endpoint, b->base);
    EXPECT_EQ(entry->session.response.initiatorNodeId, a.id.NodeID());
    EXPECT_EQ(entry->session.response.responderNodeId, adB.nodeId);
    EXPECT_EQ(entry->session.responderServerPub, adB.serverPub);
    entry->unlock();
  }
  // The cached session serves the next call: no second handshake.
  auto again = direct->Forward(ctx(), target, R"({"envelope":"opaque"})");
  EXPECT_EQ(AsForwardError(again.err).code, "invalid_mesh_envelope");
  EXPECT_EQ(Count(**pool, sessionsOfA, {a.id.NodeID()}), 1);
  EXPECT_EQ(Count(**pool, "SELECT count(*) FROM mesh_peer_request_nonces", {}), 2);

  // A second client of A whose signed request is kept and sent again raw.
  Tap tap;
  auto tapped = DirectClient::CreateForTest(a.id, a.Options(), tap.Transport());
  ASSERT_TRUE(tapped) << tapped.error().Text();
  auto signedCall = (*tapped)->PostAuthenticatedJSON(ctx(), target, kForwardPath, R"({"probe":1})", 0);
  EXPECT_EQ(AsForwardError(signedCall.err).code, "invalid_mesh_envelope");
  auto sent = tap.To(kForwardPath);
  ASSERT_EQ(sent.size(), 1u);
  const ClientRequest original = sent[0].request;
  EXPECT_EQ(sent[0].response.status, 400);
  EXPECT_EQ(sent[0].response.body,
            "{\"code\":\"invalid_mesh_envelope\",\"message\":\"The mesh envelope JSON is invalid.\"}\n");
  EXPECT_EQ(sent[0].response.headers.Get("Cache-Control").value_or(""), "no-store");
  const std::string nonce(original.headers.Get("X-Qel-Mesh-Nonce").value_or(""));
  ASSERT_FALSE(nonce.empty());
  EXPECT_EQ(Count(**pool, "SELECT count(*) FROM mesh_peer_request_nonces WHERE nonce = $1", {nonce}), 1);
  EXPECT_EQ(Count(**pool, sessionsOfA, {a.id.NodeID()}), 2);

  // The same request again: its nonce is spent.
  auto replay = SendRaw(original);
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(replay.body, kReplayProblem);
  EXPECT_EQ(replay.headers.Get("Content-Type").value_or(""), "application/problem+json; charset=utf-8");
  EXPECT_EQ(replay.headers.Get("Cache-Control").value_or(""), "no-store");
  EXPECT_FALSE(replay.headers.Has("Retry-After"));

  // Requests the signature does not cover; their nonces stay unspent.
  struct Tamper {
    std::string name;
    bool changeBody;
  };
  for (const Tamper& t : {Tamper{"other nonce", false}, Tamper{"other body", true}}) {
    SCOPED_TRACE(t.name);
    ClientRequest forged = original;
    const std::string fresh = FreshNonce();
    forged.headers.Set("X-Qel-Mesh-Nonce", fresh);
    if (t.changeBody) forged.body = R"({"probe":2})";
    auto resp = SendRaw(forged);
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.body, kUnauthorizedProblem);
    EXPECT_EQ(Count(**pool, "SELECT count(*) FROM mesh_peer_request_nonces WHERE nonce = $1", {fresh}), 0);
  }

  // B goes away: the next call cannot reach it, and A's tracker holds B
  // back for 1 s, then 2 s after a second failure.
  (*pool)->Close();
  ASSERT_TRUE(b->relay->process().Signal(SIGTERM));
  auto exit = b->relay->process().WaitExit(DeadlineIn(60s));
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_TRUE(exit->Success()) << exit->ToString() << "\n" << b->relay->process().Tail();

  mesh::transport::MeshPeerBackoffTracker tracker;
  const MeshTime t0 = mesh::FromUnixMilli(base::DefaultClock()->NowMillis());
  ASSERT_TRUE(tracker.Allow(adB.nodeId, adB.seq, t0).allowed);
  auto down = direct->Forward(ctx(), target, R"({"envelope":"opaque"})");
  {
    const ForwardError& fe = AsForwardError(down.err);
    EXPECT_EQ(fe.code, "target_unreachable") << down.err->Text();
    EXPECT_EQ(fe.classification, ForwardClassification::kRetryable);
    EXPECT_EQ(fe.httpStatus, 0);
    EXPECT_EQ(down.result.code, "target_unreachable");
  }
  EXPECT_FALSE(mesh::transport::ShouldIgnoreMeshPeerFailure(down.err));
  tracker.RecordFailure(adB.nodeId, adB.seq, down.err, t0);
  EXPECT_EQ(tracker.FailureCount(adB.nodeId, adB.seq), 1);
  auto held = tracker.Allow(adB.nodeId, adB.seq, t0);
  EXPECT_FALSE(held.allowed);
  EXPECT_EQ(held.wait, 1s);
  EXPECT_FALSE(tracker.Allow(adB.nodeId, adB.seq, t0 + 999ms).allowed);
  EXPECT_TRUE(tracker.Allow(adB.nodeId, adB.seq, t0 + 1s).allowed);

  const MeshTime t1 = t0 + 1s;
  auto stillDown = direct->PostAuthenticatedJSON(ctx(), target, kForwardPath, R"({"probe":3})", 0);
  EXPECT_EQ(AsForwardError(stillDown.err).code, "target_unreachable");
  tracker.RecordFailure(adB.nodeId, adB.seq, stillDown.err, t1);
  auto longer = tracker.Allow(adB.nodeId, adB.seq, t1);
  EXPECT_FALSE(longer.allowed);
  EXPECT_EQ(longer.wait, 2s);
  EXPECT_TRUE(tracker.Allow(adB.nodeId, adB.seq, t1 + 2s).allowed);
  // A newer advertisement of B forgets the failures.
  EXPECT_TRUE(tracker.Allow(adB.nodeId, adB.seq + 1, t1).allowed);
}

}  // namespace
}  // namespace qel::testsupport
