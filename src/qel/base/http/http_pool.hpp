#pragma once

// Bounded elastic worker pool for HTTP handlers and park continuations.
//
// Up to keep_threads start on demand, one per task that finds no idle
// thread. Beyond that the pool grows only under blocking load: while tasks
// wait and none has been taken for grow_interval (every thread is blocked,
// on PostgreSQL or an outbound call), a supervisor adds one thread, up to
// max_threads; past the cap tasks queue (FIFO). A burst of quick tasks
// therefore does not grow the pool. Threads above keep_threads that stay
// idle for idle_timeout end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::base::http {

struct WorkerPoolOptions {
  size_t max_threads = 256;
  size_t keep_threads = 0;  // 0: the number of cores
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::microseconds grow_interval{1'000};
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions opts = {});
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never blocks. An exception from a task is logged and swallowed. After
  // Shutdown the task runs on the calling thread.
  void Submit(std::function<void()> task);

  // Runs every queued task, then joins all threads. Idempotent.
  void Shutdown();

  size_t Threads() const;
  size_t Idle() const;
  size_t Queued() const;

 private:
  void Spawn();  // mu_ held
  void Run();
  void Supervise();
  void ReapLocked(std::vector<std::thread>& out);
  size_t LiveLocked() const { return threads_.size() - retired_.size(); }

  WorkerPoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable supervisor_cv_;
  std::thread supervisor_;
  std::deque<std::function<void()>> queue_;
  uint64_t taken_ = 0;  // tasks taken so far: progress
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> retired_;
  size_t idle_ = 0;
  size_t starting_ = 0;  // spawned, not yet looking for work
  bool stop_ = false;
};

}  // namespace qel::base::http
