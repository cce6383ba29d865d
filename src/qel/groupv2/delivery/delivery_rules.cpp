/*
 * Turns attempt counts into waiting times and failures into short stored codes for the delivery
 * loops. A loop typically maps an error to a code, asks whether that code calls for fresh routes,
 * and passes a backoff delay through the expiry rule to get the next attempt time. The functions
 * keep no state between calls; the worker helper at the end wraps a loop's run function and logs
 * how it failed.
 */
#include "qel/groupv2/delivery/delivery_rules.hpp"

#include <algorithm>
#include <array>

#include "qel/base/clock.hpp"
#include "qel/base/log.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/mesh/delivery/mailbox_route.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::groupv2 {

// The clamp also keeps the shift defined: a negative k counts as 0 (1 s), and k = 20 counts as 9
// (512 s).
std::chrono::milliseconds GroupExponentialDelay(int64_t k) {
  const int64_t shift = std::clamp<int64_t>(k, 0, 9);
  return std::chrono::seconds(int64_t{1} << shift);
}

// Attempt 1 gives 2 s and attempt 5 gives 32 s; attempt 6 would give 64 s and is cut to 60 s.
std::chrono::milliseconds GroupRoutePlanningRetryDelay(int64_t attempts) {
  if (attempts <= 0) return std::chrono::seconds(2);
  return std::min<std::chrono::milliseconds>(GroupExponentialDelay(attempts), std::chrono::seconds(60));
}

std::string GroupHomePlanningErrorCode(const base::Error& err) {
  if (base::Is(err, ErrDeliveryRouteConflict)) return "route_conflict";
  if (base::Is(err, ErrDeliveryRouteUnresolved)) return "route_unresolved";
  if (base::Is(err, ErrNotWritableHome)) return "home_identity_mismatch";
  if (base::Is(err, ErrSealedBatchExpired)) return "group_object_expired";
  return "group_planning_failed";
}

// The count includes the attempt that just failed, hence the minus one: attempt 1 waits 1 s,
// attempt 4 waits 8 s.
std::chrono::milliseconds GroupHomeDeliveryRetryDelay(int64_t attemptCount) {
  return GroupExponentialDelay(attemptCount - 1);
}

// With now 1000 and a delay of 5000 ms, an expiry of 4000 gives 4000, while an expiry of 900 has
// already passed and is ignored, giving 6000. Delay fractions below a millisecond are dropped.
mesh::MeshTime GroupNextAttemptBeforeExpiry(mesh::MeshTime now, int64_t expiresAtMs, std::chrono::nanoseconds delay) {
  const int64_t nowMs = base::UnixMilli(now);
  const int64_t delayMs = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  // Comparing against the remaining room avoids overflow in now + delay. A negative delay counts
  // as zero.
  int64_t candidate = delayMs > kMaxJSONSafeMillis - nowMs ? kMaxJSONSafeMillis : nowMs + std::max<int64_t>(delayMs, 0);
  if (expiresAtMs > nowMs && expiresAtMs < candidate) candidate = expiresAtMs;
  // Matters when the clock itself is past the JSON-safe bound, where the candidate would lie
  // before now.
  return base::FromUnixMilli(std::max(candidate, nowMs));
}

bool ShouldRefreshFailedGroupDeliveryRoute(std::string_view code, int64_t attempt) {
  if (code == "route_stale" || code == "route_conflict" || code == "route_unresolved") return true;
  // n & (n - 1) clears the lowest set bit, so it is zero for powers of two: 4 & 3 = 0 passes, 6 &
  // 5 = 4 does not. Zero would pass too, hence the separate test.
  if (attempt <= 0 || (attempt & (attempt - 1)) != 0) return false;
  // Keep the size equal to the list: a larger one pads with empty views, which an empty code would
  // match.
  static constexpr std::array<std::string_view, 17> kTargetCodes = {"target_unresolved",
                                                                    "target_unreachable",
                                                                    "multihop_unavailable",
                                                                    "multihop_no_closer_peer",
                                                                    "target_identity_invalid",
                                                                    "target_endpoint_changed",
                                                                    "target_endpoint_invalid",
                                                                    "target_identity_mismatch",
                                                                    "target_resolution_failed",
                                                                    "multihop_route_unavailable",
                                                                    "target_advertisement_stale",
                                                                    "transport_key_fetch_failed",
                                                                    "target_identity_unavailable",
                                                                    "target_advertisement_invalid",
                                                                    "target_advertisement_conflict",
                                                                    "target_capability_unavailable",
                                                                    "group_delivery_transport_failed"};
  return std::find(kTargetCodes.begin(), kTargetCodes.end(), code) != kTargetCodes.end();
}

std::pair<std::string, std::chrono::nanoseconds> GroupHomeTransportError(const base::Error& err,
                                                                         std::string_view fallback) {
  if (const auto* fe = err.As<mesh::transport::ForwardError>()) {
    // The peer's delay is kept even when its code is empty and the fallback is used.
    return {fe->code.empty() ? std::string(fallback) : fe->code, fe->retryAfter};
  }
  return {std::string(fallback), std::chrono::nanoseconds(0)};
}

std::string GroupHomeLocalInboxErrorCode(const base::Error& err) {
  // A route error with a code takes precedence; one with an empty code falls through to the
  // identity checks below.
  if (const auto* route = mesh::delivery::FindMeshMailboxRouteError(err); route && !route->code.empty()) {
    return route->code;
  }
  if (base::Is(err, ErrGroupInboxBatchIdentityConflict) || base::Is(err, ErrGroupInboxMessageIdentityConflict) ||
      base::Is(err, ErrGroupInboxRecipientIdentityConflict)) {
    return "target_conflict";
  }
  if (base::Is(err, ErrSealedBatchExpired)) return "group_object_expired";
  return "group_inbox_unavailable";
}

// "Timeout (504)" becomes "timeout__504_". "9 lives" becomes "9_lives", which starts with a digit
// and so ends as the fallback code.
std::string NormalizeGroupSettlementErrorCode(std::string_view code) {
  constexpr size_t kMaxCode = 128;
  const std::string lowered = mesh::TrimLower(code);
  std::string out;
  for (size_t i = 0; i < lowered.size() && out.size() < kMaxCode;) {
    const auto c = static_cast<unsigned char>(lowered[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty()) {
      out.push_back('_');
    }
    // One replacement per character, whatever its UTF-8 length.
    size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    // A sequence cut off at the end of the text must not carry i past the size.
    i += std::min(len, lowered.size() - i);
  }
  if (out.empty() || out[0] < 'a' || out[0] > 'z') return "settlement_delivery_failed";
  return out;
}

std::unique_ptr<base::Worker> GroupDispatcherWorker(std::string name,
                                                    std::function<base::Status(const base::Context&)> run) {
  // A separate copy, because name itself is moved into the closure within the same call.
  std::string task = name;
  return std::make_unique<base::Worker>(std::move(task),
                                        [name = std::move(name), run = std::move(run)](const base::Context& ctx) {
                                          base::Status st = run(ctx);
                                          // Success and cancellation are silent. The closure calls
                                          // run once and does not restart it after a failure.
                                          if (!st && !base::Is(st.error(), base::ErrCanceled))
                                            base::Logf("{} stopped: {}", name, st.error().Text());
                                        });
}

}  // namespace qel::groupv2
