#include "qel/base/clock.hpp"

namespace qel::base {

std::shared_ptr<const Clock> DefaultClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace qel::base
