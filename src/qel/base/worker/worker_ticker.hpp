#pragma once

// A periodic tick that never queues more than one pending pass. Ticks fall at
// start + k * interval; a waiter that was busy across several of them gets
// one tick at once and the rest are dropped, so a slow pass never builds up a
// backlog. Not thread-safe: one waiter owns a ticker.

#include <chrono>

#include "qel/base/context.hpp"
#include "qel/base/worker/worker_wake_queue.hpp"

namespace qel::base {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  enum class Event { kTick, kWake, kDone };

  // The first tick falls one interval from now. The interval must be positive.
  explicit Ticker(Duration interval);

  // Waits for the next tick, a wake on `wake` (when given) or the end of the
  // context, whichever comes first. A wake does not move the tick schedule.
  Event Wait(const Context& ctx, const WakeQueue* wake = nullptr);

  Duration interval() const { return interval_; }
  // When the next tick falls.
  Clock::time_point next() const { return next_; }

 private:
  Duration interval_;
  Clock::time_point next_;
};

}  // namespace qel::base
