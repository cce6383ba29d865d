// Catalog synchronisation between two real relays, A and B, each a
// qelserver in its own network namespace and a public discovery provider.
//
// Shown:
// - A relay that completes a handshake with another is admitted into that
//   relay's catalog under "peer-session:" plus its node id: A knows B (put
//   into A's catalog by the test), A's DHT maintenance calls B, and B's
//   catalog then holds A under that source; B's DHT routing table then
//   holds A (B's maintenance lookups report A as a healthy peer).
// - Two catalogs that start apart (different relays on each side, one relay
//   in two versions) converge to equal Merkle roots through anti-entropy.
//   The server process runs no anti-entropy loop, so the test drives the
//   rounds: for each relay, one round of the real worker (sync-peer
//   selection over that relay's catalog, the peer provider, the
//   coordinator) under that relay's own service key, writing into that
//   relay's database, against the other relay's catalog routes. The roots
//   are read from the relays' own summary routes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/mesh/sync/anti_entropy.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"
#include "qel/mesh/sync/catalog_runtime.hpp"
#include "qel/mesh/sync/peer_selector.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"
#include "support/mesh_relays.hpp"

namespace qel::testsupport::meshe2e {
namespace {

namespace sync = mesh::sync;

// Relays only one side knows at first.
constexpr int kOnlyA = 5;
constexpr int kOnlyB = 4;

bool NamesHealthyPeer(const boost::json::object& fields, const std::string& nodeID) {
  auto* peers = fields.if_contains("healthyPeers");
  if (!peers || !peers->is_array()) return false;
  for (const auto& p : peers->as_array()) {
    if (p.is_object() && Field(p.as_object(), "nodeId") == nodeID) return true;
  }
  return false;
}

// One anti-entropy round of `self` against the peers its catalog offers,
// as `self` (its key, its database).
sync::CatalogAntiEntropyResult AntiEntropyRound(const Relay& self) {
  const Caller as = Caller::As(self);
  auto store = self.Catalog();
  auto backoff = std::make_shared<mesh::transport::MeshPeerBackoffTracker>();
  auto selector =
      sync::CatalogPeerSelector::Create(store, self.ad.nodeId, 32, 4, "", 0, unsea::kMaxSafeJSONInteger, {}, backoff)
          .value();
  auto provider = std::make_shared<sync::CatalogSyncPeerProvider>(selector, as.direct, backoff);
  sync::CatalogAntiEntropyOptions ao;
  ao.maxRecords = unsea::kMaxSafeJSONInteger;
  ao.endpointPolicy = MeshPolicy();
  ao.validation = AdOptions();
  auto coordinator = sync::CatalogAntiEntropyCoordinator::Create(store, ao).value();
  sync::CatalogAntiEntropyResult result;
  sync::CatalogAntiEntropyWorkerOptions wo;
  wo.onPeerResult = [&](const std::string&, mesh::MeshTime, const sync::CatalogAntiEntropyResult& r) { result = r; };
  auto worker = sync::CatalogAntiEntropyWorker::Create(coordinator, provider, wo).value();
  // Each relay's own discovery worker writes into its catalog meanwhile; a
  // pass whose view moved writes nothing, and the next round starts over,
  // as the worker's loop would.
  sync::CatalogAntiEntropyWorker::RoundOutcome round;
  Eventually(
      [&] {
        round = worker->RunRound(Ctx(), Now());
        return !round.err || !round.err->Is(mesh::ErrCatalogSnapshotChanged);
      },
      DeadlineIn(60s));
  EXPECT_FALSE(round.err) << self.name << ": " << round.err->Text();
  EXPECT_EQ(round.synced, 1) << self.name;
  return result;
}

// The relay's summary as its route answers it, asked by `by`. Right after
// a round `by` may have spent its budget with `of`: a 429 is waited out.
mesh::CatalogSyncSummary SummaryOf(const Relay& of, const Relay& by) {
  const Caller as = Caller::As(by);
  mesh::transport::AuthenticatedJSONOutcome out;
  Eventually(
      [&] {
        out = as.Call(of, "/api/mesh/v1/catalog/summary", R"({"version":1})");
        const auto* fe = out.err ? out.err->As<mesh::transport::ForwardError>() : nullptr;
        return fe == nullptr || fe->code != "rate_limited";
      },
      DeadlineIn(90s));
  EXPECT_FALSE(out.err) << out.err->Text();
  sync::CatalogSummaryResponseV1 s;
  EXPECT_TRUE(base::DecodeJSONStrict(out.result.body, s)) << out.result.body;
  return s.summary;
}

TEST(SyncMesh, PeerSessionAdmissionRoutingAndAntiEntropyConvergence) {
  QEL_REQUIRE_NETNS();
  QEL_REQUIRE_DEFERRED_ADMISSION();
  auto ns = NetworkNamespaces::Create(2);
  ASSERT_TRUE(ns) << ns.error().Text();
  auto a = Relay::Make(**ns, 0, "sync_mesh_a");
  auto b = Relay::Make(**ns, 1, "sync_mesh_b");
  for (Relay* r : {a.get(), b.get()}) {
    auto started = r->Start();
    ASSERT_TRUE(started) << r->name << ": " << started.error().Text() << "\n" << (r->proc ? r->proc->Tail() : "");
    ASSERT_TRUE(r->ad.capabilities.discoveryProvider) << r->name;
    ASSERT_TRUE(r->ad.capabilities.meshRouting) << r->name;
  }

  // 1. A learns of B; A's DHT maintenance calls B, and B admits A under
  //    the peer-session source.
  ASSERT_TRUE(a->Catalog()->UpsertAdvertisement(Ctx(), b->ad, "e2e-seed", AdOptions(), Now()));
  const std::string sourceOfA = "peer-session:" + a->ad.nodeId;
  EXPECT_TRUE(Eventually(
      [&] {
        return b->Count("SELECT count(*) FROM mesh_catalog_records WHERE node_id = $1 AND sources ? $2",
                        {a->ad.nodeId, sourceOfA}) == 1;
      },
      DeadlineIn(120s)))
      << "B:\n"
      << b->proc->Tail() << "\nA:\n"
      << a->proc->Tail();
  // ... and B's routing table holds A, refreshed from that catalog.
  EXPECT_TRUE(b->WaitForDiagnostic(
      "dht_lookup_complete", [&](const boost::json::object& f) { return NamesHealthyPeer(f, a->ad.nodeId); },
      DeadlineIn(90s)))
      << b->proc->Tail();

  // 2. Catalogs apart: relays only A knows, relays only B knows, and one
  //    relay that B knows in a newer version. None of them offers catalog
  //    service or routing, so nothing calls them.
  const std::string nowhere = "http://" + (*ns)->HostAddress() + ":";
  auto quiet = [](mesh::RelayAdvertisementPayload& p) { p.capabilities.meshRouting = false; };
  auto catalogA = a->Catalog();
  auto catalogB = b->Catalog();
  for (int i = 0; i < kOnlyA; ++i) {
    auto [id, ad] = NewRelay(nowhere + std::to_string(20000 + i), quiet);
    ASSERT_TRUE(catalogA->UpsertAdvertisement(Ctx(), ad, "e2e-seed", AdOptions(), Now()));
  }
  for (int i = 0; i < kOnlyB; ++i) {
    auto [id, ad] = NewRelay(nowhere + std::to_string(21000 + i), quiet);
    ASSERT_TRUE(catalogB->UpsertAdvertisement(Ctx(), ad, "e2e-seed", AdOptions(), Now()));
  }
  {
    auto [id, v1] = NewRelay(nowhere + "22000", quiet);
    mesh::RelayAdvertisementPayload p = v1;
    p.seq = 2;
    const RelayAdvertisement v2 = mesh::NewRelayAdvertisement(id, p).value();
    ASSERT_TRUE(catalogA->UpsertAdvertisement(Ctx(), v1, "e2e-seed", AdOptions(), Now()));
    ASSERT_TRUE(catalogB->UpsertAdvertisement(Ctx(), v2, "e2e-seed", AdOptions(), Now()));
  }
  const mesh::CatalogSyncSummary apartA = SummaryOf(*a, *b), apartB = SummaryOf(*b, *a);
  EXPECT_NE(apartA.rootHash, apartB.rootHash);
  EXPECT_EQ(apartA.recordCount, 2 + kOnlyA + 1);
  EXPECT_EQ(apartB.recordCount, 2 + kOnlyB + 1);

  // 3. One round each way: A pulls B's own relays and the newer version,
  //    then B pulls A's own relays. A pass needs more requests than the
  //    answering relay grants one peer at once, so the rounds also show the
  //    client keeping the pace the budget allows.
  const sync::CatalogAntiEntropyResult pulledByA = AntiEntropyRound(*a);
  EXPECT_EQ(pulledByA.inserted, kOnlyB);
  EXPECT_EQ(pulledByA.updated, 1);
  const sync::CatalogAntiEntropyResult pulledByB = AntiEntropyRound(*b);
  EXPECT_EQ(pulledByB.inserted, kOnlyA);
  EXPECT_EQ(pulledByB.updated, 0);

  const mesh::CatalogSyncSummary syncedA = SummaryOf(*a, *b), syncedB = SummaryOf(*b, *a);
  EXPECT_EQ(syncedA.recordCount, 2 + kOnlyA + kOnlyB + 1);
  EXPECT_EQ(syncedA.recordCount, syncedB.recordCount);
  EXPECT_EQ(syncedA.rootHash, syncedB.rootHash);
  EXPECT_EQ(b->Count("SELECT count(*) FROM mesh_catalog_records WHERE sources ? 'anti-entropy:peer'"), kOnlyA);

  // A further round finds nothing to pull.
  const sync::CatalogAntiEntropyResult again = AntiEntropyRound(*a);
  EXPECT_EQ(again.requestedRecords, 0);

  for (Relay* r : {a.get(), b.get()}) EXPECT_TRUE(r->Stop()) << r->name << "\n" << r->proc->Tail();
}

}  // namespace
}  // namespace qel::testsupport::meshe2e
