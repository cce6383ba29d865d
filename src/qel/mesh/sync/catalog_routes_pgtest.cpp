/*
 * Drives the catalog peer routes in process, on a store backed by a test database and without an
 * HTTP server. The fixture puts three relays in the catalog, and Call turns a path, a body and a
 * peer identity into a request for the matching handler. Views are pinned per peer and dated by
 * the fixture's clock, so tests first take a summary as some peer and then quote its snapshot and
 * time as that same peer. The last test joins two catalogs in two databases through a loopback
 * poster and pulls in both directions.
 */
#include "qel/mesh/sync/catalog_routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/base/http/problem.hpp"
#include "qel/db/bootstrap.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/mesh/sync/anti_entropy.hpp"
#include "qel/mesh/sync/sync_testing.hpp"
#include "support/test_database.hpp"

namespace qel::mesh::sync {
namespace {

using base::http::Request;
using base::http::Response;
using synctest::Ad;
using synctest::LoopbackPoster;

// The store, clock and context come from the base fixture. local_ is what the routes see as this
// relay's own advertisement; it is never merged into the catalog, so it does not count in the
// record totals.
class CatalogRoutesPgTest : public catalogtest::CatalogPgTest {
 protected:
  void SetUp() override {
    CatalogPgTest::SetUp();
    // A fatal failure inside the base SetUp ends only that function; without this return the lines
    // below would go on with a store that may not exist.
    if (HasFatalFailure()) return;
    local_ = Ad(synctest::NewIdentity(), 1);
    routes_ = MakeRoutes(store_, nullptr);
    // Later tests rely on this number: the walk over all leaves adds up to 3, and the reverse sync
    // inserts 3.
    for (int i = 0; i < 3; ++i) Merge(*store_, Ad(synctest::NewIdentity(), 1));
  }

  // A null limiter leaves requests unlimited. maxFixedViewsPerPeer stays at 0, which selects the
  // default of eight that the pinning test checks.
  std::shared_ptr<CatalogPeerRoutes> MakeRoutes(std::shared_ptr<CatalogStore> store,
                                                std::shared_ptr<base::KeyedLimiter> limiter) {
    CatalogPeerRoutesOptions o;
    o.store = std::move(store);
    // Reads local_ when called instead of copying it now, so a test can change the advertisement
    // after the routes exist. It captures the fixture itself, so the routes must not be called
    // after the fixture is gone.
    o.localAdvertisement = [this] { return local_; };
    o.endpointPolicy = synctest::Validation().endpointPolicy;
    o.limiter = std::move(limiter);
    o.clock = clock_;
    return std::make_shared<CatalogPeerRoutes>(o);
  }

  // The assertion returns from this helper only; a caller carries on after a failed merge, with
  // the failure recorded.
  void Merge(CatalogStore& store, const RelayAdvertisement& ad) {
    auto r = store.UpsertAdvertisement(ctx_, ad, "anti-entropy:peer", synctest::Validation(), catalogtest::At(KNow()));
    ASSERT_TRUE(r) << r.error().Text();
  }
  int64_t KNow() const { return clock_->NowMillis(); }

  // An empty peer leaves the context without an identity, which is how the unauthenticated case is
  // made. A path that matches none of the four compared here falls through to the advertisements
  // handler.
  Response Call(std::string_view path, std::string body, std::string peer = std::string(64, 'e'),
                std::string method = "POST", std::string contentType = "application/json") {
    Request r;
    r.method = method;
    r.path = std::string(path);
    r.headers.Set("Content-Type", contentType);
    r.body = std::move(body);
    if (!peer.empty()) r.ctx = synctest::AsPeer(r.ctx, peer);
    auto reply = path == kCatalogSummaryPath     ? routes_->HandleSummary(r)
                 : path == kCatalogPrefixesPath  ? routes_->HandlePrefixes(r)
                 : path == kCatalogInventoryPath ? routes_->HandleInventory(r)
                 : path == kCatalogPagePath      ? routes_->HandlePage(r)
                                                 : routes_->HandleAdvertisements(r);
    return reply.response();
  }

  // Opens a view for the peer and returns the reference and time that follow-up requests have to
  // quote. The checks do not stop the test, so after a failure the caller may get a
  // default-constructed summary.
  CatalogSummaryResponseV1 Summary(std::string peer = std::string(64, 'e')) {
    auto w = Call(kCatalogSummaryPath, R"({"version":1})", peer);
    EXPECT_EQ(w.status, 200) << w.body;
    CatalogSummaryResponseV1 s;
    EXPECT_TRUE(base::DecodeJSONStrict(w.body, s));
    return s;
  }

  static std::string Body(const auto& v) { return base::EncodeJSON(v).value(); }

  RelayAdvertisement local_;
  std::shared_ptr<CatalogPeerRoutes> routes_;
};

// Rows that quote a snapshot use the one taken here by the default peer, so the view exists and
// the refusal comes from what the row changes.
TEST_F(CatalogRoutesPgTest, RefusesWhatTheProtocolRefuses) {
  auto s = Summary();
  const auto ref = s.summary.snapshot;
  const int64_t at = s.snapshotAt;
  CatalogPrefixesRequestV1 prefixes{1, at, ref, ""};
  // Works on a copy, so that no row inherits the parent or the time set by another.
  auto prefixesWith = [&](std::string parent, int64_t when) {
    auto p = prefixes;
    p.parentPrefix = std::move(parent);
    p.snapshotAt = when;
    return Body(p);
  };
  // Prefix and limit are placeholders here; inventoryWith replaces both in every row that uses
  // this request.
  CatalogInventoryRequestV1 inventory{1, at, ref, "0000000", "", 10};
  auto inventoryWith = [&](std::string prefix, int64_t limit) {
    auto i = inventory;
    i.prefix = std::move(prefix);
    i.limit = limit;
    return Body(i);
  };
  // Made from a fresh identity that was never merged, so its node is absent from the snapshot.
  auto digest = CatalogInventoryEntryFromAdvertisement(Ad(synctest::NewIdentity(), 1)).value();
  auto storedDigest =
      CatalogInventoryEntryFromAdvertisement(
          store_->ListSnapshot(ctx_, "", std::nullopt, catalogtest::At(KNow()), "", 1)->records[0].advertisement)
          .value();
  // Both entries describe a record the catalog holds, so the refusal cannot come from a missing
  // node, only from naming it twice.
  auto twice = Body(CatalogAdvertisementsRequestV1{1, at, ref, {{storedDigest, "missing"}, {storedDigest, "missing"}}});
  auto expiryOnly = storedDigest;
  // One step off the stored expiry with all other fields equal, which shows that a digest has to
  // match the record in its expiry too.
  expiryOnly.expiresAt++;
  // The defaults describe an ordinary authenticated POST, so a row spells out only its deviation.
  // The default content type carries the charset parameter, so the rows refused for their body
  // also show that this form is accepted.
  struct Case {
    std::string name;
    std::string_view path;
    std::string body;
    int status;
    std::string code;
    std::string message;
    std::string peer = std::string(64, 'e');
    std::string method = "POST";
    std::string contentType = "application/json; charset=utf-8";
  };
  // Times are in milliseconds: at - 601'000 lies ten minutes and one second before the summary, at
  // + 301'000 five minutes and one second after it, while the page route already refuses 61
  // seconds ahead. Leaves are 8 bits deep, so a parent of "00000000" has no children and gets 409,
  // whereas 12 bits exceed the depth and get 400. Limit 51 is one above the page size of 50.
  std::vector<Case> cases = {
      {"GET", kCatalogSummaryPath, "", 405, "", "", std::string(64, 'e'), "GET"},
      {"no peer", kCatalogSummaryPath, R"({"version":1})", 401, "peer_unauthorized",
       "An authenticated mesh peer session is required.", ""},
      {"content type", kCatalogSummaryPath, R"({"version":1})", 400, "invalid_content_type",
       "Content-Type must be application/json with no parameters other than charset=utf-8", std::string(64, 'e'),
       "POST", "application/json; charset=latin1"},
      {"empty body", kCatalogSummaryPath, "", 400, "invalid_catalog_request", "The catalog request body is invalid."},
      {"version 2", kCatalogSummaryPath, R"({"version":2})", 400, "invalid_catalog_request",
       "The catalog summary request is invalid."},
      {"extra member", kCatalogSummaryPath, R"({"version":1,"x":1})", 400, "invalid_catalog_request",
       "The catalog request JSON is invalid."},
      {"601 s old", kCatalogPrefixesPath, prefixesWith("", at - 601'000), 409, "catalog_snapshot_changed",
       "The catalog snapshot changed; restart synchronization."},
      {"301 s ahead", kCatalogPrefixesPath, prefixesWith("", at + 301'000), 409, "catalog_snapshot_changed",
       "The catalog snapshot changed; restart synchronization."},
      {"leaf parent", kCatalogPrefixesPath, prefixesWith("00000000", at), 409, "catalog_snapshot_changed",
       "The catalog snapshot changed; restart synchronization."},
      {"12-bit parent", kCatalogPrefixesPath, prefixesWith("000000000000", at), 400, "invalid_catalog_request",
       "The catalog prefixes request is invalid."},
      {"7-bit leaf", kCatalogInventoryPath, inventoryWith("0000000", 10), 409, "catalog_snapshot_changed",
       "The catalog snapshot changed; restart synchronization."},
      {"limit 51", kCatalogInventoryPath, inventoryWith("00000000", 51), 400, "invalid_catalog_request",
       "The catalog inventory request is invalid."},
      {"foreign view", kCatalogInventoryPath, inventoryWith("00000000", 10), 409, "catalog_snapshot_changed",
       "The catalog snapshot changed; restart synchronization.", std::string(64, 'f')},
      {"repeated node", kCatalogAdvertisementsPath, twice, 400, "invalid_catalog_request",
       "The catalog advertisement request is invalid."},
      {"expiry differs", kCatalogAdvertisementsPath,
       Body(CatalogAdvertisementsRequestV1{1, at, ref, {{expiryOnly, "newer"}}}), 400, "invalid_catalog_request",
       "The catalog advertisement request is invalid."},
      {"absent record", kCatalogAdvertisementsPath,
       Body(CatalogAdvertisementsRequestV1{1, at, ref, {{digest, "missing"}}}), 400, "invalid_catalog_request",
       "The catalog advertisement request is invalid."},
      {"page after without snapshotAt", kCatalogPagePath, R"({"version":1,"after":")" + std::string(64, 'a') + "\"}",
       400, "invalid_catalog_request", "Invalid catalog page request."},
      {"page snapshotAt without expected", kCatalogPagePath, R"({"version":1,"snapshotAt":)" + std::to_string(at) + "}",
       400, "invalid_catalog_request", "Invalid catalog page request."},
      {"page foreign instance", kCatalogPagePath,
       Body(CatalogPageRequest{1, CatalogSnapshotRef{std::string(32, '0'), 0}, at, 0, ""}), 409,
       "catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization."},
      {"page 61 s ahead", kCatalogPagePath, Body(CatalogPageRequest{1, ref, at + 61'000, 0, ""}), 409,
       "catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization."},
      {"page since ahead", kCatalogPagePath, Body(CatalogPageRequest{1, std::nullopt, 0, ref.generation + 5, ""}), 409,
       "catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization."},
  };
  for (const auto& c : cases) {
    auto w = Call(c.path, c.body, c.peer, c.method, c.contentType);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store") << c.name;
    // The 405 answer has a plain error body instead of the problem format, so decoding it below
    // would fail.
    if (c.status == 405) {
      EXPECT_EQ(w.body, "{\"error\":\"method_not_allowed\"}\n");
      continue;
    }
    base::http::problemResponse p;
    ASSERT_TRUE(base::DecodeJSONStrict(w.body, p)) << c.name << ": " << w.body;
    EXPECT_EQ(p.code, c.code) << c.name;
    EXPECT_EQ(p.message, c.message) << c.name;
    // The same wait is given twice in different units: 1 second in the header, 1000 milliseconds
    // in the body.
    if (c.status == 409) {
      EXPECT_EQ(w.headers.Get("Retry-After"), "1") << c.name;
      EXPECT_EQ(p.retryAfterMs, 1000) << c.name;
    }
  }
}

// Withdraws the capability after the routes were built, which takes effect because they ask for
// the advertisement again. The bare version body has none of the snapshot fields, yet each route
// answers 404 and not 400.
TEST_F(CatalogRoutesPgTest, WithoutDiscoveryProviderEveryRouteIsUnavailable) {
  local_.capabilities.discoveryProvider = false;
  for (auto path : {kCatalogSummaryPath, kCatalogPrefixesPath, kCatalogInventoryPath, kCatalogAdvertisementsPath,
                    kCatalogPagePath}) {
    auto w = Call(path, R"({"version":1})");
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_NE(w.body.find("mesh_catalog_sync_unavailable"), std::string::npos);
  }
}

TEST_F(CatalogRoutesPgTest, PeerOverItsBudgetIsRefusedWhileAnotherIsServed) {
  routes_ = MakeRoutes(store_, std::make_shared<base::KeyedLimiter>(2, 20, 100000, std::chrono::minutes(10)));
  const std::string busy(64, 'a'), other(64, 'b');
  // The 20 here matches the second argument of the limiter above; change the two together.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Call(kCatalogPagePath, R"({"version":1})", busy).status, 200) << i;
  auto refused = Call(kCatalogPagePath, R"({"version":1})", busy);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "1");
  EXPECT_NE(refused.body.find("\"code\":\"rate_limited\""), std::string::npos);
  EXPECT_NE(refused.body.find("\"retryAfterMs\":1000"), std::string::npos);
  // The limiter counts by peer, so the exhausted budget of the first does not touch this one.
  EXPECT_EQ(Call(kCatalogPagePath, R"({"version":1})", other).status, 200);
}

TEST_F(CatalogRoutesPgTest, InventoryPagesAndEmptyLeaves) {
  auto s = Summary();
  // Find one empty leaf and one non-empty leaf of the 256.
  CatalogInventoryRequestV1 req{1, s.snapshotAt, s.summary.snapshot, "", "", 50};
  // Three relays fill at most three of the 256 leaves, so an empty one is certain to turn up. A
  // page of 50 also holds any leaf whole, and no paging is needed.
  bool sawEmpty = false;
  int64_t total = 0;
  for (int v = 0; v < 256; ++v) {
    std::string prefix;
    // Writes the leaf number as eight bits, highest first: v = 5 gives "00000101".
    for (int b = 7; b >= 0; --b) prefix += ((v >> b) & 1) ? '1' : '0';
    req.prefix = prefix;
    auto w = Call(kCatalogInventoryPath, Body(req));
    ASSERT_EQ(w.status, 200) << w.body;
    CatalogInventoryResponseV1 page;
    ASSERT_TRUE(base::DecodeJSONStrict(w.body, page));
    // An empty leaf arrives as a null list, not as an empty array.
    if (!page.page.entries) {
      if (!sawEmpty) {
        // Looks at the raw text, since the decoded value would not show the order of the members.
        EXPECT_NE(w.body.find("\"entries\":null,\"nextAfterNodeId\":\"\",\"hasMore\":false"), std::string::npos);
      }
      sawEmpty = true;
    } else {
      total += static_cast<int64_t>(page.page.entries->size());
    }
  }
  EXPECT_TRUE(sawEmpty);
  EXPECT_EQ(total, 3);
}

TEST_F(CatalogRoutesPgTest, OnePeerCannotHoldEveryPinnedView) {
  // The hog opens a new view every millisecond; only its newest eight stay.
  for (int i = 0; i < 12; ++i) {
    // Calls at one and the same instant could share a view; the step makes each summary open its
    // own.
    clock_->Advance(1);
    Summary(std::string(64, 'a'));
  }
  clock_->Advance(1);
  auto other = Summary(std::string(64, 'b'));
  auto adapter = routes_->SnapshotAdapter().value();
  // The map is read directly, so the cache's own lock has to be held while iterating.
  std::lock_guard lock(adapter.cache()->mu);
  int hog = 0, rest = 0;
  for (const auto& [key, view] : adapter.cache()->fixed) (key.peerNodeID == std::string(64, 'a') ? hog : rest)++;
  // Twelve views were opened and eight remain, so four were dropped; the other peer's single view
  // shows that only the hog paid for it.
  EXPECT_EQ(hog, kDefaultMaxFixedViewsPerPeer);
  EXPECT_EQ(rest, 1);
}

// Two catalogs in two databases converge through the routes and the client.
TEST_F(CatalogRoutesPgTest, AntiEntropyThroughTheRoutesConvergesTwoCatalogs) {
  // Declared before the pool and the store that use it, so it is destroyed after them.
  testsupport::ScopedTestDatabase db("sync_remote");
  ASSERT_FALSE(db.dsn().empty());
  auto pool = db::Open(db.dsn()).value();
  ASSERT_TRUE(db::EnsureSchemaWithOptions(pool, false));
  auto remote = CatalogStore::Create(pool, clock_).value();
  std::vector<RelayAdvertisement> remoteOnly;
  for (int i = 0; i < 4; ++i) {
    remoteOnly.push_back(Ad(synctest::NewIdentity(), 1));
    Merge(*remote, remoteOnly.back());
  }
  // One relay known to both, newer on the remote.
  auto shared = synctest::NewIdentity();
  Merge(*store_, Ad(shared, 1));
  Merge(*remote, Ad(shared, 2));

  auto remoteRoutes = MakeRoutes(remote, nullptr);
  // Hands the client's requests straight to the remote routes, as a peer with an identity of its
  // own.
  LoopbackPoster poster{remoteRoutes, std::string(64, 'c')};
  transport::ForwardTarget target;
  target.advertisement = Ad(synctest::NewIdentity(), 1);
  auto peer = CatalogPeer::CreateWithPoster(poster, target).value();
  CatalogAntiEntropyOptions o;
  o.endpointPolicy = synctest::Validation().endpointPolicy;
  o.validation = synctest::Validation();
  auto coordinator = CatalogAntiEntropyCoordinator::Create(store_, o, clock_).value();

  auto pass = coordinator->Sync(ctx_, *peer, {});
  ASSERT_FALSE(pass.err) << pass.err->Text();
  // The four relays known only to the remote plus the shared one, which is newer there. The local
  // three are not involved, as a pass only pulls.
  EXPECT_EQ(pass.result.requestedRecords, 5);
  EXPECT_EQ(pass.result.inserted, 4);
  EXPECT_EQ(pass.result.updated, 1);
  auto record = store_->GetValid(ctx_, remoteOnly[0].nodeId, {}).value();
  ASSERT_TRUE(record);
  EXPECT_NE(std::find(record->sources.begin(), record->sources.end(), "anti-entropy:peer"), record->sources.end());

  // The local catalog still has its own three relays: roots differ, but a
  // second pass finds nothing to fetch. Pulling the other way converges.
  clock_->Advance(1);
  auto again = coordinator->Sync(ctx_, *peer, {});
  ASSERT_FALSE(again.err) << again.err->Text();
  EXPECT_EQ(again.result.requestedRecords, 0);

  // Roles swapped: the remote store now pulls from the local routes and lacks just the three
  // relays of SetUp.
  auto back = CatalogAntiEntropyCoordinator::Create(remote, o, clock_).value();
  auto localPeer = CatalogPeer::CreateWithPoster(LoopbackPoster{routes_, std::string(64, 'd')}, target).value();
  auto reverse = back->Sync(ctx_, *localPeer, {});
  ASSERT_FALSE(reverse.err) << reverse.err->Text();
  EXPECT_EQ(reverse.result.inserted, 3);

  // Moves on once more, so that both trees are built at one new instant after the last write.
  clock_->Advance(1);
  auto local = store_->State(ctx_).value();
  auto mine = routes_->SnapshotAdapter().value().Build(ctx_, {}).value();
  auto theirs = remoteRoutes->SnapshotAdapter().value().Build(ctx_, {}).value();
  EXPECT_EQ(mine->Summary().rootHash, theirs->Summary().rootHash);
  // Three from SetUp, one shared and four that began on the remote.
  EXPECT_EQ(mine->Summary().recordCount, 8);
  EXPECT_GT(local.currentGeneration, 0);
}

}  // namespace
}  // namespace qel::mesh::sync
