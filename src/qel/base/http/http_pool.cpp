#include "qel/base/http/http_pool.hpp"

#include <exception>

#include "qel/base/log.hpp"

namespace qel::base::http {

WorkerPool::WorkerPool(WorkerPoolOptions opts) : opts_(opts) {
  if (opts_.keep_threads == 0) opts_.keep_threads = std::max(1u, std::thread::hardware_concurrency());
  if (opts_.max_threads == 0) opts_.max_threads = 1;
  opts_.keep_threads = std::min(opts_.keep_threads, opts_.max_threads);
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

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::unique_lock lk(mu_);
    if (stop_) {
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        Logf("http: worker task failed: {}", e.what());
      }
      return;
    }
    queue_.push_back(std::move(task));
    // Idle threads already woken still count as idle until they take a task,
    // and started ones until they first look, so a burst wakes each idle one
    // once and starts only what keep allows.
    if (queue_.size() <= idle_ + starting_) {
      cv_.notify_one();
    } else if (LiveLocked() < opts_.keep_threads) {
      ReapLocked(done);
      try {
        Spawn();
      } catch (const std::exception& e) {
        Logf("http: worker pool cannot start a thread: {}", e.what());
      }
    } else {
      if (idle_ > 0) cv_.notify_one();
      supervisor_cv_.notify_one();
    }
    if (LiveLocked() == 0) {
      // Not even one thread: run here rather than never.
      auto t = std::move(queue_.back());
      queue_.pop_back();
      lk.unlock();
      t();
      return;
    }
  }
  for (auto& t : done) t.join();
}

void WorkerPool::Supervise() {
  std::vector<std::thread> done;
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (queue_.empty() || LiveLocked() >= opts_.max_threads) {
      supervisor_cv_.wait(lk);
      continue;
    }
    if (idle_ > 0 || starting_ > 0) {
      // Someone is about to take the work; look again shortly.
      supervisor_cv_.wait_for(lk, opts_.grow_interval);
      continue;
    }
    uint64_t seen = taken_;
    // A full interval, whatever Submit signals meanwhile.
    auto until = std::chrono::steady_clock::now() + opts_.grow_interval;
    while (!stop_ && supervisor_cv_.wait_until(lk, until) == std::cv_status::no_timeout) {
    }
    if (stop_) break;
    // Work waited a whole interval and nothing was taken: every thread is
    // blocked. One more thread, then look again.
    if (!queue_.empty() && taken_ == seen && idle_ == 0 && starting_ == 0 && LiveLocked() < opts_.max_threads) {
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
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    while (queue_.empty() && !stop_) {
      ++idle_;
      auto st = cv_.wait_for(lk, opts_.idle_timeout);
      --idle_;
      if (st == std::cv_status::timeout && queue_.empty() && !stop_ && LiveLocked() > opts_.keep_threads) {
        retired_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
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
  }
}

void WorkerPool::Shutdown() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    all.swap(threads_);
    retired_.clear();
  }
  cv_.notify_all();
  supervisor_cv_.notify_all();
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
  return queue_.size();
}

}  // namespace qel::base::http
