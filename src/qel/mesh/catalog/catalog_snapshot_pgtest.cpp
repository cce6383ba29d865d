#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using catalogtest::At;
using catalogtest::kNow;

class CatalogSnapshotPgTest : public catalogtest::CatalogPgTest {
 protected:
  void SetUp() override {
    CatalogPgTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 20; ++i) {
      auto pair = unsea::GenerateRandomPair().value();
      ids_.push_back(unsea::SigningIdentity::Create(pair.pub, pair.priv).value());
      Merge(Ad(ids_.back(), 1));
    }
  }

  static RelayAdvertisement Ad(const unsea::SigningIdentity& id, uint64_t seq) {
    return NewRelayAdvertisement(id, catalogtest::AdPayload(id, seq, kNow - 1000)).value();
  }

  void Merge(const RelayAdvertisement& ad) {
    auto r = store_->UpsertAdvertisement(ctx_, ad, "anti-entropy:peer", catalogtest::ValidationOptions(), At(kNow));
    ASSERT_TRUE(r) << r.error().Text();
  }

  CatalogStoreSnapshotAdapter Adapter(std::shared_ptr<CatalogSnapshotReader> reader = nullptr) {
    CatalogStoreSnapshotAdapterOptions opts;
    opts.prefixBits = 4;
    opts.pageSize = 7;
    return CatalogStoreSnapshotAdapter::Create(reader ? reader : store_, opts, clock_).value();
  }

  // A tree over the digests of the given advertisements.
  CatalogMerkleTree TreeOf(const std::vector<RelayAdvertisement>& ads) {
    std::vector<CatalogInventoryEntry> digests;
    for (const auto& ad : ads) digests.push_back(CatalogInventoryEntryFromAdvertisement(ad).value());
    return CatalogMerkleTree::Create(digests, 4).value();
  }

  std::vector<unsea::SigningIdentity> ids_;
};

// Only the snapshot reads: an adapter over it gets a private cache and no
// incremental advance.
struct SnapshotOnly final : CatalogSnapshotReader {
  std::shared_ptr<CatalogStore> store;
  base::Result<CatalogSnapshotPage> ListSnapshot(const Context& c, std::string_view e, std::optional<int64_t> g,
                                                 MeshTime t, std::string_view after, int limit) override {
    return store->ListSnapshot(c, e, g, t, after, limit);
  }
  base::Result<CatalogState> State(const Context& c) override { return store->State(c); }
};

TEST_F(CatalogSnapshotPgTest, ViewsFollowTheStoreAndShareOneCache) {
  auto a = Adapter();
  auto b = Adapter();
  EXPECT_EQ(a.cache(), b.cache());
  auto v1 = *a.Build(ctx_, At(kNow));
  std::vector<RelayAdvertisement> ads;
  for (const auto& id : ids_) ads.push_back(Ad(id, 1));
  EXPECT_EQ(v1->Tree().Root(), TreeOf(ads).Root());
  EXPECT_EQ(v1->Summary().snapshot, (CatalogSnapshotRef{store_->InstanceID(), 20}));
  EXPECT_EQ(v1->Summary().recordCount, 20);

  // The other adapter reuses the latest view.
  auto v2 = *b.Build(ctx_, At(kNow));
  EXPECT_EQ(v2->Tree().identity(), v1->Tree().identity());
  EXPECT_EQ(b.CacheStats().Hits, 1u);

  // Two updates advance the view through the change log.
  Merge(Ad(ids_[4], 2));
  Merge(Ad(ids_[9], 2));
  ads[4] = Ad(ids_[4], 2);
  ads[9] = Ad(ids_[9], 2);
  auto v3 = *a.Build(ctx_, At(kNow + 1));
  EXPECT_EQ(a.CacheStats().IncrementalBuilds, 1u);
  EXPECT_EQ(v3->Tree().Root(), TreeOf(ads).Root());
  EXPECT_EQ(v3->Summary().snapshot.generation, 22);
  auto full = std::make_shared<SnapshotOnly>();
  full->store = store_;
  auto fresh = *Adapter(full).Build(ctx_, At(kNow + 1));
  EXPECT_EQ(fresh->Summary(), v3->Summary());

  auto stats = CatalogSnapshotCacheStatsOf(store_.get());
  EXPECT_EQ(stats.FullBuilds, 1u);
  EXPECT_EQ(stats.IncrementalBuilds, 1u);
  EXPECT_EQ(stats.Hits, 1u);

  // A peer's fixed view is found again by the routes that follow.
  const std::string peer(64, '7');
  auto fixed = *a.OpenFixedForPeer(ctx_, At(kNow + 2), peer);
  EXPECT_EQ(*b.FixedSnapshotForPeer(ctx_, At(kNow + 2), fixed->Summary().snapshot, peer), fixed);
}

TEST_F(CatalogSnapshotPgTest, APeersViewsAreBoundedWhereTheyAreRemembered) {
  auto a = Adapter();
  const std::string hog(64, 'a'), other(64, 'b');
  for (int i = 0; i < 12; ++i) {
    clock_->Advance(1);
    ASSERT_TRUE(a.OpenFixedForPeer(ctx_, At(kNow + i), hog, 8));
  }
  ASSERT_TRUE(a.OpenFixedForPeer(ctx_, At(kNow), other, 8));
  std::lock_guard lock(a.cache()->mu);
  std::map<std::string, int> held;
  int64_t oldest = std::numeric_limits<int64_t>::max();
  for (const auto& [key, view] : a.cache()->fixed) {
    held[key.peerNodeID]++;
    if (key.peerNodeID == hog) oldest = std::min(oldest, key.snapshotAt);
  }
  EXPECT_EQ(held[hog], 8);
  EXPECT_EQ(held[other], 1);
  EXPECT_EQ(oldest, kNow + 4);  // the newest eight stay
}

TEST_F(CatalogSnapshotPgTest, BadStoredRecordsAreLeftOutAndCounted) {
  // A stored hash that disagrees with its advertisement, and a row the
  // store cannot read back at all.
  const std::string wrongHash = ids_[2].NodeID();
  const std::string unreadable = ids_[5].NodeID();
  Exec("UPDATE mesh_catalog_record_versions SET record_hash = $2 WHERE node_id = $1",
       {wrongHash, std::string(64, '0')});
  Exec(R"(UPDATE mesh_catalog_record_versions SET advertisement = '{"unexpected": true}' WHERE node_id = $1)",
       {unreadable});

  auto a = Adapter();
  auto v = a.Build(ctx_, At(kNow));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)->Skipped(), (CatalogSnapshotView::NodeSet{wrongHash, unreadable}));
  EXPECT_EQ((*v)->Summary().recordCount, 18);
  std::vector<RelayAdvertisement> good;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (i != 2 && i != 5) good.push_back(Ad(ids_[i], 1));
  }
  EXPECT_EQ((*v)->Tree().Root(), TreeOf(good).Root());
  EXPECT_EQ(a.CacheStats().skippedRecords, 2u);
  EXPECT_EQ(a.CacheStats().Failures, 0u);

  // A newer good version repairs one; the advance keeps the other out.
  Merge(Ad(ids_[2], 2));
  good.push_back(Ad(ids_[2], 2));
  auto w = a.Build(ctx_, At(kNow + 1));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(a.CacheStats().IncrementalBuilds, 1u);
  EXPECT_EQ((*w)->Skipped(), (CatalogSnapshotView::NodeSet{unreadable}));
  EXPECT_EQ((*w)->Tree().Root(), TreeOf(good).Root());
}

}  // namespace
}  // namespace qel::mesh
