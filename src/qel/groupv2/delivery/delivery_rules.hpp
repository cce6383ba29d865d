#pragma once

// The timing and error-code rules shared by the Home delivery dispatcher and
// the settlement dispatcher: backoff delays, next attempt times that never
// pass a record's expiry, the codes stored on outbox rows and the failures
// that call for a route refresh. Pure functions, so the loops stay about
// order and concurrency.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/worker/worker.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr int64_t kMaxJSONSafeMillis = 9007199254740991;

// 2^min(max(k,0),9) seconds: 1 s, 2 s, 4 s ... 512 s.
std::chrono::milliseconds GroupExponentialDelay(int64_t k);

// Planning: a failed plan waits groupExponentialDelay(attempts); unresolved
// owners wait 2 s at first, then min(2^min(k,9) s, 60 s).
std::chrono::milliseconds GroupRoutePlanningRetryDelay(int64_t attempts);

// The planning code of a failed Plan, by error identity through wrapping.
std::string GroupHomePlanningErrorCode(const base::Error& err);

// The code kept on a message planned with a recipient's devices cut to
// what one batch carries.
inline constexpr std::string_view kRecipientDeviceLimitCode = "recipient_device_limit";

// Delivery: 2^min(max(attempt-1,0),9) s for the attempt that just failed.
std::chrono::milliseconds GroupHomeDeliveryRetryDelay(int64_t attemptCount);

// now + delay (at most the JSON-safe bound); an expiry strictly between the
// two is taken instead, so a retry never lands after its record ended.
// Never earlier than now.
mesh::MeshTime GroupNextAttemptBeforeExpiry(mesh::MeshTime now, int64_t expiresAtMs, std::chrono::nanoseconds delay);

// Failures that point at the recipients' routes or the target relay.
// Route codes refresh at every attempt, the others on attempts that are
// powers of two, so a long outage costs a logarithmic number of lookups.
bool ShouldRefreshFailedGroupDeliveryRoute(std::string_view code, int64_t attempt);

// The code and peer delay of a failed relay call: a classified relay error
// gives its own code (the fallback when empty) and Retry-After; anything
// else the fallback and no delay.
std::pair<std::string, std::chrono::nanoseconds> GroupHomeTransportError(const base::Error& err,
                                                                         std::string_view fallback);

// The code of a failed local Inbox hand-off.
std::string GroupHomeLocalInboxErrorCode(const base::Error& err);

// The stored form of a settlement failure code: trimmed and lowered, only
// a-z 0-9 . _ - kept, other characters "_" once something was written, at
// most 128 characters; an empty result or one not starting with a letter
// is "settlement_delivery_failed".
std::string NormalizeGroupSettlementErrorCode(std::string_view code);

// The clock's time, whole milliseconds.
inline mesh::MeshTime GroupMillisNow(const base::Clock& clock) { return base::FromUnixMilli(clock.NowMillis()); }

// The thread of a dispatcher's Run: a return other than by cancellation
// logs "<name> stopped: <error>".
std::unique_ptr<base::Worker> GroupDispatcherWorker(std::string name,
                                                    std::function<base::Status(const base::Context&)> run);

}  // namespace qel::groupv2
