#include "qel/mesh/catalog/catalog_snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/wait_until.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using catalogtest::kNow;

const std::string kInstance(32, 'a');
const std::string kPeer(64, 'e');

MeshTime at(int64_t ms) { return FromUnixMilli(ms); }

// A signed public advertisement of a fresh relay (or of the same relay at
// another seq).
struct Relay {
  unsea::SigningIdentity id;
  RelayAdvertisement Ad(uint64_t seq) const {
    return NewRelayAdvertisement(id, catalogtest::AdPayload(id, seq, kNow - 1000)).value();
  }
};

Relay NewRelay() {
  auto pair = unsea::GenerateRandomPair().value();
  return Relay{unsea::SigningIdentity::Create(pair.pub, pair.priv).value()};
}

CatalogRecord RecordOf(const RelayAdvertisement& ad) {
  CatalogRecord r;
  r.advertisement = ad;
  r.recordHash = CatalogRecordHash(ad).value();
  return r;
}

// An in-memory catalog with full history: the picture at every generation.
class FakeCatalog final : public CatalogSnapshotReader, public CatalogSnapshotDeltaReader {
 public:
  std::string instance = kInstance;
  int64_t retained = 0;
  std::optional<int64_t> countOverride;
  // Runs inside State (tests block a builder there).
  std::function<void()> onState;
  std::atomic<int> snapshotPages{0};
  std::atomic<int> deltaPages{0};

  // The same history, without hooks or counters.
  std::shared_ptr<FakeCatalog> Clone() const {
    auto c = std::make_shared<FakeCatalog>();
    std::lock_guard lock(mu_);
    c->instance = instance;
    c->retained = retained;
    c->snaps_ = snaps_;
    c->changed_ = changed_;
    return c;
  }

  int64_t Current() const {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(snaps_.size()) - 1;
  }
  // A record at the next generation.
  int64_t Put(CatalogRecord record) {
    std::lock_guard lock(mu_);
    auto next = snaps_.back();
    const int64_t g = static_cast<int64_t>(snaps_.size());
    record.generation = g;
    const std::string id = record.advertisement.nodeId;
    next[id] = std::move(record);
    snaps_.push_back(std::move(next));
    changed_.push_back(id);
    return g;
  }
  int64_t Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    auto next = snaps_.back();
    next.erase(id);
    snaps_.push_back(std::move(next));
    changed_.push_back(id);
    return static_cast<int64_t>(snaps_.size()) - 1;
  }

  base::Result<CatalogState> State(const Context&) override {
    if (onState) onState();
    return CatalogState{instance, Current(), retained};
  }

  base::Result<CatalogSnapshotPage> ListSnapshot(const Context&, std::string_view expected,
                                                 std::optional<int64_t> generation, MeshTime snapshotAt,
                                                 std::string_view after, int limit) override {
    snapshotPages++;
    std::lock_guard lock(mu_);
    const int64_t current = static_cast<int64_t>(snaps_.size()) - 1;
    const int64_t g = generation.value_or(current);
    if ((!expected.empty() && expected != instance) || g < 0 || g > current || g < retained) {
      return base::Fail(ErrCatalogSnapshotResetRequired);
    }
    CatalogSnapshotPage page;
    page.snapshotGeneration = g;
    page.snapshotAt = UnixMilli(snapshotAt);
    page.estimatedLocalCount = countOverride.value_or(static_cast<int64_t>(snaps_[g].size()));
    for (auto it = snaps_[g].upper_bound(std::string(after)); it != snaps_[g].end(); ++it) {
      if (static_cast<int>(page.records.size()) == limit) {
        page.hasMore = true;
        page.nextAfterNodeID = page.records.back().advertisement.nodeId;
        break;
      }
      page.records.push_back(it->second);
    }
    return page;
  }

  base::Result<CatalogDeltaPage> ListDelta(const Context&, std::string_view expected, int64_t since,
                                           std::optional<int64_t> target, MeshTime snapshotAt, std::string_view after,
                                           int limit) override {
    deltaPages++;
    std::lock_guard lock(mu_);
    const int64_t current = static_cast<int64_t>(snaps_.size()) - 1;
    const int64_t t = target.value_or(current);
    if ((!expected.empty() && expected != instance) || since < retained || since > current || t > current ||
        t < since) {
      return base::Fail(ErrCatalogSnapshotResetRequired);
    }
    std::set<std::string> nodes;
    for (int64_t g = since + 1; g <= t; ++g) nodes.insert(changed_[static_cast<size_t>(g)]);
    CatalogDeltaPage page;
    page.snapshotGeneration = t;
    page.snapshotAt = UnixMilli(snapshotAt);
    page.estimatedLocalCount = static_cast<int64_t>(snaps_[t].size());
    int n = 0;
    for (auto it = nodes.upper_bound(std::string(after)); it != nodes.end(); ++it) {
      if (n == limit) {
        page.hasMore = true;
        break;
      }
      auto rec = snaps_[t].find(*it);
      if (rec == snaps_[t].end()) {
        page.removedNodeIDs.push_back(*it);
      } else {
        page.records.push_back(rec->second);
      }
      page.nextAfterNodeID = *it;
      n++;
    }
    if (!page.hasMore) page.nextAfterNodeID.clear();
    return page;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::map<std::string, CatalogRecord>> snaps_{{}};
  std::vector<std::string> changed_{""};
};

class CatalogSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_ = std::make_shared<FakeCatalog>();
    clock_ = std::make_shared<base::FakeClock>(kNow);
    for (int i = 0; i < 12; ++i) {
      relays_.push_back(NewRelay());
      catalog_->Put(RecordOf(relays_.back().Ad(1)));
    }
  }

  CatalogStoreSnapshotAdapter Adapter(int pageSize = 5, std::shared_ptr<FakeCatalog> reader = nullptr) {
    CatalogStoreSnapshotAdapterOptions opts;
    opts.prefixBits = 3;
    opts.pageSize = pageSize;
    return CatalogStoreSnapshotAdapter::Create(reader ? reader : catalog_, opts, clock_).value();
  }

  // A full build of the catalog as it stands, by a private adapter.
  CatalogSnapshotViewPtr Fresh(int64_t t) {
    return Adapter(50, catalog_->Clone()).Build(Context::Background(), at(t)).value();
  }

  CatalogSnapshotRef Ref(const CatalogSnapshotViewPtr& v) { return v->Summary().snapshot; }

  std::shared_ptr<FakeCatalog> catalog_;
  std::shared_ptr<base::FakeClock> clock_;
  std::vector<Relay> relays_;
};

TEST_F(CatalogSnapshotTest, ReuseIncrementalAndFullBuilds) {
  auto adapter = Adapter();
  auto ctx = Context::Background();
  auto v1 = *adapter.Build(ctx, at(kNow));
  EXPECT_EQ(v1->Summary().recordCount, 12);
  EXPECT_EQ(v1->Summary().snapshot, (CatalogSnapshotRef{kInstance, 12}));
  EXPECT_EQ(v1->Summary().prefixBits, 3);
  EXPECT_EQ(v1->Records().size(), 12u);
  EXPECT_EQ(adapter.CacheStats(), (CatalogSnapshotCacheStats{0, 1, 0, 0, 0, 0, 0}));

  // Unchanged catalog, same time: a hit that shares the picture.
  auto v2 = *adapter.Build(ctx, at(kNow));
  EXPECT_EQ(v2->Summary(), v1->Summary());
  EXPECT_EQ(v2->Tree().identity(), v1->Tree().identity());
  EXPECT_EQ(adapter.CacheStats().Hits, 1u);

  // One update, one insert, one removal: an incremental advance equal to a
  // full build of the same snapshot.
  catalog_->Put(RecordOf(relays_[3].Ad(2)));
  relays_.push_back(NewRelay());
  catalog_->Put(RecordOf(relays_.back().Ad(1)));
  catalog_->Remove(relays_[5].id.NodeID());
  int deltaBefore = catalog_->deltaPages;
  auto v3 = *adapter.Build(ctx, at(kNow + 1));
  EXPECT_GT(catalog_->deltaPages, deltaBefore);
  EXPECT_EQ(adapter.CacheStats().IncrementalBuilds, 1u);
  auto full = Fresh(kNow + 1);
  EXPECT_EQ(v3->Summary(), full->Summary());
  EXPECT_TRUE(v3->Tree() == full->Tree());
  EXPECT_EQ(v3->Records().size(), 12u);
  EXPECT_FALSE(v3->Records().contains(relays_[5].id.NodeID()));
  EXPECT_EQ(v3->Records().at(relays_[3].id.NodeID())->seq, 2u);
  // The old view is untouched.
  EXPECT_EQ(v1->Records().at(relays_[3].id.NodeID())->seq, 1u);
  EXPECT_NE(v1->Summary().rootHash, v3->Summary().rootHash);

  // Earlier than the latest view: a full build; latest keeps the later view.
  auto early = *adapter.Build(ctx, at(kNow));
  EXPECT_EQ(adapter.CacheStats().FullBuilds, 2u);
  EXPECT_EQ(early->Summary(), v3->Summary());
  auto again = *adapter.Build(ctx, at(kNow + 1));
  EXPECT_EQ(adapter.CacheStats().Hits, 2u);
  EXPECT_EQ(again->SnapshotAt(), kNow + 1);

  // History purged past the latest view: full build.
  catalog_->Put(RecordOf(relays_[0].Ad(2)));
  catalog_->retained = catalog_->Current();
  (void)*adapter.Build(ctx, at(kNow + 2));
  EXPECT_EQ(adapter.CacheStats().FullBuilds, 3u);
  EXPECT_EQ(adapter.CacheStats().Failures, 0u);

  // Another catalog instance drops the latest view.
  catalog_->instance = std::string(32, 'b');
  auto other = *adapter.Build(ctx, at(kNow + 3));
  EXPECT_EQ(other->Summary().snapshot.instanceId, std::string(32, 'b'));
  EXPECT_EQ(adapter.CacheStats().FullBuilds, 4u);
}

TEST_F(CatalogSnapshotTest, BadStoredRecordIsLeftOutAndCounted) {
  // A stored hash that is not the advertisement's, and an advertisement
  // whose signature no longer verifies.
  auto badHash = RecordOf(NewRelay().Ad(1));
  badHash.recordHash = std::string(64, '0');
  catalog_->Put(badHash);
  auto badSig = RecordOf(NewRelay().Ad(1));
  badSig.advertisement.endpoints[0].priority = 11;
  badSig.recordHash = CatalogRecordHash(badSig.advertisement).value();
  catalog_->Put(badSig);

  auto adapter = Adapter();
  auto v = *adapter.Build(Context::Background(), at(kNow));
  EXPECT_EQ(v->Summary().recordCount, 12);
  EXPECT_EQ(v->Tree().Root().count, 12);
  EXPECT_EQ(v->Skipped(), (CatalogSnapshotView::NodeSet{badHash.advertisement.nodeId, badSig.advertisement.nodeId}));
  EXPECT_FALSE(v->Records().contains(badHash.advertisement.nodeId));
  EXPECT_EQ(adapter.CacheStats().skippedRecords, 2u);
  EXPECT_EQ(adapter.CacheStats().Failures, 0u);
  // Its root equals that of a catalog without the bad records.
  auto clean = std::make_shared<FakeCatalog>();
  for (const auto& r : relays_) clean->Put(RecordOf(r.Ad(1)));
  auto cleanView = Adapter(50, clean).Build(Context::Background(), at(kNow)).value();
  EXPECT_EQ(v->Summary().rootHash, cleanView->Summary().rootHash);
  // Asking for a left-out record is asking for one that is not there.
  auto entry = CatalogInventoryEntryFromAdvertisement(badHash.advertisement).value();
  EXPECT_EQ(v->CatalogAdvertisements(Context::Background(), v->Summary().snapshot, {{entry, "missing"}}).error().Text(),
            "catalog advertisement request is invalid: requested record is not present in the snapshot");
}

TEST_F(CatalogSnapshotTest, BadRecordsThroughIncrementalAdvance) {
  auto adapter = Adapter();
  auto ctx = Context::Background();
  (void)*adapter.Build(ctx, at(kNow));
  // relay 2 gets a broken newer version; relay 4 gets a good one; a new
  // relay arrives broken and is then repaired.
  auto broken = RecordOf(relays_[2].Ad(2));
  broken.recordHash = std::string(64, 'f');
  catalog_->Put(broken);
  catalog_->Put(RecordOf(relays_[4].Ad(2)));
  Relay late = NewRelay();
  auto lateBad = RecordOf(late.Ad(1));
  lateBad.advertisement.scope = "local-development";
  catalog_->Put(lateBad);
  auto v = *adapter.Build(ctx, at(kNow + 1));
  EXPECT_EQ(adapter.CacheStats().IncrementalBuilds, 1u);
  EXPECT_EQ(v->Skipped(), (CatalogSnapshotView::NodeSet{relays_[2].id.NodeID(), late.id.NodeID()}));
  EXPECT_EQ(v->Summary().recordCount, 11);
  EXPECT_FALSE(v->Records().contains(relays_[2].id.NodeID()));
  EXPECT_EQ(adapter.CacheStats().skippedRecords, 2u);
  EXPECT_EQ(v->Summary(), Fresh(kNow + 1)->Summary());

  // Repairs: the broken relay is served again, the skipped set shrinks.
  catalog_->Put(RecordOf(relays_[2].Ad(3)));
  catalog_->Put(RecordOf(late.Ad(2)));
  auto fixedUp = *adapter.Build(ctx, at(kNow + 2));
  EXPECT_EQ(adapter.CacheStats().IncrementalBuilds, 2u);
  EXPECT_TRUE(fixedUp->Skipped().empty());
  EXPECT_EQ(fixedUp->Summary().recordCount, 13);
  EXPECT_EQ(fixedUp->Summary(), Fresh(kNow + 2)->Summary());
  EXPECT_EQ(adapter.CacheStats().Failures, 0u);
}

TEST_F(CatalogSnapshotTest, PageInconsistenciesFailTheBuild) {
  auto ctx = Context::Background();
  catalog_->countOverride = 100001;
  auto a = Adapter();
  auto r = a.Build(ctx, at(kNow));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCatalogInventoryExceeds));
  catalog_->countOverride = 13;
  r = a.Build(ctx, at(kNow));
  EXPECT_EQ(r.error().Text(), "catalog snapshot count does not match the fixed snapshot");
  catalog_->countOverride.reset();
  EXPECT_EQ(a.CacheStats().Failures, 2u);
  EXPECT_TRUE(a.Build(ctx, at(kNow)));

  // A reader that moves generation under the builder.
  struct Moving final : CatalogSnapshotReader {
    std::shared_ptr<FakeCatalog> inner;
    base::Result<CatalogState> State(const Context& c) override { return inner->State(c); }
    base::Result<CatalogSnapshotPage> ListSnapshot(const Context& c, std::string_view e, std::optional<int64_t> g,
                                                   MeshTime t, std::string_view after, int limit) override {
      auto p = inner->ListSnapshot(c, e, g, t, after, limit);
      if (p && !after.empty()) p->estimatedLocalCount++;
      return p;
    }
  };
  auto moving = std::make_shared<Moving>();
  moving->inner = catalog_;
  CatalogStoreSnapshotAdapterOptions opts;
  opts.pageSize = 5;
  auto m = CatalogStoreSnapshotAdapter::Create(moving, opts, clock_).value();
  EXPECT_TRUE(base::Is(m.Build(ctx, at(kNow)).error(), ErrCatalogSnapshotChanged));
}

TEST_F(CatalogSnapshotTest, FixedViewsForPeers) {
  auto a = Adapter();
  auto ctx = Context::Background();
  auto v = *a.OpenFixedForPeer(ctx, at(kNow), kPeer);
  auto ref = Ref(v);
  EXPECT_EQ(*a.FixedSnapshotForPeer(ctx, at(kNow), ref, kPeer), v);
  EXPECT_EQ(a.CacheStats().FixedViews, 1);

  const std::string otherPeer(64, 'f');
  struct Miss {
    MeshTime t;
    CatalogSnapshotRef ref;
    std::string peer;
  };
  const Miss misses[] = {
      {at(kNow), ref, otherPeer}, {at(kNow + 1), ref, kPeer}, {at(kNow), {kInstance, ref.generation - 1}, kPeer},
      {at(kNow), ref, ""},        {MeshTime{}, ref, kPeer},
  };
  for (const auto& m : misses) {
    EXPECT_TRUE(base::Is(a.FixedSnapshotForPeer(ctx, m.t, m.ref, m.peer).error(), ErrCatalogSnapshotChanged));
  }
  EXPECT_EQ(a.FixedSnapshotForPeer(ctx, at(kNow), ref, "X").error().Text(),
            "invalid catalog snapshot peer nodeId: nodeId must contain 64 lowercase hexadecimal characters");
  EXPECT_EQ(a.OpenFixedForPeer(ctx, at(kNow), "X").error().Text(),
            "invalid catalog snapshot peer nodeId: nodeId must contain 64 lowercase hexadecimal characters");
  EXPECT_EQ(a.FixedSnapshotForPeer(ctx, at(kNow), {"short", 1}, kPeer).error().Text(),
            "catalog instanceId must contain 32 lowercase hexadecimal characters");

  // Reopening does not extend the life: 600 s after the first opening the
  // peer meets a changed snapshot.
  clock_->Advance(300'000);
  EXPECT_EQ(*a.OpenFixedForPeer(ctx, at(kNow), kPeer), v);
  clock_->Advance(299'999);
  EXPECT_TRUE(a.FixedSnapshotForPeer(ctx, at(kNow), ref, kPeer));
  clock_->Advance(1);
  EXPECT_TRUE(base::Is(a.FixedSnapshotForPeer(ctx, at(kNow), ref, kPeer).error(), ErrCatalogSnapshotChanged));
  EXPECT_EQ(a.CacheStats().FixedViews, 0);

  // A new generation outside the retained range also ends it.
  auto w = *a.OpenFixed(ctx, at(kNow + 5));
  EXPECT_TRUE(a.FixedSnapshot(ctx, at(kNow + 5), Ref(w)));
  catalog_->Put(RecordOf(relays_[1].Ad(2)));
  catalog_->retained = catalog_->Current();
  EXPECT_TRUE(base::Is(a.FixedSnapshot(ctx, at(kNow + 5), Ref(w)).error(), ErrCatalogSnapshotChanged));
}

// Views opened at one generation share its picture and count once against
// the bound on views: throwaway identities holding views of the current
// generation leave room for every other peer.
TEST_F(CatalogSnapshotTest, FixedViewCapacity) {
  auto a = Adapter();
  auto ctx = Context::Background();
  auto peer = [](int i) { return fmt::format("{:064x}", i + 1); };
  auto from = [&](int i) {
    return Context::Background().WithValue(base::http::kRemoteAddressContextKey, fmt::format("192.0.2.{}", i % 250));
  };
  std::vector<CatalogSnapshotViewPtr> views;
  for (int i = 0; i < 2 * static_cast<int>(kCatalogMaxFixedViews); ++i) {
    auto v = a.OpenFixedForPeer(from(i), at(kNow + i), peer(i), 8);
    ASSERT_TRUE(v) << i << ": " << v.error().Text();
    views.push_back(*v);
  }
  EXPECT_EQ(a.CacheStats().FixedViews, 2 * static_cast<int64_t>(kCatalogMaxFixedViews));
  EXPECT_EQ(views.front()->Tree().identity(), views.back()->Tree().identity());
  EXPECT_EQ(*a.FixedSnapshotForPeer(ctx, at(kNow), Ref(views.front()), peer(0)), views.front());

  // Opens are bounded too, far above any honest use.
  for (size_t i = views.size(); i < kCatalogMaxFixedViewOpens; ++i) {
    ASSERT_TRUE(a.OpenFixed(ctx, at(kNow + static_cast<int64_t>(i)))) << i;
  }
  auto full = a.OpenFixed(ctx, at(kNow + static_cast<int64_t>(kCatalogMaxFixedViewOpens)));
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrCatalogFixedSnapshotCapacity));
  // An existing key opens again.
  EXPECT_TRUE(a.OpenFixed(ctx, at(kNow + static_cast<int64_t>(views.size()))));
}

// Each generation held is one view against the bound.
TEST_F(CatalogSnapshotTest, FixedViewCapacityCountsGenerations) {
  auto a = Adapter();
  auto ctx = Context::Background();
  const Relay r = NewRelay();
  for (size_t g = 0; g < kCatalogMaxFixedViews; ++g) {
    if (g > 0) catalog_->Put(RecordOf(r.Ad(g)));
    ASSERT_TRUE(a.OpenFixed(ctx, at(kNow))) << g;
    ASSERT_TRUE(a.OpenFixed(ctx, at(kNow + 1))) << g;  // shares the generation's place
  }
  catalog_->Put(RecordOf(r.Ad(kCatalogMaxFixedViews)));
  auto refused = a.OpenFixed(ctx, at(kNow));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrCatalogFixedSnapshotCapacity));
  EXPECT_EQ(a.CacheStats().FixedViews, 2 * static_cast<int64_t>(kCatalogMaxFixedViews));
}

// About 32 throwaway peer identities from one address filled every view and
// honest peers were refused for the views' life.
TEST_F(CatalogSnapshotTest, FixedViewsForPeersAreBoundedPerCallingAddress) {
  auto a = Adapter();
  auto from = [](std::string addr) {
    return Context::Background().WithValue(base::http::kRemoteAddressContextKey, std::move(addr));
  };
  auto peer = [](int i) { return fmt::format("{:064x}", i + 1); };
  const Context flood = from("192.0.2.66");
  std::vector<CatalogSnapshotRef> refs;
  for (int i = 0; i < 300; ++i) {
    auto v = a.OpenFixedForPeer(flood, at(kNow), peer(i));
    ASSERT_TRUE(v) << i << ": " << v.error().Text();
    refs.push_back(Ref(*v));
    clock_->Advance(1);
  }
  EXPECT_EQ(a.CacheStats().FixedViews, static_cast<int64_t>(kCatalogMaxFixedViewsPerAddress));
  // The newest replaced the oldest.
  auto ctx = Context::Background();
  EXPECT_TRUE(a.FixedSnapshotForPeer(ctx, at(kNow), refs[299], peer(299)));
  EXPECT_TRUE(a.FixedSnapshotForPeer(ctx, at(kNow), refs[284], peer(284)));
  EXPECT_TRUE(base::Is(a.FixedSnapshotForPeer(ctx, at(kNow), refs[283], peer(283)).error(), ErrCatalogSnapshotChanged));
  // Peers from other addresses keep their own room.
  auto honest = a.OpenFixedForPeer(from("198.51.100.7"), at(kNow), peer(1000));
  ASSERT_TRUE(honest) << honest.error().Text();
  EXPECT_EQ(a.CacheStats().FixedViews, static_cast<int64_t>(kCatalogMaxFixedViewsPerAddress) + 1);
}

TEST_F(CatalogSnapshotTest, ViewOperations) {
  auto a = Adapter();
  auto ctx = Context::Background();
  auto v = *a.Build(ctx, at(kNow));
  auto ref = Ref(v);

  EXPECT_EQ(*v->CatalogSummary(ctx), v->Summary());
  auto set = *v->CatalogPrefixSummaries(ctx, ref, "");
  EXPECT_EQ(set.parent, v->Tree().Root());
  EXPECT_EQ(set.children.size(), 2u);
  EXPECT_TRUE(v->CatalogPrefixSummaries(ctx, ref, "101")->children.empty());
  EXPECT_EQ(v->CatalogPrefixSummaries(ctx, ref, "1010").error().Text(), "catalog prefix exceeds 3 bits");

  // Walk every bucket page by page: every record exactly once.
  size_t seen = 0;
  for (int b = 0; b < 8; ++b) {
    std::string prefix = {char('0' + ((b >> 2) & 1)), char('0' + ((b >> 1) & 1)), char('0' + (b & 1))};
    std::string after;
    while (true) {
      auto page = *v->CatalogInventory(ctx, ref, prefix, after, 1);
      seen += page.entries.size();
      EXPECT_EQ(page.summary, *v->Tree().Summary(prefix));
      if (!page.hasMore) {
        EXPECT_EQ(page.nextAfterNodeId, "");
        break;
      }
      after = page.nextAfterNodeId;
    }
  }
  EXPECT_EQ(seen, 12u);

  auto all = *v->Tree().Inventory("");
  std::string leaf = *CatalogNodePrefix(all.back().nodeId, 3);
  auto beyond = *v->CatalogInventory(ctx, ref, leaf, all.back().nodeId, 50);
  EXPECT_TRUE(beyond.entries.empty());
  EXPECT_FALSE(beyond.hasMore);
  EXPECT_EQ(v->CatalogInventory(ctx, ref, "10", "", 5).error().Text(), "catalog inventory requires a leaf prefix");
  EXPECT_EQ(v->CatalogInventory(ctx, ref, "100", "", 0).error().Text(),
            "catalog inventory page size must be between 1 and 50");
  EXPECT_EQ(v->CatalogInventory(ctx, ref, "100", "", 51).error().Text(),
            "catalog inventory page size must be between 1 and 50");
  std::string otherBucket = leaf == "000" ? "111" : "000";
  EXPECT_EQ(v->CatalogInventory(ctx, ref, otherBucket, all.back().nodeId, 5).error().Text(),
            "catalog inventory cursor does not match the requested prefix");
  EXPECT_TRUE(base::Is(v->CatalogInventory(ctx, {kInstance, ref.generation + 1}, leaf, "", 5).error(),
                       ErrCatalogSnapshotChanged));

  // Advertisements by digest.
  std::vector<CatalogRecordRequest> reqs = {{all[0], "missing"}, {all[1], "newer"}};
  auto batch = *v->CatalogAdvertisements(ctx, ref, reqs);
  ASSERT_EQ(batch.records.size(), 2u);
  EXPECT_EQ(batch.records[0].nodeId, all[0].nodeId);
  EXPECT_EQ(batch.snapshot, ref);

  auto refused = [&](std::vector<CatalogRecordRequest> r) {
    auto e = v->CatalogAdvertisements(ctx, ref, r).error();
    EXPECT_TRUE(base::Is(e, ErrCatalogAdvertisementRequestInvalid)) << e.Text();
    return e.Text();
  };
  EXPECT_EQ(refused({}), "catalog advertisement request is invalid: batch must contain 1-50 requests");
  EXPECT_EQ(refused(std::vector<CatalogRecordRequest>(51, reqs[0])),
            "catalog advertisement request is invalid: batch must contain 1-50 requests");
  EXPECT_EQ(refused({reqs[0], reqs[0]}), "catalog advertisement request is invalid: batch repeats a nodeId");
  auto absent = all[0];
  absent.nodeId = std::string(64, '9');
  EXPECT_EQ(refused({{absent, "missing"}}),
            "catalog advertisement request is invalid: requested record is not present in the snapshot");
  auto newer = all[0];
  newer.seq++;
  EXPECT_EQ(refused({{newer, "newer"}}),
            "catalog advertisement request is invalid: requested digest does not match the fixed snapshot");
  auto bad = all[0];
  bad.seq = 0;
  EXPECT_EQ(refused({{bad, "missing"}}),
            "catalog advertisement request is invalid: catalog inventory seq must be a positive JSON-safe integer");

  // Ended contexts and empty views.
  auto done = ctx.WithCancel();
  done.Cancel();
  EXPECT_TRUE(base::Is(v->CatalogSummary(done).error(), base::ErrCanceled));
  CatalogSnapshotView empty;
  EXPECT_EQ(empty.CatalogSummary(ctx).error().Text(), "catalog snapshot view is not initialized");
  EXPECT_EQ(empty.CatalogInventory(ctx, ref, "000", "", 5).error().Text(), "catalog snapshot view is not initialized");
}

TEST_F(CatalogSnapshotTest, OneBuilderAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  catalog_->onState = [&] {
    std::unique_lock lock(mu);
    if (inside) return;  // only the first builder blocks
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto a = Adapter();
  std::thread first([&] { EXPECT_TRUE(a.Build(Context::Background(), at(kNow))); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  // A second builder waits for the gate; its context ends first.
  auto ctx = Context::Background().WithCancel();
  std::thread second([&] {
    auto r = a.Build(ctx, at(kNow));
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return a.cache()->BuildWaiters() != 0; }));
  EXPECT_EQ(a.cache()->BuildWaiters(), 1u);
  ctx.Cancel();
  second.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  auto s = a.CacheStats();
  EXPECT_EQ(s.Failures, 1u);
  EXPECT_EQ(s.FullBuilds, 1u);
}

TEST_F(CatalogSnapshotTest, AdapterOptions) {
  CatalogStoreSnapshotAdapterOptions opts;
  auto a = CatalogStoreSnapshotAdapter::Create(catalog_, opts).value();
  EXPECT_EQ(a.prefixBits(), 8);
  EXPECT_EQ(a.pageSize(), 50);
  EXPECT_EQ(a.CacheStats(), CatalogSnapshotCacheStats{});
  opts.prefixBits = 13;
  EXPECT_EQ(CatalogStoreSnapshotAdapter::Create(catalog_, opts).error().Text(),
            "catalog sync prefix bits cannot exceed 12");
  opts.prefixBits = 12;
  opts.pageSize = 51;
  EXPECT_EQ(CatalogStoreSnapshotAdapter::Create(catalog_, opts).error().Text(),
            "catalog sync store page size cannot exceed 50");
  EXPECT_EQ(CatalogStoreSnapshotAdapter::Create(nullptr, {}).error().Text(), "catalog snapshot reader is nil");
  CatalogStoreSnapshotAdapter none;
  EXPECT_EQ(none.Build(Context::Background(), at(kNow)).error().Text(), "catalog snapshot adapter is not initialized");
  EXPECT_EQ(none.CacheStats(), CatalogSnapshotCacheStats{});

  EXPECT_EQ(base::EncodeJSON(CatalogSnapshotCacheStats{1, 2, 3, 0, 4, 5, 6}).value(),
            "{\"hits\":1,\"fullBuilds\":2,\"incrementalBuilds\":3,\"expiryAdvances\":0,\"failures\":4,"
            "\"fixedViews\":5}");
}

}  // namespace
}  // namespace qel::mesh
