#pragma once

// The durable envelope outbox as plain data: one row per (envelope, target),
// its five states, the request that creates a row, the hashed quota scope
// that ties a row to the client that caused it, the eight quotas, the lease
// and failure records that workers hand back, and the retry policy with its
// jitter. Everything here is a pure function of its arguments apart from
// the clock and the cryptographic random source; the SQL repository applies
// these rules inside its transactions.
//
// Times are UTC instants truncated to the millisecond; the epoch stands for
// "unset" and is stored as 0.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/error.hpp"
#include "qel/base/random.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::outbox {

using OutboxTime = MeshTime;
using Duration = std::chrono::nanoseconds;

inline constexpr base::ErrorCode ErrIngressOutboxEntryNotFound{"ingress outbox entry not found"};
inline constexpr base::ErrorCode ErrIngressOutboxIdentityConflict{"ingress outbox identity conflict"};
inline constexpr base::ErrorCode ErrIngressOutboxQuotaExceeded{"ingress outbox quota exceeded"};
inline constexpr base::ErrorCode ErrIngressOutboxLeaseLost{"ingress outbox lease lost"};
inline constexpr base::ErrorCode ErrIngressOutboxEntryExpired{"ingress outbox entry expired"};

inline constexpr int64_t kMaxOutboxMillis = 9007199254740991;
inline constexpr int64_t kMaxOutboxPayloadBytes = 1048576;
inline constexpr Duration kDefaultOutboxRetention = std::chrono::hours(24 * 30);
inline constexpr Duration kMaxOutboxLeaseDuration = std::chrono::hours(1);
inline constexpr int kMaxOutboxClaimLimit = 1000;

// The target types the dispatcher routes by.
inline constexpr std::string_view kOutboxTargetMailbox = "mailbox";
inline constexpr std::string_view kOutboxTargetMailboxRoute = "mailbox_route";
inline constexpr std::string_view kOutboxTargetGroupHomeRoute = "group_home_route";

// ---- records ----

enum class OutboxState { kPending, kLeased, kDelivered, kDeadLetter, kExpired };

// "pending", "leased", "delivered", "dead-letter", "expired".
std::string_view OutboxStateToWire(OutboxState state);
std::optional<OutboxState> OutboxStateFromWire(std::string_view text);
// Delivered, dead-lettered or expired: the row holds no payload any more.
bool Terminal(OutboxState state);

struct OutboxKey {
  std::string envelopeID;
  std::string targetType;
  std::string targetNodeID;  // empty or 64 lowercase hex
  bool operator==(const OutboxKey&) const = default;
};

// Either all three hashes are empty (the row counts only against the global
// limits) or all three are 64 lowercase hex characters.
struct OutboxQuotaScope {
  std::string senderHash;
  std::string targetOwnerHash;
  std::string sourceIPHash;
  bool Empty() const { return senderHash.empty() && targetOwnerHash.empty() && sourceIPHash.empty(); }
  bool operator==(const OutboxQuotaScope&) const = default;
};

// A worker's proof of its claim; the generation is the fencing token.
struct OutboxLease {
  std::string envelopeID;
  std::string targetType;
  std::string targetNodeID;
  std::string workerID;
  int64_t generation = 0;
  OutboxKey Key() const { return {envelopeID, targetType, targetNodeID}; }
  bool operator==(const OutboxLease&) const = default;
};

// The outcome of a failed attempt; the same record the relay client reports.
using OutboxFailure = transport::OutboxFailure;

struct OutboxEntry {
  std::string envelopeID;
  std::string payloadHash;  // immutable identity of the content
  std::string wireHash;     // OutboxPayloadHash of the current Payload
  std::string targetType;
  std::string targetNodeID;
  OutboxQuotaScope quotaScope;
  std::string payload;  // the exact bytes to send
  int64_t payloadBytes = 0;
  OutboxState state = OutboxState::kPending;
  int64_t attemptCount = 0;
  OutboxTime nextAttemptAt{};
  std::string leaseOwner;
  int64_t leaseGeneration = 0;
  OutboxTime leaseUntil{};
  std::string lastErrorCode;
  OutboxTime createdAt{};
  OutboxTime expiresAt{};
  OutboxTime updatedAt{};
  OutboxTime deliveredAt{};
  OutboxTime terminalAt{};

  OutboxKey Key() const { return {envelopeID, targetType, targetNodeID}; }
  // The lease of a row a worker has claimed, or ErrIngressOutboxLeaseLost.
  base::Result<OutboxLease> Lease() const;
  bool operator==(const OutboxEntry&) const = default;
};

struct OutboxEnqueueRequest {
  std::string envelopeID;
  std::string payloadHash;
  std::string targetType;
  std::string targetNodeID;
  OutboxQuotaScope quotaScope;
  std::string payload;
  OutboxTime expiresAt{};
  // Optional: whether a stored payload of the envelope id, under another
  // payload hash, carries the same content in another wire form (a message
  // signed again, say). Such a row is answered as the duplicate it is, and
  // no conflict is recorded. A row that has given up its payload (ended)
  // cannot be compared and stays a conflict.
  std::function<bool(std::string_view storedPayload)> samePayload;
};

enum class OutboxEnqueueDisposition { kInserted, kDuplicate };
std::string_view OutboxEnqueueDispositionToWire(OutboxEnqueueDisposition disposition);

struct OutboxEnqueueResult {
  OutboxEnqueueDisposition disposition = OutboxEnqueueDisposition::kInserted;
  // The new row, or for a duplicate the row already stored, whatever its state.
  OutboxEntry entry;
};

// The configured limits; "Target" means the recipient user, not the relay.
using OutboxQuota = config::OutboxQuota;

// Load of the active rows, overall and of the scope's three principals.
struct OutboxQuotaUsage {
  int64_t activeEntries = 0;
  int64_t activeBytes = 0;
  int64_t senderEntries = 0;
  int64_t senderBytes = 0;
  int64_t targetEntries = 0;
  int64_t targetBytes = 0;
  int64_t sourceEntries = 0;
  int64_t sourceBytes = 0;
};

// ---- retry policy ----

class OutboxRetryPolicy {
 public:
  virtual ~OutboxRetryPolicy() = default;
  virtual Duration Delay(int64_t attempt) const = 0;
};

// From a ceiling to a delay; must be safe for concurrent use.
using OutboxJitterFunc = std::function<Duration(Duration ceiling)>;

// Ceilings of 1, 2, 4, 8, 16, then 30 seconds with every field unset; the
// delay is a jitter drawn up to the ceiling.
struct ExponentialJitterOutboxRetry final : OutboxRetryPolicy {
  Duration baseDelay{0};    // <= 0: 1 s
  Duration maxDelay{0};     // <= 0: 30 s; below base: base
  OutboxJitterFunc jitter;  // absent: cryptographicOutboxJitter
  Duration Delay(int64_t attempt) const override;
  // The ceiling of an attempt before jitter.
  Duration Ceiling(int64_t attempt) const;
};

// Uniform whole nanoseconds in [0, ceiling] from the cryptographic source;
// half the ceiling when the source fails; 0 for a ceiling of 0 or less.
Duration CryptographicOutboxJitter(Duration ceiling, const base::RandomSource& random = *base::DefaultRandom());

// ---- settings of a repository ----

struct OutboxRuntimeOptions {
  std::shared_ptr<const base::Clock> now;                // absent: the system clock
  std::shared_ptr<const OutboxRetryPolicy> retryPolicy;  // absent: the system policy
  OutboxQuota quota;                                     // each <= 0: its default
  Duration maxRetention{0};                              // <= 0: 30 days
  int64_t maxPayloadBytes = 0;                           // outside 1..1 MiB: 1 MiB
};

OutboxRuntimeOptions NormalizeOutboxOptions(OutboxRuntimeOptions options);
OutboxQuota DefaultOutboxQuota();

// ---- rules ----

// SHA-256 of the bytes as 64 lowercase hex characters.
std::string OutboxPayloadHash(std::string_view bytes);

// The quota scope of a client's envelope: the verified caller's key, the
// envelope's recipient and the caller's TCP peer address.
base::Result<OutboxQuotaScope> NewOutboxQuotaScope(std::string_view senderPub, std::string_view targetOwnerPub,
                                                   std::string_view sourceIP);

// Unset stays unset; any other time is truncated down to the millisecond.
OutboxTime NormalizeOutboxTime(OutboxTime t);
// Unset is 0; others are Unix milliseconds of the normalised time.
int64_t OutboxTimeMillis(OutboxTime t);
OutboxTime OutboxTimeFromMillis(int64_t ms);

base::Status ValidateOutboxHash(std::string_view value, std::string_view label);
base::Status ValidateOutboxQuotaScope(std::string_view senderHash, std::string_view targetOwnerHash,
                                      std::string_view sourceIPHash);
base::Status ValidateOutboxKey(std::string_view envelopeID, std::string_view targetType, std::string_view targetNodeID);
base::Status ValidateOutboxLease(const OutboxLease& lease);
base::Status ValidateOutboxClaim(std::string_view workerID, Duration leaseDuration, int64_t limit);
base::Status ValidateOutboxFailure(std::string_view code);

// A new pending row, or the first rule the request breaks.
base::Result<OutboxEntry> PrepareOutboxEntry(const OutboxEnqueueRequest& request, const OutboxRuntimeOptions& options);

// Nothing when `entries` and `bytes` fit beside the usage; otherwise
// ErrIngressOutboxQuotaExceeded wrapped with the first limit passed.
base::Status EnforceOutboxQuota(const OutboxQuota& quota, int64_t entries, const OutboxQuotaScope& scope,
                                const OutboxQuotaUsage& usage, int64_t bytes);

// The row after a failed attempt: a retry, a dead letter or an expiry.
OutboxEntry ApplyOutboxFailure(OutboxEntry entry, OutboxTime now, std::string_view code, bool permanent,
                               const OutboxRetryPolicy& policy);

// The row after its expiry passed before delivery.
OutboxEntry ExpireOutboxEntry(OutboxEntry entry, OutboxTime now);

// Whether the lease still holds the row at `now`.
bool OutboxLeaseMatches(const OutboxEntry& entry, const OutboxLease& lease, OutboxTime now);

}  // namespace qel::mesh::outbox
