#pragma once

// The one rate limiter of the server: a token bucket per key (an address, a
// node id, an owner key), held in memory with a bound on the number of keys
// and an idle expiry. Callers that share one limiter between operations put
// an operation word and ":" before their key so each operation has its own
// bucket per caller.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qel::base {

class KeyedLimiter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // rate: tokens added per second; burst: bucket size, and the largest cost
  // ever admitted; maxKeys: keys held at once; entryTTL: idle time after
  // which a key may be dropped.
  KeyedLimiter(double rate, double burst, int maxKeys, std::chrono::nanoseconds entryTTL)
      : rate_(rate), burst_(burst), maxKeys_(maxKeys), entryTTL_(entryTTL) {}
  KeyedLimiter(const KeyedLimiter&) = delete;
  KeyedLimiter& operator=(const KeyedLimiter&) = delete;

  // AllowN with cost 1.
  bool Allow(std::string_view key, TimePoint now);
  // Admits and spends `cost` tokens of the key's bucket, or refuses and
  // spends nothing. An empty (or blank) key is "unknown"; a zero time is now.
  bool AllowN(std::string_view key, TimePoint now, double cost);

 private:
  struct LimiterEntry {
    double tokens = 0;
    TimePoint lastSeen;
  };

  const double rate_;
  const double burst_;
  const int maxKeys_;
  const std::chrono::nanoseconds entryTTL_;

  std::mutex mu_;  // guards entries_, held for the whole of AllowN
  std::unordered_map<std::string, LimiterEntry> entries_;
};

// A component built without a limiter is unlimited.
inline bool Allow(KeyedLimiter* limiter, std::string_view key, KeyedLimiter::TimePoint now) {
  return limiter == nullptr || limiter->Allow(key, now);
}
inline bool AllowN(KeyedLimiter* limiter, std::string_view key, KeyedLimiter::TimePoint now, double cost) {
  return limiter == nullptr || limiter->AllowN(key, now, cost);
}

}  // namespace qel::base
