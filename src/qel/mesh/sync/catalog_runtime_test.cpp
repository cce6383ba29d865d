/*
 * Tests the timing and error handling of the catalog sync loops with scripted fakes instead of a
 * network or real sleeping. Schedule drives a worker through a fake wait that records each
 * requested delay and then cancels the context, so the list of delays is what the tests compare.
 * The provider and synchronizer fakes decide whether a round has peers and whether they fail. The
 * gossip test calls RunRound directly and shares one backoff tracker with the runtime, so the
 * first round's outcome carries into the second.
 */
#include "qel/mesh/sync/catalog_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qel/mesh/sync/gossip_runtime.hpp"
#include "qel/mesh/sync/sync_testing.hpp"

namespace qel::mesh::sync {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// With targets left empty, a round has nobody to sync with; a test that fills them gets the same
// list every round.
struct NoPeers : CatalogAntiEntropyPeerProvider {
  std::vector<CatalogAntiEntropyTarget> targets;
  base::Result<std::vector<CatalogAntiEntropyTarget>> Peers(const base::Context&, MeshTime) override { return targets; }
};

struct ScriptedSync : CatalogAntiEntropySynchronizer {
  std::vector<std::optional<base::Error>> script;
  size_t next = 0;
  CatalogAntiEntropyOutcome Sync(const base::Context&, const CatalogAntiEntropyPeer&, MeshTime) override {
    CatalogAntiEntropyOutcome out;
    // Entries are used up one per Sync call, across rounds; once the script runs out, each call
    // succeeds.
    if (next < script.size()) out.err = script[next];
    ++next;
    return out;
  }
};

// Runs the worker for `rounds` rounds and returns the waits it asked for.
std::vector<nanoseconds> Schedule(std::shared_ptr<CatalogAntiEntropyPeerProvider> provider,
                                  std::shared_ptr<CatalogAntiEntropySynchronizer> sync, int rounds,
                                  std::vector<std::string>* codes = nullptr) {
  std::vector<nanoseconds> waits;
  auto ctx = base::Context::Background().WithCancel();
  CatalogAntiEntropyWorkerOptions o;
  // The interval and retry bounds stay zero, so the worker falls back to 30 s, 5 s and the
  // interval.
  o.initialDelay = seconds(2);
  // Identity jitter keeps the delays exact enough to compare with EXPECT_EQ.
  o.jitter = [](nanoseconds d) { return d; };
  o.wait = [&](const base::Context& c, nanoseconds d) -> base::Status {
    waits.push_back(d);
    // The first wait is the initial delay, so cancelling on wait rounds + 1 lets exactly that many
    // rounds run: 5 rounds record 6 waits.
    if (static_cast<int>(waits.size()) > rounds) c.Cancel();
    if (auto err = c.Err()) return base::Fail(*err);
    return base::Ok();
  };
  o.onError = [&](const base::Error& err) {
    if (codes) codes->push_back(CatalogAntiEntropyFailureCode(err));
  };
  auto worker = CatalogAntiEntropyWorker::Create(sync, provider, o).value();
  EXPECT_TRUE(worker->Run(ctx).error().Is(base::ErrCanceled));
  return waits;
}

TEST(CatalogAntiEntropyWorkerTest, FruitlessRoundsBackOffToTheCap) {
  std::vector<std::string> codes;
  auto waits = Schedule(std::make_shared<NoPeers>(), std::make_shared<ScriptedSync>(), 5, &codes);
  // After the 2 s initial delay the retry doubles from 5 s to 10 and 20; the next step, 40, is cut
  // to the 30 s interval.
  EXPECT_EQ(waits,
            (std::vector<nanoseconds>{seconds(2), seconds(5), seconds(10), seconds(20), seconds(30), seconds(30)}));
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes[0], "no_catalog_sync_peers");
}

TEST(CatalogAntiEntropyWorkerTest, AnySyncedPeerKeepsTheInterval) {
  auto provider = std::make_shared<NoPeers>();
  auto peer = std::make_shared<synctest::FakePeer>();
  provider->targets = {{std::string(64, 'a'), peer}, {std::string(64, 'b'), peer}};
  auto sync = std::make_shared<ScriptedSync>();
  // Two peers over two rounds use four entries, so each round has one failure and one success, and
  // that success is enough to avoid the 5 s retry.
  sync->script = {base::Error("down"), std::nullopt, base::Error("down"), std::nullopt};
  auto waits = Schedule(provider, sync, 2);
  EXPECT_EQ(waits, (std::vector<nanoseconds>{seconds(2), seconds(30), seconds(30)}));
}

TEST(CatalogAntiEntropyWorkerTest, FailureCodesAndBlamelessErrors) {
  // The known code must be found inside a joined error even when an unrelated error comes first.
  EXPECT_EQ(
      CatalogAntiEntropyFailureCode(base::Error::Join({base::Error("x"), base::Error(ErrCatalogSnapshotChanged)})),
      "catalog_snapshot_changed");
  EXPECT_EQ(CatalogAntiEntropyFailureCode(base::Error(base::ErrDeadlineExceeded).Wrap("sync")), "catalog_sync_timeout");
  EXPECT_EQ(CatalogAntiEntropyFailureCode(base::Error("boom")), "catalog_sync_failed");
  EXPECT_TRUE(IsCatalogSyncBlameless(base::Error(ErrCatalogGossipDigestChanged).Wrap("pull")));
  EXPECT_FALSE(IsCatalogSyncBlameless(base::Error("boom")));
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  // A wait of zero or less does not sleep but still reports a cancelled context, so a loop with no
  // delay can stop.
  EXPECT_TRUE(WaitCatalogAntiEntropy(ctx, nanoseconds(0)).error().Is(base::ErrCanceled));
  EXPECT_TRUE(WaitCatalogAntiEntropy(base::Context::Background(), nanoseconds(-1)));
  for (int i = 0; i < 20; ++i) {
    auto j = CatalogAntiEntropyJitter(seconds(10));
    // The jitter may only lengthen a delay, here by at most a tenth; repeating it samples the
    // range.
    EXPECT_GE(j, seconds(10));
    EXPECT_LE(j, seconds(11));
  }
}

TEST(MeshGossipRuntimeTest, FreshSeedPerPeerAndBackoffSkips) {
  struct Selector : MeshGossipPeerSelector {
    std::vector<RelayAdvertisement> ads;
    base::Result<std::vector<RelayAdvertisement>> Select(const base::Context&, MeshTime) override { return ads; }
  };
  struct Sync : MeshGossipSynchronizer {
    std::vector<std::string> seeds;
    std::string moved, down;  // peers whose digests move under the round, or that fail
    base::Result<GossipSyncResult> SyncPeer(const base::Context&, std::string_view peer, std::string_view seed,
                                            MeshTime) override {
      // The seed is recorded before the outcome is chosen, so the list also counts how many peers
      // were contacted.
      seeds.emplace_back(seed);
      if (peer == moved) return base::Fail(base::Error(ErrCatalogGossipDigestChanged).Wrap("pull gossip digests"));
      if (peer == down) return base::Fail(base::Error("connection refused"));
      return GossipSyncResult{};
    }
  };
  auto selector = std::make_shared<Selector>();
  auto a = synctest::Ad(synctest::NewIdentity(), 1), b = synctest::Ad(synctest::NewIdentity(), 1),
       c = synctest::Ad(synctest::NewIdentity(), 1);
  RelayAdvertisement broken = a;
  broken.nodeId = "XYZ";
  selector->ads = {a, b, c, broken};
  auto sync = std::make_shared<Sync>();
  auto health = std::make_shared<transport::MeshPeerBackoffTracker>();
  // The failure is stamped with the same time the rounds use, so c is still backing off and gets
  // skipped.
  health->RecordFailure(c.nodeId, c.seq, base::Error("down"), synctest::At());
  MeshGossipRuntimeOptions o;
  o.selector = selector;
  o.synchronizer = sync;
  o.health = health;
  auto rt = MeshGossipRuntime::CreateWithOptions(o).value();
  auto round = rt->RunRound(base::Context::Background(), synctest::At());
  // Only a and b are synced; the malformed id adds an error to the round without stopping the
  // others.
  EXPECT_EQ(round.synced, 2);
  ASSERT_TRUE(round.err);
  EXPECT_NE(round.err->Text().find("invalid gossip peer nodeId"), std::string::npos);
  ASSERT_EQ(sync->seeds.size(), 2u);
  // Sixteen bytes in unpadded base64url make 22 characters.
  EXPECT_EQ(sync->seeds[0].size(), 22u);
  EXPECT_NE(sync->seeds[0], sync->seeds[1]);

  // The shared tracker decides what counts against a peer: moved digests
  // are no one's fault, a refused connection is.
  sync->moved = a.nodeId;
  sync->down = b.nodeId;
  round = rt->RunRound(base::Context::Background(), synctest::At());
  EXPECT_EQ(round.synced, 0);
  EXPECT_EQ(health->FailureCount(a.nodeId, a.seq), 0);
  EXPECT_EQ(health->FailureCount(b.nodeId, b.seq), 1);
  EXPECT_TRUE(rt->Close(base::Context::Background()));
}

}  // namespace
}  // namespace qel::mesh::sync
