#pragma once

// Injectable time. Wall time is Unix milliseconds (truncated); monotonic time
// is for waits. Tests use FakeClock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qel::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Current wall time in Unix milliseconds, truncated.
  virtual int64_t NowMillis() const = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t NowMillis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::steady_clock::time_point Monotonic() const override { return std::chrono::steady_clock::now(); }
};

// Shared process clock.
std::shared_ptr<const Clock> DefaultClock();

// Unix milliseconds, rounded down.
int64_t UnixMilli(std::chrono::system_clock::time_point t);
// Saturates at the ends of the time point's range (about the years 1678 and
// 2262).
std::chrono::system_clock::time_point FromUnixMilli(int64_t ms);

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t now_ms = 1'700'000'000'000) : now_(now_ms) {}
  int64_t NowMillis() const override { return now_.load(); }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_.load()));
  }
  void Set(int64_t ms) { now_.store(ms); }
  void Advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace qel::base
