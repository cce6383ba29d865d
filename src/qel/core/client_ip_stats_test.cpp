/*
 * Tests the address hashing, the path filter and the tracker without a database. FakeStore stands
 * in for the table and can stall or fail the writer, and a fake clock lets a test step over the
 * one-minute write interval. RecordRequest only queues work for the writer thread, so tests wait
 * on the store's counters or on Count before they check results. Stalling the writer at the gate
 * gives the memory and shutdown tests a fixed state to start from.
 */
#include "qel/core/client_ip_stats.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/wait_until.hpp"

namespace qel::core {
namespace {

using namespace std::chrono_literals;

ClientIPHashKey TestKey(uint8_t fill) {
  ClientIPHashKey k{};
  k.fill(fill);
  return k;
}

// An in-memory store whose writes can be held at a gate and made to fail.
class FakeStore : public IPUserStore {
 public:
  struct Row {
    int64_t first = 0;
    int64_t last = 0;
  };
  struct State {
    std::map<std::string, Row> rows;
    // Counted before failWrites is looked at, so a failed insert is included.
    int inserts = 0;  // write calls that passed the gate
    int touches = 0;
    int held = 0;  // calls waiting at the gate
    bool gateOpen = true;
    bool failWrites = false;
    // A held call then stays at the gate after its context has ended, like a store that does not
    // react to cancellation.
    bool ignoreCancel = false;
    std::optional<base::Error> countError;
  };

  base::Result<int64_t> CountUnique(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (st_.countError) return base::Fail(*st_.countError);
    return static_cast<int64_t>(st_.rows.size());
  }
  base::Result<bool> InsertUnique(const base::Context& ctx, std::string_view hash, int64_t seenAt) override {
    // Registered before the lock is taken and, being declared first, released after it. The
    // callback locks mu_ itself, so this call must not hold the mutex while the registration is
    // set up or torn down.
    auto reg = WakeOnCancel(ctx);
    std::unique_lock lock(mu_);
    QEL_CHECK(AwaitGate(lock, ctx));
    ++st_.inserts;
    cv_.notify_all();
    if (st_.failWrites) return base::Fail(base::Error("insert failed"));
    // emplace leaves an existing row unchanged and gives false, which tells the tracker that the
    // address is not new.
    return st_.rows.emplace(std::string(hash), Row{seenAt, seenAt}).second;
  }
  base::Status Touch(const base::Context& ctx, std::string_view hash, int64_t seenAt) override {
    auto reg = WakeOnCancel(ctx);
    std::unique_lock lock(mu_);
    QEL_CHECK(AwaitGate(lock, ctx));
    ++st_.touches;
    cv_.notify_all();
    if (st_.failWrites) return base::Fail(base::Error("touch failed"));
    // A hash without a row is not an error: nothing changes and the call succeeds. The max keeps
    // an older time from moving last backwards.
    if (auto it = st_.rows.find(std::string(hash)); it != st_.rows.end()) {
      it->second.last = std::max(it->second.last, seenAt);
    }
    return base::Ok();
  }

  // The one way for a test to change the state: the notify wakes calls held at the gate as well as
  // tests inside WaitUntil.
  void Update(const std::function<void(State&)>& fn) {
    std::lock_guard lock(mu_);
    fn(st_);
    cv_.notify_all();
  }
  // Waits until pred holds, at most `limit`.
  bool WaitUntil(const std::function<bool(const State&)>& pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it may read only the state it is given; calling back into the
    // store would deadlock.
    return cv_.wait_for(lock, limit, [&] { return pred(st_); });
  }
  State Snapshot() {
    std::lock_guard lock(mu_);
    return st_;
  }

 private:
  base::CancelRegistration WakeOnCancel(const base::Context& ctx) {
    return ctx.OnCancel([this] {
      // The lock closes the gap between a waiter's check of ctx.Done() and its going to sleep; a
      // notify in that gap would be lost and the call would stay at the gate.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
  }
  base::Status AwaitGate(std::unique_lock<std::mutex>& lock, const base::Context& ctx) {
    ++st_.held;
    cv_.notify_all();
    // An open gate wins over an ended context: the write then goes ahead.
    cv_.wait(lock, [&] { return st_.gateOpen || (!st_.ignoreCancel && ctx.Done()); });
    --st_.held;
    // With the gate still closed, the wait can only have ended because the context did, so Err()
    // has a value to dereference.
    if (!st_.gateOpen) return base::Fail(*ctx.Err());
    return base::Ok();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  State st_;
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // Replaces the tracker. The row count is read once, at creation, so a test that seeds rows has
  // to call this again for Count to include them.
  void Make() {
    tracker_.reset();
    auto t = NewPersistentIPUserTrackerWithStore(store_, key_, clock_);
    ASSERT_TRUE(t) << t.error().Text();
    tracker_ = std::move(*t);
  }
  void Record(std::string_view ip, std::string_view path = "/api/secure/health") { tracker_->RecordRequest(path, ip); }
  std::string Hash(std::string_view ip) const { return HashClientIP(key_, ip); }
  // Compares for equality: one write too many makes the wait run to its limit and fail. A true
  // result shows that the store was called, not that the tracker has settled the observation yet.
  bool WaitWrites(int inserts, int touches) {
    return store_->WaitUntil([&](const FakeStore::State& s) { return s.inserts == inserts && s.touches == touches; });
  }
  // The writer settles an observation (count, flags) just after its store
  // call returns, so a request that depends on that repeats until the write
  // it causes shows.
  bool RecordUntil(std::string_view ip, const std::function<bool(const FakeStore::State&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Repeating is harmless, since a hash that is pending or still within its interval is not
      // queued again.
      Record(ip);
      if (store_->WaitUntil(pred, 1ms)) return true;
    }
    return false;
  }
  bool CountBecomes(int64_t want) {
    return testsupport::WaitUntil([&] { return tracker_->Count() == want; });
  }

  ClientIPHashKey key_ = TestKey(7);
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::unique_ptr<PersistentIPUserTracker> tracker_;
};

TEST(HashClientIP, KeyedHexAndTrimmed) {
  const ClientIPHashKey a = TestKey(1), b = TestKey(2);
  std::string h = HashClientIP(a, "198.51.100.7");
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Surrounding blanks and tabs must not make one address count as two.
  EXPECT_EQ(HashClientIP(a, " 198.51.100.7\t"), h);
  EXPECT_NE(HashClientIP(b, "198.51.100.7"), h);
  EXPECT_NE(HashClientIP(a, "198.51.100.8"), h);
  // Not the plain digest of the address, which anyone could enumerate.
  EXPECT_NE(h, base::Sha256Hex("198.51.100.7"));
}

TEST(DeriveClientIPHashKey, StablePerKeyAndSecretSafe) {
  auto p1 = unsea::GenerateRandomPair();
  auto p2 = unsea::GenerateRandomPair();
  ASSERT_TRUE(p1 && p2);
  auto k1 = DeriveClientIPHashKey(p1->priv);
  auto k1again = DeriveClientIPHashKey(p1->priv);
  auto k2 = DeriveClientIPHashKey(p2->priv);
  ASSERT_TRUE(k1 && k1again && k2);
  EXPECT_EQ(*k1, *k1again);
  EXPECT_NE(*k1, *k2);
  // Not the scalar itself.
  auto scalar = base::Base64URLDecode(p1->priv);
  ASSERT_TRUE(scalar);
  // This form of std::equal reads as many scalar bytes as the key has, 32, so the decoded scalar
  // must be at least that long.
  EXPECT_FALSE(std::equal(k1->begin(), k1->end(), scalar->begin()));

  // Empty, too short, too long by four base64 characters, and starting with characters outside the
  // alphabet. The error text is the same for all four, so nothing of the key gets into it.
  for (const std::string& bad : std::vector<std::string>{"", "short", p1->priv + "AAAA", "!!!" + p1->priv}) {
    auto got = DeriveClientIPHashKey(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "derive client IP hash key: invalid service private key");
  }
}

TEST(ShouldTrackUserIPRequest, Paths) {
  // The match needs the slash after "api" and is case-sensitive, while blanks around the path are
  // ignored.
  const std::pair<std::string, bool> cases[] = {
      {"/api/secure/health", true},
      {" /api/pub/x/events ", true},
      {"/api/", true},
      {"/api", false},
      {"/healthz", false},
      {"/status.json", false},
      {"/status/stream", false},
      {"/", false},
      {"", false},
      {"/API/secure/health", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ShouldTrackUserIPRequest(path), want) << path;
}

TEST(NewPersistentIPUserTracker, Errors) {
  EXPECT_EQ(NewPersistentIPUserTracker(nullptr, TestKey(1)).error().Text(), "db not initialized");
  EXPECT_EQ(NewPersistentIPUserTrackerWithStore(nullptr, TestKey(1)).error().Text(), "ip user store required");
  auto store = std::make_shared<FakeStore>();
  // The store fails while the tracker is being created, so the caller gets this error in place of
  // a tracker with a wrong count.
  store->Update([](auto& s) { s.countError = base::Error("count failed"); });
  EXPECT_EQ(NewPersistentIPUserTrackerWithStore(store, TestKey(1)).error().Text(), "count failed");
}

TEST_F(TrackerTest, CountStartsFromStoredRows) {
  store_->Update([](auto& s) {
    // The keys need not be real hashes here; only the number of rows matters.
    s.rows["a"] = {1, 1};
    s.rows["b"] = {1, 1};
  });
  Make();
  EXPECT_EQ(tracker_->Count(), 2);
}

TEST_F(TrackerTest, OneWritePerMinuteThenTouch) {
  const int64_t t0 = clock_->NowMillis();
  Record("198.51.100.7");
  clock_->Advance(30'000);
  Record("198.51.100.7");
  ASSERT_TRUE(WaitWrites(1, 0));
  EXPECT_TRUE(CountBecomes(1));
  clock_->Advance(20'000);
  Record("198.51.100.7");  // still within the minute of the first write
  // The interval runs from the last queued sighting, not the last request. Measured from t0,
  // 61,000 ms is past 60,000 and a touch follows; measured from the ignored request at t0 + 50,000
  // it would be just 11,000 and nothing would be written.
  clock_->Set(t0 + 61'000);
  ASSERT_TRUE(RecordUntil("198.51.100.7", [](const auto& s) { return s.touches == 1; }));
  ASSERT_TRUE(WaitWrites(1, 1));
  EXPECT_EQ(tracker_->Count(), 1);
  auto rows = store_->Snapshot().rows;
  ASSERT_TRUE(rows.contains(Hash("198.51.100.7")));
  EXPECT_EQ(rows[Hash("198.51.100.7")].first, t0);
  EXPECT_EQ(rows[Hash("198.51.100.7")].last, t0 + 61'000);
}

TEST_F(TrackerTest, UntrackedRequestsAndEmptyAddresses) {
  Record("198.51.100.7", "/healthz");
  Record("198.51.100.7", "/status.json");
  Record("198.51.100.7", "/");
  Record("", "/api/secure/health");
  Record("  ", "/api/secure/health");
  // The one tracked request goes last. Writes happen in queue order, so an earlier request queued
  // by mistake would have left its row by the time this one shows.
  Record("203.0.113.9", "/api/secure/health");
  ASSERT_TRUE(WaitWrites(1, 0));
  auto rows = store_->Snapshot().rows;
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains(Hash("203.0.113.9")));
}

TEST_F(TrackerTest, ExistingRowIsTouchedNotCounted) {
  store_->Update([&](auto& s) { s.rows[Hash("192.0.2.1")] = {5, 5}; });
  Make();
  ASSERT_EQ(tracker_->Count(), 1);
  Record("192.0.2.1");
  // A new tracker knows how many rows exist but not which. It tries an insert first, learns from
  // the false result that the row is there, and touches it instead of raising the count.
  ASSERT_TRUE(WaitWrites(1, 1));
  EXPECT_EQ(tracker_->Count(), 1);
  EXPECT_EQ(store_->Snapshot().rows[Hash("192.0.2.1")].last, clock_->NowMillis());
  // Known now: after a minute only a touch.
  clock_->Advance(60'000);
  // The clock stands exactly 60,000 ms after the first write, so the end of the interval already
  // allows the next one.
  ASSERT_TRUE(RecordUntil("192.0.2.1", [](const auto& s) { return s.touches == 2; }));
  ASSERT_TRUE(WaitWrites(1, 2));
}

TEST_F(TrackerTest, FailedWriteIsForgottenAndRetriedAsNew) {
  store_->Update([](auto& s) { s.failWrites = true; });
  Record("198.51.100.7");
  ASSERT_TRUE(WaitWrites(1, 0));
  // The first insert raised its counter and read failWrites under one lock, so clearing the flag
  // now cannot turn that insert into a success.
  store_->Update([](auto& s) { s.failWrites = false; });
  // Within the same minute: only a forgotten hash is written again.
  ASSERT_TRUE(RecordUntil("198.51.100.7", [](const auto& s) { return s.inserts == 2; }));
  ASSERT_TRUE(store_->WaitUntil([](const auto& s) { return s.rows.size() == 1; }));
  EXPECT_TRUE(CountBecomes(1));
}

TEST_F(TrackerTest, MemoryBoundWhileWriterIsStalled) {
  constexpr int kN = static_cast<int>(PersistentIPUserTracker::kMaxEntries);
  auto addr = [](int i) { return fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255); };
  store_->Update([](auto& s) { s.gateOpen = false; });
  for (int i = 0; i < kN; ++i) Record(addr(i));
  // The writer holds the first at the gate; every other one is queued.
  ASSERT_TRUE(store_->WaitUntil([](const auto& s) { return s.held == 1; }));
  Record(addr(kN));  // all 4096 pending: not recorded at all
  Record(addr(1));   // pending: queued only once
  Record(addr(1));
  Record(addr(0));  // recently used again
  store_->Update([](auto& s) { s.gateOpen = true; });
  // Exactly 4096 inserts: the address that found no room and the repeats of pending ones added
  // none.
  ASSERT_TRUE(WaitWrites(kN, 0));
  EXPECT_TRUE(CountBecomes(kN));
  EXPECT_FALSE(store_->Snapshot().rows.contains(Hash(addr(kN))));

  // Once writes settle, the least recently used entry makes room: the third
  // address, since the first two were seen again.
  ASSERT_TRUE(RecordUntil(addr(kN), [&](const auto& s) { return s.inserts == kN + 1; }));
  EXPECT_TRUE(CountBecomes(kN + 1));
  // One second is well within the interval, so a write for either address below can only mean that
  // its entry had been evicted.
  clock_->Advance(1000);
  Record(addr(3));  // still held: within its minute, no write
  Record(addr(2));  // evicted: new again, its row exists, so insert then touch
  // The evicted address brings the inserts to 4098, but its row exists, so the result is a touch
  // and the count stays at 4097.
  ASSERT_TRUE(WaitWrites(kN + 2, 1));
  EXPECT_EQ(tracker_->Count(), kN + 1);
  EXPECT_EQ(store_->Snapshot().rows.size(), static_cast<size_t>(kN + 1));
}

TEST_F(TrackerTest, CloseStopsRecordingAndDropsQueued) {
  store_->Update([](auto& s) { s.gateOpen = false; });
  Record("198.51.100.7");
  ASSERT_TRUE(store_->WaitUntil([](const auto& s) { return s.held == 1; }));
  Record("203.0.113.9");  // queued behind the held write
  ASSERT_TRUE(tracker_->Close(base::Context::Background()));
  store_->Update([](auto& s) { s.gateOpen = true; });
  Record("192.0.2.55");
  // No wait is needed: Close succeeded, so the writer has ended and nothing can change the store
  // any more.
  auto s = store_->Snapshot();
  EXPECT_EQ(s.inserts, 0);  // the held write was cancelled, the queued one never tried
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(tracker_->Count(), 0);
  EXPECT_TRUE(tracker_->Close(base::Context::Background()));  // again: nothing to wait for
}

TEST_F(TrackerTest, CloseGivesUpWithTheContext) {
  store_->Update([](auto& s) {
    s.gateOpen = false;
    // The writer now stays at the gate even when Close cancels it, so Close cannot succeed before
    // the gate opens.
    s.ignoreCancel = true;
  });
  Record("198.51.100.7");
  ASSERT_TRUE(store_->WaitUntil([](const auto& s) { return s.held == 1; }));
  // Ended before the call, so Close gives up without the test having to sit out a timeout.
  base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  auto st = tracker_->Close(ended);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  store_->Update([](auto& s) { s.gateOpen = true; });  // lets the writer end
  // A Close that gave up can be repeated: this one waits for the writer to end and succeeds.
  EXPECT_TRUE(tracker_->Close(base::Context::Background()));
}

}  // namespace
}  // namespace qel::core
