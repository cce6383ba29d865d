/*
 * Checks how a worker starts, closes and fails, using tasks that obey, ignore or never see their
 * context. The tasks report through local variables declared before the worker, so these outlive
 * its thread. Close's result shows whether the task ended or the caller's context ended first.
 */
#include "qel/base/worker/worker.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qel::base {
namespace {

using namespace std::chrono_literals;

TEST(Worker, CloseCancelsTheTaskAndWaitsForIt) {
  std::atomic<bool> saw_cancel = false;
  Worker w("test worker", [&](const Context& ctx) {
    ctx.Wait();
    saw_cancel = ctx.Err().has_value() && Is(*ctx.Err(), ErrCanceled);
  });
  w.Start();
  w.Start();  // idempotent
  ASSERT_TRUE(w.Close(Context::Background().WithTimeout(30s)));
  // Close returns Ok only after seeing done set, so this cannot race with the thread.
  EXPECT_TRUE(w.Done());
  EXPECT_TRUE(saw_cancel);
}

TEST(Worker, CloseGivesUpWithTheCallersContextError) {
  std::atomic<bool> release = false;
  Worker w("stubborn", [&](const Context&) {
    while (!release) std::this_thread::yield();
  });
  w.Start();
  Status s = w.Close(Context::Background().WithTimeout(1ms));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));

  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // Close may be called again after giving up; the task is still running, so this time the
  // cancelled context decides the error.
  s = w.Close(cancelled);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled));

  // The task ignores its context, so it must be released before w is destroyed: the destructor
  // joins without limit.
  release = true;
  EXPECT_TRUE(w.Close(Context::Background().WithTimeout(30s)));
}

TEST(Worker, NeverStartedClosesAtOnceAndNeverRuns) {
  bool ran = false;
  Worker w("idle", [&](const Context&) { ran = true; });
  EXPECT_TRUE(w.Close(Context::Background()));
  // The earlier Close marked the worker closed, so this launches no thread and ran can be a plain
  // bool.
  w.Start();
  EXPECT_TRUE(w.Close(Context::Background()));
  EXPECT_FALSE(ran);
}

TEST(Worker, EscapingExceptionIsLoggedAndEndsTheTask) {
  testing::internal::CaptureStderr();
  Worker w("exploding worker", [](const Context&) { throw std::runtime_error("boom"); });
  w.Start();
  ASSERT_TRUE(w.Close(Context::Background().WithTimeout(30s)));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" exploding worker: internal error: boom\n"), std::string::npos) << out;
}

TEST(Worker, DestructorStopsARunningTask) {
  std::atomic<bool> ended = false;
  {
    Worker w("scoped", [&](const Context& ctx) {
      ctx.Wait();
      ended = true;
    });
    w.Start();
  }
  // Leaving the scope cancelled the task and joined its thread, so the flag is already set.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qel::base
