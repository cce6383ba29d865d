/*
 * Runs the retention janitor against fake group stores instead of a database. Scripts, filled
 * before the code under test starts, decide what the store calls return and record the batch
 * limits they were given; the tests then compare those limits, the error texts and the captured
 * log lines with fixed expectations. Pure functions, such as the clamp and the statement list, are
 * checked directly. The last test starts the background work, blocks it inside the join store with
 * a condition variable and watches how Close and Done behave meanwhile.
 */
#include "qel/core/retention_janitor.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait_until.hpp"

namespace qel::core {
namespace {

using base::Context;
using namespace std::chrono_literals;

using testsupport::WaitUntil;

// Answers calls from a script: each call takes the next count (0 once the
// script is used up) or fails when the next entry is nullopt.
class Script {
 public:
  Script() = default;
  Script(std::initializer_list<std::optional<int64_t>> answers) : answers_(answers) {}
  // Moved only while no call is running.
  Script(Script&& o) noexcept : answers_(std::move(o.answers_)), limits_(std::move(o.limits_)) {}
  // A std::mutex can be neither copied nor moved, so the moves are written by hand and leave both
  // mutexes where they are.
  Script& operator=(Script&& o) noexcept {
    answers_ = std::move(o.answers_);
    limits_ = std::move(o.limits_);
    return *this;
  }
  // The limit is recorded before the answer is looked at, so failing calls and calls past the end
  // count too. Script{500, nullopt} gives 500, then "boom", then 0.
  base::Result<int64_t> Next(int limit) {
    std::lock_guard lk(mu_);
    limits_.push_back(limit);
    if (answers_.empty()) return int64_t{0};
    auto a = answers_.front();
    answers_.pop_front();
    if (!a) return base::Fail(base::Error("boom"));
    return *a;
  }
  // Returns a copy made under the lock, so a test may look while a janitor thread is still calling
  // Next.
  std::vector<int> Limits() const {
    std::lock_guard lk(mu_);
    return limits_;
  }
  size_t Calls() const { return Limits().size(); }

 private:
  mutable std::mutex mu_;
  std::deque<std::optional<int64_t>> answers_;
  std::vector<int> limits_;
};

// The time argument is ignored by the fakes; the tests steer them through the scripts alone.
class FakeInbox final : public GroupInboxRetentionStore {
 public:
  base::Result<int64_t> ExpirePending(const Context&, int64_t, int limit) override { return expire.Next(limit); }
  base::Result<int64_t> PurgeExpiredLifecycle(const Context&, int64_t, int limit) override { return purge.Next(limit); }
  Script expire, purge;
};

class FakeHome final : public GroupHomeRetentionStore {
 public:
  base::Result<ExpiryCounts> ExpirePendingHomeDeliveries(const Context&, int64_t, int limit) override {
    auto n = QEL_TRY(expire.Next(limit));
    // Three different multiples expose swapped fields: a scripted 3 becomes {3, 6, 9}, which the
    // log test expects as messages=3, outbox=6 and bodies=9.
    return ExpiryCounts{n, n * 2, n * 3};
  }
  base::Result<int64_t> PurgeExpiredHomeLifecycle(const Context&, int64_t, int limit) override {
    return purge.Next(limit);
  }
  Script expire, purge;
};

class FakeJoin final : public GroupJoinRetentionStore {
 public:
  base::Result<int64_t> ExpirePendingWelcomes(const Context&, int64_t, int limit) override {
    std::unique_lock lk(mu);
    // Counted before blocking, so Entered() == 1 tells the test that the task is already inside
    // this call.
    ++entered;
    cv.notify_all();
    // Waits on the flag without regard to the context, which lets a test hold the task beyond a
    // cancelled or expired Close.
    cv.wait(lk, [&] { return !hold; });
    lk.unlock();
    return expire.Next(limit);
  }
  base::Result<int64_t> Purge(const Context&, int64_t, int limit) override { return purge.Next(limit); }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  int Entered() {
    std::lock_guard lk(mu);
    return entered;
  }
  Script expire, purge;
  std::mutex mu;
  std::condition_variable cv;
  // A test may set this directly before the janitor starts; once the task runs, it is cleared
  // through Release, under mu.
  bool hold = false;
  int entered = 0;
};

std::string Captured(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

// The log lines without their time stamps.
std::vector<std::string> Lines(const std::string& captured) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < captured.size()) {
    size_t nl = captured.find('\n', start);
    // Without a final newline nl is npos, and substr cuts the resulting huge length down to the
    // rest of the text.
    std::string line = captured.substr(start, nl - start);
    out.push_back(line.size() > 20 ? line.substr(20) : line);
    // Needed to stop: npos + 1 wraps to 0 and would start again at the first line.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(RetentionJanitorTest, RetentionOutsideOneNanosecondToThirtyDaysIsThirtyDays) {
  using std::chrono::nanoseconds;
  const nanoseconds day = 24h;
  struct Case {
    nanoseconds in, want;
  };
  // Zero and negative values go to the upper limit, not to the nearest one. The pairs around the
  // limit show it is inclusive: 30 days stays, and one nanosecond more is cut back to 30 days.
  const std::vector<Case> cases = {
      {nanoseconds(0), 30 * day}, {-day, 30 * day}, {31 * day, 30 * day}, {30 * day + 1ns, 30 * day},
      {30 * day, 30 * day},       {day, day},       {1ns, 1ns},
  };
  for (const auto& c : cases) EXPECT_EQ(ClampRetention(c.in), c.want) << c.in.count();
  // The constructor has to apply the same clamp, so a configured 0 reads back as 30 days.
  RetentionJanitor j(nullptr, nanoseconds(0), {}, nullptr);
  EXPECT_EQ(j.retention(), 30 * day);
}

TEST(RetentionJanitorTest, StatementsInOrderWithTheirCutoffs) {
  // R, P and N told apart by value.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"dm_messages", {"1"}},
      {"friend_incoming", {"1"}},
      {"friend_outgoing", {"1"}},
      {"friend_receipts", {"1"}},
      {"mesh_friend_controls", {"3", "1"}},
      {"mesh_friend_control_ack_tombstones", {"2"}},
      {"mesh_friend_control_conflicts", {"2"}},
      {"mesh_ingress_outbox", {"2", "3"}},
      {"mesh_delivery_receipts", {"2", "3"}},
      {"mesh_delivery_envelopes", {"2"}},
      {"mesh_ingress_outbox_conflicts", {"2"}},
      {"mesh_envelope_conflicts", {"2"}},
      {"relay_events", {"1"}},
      {"dm_ack_tombstones", {"2"}},
      {"message_envelope_conflicts", {"1"}},
      {"mesh_catalog_conflicts", {"1"}},
      {"push_notify_outbox", {"1"}},
      {"api_sessions", {"3"}},
      {"challenges", {"3"}},
      {"mesh_profile_documents", {"3"}},
      {"group_v2_ingress_results", {"3"}},
      {"group_v2_home_migration_preparations", {"3"}},
  };
  for (bool group : {false, true}) {
    // With 1, 2 and 3 as cutoffs the bound arguments show which one was used and where: {"3", "1"}
    // means the third cutoff is $1 and the first is $2.
    auto got = RetentionCleanupStatements(1, 2, 3, group);
    // The two group tables come last, so the first 20 expected rows also serve the run without
    // groups. ASSERT stops before a wrong size could index past the table.
    ASSERT_EQ(got.size(), group ? 22u : 20u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].first);
      std::vector<std::string> args;
      for (const auto& a : got[i].args) args.push_back(a.text());
      // rfind from position 0 is a prefix test. The trailing space keeps mesh_ingress_outbox from
      // matching a statement on mesh_ingress_outbox_conflicts.
      EXPECT_EQ(args, want[i].second) << got[i].name;
      // Every statement deletes from the table it is named after.
      EXPECT_EQ(got[i].query.rfind("DELETE FROM " + got[i].name + " ", 0), 0u) << got[i].query;
    }
  }
  EXPECT_EQ(RetentionCleanupStatements(1, 2, 3, false)[16].query,
            "DELETE FROM push_notify_outbox WHERE terminal_at > 0 AND terminal_at <= $1");
}

TEST(RetentionJanitorTest, GroupStoreStepsRepeatWhileBatchesAreFullAndWrapErrors) {
  const Context ctx = Context::Background();
  // A missing store counts as success, not as an error.
  EXPECT_TRUE(RunGroupInboxRetention(ctx, nullptr, 0));
  EXPECT_TRUE(RunGroupHomeRetention(ctx, nullptr, 0));

  {
    FakeInbox in;
    // 500 and 501 both count as full batches; 499 is short and ends the step, so the fourth answer
    // stays unused and three limits are recorded.
    in.expire = Script{500, 501, 499, 500};
    in.purge = Script{12};
    EXPECT_TRUE(RunGroupInboxRetention(ctx, &in, 0));
    EXPECT_EQ(in.expire.Limits(), (std::vector<int>{500, 500, 500}));
    EXPECT_EQ(in.purge.Calls(), 1u);
  }
  {
    FakeInbox in;
    in.expire = Script{std::nullopt};
    auto st = RunGroupInboxRetention(ctx, &in, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "expire pending deliveries: boom");
    // A failed expiry step ends the run before anything is purged.
    EXPECT_EQ(in.purge.Calls(), 0u);
  }
  {
    FakeInbox in;
    // The empty expire script answers 0 and passes. The full first purge batch forces a second
    // call, whose failure must be wrapped as well.
    in.purge = Script{500, std::nullopt};
    auto st = RunGroupInboxRetention(ctx, &in, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "purge expired state: boom");
  }
  {
    // Never more than 100 calls per step.
    struct Endless final : GroupHomeRetentionStore {
      int calls = 0;
      base::Result<ExpiryCounts> ExpirePendingHomeDeliveries(const Context&, int64_t, int) override {
        ++calls;
        // Reports a full batch on all calls, so nothing but the cap can end the loop. The failing
        // purge below then proves that the next step still runs after the cap.
        return ExpiryCounts{500, 0, 0};
      }
      base::Result<int64_t> PurgeExpiredHomeLifecycle(const Context&, int64_t, int) override {
        return base::Fail(base::Error("boom"));
      }
    } endless;
    auto st = RunGroupHomeRetention(ctx, &endless, 0);
    EXPECT_EQ(endless.calls, 100);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "purge expired Home state: boom");
  }
  {
    FakeHome home;
    home.expire = Script{std::nullopt};
    auto st = RunGroupHomeRetention(ctx, &home, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "expire pending Home deliveries: boom");
  }
}

TEST(RetentionJanitorTest, GroupExpiryPassLogsCountsAndFailuresUntilShutdown) {
  // Builds fresh stores for one ExpireGroups pass and returns its log lines. The limits are joined
  // in the order join, Inbox, Home, whatever order the calls came in.
  auto run = [](Script joinExpire, Script inboxExpire, Script homeExpire, const Context& ctx,
                std::vector<int>* limits = nullptr) {
    auto join = std::make_shared<FakeJoin>();
    auto inbox = std::make_shared<FakeInbox>();
    auto home = std::make_shared<FakeHome>();
    join->expire = std::move(joinExpire);
    inbox->expire = std::move(inboxExpire);
    home->expire = std::move(homeExpire);
    RetentionJanitor j(nullptr, 24h, {nullptr, nullptr, home, inbox, join}, nullptr);
    std::string out = Captured([&] { j.ExpireGroups(ctx, 1'000); });
    if (limits) {
      *limits = join->expire.Limits();
      for (int l : inbox->expire.Limits()) limits->push_back(l);
      for (int l : home->expire.Limits()) limits->push_back(l);
    }
    return Lines(out);
  };

  std::vector<int> limits;
  // The join count of 4 leaves no log line. The full Inbox batch of 500 leads to a second call,
  // and both batches are logged separately.
  EXPECT_EQ(run(Script{4}, Script{500, 7}, Script{3}, Context::Background(), &limits),
            (std::vector<std::string>{"Group Inbox expiry: refs=500", "Group Inbox expiry: refs=7",
                                      "Group Home expiry: messages=3 bodies=9 outbox=6"}));
  EXPECT_EQ(limits, (std::vector<int>{100, 500, 500, 100}));

  // Passes that expire nothing stay silent.
  EXPECT_EQ(run(Script{}, Script{}, Script{}, Context::Background()), std::vector<std::string>{});

  // A failure in one store does not keep the next from running, and the Inbox batch that succeeded
  // is logged before the failure that follows it.
  EXPECT_EQ(run(Script{std::nullopt}, Script{500, std::nullopt}, Script{std::nullopt}, Context::Background()),
            (std::vector<std::string>{"Group join expiry failed: boom", "Group Inbox expiry: refs=500",
                                      "Group Inbox expiry failed: boom", "Group Home expiry failed: boom"}));

  Context ended = Context::Background().WithCancel();
  // With the context already cancelled, the same failures must leave no log line. The check covers
  // the log, not whether the stores were called.
  ended.Cancel();
  EXPECT_EQ(run(Script{std::nullopt}, Script{std::nullopt}, Script{std::nullopt}, ended), std::vector<std::string>{});
}

TEST(RetentionJanitorTest, CloseWaitsForTheGroupTaskOrGivesUpWithItsContext) {
  // No pool: retention passes do nothing; the Group task runs at once.
  auto join = std::make_shared<FakeJoin>();
  auto inbox = std::make_shared<FakeInbox>();
  // Set before Start, while no other thread can see the store.
  join->hold = true;
  {
    RetentionJanitor j(nullptr, 24h, {nullptr, nullptr, nullptr, inbox, join}, nullptr);
    ASSERT_TRUE(j.Start());
    // Close must not come before the task is blocked in the store, or there would be nothing for
    // it to wait for.
    ASSERT_TRUE(WaitUntil([&] { return join->Entered() == 1; }));

    // The task ignores its context while blocked: close gives up.
    auto st = j.Close(Context::Background().WithTimeout(20ms));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
    EXPECT_FALSE(j.Done());

    join->Release();
    // The earlier Close gave up waiting, yet its stop request still holds: once released, the task
    // ends without a second Close.
    ASSERT_TRUE(WaitUntil([&] { return j.Done(); }));
  }
  // The pass in progress finished its steps; no tick followed.
  EXPECT_EQ(join->Entered(), 1);
  // One Inbox call shows that the pass went on to the next store after the join step was released.
  EXPECT_EQ(inbox->expire.Calls(), 1u);

  // Without a pool there is no janitor at all.
  EXPECT_EQ(RetentionJanitor::NewRetentionJanitor(nullptr, 24h), nullptr);

  // Closing a running janitor ends both tasks.
  auto join2 = std::make_shared<FakeJoin>();
  RetentionJanitor j2(nullptr, 24h, {nullptr, nullptr, nullptr, nullptr, join2}, nullptr);
  ASSERT_TRUE(j2.Start());
  ASSERT_TRUE(WaitUntil([&] { return join2->Entered() == 1; }));
  // Nothing holds this task, so the long timeout is just a ceiling for slow machines.
  EXPECT_TRUE(j2.Close(Context::Background().WithTimeout(60s)));
  EXPECT_TRUE(j2.Done());
}

}  // namespace
}  // namespace qel::core
