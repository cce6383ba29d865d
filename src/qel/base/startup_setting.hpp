#pragma once

// A value the process entry sets at start for a process-wide object that is
// built at its first use: once built, the object keeps what it was built
// with, so a later Set is refused rather than silently ignored.

#include <mutex>

namespace qel::base {

template <class T>
class StartupSetting {
 public:
  // False, and nothing changes, once the value has been taken.
  bool Set(const T& value) {
    std::lock_guard lk(mu_);
    if (taken_) return false;
    value_ = value;
    return true;
  }
  // The value set, or T{}; later Sets are refused.
  T Take() {
    std::lock_guard lk(mu_);
    taken_ = true;
    return value_;
  }

 private:
  std::mutex mu_;
  T value_{};
  bool taken_ = false;
};

}  // namespace qel::base
