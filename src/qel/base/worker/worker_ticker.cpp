#include "qel/base/worker/worker_ticker.hpp"

namespace qel::base {

Ticker::Ticker(Duration interval) : interval_(interval), next_(Clock::now() + interval) {
  if (interval_ <= Duration::zero()) interval_ = Duration(1);
}

Ticker::Event Ticker::Wait(const Context& ctx, const WakeQueue* wake) {
  for (;;) {
    if (ctx.Done()) return Event::kDone;
    auto now = Clock::now();
    if (now >= next_) {
      // One pending tick at most: skip every tick time that has passed.
      auto missed = (now - next_) / interval_;
      next_ += (missed + 1) * interval_;
      return Event::kTick;
    }
    if (wake) {
      if (wake->WaitUntil(ctx, next_)) return Event::kWake;
    } else {
      ctx.SleepFor(next_ - now);
    }
  }
}

}  // namespace qel::base
