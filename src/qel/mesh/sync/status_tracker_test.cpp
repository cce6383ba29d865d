/*
 * Checks the readiness report's state and counts, and which options are refused, against an
 * in-memory catalog and a clock that moves only when a test advances it. The fixture owns the
 * reader and the clock and shares both with the trackers it builds, so a test can shift time after
 * construction. Relays go into the reader before the first report, because adding a record leaves
 * the reader's generation as it is and the tracker caches its scan per generation.
 */
#include "qel/mesh/sync/status_tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/sync/sync_testing.hpp"

namespace qel::mesh::sync {
namespace {

using synctest::Ad;
using synctest::At;
using synctest::kNow;

class StatusTrackerTest : public ::testing::Test {
 protected:
  // Leaves minRecentSyncDomains at zero, so its default of 2 applies. A caller passing minDomains
  // below 2 would therefore have the options refused by Create.
  std::shared_ptr<CatalogStatusTracker> Tracker(int64_t minRecords = 4, int64_t minDomains = 4) {
    CatalogStatusTrackerOptions o;
    o.reader = reader_;
    o.localNodeID = local_.NodeID();
    o.minReadyRecords = minRecords;
    o.minReadyFailureDomains = minDomains;
    o.syncFreshness = std::chrono::seconds(70);
    o.clock = clock_;
    auto t = CatalogStatusTracker::Create(o);
    EXPECT_TRUE(t) << t.error().Text();
    return *t;
  }
  CatalogOperationalStatus Status(CatalogStatusTracker& t) {
    // The empty time makes the tracker read its own clock, which is how Advance() takes effect in
    // the tests.
    auto s = t.Status(base::Context::Background(), {});
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(CatalogOperationalStatus{});
  }
  // Relays in the given domains (one relay per entry).
  std::vector<RelayAdvertisement> AddRelays(std::vector<std::string> hosts) {
    std::vector<RelayAdvertisement> out;
    for (auto& h : hosts) {
      out.push_back(Ad(synctest::NewIdentity(), 1, h));
      reader_->Add(out.back());
    }
    return out;
  }

  unsea::SigningIdentity local_ = synctest::NewIdentity();
  std::shared_ptr<synctest::FakeReader> reader_ = std::make_shared<synctest::FakeReader>();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
};

TEST_F(StatusTrackerTest, FreshTrackerOnAnEmptyCatalogIsBootstrapping) {
  auto t = Tracker();
  auto s = Status(*t);
  EXPECT_EQ(s.state, "bootstrapping");
  EXPECT_EQ(s.mode, "full");
  // Comparing the whole text pins the field order and the omissions: empty timestamps, error code,
  // storage and merkleCache are left out, while zero counts are written.
  EXPECT_EQ(base::EncodeJSON(s).value(),
            R"({"mode":"full","state":"bootstrapping","validCandidateCount":0,"failureDomainCount":0,)"
            R"("recentSyncDomainCount":0,"antiEntropy":{"peerSuccessCount":0,"peerFailureCount":0,)"
            R"("roundFailureCount":0,"lastComparedPrefixes":0,"lastComparedInventories":0,"lastRequestedRecords":0,)"
            R"("lastInsertedRecords":0,"lastUpdatedRecords":0,"lastDuplicateRecords":0,"lastStaleRecords":0,)"
            R"("lastConflictRecords":0}})");
}

TEST_F(StatusTrackerTest, ReadyNeedsCandidatesDomainsAndRecentSyncs) {
  auto relays = AddRelays({"a.one", "b.two", "c.three", "d.four"});
  auto t = Tracker();
  // Four relays in four domains already meet both minimums; only the two recent sync domains are
  // outstanding.
  EXPECT_EQ(Status(*t).state, "bootstrapping");
  t->RecordAntiEntropySuccess(relays[0].nodeId, At());
  EXPECT_EQ(Status(*t).state, "bootstrapping");  // one recent domain only
  t->RecordAntiEntropySuccess(relays[1].nodeId, At());
  auto ready = Status(*t);
  EXPECT_EQ(ready.state, "ready");
  EXPECT_EQ(ready.validCandidateCount, 4);
  EXPECT_EQ(ready.failureDomainCount, 4);
  EXPECT_EQ(ready.recentSyncDomainCount, 2);

  // The syncs age out of the 70 s window: degraded, never bootstrapping again.
  clock_->Advance(71'000);
  EXPECT_EQ(Status(*t).state, "degraded");
}

TEST_F(StatusTrackerTest, ExpiredAndSharedDomainRelaysDoNotCount) {
  AddRelays({"203.0.113.1", "203.0.113.2"});  // one /24
  auto expired = Ad(synctest::NewIdentity(), 1, "c.three", [](auto& p) { p.expiresAt = kNow - 1; });
  reader_->Add(expired);
  auto noMailbox = Ad(synctest::NewIdentity(), 1, "d.four", [](auto& p) { p.capabilities.clientMailbox = false; });
  reader_->Add(noMailbox);
  auto t = Tracker();
  // The sync is recorded, but a relay without clientMailbox is no candidate, so its domain does
  // not count as recently synchronised.
  t->RecordAntiEntropySuccess(noMailbox.nodeId, At());
  auto s = Status(*t);
  // Of four records, one is expired and one has no mailbox, which leaves 2 candidates; these share
  // a /24 and so form 1 failure domain.
  EXPECT_EQ(s.validCandidateCount, 2);
  EXPECT_EQ(s.failureDomainCount, 1);
  EXPECT_EQ(s.recentSyncDomainCount, 0);
}

TEST_F(StatusTrackerTest, ARelayStopsCountingWhenItExpiresWithoutANewGeneration) {
  AddRelays({"a.one"});
  reader_->Add(Ad(synctest::NewIdentity(), 1, "b.two", [](auto& p) { p.expiresAt = kNow + 1000; }));
  auto t = Tracker();
  EXPECT_EQ(Status(*t).validCandidateCount, 2);
  clock_->Advance(999);
  EXPECT_EQ(Status(*t).validCandidateCount, 2);
  // Now equals expiresAt (kNow + 1000), and a relay is already expired at that millisecond. With
  // the generation unchanged, only the expiry bound kept with the cached coverage can force the
  // new scan.
  clock_->Advance(1);
  auto s = Status(*t);
  EXPECT_EQ(s.validCandidateCount, 1);
  EXPECT_EQ(s.failureDomainCount, 1);
}

TEST_F(StatusTrackerTest, FailureCodesAndSuccessesDecideDegraded) {
  auto t = Tracker();
  // Having no peers to sync with counts as a failed round, yet does not degrade the state.
  t->RecordAntiEntropyFailure("no_catalog_sync_peers", At());
  EXPECT_EQ(Status(*t).state, "bootstrapping");
  t->RecordAntiEntropyFailure("", At());
  auto s = Status(*t);
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.lastErrorCode, "catalog_sync_failed");
  EXPECT_EQ(s.antiEntropy.roundFailureCount, 2u);

  clock_->Advance(1);
  // A success clears the error code and the degraded state, but the time of the last failure stays
  // on record.
  t->RecordAntiEntropySuccess(std::string(64, 'c'), {});
  s = Status(*t);
  EXPECT_EQ(s.state, "bootstrapping");
  EXPECT_EQ(s.lastErrorCode, "");
  EXPECT_EQ(s.lastAntiEntropyFailureAt, kNow);

  // Node ids are 64 lowercase hex characters; a shorter or uppercase one is dropped before it
  // reaches the counter, which stays at 1.
  t->RecordAntiEntropySuccess(std::string(63, 'c'), {});  // ignored
  t->RecordAntiEntropySuccess(std::string(64, 'C'), {});  // ignored
  EXPECT_EQ(Status(*t).antiEntropy.peerSuccessCount, 1u);
}

TEST_F(StatusTrackerTest, ConstructionRules) {
  CatalogStatusTrackerOptions o;
  o.reader = reader_;
  o.localNodeID = local_.NodeID();
  // The unset sync requirement becomes 2, which exceeds this 1, so the defaults are filled in
  // before the two are compared.
  o.minReadyFailureDomains = 1;
  EXPECT_EQ(CatalogStatusTracker::Create(o).error().Text(),
            "recent sync domain requirement cannot exceed the ready failure-domain requirement");
  o.minRecentSyncDomains = 1;
  EXPECT_TRUE(CatalogStatusTracker::Create(o));
  o.pageSize = 51;
  EXPECT_EQ(CatalogStatusTracker::Create(o).error().Text(), "catalog status page size cannot exceed 50");
  o.pageSize = 0;
  // The mode is trimmed and lowercased before it is checked.
  o.catalogMode = "  ADAPTIVE ";
  auto t = CatalogStatusTracker::Create(o).value();
  EXPECT_EQ(Status(*t).mode, "adaptive");
  o.catalogMode = "routing-only";
  EXPECT_EQ(CatalogStatusTracker::Create(o).error().Text(),
            "catalog status tracker requires full or adaptive catalog mode");
}

TEST_F(StatusTrackerTest, MovedGenerationFailsTheReport) {
  AddRelays({"a.one"});
  struct Moving : synctest::FakeReader {
    base::Result<CatalogSnapshotPage> ListSnapshot(const base::Context& c, std::string_view i, std::optional<int64_t> g,
                                                   MeshTime at, std::string_view after, int limit) override {
      auto page = FakeReader::ListSnapshot(c, i, g, at, after, limit);
      // Each page claims a generation one above the expected one, as if the catalog had been
      // written to during the scan.
      page->snapshotGeneration++;
      return page;
    }
  };
  auto moving = std::make_shared<Moving>();
  moving->records = reader_->records;
  // Must precede Tracker(), which copies reader_ into the options.
  reader_ = moving;
  EXPECT_TRUE(Tracker()->Status(base::Context::Background(), {}).error().Is(ErrCatalogSnapshotChanged));
}

}  // namespace
}  // namespace qel::mesh::sync
