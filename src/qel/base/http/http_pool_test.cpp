#include "qel/base/http/http_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait_until.hpp"

namespace qel::base::http {
namespace {

using testsupport::WaitUntil;

class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(HttpWorkerPoolTest, GrowsUnderBlockingLoadUpToCapThenQueues) {
  WorkerPool pool({.max_threads = 4, .keep_threads = 1, .idle_timeout = std::chrono::minutes(1)});
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 10; ++i) {
    pool.Submit([&] {
      ++started;
      gate.Wait();
      ++finished;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 4; }));
  EXPECT_EQ(pool.Threads(), 4u);
  EXPECT_EQ(pool.Queued(), 6u);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == 10; }));
  EXPECT_EQ(pool.Threads(), 4u);
}

TEST(HttpWorkerPoolTest, IdleThreadsAboveKeepEnd) {
  WorkerPool pool({.max_threads = 8, .keep_threads = 2, .idle_timeout = std::chrono::milliseconds(20)});
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      ++started;
      gate.Wait();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 6; }));
  EXPECT_EQ(pool.Threads(), 6u);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.Threads() == 2; }));
  // The pool still serves after shrinking.
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST(HttpWorkerPoolTest, ShutdownRunsQueuedTasksAndSurvivesThrowingOnes) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.max_threads = 1, .keep_threads = 1});
    Gate gate;
    pool.Submit([&] { gate.Wait(); });
    pool.Submit([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 5; ++i) pool.Submit([&] { ++ran; });
    gate.Open();
    pool.Shutdown();
    EXPECT_EQ(ran.load(), 5);
    // After shutdown a task runs on the caller.
    pool.Submit([&] { ++ran; });
    EXPECT_EQ(ran.load(), 6);
  }
}

}  // namespace
}  // namespace qel::base::http
