#pragma once

// The mailbox quota guard: six limits (rows and bytes on the whole relay,
// per mailbox owner, per sender) on every row kept in a recipient's mailbox.
//
// The guard keeps no counters. Each admission runs inside the writer's
// transaction, before the writer inserts: it serialises on one global
// transaction lock, then takes one lock per affected owner (ascending byte
// order), reads the stored usage back from the five mailbox tables and
// refuses a change that would grow a scope past its limit. The locks are
// held until the writer's transaction ends, so the usage read and the
// writer's insert see no other admission in between.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"

namespace qel::messaging {

// Every limit refusal wraps this; callers answer 429 "mailbox_quota_exceeded".
inline constexpr base::ErrorCode ErrDestinationMailboxQuotaExceeded{"destination mailbox quota exceeded"};

inline constexpr base::ErrorCode ErrMailboxQuotaNotInitialized{"destination mailbox quota guard is not initialized"};
inline constexpr base::ErrorCode ErrMailboxQuotaOwnerInvalid{"destination mailbox quota owner is invalid"};
inline constexpr base::ErrorCode ErrMailboxQuotaSenderInvalid{"destination mailbox quota sender is invalid"};
inline constexpr base::ErrorCode ErrMailboxQuotaDeltaOverflow{"destination mailbox quota delta overflow"};
inline constexpr base::ErrorCode ErrMailboxQuotaDeltaUnderflow{"destination mailbox quota delta underflow"};
inline constexpr base::ErrorCode ErrMailboxQuotaUsageInvalid{"destination mailbox quota usage is invalid"};
inline constexpr base::ErrorCode ErrMailboxQuotaEntryDeltaInvalid{"destination mailbox quota entry delta is invalid"};
inline constexpr base::ErrorCode ErrMailboxQuotaByteDeltaInvalid{"destination mailbox quota byte delta is invalid"};

// Defaults of the six limits.
inline constexpr int64_t kDefaultMailboxMaxActiveEntries = 100000;
inline constexpr int64_t kDefaultMailboxMaxActiveBytes = 1073741824;
inline constexpr int64_t kDefaultMailboxMaxSenderEntries = 10000;
inline constexpr int64_t kDefaultMailboxMaxSenderBytes = 134217728;
inline constexpr int64_t kDefaultMailboxMaxOwnerEntries = 20000;
inline constexpr int64_t kDefaultMailboxMaxOwnerBytes = 268435456;

// Global lock key: the eight ASCII bytes "QelMailG" as a big-endian int64.
inline constexpr int64_t kMailboxQuotaGlobalLockKey = 0x51656C4D61696C47;
// Seed of the per-owner hashtextextended lock: "QelMailQ".
inline constexpr int64_t kMailboxQuotaOwnerLockSeed = 0x51656C4D61696C51;

// Each limit that is zero or negative replaced by its default.
config::DestinationMailboxQuota NormalizeDestinationMailboxQuota(config::DestinationMailboxQuota quota);

// One change a writer asks to admit; rows and bytes may be negative for a
// row removed in the same transaction.
struct MeshMailboxQuotaChange {
  std::string ownerPub;
  std::string senderPub;  // the party the change is charged to
  int64_t rows = 0;
  int64_t bytes = 0;
};

struct MeshMailboxQuotaDelta {
  int64_t Rows = 0;
  int64_t Bytes = 0;
  bool zero() const { return Rows == 0 && Bytes == 0; }
};

struct MeshMailboxQuotaUsage {
  int64_t Entries = 0;
  int64_t Bytes = 0;
};

// Not empty and without surrounding white space.
bool validMailboxQuotaPrincipal(std::string_view principal);
// a + b; a positive b past INT64_MAX is an overflow, a negative b below
// INT64_MIN an underflow.
base::Result<int64_t> checkedMeshMailboxQuotaAdd(int64_t a, int64_t b);
// Adds both members, checking each.
base::Status addMeshMailboxQuotaDelta(MeshMailboxQuotaDelta& into, const MeshMailboxQuotaDelta& add);
// The principals whose accumulated delta is not zero, in ascending byte order.
std::vector<std::string> sortedMailboxQuotaPrincipals(const std::map<std::string, MeshMailboxQuotaDelta>& deltas);
// The limit test of one scope ("global", "owner", "sender"). A scope may be
// filled to its limit exactly; a change that shrinks or keeps a value passes
// even above the limit.
base::Status enforceMeshMailboxQuota(std::string_view scope, const MeshMailboxQuotaUsage& usage,
                                     const MeshMailboxQuotaDelta& delta, int64_t entryLimit, int64_t byteLimit);

// Usage now, summed over the five mailbox tables (dm_messages,
// mesh_friend_controls, friend_incoming, friend_outgoing, friend_receipts),
// each row one entry and its stored size (or the size computed from its
// columns where the stored size is not positive).
base::Result<MeshMailboxQuotaUsage> loadMeshMailboxGlobalUsage(const base::Context& ctx, base::pg::Execer& tx);
base::Result<MeshMailboxQuotaUsage> loadMeshMailboxOwnerUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                              std::string_view owner);
base::Result<MeshMailboxQuotaUsage> loadMeshMailboxSenderUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                               std::string_view sender);

// Immutable after construction; shared by any number of transactions.
class MeshMailboxQuotaGuard {
 public:
  // All limits at their defaults.
  MeshMailboxQuotaGuard() : MeshMailboxQuotaGuard(std::nullopt) {}
  explicit MeshMailboxQuotaGuard(std::optional<config::DestinationMailboxQuota> quota);

  const config::DestinationMailboxQuota& quota() const { return quota_; }

  // tx must be the writer's open transaction (the locks are transaction
  // locks), and the call must come before the writer's rows are written.
  // Changes whose principals all net to zero take no lock and run no
  // statement.
  base::Status admitChangesTx(const base::Context& ctx, base::pg::Execer* tx,
                              std::span<const MeshMailboxQuotaChange> changes) const;
  base::Status admitTx(const base::Context& ctx, base::pg::Execer* tx, std::string_view ownerPub,
                       std::string_view senderPub, int64_t rows, int64_t bytes) const;

 private:
  config::DestinationMailboxQuota quota_;
};

}  // namespace qel::messaging
