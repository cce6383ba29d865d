#include "qel/base/keyed_limiter.hpp"

#include <algorithm>

#include "qel/base/text.hpp"

namespace qel::base {

bool KeyedLimiter::Allow(std::string_view key, TimePoint now) { return AllowN(key, now, 1); }

bool KeyedLimiter::AllowN(std::string_view key, TimePoint now, double cost) {
  // Checked before any state is touched; this also refuses NaN.
  if (!(cost > 0) || cost > burst_) return false;
  std::string_view trimmed = base::TrimSpace(key);
  std::string k = trimmed.empty() ? std::string("unknown") : std::string(trimmed);
  if (now == TimePoint{}) now = std::chrono::system_clock::now();

  std::lock_guard lk(mu_);
  // Memory stays bounded by maxKeys: idle keys are swept only when the map
  // is full, and a new key is refused while it stays full.
  if (std::ssize(entries_) >= maxKeys_) {
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.lastSeen >= entryTTL_; });
  }
  auto it = entries_.find(k);
  if (it == entries_.end()) {
    if (std::ssize(entries_) >= maxKeys_) return false;
    it = entries_.emplace(std::move(k), LimiterEntry{burst_, now}).first;
  }
  LimiterEntry& e = it->second;
  auto elapsed = now - e.lastSeen;
  if (elapsed > elapsed.zero()) {
    // Whole seconds plus the nanosecond remainder, as a float.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    e.tokens = std::min(burst_, e.tokens + seconds * rate_);
  }
  // A refused request spends nothing but refreshes lastSeen, so a key that
  // keeps knocking is never swept.
  e.lastSeen = now;
  if (cost <= e.tokens) {
    e.tokens -= cost;
    return true;
  }
  return false;
}

}  // namespace qel::base
