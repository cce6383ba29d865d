#pragma once

// A one-slot wake queue that carries no value. Offer never blocks: while a
// wake is pending, further offers are dropped, so any number of offers
// between two takes coalesce into one wake. Copies share the same slot, so a
// registry can hold the queue of a waiter by value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "qel/base/context.hpp"

namespace qel::base {

class WakeSubscription;

class WakeQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  WakeQueue();

  // Puts a wake in the slot. True when the slot was empty; false when a wake
  // was already pending (this one is dropped).
  bool Offer() const;
  // Takes the pending wake, if any.
  bool TryTake() const;
  bool Pending() const;

  // Blocks until a wake is pending and takes it (true), or until the context
  // ends (false).
  bool Wait(const Context& ctx) const;
  // The same, giving up at `deadline` as well (false).
  bool WaitUntil(const Context& ctx, TimePoint deadline) const;

  // Waiting without a thread: calls fn once, when a wake becomes pending (at
  // once, on this thread, if one already is). The wake is not taken. fn runs
  // on the offering thread and must not block.
  [[nodiscard]] WakeSubscription OnWake(std::function<void()> fn) const;

  // Identity of the shared slot.
  const void* Id() const { return state_.get(); }
  friend bool operator==(const WakeQueue& a, const WakeQueue& b) { return a.state_ == b.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Removes its OnWake callback when destroyed or reset.
class WakeSubscription {
 public:
  WakeSubscription() = default;
  WakeSubscription(std::weak_ptr<WakeQueue::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  WakeSubscription(WakeSubscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  WakeSubscription& operator=(WakeSubscription&& o) noexcept;
  WakeSubscription(const WakeSubscription&) = delete;
  WakeSubscription& operator=(const WakeSubscription&) = delete;
  ~WakeSubscription() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<WakeQueue::State> state_;
  uint64_t id_ = 0;
};

}  // namespace qel::base

template <>
struct std::hash<qel::base::WakeQueue> {
  size_t operator()(const qel::base::WakeQueue& q) const noexcept { return std::hash<const void*>()(q.Id()); }
};
