#include "qel/base/http/http_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "qel/base/log.hpp"
#include "qel/base/worker/worker_blocking.hpp"
#include "qel/base/worker/worker_cpus.hpp"

namespace qel::base::http {

WorkerPool::WorkerPool(WorkerPoolOptions opts) : opts_(opts) {
  if (opts_.keepThreads == 0) opts_.keepThreads = UsableCpus();
  if (opts_.maxThreads == 0) opts_.maxThreads = 1;
  opts_.keepThreads = std::min(opts_.keepThreads, opts_.maxThreads);
  // The kept threads start with the pool: started on demand they came with
  // the first burst of requests (the handlers that run before 10,000 polls
  // park started one per CPU), and stayed.
  {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < opts_.keepThreads; ++i) Spawn();
  }
  supervisor_ = std::thread([this] { Supervise(); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto id : retired_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  retired_.clear();
}

void WorkerPool::Spawn() {
  std::thread t([this] { Run(); });
  ++starting_;
  auto id = t.get_id();
  threads_.emplace(id, std::move(t));
}

size_t WorkerPool::Startable(const std::string& key, const Lane& l) const {
  if (key.empty() || opts_.perKeyThreads == 0) return l.tasks.size();
  if (l.running >= opts_.perKeyThreads) return 0;
  return std::min(l.tasks.size(), opts_.perKeyThreads - l.running);
}

void WorkerPool::Unaccount(const std::string& key, const Lane& l) { runnable_ -= Startable(key, l); }

void WorkerPool::Account(const std::string& key, Lane& l) {
  size_t n = Startable(key, l);
  runnable_ += n;
  if (n == 0 || l.listedIdle) return;
  if (l.running == 0) {
    l.listedIdle = true;
    readyIdle_.push_back(key);
  } else if (!l.listedBusy) {
    l.listedBusy = true;
    readyBusy_.push_back(key);
  }
}

std::pair<std::string, WorkerPool::Task> WorkerPool::TakeLocked() {
  // Woken continuations first, each at the front of its lane; a key at its
  // limit keeps the task for its ordinary turn.
  while (!woken_.empty()) {
    std::string key = std::move(woken_.front());
    woken_.pop_front();
    auto it = lanes_.find(key);
    if (it == lanes_.end() || Startable(key, it->second) == 0) continue;
    return TakeFrom(std::move(key), it->second);
  }
  for (;;) {
    const bool idle_turn = !readyIdle_.empty();
    auto& line = idle_turn ? readyIdle_ : readyBusy_;
    std::string key = std::move(line.front());
    line.pop_front();
    auto it = lanes_.find(key);
    if (it == lanes_.end()) continue;
    Lane& l = it->second;
    if (idle_turn) {
      l.listedIdle = false;
    } else {
      l.listedBusy = false;
      if (l.listedIdle) continue;  // its turn comes sooner in the other line
    }
    if (Startable(key, l) == 0) continue;  // stale turn
    return TakeFrom(std::move(key), l);
  }
}

std::pair<std::string, WorkerPool::Task> WorkerPool::TakeFrom(std::string key, Lane& l) {
  Unaccount(key, l);
  Task task = std::move(l.tasks.front());
  l.tasks.pop_front();
  --queued_;
  ++l.running;
  // Back to the end of the line: one turn per key.
  Account(key, l);
  return {std::move(key), std::move(task)};
}

void WorkerPool::FinishLocked(const std::string& key) {
  auto it = lanes_.find(key);
  if (it == lanes_.end()) return;
  Lane& l = it->second;
  Unaccount(key, l);
  --l.running;
  if (l.running == 0 && l.tasks.empty()) {
    lanes_.erase(it);
    return;
  }
  Account(key, l);
}

bool WorkerPool::MayGrowLocked() const {
  size_t live = LiveLocked();
  if (live >= opts_.maxThreads) return false;
  if (opts_.databaseThreads == 0) return true;
  // While half the threads or more are in the database, the database is what
  // holds the work up (or the CPU is short): more threads would only queue
  // there. Threads blocked elsewhere (outbound calls) still add threads.
  size_t in_db = inDatabase_.load(std::memory_order_relaxed);
  return in_db < opts_.databaseThreads && 2 * in_db < live;
}

void WorkerPool::Submit(std::function<void()> task) { Submit(std::string_view(), std::move(task)); }

void WorkerPool::Submit(std::string_view key, std::function<void()> task) {
  std::unique_lock lk(mu_);
  Enqueue(lk, key, std::move(task), false);
}

void WorkerPool::SubmitFirst(std::string_view key, std::function<void()> task) {
  std::unique_lock lk(mu_);
  Enqueue(lk, key, std::move(task), true);
}

bool WorkerPool::TrySubmit(std::string_view key, std::function<void()>& task) {
  std::unique_lock lk(mu_);
  if (!stop_ && opts_.maxQueued != 0 && queued_ >= opts_.maxQueued) return false;
  Enqueue(lk, key, std::move(task), false);
  return true;
}

void WorkerPool::Enqueue(std::unique_lock<std::mutex>& lk, std::string_view key, Task task, bool first) {
  std::vector<std::thread> done;
  {
    if (stop_) {
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        Logf("http: worker task failed: {}", e.what());
      }
      return;
    }
    std::string k(key);
    Lane& lane = lanes_[k];
    Unaccount(k, lane);
    if (first) {
      lane.tasks.push_front(std::move(task));
      woken_.push_back(k);
    } else {
      lane.tasks.push_back(std::move(task));
    }
    ++queued_;
    Account(k, lane);
    if (runnable_ == 0) return;  // its key is at its limit: it waits its turn
    // Idle threads already woken still count as idle until they take a task,
    // and started ones until they first look, so a burst wakes each idle one
    // once and starts only what keep allows.
    if (runnable_ <= idle_ + starting_) {
      cv_.notify_one();
    } else if (LiveLocked() < opts_.keepThreads) {
      ReapLocked(done);
      try {
        Spawn();
      } catch (const std::exception& e) {
        Logf("http: worker pool cannot start a thread: {}", e.what());
      }
    } else {
      if (idle_ > 0) cv_.notify_one();
      supervisorCv_.notify_one();
    }
    if (LiveLocked() == 0) {
      // Not even one thread: run here rather than never.
      auto [tk, t] = TakeLocked();
      lk.unlock();
      t();
      lk.lock();
      FinishLocked(tk);
    }
  }
  lk.unlock();
  for (auto& t : done) t.join();
}

void WorkerPool::Supervise() {
  std::vector<std::thread> done;
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (runnable_ == 0 || LiveLocked() >= opts_.maxThreads) {
      supervisorCv_.wait(lk);
      continue;
    }
    if (!MayGrowLocked()) {
      // Enough threads wait in the database; look again shortly.
      supervisorCv_.wait_for(lk, opts_.growInterval * 10);
      continue;
    }
    if (idle_ > 0 || starting_ > 0) {
      // Someone is about to take the work; look again shortly.
      supervisorCv_.wait_for(lk, opts_.growInterval);
      continue;
    }
    uint64_t seen = taken_;
    // A full interval, whatever Submit signals meanwhile.
    auto until = std::chrono::steady_clock::now() + opts_.growInterval;
    while (!stop_ && supervisorCv_.wait_until(lk, until) == std::cv_status::no_timeout) {
    }
    if (stop_) break;
    // Work waited a whole interval and nothing was taken: every thread is
    // blocked. One more thread, then look again.
    if (runnable_ > 0 && taken_ == seen && idle_ == 0 && starting_ == 0 && MayGrowLocked()) {
      ReapLocked(done);
      try {
        Spawn();
      } catch (const std::exception& e) {
        Logf("http: worker pool cannot start a thread: {}", e.what());
      }
      lk.unlock();
      for (auto& t : done) t.join();
      done.clear();
      lk.lock();
    }
  }
}

void WorkerPool::Run() {
  pthread_setname_np(pthread_self(), "qel-worker");
  DatabaseWait::CountOn(&inDatabase_);
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    while (runnable_ == 0 && !stop_) {
      ++idle_;
      auto st = cv_.wait_for(lk, opts_.idleTimeout);
      --idle_;
      if (st == std::cv_status::timeout && runnable_ == 0 && !stop_ && LiveLocked() > opts_.keepThreads) {
        retired_.push_back(std::this_thread::get_id());
        DatabaseWait::CountOn(nullptr);
        return;
      }
    }
    if (runnable_ == 0) break;  // stopping and drained
    auto [key, task] = TakeLocked();
    ++taken_;
    // More startable work and an idle thread: pass the word on.
    if (runnable_ > 0 && idle_ > 0) cv_.notify_one();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      Logf("http: worker task failed: {}", e.what());
    } catch (...) {
      LogLine("http: worker task failed: unknown exception");
    }
    task = nullptr;  // captured state dies on the worker, not under the lock
    lk.lock();
    FinishLocked(key);
    // A key below its limit again may let a waiting task start.
    if (runnable_ > 0 && idle_ > 0) cv_.notify_one();
  }
  DatabaseWait::CountOn(nullptr);
}

void WorkerPool::Shutdown() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Every waiting task runs before the threads end, whatever its key.
    opts_.perKeyThreads = 0;
    runnable_ = 0;
    readyIdle_.clear();
    readyBusy_.clear();
    woken_.clear();
    for (auto& [key, lane] : lanes_) {
      lane.listedIdle = lane.listedBusy = false;
      Account(key, lane);
    }
    all.swap(threads_);
    retired_.clear();
  }
  cv_.notify_all();
  supervisorCv_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  for (auto& [id, t] : all) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return LiveLocked();
}

size_t WorkerPool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lk(mu_);
  return queued_;
}

}  // namespace qel::base::http
