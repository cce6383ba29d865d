/*
 * Walks a real catalog page by page the way a client would, passing each cursor through an encoded
 * token and back. SetUp fills the store with seven advertisements and builds the codec from that
 * store's instance id, so the store must exist first. FullWalk collects a snapshot and a version
 * token; the first test then feeds that token into a delta walk over two later merges. The second
 * test checks refusal of altered, expired and foreign tokens, and ends by deleting the catalog
 * state row.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel/mesh/catalog/catalog_cursor.hpp"
#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using catalogtest::At;
using catalogtest::kNow;
using namespace std::chrono_literals;

const std::string kSelf(64, '5');

// Client walks of the catalog through the tokens this relay hands out.
class CatalogCursorPgTest : public catalogtest::CatalogPgTest {
 protected:
  void SetUp() override {
    CatalogPgTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would go on and use store_.
    if (HasFatalFailure()) return;
    codec_ = Codec(*store_);
    for (int i = 0; i < 7; ++i) {
      auto pair = unsea::GenerateRandomPair().value();
      ids_.push_back(unsea::SigningIdentity::Create(pair.pub, pair.priv).value());
      Merge(ids_.back(), 1);
    }
  }

  // Relay id, secret and lifetimes are fixed here, so two codecs differ just in the instance id of
  // the store they are given. The last test relies on this.
  static CatalogCursorCodec Codec(const CatalogStore& store) {
    const std::string secret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
    return CatalogCursorCodec::Create(kSelf, store.InstanceID(), base::AsBytes(secret), 300s, 35 * 24h).value();
  }

  // The assertion returns from this helper, not from its caller, so a test keeps running after a
  // failed merge.
  void Merge(const unsea::SigningIdentity& id, uint64_t seq) {
    auto p = catalogtest::AdPayload(id, seq, kNow);
    p.capabilities.meshRouting = false;
    auto r = store_->UpsertAdvertisement(ctx_, NewRelayAdvertisement(id, p).value(), "self",
                                         catalogtest::ValidationOptions(), At(kNow));
    ASSERT_TRUE(r) << r.error().Text();
  }

  // A full walk: the first page from the current snapshot, every next page
  // only from the token of the one before. Answers node id -> seq and the
  // version token of the walk.
  std::pair<std::map<std::string, uint64_t>, std::string> FullWalk(int64_t snapshotAt) {
    std::map<std::string, uint64_t> seen;
    auto page = store_->ListSnapshot(ctx_, "", std::nullopt, At(snapshotAt), "", 3);
    EXPECT_TRUE(page) << page.error().Text();
    // Read once from the first page and reused for the whole walk, so later pages stay on the same
    // snapshot.
    const int64_t generation = page->snapshotGeneration;
    std::string version = *codec_.EncodeVersion(generation, At(snapshotAt));
    while (true) {
      for (const auto& r : page->records) seen[r.advertisement.nodeId] = r.advertisement.seq;
      if (!page->hasMore) break;
      // The fields are mode, snapshot generation, base generation, snapshot time and last node id.
      // A full walk has no base, hence the 0. Seven records at three a page give pages of 3, 3 and
      // 1, so two tokens are made.
      std::string token = *codec_.EncodePage({"full", generation, 0, snapshotAt, page->nextAfterNodeID});
      auto cursor = codec_.DecodePage(token, At(snapshotAt + 1000));
      EXPECT_TRUE(cursor) << cursor.error().Text();
      if (!cursor) break;
      // Generation, time and position come from the decoded cursor and not from the locals, so a
      // field lost in the token would break the walk.
      page = store_->ListSnapshot(ctx_, store_->InstanceID(), cursor->snapshotGeneration, At(cursor->snapshotAt),
                                  cursor->afterNodeID, 3);
      EXPECT_TRUE(page) << page.error().Text();
    }
    return {seen, version};
  }

  // Default-constructed, it refuses each call until SetUp assigns a working codec.
  CatalogCursorCodec codec_;
  std::vector<unsea::SigningIdentity> ids_;
};

TEST_F(CatalogCursorPgTest, SnapshotAndDeltaWalksWithTokens) {
  auto [all, version] = FullWalk(kNow);
  EXPECT_EQ(all.size(), 7u);

  // Later changes; a delta walk from the version token sees exactly them.
  Merge(ids_[1], 2);
  Merge(ids_[6], 3);
  const int64_t later = kNow + 60'000;
  int64_t since = *codec_.DecodeVersion(version, At(later));
  EXPECT_EQ(since, 7);
  std::map<std::string, uint64_t> changed;
  std::string after;
  // Marks that no page has been read yet. Generations cannot be negative, so -1 is free for this.
  int64_t target = -1;
  while (true) {
    // With a limit of 1, the two changes need more than one page. The first call leaves the target
    // open; the later ones pass back the generation that the first page reported.
    auto page = store_->ListDelta(ctx_, store_->InstanceID(), since, target < 0 ? std::nullopt : std::optional(target),
                                  At(later), after, 1);
    ASSERT_TRUE(page) << page.error().Text();
    target = page->snapshotGeneration;
    for (const auto& r : page->records) changed[r.advertisement.nodeId] = r.advertisement.seq;
    if (!page->hasMore) break;
    auto token = *codec_.EncodePage({"delta", target, since, later, page->nextAfterNodeID});
    auto cursor = *codec_.DecodePage(token, At(later));
    EXPECT_EQ(cursor.mode, "delta");
    EXPECT_EQ(cursor.sinceGeneration, since);
    after = cursor.afterNodeID;
  }
  EXPECT_EQ(changed, (std::map<std::string, uint64_t>{{ids_[1].NodeID(), 2}, {ids_[6].NodeID(), 3}}));
  // Seven merges in SetUp bring the generation to 7, and the two later merges to 9.
  EXPECT_EQ(target, 9);
}

TEST_F(CatalogCursorPgTest, TamperedForeignAndStaleTokensAreRefused) {
  auto token = *codec_.EncodePage({"full", 7, 0, kNow, ids_[0].NodeID()});
  std::string tampered = token;
  // The replacement always differs from the old character and is itself valid base64url.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  auto r = codec_.DecodePage(tampered, At(kNow));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text() == "invalid catalog token signature" ||
              r.error().Text() == "invalid catalog token base64url")
      << r.error().Text();
  EXPECT_EQ(codec_.DecodePage(token, At(kNow + 300'000)).error().Text(), "catalog token expired");

  // The catalog is recreated: same relay, same key, a new instance id.
  auto version = *codec_.EncodeVersion(7, At(kNow));
  // With the state row gone, Create gives the catalog a new instance id, while store_ keeps
  // reporting the old one.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_catalog_state"));
  auto recreated = CatalogStore::Create(PoolPtr()).value();
  ASSERT_NE(recreated->InstanceID(), store_->InstanceID());
  auto next = Codec(*recreated);
  // The refusal names the server and not the signature: the secret is unchanged, so the MAC still
  // matches and the instance id in the payload decides.
  EXPECT_EQ(next.DecodePage(token, At(kNow)).error().Text(), "catalog token belongs to another server or version");
  EXPECT_EQ(next.DecodeVersion(version, At(kNow)).error().Text(), "catalog token belongs to another server or version");
  // A restart over the same catalog keeps every token valid.
  EXPECT_EQ(*Codec(*store_).DecodeVersion(version, At(kNow)), 7);
}

}  // namespace
}  // namespace qel::mesh
