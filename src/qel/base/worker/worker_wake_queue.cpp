#include "qel/base/worker/worker_wake_queue.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace qel::base {

struct WakeQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  uint64_t next_id = 1;
  // A waiter's queue has one or two watchers: a vector holds them in less.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
};

WakeQueue::WakeQueue() : state_(std::make_shared<State>()) {}

bool WakeQueue::Offer() const {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard lk(state_->mu);
    if (state_->pending) return false;
    state_->pending = true;
    cbs.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  // Outside the lock: a callback may take the wake or subscribe again.
  for (auto& [id, fn] : cbs) fn();
  return true;
}

bool WakeQueue::TryTake() const {
  std::lock_guard lk(state_->mu);
  bool had = state_->pending;
  state_->pending = false;
  return had;
}

bool WakeQueue::Pending() const {
  std::lock_guard lk(state_->mu);
  return state_->pending;
}

bool WakeQueue::Wait(const Context& ctx) const { return WaitUntil(ctx, TimePoint::max()); }

bool WakeQueue::WaitUntil(const Context& ctx, TimePoint deadline) const {
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // Registered before the lock is taken: OnCancel runs the callback at once
  // when the context is already cancelled, and the callback takes the lock.
  std::weak_ptr<State> weak = state_;
  CancelRegistration reg = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    }
  });
  std::unique_lock lk(state_->mu);
  while (!state_->pending) {
    if (ctx.Done()) return false;
    if (deadline == TimePoint::max()) {
      state_->cv.wait(lk);
    } else if (state_->cv.wait_until(lk, deadline) == std::cv_status::timeout && !state_->pending) {
      return false;
    }
  }
  state_->pending = false;
  return true;
}

WakeSubscription WakeQueue::OnWake(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->pending) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return WakeSubscription(state_, id);
    }
  }
  fn();
  return {};
}

WakeSubscription& WakeSubscription::operator=(WakeSubscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void WakeSubscription::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    std::erase_if(s->callbacks, [id = id_](const auto& cb) { return cb.first == id; });
  }
  id_ = 0;
  state_.reset();
}

}  // namespace qel::base
