/*
 * Turns enqueue requests into pending outbox rows and computes the later states of a row, without
 * touching storage itself. Options pass through NormalizeOutboxOptions first, which supplies the
 * clock that PrepareOutboxEntry dereferences and the limits it checks. A leased row yields its
 * OutboxLease, and OutboxLeaseMatches later tells whether that lease still holds.
 * ApplyOutboxFailure then either ends the row or returns it to pending with a delay from the retry
 * policy, while ExpireOutboxEntry ends it outright. Times are cut to whole milliseconds, and the
 * default time value stands for "none".
 */
#include "qel/mesh/outbox/outbox_model.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/config/env.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::outbox {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr Duration kDefaultBaseDelay = std::chrono::seconds(1);
constexpr Duration kDefaultMaxDelay = std::chrono::seconds(30);

// Empty passes because the target node is optional; a non-empty ID must be 64 lowercase hex
// digits.
bool IsOutboxNodeID(std::string_view text) { return text.empty() || IsLowerHex64(text); }

}  // namespace

// ---- states ----

std::string_view OutboxStateToWire(OutboxState state) {
  switch (state) {
    case OutboxState::kPending: return "pending";
    case OutboxState::kLeased: return "leased";
    case OutboxState::kDelivered: return "delivered";
    case OutboxState::kDeadLetter: return "dead-letter";
    case OutboxState::kExpired: return "expired";
  }
  // Reached only by a value outside the enum, such as one cast from a bad integer.
  return "";
}

// Searches by way of OutboxStateToWire, so the two directions cannot disagree. A new state must be
// added to this list as well as to the switch, or its wire text would read back as nullopt. The
// match is exact and case-sensitive.
std::optional<OutboxState> OutboxStateFromWire(std::string_view text) {
  for (OutboxState s : {OutboxState::kPending, OutboxState::kLeased, OutboxState::kDelivered, OutboxState::kDeadLetter,
                        OutboxState::kExpired}) {
    if (OutboxStateToWire(s) == text) return s;
  }
  return std::nullopt;
}

bool Terminal(OutboxState state) {
  return state == OutboxState::kDelivered || state == OutboxState::kDeadLetter || state == OutboxState::kExpired;
}

std::string_view OutboxEnqueueDispositionToWire(OutboxEnqueueDisposition disposition) {
  return disposition == OutboxEnqueueDisposition::kInserted ? "inserted" : "duplicate";
}

// Checks the row's shape only, not whether leaseUntil has passed; OutboxLeaseMatches does that
// against a given time. The generation is copied so that a later claim of the same row can be told
// from this one.
Result<OutboxLease> OutboxEntry::Lease() const {
  if (state != OutboxState::kLeased || leaseOwner.empty() || leaseGeneration <= 0) {
    return Fail(ErrIngressOutboxLeaseLost);
  }
  return OutboxLease{envelopeID, targetType, targetNodeID, leaseOwner, leaseGeneration};
}

// ---- times and hashes ----

OutboxTime NormalizeOutboxTime(OutboxTime t) {
  if (t == OutboxTime{}) return t;
  // Floor rounds towards the past even before the epoch, where a plain cast would round towards
  // zero: -0.5 ms becomes -1 ms.
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

int64_t OutboxTimeMillis(OutboxTime t) {
  if (t == OutboxTime{}) return 0;
  return UnixMilli(NormalizeOutboxTime(t));
}

// Mirrors OutboxTimeMillis: 0 stands for "no time" in both directions, so an unset time survives a
// round trip.
OutboxTime OutboxTimeFromMillis(int64_t ms) {
  if (ms == 0) return OutboxTime{};
  return FromUnixMilli(ms);
}

std::string OutboxPayloadHash(std::string_view bytes) {
  base::Sha256Digest d = base::Sha256(bytes);
  return base::HexEncode(std::span<const uint8_t>(d));
}

Status ValidateOutboxHash(std::string_view value, std::string_view label) {
  if (!IsLowerHex64(value)) return Fail(fmt::format("ingress outbox {} must be lowercase SHA-256 hex", label));
  return Ok();
}

// ---- quota scope ----

Result<OutboxQuotaScope> NewOutboxQuotaScope(std::string_view senderPub, std::string_view targetOwnerPub,
                                             std::string_view sourceIP) {
  // Surrounding blanks are dropped, but a key whose canonical form differs from what was given is
  // refused rather than rewritten. One key therefore cannot appear under two spellings and get two
  // quotas.
  auto canonical = [](std::string_view raw) -> std::optional<std::string> {
    std::string_view trimmed = config::TrimSpace(raw);
    auto c = unsea::CanonicalPublicKey(trimmed);
    if (!c || *c != trimmed) return std::nullopt;
    return *c;
  };
  auto sender = canonical(senderPub);
  if (!sender) return Fail("ingress outbox quota sender is invalid");
  auto owner = canonical(targetOwnerPub);
  if (!owner) return Fail("ingress outbox quota target owner is invalid");

  std::string ip(config::TrimSpace(sourceIP));
  // Senders without a known address share a single "unknown" bucket and so one source quota.
  if (ip.empty() || ip == "unknown") {
    ip = "unknown";
  } else {
    auto parsed = base::http::IPAddr::Parse(ip);
    if (!parsed) return Fail("ingress outbox quota source IP is invalid");
    // The parsed address is written back as text so that different spellings of it hash alike.
    ip = parsed->String();
  }

  // Hashes "qel:mesh:outbox-quota:<role>:v1", a NUL byte and the value. The role keeps a key that
  // is both sender and target owner from giving the same hash twice. Changing any byte of this
  // prefix gives every party a new hash, which no longer matches rows that carry the old one.
  auto hash = [](std::string_view role, std::string_view value) {
    std::string data = "qel:mesh:outbox-quota:";
    data += role;
    data += ":v1";
    // Pushed as a character because appending the literal "\0" as a C string would add nothing.
    data.push_back('\0');
    data += value;
    return OutboxPayloadHash(data);
  };
  return OutboxQuotaScope{hash("sender", *sender), hash("target-owner", *owner), hash("source-ip", ip)};
}

// Accepts three hashes or none. EnforceOutboxQuota relies on this: it looks at senderHash alone to
// decide whether the scoped limits apply.
Status ValidateOutboxQuotaScope(std::string_view senderHash, std::string_view targetOwnerHash,
                                std::string_view sourceIPHash) {
  for (std::string_view h : {senderHash, targetOwnerHash, sourceIPHash}) {
    if (!h.empty()) QEL_CHECK(ValidateOutboxHash(h, "quota scope hash"));
  }
  const bool anyEmpty = senderHash.empty() || targetOwnerHash.empty() || sourceIPHash.empty();
  const bool allEmpty = senderHash.empty() && targetOwnerHash.empty() && sourceIPHash.empty();
  if (anyEmpty && !allEmpty) return Fail("ingress outbox quota scope must be empty or complete");
  return Ok();
}

// ---- options ----

OutboxQuota DefaultOutboxQuota() {
  // The values fill OutboxQuota by position, so reordering its fields would silently move limits
  // to other quotas.
  return OutboxQuota{100000, 1073741824, 10000, 134217728, 20000, 268435456, 10000, 134217728};
}

OutboxRuntimeOptions NormalizeOutboxOptions(OutboxRuntimeOptions o) {
  if (!o.now) o.now = base::DefaultClock();
  if (!o.retryPolicy) o.retryPolicy = std::make_shared<const ExponentialJitterOutboxRetry>();
  const OutboxQuota d = DefaultOutboxQuota();
  // Zero and negative limits mean "use the default"; a quota can be neither switched off nor set
  // to zero this way.
  auto fill = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  fill(o.quota.maxActiveEntries, d.maxActiveEntries);
  fill(o.quota.maxActiveBytes, d.maxActiveBytes);
  fill(o.quota.maxSenderEntries, d.maxSenderEntries);
  fill(o.quota.maxSenderBytes, d.maxSenderBytes);
  fill(o.quota.maxTargetEntries, d.maxTargetEntries);
  fill(o.quota.maxTargetBytes, d.maxTargetBytes);
  fill(o.quota.maxSourceEntries, d.maxSourceEntries);
  fill(o.quota.maxSourceBytes, d.maxSourceBytes);
  if (o.maxRetention <= Duration::zero()) o.maxRetention = kDefaultOutboxRetention;
  // A payload limit that is out of range at either end becomes the maximum, so options can lower
  // the cap but not raise it.
  if (o.maxPayloadBytes < 1 || o.maxPayloadBytes > kMaxOutboxPayloadBytes) o.maxPayloadBytes = kMaxOutboxPayloadBytes;
  return o;
}

// ---- checks ----

Status ValidateOutboxKey(std::string_view envelopeID, std::string_view targetType, std::string_view targetNodeID) {
  QEL_CHECK(ValidateOutboxHash(envelopeID, "envelopeId"));
  if (!unsea::IsOutboxTargetType(config::TrimSpace(targetType))) return Fail("ingress outbox target type is invalid");
  if (!IsOutboxNodeID(config::TrimSpace(targetNodeID))) {
    return Fail("ingress outbox target nodeId must be lowercase SHA-256 hex");
  }
  return Ok();
}

// A malformed key reports its own error, whereas a bad worker ID or generation reports the lease
// as lost, the same error that OutboxEntry::Lease gives.
Status ValidateOutboxLease(const OutboxLease& lease) {
  QEL_CHECK(ValidateOutboxKey(lease.envelopeID, lease.targetType, lease.targetNodeID));
  if (!unsea::IsOutboxWorkerID(lease.workerID) || lease.generation <= 0) return Fail(ErrIngressOutboxLeaseLost);
  return Ok();
}

Status ValidateOutboxClaim(std::string_view workerID, Duration leaseDuration, int64_t limit) {
  if (!unsea::IsOutboxWorkerID(workerID)) return Fail("ingress outbox worker id is invalid");
  if (leaseDuration < std::chrono::nanoseconds(1) || leaseDuration > kMaxOutboxLeaseDuration) {
    return Fail("ingress outbox lease duration is invalid");
  }
  if (limit < 1 || limit > kMaxOutboxClaimLimit) return Fail("ingress outbox claim limit is invalid");
  return Ok();
}

Status ValidateOutboxFailure(std::string_view code) {
  if (!unsea::IsFailureCode(code)) return Fail("ingress outbox failure code is invalid");
  return Ok();
}

// ---- a new row ----

Result<OutboxEntry> PrepareOutboxEntry(const OutboxEnqueueRequest& request, const OutboxRuntimeOptions& options) {
  const OutboxTime now = NormalizeOutboxTime(FromUnixMilli(options.now->NowMillis()));
  QEL_CHECK(ValidateOutboxHash(request.envelopeID, "envelopeId"));
  QEL_CHECK(ValidateOutboxHash(request.payloadHash, "payload hash"));
  if (request.payload.empty()) return Fail("ingress outbox payload is empty");
  if (static_cast<int64_t>(request.payload.size()) > options.maxPayloadBytes) {
    return Fail("ingress outbox payload exceeds its encoded body limit");
  }
  std::string wireHash = OutboxPayloadHash(request.payload);
  std::string targetType(config::TrimSpace(request.targetType));
  if (!unsea::IsOutboxTargetType(targetType)) return Fail("ingress outbox target type is invalid");
  std::string targetNodeID(config::TrimSpace(request.targetNodeID));
  if (!IsOutboxNodeID(targetNodeID)) return Fail("ingress outbox target nodeId must be lowercase SHA-256 hex");
  const OutboxQuotaScope& scope = request.quotaScope;
  QEL_CHECK(ValidateOutboxQuotaScope(scope.senderHash, scope.targetOwnerHash, scope.sourceIPHash));
  // Both times are floored before they are compared. With now at 1000 ms, an expiry of 1000.9 ms
  // becomes 1000 and is refused as already expired.
  const OutboxTime expiresAt = NormalizeOutboxTime(request.expiresAt);
  if (expiresAt == OutboxTime{} || expiresAt <= now) return Fail(ErrIngressOutboxEntryExpired);
  const int64_t nowMs = UnixMilli(now);
  const int64_t expiresMs = UnixMilli(expiresAt);
  if (nowMs < 0 || nowMs > kMaxOutboxMillis || expiresMs < 0 || expiresMs > kMaxOutboxMillis) {
    return Fail("ingress outbox timestamps exceed the JSON safe integer range");
  }
  if (expiresAt - now > options.maxRetention) return Fail("ingress outbox retention exceeds its configured limit");

  OutboxEntry e;
  e.envelopeID = request.envelopeID;
  e.payloadHash = request.payloadHash;
  e.wireHash = std::move(wireHash);
  e.targetType = std::move(targetType);
  e.targetNodeID = std::move(targetNodeID);
  e.quotaScope = scope;
  e.payload = request.payload;
  e.payloadBytes = static_cast<int64_t>(e.payload.size());
  e.state = OutboxState::kPending;
  // Due at once: the first attempt has no delay.
  e.nextAttemptAt = now;
  e.createdAt = now;
  e.updatedAt = now;
  e.expiresAt = expiresAt;
  return e;
}

// ---- quotas ----

Status EnforceOutboxQuota(const OutboxQuota& quota, int64_t entries, const OutboxQuotaScope& scope,
                          const OutboxQuotaUsage& usage, int64_t bytes) {
  struct Row {
    std::string_view name;
    int64_t current;
    int64_t added;
    int64_t limit;
  };
  const std::array<Row, 8> rows{{
      {"global entry", usage.activeEntries, entries, quota.maxActiveEntries},
      {"global byte", usage.activeBytes, bytes, quota.maxActiveBytes},
      {"sender entry", usage.senderEntries, entries, quota.maxSenderEntries},
      {"sender byte", usage.senderBytes, bytes, quota.maxSenderBytes},
      {"target entry", usage.targetEntries, entries, quota.maxTargetEntries},
      {"target byte", usage.targetBytes, bytes, quota.maxTargetBytes},
      {"source IP entry", usage.sourceEntries, entries, quota.maxSourceEntries},
      {"source IP byte", usage.sourceBytes, bytes, quota.maxSourceBytes},
  }};
  // An empty scope has no sender, target or source to count against, so only the first two rows,
  // the global ones, apply. Their place at the head of the array matters.
  const size_t count = scope.senderHash.empty() ? 2 : rows.size();
  for (size_t i = 0; i < count; ++i) {
    const Row& r = rows[i];
    // Adding nothing passes even when that limit is already used up.
    if (r.added == 0) continue;
    // The earlier tests make limit - current positive, so comparing against the room left cannot
    // overflow as current + added could. With limit 10000 and current 9999, adding 1 passes and
    // adding 2 fails.
    if (r.added < 0 || r.current < 0 || r.limit <= 0 || r.current >= r.limit || r.added > r.limit - r.current) {
      return Fail(Error::Coded(ErrIngressOutboxQuotaExceeded,
                               fmt::format("{}: {} limit {}", ErrIngressOutboxQuotaExceeded.text, r.name, r.limit)));
    }
  }
  return Ok();
}

// ---- retry ----

Duration ExponentialJitterOutboxRetry::Ceiling(int64_t attempt) const {
  Duration base = baseDelay > Duration::zero() ? baseDelay : kDefaultBaseDelay;
  Duration max = maxDelay > Duration::zero() ? maxDelay : kDefaultMaxDelay;
  if (max < base) max = base;
  if (attempt < 1) attempt = 1;
  Duration ceiling = base;
  // Compared with half of max before doubling, so nothing overflows.
  for (int64_t i = 1; i < attempt && ceiling < max; ++i) {
    ceiling = ceiling > max / 2 ? max : ceiling * 2;
  }
  return ceiling;
}

// Draws from the whole range between zero and the ceiling, so rows that failed together spread
// out. The result is clamped because a supplied jitter function may return anything.
Duration ExponentialJitterOutboxRetry::Delay(int64_t attempt) const {
  const Duration ceiling = Ceiling(attempt);
  Duration d = jitter ? jitter(ceiling) : CryptographicOutboxJitter(ceiling);
  if (d < Duration::zero()) d = Duration::zero();
  if (d > ceiling) d = ceiling;
  return d;
}

Duration CryptographicOutboxJitter(Duration ceiling, const base::RandomSource& random) {
  if (ceiling <= Duration::zero()) return Duration::zero();
  const uint64_t bound = static_cast<uint64_t>(ceiling.count());  // inclusive
  // Rejection sampling over the largest multiple of (bound + 1) keeps the
  // draw uniform; bound + 1 cannot overflow since bound < 2^63.
  const uint64_t span = bound + 1;
  // For a ceiling of 9 ticks span is 10, and the maximum, which ends in 5, is cut to a number
  // ending in 0. The top six values are redrawn; otherwise remainders 0 to 5 would come up
  // slightly more often.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % span;
  // At most half of the 64-bit values are rejected for any span, so running out of tries is
  // vanishingly rare; a failing random source leaves the loop at once.
  for (int tries = 0; tries < 64; ++tries) {
    std::array<uint8_t, 8> buf{};
    if (!random.Fill(buf)) break;
    uint64_t v = 0;
    for (uint8_t b : buf) v = (v << 8) | b;
    if (v < limit) return Duration(static_cast<int64_t>(v % span));
  }
  // Without usable randomness the delay is a fixed half of the ceiling, so retries still back off.
  return Duration(ceiling.count() / 2);
}

// ---- transitions ----

namespace {

// A finished row gives up its body and its byte count but keeps its hashes, and has no next
// attempt.
void ClearTerminal(OutboxEntry& e, OutboxTime now) {
  e.payload.clear();
  e.payloadBytes = 0;
  e.nextAttemptAt = OutboxTime{};
  e.terminalAt = now;
}

}  // namespace

OutboxEntry ExpireOutboxEntry(OutboxEntry e, OutboxTime now) {
  e.state = OutboxState::kExpired;
  e.leaseOwner.clear();
  e.leaseUntil = OutboxTime{};
  e.lastErrorCode = "expired";
  e.updatedAt = now;
  ClearTerminal(e, now);
  return e;
}

// Expiry outranks the reported failure: a row at or past expiresAt ends as expired, and its code
// is overwritten, even if the failure was permanent. Otherwise a retry is set from attemptCount,
// which is read but not raised here. With 5 s left and a delay of 8 s, the next attempt falls on
// the expiry itself.
OutboxEntry ApplyOutboxFailure(OutboxEntry e, OutboxTime now, std::string_view code, bool permanent,
                               const OutboxRetryPolicy& policy) {
  e.updatedAt = now;
  e.lastErrorCode = std::string(code);
  e.leaseOwner.clear();
  e.leaseUntil = OutboxTime{};
  if (e.expiresAt <= now) {
    e.state = OutboxState::kExpired;
    e.lastErrorCode = "expired";
    ClearTerminal(e, now);
  } else if (permanent) {
    e.state = OutboxState::kDeadLetter;
    ClearTerminal(e, now);
  } else {
    e.state = OutboxState::kPending;
    Duration delay = policy.Delay(e.attemptCount);
    if (delay < Duration::zero()) delay = Duration::zero();
    // Saturate rather than overflow: a retry past the expiry is the expiry.
    OutboxTime next = e.expiresAt - now <= delay ? e.expiresAt : NormalizeOutboxTime(now + delay);
    e.nextAttemptAt = std::min(e.expiresAt, next);
  }
  return e;
}

// The generation catches a worker that lost the row and claimed it again under the same ID: its
// older lease no longer matches. A lease that ends exactly at now is already over.
bool OutboxLeaseMatches(const OutboxEntry& e, const OutboxLease& lease, OutboxTime now) {
  return e.state == OutboxState::kLeased && e.envelopeID == lease.envelopeID && e.targetType == lease.targetType &&
         e.targetNodeID == lease.targetNodeID && e.leaseOwner == lease.workerID &&
         e.leaseGeneration == lease.generation && e.leaseUntil > now;
}

}  // namespace qel::mesh::outbox
