/*
 * Checks the loop's passes, logging and shutdown with real threads. Each test's pass records
 * itself in a PassLog, and the test thread waits for a count there instead of sleeping, then
 * closes the loop and looks at the results. Hour-long intervals, or none, keep ticks out of the
 * tests about wakes and closing.
 */
#include "qel/base/worker/worker_loop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace qel::base {
namespace {

using namespace std::chrono_literals;

// Counts passes; lets a test wait for a count with a deadline.
class PassLog {
 public:
  int Record() {
    std::lock_guard lk(mu_);
    ++passes_;
    cv_.notify_all();
    return passes_;
  }
  bool WaitFor(int n, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    // The predicate is tested before sleeping, so a count reached before the call returns at once.
    return cv_.wait_for(lk, limit, [&] { return passes_ >= n; });
  }
  int Passes() {
    std::lock_guard lk(mu_);
    return passes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
};

TEST(BackgroundLoop, RunsAtStartThenOnEveryTick) {
  PassLog log;
  BackgroundLoop loop({.step = "tick pass failed", .interval = 5ms}, [&](const Context&) {
    log.Record();
    return Ok();
  });
  loop.Start();
  EXPECT_TRUE(log.WaitFor(4));
  EXPECT_TRUE(loop.Close(Context::Background().WithTimeout(30s)));
}

TEST(BackgroundLoop, FailedPassLogsOneLineAndCarriesOn) {
  testing::internal::CaptureStderr();
  PassLog log;
  BackgroundLoop loop({.step = "push outbox delivery cycle failed", .interval = 2ms}, [&](const Context&) -> Status {
    int n = log.Record();
    // Wrap puts its text in front, so the line reads "database: claim rows" after the step.
    if (n == 1) return Fail(Error("claim rows").Wrap("database"));
    if (n == 2) throw std::runtime_error("bad row");
    return Ok();
  });
  loop.Start();
  // Passes run one after another on one thread, so once the third is recorded the first two have
  // already logged their failures.
  ASSERT_TRUE(log.WaitFor(3));
  ASSERT_TRUE(loop.Close(Context::Background().WithTimeout(30s)));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" push outbox delivery cycle failed: database: claim rows\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" push outbox delivery cycle failed: internal error: bad row\n"), std::string::npos) << out;
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << out;
}

TEST(BackgroundLoop, WakesDuringAPassCoalesceIntoOnePass) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  PassLog log;
  BackgroundLoop loop({.step = "wake pass failed", .runAtStart = false}, [&](const Context&) {
    // Only the first pass blocks, which keeps the loop busy while the test makes its offers.
    if (log.Record() == 1) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    return Ok();
  });
  loop.Start();
  // With no interval and no pass at start, only a wake can begin a pass.
  loop.Wake();
  ASSERT_TRUE(log.WaitFor(1));
  // The wake that began the first pass was taken before it ran, so the first of these offers fills
  // the empty slot and the other four are dropped.
  for (int i = 0; i < 5; ++i) loop.Wake();  // first pass still running
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(log.WaitFor(2));
  // The five offers left one wake behind; none is pending now.
  ASSERT_TRUE(loop.Close(Context::Background().WithTimeout(30s)));
  EXPECT_EQ(log.Passes(), 2);
  EXPECT_FALSE(loop.wake_queue().Pending());
}

TEST(BackgroundLoop, SharedWakeQueueStartsAPass) {
  WakeQueue producer_side;
  PassLog log;
  BackgroundLoop loop(
      {.step = "shared", .interval = 1h, .runAtStart = false},
      [&](const Context&) {
        log.Record();
        return Ok();
      },
      producer_side);
  loop.Start();
  // Offered through the test's own copy, which shares the loop's slot; the first tick is an hour
  // away, so the pass must come from this wake.
  producer_side.Offer();
  EXPECT_TRUE(log.WaitFor(1));
  EXPECT_TRUE(loop.Close(Context::Background().WithTimeout(30s)));
}

TEST(BackgroundLoop, CloseCancelsARunningPassWithoutLoggingIt) {
  testing::internal::CaptureStderr();
  PassLog log;
  BackgroundLoop loop({.step = "long pass failed", .interval = 1h}, [&](const Context& ctx) -> Status {
    log.Record();
    // Blocks until Close cancels the context. The error returned next then meets a context that is
    // done, so RunPass does not log it.
    ctx.Wait();
    return Fail(*ctx.Err());
  });
  loop.Start();
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_TRUE(loop.Close(Context::Background().WithTimeout(30s)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log.Passes(), 1);
}

}  // namespace
}  // namespace qel::base
