#pragma once

// Bounded elastic worker pool for HTTP handlers and park continuations.
//
// keep_threads start with the pool and stay. Beyond them the pool grows
// only under blocking load: while tasks
// wait and none has been taken for grow_interval (every thread is blocked,
// on PostgreSQL or an outbound call), a supervisor adds one thread, up to
// max_threads; past the cap tasks queue. A burst of quick tasks therefore
// does not grow the pool. Threads above keep_threads that stay idle for
// idle_timeout end.
//
// Threads blocked in the database (see DatabaseWait) do not make the pool
// grow: it grows only while fewer than half its threads, and fewer than
// database_threads (the database pool's size), are in the database.
//
// Tasks may carry a key (the client they serve). Waiting tasks are taken
// round robin across keys, keys with no task running first, and at most
// per_key_threads tasks of one key run at once, so that clients whose
// requests are blocked (queued on a lock, say) cannot hold every thread
// while another client waits. Unkeyed tasks share one key without a limit.
// A woken continuation (SubmitFirst) is taken before any of them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::base::http {

struct WorkerPoolOptions {
  size_t maxThreads = 256;
  size_t keepThreads = 0;  // 0: the CPUs this process may run on
  std::chrono::milliseconds idleTimeout{30'000};
  std::chrono::microseconds growInterval{1'000};
  size_t databaseThreads = 0;  // 0: no bound
  size_t perKeyThreads = 0;    // 0: no bound
  // Waiting tasks TrySubmit still takes; 0: no bound.
  size_t maxQueued = 0;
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
  // The same for a task serving `key` (empty: unkeyed).
  void Submit(std::string_view key, std::function<void()> task);
  // Submit, unless max_queued tasks already wait: then false, and the task
  // is dropped unrun.
  bool TrySubmit(std::string_view key, std::function<void()>& task);
  // Submit ahead of the key's waiting tasks, and the key ahead of the keys
  // waiting for their turn (a woken long-poll: short, and not to wait behind
  // a flood). The per-key limit still holds.
  void SubmitFirst(std::string_view key, std::function<void()> task);

  // Runs every queued task, then joins all threads. Idempotent.
  void Shutdown();

  size_t Threads() const;
  size_t Idle() const;
  size_t Queued() const;
  // Threads of this pool blocked in the database now.
  size_t InDatabase() const { return inDatabase_.load(std::memory_order_relaxed); }

 private:
  using Task = std::function<void()>;
  // The waiting tasks of one key and how many of its tasks run.
  struct Lane {
    std::deque<Task> tasks;
    size_t running = 0;
    bool listedIdle = false;  // in ready_idle_
    bool listedBusy = false;  // in ready_busy_
  };

  void Spawn();  // mu_ held
  void Run();
  void Supervise();
  void ReapLocked(std::vector<std::thread>& out);
  size_t LiveLocked() const { return threads_.size() - retired_.size(); }
  // Tasks of the lane that may start now.
  size_t Startable(const std::string& key, const Lane& l) const;
  // Call before and after changing a lane: keeps runnable_ and ready_ true.
  void Unaccount(const std::string& key, const Lane& l);
  void Account(const std::string& key, Lane& l);
  // Takes the next task round robin; mu_ held, runnable_ > 0.
  std::pair<std::string, Task> TakeLocked();
  std::pair<std::string, Task> TakeFrom(std::string key, Lane& l);
  void FinishLocked(const std::string& key);
  bool MayGrowLocked() const;
  void Enqueue(std::unique_lock<std::mutex>& lk, std::string_view key, Task task, bool first);

  WorkerPoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable supervisorCv_;
  std::thread supervisor_;
  std::unordered_map<std::string, Lane> lanes_;
  // Lanes that may start a task, in turn: first those with none running
  // (when listed), then the others.
  std::deque<std::string> readyIdle_;
  std::deque<std::string> readyBusy_;
  std::deque<std::string> woken_;  // keys whose lane starts with a woken task
  size_t queued_ = 0;              // tasks waiting
  size_t runnable_ = 0;            // waiting tasks that may start now
  std::atomic<size_t> inDatabase_{0};
  uint64_t taken_ = 0;  // tasks taken so far: progress
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> retired_;
  size_t idle_ = 0;
  size_t starting_ = 0;  // spawned, not yet looking for work
  bool stop_ = false;
};

}  // namespace qel::base::http
