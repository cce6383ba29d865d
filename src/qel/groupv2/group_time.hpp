#pragma once

// Time rules of Group V2: Unix milliseconds within the JSON-safe range, a
// zero time standing for "now", and the clock skew a creation or issue
// time may lie ahead of now (5 minutes unless a positive skew is given).

#include <chrono>
#include <cstdint>

#include "qel/base/clock.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::chrono::minutes kDefaultGroupClockSkew{5};

// The skew given, or 5 minutes when it is zero or less.
std::chrono::nanoseconds GroupClockSkew(std::chrono::nanoseconds skew);
// The skew in whole milliseconds (truncated).
int64_t SkewMillis(std::chrono::nanoseconds skew);

// 0..2^53-1.
inline bool IsJSONSafeMillis(int64_t ms) { return ms >= 0 && ms <= unsea::kMaxSafeJSONInteger; }
inline bool IsJSONSafeUint(uint64_t v) { return v <= static_cast<uint64_t>(unsea::kMaxSafeJSONInteger); }
// 1..2^53-1.
inline bool IsPositiveJSONSafeUint(uint64_t v) { return v >= 1 && IsJSONSafeUint(v); }

// `now` truncated to the millisecond, or the clock's time when `now` is
// zero (the Unix epoch).
mesh::MeshTime GroupNowOr(mesh::MeshTime now, const base::Clock& clock);

}  // namespace qel::groupv2
