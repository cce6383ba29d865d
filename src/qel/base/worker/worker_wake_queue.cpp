#include "qel/base/worker/worker_wake_queue.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "qel/base/sleeper.hpp"

namespace qel::base {

// Blocking waiters watch the queue as a parked request does (see
// Sleeper): the many queues of parked requests carry no condition variable.
struct WakeQueue::State {
  std::mutex mu;
  bool pending = false;
  uint64_t nextId = 1;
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
  // Shared with the callbacks, which may still run after this returns.
  auto sl = std::make_shared<Sleeper>();
  CancelRegistration reg = ctx.OnCancel([sl] { sl->Wake(); });
  for (;;) {
    if (TryTake()) return true;
    if (ctx.Done()) return false;
    // Called once, when a wake is (or already was) pending.
    WakeSubscription sub = OnWake([sl] { sl->Wake(); });
    std::unique_lock lk(sl->mu);
    if (deadline == TimePoint::max()) {
      sl->cv.wait(lk, [&] { return sl->woken; });
    } else if (!sl->cv.wait_until(lk, deadline, [&] { return sl->woken; })) {
      lk.unlock();
      return TryTake();
    }
    sl->woken = false;
  }
}

WakeSubscription WakeQueue::OnWake(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->pending) {
      uint64_t id = state_->nextId++;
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
