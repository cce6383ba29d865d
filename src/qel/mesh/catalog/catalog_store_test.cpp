/*
 * Checks the catalog's helpers that can run without a database: source labels, disposition names,
 * failure domains, node IDs, the snapshot count cache, metrics JSON, the pool check at creation
 * and the endpoint list carried in a context. Tables of inputs and expected results drive the
 * label and failure-domain tests. Each test builds its own values, so they can run in any order.
 * Error texts are compared in full, so rewording a message in the catalog breaks these tests.
 */
#include "qel/mesh/catalog/catalog_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json/json.hpp"

namespace qel::mesh {
namespace {

using base::Error;
using base::Fail;
using base::Result;

TEST(CatalogSourceLabel, NormaliseAndRefuse) {
  struct Case {
    std::string label;
    std::string want;  // empty: refused
  };
  // The length limit sits between the rows of 128 and 129 characters: the first comes back
  // unchanged, the second is refused. Only outer whitespace is removed, so "nl\n" gives "nl" while
  // "space inside" is refused.
  const std::vector<Case> cases = {
      {"self", "self"},
      {"  peer-session:abc \t\n", "peer-session:abc"},
      {"\u00a0gossip:x\u2003", "gossip:x"},  // Unicode spaces around it
      {"bootstrap:seed", "bootstrap:seed"},
      {"A.b_c:d-e", "A.b_c:d-e"},
      {"9", "9"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {"", ""},
      {"   ", ""},
      {"-leading-hyphen", ""},
      {".dot", ""},
      {"space inside", ""},
      {"slash/no", ""},
      {"nl\n", "nl"},
      {std::string(129, 'a'), ""},
      {"caf\u00e9", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCatalogSource(c.label);
    // Empty can stand for refusal because no accepted label normalises to empty: "" and blanks
    // alone are both refused.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().Text(), "catalog source must be a bounded opaque label");
      EXPECT_TRUE(got.error().Is(ErrCatalogSourceLabel));
    } else {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CatalogSourceLabel, MergeSortsDedupsAndCaps) {
  // The added label goes through the same sort and duplicate check as the held ones: "Z" comes out
  // first and the doubled "b" once.
  auto merged = MergeCatalogSources({"self", "b", "a", "b"}, "Z");
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (std::vector<std::string>{"Z", "a", "b", "self"}));  // byte order: upper case first

  EXPECT_EQ(*MergeCatalogSources({"a", "b"}, "a"), (std::vector<std::string>{"a", "b"}));
  // Held labels are normalised too, so " a " comes back as "a".
  EXPECT_EQ(*MergeCatalogSources({" a "}, "b"), (std::vector<std::string>{"a", "b"}));

  std::vector<std::string> full;
  // Counting from 100 gives labels of equal length, s100 to s131, all distinct, so the 32 slots
  // are really used up.
  for (int i = 0; i < 32; ++i) full.push_back("s" + std::to_string(100 + i));
  // A full list drops the newcomer without an error. "new" sorts before "s100", so sorting first
  // and cutting at 32 would wrongly keep it and lose "s131"; the count of 0 below rules that out.
  auto capped = MergeCatalogSources(full, "new");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 32u);
  EXPECT_EQ(std::count(capped->begin(), capped->end(), "new"), 0);
  // A label already held is no addition.
  EXPECT_EQ(MergeCatalogSources(full, "s100")->size(), 32u);
  // With 31 labels held there is room for one more, which brings the result exactly to the cap.
  std::vector<std::string> almost(full.begin(), full.end() - 1);
  EXPECT_EQ(MergeCatalogSources(almost, "new")->size(), 32u);

  // One bad held label fails the whole merge instead of being skipped, with a different message
  // from the one NormalizeCatalogSource gives.
  auto bad = MergeCatalogSources({"ok", "not ok"}, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "catalog contains invalid source metadata");
}

TEST(CatalogMergeDisposition, WireNames) {
  // Each pair is checked in both directions, so a disposition added later needs its own row here
  // to be covered.
  const std::vector<std::pair<CatalogMergeDisposition, std::string>> all = {
      {CatalogMergeDisposition::kInserted, "inserted"},   {CatalogMergeDisposition::kUpdated, "updated"},
      {CatalogMergeDisposition::kDuplicate, "duplicate"}, {CatalogMergeDisposition::kStale, "stale"},
      {CatalogMergeDisposition::kConflict, "conflict"},   {CatalogMergeDisposition::kUnavailable, "unavailable"},
  };
  for (const auto& [d, wire] : all) {
    EXPECT_EQ(CatalogMergeDispositionToWire(d), wire);
    EXPECT_EQ(CatalogMergeDispositionFromWire(wire), d);
  }
  // Matching is case-sensitive, and unknown text yields no value rather than a default
  // disposition.
  EXPECT_FALSE(CatalogMergeDispositionFromWire("Inserted"));
  EXPECT_FALSE(CatalogMergeDispositionFromWire(""));
}

TEST(CatalogFailureDomain, FromFirstEndpointHost) {
  struct Case {
    std::vector<std::string> urls;
    std::string peer;  // catalogPeerFailureDomain
  };
  const std::vector<Case> cases = {
      {{"https://203.0.113.9:8443"}, "ip4:203.0.113.0/24"},
      {{"https://203.0.113.200"}, "ip4:203.0.113.0/24"},
      {{"https://[2001:db8:1:2::1]:8443"}, "ip6:2001:db8:1::/48"},
      {{"https://[2001:db8:1:2::1]"}, "ip6:2001:db8:1::/48"},
      {{"https://[::ffff:203.0.113.9]"}, "ip6:::/48"},
      {{"https://relay.eu.example.com"}, "dns:example.com"},
      {{"https://Relay.EXAMPLE.com."}, "dns:example.com"},
      {{"https://example.com:8443"}, "dns:example.com"},
      {{"http://localhost:8080"}, "dns:localhost"},
      {{"http://localhost.:8080"}, "dns:localhost."},
      // Only the first endpoint counts, whatever its priority.
      {{"https://a.one.test", "https://203.0.113.9"}, "dns:one.test"},
      {{}, ""},
      {{"::not a url"}, ""},
  };
  for (const auto& c : cases) {
    RelayAdvertisement ad;
    ad.nodeId = std::string(64, 'c');
    for (const auto& u : c.urls) ad.endpoints.push_back({u, "https", 0});
    SCOPED_TRACE(c.urls.empty() ? "<none>" : c.urls.front());
    EXPECT_EQ(CatalogPeerFailureDomain(ad), c.peer);
    // The fallback uses the node's own ID, so relays without a usable endpoint do not all land in
    // one shared domain.
    EXPECT_EQ(CatalogFailureDomain(ad), c.peer.empty() ? "node:" + ad.nodeId : c.peer);
  }
}

TEST(CatalogFailureDomain, NeighboursShareADomain) {
  auto domain = [](std::string url) {
    RelayAdvertisement ad;
    ad.nodeId = std::string(64, 'd');
    ad.endpoints.push_back({std::move(url), "https", 0});
    return CatalogFailureDomain(ad);
  };
  // Port and last octet have no effect, while a third octet of 101 instead of 100 gives another
  // domain.
  EXPECT_EQ(domain("https://198.51.100.1"), domain("https://198.51.100.254:9443"));
  EXPECT_NE(domain("https://198.51.100.1"), domain("https://198.51.101.1"));
  // The fourth group lies beyond the 48-bit prefix, so "ffff" there changes nothing; the third
  // group, 5 against 6, does.
  EXPECT_EQ(domain("https://[2001:db8:5::1]"), domain("https://[2001:db8:5:ffff::2]"));
  EXPECT_NE(domain("https://[2001:db8:5::1]"), domain("https://[2001:db8:6::1]"));
  EXPECT_EQ(domain("https://a.example.org"), domain("https://b.c.example.org"));
}

TEST(CatalogNodeID, ExactlyLowerHex64) {
  EXPECT_TRUE(ValidateCatalogNodeID(std::string(64, 'a')));
  EXPECT_TRUE(ValidateCatalogNodeID("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Nothing is trimmed or lowercased first: a capital, a wrong length, a "g" or a leading space is
  // enough for refusal.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", std::string(), " " + std::string(64, 'a')}) {
    auto st = ValidateCatalogNodeID(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "nodeId must contain 64 lowercase hexadecimal characters");
  }
}

CatalogSnapshotCountKey Key(int64_t generation) { return {std::string(32, 'a'), generation, 1000}; }

TEST(CatalogSnapshotCountCache, HitsMissesAndFailures) {
  CatalogSnapshotCountCache cache;
  int counted = 0;
  // The loader counts its runs through the reference to counted, so a cache hit shows as an
  // unchanged count. It copies n, which is gone once count returns.
  auto count = [&](int64_t n) {
    return [&counted, n]() -> Result<int64_t> {
      ++counted;
      return n;
    };
  };
  EXPECT_EQ(*cache.load(Key(1), count(7)), 7);
  EXPECT_EQ(*cache.load(Key(1), count(99)), 7);  // served from memory
  EXPECT_EQ(counted, 1);
  // The snapshot time is part of the key.
  EXPECT_EQ(*cache.load({std::string(32, 'a'), 1, 1001}, count(8)), 8);
  EXPECT_EQ(*cache.load({std::string(32, 'b'), 1, 1000}, count(9)), 9);
  // Three loaders ran: one for the first key and one for each key that differed in time or string.
  EXPECT_EQ(counted, 3);

  auto failed = cache.load(Key(2), [] { return Result<int64_t>(Fail(Error("count failed"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "count failed");
  EXPECT_FALSE(cache.Contains(Key(2)));  // a failure is not cached
  EXPECT_EQ(*cache.load(Key(2), count(3)), 3);
}

TEST(CatalogSnapshotCountCache, EvictsLeastRecentlyUsed) {
  CatalogSnapshotCountCache cache;
  auto n = [](int64_t v) { return [v]() -> Result<int64_t> { return v; }; };
  for (int64_t g = 0; g < 128; ++g) ASSERT_TRUE(cache.load(Key(g), n(g)));
  EXPECT_EQ(cache.size(), 128u);
  // Touch the oldest; the second oldest becomes least recently used.
  ASSERT_TRUE(cache.load(Key(0), n(-1)));
  // The 129th key forces one eviction. Generation 0 was just touched, so generation 1 goes and 2
  // stays.
  ASSERT_TRUE(cache.load(Key(128), n(128)));
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_TRUE(cache.Contains(Key(0)));
  EXPECT_FALSE(cache.Contains(Key(1)));
  EXPECT_TRUE(cache.Contains(Key(2)));
  EXPECT_TRUE(cache.Contains(Key(128)));
}

TEST(CatalogStorageMetricsJSON, MemberNames) {
  // Values are given by position, so reordering the struct's fields changes what is tested. They
  // all differ, so two swapped members would show in the text.
  CatalogStorageMetrics m{5, 4, 0, 2, 3, 1700000000000};
  EXPECT_EQ(*base::EncodeJSON(m),
            R"({"generation":5,"validRecordCount":4,"expiredRecordCount":0,"conflictRecordCount":2,)"
            R"("conflictOccurrenceCount":3,"sampledAt":1700000000000})");
}

TEST(CatalogStoreCreate, RefusesAbsentPool) {
  auto store = CatalogStore::Create(nullptr);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "db not initialized");
}

TEST(CatalogAdmittedEndpoints, TravelInTheContext) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(AdmittedEndpointsFrom(bg), nullptr);
  base::Context ctx = WithAdmittedEndpoints(bg, {"https://a.example", "https://b.example"});
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(AdmittedEndpointsFrom(ctx), nullptr);
  EXPECT_EQ(*AdmittedEndpointsFrom(ctx), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // An empty list is still a list: endpoint rows are then only pruned.
  base::Context empty = WithAdmittedEndpoints(bg, {});
  ASSERT_NE(AdmittedEndpointsFrom(empty), nullptr);
}

}  // namespace
}  // namespace qel::mesh
