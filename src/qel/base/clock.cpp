/*
 * Provides one shared system clock and converts between time points and Unix milliseconds.
 */
#include "qel/base/clock.hpp"

namespace qel::base {

std::shared_ptr<const Clock> DefaultClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

int64_t UnixMilli(std::chrono::system_clock::time_point t) {
  // floor also rounds down before 1970: half a millisecond before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromUnixMilli(int64_t ms) {
  using TimePoint = std::chrono::system_clock::time_point;
  using Rep = TimePoint::duration;
  // Limits are compared in milliseconds because converting first could overflow the finer tick
  // count.
  constexpr int64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(Rep::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<std::chrono::milliseconds>(Rep::min()).count();
  if (ms >= kMax) return TimePoint::max();
  if (ms <= kMin) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<Rep>(std::chrono::milliseconds(ms)));
}

}  // namespace qel::base
