#pragma once

// The durable outbox in PostgreSQL (mesh_ingress_outbox and its conflict
// log). Admission runs under one cluster-wide transaction lock, so each
// quota check and the write after it are atomic against every other
// admission in every process; claims take due rows with FOR UPDATE SKIP
// LOCKED so concurrent workers never wait for each other, and every claim
// raises the row's lease generation, the fencing token that each settlement
// must present.
//
// The value is safe to share; all state but the workers to wake is in the
// database and outlives the process. A committed enqueue wakes the workers
// built over this repository or its views itself, so no caller has to
// remember it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/worker/worker_wake_queue.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"

namespace qel::mesh::outbox {

// pg_advisory_xact_lock key of every admission and leased payload
// replacement: "QelOutbx" read as a big-endian signed 64-bit number.
inline constexpr int64_t kOutboxAdmissionLockKey = 5865213178248716920;

struct OutboxStats {
  int64_t pending = 0;
  int64_t leased = 0;
  int64_t delivered = 0;
  int64_t deadLetter = 0;
  int64_t expired = 0;
  int64_t activeEntries = 0;
  int64_t activeBytes = 0;
  OutboxTime oldestActiveAt{};  // unset when no row is active
};

// How far a client's envelope has come, counted by mailbox relay.
struct MailboxDeliveryStatus {
  bool found = false;
  bool routePending = false;
  int64_t durableTargets = 0;
  int64_t queuedTargets = 0;
  int64_t failedTargets = 0;
  bool operator==(const MailboxDeliveryStatus&) const = default;
};

// What the Group V2 ingress sees of the outbox.
class OutboxEnqueuer {
 public:
  virtual ~OutboxEnqueuer() = default;
  virtual base::Result<OutboxEnqueueResult> Enqueue(const base::Context& ctx, const OutboxEnqueueRequest& request) = 0;
};

// What a worker holds.
class OutboxRepository : public OutboxEnqueuer {
 public:
  // The worker's wake, offered after every enqueue that commits a row (new
  // or already there). A repository that queues nothing ignores it.
  virtual void WakeOnEnqueue(base::WakeQueue /*wake*/) {}
  // Rows of the target relays in excludedTargets are left where they are,
  // as if they were not due.
  virtual base::Result<std::vector<OutboxEntry>> Claim(const base::Context& ctx, std::string_view workerID,
                                                       Duration leaseDuration, int limit,
                                                       const std::vector<std::string>& excludedTargets) = 0;
  base::Result<std::vector<OutboxEntry>> Claim(const base::Context& ctx, std::string_view workerID,
                                               Duration leaseDuration, int limit) {
    return Claim(ctx, workerID, leaseDuration, limit, {});
  }
  virtual base::Result<OutboxEntry> Get(const base::Context& ctx, const OutboxKey& key) = 0;
  // ErrIngressOutboxEntryExpired comes with the row settled as expired.
  virtual base::Result<OutboxEntry> MarkDelivered(const base::Context& ctx, const OutboxLease& lease) = 0;
  virtual base::Result<OutboxEntry> MarkFailed(const base::Context& ctx, const OutboxLease& lease,
                                               const OutboxFailure& failure) = 0;
  virtual base::Result<OutboxStats> Stats(const base::Context& ctx) = 0;
  virtual base::Result<int64_t> Sweep(const base::Context& ctx, int limit) = 0;
};

// A settlement's row: the settled entry, or the error alone. For
// ErrIngressOutboxEntryExpired the entry is the committed expired row.
struct OutboxSettlement {
  OutboxEntry entry;
  std::optional<base::Error> err;
};

class SQLOutboxRepository final : public OutboxRepository {
 public:
  // Fails with "db not initialized" without a pool.
  static base::Result<std::shared_ptr<SQLOutboxRepository>> Create(std::shared_ptr<base::pg::Pool> db,
                                                                   OutboxRuntimeOptions options = {});

  // A view over the same table whose Claim takes only rows never attempted
  // (true) or only rows attempted before (false).
  std::shared_ptr<SQLOutboxRepository> ForAttempts(bool firstAttempts) const;

  // Wakes the workers once the row's transaction has committed.
  base::Result<OutboxEnqueueResult> Enqueue(const base::Context& ctx, const OutboxEnqueueRequest& request) override;
  // Shared with every view of the table (ForAttempts).
  void WakeOnEnqueue(base::WakeQueue wake) override;
  base::Result<OutboxEntry> ReplaceLeasedPayload(const base::Context& ctx, const OutboxLease& lease,
                                                 const OutboxEnqueueRequest& request);
  base::Result<OutboxEntry> Get(const base::Context& ctx, const OutboxKey& key) override;
  base::Result<OutboxStats> Stats(const base::Context& ctx) override;

  using OutboxRepository::Claim;
  base::Result<std::vector<OutboxEntry>> Claim(const base::Context& ctx, std::string_view workerID,
                                               Duration leaseDuration, int limit,
                                               const std::vector<std::string>& excludedTargets) override;
  base::Result<OutboxEntry> MarkDelivered(const base::Context& ctx, const OutboxLease& lease) override;
  base::Result<OutboxEntry> MarkFailed(const base::Context& ctx, const OutboxLease& lease,
                                       const OutboxFailure& failure) override;
  base::Result<int64_t> Sweep(const base::Context& ctx, int limit) override;
  // Brings the waiting rows of a relay that answered again forward to one
  // second from now. Runs outside any transaction.
  base::Status RetryReachableTarget(const base::Context& ctx, std::string_view targetNodeID);

  base::Result<::qel::mesh::outbox::MailboxDeliveryStatus> MailboxDeliveryStatus(const base::Context& ctx,
                                                                                 std::string_view envelopeID);

  const OutboxRuntimeOptions& options() const { return options_; }
  int attemptClass() const { return attemptClass_; }

  // ---- steps inside a caller's transaction ----
  base::Result<OutboxEntry> GetOutboxEntryTx(const base::Context& ctx, base::pg::Execer& tx, const OutboxKey& key,
                                             bool lock);
  base::Result<OutboxEntry> GetAnyOutboxEntryByEnvelopeTx(const base::Context& ctx, base::pg::Execer& tx,
                                                          std::string_view envelopeID);
  base::Result<OutboxQuotaUsage> LoadSQLOutboxQuotaUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                         const OutboxQuotaScope& scope);
  base::Status PersistOutboxEntryTx(const base::Context& ctx, base::pg::Execer& tx, const OutboxEntry& entry);
  base::Status RecordSQLOutboxConflict(const base::Context& ctx, base::pg::Execer& tx, const OutboxEntry& stored,
                                       const OutboxEntry& incoming);
  base::Result<int64_t> SweepSQLOutboxTx(const base::Context& ctx, base::pg::Execer& tx, OutboxTime now, int limit);

 private:
  // The workers of this repository and its views.
  struct EnqueueWakes {
    std::mutex mu;
    std::vector<base::WakeQueue> wakes;
    void Offer();
  };

  SQLOutboxRepository(std::shared_ptr<base::pg::Pool> db, OutboxRuntimeOptions options, int attemptClass,
                      std::shared_ptr<EnqueueWakes> wakes)
      : db_(std::move(db)), options_(std::move(options)), attemptClass_(attemptClass), wakes_(std::move(wakes)) {}
  OutboxTime Now() const;
  // MarkDelivered (no failure) or MarkFailed; the settled row also comes
  // with ErrIngressOutboxEntryExpired.
  OutboxSettlement Settle(const base::Context& ctx, const OutboxLease& lease,
                          const std::optional<OutboxFailure>& failure);

  std::shared_ptr<base::pg::Pool> db_;
  OutboxRuntimeOptions options_;
  int attemptClass_ = 0;  // 0 all rows, 1 never attempted, 2 attempted before
  std::shared_ptr<EnqueueWakes> wakes_;
};

// Reads one row of the 22 columns in table order; rows that break the read
// rules are errors.
base::Result<OutboxEntry> ScanOutboxEntry(const base::pg::Row& row);

}  // namespace qel::mesh::outbox
