#include "qel/base/context.hpp"

#include <map>

namespace qel::base {

struct Context::State : std::enable_shared_from_this<Context::State> {
  // Values chain (immutable once made).
  std::shared_ptr<State> value_parent;
  const ContextKey* key = nullptr;
  std::shared_ptr<const void> value;

  // Cancellation.
  std::shared_ptr<State> cancel_parent;  // keeps the chain alive for Err()
  std::optional<TimePoint> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  CancelRegistration parent_reg;

  void CancelNow() {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (canceled) return;
      canceled = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

  bool CanceledChain() {
    for (State* s = this; s; s = s->cancel_parent.get()) {
      std::lock_guard lk(s->mu);
      if (s->canceled) return true;
    }
    return false;
  }
};

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() { return Context(std::make_shared<State>()); }

static std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->value_parent = parent;
  child->cancel_parent = parent;
  child->deadline = parent->deadline;
  return child;
}

Context Context::WithCancel() const {
  auto child = NewChild(state_);
  std::weak_ptr<State> weak = child;
  child->parent_reg = Context(state_).OnCancel([weak] {
    if (auto c = weak.lock()) c->CancelNow();
  });
  return Context(child);
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context c = WithCancel();
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

Context Context::Detached() const {
  auto child = std::make_shared<State>();
  child->value_parent = state_;
  return Context(child);
}

Context Context::WithValueErased(const ContextKey& key, std::shared_ptr<const void> value) const {
  auto child = WithCancel();
  child.state_->key = &key;
  child.state_->value = std::move(value);
  return child;
}

const void* Context::FindValue(const ContextKey& key) const {
  for (State* s = state_.get(); s; s = s->value_parent.get()) {
    if (s->key == &key) return s->value.get();
  }
  return nullptr;
}

void Context::Cancel() const { state_->CancelNow(); }

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lk(state_->mu);
    if (state_->canceled) return Error(ErrCanceled);
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) return Error(ErrDeadlineExceeded);
  return std::nullopt;
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - std::chrono::steady_clock::now();
  if (left < Duration::zero()) left = Duration::zero();
  return left;
}

bool Context::SleepFor(Duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  bool hit_deadline = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    hit_deadline = true;
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait_until(lk, until, [&] { return state_->canceled; });
  if (state_->canceled) return false;
  if (hit_deadline && std::chrono::steady_clock::now() >= until) return false;
  return true;
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lk, *state_->deadline, [&] { return state_->canceled; });
  } else {
    state_->cv.wait(lk, [&] { return state_->canceled; });
  }
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  {
    std::unique_lock lk(state_->mu);
    if (!state_->canceled) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace qel::base
