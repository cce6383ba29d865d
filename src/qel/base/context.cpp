#include "qel/base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "qel/base/sleeper.hpp"

namespace qel::base {

namespace {

// What a context needs to be cancelled on its own: made when first needed
// (Cancel, OnCancel, a wait, a cancellable child). A context that only
// carries a value never makes one: it is cancelled with its nearest
// ancestor that owns a cancellation, and registers there.
struct Signal {
  std::mutex mu;
  bool canceled = false;
  uint64_t nextId = 1;
  // A base context holds one per live request: removal must stay cheap.
  std::map<uint64_t, std::function<void()>> callbacks;
  CancelRegistration parentReg;  // cancelled with the parent
};

}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  // Values and cancellation come from the parent; a detached context takes
  // only its values.
  std::shared_ptr<State> parent;
  bool detached = false;
  bool valueOnly = false;  // made by WithValue: shares its parent's cancellation
  const ContextKey* key = nullptr;
  std::shared_ptr<const void> value;
  std::optional<TimePoint> deadline;
  std::atomic<Signal*> signal{nullptr};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { delete signal.load(std::memory_order_acquire); }

  std::shared_ptr<State> Cancellable() const { return detached ? nullptr : parent; }

  // The context whose cancellation this one shares: itself unless it only
  // carries a value.
  State& Owner() {
    State* s = this;
    while (s->valueOnly) s = s->parent.get();
    return *s;
  }

  Signal& Sig() {
    if (Signal* s = signal.load(std::memory_order_acquire)) return *s;
    auto fresh = std::make_unique<Signal>();
    Signal* expected = nullptr;
    if (!signal.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *expected;
    Signal* mine = fresh.release();
    // Registered after the signal is visible: a parent cancelled meanwhile
    // runs the callback at once.
    if (auto p = Cancellable()) {
      std::weak_ptr<State> weak = weak_from_this();
      mine->parentReg = Context(p).OnCancel([weak] {
        if (auto c = weak.lock()) c->CancelNow();
      });
    }
    return *mine;
  }

  void CancelNow() {
    Signal& s = Sig();
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(s.mu);
      if (s.canceled) return;
      s.canceled = true;
      cbs.swap(s.callbacks);
    }
    for (auto& [id, fn] : cbs) fn();
  }

  // Without a signal of its own a context is cancelled exactly when its
  // nearest ancestor with one is.
  bool Canceled() const {
    for (const State* s = this; s;) {
      if (Signal* g = s->signal.load(std::memory_order_acquire)) {
        std::lock_guard lk(g->mu);
        return g->canceled;
      }
      if (s->detached) return false;
      s = s->parent.get();
    }
    return false;
  }

  void Remove(uint64_t id) {
    Signal* g = signal.load(std::memory_order_acquire);
    if (!g) return;
    std::lock_guard lk(g->mu);
    g->callbacks.erase(id);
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
  if (auto s = state_.lock()) s->Remove(id_);
  id_ = 0;
  state_.reset();
}

Context Context::Background() { return Context(std::make_shared<State>()); }

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  return child;
}

}  // namespace

Context Context::WithCancel() const {
  auto child = NewChild(state_);
  child->Sig();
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
  child->parent = state_;
  child->detached = true;
  return Context(child);
}

Context Context::WithValueErased(const ContextKey& key, std::shared_ptr<const void> value) const {
  auto child = NewChild(state_);
  child->valueOnly = true;
  child->key = &key;
  child->value = std::move(value);
  return Context(child);
}

const void* Context::FindValue(const ContextKey& key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == &key) return s->value.get();
  }
  return nullptr;
}

void Context::Cancel() const {
  if (state_->valueOnly) {
    // Registrations made through it live on an ancestor: cancelling it on
    // its own would skip them. A caller that needs this wants WithCancel.
    std::fputs("qel: Cancel() on a context made by WithValue; cancel its parent or a WithCancel child\n", stderr);
    std::abort();
  }
  state_->CancelNow();
}

std::optional<Error> Context::Err() const {
  if (state_->Canceled()) return Error(ErrCanceled);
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
  auto sl = std::make_shared<Sleeper>();
  auto reg = OnCancel([sl] { sl->Wake(); });
  std::unique_lock lk(sl->mu);
  sl->cv.wait_until(lk, until, [&] { return sl->woken; });
  if (sl->woken) return false;
  if (hit_deadline && std::chrono::steady_clock::now() >= until) return false;
  return true;
}

void Context::Wait() const {
  auto sl = std::make_shared<Sleeper>();
  auto reg = OnCancel([sl] { sl->Wake(); });
  std::unique_lock lk(sl->mu);
  if (state_->deadline) {
    sl->cv.wait_until(lk, *state_->deadline, [&] { return sl->woken; });
  } else {
    sl->cv.wait(lk, [&] { return sl->woken; });
  }
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  State& owner = state_->Owner();
  Signal& s = owner.Sig();
  {
    std::unique_lock lk(s.mu);
    if (!s.canceled) {
      uint64_t id = s.nextId++;
      s.callbacks.emplace(id, std::move(fn));
      return CancelRegistration(owner.weak_from_this(), id);
    }
  }
  fn();
  return {};
}

}  // namespace qel::base
