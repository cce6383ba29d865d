// Admission, payload replacement, reads and statistics of the SQL outbox.
// Claims, sweeps and settlements are in sql_outbox_claims.cpp.

#include "qel/mesh/outbox/sql_outbox_repository.hpp"

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/mesh/outbox/sql_outbox_statements.hpp"

namespace qel::mesh::outbox {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using base::pg::Param;
using base::pg::Params;

namespace {

static_assert(kOutboxAdmissionLockKey == [] {
  uint64_t v = 0;
  for (char c : std::string_view("QelOutbx")) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v);
}());

// The eight text columns, payload and its size of a new row, then the times.
constexpr std::string_view kInsertOutboxEntrySQL = R"(
INSERT INTO mesh_ingress_outbox (
  envelope_id, payload_hash, wire_hash, target_type, target_node_id,
  quota_sender_hash, quota_target_owner_hash, quota_source_ip_hash,
  payload, payload_bytes, status, attempt_count, next_attempt_at, lease_owner, lease_generation,
  lease_until, last_error_code, created_at, expires_at, updated_at, delivered_at, terminal_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 'pending', 0, $11, '', 0, 0, '', $11, $12, $11, 0, 0))";

constexpr std::string_view kRecordConflictSQL = R"(
INSERT INTO mesh_ingress_outbox_conflicts
  (envelope_id, existing_payload_hash, incoming_payload_hash, first_seen_at, last_seen_at, occurrences)
VALUES ($1, $2, $3, $4, $4, 1)
ON CONFLICT (envelope_id, incoming_payload_hash) DO UPDATE
SET last_seen_at = EXCLUDED.last_seen_at,
    occurrences = mesh_ingress_outbox_conflicts.occurrences + 1)";

// Each principal's sum carries the predicate of its partial index, so the
// admission reads only its own principals' active rows.
constexpr std::string_view kQuotaUsageSQL = R"(
SELECT a.n, a.b, s.n, s.b, t.n, t.b, i.n, i.b
FROM (SELECT count(*) AS n, COALESCE(sum(payload_bytes), 0) AS b FROM mesh_ingress_outbox
       WHERE status IN ('pending', 'leased')) a,
     (SELECT count(*) AS n, COALESCE(sum(payload_bytes), 0) AS b FROM mesh_ingress_outbox
       WHERE quota_sender_hash = $1 AND quota_sender_hash <> '' AND status IN ('pending', 'leased')) s,
     (SELECT count(*) AS n, COALESCE(sum(payload_bytes), 0) AS b FROM mesh_ingress_outbox
       WHERE quota_target_owner_hash = $2 AND quota_target_owner_hash <> ''
         AND status IN ('pending', 'leased')) t,
     (SELECT count(*) AS n, COALESCE(sum(payload_bytes), 0) AS b FROM mesh_ingress_outbox
       WHERE quota_source_ip_hash = $3 AND quota_source_ip_hash <> '' AND status IN ('pending', 'leased')) i)";

constexpr std::string_view kReplacePayloadSQL = R"(
UPDATE mesh_ingress_outbox
SET wire_hash = $4, payload = $5, payload_bytes = $6, updated_at = $7
WHERE envelope_id = $1 AND target_type = $2 AND target_node_id = $3
  AND status = 'leased' AND lease_owner = $8 AND lease_generation = $9)";

constexpr std::string_view kStatsSQL = R"(
SELECT count(*) FILTER (WHERE status = 'pending'),
       count(*) FILTER (WHERE status = 'leased'),
       count(*) FILTER (WHERE status = 'delivered'),
       count(*) FILTER (WHERE status = 'dead-letter'),
       count(*) FILTER (WHERE status = 'expired'),
       count(*) FILTER (WHERE status IN ('pending', 'leased')),
       COALESCE(sum(payload_bytes) FILTER (WHERE status IN ('pending', 'leased')), 0),
       COALESCE(min(created_at) FILTER (WHERE status IN ('pending', 'leased')), 0)
FROM mesh_ingress_outbox)";

}  // namespace

// ---- construction ----

Result<std::shared_ptr<SQLOutboxRepository>> SQLOutboxRepository::Create(std::shared_ptr<base::pg::Pool> db,
                                                                         OutboxRuntimeOptions options) {
  if (!db) return Fail("db not initialized");
  return std::shared_ptr<SQLOutboxRepository>(new SQLOutboxRepository(
      std::move(db), normalizeOutboxOptions(std::move(options)), 0, std::make_shared<EnqueueWakes>()));
}

std::shared_ptr<SQLOutboxRepository> SQLOutboxRepository::ForAttempts(bool firstAttempts) const {
  return std::shared_ptr<SQLOutboxRepository>(new SQLOutboxRepository(db_, options_, firstAttempts ? 1 : 2, wakes_));
}

void SQLOutboxRepository::WakeOnEnqueue(base::WakeQueue wake) {
  std::lock_guard lock(wakes_->mu);
  wakes_->wakes.push_back(std::move(wake));
}

void SQLOutboxRepository::EnqueueWakes::offer() {
  std::vector<base::WakeQueue> now;
  {
    std::lock_guard lock(mu);
    now = wakes;
  }
  // Outside the lock: an offer may run a waiter's callback.
  for (const base::WakeQueue& w : now) w.Offer();
}

OutboxTime SQLOutboxRepository::now() const { return normalizeOutboxTime(fromUnixMilli(options_.now->NowMillis())); }

// ---- reading rows ----

Result<OutboxEntry> scanOutboxEntry(const base::pg::Row& row) {
  OutboxEntry e;
  e.EnvelopeID = std::string(row.Text(0));
  e.PayloadHash = std::string(row.Text(1));
  e.WireHash = std::string(row.Text(2));
  e.TargetType = std::string(row.Text(3));
  e.TargetNodeID = std::string(row.Text(4));
  e.QuotaScope = {std::string(row.Text(5)), std::string(row.Text(6)), std::string(row.Text(7))};
  e.Payload = row.Bytes(8);
  e.PayloadBytes = row.Int(9);
  const std::string_view status = row.Text(10);
  e.AttemptCount = row.Int(11);
  e.NextAttemptAt = outboxTimeFromMillis(row.Int(12));
  e.LeaseOwner = std::string(row.Text(13));
  e.LeaseGeneration = row.Int(14);
  e.LeaseUntil = outboxTimeFromMillis(row.Int(15));
  e.LastErrorCode = std::string(row.Text(16));
  e.CreatedAt = outboxTimeFromMillis(row.Int(17));
  e.ExpiresAt = outboxTimeFromMillis(row.Int(18));
  e.UpdatedAt = outboxTimeFromMillis(row.Int(19));
  e.DeliveredAt = outboxTimeFromMillis(row.Int(20));
  e.TerminalAt = outboxTimeFromMillis(row.Int(21));

  QEL_CHECK(validateOutboxQuotaScope(e.QuotaScope.SenderHash, e.QuotaScope.TargetOwnerHash, e.QuotaScope.SourceIPHash));
  auto state = outboxStateFromWire(status);
  if (!state) return Fail(fmt::format("invalid persisted ingress outbox state {}", base::QuoteText(status)));
  e.State = *state;
  QEL_CHECK(validateOutboxHash(e.WireHash, "wire hash"));
  if (e.PayloadBytes > 0 && OutboxPayloadHash(e.Payload) != e.WireHash) {
    return Fail("persisted ingress outbox wire hash does not match payload bytes");
  }
  return e;
}

namespace {

Result<OutboxEntry> scanOne(Result<base::pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  if (rows->Empty()) return Fail(ErrIngressOutboxEntryNotFound);
  return scanOutboxEntry((*rows)[0]);
}

}  // namespace

Result<OutboxEntry> SQLOutboxRepository::getOutboxEntryTx(const Context& ctx, base::pg::Execer& tx,
                                                          const OutboxKey& key, bool lock) {
  const std::string_view sql = lock ? kSelectOutboxEntryForUpdateSQL : kSelectOutboxEntrySQL;
  return scanOne(tx.Query(ctx, sql, {key.EnvelopeID, key.TargetType, key.TargetNodeID}));
}

Result<OutboxEntry> SQLOutboxRepository::getAnyOutboxEntryByEnvelopeTx(const Context& ctx, base::pg::Execer& tx,
                                                                       std::string_view envelopeID) {
  return scanOne(tx.Query(ctx, kSelectAnyOutboxEntryByEnvelopeSQL, {envelopeID}));
}

Result<OutboxQuotaUsage> SQLOutboxRepository::loadSQLOutboxQuotaUsage(const Context& ctx, base::pg::Execer& tx,
                                                                      const OutboxQuotaScope& scope) {
  base::pg::Rows holder;
  base::pg::Row r =
      QEL_TRY(tx.QueryRow(ctx, kQuotaUsageSQL, {scope.SenderHash, scope.TargetOwnerHash, scope.SourceIPHash}, holder));
  return OutboxQuotaUsage{r.Int(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Int(6), r.Int(7)};
}

Status SQLOutboxRepository::persistOutboxEntryTx(const Context& ctx, base::pg::Execer& tx, const OutboxEntry& e) {
  const int64_t changed = QEL_TRY(
      tx.Exec(ctx, kPersistOutboxEntrySQL,
              {e.EnvelopeID, e.TargetType, e.TargetNodeID, Param::Bytes(e.Payload), e.PayloadBytes,
               std::string(outboxStateToWire(e.State)), e.AttemptCount, outboxTimeMillis(e.NextAttemptAt), e.LeaseOwner,
               e.LeaseGeneration, outboxTimeMillis(e.LeaseUntil), e.LastErrorCode, outboxTimeMillis(e.UpdatedAt),
               outboxTimeMillis(e.DeliveredAt), outboxTimeMillis(e.TerminalAt)}));
  if (changed != 1) return Fail(ErrIngressOutboxEntryNotFound);
  return Ok();
}

Status SQLOutboxRepository::recordSQLOutboxConflict(const Context& ctx, base::pg::Execer& tx, const OutboxEntry& stored,
                                                    const OutboxEntry& incoming) {
  QEL_CHECK(
      tx.Exec(ctx, kRecordConflictSQL,
              {incoming.EnvelopeID, stored.PayloadHash, incoming.PayloadHash, outboxTimeMillis(incoming.CreatedAt)}));
  return Ok();
}

// ---- admission ----

Result<OutboxEnqueueResult> SQLOutboxRepository::Enqueue(const Context& ctx, const OutboxEnqueueRequest& request) {
  if (auto err = ctx.Err()) return Fail(*err);
  OutboxEntry entry = QEL_TRY(prepareOutboxEntry(request, options_));

  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kOutboxAdmissionLockKey));

  // One payload hash per envelope id, across all of its targets.
  auto any = getAnyOutboxEntryByEnvelopeTx(ctx, tx, entry.EnvelopeID);
  if (any && any->PayloadHash != entry.PayloadHash) {
    QEL_CHECK(recordSQLOutboxConflict(ctx, tx, *any, entry));
    QEL_CHECK(tx.Commit(ctx));
    return Fail(
        Error::Coded(ErrIngressOutboxIdentityConflict,
                     fmt::format("{}: envelopeId {}", ErrIngressOutboxIdentityConflict.text, entry.EnvelopeID)));
  }
  if (!any && !base::Is(any.error(), ErrIngressOutboxEntryNotFound)) return Fail(any.error());

  auto existing = getOutboxEntryTx(ctx, tx, entry.Key(), true);
  if (existing) {
    QEL_CHECK(tx.Commit(ctx));
    wakes_->offer();
    return OutboxEnqueueResult{OutboxEnqueueDisposition::kDuplicate, std::move(*existing)};
  }
  if (!base::Is(existing.error(), ErrIngressOutboxEntryNotFound)) return Fail(existing.error());

  OutboxQuotaUsage usage = QEL_TRY(loadSQLOutboxQuotaUsage(ctx, tx, entry.QuotaScope));
  QEL_CHECK(enforceOutboxQuota(options_.quota, 1, entry.QuotaScope, usage, entry.PayloadBytes));

  const int64_t created = outboxTimeMillis(entry.CreatedAt);
  QEL_CHECK(tx.Exec(ctx, kInsertOutboxEntrySQL,
                    {entry.EnvelopeID, entry.PayloadHash, entry.WireHash, entry.TargetType, entry.TargetNodeID,
                     entry.QuotaScope.SenderHash, entry.QuotaScope.TargetOwnerHash, entry.QuotaScope.SourceIPHash,
                     Param::Bytes(entry.Payload), entry.PayloadBytes, created, outboxTimeMillis(entry.ExpiresAt)}));
  QEL_CHECK(tx.Commit(ctx));
  // Only now can a worker's claim see the row.
  wakes_->offer();
  return OutboxEnqueueResult{OutboxEnqueueDisposition::kInserted, std::move(entry)};
}

Result<OutboxEntry> SQLOutboxRepository::ReplaceLeasedPayload(const Context& ctx, const OutboxLease& lease,
                                                              const OutboxEnqueueRequest& request) {
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(validateOutboxLease(lease));
  OutboxEntry replacement = QEL_TRY(prepareOutboxEntry(request, options_));
  if (replacement.EnvelopeID != lease.EnvelopeID || replacement.TargetType != lease.TargetType ||
      replacement.TargetNodeID != lease.TargetNodeID) {
    return Fail(ErrIngressOutboxIdentityConflict);
  }

  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kOutboxAdmissionLockKey));
  OutboxEntry stored = QEL_TRY(getOutboxEntryTx(ctx, tx, lease.Key(), true));
  // The lease's end is not examined: the holder may finish its own work.
  if (stored.State != OutboxState::kLeased || stored.LeaseOwner != lease.WorkerID ||
      stored.LeaseGeneration != lease.Generation) {
    return Fail(ErrIngressOutboxLeaseLost);
  }
  if (stored.PayloadHash != replacement.PayloadHash || stored.ExpiresAt != replacement.ExpiresAt) {
    return Fail(ErrIngressOutboxIdentityConflict);
  }
  if (!replacement.QuotaScope.Empty() && replacement.QuotaScope != stored.QuotaScope) {
    return Fail(ErrIngressOutboxIdentityConflict);
  }
  if (stored.WireHash == replacement.WireHash) {
    QEL_CHECK(tx.Commit(ctx));
    return stored;
  }
  if (replacement.PayloadBytes > stored.PayloadBytes) {
    OutboxQuotaUsage usage = QEL_TRY(loadSQLOutboxQuotaUsage(ctx, tx, stored.QuotaScope));
    QEL_CHECK(enforceOutboxQuota(options_.quota, 0, stored.QuotaScope, usage,
                                 replacement.PayloadBytes - stored.PayloadBytes));
  }
  const OutboxTime updated = replacement.CreatedAt;
  const int64_t changed = QEL_TRY(tx.Exec(
      ctx, kReplacePayloadSQL,
      {lease.EnvelopeID, lease.TargetType, lease.TargetNodeID, replacement.WireHash, Param::Bytes(replacement.Payload),
       replacement.PayloadBytes, outboxTimeMillis(updated), lease.WorkerID, lease.Generation}));
  if (changed != 1) return Fail(ErrIngressOutboxLeaseLost);
  QEL_CHECK(tx.Commit(ctx));
  stored.WireHash = std::move(replacement.WireHash);
  stored.Payload = std::move(replacement.Payload);
  stored.PayloadBytes = replacement.PayloadBytes;
  stored.UpdatedAt = updated;
  return stored;
}

// ---- reads ----

Result<OutboxEntry> SQLOutboxRepository::Get(const Context& ctx, const OutboxKey& key) {
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(validateOutboxKey(key.EnvelopeID, key.TargetType, key.TargetNodeID));
  return getOutboxEntryTx(ctx, *db_, key, false);
}

Result<OutboxStats> SQLOutboxRepository::Stats(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  base::pg::Rows holder;
  base::pg::Row r = QEL_TRY(db_->QueryRow(ctx, kStatsSQL, {}, holder));
  return OutboxStats{r.Int(0), r.Int(1), r.Int(2), r.Int(3),
                     r.Int(4), r.Int(5), r.Int(6), outboxTimeFromMillis(r.Int(7))};
}

}  // namespace qel::mesh::outbox
