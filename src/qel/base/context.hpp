#pragma once

// Request and task contexts: cancellation, deadline and request values.
// A Context is a cheap handle; children see their parent's cancellation,
// never the reverse. Detached() keeps the values but drops cancellation and
// deadline, for writes that must finish after the request is gone.
//
// Background(), WithCancel(), WithDeadline(), WithTimeout() and Detached()
// make contexts that own a cancellation: Cancel() on them ends them and
// their descendants. A WithValue() context shares its parent's: it ends
// with it, its OnCancel registers on the nearest ancestor that owns one,
// and it cannot be cancelled by itself (Cancel() on it aborts).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qel/base/error.hpp"

namespace qel::base {

class Context;

// Keys of request values: the address of a static object.
struct ContextKey {
  const char* name;
};

class CancelRegistration;

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that can be cancelled by Cancel() on it (or any ancestor).
  Context WithCancel() const;
  // A child whose deadline is the earlier of its parent's and the given one.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Duration timeout) const;
  // Same values, no cancellation, no deadline.
  Context Detached() const;
  // A child carrying one more value; it shares this context's cancellation.
  template <class T>
  Context WithValue(const ContextKey& key, T value) const {
    return WithValueErased(key, std::make_shared<const T>(std::move(value)));
  }
  template <class T>
  const T* Value(const ContextKey& key) const {
    return static_cast<const T*>(FindValue(key));
  }

  // Cancels this context and every descendant. Idempotent. Only for a
  // context that owns its cancellation (not one made by WithValue).
  void Cancel() const;

  // Nothing while live; ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (nullopt: none).
  std::optional<Duration> Remaining() const;

  // Sleeps up to `d`; returns false early when the context ends.
  bool SleepFor(Duration d) const;
  // Blocks until cancelled or the deadline passes.
  void Wait() const;

  // Runs fn once when this context is cancelled (at once if it already is).
  // A WithValue context registers on the ancestor whose cancellation it
  // shares: its own stays as small as its value.
  // Deadlines do not call it; waiters check Remaining() themselves.
  // The callback runs on the cancelling thread and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context WithValueErased(const ContextKey& key, std::shared_ptr<const void> value) const;
  const void* FindValue(const ContextKey& key) const;

  std::shared_ptr<State> state_;
  friend class CancelRegistration;
};

// Removes its callback when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<Context::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

}  // namespace qel::base
