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

bool IsOutboxNodeID(std::string_view text) { return text.empty() || isLowerHex64(text); }

}  // namespace

// ---- states ----

std::string_view outboxStateToWire(OutboxState state) {
  switch (state) {
    case OutboxState::kPending: return "pending";
    case OutboxState::kLeased: return "leased";
    case OutboxState::kDelivered: return "delivered";
    case OutboxState::kDeadLetter: return "dead-letter";
    case OutboxState::kExpired: return "expired";
  }
  return "";
}

std::optional<OutboxState> outboxStateFromWire(std::string_view text) {
  for (OutboxState s : {OutboxState::kPending, OutboxState::kLeased, OutboxState::kDelivered, OutboxState::kDeadLetter,
                        OutboxState::kExpired}) {
    if (outboxStateToWire(s) == text) return s;
  }
  return std::nullopt;
}

bool Terminal(OutboxState state) {
  return state == OutboxState::kDelivered || state == OutboxState::kDeadLetter || state == OutboxState::kExpired;
}

std::string_view outboxEnqueueDispositionToWire(OutboxEnqueueDisposition disposition) {
  return disposition == OutboxEnqueueDisposition::kInserted ? "inserted" : "duplicate";
}

Result<OutboxLease> OutboxEntry::Lease() const {
  if (State != OutboxState::kLeased || LeaseOwner.empty() || LeaseGeneration <= 0) {
    return Fail(ErrIngressOutboxLeaseLost);
  }
  return OutboxLease{EnvelopeID, TargetType, TargetNodeID, LeaseOwner, LeaseGeneration};
}

// ---- times and hashes ----

OutboxTime normalizeOutboxTime(OutboxTime t) {
  if (t == OutboxTime{}) return t;
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

int64_t outboxTimeMillis(OutboxTime t) {
  if (t == OutboxTime{}) return 0;
  return unixMilli(normalizeOutboxTime(t));
}

OutboxTime outboxTimeFromMillis(int64_t ms) {
  if (ms == 0) return OutboxTime{};
  return fromUnixMilli(ms);
}

std::string OutboxPayloadHash(std::string_view bytes) {
  base::Sha256Digest d = base::Sha256(bytes);
  return base::HexEncode(std::span<const uint8_t>(d));
}

Status validateOutboxHash(std::string_view value, std::string_view label) {
  if (!isLowerHex64(value)) return Fail(fmt::format("ingress outbox {} must be lowercase SHA-256 hex", label));
  return Ok();
}

// ---- quota scope ----

Result<OutboxQuotaScope> NewOutboxQuotaScope(std::string_view senderPub, std::string_view targetOwnerPub,
                                             std::string_view sourceIP) {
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
  if (ip.empty() || ip == "unknown") {
    ip = "unknown";
  } else {
    auto parsed = base::http::IPAddr::Parse(ip);
    if (!parsed) return Fail("ingress outbox quota source IP is invalid");
    ip = parsed->String();
  }

  auto hash = [](std::string_view role, std::string_view value) {
    std::string data = "qel:mesh:outbox-quota:";
    data += role;
    data += ":v1";
    data.push_back('\0');
    data += value;
    return OutboxPayloadHash(data);
  };
  return OutboxQuotaScope{hash("sender", *sender), hash("target-owner", *owner), hash("source-ip", ip)};
}

Status validateOutboxQuotaScope(std::string_view senderHash, std::string_view targetOwnerHash,
                                std::string_view sourceIPHash) {
  for (std::string_view h : {senderHash, targetOwnerHash, sourceIPHash}) {
    if (!h.empty()) QEL_CHECK(validateOutboxHash(h, "quota scope hash"));
  }
  const bool anyEmpty = senderHash.empty() || targetOwnerHash.empty() || sourceIPHash.empty();
  const bool allEmpty = senderHash.empty() && targetOwnerHash.empty() && sourceIPHash.empty();
  if (anyEmpty && !allEmpty) return Fail("ingress outbox quota scope must be empty or complete");
  return Ok();
}

// ---- options ----

OutboxQuota defaultOutboxQuota() {
  return OutboxQuota{100000, 1073741824, 10000, 134217728, 20000, 268435456, 10000, 134217728};
}

OutboxRuntimeOptions normalizeOutboxOptions(OutboxRuntimeOptions o) {
  if (!o.now) o.now = base::DefaultClock();
  if (!o.retryPolicy) o.retryPolicy = std::make_shared<const ExponentialJitterOutboxRetry>();
  const OutboxQuota d = defaultOutboxQuota();
  auto fill = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  fill(o.quota.MaxActiveEntries, d.MaxActiveEntries);
  fill(o.quota.MaxActiveBytes, d.MaxActiveBytes);
  fill(o.quota.MaxSenderEntries, d.MaxSenderEntries);
  fill(o.quota.MaxSenderBytes, d.MaxSenderBytes);
  fill(o.quota.MaxTargetEntries, d.MaxTargetEntries);
  fill(o.quota.MaxTargetBytes, d.MaxTargetBytes);
  fill(o.quota.MaxSourceEntries, d.MaxSourceEntries);
  fill(o.quota.MaxSourceBytes, d.MaxSourceBytes);
  if (o.maxRetention <= Duration::zero()) o.maxRetention = kDefaultOutboxRetention;
  if (o.maxPayloadBytes < 1 || o.maxPayloadBytes > kMaxOutboxPayloadBytes) o.maxPayloadBytes = kMaxOutboxPayloadBytes;
  return o;
}

// ---- checks ----

Status validateOutboxKey(std::string_view envelopeID, std::string_view targetType, std::string_view targetNodeID) {
  QEL_CHECK(validateOutboxHash(envelopeID, "envelopeId"));
  if (!unsea::IsOutboxTargetType(config::TrimSpace(targetType))) return Fail("ingress outbox target type is invalid");
  if (!IsOutboxNodeID(config::TrimSpace(targetNodeID))) {
    return Fail("ingress outbox target nodeId must be lowercase SHA-256 hex");
  }
  return Ok();
}

Status validateOutboxLease(const OutboxLease& lease) {
  QEL_CHECK(validateOutboxKey(lease.EnvelopeID, lease.TargetType, lease.TargetNodeID));
  if (!unsea::IsOutboxWorkerID(lease.WorkerID) || lease.Generation <= 0) return Fail(ErrIngressOutboxLeaseLost);
  return Ok();
}

Status validateOutboxClaim(std::string_view workerID, Duration leaseDuration, int64_t limit) {
  if (!unsea::IsOutboxWorkerID(workerID)) return Fail("ingress outbox worker id is invalid");
  if (leaseDuration < std::chrono::nanoseconds(1) || leaseDuration > kMaxOutboxLeaseDuration) {
    return Fail("ingress outbox lease duration is invalid");
  }
  if (limit < 1 || limit > kMaxOutboxClaimLimit) return Fail("ingress outbox claim limit is invalid");
  return Ok();
}

Status validateOutboxFailure(std::string_view code) {
  if (!unsea::IsFailureCode(code)) return Fail("ingress outbox failure code is invalid");
  return Ok();
}

// ---- a new row ----

Result<OutboxEntry> prepareOutboxEntry(const OutboxEnqueueRequest& request, const OutboxRuntimeOptions& options) {
  const OutboxTime now = normalizeOutboxTime(fromUnixMilli(options.now->NowMillis()));
  QEL_CHECK(validateOutboxHash(request.EnvelopeID, "envelopeId"));
  QEL_CHECK(validateOutboxHash(request.PayloadHash, "payload hash"));
  if (request.Payload.empty()) return Fail("ingress outbox payload is empty");
  if (static_cast<int64_t>(request.Payload.size()) > options.maxPayloadBytes) {
    return Fail("ingress outbox payload exceeds its encoded body limit");
  }
  std::string wireHash = OutboxPayloadHash(request.Payload);
  std::string targetType(config::TrimSpace(request.TargetType));
  if (!unsea::IsOutboxTargetType(targetType)) return Fail("ingress outbox target type is invalid");
  std::string targetNodeID(config::TrimSpace(request.TargetNodeID));
  if (!IsOutboxNodeID(targetNodeID)) return Fail("ingress outbox target nodeId must be lowercase SHA-256 hex");
  const OutboxQuotaScope& scope = request.QuotaScope;
  QEL_CHECK(validateOutboxQuotaScope(scope.SenderHash, scope.TargetOwnerHash, scope.SourceIPHash));
  const OutboxTime expiresAt = normalizeOutboxTime(request.ExpiresAt);
  if (expiresAt == OutboxTime{} || expiresAt <= now) return Fail(ErrIngressOutboxEntryExpired);
  const int64_t nowMs = unixMilli(now);
  const int64_t expiresMs = unixMilli(expiresAt);
  if (nowMs < 0 || nowMs > kMaxOutboxMillis || expiresMs < 0 || expiresMs > kMaxOutboxMillis) {
    return Fail("ingress outbox timestamps exceed the JSON safe integer range");
  }
  if (expiresAt - now > options.maxRetention) return Fail("ingress outbox retention exceeds its configured limit");

  OutboxEntry e;
  e.EnvelopeID = request.EnvelopeID;
  e.PayloadHash = request.PayloadHash;
  e.WireHash = std::move(wireHash);
  e.TargetType = std::move(targetType);
  e.TargetNodeID = std::move(targetNodeID);
  e.QuotaScope = scope;
  e.Payload = request.Payload;
  e.PayloadBytes = static_cast<int64_t>(e.Payload.size());
  e.State = OutboxState::kPending;
  e.NextAttemptAt = now;
  e.CreatedAt = now;
  e.UpdatedAt = now;
  e.ExpiresAt = expiresAt;
  return e;
}

// ---- quotas ----

Status enforceOutboxQuota(const OutboxQuota& quota, int64_t entries, const OutboxQuotaScope& scope,
                          const OutboxQuotaUsage& usage, int64_t bytes) {
  struct Row {
    std::string_view name;
    int64_t current;
    int64_t added;
    int64_t limit;
  };
  const std::array<Row, 8> rows{{
      {"global entry", usage.ActiveEntries, entries, quota.MaxActiveEntries},
      {"global byte", usage.ActiveBytes, bytes, quota.MaxActiveBytes},
      {"sender entry", usage.SenderEntries, entries, quota.MaxSenderEntries},
      {"sender byte", usage.SenderBytes, bytes, quota.MaxSenderBytes},
      {"target entry", usage.TargetEntries, entries, quota.MaxTargetEntries},
      {"target byte", usage.TargetBytes, bytes, quota.MaxTargetBytes},
      {"source IP entry", usage.SourceEntries, entries, quota.MaxSourceEntries},
      {"source IP byte", usage.SourceBytes, bytes, quota.MaxSourceBytes},
  }};
  const size_t count = scope.SenderHash.empty() ? 2 : rows.size();
  for (size_t i = 0; i < count; ++i) {
    const Row& r = rows[i];
    if (r.added == 0) continue;
    if (r.added < 0 || r.current < 0 || r.limit <= 0 || r.current >= r.limit || r.added > r.limit - r.current) {
      return Fail(Error::Coded(ErrIngressOutboxQuotaExceeded,
                               fmt::format("{}: {} limit {}", ErrIngressOutboxQuotaExceeded.text, r.name, r.limit)));
    }
  }
  return Ok();
}

// ---- retry ----

Duration ExponentialJitterOutboxRetry::Ceiling(int64_t attempt) const {
  Duration base = BaseDelay > Duration::zero() ? BaseDelay : kDefaultBaseDelay;
  Duration max = MaxDelay > Duration::zero() ? MaxDelay : kDefaultMaxDelay;
  if (max < base) max = base;
  if (attempt < 1) attempt = 1;
  Duration ceiling = base;
  // Compared with half of max before doubling, so nothing overflows.
  for (int64_t i = 1; i < attempt && ceiling < max; ++i) {
    ceiling = ceiling > max / 2 ? max : ceiling * 2;
  }
  return ceiling;
}

Duration ExponentialJitterOutboxRetry::Delay(int64_t attempt) const {
  const Duration ceiling = Ceiling(attempt);
  Duration d = Jitter ? Jitter(ceiling) : cryptographicOutboxJitter(ceiling);
  if (d < Duration::zero()) d = Duration::zero();
  if (d > ceiling) d = ceiling;
  return d;
}

Duration cryptographicOutboxJitter(Duration ceiling, const base::RandomSource& random) {
  if (ceiling <= Duration::zero()) return Duration::zero();
  const uint64_t bound = static_cast<uint64_t>(ceiling.count());  // inclusive
  // Rejection sampling over the largest multiple of (bound + 1) keeps the
  // draw uniform; bound + 1 cannot overflow since bound < 2^63.
  const uint64_t span = bound + 1;
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % span;
  for (int tries = 0; tries < 64; ++tries) {
    std::array<uint8_t, 8> buf{};
    if (!random.Fill(buf)) break;
    uint64_t v = 0;
    for (uint8_t b : buf) v = (v << 8) | b;
    if (v < limit) return Duration(static_cast<int64_t>(v % span));
  }
  return Duration(ceiling.count() / 2);
}

// ---- transitions ----

namespace {

void clearTerminal(OutboxEntry& e, OutboxTime now) {
  e.Payload.clear();
  e.PayloadBytes = 0;
  e.NextAttemptAt = OutboxTime{};
  e.TerminalAt = now;
}

}  // namespace

OutboxEntry expireOutboxEntry(OutboxEntry e, OutboxTime now) {
  e.State = OutboxState::kExpired;
  e.LeaseOwner.clear();
  e.LeaseUntil = OutboxTime{};
  e.LastErrorCode = "expired";
  e.UpdatedAt = now;
  clearTerminal(e, now);
  return e;
}

OutboxEntry applyOutboxFailure(OutboxEntry e, OutboxTime now, std::string_view code, bool permanent,
                               const OutboxRetryPolicy& policy) {
  e.UpdatedAt = now;
  e.LastErrorCode = std::string(code);
  e.LeaseOwner.clear();
  e.LeaseUntil = OutboxTime{};
  if (e.ExpiresAt <= now) {
    e.State = OutboxState::kExpired;
    e.LastErrorCode = "expired";
    clearTerminal(e, now);
  } else if (permanent) {
    e.State = OutboxState::kDeadLetter;
    clearTerminal(e, now);
  } else {
    e.State = OutboxState::kPending;
    Duration delay = policy.Delay(e.AttemptCount);
    if (delay < Duration::zero()) delay = Duration::zero();
    // Saturate rather than overflow: a retry past the expiry is the expiry.
    OutboxTime next = e.ExpiresAt - now <= delay ? e.ExpiresAt : normalizeOutboxTime(now + delay);
    e.NextAttemptAt = std::min(e.ExpiresAt, next);
  }
  return e;
}

bool outboxLeaseMatches(const OutboxEntry& e, const OutboxLease& lease, OutboxTime now) {
  return e.State == OutboxState::kLeased && e.EnvelopeID == lease.EnvelopeID && e.TargetType == lease.TargetType &&
         e.TargetNodeID == lease.TargetNodeID && e.LeaseOwner == lease.WorkerID &&
         e.LeaseGeneration == lease.Generation && e.LeaseUntil > now;
}

}  // namespace qel::mesh::outbox
