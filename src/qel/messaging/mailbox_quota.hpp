#pragma once

// The mailbox quota guard: six limits (rows and bytes on the whole relay,
// per mailbox owner, per sender) on every row kept in a recipient's mailbox.
//
// How usage is known. The database keeps it: statement-level triggers on the
// five mailbox tables record every inserted, deleted, updated or truncated
// row (db/mailbox_usage_schema.hpp) in the transaction that changes the
// mailbox, so no writer can leave the usage behind. An admission reads
// counters, never the mailbox tables: its cost does not grow with the rows
// stored. A recount at start-up (RecountMailboxUsage) compares the counters
// with the tables, repairs and logs any difference.
//
// How exactness holds without a relay-wide lock. Each owner and each sender
// has one counter row. The guard locks the rows it checks (SELECT ... FOR
// UPDATE) and holds them until the writer commits; then, with a snapshot
// taken after the locks, it folds the principal's pending changes (appended
// by triggers of committed writers that did not hold the counter) into the
// counter and reads it. Two admissions of one principal are therefore serial
// and each sees all the other committed. Triggers charge directly only the
// counters that their own transaction's admission holds, and append to the
// pending changes of any other, so they never wait on a principal's counter.
// The usual admission is one statement (mailbox_usage_admit: slot, counter
// locks, fold), which a writer can send with its other statements (planTx,
// decideTx).
//
// The relay-wide total is spread over kMailboxUsageSlots slot rows, and the
// relay limits over the slots as equal shares. The usual admission locks one
// slot whose value plus the change stays within that slot's share, skipping
// slots that other writers hold (SKIP LOCKED: it never waits), provided no
// slot is over its share, and charges the change to it in the same step
// (the triggers then take the rows written from that credit, and the
// difference, if any, is squared at commit). While every slot is within its
// share their sum is within the limit, so concurrent admissions on different
// slots stay exact. When the search finds nothing only because the slots
// with room are busy, the admission waits for one of them (locking that one
// slot, then the counters, as always) and charges it if it still has room.
// Only when no slot has room (close to the limit) or a slot is over its
// share (rows written without an admission, or lowered limits) does an
// admission lock all slots, decide on their exact sum with the same test and
// texts as always, and spread the sum evenly again, leaving room in the slot
// it charges. A busy slot therefore never leads to the all-slots lock, and
// a writer holding every slot does not push the admissions behind it onto
// the same path: once it has spread the slots, they wait for one slot each.
// So contention on shared rows is limited to one principal's own
// admissions, and the relay-wide lock exists only at the limit or once after
// rows were written without an admission.
//
// A new direct message from a client takes a shorter way to the same
// decision (db mailbox_usage_send_dm, used by DMStore::send): one call that
// takes the same locks in the same order, charges the slot and both
// counters directly and inserts the row, which its trigger then leaves out.
// It stores only what this guard would admit on its usual path, and keeps
// nothing otherwise (the send rolls back what it charged): a duplicate, a
// slot or counter without room, or a counter not yet created goes back to
// the guard, which decides and answers as always.
//
// Neither way updates a slot row outside the step that locked it: a row
// locked in a subtransaction (the pick's, which lets go of rows that failed
// their recheck) and updated by its parent becomes a multixact, and the slot
// rows, charged by every admission, would bloat under a steady load.
//
// Lock order: slot(s), then owner counters, then sender counters, each in
// ascending byte order of the key; triggers lock at most the one slot of
// their transaction, and update only counters that it already holds.
// Admissions never wait on each other in a cycle.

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
  int64_t rows = 0;
  int64_t bytes = 0;
  bool zero() const { return rows == 0 && bytes == 0; }
};

struct MeshMailboxQuotaUsage {
  int64_t entries = 0;
  int64_t bytes = 0;
};

// Not empty and without surrounding white space.
bool ValidMailboxQuotaPrincipal(std::string_view principal);
// a + b; a positive b past INT64_MAX is an overflow, a negative b below
// INT64_MIN an underflow.
base::Result<int64_t> CheckedMeshMailboxQuotaAdd(int64_t a, int64_t b);
// Adds both members, checking each.
base::Status AddMeshMailboxQuotaDelta(MeshMailboxQuotaDelta& into, const MeshMailboxQuotaDelta& add);
// The principals whose accumulated delta is not zero, in ascending byte order.
std::vector<std::string> SortedMailboxQuotaPrincipals(const std::map<std::string, MeshMailboxQuotaDelta>& deltas);
// The limit test of one scope ("global", "owner", "sender"). A scope may be
// filled to its limit exactly; a change that shrinks or keeps a value passes
// even above the limit.
base::Status EnforceMeshMailboxQuota(std::string_view scope, const MeshMailboxQuotaUsage& usage,
                                     const MeshMailboxQuotaDelta& delta, int64_t entryLimit, int64_t byteLimit);

// Usage recounted from the five mailbox tables (dm_messages,
// mesh_friend_controls, friend_incoming, friend_outgoing, friend_receipts),
// each row one entry and its stored size (or the size computed from its
// columns where the stored size is not positive). These scan the tables:
// the guard never uses them, the recount and its checks do.
base::Result<MeshMailboxQuotaUsage> LoadMeshMailboxGlobalUsage(const base::Context& ctx, base::pg::Execer& tx);
base::Result<MeshMailboxQuotaUsage> LoadMeshMailboxOwnerUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                              std::string_view owner);
base::Result<MeshMailboxQuotaUsage> LoadMeshMailboxSenderUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                               std::string_view sender);

// A difference the recount found and repaired: recounted minus counted.
// Scope "global" has an empty principal.
struct MailboxUsageDrift {
  std::string scope;
  std::string principal;
  int64_t entries = 0;
  int64_t bytes = 0;
  bool operator==(const MailboxUsageDrift&) const = default;
};

// Compares the counters with a full recount of the mailbox tables, adds each
// difference to its counter (so changes committed meanwhile are kept) and
// logs it, then spreads the relay-wide total evenly over the slots again.
// Safe while other writers run.
base::Result<std::vector<MailboxUsageDrift>> RecountMailboxUsage(const base::Context& ctx, base::pg::Pool& db);

// The counted usage of the relay, an owner or a sender, read without locks.
base::Result<MeshMailboxQuotaUsage> CountedMailboxGlobalUsage(const base::Context& ctx, base::pg::Execer& tx);
base::Result<MeshMailboxQuotaUsage> CountedMailboxUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                        std::string_view scope, std::string_view principal);

// Admissions of this process that took the exact path (every slot locked,
// the exact sum checked), refused ones included. Each committed one is also
// announced on kMailboxExactChannel (LISTEN), for observers in other
// processes.
uint64_t MailboxExactAdmissions();
inline constexpr std::string_view kMailboxExactChannel = "qel_mailbox_usage_exact";

// Where the next admission of this thread starts its search for a free slot.
int NextMailboxUsageSlot();

// An admission worked out before it runs: its first statement can go to the
// server together with a writer's other statements (MeshMailboxQuotaGuard::
// planTx, decideTx).
struct MailboxAdmissionPlan {
  MeshMailboxQuotaDelta total;
  std::map<std::string, MeshMailboxQuotaDelta> owners;
  std::map<std::string, MeshMailboxQuotaDelta> senders;
  std::vector<std::string> ownerKeys;  // principals whose change is not zero, ascending
  std::vector<std::string> senderKeys;
  int slot = 0;                              // the slot it starts from and charges
  std::optional<base::pg::Statement> first;  // none: nothing to admit
};

// Immutable after construction; shared by any number of transactions.
class MeshMailboxQuotaGuard {
 public:
  // All limits at their defaults.
  MeshMailboxQuotaGuard() : MeshMailboxQuotaGuard(std::nullopt) {}
  explicit MeshMailboxQuotaGuard(std::optional<config::DestinationMailboxQuota> quota);

  const config::DestinationMailboxQuota& quota() const { return quota_; }

  // tx must be the writer's open transaction (the locks are row locks held
  // to its end), and the call must come before the writer's rows are
  // written, in the same transaction. Changes whose principals all net to
  // zero take no lock and run no statement.
  base::Status AdmitChangesTx(const base::Context& ctx, base::pg::Execer* tx,
                              std::span<const MeshMailboxQuotaChange> changes) const;
  base::Status AdmitTx(const base::Context& ctx, base::pg::Execer* tx, std::string_view ownerPub,
                       std::string_view senderPub, int64_t rows, int64_t bytes) const;

  // admitChangesTx in two steps: planTx checks the changes and names the
  // first statement, which the writer runs (or queues) in its transaction,
  // before its rows are written; decideTx takes that statement's rows, runs
  // what else the admission needs and decides.
  base::Result<MailboxAdmissionPlan> PlanTx(std::span<const MeshMailboxQuotaChange> changes) const;
  base::Status DecideTx(const base::Context& ctx, base::pg::Execer& tx, const MailboxAdmissionPlan& plan,
                        base::pg::Rows first) const;

 private:
  // The relay-wide check on the exact sum of all slots, which it then
  // spreads evenly again, leaving room in `slot`, the one it charges.
  base::Status SettleGlobalTx(const base::Context& ctx, base::pg::Execer& tx, const MeshMailboxQuotaDelta& total,
                              int slot, const base::pg::Rows& slots) const;

  // Waits for one slot with room while no slot is over its share, and
  // charges it; false when there is none (nothing locked or charged).
  base::Result<bool> WaitForSlotTx(const base::Context& ctx, base::pg::Execer& tx, const MeshMailboxQuotaDelta& total,
                                   int start) const;

  config::DestinationMailboxQuota quota_;
};

}  // namespace qel::messaging
