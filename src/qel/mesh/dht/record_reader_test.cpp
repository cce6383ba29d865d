/*
 * Tests the DHT record reader with an in-memory store and a scripted network lookup, without a
 * database or a network. The lookup can be held back until released, which lets a test place a
 * second caller, a cancellation or Close in the middle of a running resolution. Its call counter
 * then shows whether callers shared one lookup or caused another. Times are passed in as offsets
 * from a fixed instant, so the freshness window is crossed without sleeping.
 */
#include "qel/mesh/dht/record_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;

const base::Context kBG = base::Context::Background();

// The local store: the newest version of each key is current.
class MemoryStore final : public DHTDurableRecordStore {
 public:
  // The time is ignored, so records do not expire in this store.
  base::Result<DHTRecordRead> Get(const base::Context&, std::string_view type, std::string_view key,
                                  MeshTime) override {
    std::lock_guard lk(mu);
    ++reads;
    auto it = records.find(std::string(type) + ":" + std::string(key));
    if (it == records.end()) return DHTRecordRead{};
    return DHTRecordRead{DHTRecordSet{it->second, {}}, true, false};
  }
  // A new slot has version 0, so a first record of version 1 is taken; an equal version keeps what
  // is there.
  base::Result<DHTRecordWriteResult> PutVerifiedDHTRecord(const base::Context&, const DHTRecord& r, MeshTime) override {
    std::lock_guard lk(mu);
    auto& slot = records[r.recordType + ":" + r.key];
    if (slot.version < r.version) slot = r;
    return DHTRecordWriteResult{};
  }
  std::mutex mu;
  std::map<std::string, DHTRecord> records;
  int reads = 0;
};

// A lookup that answers what it is told, optionally only once released.
class ScriptedLookup final : public DHTRecordNetworkLookup {
 public:
  base::Result<DHTLookupResult> FindRecord(const base::Context& ctx, std::string_view, std::string_view,
                                           MeshTime) override {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    // Counted before the wait, so WaitStarted(1) returns while the lookup is still held back.
    ++calls;
    started.notify_all();
    cv.wait(lk, [&] { return open || ctx.Done(); });
    // Once released it answers even if the context has ended; otherwise it leaves with the
    // context's error.
    if (!open) return base::Fail(*ctx.Err());
    if (err) return base::Fail(*err);
    return result;
  }
  void Release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock lk(mu);
    started.wait(lk, [&] { return calls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv, started;
  bool open = true;
  int calls = 0;
  DHTLookupResult result;
  std::optional<base::Error> err;
};

class RecordReaderTest : public ::testing::Test {
 protected:
  // Carries no signature and a bare payload, which is enough because the reader is given
  // AcceptAllVerifier.
  DHTRecord Record(std::string key, uint64_t version = 1) {
    DHTRecord r;
    r.recordType = "UserRelayRouteRecordV1";
    r.key = std::move(key);
    r.valueHash = std::string(64, 'a');
    r.version = version;
    r.expiresAt = kNow + kDay;
    r.publisher = publisher_;
    r.payload.text = "{}";
    return r;
  }
  base::Result<DHTRecordRead> Resolve(const std::string& key, int64_t at = kNow, const base::Context& ctx = kBG) {
    return reader_->Resolve(ctx, "UserRelayRouteRecordV1", key, At(at));
  }

  std::string publisher_ = NewIdentity().ServerPub();
  std::shared_ptr<MemoryStore> local_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ScriptedLookup> lookup_ = std::make_shared<ScriptedLookup>();
  // Declared after local_ and lookup_: it is built from them and destroyed before they are.
  std::unique_ptr<DHTBackedRecordReader> reader_ =
      std::make_unique<DHTBackedRecordReader>(local_, lookup_, std::make_shared<AcceptAllVerifier>());
  const std::string key_ = std::string(64, 'c');
};

TEST_F(RecordReaderTest, OneSharedResolutionFreshForTenSeconds) {
  lookup_->result.records = {Record(key_)};
  lookup_->open = false;
  auto first = std::async(std::launch::async, [&] { return Resolve(key_); });
  lookup_->WaitStarted(1);
  // Whether it comes while the first runs or just after: one lookup.
  auto second = std::async(std::launch::async, [&] { return Resolve(key_, kNow + 5000); });
  lookup_->Release();
  EXPECT_TRUE(first.get().value().found);
  EXPECT_TRUE(second.get().value().found);
  EXPECT_EQ(lookup_->calls, 1);

  // The check time is kNow plus the short run, so at kNow + 9 s the age is still under 10 s.
  EXPECT_TRUE(Resolve(key_, kNow + 9000).value().found);
  EXPECT_EQ(lookup_->calls, 1);
  EXPECT_TRUE(reader_->GetResolved(kBG, "UserRelayRouteRecordV1", key_, At(kNow + 9000)).value().found);
  // Later the key is stale: GetResolved says nothing, and never
  // looks anything up; Resolve looks again.
  EXPECT_FALSE(reader_->GetResolved(kBG, "UserRelayRouteRecordV1", key_, At(kNow + 20000)).value().found);
  EXPECT_EQ(lookup_->calls, 1);
  // Age does not matter here: a finished entry in the table is enough.
  EXPECT_TRUE(reader_->GetPreviouslyResolved(kBG, "UserRelayRouteRecordV1", key_, At(kNow)).value().found);
  EXPECT_TRUE(Resolve(key_, kNow + 20000).value().found);
  EXPECT_EQ(lookup_->calls, 2);

  // A record already held locally needs no lookup.
  EXPECT_TRUE(reader_->Get(kBG, "UserRelayRouteRecordV1", key_, At(kNow)).value().found);
  EXPECT_EQ(lookup_->calls, 2);
}

TEST_F(RecordReaderTest, EmptyDegradedAndNonMatchingLookups) {
  DHTRecordRead nothing = Resolve(key_).value();
  EXPECT_FALSE(nothing.found);
  EXPECT_EQ(reader_->ResolutionCount(), 0u);  // an empty resolution leaves no trace

  // The lookup again finds nothing, but being degraded it cannot show that nothing exists, so the
  // same empty result becomes an error.
  lookup_->result.degraded = true;
  auto degraded = Resolve(key_);
  ASSERT_FALSE(degraded);
  EXPECT_TRUE(degraded.error().Is(ErrDHTLookupDegraded));
  EXPECT_EQ(reader_->ResolutionCount(), 0u);

  const std::string other(64, 'd');
  // Clears degraded as well, so the failure below can come only from the second record.
  lookup_->result = {};
  lookup_->result.records = {Record(key_), Record(other)};
  auto mixed = reader_->Refresh(kBG, "UserRelayRouteRecordV1", key_, At(kNow));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Text(), "DHT lookup returned a non-matching record");
  EXPECT_TRUE(local_->Get(kBG, "UserRelayRouteRecordV1", key_, {}).value().found);  // the first stays stored

  lookup_->err = base::Error("no peers");
  EXPECT_EQ(reader_->Refresh(kBG, "UserRelayRouteRecordV1", other, At(kNow)).error().Text(),
            "perform exact DHT record lookup: no peers");
  // One above the limit of 100, refused before the store is read.
  std::vector<std::string> keys(101, key_);
  EXPECT_EQ(reader_->GetGroupDeliveryRoutes(kBG, keys, At(kNow)).error().Text(),
            "group delivery route read exceeds 100 keys");
}

TEST_F(RecordReaderTest, OneCallerGoingAwayFailsOnlyItself) {
  lookup_->result.records = {Record(key_)};
  lookup_->open = false;
  const base::Context leaving = kBG.WithCancel();
  auto leader = std::async(std::launch::async, [&] { return Resolve(key_, kNow, leaving); });
  lookup_->WaitStarted(1);
  // The lookup is still held back, so the entry is running and this caller joins it whether it
  // arrives before or after the cancel.
  auto waiter = std::async(std::launch::async, [&] { return Resolve(key_, kNow + 5000); });
  leaving.Cancel();
  auto gone = leader.get();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrCanceled));
  lookup_->Release();
  auto kept = waiter.get();
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_TRUE(kept->found);
  EXPECT_EQ(lookup_->calls, 1);
}

TEST_F(RecordReaderTest, CloseEndsSharedResolutions) {
  // The lookup is not released in this test, so it takes Close's cancellation to end it.
  lookup_->open = false;
  auto pending = std::async(std::launch::async, [&] { return Resolve(key_); });
  lookup_->WaitStarted(1);
  EXPECT_TRUE(reader_->Close(kBG.WithTimeout(std::chrono::seconds(60))));
  // The cancellation reaches the waiter as the run's own error, and must still be recognised
  // through the text the reader wraps around it.
  EXPECT_TRUE(pending.get().error().Is(base::ErrCanceled));
}

TEST_F(RecordReaderTest, TableFullOfFinishedEntriesIsPurged) {
  for (size_t i = 0; i < kMaxDHTResolutions; ++i) {
    std::string k = HexID("", i);
    // The answer must carry the key asked for, or the reader refuses it as non-matching.
    lookup_->result.records = {Record(k)};
    ASSERT_TRUE(Resolve(k).value().found);
  }
  EXPECT_EQ(reader_->ResolutionCount(), kMaxDHTResolutions);
  // A key outside the filled set. The table is at its limit with finished entries, so adding this
  // one purges all 4096 and leaves a count of 1.
  const std::string fresh = HexID("e", 1);
  lookup_->result.records = {Record(fresh)};
  EXPECT_TRUE(Resolve(fresh).value().found);
  EXPECT_EQ(reader_->ResolutionCount(), 1u);
}

}  // namespace
}  // namespace qel::mesh::dht
