#include "qel/base/http/http_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/base/worker/worker_blocking.hpp"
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
  WorkerPool pool({.maxThreads = 4, .keepThreads = 1, .idleTimeout = std::chrono::minutes(1)});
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
  WorkerPool pool({.maxThreads = 8, .keepThreads = 2, .idleTimeout = std::chrono::milliseconds(20)});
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

// One key's tasks run on at most per_key_threads threads; the others wait
// without a thread while other keys take their turns, and all run in the end
// (also those still waiting at shutdown).
TEST(HttpWorkerPoolTest, KeysTakeTurnsWithinTheirLimit) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.maxThreads = 4, .keepThreads = 4, .perKeyThreads = 2});
    Gate gate;
    std::atomic<int> flood_running{0}, flood_max{0};
    for (int i = 0; i < 8; ++i) {
      pool.Submit("flood", [&] {
        int now = ++flood_running;
        for (int seen = flood_max.load(); now > seen && !flood_max.compare_exchange_weak(seen, now);) {
        }
        gate.Wait();
        --flood_running;
        ++ran;
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return flood_running.load() == 2; }));
    EXPECT_EQ(pool.Queued(), 6u);
    // Other keys and unkeyed tasks still run while the flood is stuck.
    std::atomic<int> others{0};
    pool.Submit("other", [&] { ++others; });
    pool.Submit([&] { ++others; });
    ASSERT_TRUE(WaitUntil([&] { return others.load() == 2; }));
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return ran.load() >= 4; }));
    pool.Shutdown();
    EXPECT_EQ(flood_max.load(), 2);
  }
  EXPECT_EQ(ran.load(), 8);
}

// A client with nothing running goes before clients whose requests already
// hold threads, however many of theirs wait.
// Tasks that note their name as they start, then wait for a go.
class Recorder {
 public:
  std::function<void()> Task(std::string name) {
    return [this, name] {
      {
        std::lock_guard lk(mu_);
        order_.push_back(name);
      }
      go_.acquire();
    };
  }
  size_t Ran() {
    std::lock_guard lk(mu_);
    return order_.size();
  }
  std::vector<std::string> Order() {
    std::lock_guard lk(mu_);
    return order_;
  }
  void Go(int n) { go_.release(n); }

 private:
  std::counting_semaphore<64> go_{0};
  std::mutex mu_;
  std::vector<std::string> order_;
};

TEST(HttpWorkerPoolTest, AClientWithNothingRunningGoesFirst) {
  WorkerPool pool({.maxThreads = 2, .keepThreads = 2});
  Recorder rec;
  for (int i = 0; i < 6; ++i) pool.Submit("flood", rec.Task("flood"));
  ASSERT_TRUE(WaitUntil([&] { return rec.Ran() == 2; }));
  pool.Submit("other", rec.Task("other"));
  rec.Go(1);
  ASSERT_TRUE(WaitUntil([&] { return rec.Ran() == 3; }));
  EXPECT_EQ(rec.Order()[2], "other");
  rec.Go(10);
  ASSERT_TRUE(WaitUntil([&] { return rec.Ran() == 7; }));
}

// A woken long-poll goes ahead of handlers waiting from other clients and of
// its own client's; a full queue refuses handlers, never continuations.
TEST(HttpWorkerPoolTest, WokenGoesFirstAndAFullQueueRefusesHandlers) {
  WorkerPool pool({.maxThreads = 1, .keepThreads = 1, .maxQueued = 3});
  Recorder rec;
  pool.Submit("a", rec.Task("running"));
  ASSERT_TRUE(WaitUntil([&] { return rec.Ran() == 1; }));
  for (auto [key, name] : {std::pair{"a", "a1"}, {"b", "b1"}, {"c", "c1"}}) {
    auto t = rec.Task(name);
    EXPECT_TRUE(pool.TrySubmit(key, t)) << name;
  }
  auto refused = rec.Task("refused");
  EXPECT_FALSE(pool.TrySubmit("d", refused));
  pool.SubmitFirst("c", rec.Task("woken"));  // beyond the bound: still taken
  pool.Submit("e", rec.Task("continuation"));
  EXPECT_EQ(pool.Queued(), 5u);
  rec.Go(10);
  ASSERT_TRUE(WaitUntil([&] { return rec.Ran() == 6; }));
  EXPECT_EQ(rec.Order(), (std::vector<std::string>{"running", "woken", "b1", "c1", "continuation", "a1"}));
}

// Threads blocked in the database do not grow the pool (more would only
// queue there); threads blocked elsewhere (an outbound call) still do.
TEST(HttpWorkerPoolTest, DatabaseWaitsDoNotGrowThePool) {
  WorkerPool pool({.maxThreads = 8,
                   .keepThreads = 2,
                   .idleTimeout = std::chrono::minutes(1),
                   .growInterval = std::chrono::microseconds(200),
                   .databaseThreads = 16});
  Gate db, outbound;
  std::atomic<int> in_db{0}, out{0};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      DatabaseWait waiting;
      ++in_db;
      db.Wait();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return in_db.load() == 2 && pool.InDatabase() == 2; }));
  // Many grow intervals pass: no thread is added.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(pool.Threads(), 2u);
    std::this_thread::yield();
  }
  db.Open();
  ASSERT_TRUE(WaitUntil([&] { return in_db.load() == 6 && pool.InDatabase() == 0; }));
  for (int i = 0; i < 4; ++i) {
    pool.Submit([&] {
      ++out;
      outbound.Wait();
    });
  }
  // Four tasks blocked outside the database all run: the pool grew for
  // them. On a busy machine a slow start can let the supervisor add one
  // more before the queue empties, so only the floor is exact.
  ASSERT_TRUE(WaitUntil([&] { return out.load() == 4; }));
  EXPECT_GE(pool.Threads(), 4u);
  outbound.Open();
}

TEST(HttpWorkerPoolTest, ShutdownRunsQueuedTasksAndSurvivesThrowingOnes) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.maxThreads = 1, .keepThreads = 1});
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
