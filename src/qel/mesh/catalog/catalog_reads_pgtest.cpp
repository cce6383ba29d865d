/*
 * Reads catalog pages back from a PostgreSQL database and compares them with a history the tests
 * write themselves. Merges and removals go in through the store, and a new version or a removal
 * takes the next generation, so the order of writes in a test fixes the generation numbers it
 * expects. Snapshot and delta reads then have to agree with that history, page by page and after a
 * purge. Where a test needs damaged rows, old change times or conflicts, it writes them with plain
 * SQL, because the store's own writes would not produce them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using base::Result;
using catalogtest::At;
using catalogtest::kHour;
using catalogtest::kNow;

class CatalogReadsPgTest : public catalogtest::CatalogPgTest {
 protected:
  // Identities sorted by node id, so tests can speak of "the first" relay.
  static std::vector<unsea::SigningIdentity> Identities(int n) {
    // Key pairs are random, so creation order says nothing about node-id order.
    std::vector<unsea::SigningIdentity> out;
    for (int i = 0; i < n; ++i) {
      auto pair = unsea::GenerateRandomPair();
      EXPECT_TRUE(pair);
      out.push_back(*unsea::SigningIdentity::Create(pair->pub, pair->priv));
    }
    // Pages come in ascending node id. With the same order here, ids[49] can be named as the last
    // relay of a first page of 50.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.NodeID() < b.NodeID(); });
    return out;
  }

  // Payloads are dated kNow. Two calls with the same identity and a higher seq give two versions
  // of one relay, the second replacing the first when merged.
  static RelayAdvertisement Ad(const unsea::SigningIdentity& id, uint64_t seq) {
    auto ad = NewRelayAdvertisement(id, catalogtest::AdPayload(id, seq, kNow));
    EXPECT_TRUE(ad) << ad.error().Text();
    return *ad;
  }

  // Returns the generation the store reports, or -1 on failure, which matches no generation a test
  // expects. The time becomes the change time that purging compares with its cut-off, and the
  // label becomes one of the record's sources.
  int64_t Merge(const RelayAdvertisement& ad, int64_t atMs, std::string_view label = "self") {
    auto r = store_->UpsertAdvertisement(ctx_, ad, label, catalogtest::ValidationOptions(), At(atMs));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->generation : -1;
  }

  // Removal runs inside the caller's transaction, so the helper opens one, takes the
  // transaction-scoped advisory lock on the node id first and commits at the end. A failed ASSERT
  // here leaves only this helper; the calling test goes on.
  void Remove(const std::string& node, int64_t atMs) {
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->AdvisoryXactLockText(ctx_, node, 0));
    ASSERT_TRUE(store_->RemoveCatalogRecord(ctx_, *tx, node, atMs));
    ASSERT_TRUE(tx->Commit(ctx_));
  }

  // Reads at the fixed time kNow + 1. The time is part of the count cache's key, so repeated calls
  // for one generation share a cached count.
  Result<CatalogSnapshotPage> Snapshot(std::optional<int64_t> g, std::string_view after = "", int limit = 50,
                                       std::string_view instance = "") {
    return store_->ListSnapshot(ctx_, instance, g, At(kNow + 1), after, limit);
  }

  // Uses the same fixed time as Snapshot, with no instance comparison.
  Result<CatalogDeltaPage> Delta(int64_t since, std::optional<int64_t> target, std::string_view after = "",
                                 int limit = 50) {
    return store_->ListDelta(ctx_, "", since, target, At(kNow + 1), after, limit);
  }

  // node id -> seq of the page's records.
  static std::map<std::string, uint64_t> Seqs(const std::vector<CatalogRecord>& records) {
    // The map forgets the page's order; tests that care about order look at the records by index.
    std::map<std::string, uint64_t> out;
    for (const auto& r : records) out[r.advertisement.nodeId] = r.advertisement.seq;
    return out;
  }
};

// Four changes give four generations: a at seq 1, b at seq 1, a at seq 2, b removed. Each
// generation must stay readable as it was, and deltas must give the difference between two of
// them.
TEST_F(CatalogReadsPgTest, SnapshotsAndDeltasFollowTheHistory) {
  auto ids = Identities(2);
  const unsea::SigningIdentity& a = ids[0];
  const unsea::SigningIdentity& b = ids[1];
  RelayAdvertisement a1 = Ad(a, 1), a2 = Ad(a, 2), b1 = Ad(b, 1);
  ASSERT_EQ(Merge(a1, kNow), 1);
  ASSERT_EQ(Merge(b1, kNow), 2);
  ASSERT_EQ(Merge(a2, kNow), 3);
  Remove(b.NodeID(), kNow);

  using Seq = std::map<std::string, uint64_t>;
  // Entry g - 1 holds the records and the count expected at generation g. At generation 2 both
  // relays are there at seq 1, so the count is 2; at generation 4 only a at seq 2 is left, so it
  // is 1.
  const std::vector<std::pair<Seq, int64_t>> want = {
      {{{a.NodeID(), 1}}, 1},
      {{{a.NodeID(), 1}, {b.NodeID(), 1}}, 2},
      {{{a.NodeID(), 2}, {b.NodeID(), 1}}, 2},
      {{{a.NodeID(), 2}}, 1},
  };
  for (int64_t g = 1; g <= 4; ++g) {
    SCOPED_TRACE(g);
    auto page = Snapshot(g);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(Seqs(page->records), want[g - 1].first);
    EXPECT_EQ(page->estimatedLocalCount, want[g - 1].second);
    EXPECT_EQ(page->snapshotGeneration, g);
    EXPECT_EQ(page->snapshotAt, kNow + 1);
    EXPECT_FALSE(page->hasMore);
    EXPECT_TRUE(page->skippedNodeIDs.empty());
  }
  auto at3 = Snapshot(3);
  ASSERT_EQ(at3->records.size(), 2u);
  EXPECT_EQ(at3->records[0].advertisement, a2);
  EXPECT_EQ(at3->records[0].recordHash, *CatalogRecordHash(a2));
  // A record carries the generation at which its version appeared, not that of the snapshot: in
  // snapshot 3, a2 has 3 while b1 still has 2.
  EXPECT_EQ(at3->records[0].generation, 3);
  EXPECT_EQ(at3->records[1].generation, 2);
  EXPECT_TRUE(at3->records[0].sources.empty());
  // No generation: the current one.
  EXPECT_EQ(Snapshot(std::nullopt)->snapshotGeneration, 4);

  // Between 1 and 4 relay b came at 2 and went at 4. It is listed as removed although the base
  // snapshot never held it, so a reader of deltas must accept the removal of a node it does not
  // know.
  auto d14 = Delta(1, 4);
  ASSERT_TRUE(d14) << d14.error().Text();
  EXPECT_EQ(Seqs(d14->records), (Seq{{a.NodeID(), 2}}));
  EXPECT_EQ(d14->records[0].generation, 3);
  EXPECT_EQ(d14->records[0].recordHash, *CatalogRecordHash(a2));
  EXPECT_EQ(d14->removedNodeIDs, (std::vector<std::string>{b.NodeID()}));
  EXPECT_EQ(d14->snapshotGeneration, 4);
  EXPECT_EQ(d14->estimatedLocalCount, 1);

  // The base is exclusive and the target inclusive: from 2 to 3 only the change at 3 counts, and
  // b's arrival at 2 is already part of the base.
  auto d23 = Delta(2, 3);
  ASSERT_TRUE(d23);
  EXPECT_EQ(Seqs(d23->records), (Seq{{a.NodeID(), 2}}));
  EXPECT_TRUE(d23->removedNodeIDs.empty());
  EXPECT_EQ(d23->estimatedLocalCount, 2);

  // A delta from the current generation is empty; a base above the target is refused.
  auto none = Delta(4, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty() && none->removedNodeIDs.empty());
  EXPECT_EQ(none->snapshotGeneration, 4);
  EXPECT_EQ(none->estimatedLocalCount, 1);
  EXPECT_EQ(Delta(3, 2).error().Text(), "catalog snapshot reset required");
}

// A delta folds the changes of one node into its last state. The numbers beside the writes are the
// generations they take, and sorting makes a, c and d ascend in that order.
TEST_F(CatalogReadsPgTest, DeltaListsEachNodeOnceWithItsLatestState) {
  auto ids = Identities(3);
  const std::string a = ids[0].NodeID(), c = ids[1].NodeID(), d = ids[2].NodeID();
  Merge(Ad(ids[2], 1), kNow);  // 1: d
  // Base 1. Then: a three times, c in and out, d out and back in.
  Merge(Ad(ids[0], 1), kNow);  // 2
  Merge(Ad(ids[0], 2), kNow);  // 3
  Merge(Ad(ids[0], 3), kNow);  // 4
  Merge(Ad(ids[1], 1), kNow);  // 5
  Remove(c, kNow);             // 6
  Remove(d, kNow);             // 7
  Merge(Ad(ids[2], 2), kNow);  // 8
  // Of the changes 2 to 8, a counts with its last version (4), c with its removal (6), and d with
  // its return (8) and not its removal (7). The count of 2 is a and d, the records present at 8.
  auto page = Delta(1, std::nullopt);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->records.size(), 2u);
  EXPECT_EQ(page->records[0].advertisement.nodeId, a);
  EXPECT_EQ(page->records[0].advertisement.seq, 3u);
  EXPECT_EQ(page->records[0].generation, 4);
  EXPECT_EQ(page->records[1].advertisement.nodeId, d);
  EXPECT_EQ(page->records[1].generation, 8);
  EXPECT_EQ(page->removedNodeIDs, (std::vector<std::string>{c}));
  EXPECT_EQ(page->estimatedLocalCount, 2);

  // Records and removals share the limit, in node-id order.
  auto first = Delta(1, std::nullopt, "", 2);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->hasMore);
  // With a limit of 2 the page is a and c. The cursor is the last id of either kind, here a
  // removed node, and the next page has to start after it.
  EXPECT_EQ(first->nextAfterNodeID, c);
  EXPECT_EQ(first->records.size() + first->removedNodeIDs.size(), 2u);
  auto rest = Delta(1, std::nullopt, c, 2);
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->hasMore);
  EXPECT_EQ(rest->nextAfterNodeID, "");
  ASSERT_EQ(rest->records.size(), 1u);
  EXPECT_EQ(rest->records[0].advertisement.nodeId, d);
}

// 51 relays are one more than the largest page, so a full read needs a second page holding a
// single record.
TEST_F(CatalogReadsPgTest, PagesHoldAtMostTheLimitAndContinueAfterANodeID) {
  auto ids = Identities(51);
  for (const auto& id : ids) Merge(Ad(id, 1), kNow);

  auto first = Snapshot(std::nullopt, "", 50);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->records.size(), 50u);
  EXPECT_TRUE(first->hasMore);
  // The cursor names the last relay served, not the first of the next page, since the next read
  // begins strictly after it.
  EXPECT_EQ(first->nextAfterNodeID, ids[49].NodeID());
  EXPECT_EQ(first->estimatedLocalCount, 51);
  for (size_t i = 0; i < first->records.size(); ++i) EXPECT_EQ(first->records[i].advertisement.nodeId, ids[i].NodeID());

  auto last = Snapshot(std::nullopt, first->nextAfterNodeID, 50);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->records.size(), 1u);
  EXPECT_EQ(last->records[0].advertisement.nodeId, ids[50].NodeID());
  EXPECT_FALSE(last->hasMore);
  EXPECT_EQ(last->nextAfterNodeID, "");
  // The count covers the whole snapshot, so it stays 51 on a page with one record.
  EXPECT_EQ(last->estimatedLocalCount, 51);

  // Exactly 50 remaining: no further page.
  auto exact = Snapshot(std::nullopt, ids[0].NodeID(), 50);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->records.size(), 50u);
  EXPECT_FALSE(exact->hasMore);
  EXPECT_EQ(exact->nextAfterNodeID, "");

  // A cursor at the last relay is valid input and gives an empty final page, not an error.
  auto past = Snapshot(std::nullopt, ids[50].NodeID(), 50);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->records.empty());
  EXPECT_FALSE(past->hasMore);

  auto one = Snapshot(std::nullopt, "", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->records.size(), 1u);
  EXPECT_EQ(one->nextAfterNodeID, ids[0].NodeID());

  // Base 0 lies before the first change, so the delta lists the whole catalog as upserts, under
  // the same page limit and cursor rule as a snapshot.
  auto delta = Delta(0, std::nullopt, "", 50);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->records.size(), 50u);
  EXPECT_TRUE(delta->hasMore);
  EXPECT_EQ(delta->nextAfterNodeID, ids[49].NodeID());
}

// Three versions of one relay make generations 1 to 3, enough to have a purged, a retained and a
// current one later in the test.
TEST_F(CatalogReadsPgTest, PageInputAndGenerationBoundsAreChecked) {
  auto ids = Identities(1);
  Merge(Ad(ids[0], 1), kNow);
  Merge(Ad(ids[0], 2), kNow);
  Merge(Ad(ids[0], 3), kNow);

  // Input is checked before any database work: a cancelled context is not reached.
  Context cancelled = ctx_.WithCancel();
  // If a check ran after the first query, the cases below would report the cancellation and not
  // the text they expect.
  cancelled.Cancel();
  const std::string node = ids[0].NodeID();
  struct Case {
    MeshTime at;
    std::string after;
    int limit;
    std::string want;
  };
  // Each case spoils one argument and keeps the others valid, so the error can come from that
  // argument alone. Both reads must refuse it with the same text.
  for (const Case& c :
       {Case{MeshTime{}, "", 10, "catalog snapshot time required"},
        Case{At(kNow), "ABC", 10, "nodeId must contain 64 lowercase hexadecimal characters"},
        Case{At(kNow), std::string(64, 'A'), 10, "nodeId must contain 64 lowercase hexadecimal characters"},
        Case{At(kNow), "", 0, "catalog page limit must be between 1 and 50"},
        Case{At(kNow), "", 51, "catalog page limit must be between 1 and 50"}}) {
    auto s = store_->ListSnapshot(cancelled, "", std::nullopt, c.at, c.after, c.limit);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
    auto d = store_->ListDelta(cancelled, "", 0, std::nullopt, c.at, c.after, c.limit);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.want);
  }
  EXPECT_EQ(store_->ListDelta(ctx_, "", -1, std::nullopt, At(kNow), "", 10).error().Text(),
            "catalog base generation cannot be negative");

  // Instance id: empty skips the comparison, another one is refused.
  EXPECT_TRUE(Snapshot(std::nullopt, "", 10, store_->InstanceID()));
  EXPECT_TRUE(Snapshot(std::nullopt, "", 10, ""));
  // A well-formed id of another instance gets the same error as purged history, so a pager handles
  // both by starting afresh.
  EXPECT_TRUE(Snapshot(std::nullopt, "", 10, std::string(32, '0')).error().Is(ErrCatalogSnapshotResetRequired));
  EXPECT_TRUE(store_->ListDelta(ctx_, std::string(32, '0'), 0, std::nullopt, At(kNow), "", 10)
                  .error()
                  .Is(ErrCatalogSnapshotResetRequired));

  // Purge up to generation 2: 2 is still served, 1 and 4 are not.
  Exec("UPDATE mesh_catalog_changes SET changed_at = $1 WHERE generation <= 2", {kNow - 100 * kHour});
  // Generations 1 and 2 are now dated 100 hours back, before the cut-off at 50 hours, and
  // generation 3 is not, so two changes go. The highest purged generation, 2, becomes the oldest
  // one still served.
  ASSERT_EQ(*store_->PurgeChangesBefore(ctx_, At(kNow - 50 * kHour)), 2);
  ASSERT_EQ(store_->State(ctx_)->retainedFromGeneration, 2);
  EXPECT_TRUE(Snapshot(2));
  EXPECT_TRUE(Snapshot(3));
  // Retained is 2 and current is 3: -1 and 1 lie below the range, 4 above it. A negative
  // generation gets the reset error too, with no message of its own.
  for (int64_t g : {-1, 1, 4}) {
    auto s = Snapshot(g);
    ASSERT_FALSE(s) << g;
    EXPECT_EQ(s.error().Text(), "catalog snapshot reset required");
  }
  // A delta from 2 needs only the change at 3, which the purge kept.
  EXPECT_TRUE(Delta(2, 3));
  EXPECT_TRUE(Delta(1, 3).error().Is(ErrCatalogSnapshotResetRequired));             // base purged
  EXPECT_TRUE(Delta(4, std::nullopt).error().Is(ErrCatalogSnapshotResetRequired));  // base beyond current
  EXPECT_TRUE(Delta(2, 1).error().Is(ErrCatalogSnapshotResetRequired));             // target purged
  EXPECT_TRUE(Delta(2, -1).error().Is(ErrCatalogSnapshotResetRequired));
  EXPECT_TRUE(Delta(2, 4).error().Is(ErrCatalogSnapshotResetRequired));  // target beyond current
}

// The changes are 10 ms apart, so a cut-off time picks out exactly which generations go.
TEST_F(CatalogReadsPgTest, PurgeKeepsEverySnapshotFromTheNewRetainedGeneration) {
  auto ids = Identities(3);
  Merge(Ad(ids[0], 1), kNow);          // 1
  Merge(Ad(ids[1], 1), kNow + 10);     // 2
  Merge(Ad(ids[0], 2), kNow + 20);     // 3
  Remove(ids[1].NodeID(), kNow + 30);  // 4
  Merge(Ad(ids[2], 1), kNow + 40);     // 5

  EXPECT_EQ(store_->PurgeChangesBefore(ctx_, MeshTime{}).error().Text(), "catalog change cutoff required");
  // A cut-off before every change deletes nothing.
  EXPECT_EQ(*store_->PurgeChangesBefore(ctx_, At(kNow - 1)), 0);
  EXPECT_EQ(store_->State(ctx_)->retainedFromGeneration, 0);

  // Changes at or before kNow + 20 go: generations up to 3.
  EXPECT_EQ(*store_->PurgeChangesBefore(ctx_, At(kNow + 20)), 3);
  auto state = *store_->State(ctx_);
  EXPECT_EQ(state.retainedFromGeneration, 3);
  auto rows = pool().Query(ctx_, "SELECT min(generation) FROM mesh_catalog_changes");
  // The oldest change left is 4, the first one a delta from the retained generation 3 has to read.
  EXPECT_EQ((*rows)[0].Int(0), 4);
  // The version of ids[0] closed at 3 is gone; ids[1]'s, closed at 4, stays.
  rows = pool().Query(ctx_, "SELECT count(*) FROM mesh_catalog_record_versions WHERE to_generation IS NOT NULL");
  // A version closed at generation g is no longer visible at g. The one closed at 3 is therefore
  // in no snapshot from 3 on, while the one closed at 4 is still part of snapshot 3.
  EXPECT_EQ((*rows)[0].Int(0), 1);
  EXPECT_EQ(Snapshot(3)->records.size(), 2u);
  EXPECT_EQ(Snapshot(3)->estimatedLocalCount, 2);
  auto d = Delta(3, 5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->removedNodeIDs, (std::vector<std::string>{ids[1].NodeID()}));
  // The same cut-off again changes nothing.
  EXPECT_EQ(*store_->PurgeChangesBefore(ctx_, At(kNow + 20)), 0);

  // A cut-off after every change: all history goes, the current snapshot stays whole.
  EXPECT_EQ(*store_->PurgeChangesBefore(ctx_, At(kNow + 1000)), 2);
  state = *store_->State(ctx_);
  EXPECT_EQ(state.retainedFromGeneration, 5);
  EXPECT_EQ(state.currentGeneration, 5);
  rows = pool().Query(ctx_,
                      "SELECT (SELECT count(*) FROM mesh_catalog_changes), (SELECT count(*) FROM "
                      "mesh_catalog_record_versions WHERE to_generation IS NOT NULL)");
  // Both tables of history are empty now; the versions still open are what the current snapshot
  // reads.
  EXPECT_EQ((*rows)[0].Int(0), 0);
  EXPECT_EQ((*rows)[0].Int(1), 0);
  auto now = Snapshot(std::nullopt);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->records.size(), 2u);
  // The base equals the retained generation, so with no change rows at all the answer is an empty
  // delta and not a reset.
  EXPECT_EQ(Delta(5, std::nullopt)->records.size(), 0u);

  // Merges go on from there.
  EXPECT_EQ(Merge(Ad(ids[1], 2), kNow + 2000), 6);
  EXPECT_EQ(Snapshot(std::nullopt)->records.size(), 3u);
}

// One relay is merged three times from different sources. The second merge repeats v1, so it adds
// a source and a sighting but no generation, and v2 takes generation 2.
TEST_F(CatalogReadsPgTest, GetValidReturnsTheCurrentRecordWhateverItsExpiry) {
  auto ids = Identities(1);
  RelayAdvertisement v1 = Ad(ids[0], 1), v2 = Ad(ids[0], 2);
  Merge(v1, kNow, "self");
  Merge(v1, kNow + 5, "gossip:x");
  Merge(v2, kNow + 9, "bootstrap:seed");
  const std::string node = ids[0].NodeID();

  // The lookup time is ten hours after v2 expired, and the record must still be returned.
  auto got = store_->GetValid(ctx_, node, At(v2.expiresAt + 10 * kHour));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->advertisement, v2);
  EXPECT_EQ((*got)->recordHash, *CatalogRecordHash(v2));
  // Sources gather across versions and come back sorted, not in the order they were merged.
  EXPECT_EQ((*got)->sources, (std::vector<std::string>{"bootstrap:seed", "gossip:x", "self"}));
  // The first sighting survives the change of version; the last one follows the latest merge.
  EXPECT_EQ((*got)->firstSeenAt, kNow);
  EXPECT_EQ((*got)->lastSeenAt, kNow + 9);
  EXPECT_EQ((*got)->generation, 2);

  // An unknown but well-formed id is a success without a record, whereas a malformed one is an
  // error.
  auto missing = store_->GetValid(ctx_, std::string(64, '0'), {});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  std::string upper = node;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  auto refused = store_->GetValid(ctx_, upper, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "nodeId must contain 64 lowercase hexadecimal characters");

  // This damages the current-record table, which this lookup reads, and not the versions table
  // behind the pages. With a single record asked for there is nothing else to serve, so the lookup
  // fails where a page would skip the row.
  Exec(R"(UPDATE mesh_catalog_records SET advertisement = '{"nodeId": 1}')");
  EXPECT_FALSE(store_->GetValid(ctx_, node, {}));
}

// One unreadable stored row must not stop catalog sync for every other relay.
TEST_F(CatalogReadsPgTest, UnreadableStoredRowsAreSkippedAndCounted) {
  // The first versions take generations 1 to 4 and the second ones 5 to 8. The statements below
  // spoil open versions only, so the snapshot at base stays readable.
  auto ids = Identities(4);
  for (const auto& id : ids) Merge(Ad(id, 1), kNow);
  const int64_t base = store_->State(ctx_)->currentGeneration;
  for (const auto& id : ids) Merge(Ad(id, 2), kNow);
  // ids[1]: not a relay advertisement any more; ids[3]: another relay's.
  Exec(R"(UPDATE mesh_catalog_record_versions SET advertisement = '{"unexpected": true}'
          WHERE node_id = $1 AND to_generation IS NULL)",
       {ids[1].NodeID()});
  // This row decodes without trouble, but it holds the advertisement of ids[0], so only the
  // comparison with the row's node id can reject it.
  Exec(R"(UPDATE mesh_catalog_record_versions v SET advertisement = o.advertisement
          FROM mesh_catalog_record_versions o
          WHERE v.node_id = $1 AND v.to_generation IS NULL AND o.node_id = $2 AND o.to_generation IS NULL)",
       {ids[3].NodeID(), ids[0].NodeID()});

  auto page = Snapshot(std::nullopt);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(Seqs(page->records), (std::map<std::string, uint64_t>{{ids[0].NodeID(), 2}, {ids[2].NodeID(), 2}}));
  EXPECT_EQ(page->skippedNodeIDs, (std::vector<std::string>{ids[1].NodeID(), ids[3].NodeID()}));
  // Two records and two skipped rows: the count is of stored rows, readable or not.
  EXPECT_EQ(page->estimatedLocalCount, 4);

  // A skipped row keeps its place in the order and the limit.
  auto first = Snapshot(std::nullopt, "", 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->records.size(), 1u);
  EXPECT_EQ(first->skippedNodeIDs, (std::vector<std::string>{ids[1].NodeID()}));
  EXPECT_TRUE(first->hasMore);
  EXPECT_EQ(first->nextAfterNodeID, ids[1].NodeID());

  // The older snapshot is intact.
  auto older = Snapshot(base);
  // At generation 4 the versions with seq 1 are the visible ones. They were closed by the second
  // merges and not touched by the damage.
  ASSERT_TRUE(older);
  EXPECT_EQ(older->records.size(), 4u);
  EXPECT_TRUE(older->skippedNodeIDs.empty());

  // The delta has to sort the four changed nodes into the same two groups as the snapshot did.
  auto delta = Delta(base, std::nullopt);
  ASSERT_TRUE(delta) << delta.error().Text();
  EXPECT_EQ(delta->records.size(), 2u);
  EXPECT_EQ(delta->skippedNodeIDs, (std::vector<std::string>{ids[1].NodeID(), ids[3].NodeID()}));
  EXPECT_EQ(delta->estimatedLocalCount, 4);

  // An upsert without its version is broken history, not a bad row.
  Exec("DELETE FROM mesh_catalog_record_versions WHERE node_id = $1 AND to_generation IS NULL", {ids[2].NodeID()});
  // The change log still names an upsert of ids[2], but its open version is gone. Skipping it
  // would hide lost history, so the whole delta fails.
  auto broken = Delta(base, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "catalog delta is missing an upsert version");
}

TEST_F(CatalogReadsPgTest, SnapshotCountsAreCachedPerSnapshotTime) {
  auto ids = Identities(2);
  Merge(Ad(ids[0], 1), kNow);
  // This first read counts the rows and stores the result under instance, generation 1 and time
  // kNow + 1.
  EXPECT_EQ(Snapshot(1)->estimatedLocalCount, 1);
  EXPECT_TRUE(store_->snapshotCounts().Contains({store_->InstanceID(), 1, kNow + 1}));
  // A cached count is served as it was counted.
  Exec("UPDATE mesh_catalog_record_versions SET to_generation = 1");
  // The version is now closed at the generation it opened at, so it is visible nowhere and a fresh
  // count would give 0. Getting 1 shows that the stored count was used.
  EXPECT_EQ(Snapshot(1)->estimatedLocalCount, 1);
  // One millisecond later is another key, so the rows are counted again.
  EXPECT_EQ(store_->ListSnapshot(ctx_, "", 1, At(kNow + 2), "", 10)->estimatedLocalCount, 0);
}

// The metrics are read from prepared rows; the expiry purge and the retention calls must then
// leave every record in place.
TEST_F(CatalogReadsPgTest, StorageMetricsAndNoOpRetention) {
  auto ids = Identities(2);
  Merge(Ad(ids[0], 1), kNow);
  Merge(Ad(ids[1], 1), kNow);
  // Two conflicts of one node and seq, seen 3 and 2 times, give 2 conflict records and 5
  // occurrences.
  Exec(
      "INSERT INTO mesh_catalog_conflicts (node_id, seq, existing_hash, incoming_hash, source, detected_at, "
      "last_detected_at, occurrences) VALUES ('a', 1, 'x', 'y', 's', 1, 1, 3), ('a', 1, 'x', 'z', 's', 1, 1, 2)");
  // With an empty time the sample is stamped by the store's clock, so the clock is set to a value
  // that can be told from kNow.
  clock_->Set(kNow + 77);
  auto m = store_->CatalogStorageMetrics(ctx_, {});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, (CatalogStorageMetrics{2, 2, 0, 2, 5, kNow + 77}));
  EXPECT_EQ(store_->CatalogStorageMetrics(ctx_, At(kNow + 5))->SampledAt, kNow + 5);

  Exec("DELETE FROM mesh_catalog_conflicts");
  // A SQL sum over no rows is NULL, and the metric has to read it as 0.
  EXPECT_EQ(store_->CatalogStorageMetrics(ctx_, At(kNow))->ConflictOccurrenceCount, 0);

  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(store_->CatalogStorageMetrics(cancelled, {}).error().Is(base::ErrCanceled));
  // Even 100 hours on, nothing is purged. The cancelled calls below still fail, so these calls
  // look at the context although they remove nothing.
  EXPECT_EQ(*store_->PurgeExpired(ctx_, At(kNow + 100 * kHour), 100), 0);
  EXPECT_TRUE(store_->PurgeExpired(cancelled, {}, 100).error().Is(base::ErrCanceled));
  // A limit of 1 with two relays stored: the limit must not remove one, as the snapshot below
  // confirms.
  AdaptiveCatalogRetentionOptions opts{ids[0].NodeID(), 1, nullptr};
  auto pruned = store_->EnableAdaptiveRetention(ctx_, opts, At(kNow));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->removed, 0);
  EXPECT_EQ(pruned->retained, 0);
  EXPECT_TRUE(store_->PruneAdaptive(cancelled, {}).error().Is(base::ErrCanceled));
  EXPECT_EQ(Snapshot(std::nullopt)->records.size(), 2u);

  Exec("DELETE FROM mesh_catalog_state");
  // Without the state row there is no generation to report, and the reader says so with an error,
  // not with zeros.
  EXPECT_TRUE(store_->CatalogStorageMetrics(ctx_, {}).error().Is(base::pg::ErrNoRows));
}

}  // namespace
}  // namespace qel::mesh
