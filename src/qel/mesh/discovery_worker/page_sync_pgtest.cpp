/*
 * Runs the page sync against a real database with a scripted provider in place of the network. The
 * fixture admits one provider and claims its task; each test then calls the sync with that task
 * and checks the returned value, the requests the provider saw, the progress row in the database
 * and the inbox rows staged under the provider's source. Because task_ is changed in place,
 * successive Sync calls in one test behave like successive steps of one crawl.
 */
#include "qel/mesh/discovery_worker/page_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "qel/base/json/json.hpp"
#include "qel/mesh/discovery/discovery_pgtest_fixture.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::discovery {
namespace {

using discoverytest::kNow;

// 32 characters long; the malformed "instance" case clears it to get a refusal.
const std::string kInstance(32, 'a');

// A provider answering the catalog page route from a sorted list, a few
// items a page.
struct FakeProvider {
  std::vector<RelayAdvertisement> ads;
  size_t pageSize = 1;
  int64_t generation = 7;
  int64_t snapshotAt = kNow - 5;
  std::vector<DiscoveryPageRequest> requests;
  std::optional<base::Error> failure;

  // Sends the items after req.after, up to pageSize of them, and ignores expected and since. The
  // request is recorded before the failure is looked at, so failed calls count too.
  base::Result<std::string> operator()(const DiscoveryPageRequest& req) {
    requests.push_back(req);
    if (failure) return base::Fail(*failure);
    sync::CatalogPageResponse r;
    r.version = 1;
    r.type = "catalog_page";
    r.snapshot = {kInstance, generation};
    r.snapshotAt = snapshotAt;
    for (const auto& ad : ads) {
      if (ad.nodeId <= req.after) continue;
      // More is announced only when a further item really exists: three items with a page size of
      // 3 make one final page. pageSize must be at least 1, since the continuation is taken from
      // the last item sent.
      if (r.items.size() == pageSize) {
        r.hasMore = true;
        break;
      }
      r.items.push_back(ad);
    }
    if (r.hasMore) r.nextAfter = r.items.back().nodeId;
    return *base::EncodeJSON(r);
  }
};

// Builds the error shape a real page call gives, which is where the sync reads the HTTP status
// from.
base::Error HTTPFailure(int status) {
  transport::ForwardError fe;
  fe.code = "target_rejected";
  fe.httpStatus = status;
  return fe.ToError();
}

class PageSyncPgTest : public discoverytest::DiscoveryPgTest {
 protected:
  // The provider is admitted with its endpoint first, because the claim needs something to hand
  // out. The claimed task carries the lease that the progress saves depend on.
  void SetUp() override {
    DiscoveryPgTest::SetUp();
    provider_ = NewIdentity();
    MergeAdmitted(Ad(provider_, 1), {URL(provider_)});
    auto claimed = ClaimDiscoveryTask(ctx_, *store_, local_.NodeID(), "lease", false);
    ASSERT_TRUE(claimed && *claimed);
    task_ = **claimed;
  }

  std::vector<RelayAdvertisement> Relays(int n) {
    std::vector<RelayAdvertisement> ads;
    for (int i = 0; i < n; ++i) ads.push_back(Ad(NewIdentity(), 1));
    // Fresh identities come in no useful order, while pages must be strictly ordered by node id.
    std::sort(ads.begin(), ads.end(), [](const auto& a, const auto& b) { return a.nodeId < b.nodeId; });
    return ads;
  }

  base::Result<bool> Sync(FakeProvider& p, const base::http::PolicyHTTPClient* legacy = nullptr) {
    DiscoveryPageCaller call = [&p](const base::Context&, const DiscoveryTask&,
                                    const std::string& body) -> base::Result<std::string> {
      DiscoveryPageRequest req;
      // Strict decoding makes an unknown field in the sync's request fail the test.
      EXPECT_TRUE(base::DecodeJSONStrict(body, req)) << body;
      return p(req);
    };
    return SyncDiscoveryPagesWith(ctx_, *store_, call, Policy(), task_, legacy);
  }

  // Reads the stored row and not task_, so a test sees what a later claim would find.
  DiscoveryProgress Saved() {
    base::pg::Rows rows;
    auto row = pool().QueryRow(ctx_, "SELECT progress::text FROM mesh_discovery_endpoints WHERE node_id = $1",
                               {provider_.NodeID()}, rows);
    EXPECT_TRUE(row);
    DiscoveryProgress p;
    EXPECT_TRUE(base::DecodeJSONLenient(row->Text(0), p));
    return p;
  }

  int64_t StagedFromProvider() {
    return Count("SELECT count(*) FROM mesh_discovery_admissions WHERE source = $1",
                 {DiscoveryProviderSource(provider_.NodeID())});
  }

  unsea::SigningIdentity provider_;
  DiscoveryTask task_;
};

TEST_F(PageSyncPgTest, SixteenPagesCompleteInOneCallSeventeenNeedTwo) {
  // One relay a page, so 17 relays need 17 pages, one more than a call may fetch.
  FakeProvider p;
  p.ads = Relays(17);
  auto first = Sync(p);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(*first);
  EXPECT_EQ(p.requests.size(), 16u);
  EXPECT_EQ(StagedFromProvider(), 16);
  // The continuation is saved with the pinned snapshot.
  DiscoveryProgress saved = Saved();
  // Index 15 is the 16th relay, the last one stored by the first call.
  EXPECT_EQ(saved.Page.after, p.ads[15].nodeId);
  EXPECT_EQ(saved.Page.expected, (CatalogSnapshotRef{kInstance, 7}));
  EXPECT_EQ(saved.Page.snapshotAt, p.snapshotAt);

  auto second = Sync(p);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(*second);
  EXPECT_EQ(StagedFromProvider(), 17);
  EXPECT_EQ(Saved().Completed, (CatalogSnapshotRef{kInstance, 7}));
  // Version 0 shows that no page is left to continue.
  EXPECT_EQ(Saved().Page.version, 0);

  // The next pass asks for the changes since the completed generation.
  p.requests.clear();
  p.generation = 9;
  // Everything now fits one page, so the single call completes. Only the first request matters
  // here: it must name generation 7 in since, not the provider's new 9.
  p.pageSize = 50;
  auto delta = Sync(p);
  ASSERT_TRUE(delta && *delta);
  ASSERT_FALSE(p.requests.empty());
  EXPECT_EQ(p.requests[0].expected, (CatalogSnapshotRef{kInstance, 0}));
  EXPECT_EQ(p.requests[0].since, 7);
}

TEST_F(PageSyncPgTest, AnInvalidItemIsSkippedAndCounted) {
  FakeProvider p;
  p.ads = Relays(3);
  p.pageSize = 50;
  p.ads[1].signature = p.ads[0].signature;  // no longer its own
  // The counter belongs to the process and other tests may have raised it, so only the difference
  // is compared.
  const uint64_t before = DiscoveryPageItemsSkipped();
  auto done = Sync(p);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(*done);
  EXPECT_EQ(StagedFromProvider(), 2);
  EXPECT_EQ(DiscoveryPageItemsSkipped(), before + 1);
  EXPECT_EQ(Saved().Completed, (CatalogSnapshotRef{kInstance, 7}));
}

TEST_F(PageSyncPgTest, MalformedPagesAreRefused) {
  auto ads = Relays(2);
  // Each case spoils one thing in an otherwise good one-item page and names the exact error text
  // expected.
  struct Case {
    std::string name;
    std::function<void(sync::CatalogPageResponse&)> mutate;
    std::string error;
  } cases[] = {
      {"type", [](auto& r) { r.type = "other"; }, "invalid discovery page"},
      {"instance", [](auto& r) { r.snapshot.instanceId.clear(); }, "invalid discovery page"},
      {"order",
       [&](auto& r) {
         r.items = {ads[1], ads[0]};
       },
       "discovery page is not strictly ordered"},
      {"repeat",
       [&](auto& r) {
         r.items = {ads[0], ads[0]};
       },
       "discovery page is not strictly ordered"},
      {"empty continuation",
       [](auto& r) {
         r.hasMore = true;
         r.nextAfter.clear();
       },
       "invalid discovery page continuation"},
      {"uppercase continuation",
       [](auto& r) {
         r.hasMore = true;
         r.nextAfter = std::string(64, 'F');
       },
       "invalid discovery page continuation"},
  };
  for (const auto& c : cases) {
    DiscoveryPageCaller call = [&](const base::Context&, const DiscoveryTask&,
                                   const std::string&) -> base::Result<std::string> {
      sync::CatalogPageResponse r;
      r.version = 1;
      r.type = "catalog_page";
      r.snapshot = {kInstance, 1};
      r.snapshotAt = kNow;
      r.items = {ads[0]};
      c.mutate(r);
      return *base::EncodeJSON(r);
    };
    // A copy for each case, so progress changed by one cannot leak into the next.
    DiscoveryTask task = task_;
    auto r = SyncDiscoveryPagesWith(ctx_, *store_, call, Policy(), task);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST_F(PageSyncPgTest, SnapshotChangeResetsAndFullInboxSavesThePageStart) {
  FakeProvider p;
  p.ads = Relays(3);
  // Set in memory only. The reset has to clear it and write the row, which the reads of Saved()
  // below confirm.
  task_.progress.Completed = CatalogSnapshotRef{kInstance, 3};
  p.failure = HTTPFailure(409);
  auto changed = Sync(p);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(ErrCatalogSnapshotChanged));
  EXPECT_FALSE(Saved().Completed);
  EXPECT_EQ(Saved().Page.version, 1);

  // A full inbox: the page's request is saved, not complete, no error.
  p.failure.reset();
  p.pageSize = 3;
  // The 1024 rows use up the inbox before the sync runs, so its first deferral is turned away. The
  // ids are zero-padded hex of 64 characters: g = 1024 gives 61 zeros and then 400.
  Exec(
      "INSERT INTO mesh_discovery_admissions (node_id, endpoint, seq, source) "
      "SELECT lpad(to_hex(g), 64, '0'), 'https://f' || g || '.example.com', 1, 'seed' FROM generate_series(1, 1024) g");
  auto full = Sync(p);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_FALSE(*full);
  // An empty position means that the page will be asked for again from its first item.
  EXPECT_EQ(Saved().Page.after, "");
  EXPECT_EQ(Saved().Page.expected, (CatalogSnapshotRef{kInstance, 7}));

  // A lost lease fails the save.
  Exec("DELETE FROM mesh_discovery_admissions");
  // With the inbox emptied the items can be deferred, so the call gets as far as saving its
  // progress.
  task_.token = "gone";
  auto lost = Sync(p);
  ASSERT_FALSE(lost);
  // Both codes must match: the outer one for the kind of failure, the inner one for its cause.
  EXPECT_TRUE(lost.error().Is(ErrDiscoveryLocalStorageFailure));
  EXPECT_TRUE(lost.error().Is(ErrDiscoveryLeaseLost));
  EXPECT_EQ(lost.error().Text(), "discovery local storage failure: discovery lease lost");
}

TEST_F(PageSyncPgTest, MissingPageRouteFallsBackToTheLegacyListing) {
  auto ads = Relays(3);
  // A relay the catalog holds at a newer seq is not staged.
  unsea::SigningIdentity known = NewIdentity();
  // Stored at seq 5 and listed below at seq 4, so the listing has nothing newer to offer.
  RelayAdvertisement knownAd = Ad(known, 5);
  MergeAdmitted(knownAd, {URL(known)});

  std::vector<std::string> urls;
  auto legacy = Policy().NewHTTPClientForTest(
      std::chrono::seconds(2),
      [&](const base::Context&, const base::http::ClientRequest& req) -> base::Result<base::http::ClientResponse> {
        urls.push_back(req.url);
        discoveryURLPage page;
        page.type = "ok";
        page.items = std::vector<discoveryURLItem>{};
        // An empty cursor marks the first request. The cursor returned for the second page holds a
        // space and a plus, which puts the escaping to the test.
        if (req.url.ends_with("cursor=")) {
          page.items->push_back({ads[0].nodeId, std::vector<std::string>{URL(provider_, 5)}, 1});
          page.hasMore = true;
          page.nextCursor = "next page+1";
        } else {
          std::vector<discoveryURLItem> rest{{ads[1].nodeId, std::vector<std::string>{"https://l1.example.com"}, 1},
                                             {known.NodeID(), std::vector<std::string>{URL(known)}, 4}};
          // The place of the known relay among random ids differs from run to run, so the items
          // are sorted here.
          std::sort(rest.begin(), rest.end(), [](auto& a, auto& b) { return a.nodeId < b.nodeId; });
          page.items = rest;
        }
        base::http::ClientResponse r;
        r.status = 200;
        r.body = *base::EncodeJSON(page);
        return r;
      });

  FakeProvider p;
  p.failure = HTTPFailure(404);
  auto first = Sync(p, &legacy);
  ASSERT_TRUE(first) << first.error().Text();
  // The 404 and the first legacy page are handled in the same call. It returns false because that
  // page announced another.
  EXPECT_FALSE(*first);
  EXPECT_TRUE(Saved().Legacy);
  EXPECT_EQ(Saved().LegacyCursor, "next page+1");
  auto second = Sync(p, &legacy);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(*second);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], URL(provider_) + "/status/discovery.json?cursor=");
  EXPECT_EQ(urls[1], URL(provider_) + "/status/discovery.json?cursor=next+page%2B1");
  EXPECT_EQ(StagedFromProvider(), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_admissions WHERE node_id = $1", {known.NodeID()}), 0);
  // The legacy listing gives addresses without advertisements, so both staged rows have none.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_admissions WHERE advertisement IS NULL"), 2);
  EXPECT_EQ(p.requests.size(), 1u);  // the page route is not asked again
}

}  // namespace
}  // namespace qel::mesh::discovery
