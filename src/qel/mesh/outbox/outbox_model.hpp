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
std::string_view outboxStateToWire(OutboxState state);
std::optional<OutboxState> outboxStateFromWire(std::string_view text);
// Delivered, dead-lettered or expired: the row holds no payload any more.
bool Terminal(OutboxState state);

struct OutboxKey {
  std::string EnvelopeID;
  std::string TargetType;
  std::string TargetNodeID;  // empty or 64 lowercase hex
  bool operator==(const OutboxKey&) const = default;
};

// Either all three hashes are empty (the row counts only against the global
// limits) or all three are 64 lowercase hex characters.
struct OutboxQuotaScope {
  std::string SenderHash;
  std::string TargetOwnerHash;
  std::string SourceIPHash;
  bool Empty() const { return SenderHash.empty() && TargetOwnerHash.empty() && SourceIPHash.empty(); }
  bool operator==(const OutboxQuotaScope&) const = default;
};

// A worker's proof of its claim; the generation is the fencing token.
struct OutboxLease {
  std::string EnvelopeID;
  std::string TargetType;
  std::string TargetNodeID;
  std::string WorkerID;
  int64_t Generation = 0;
  OutboxKey Key() const { return {EnvelopeID, TargetType, TargetNodeID}; }
  bool operator==(const OutboxLease&) const = default;
};

// The outcome of a failed attempt; the same record the relay client reports.
using OutboxFailure = transport::OutboxFailure;

struct OutboxEntry {
  std::string EnvelopeID;
  std::string PayloadHash;  // immutable identity of the content
  std::string WireHash;     // OutboxPayloadHash of the current Payload
  std::string TargetType;
  std::string TargetNodeID;
  OutboxQuotaScope QuotaScope;
  std::string Payload;  // the exact bytes to send
  int64_t PayloadBytes = 0;
  OutboxState State = OutboxState::kPending;
  int64_t AttemptCount = 0;
  OutboxTime NextAttemptAt{};
  std::string LeaseOwner;
  int64_t LeaseGeneration = 0;
  OutboxTime LeaseUntil{};
  std::string LastErrorCode;
  OutboxTime CreatedAt{};
  OutboxTime ExpiresAt{};
  OutboxTime UpdatedAt{};
  OutboxTime DeliveredAt{};
  OutboxTime TerminalAt{};

  OutboxKey Key() const { return {EnvelopeID, TargetType, TargetNodeID}; }
  // The lease of a row a worker has claimed, or ErrIngressOutboxLeaseLost.
  base::Result<OutboxLease> Lease() const;
  bool operator==(const OutboxEntry&) const = default;
};

struct OutboxEnqueueRequest {
  std::string EnvelopeID;
  std::string PayloadHash;
  std::string TargetType;
  std::string TargetNodeID;
  OutboxQuotaScope QuotaScope;
  std::string Payload;
  OutboxTime ExpiresAt{};
};

enum class OutboxEnqueueDisposition { kInserted, kDuplicate };
std::string_view outboxEnqueueDispositionToWire(OutboxEnqueueDisposition disposition);

struct OutboxEnqueueResult {
  OutboxEnqueueDisposition Disposition = OutboxEnqueueDisposition::kInserted;
  // The new row, or for a duplicate the row already stored, whatever its state.
  OutboxEntry Entry;
};

// The configured limits; "Target" means the recipient user, not the relay.
using OutboxQuota = config::OutboxQuota;

// Load of the active rows, overall and of the scope's three principals.
struct OutboxQuotaUsage {
  int64_t ActiveEntries = 0;
  int64_t ActiveBytes = 0;
  int64_t SenderEntries = 0;
  int64_t SenderBytes = 0;
  int64_t TargetEntries = 0;
  int64_t TargetBytes = 0;
  int64_t SourceEntries = 0;
  int64_t SourceBytes = 0;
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
  Duration BaseDelay{0};    // <= 0: 1 s
  Duration MaxDelay{0};     // <= 0: 30 s; below base: base
  OutboxJitterFunc Jitter;  // absent: cryptographicOutboxJitter
  Duration Delay(int64_t attempt) const override;
  // The ceiling of an attempt before jitter.
  Duration Ceiling(int64_t attempt) const;
};

// Uniform whole nanoseconds in [0, ceiling] from the cryptographic source;
// half the ceiling when the source fails; 0 for a ceiling of 0 or less.
Duration cryptographicOutboxJitter(Duration ceiling, const base::RandomSource& random = *base::DefaultRandom());

// ---- settings of a repository ----

struct OutboxRuntimeOptions {
  std::shared_ptr<const base::Clock> now;                // absent: the system clock
  std::shared_ptr<const OutboxRetryPolicy> retryPolicy;  // absent: the system policy
  OutboxQuota quota;                                     // each <= 0: its default
  Duration maxRetention{0};                              // <= 0: 30 days
  int64_t maxPayloadBytes = 0;                           // outside 1..1 MiB: 1 MiB
};

OutboxRuntimeOptions normalizeOutboxOptions(OutboxRuntimeOptions options);
OutboxQuota defaultOutboxQuota();

// ---- rules ----

// SHA-256 of the bytes as 64 lowercase hex characters.
std::string OutboxPayloadHash(std::string_view bytes);

// The quota scope of a client's envelope: the verified caller's key, the
// envelope's recipient and the caller's TCP peer address.
base::Result<OutboxQuotaScope> NewOutboxQuotaScope(std::string_view senderPub, std::string_view targetOwnerPub,
                                                   std::string_view sourceIP);

// Unset stays unset; any other time is truncated down to the millisecond.
OutboxTime normalizeOutboxTime(OutboxTime t);
// Unset is 0; others are Unix milliseconds of the normalised time.
int64_t outboxTimeMillis(OutboxTime t);
OutboxTime outboxTimeFromMillis(int64_t ms);

base::Status validateOutboxHash(std::string_view value, std::string_view label);
base::Status validateOutboxQuotaScope(std::string_view senderHash, std::string_view targetOwnerHash,
                                      std::string_view sourceIPHash);
base::Status validateOutboxKey(std::string_view envelopeID, std::string_view targetType, std::string_view targetNodeID);
base::Status validateOutboxLease(const OutboxLease& lease);
base::Status validateOutboxClaim(std::string_view workerID, Duration leaseDuration, int64_t limit);
base::Status validateOutboxFailure(std::string_view code);

// A new pending row, or the first rule the request breaks.
base::Result<OutboxEntry> prepareOutboxEntry(const OutboxEnqueueRequest& request, const OutboxRuntimeOptions& options);

// Nothing when `entries` and `bytes` fit beside the usage; otherwise
// ErrIngressOutboxQuotaExceeded wrapped with the first limit passed.
base::Status enforceOutboxQuota(const OutboxQuota& quota, int64_t entries, const OutboxQuotaScope& scope,
                                const OutboxQuotaUsage& usage, int64_t bytes);

// The row after a failed attempt: a retry, a dead letter or an expiry.
OutboxEntry applyOutboxFailure(OutboxEntry entry, OutboxTime now, std::string_view code, bool permanent,
                               const OutboxRetryPolicy& policy);

// The row after its expiry passed before delivery.
OutboxEntry expireOutboxEntry(OutboxEntry entry, OutboxTime now);

// Whether the lease still holds the row at `now`.
bool outboxLeaseMatches(const OutboxEntry& entry, const OutboxLease& lease, OutboxTime now);

}  // namespace qel::mesh::outbox
