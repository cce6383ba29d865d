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

// Ties the lock key to the eight bytes of this text, first character in the highest byte.
// Admissions exclude one another only while they use the same key, so the assertion stops the
// constant from changing unnoticed. Casting to uint8_t keeps a char from being sign-extended into
// the higher bytes.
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

// One row is kept for each pair of envelope and incoming hash. A repeat raises the count and the
// last-seen time, while the first-seen time and the existing hash stay as first recorded.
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

// The lease owner and generation are part of the predicate, so a row leased to someone else
// changes nothing and the caller sees a count of zero. The payload hash, expiry and status are
// left as they are.
constexpr std::string_view kReplacePayloadSQL = R"(
UPDATE mesh_ingress_outbox
SET wire_hash = $4, payload = $5, payload_bytes = $6, updated_at = $7
WHERE envelope_id = $1 AND target_type = $2 AND target_node_id = $3
  AND status = 'leased' AND lease_owner = $8 AND lease_generation = $9)";

// Settled rows count only in their own state; the active count, byte sum and oldest creation time
// cover pending and leased rows. The COALESCE calls turn the null sum and minimum of an empty set
// into 0.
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
  // The instance made here has attempt class 0 and a new wake list, which instances derived
  // through ForAttempts then share.
  if (!db) return Fail("db not initialized");
  return std::shared_ptr<SQLOutboxRepository>(new SQLOutboxRepository(
      std::move(db), NormalizeOutboxOptions(std::move(options)), 0, std::make_shared<EnqueueWakes>()));
}

// The new instance works on the same pool, options and wake list and differs only in the class
// that Claim passes to its statement: 1 for first attempts, 2 for the others. A wake registered
// through either is offered by an enqueue through the other.
std::shared_ptr<SQLOutboxRepository> SQLOutboxRepository::ForAttempts(bool firstAttempts) const {
  return std::shared_ptr<SQLOutboxRepository>(new SQLOutboxRepository(db_, options_, firstAttempts ? 1 : 2, wakes_));
}

void SQLOutboxRepository::WakeOnEnqueue(base::WakeQueue wake) {
  std::lock_guard lock(wakes_->mu);
  wakes_->wakes.push_back(std::move(wake));
}

void SQLOutboxRepository::EnqueueWakes::Offer() {
  // The list is copied so that the lock can be released before any offer. A callback that
  // registers another wake needs the same mutex.
  std::vector<base::WakeQueue> now;
  {
    std::lock_guard lock(mu);
    now = wakes;
  }
  // Outside the lock: an offer may run a waiter's callback.
  for (const base::WakeQueue& w : now) w.Offer();
}

// Time comes from the configured clock in whole milliseconds, not from the database.
OutboxTime SQLOutboxRepository::Now() const { return NormalizeOutboxTime(FromUnixMilli(options_.now->NowMillis())); }

// ---- reading rows ----

Result<OutboxEntry> ScanOutboxEntry(const base::pg::Row& row) {
  // Columns are read by position, so every statement whose rows end up here, the claim included,
  // must list them in exactly this order.
  OutboxEntry e;
  e.envelopeID = std::string(row.Text(0));
  e.payloadHash = std::string(row.Text(1));
  e.wireHash = std::string(row.Text(2));
  e.targetType = std::string(row.Text(3));
  e.targetNodeID = std::string(row.Text(4));
  e.quotaScope = {std::string(row.Text(5)), std::string(row.Text(6)), std::string(row.Text(7))};
  e.payload = row.Bytes(8);
  e.payloadBytes = row.Int(9);
  const std::string_view status = row.Text(10);
  e.attemptCount = row.Int(11);
  e.nextAttemptAt = OutboxTimeFromMillis(row.Int(12));
  e.leaseOwner = std::string(row.Text(13));
  e.leaseGeneration = row.Int(14);
  e.leaseUntil = OutboxTimeFromMillis(row.Int(15));
  e.lastErrorCode = std::string(row.Text(16));
  e.createdAt = OutboxTimeFromMillis(row.Int(17));
  e.expiresAt = OutboxTimeFromMillis(row.Int(18));
  e.updatedAt = OutboxTimeFromMillis(row.Int(19));
  e.deliveredAt = OutboxTimeFromMillis(row.Int(20));
  e.terminalAt = OutboxTimeFromMillis(row.Int(21));

  QEL_CHECK(ValidateOutboxQuotaScope(e.quotaScope.senderHash, e.quotaScope.targetOwnerHash, e.quotaScope.sourceIPHash));
  // An unknown status text is an error, not a default state, so such a row is not handed to a
  // worker.
  auto state = OutboxStateFromWire(status);
  if (!state) return Fail(fmt::format("invalid persisted ingress outbox state {}", base::QuoteText(status)));
  e.state = *state;
  QEL_CHECK(ValidateOutboxHash(e.wireHash, "wire hash"));
  // Rows whose payload was cleared on settlement or expiry have a count of zero and skip this
  // check, since their wire hash still describes the bytes that are gone. For the others it
  // catches stored bytes that no longer match their hash.
  if (e.payloadBytes > 0 && OutboxPayloadHash(e.payload) != e.wireHash) {
    return Fail("persisted ingress outbox wire hash does not match payload bytes");
  }
  return e;
}

namespace {

// Turns an empty result into the not-found error, which Enqueue tells apart from a real database
// failure. Only the first row is read.
Result<OutboxEntry> ScanOne(Result<base::pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  if (rows->Empty()) return Fail(ErrIngressOutboxEntryNotFound);
  return ScanOutboxEntry((*rows)[0]);
}

}  // namespace

// The lock is useful only inside a transaction, which holds it until it ends. Get passes the pool
// itself and asks for no lock.
Result<OutboxEntry> SQLOutboxRepository::GetOutboxEntryTx(const Context& ctx, base::pg::Execer& tx,
                                                          const OutboxKey& key, bool lock) {
  const std::string_view sql = lock ? kSelectOutboxEntryForUpdateSQL : kSelectOutboxEntrySQL;
  return ScanOne(tx.Query(ctx, sql, {key.envelopeID, key.targetType, key.targetNodeID}));
}

Result<OutboxEntry> SQLOutboxRepository::GetAnyOutboxEntryByEnvelopeTx(const Context& ctx, base::pg::Execer& tx,
                                                                       std::string_view envelopeID) {
  return ScanOne(tx.Query(ctx, kSelectAnyOutboxEntryByEnvelopeSQL, {envelopeID}));
}

Result<OutboxQuotaUsage> SQLOutboxRepository::LoadSQLOutboxQuotaUsage(const Context& ctx, base::pg::Execer& tx,
                                                                      const OutboxQuotaScope& scope) {
  base::pg::Rows holder;
  base::pg::Row r =
      QEL_TRY(tx.QueryRow(ctx, kQuotaUsageSQL, {scope.senderHash, scope.targetOwnerHash, scope.sourceIPHash}, holder));
  // The values are pairs of row count and bytes, in the order of the SELECT list: all active rows,
  // then those of the sender, the target owner and the source address.
  return OutboxQuotaUsage{r.Int(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Int(6), r.Int(7)};
}

// Writes the state, payload, attempt, lease and time fields. The hashes, quota scope, creation and
// expiry times are not passed, so changing them in the entry has no effect here.
Status SQLOutboxRepository::PersistOutboxEntryTx(const Context& ctx, base::pg::Execer& tx, const OutboxEntry& e) {
  const int64_t changed = QEL_TRY(
      tx.Exec(ctx, kPersistOutboxEntrySQL,
              {e.envelopeID, e.targetType, e.targetNodeID, Param::Bytes(e.payload), e.payloadBytes,
               std::string(OutboxStateToWire(e.state)), e.attemptCount, OutboxTimeMillis(e.nextAttemptAt), e.leaseOwner,
               e.leaseGeneration, OutboxTimeMillis(e.leaseUntil), e.lastErrorCode, OutboxTimeMillis(e.updatedAt),
               OutboxTimeMillis(e.deliveredAt), OutboxTimeMillis(e.terminalAt)}));
  // The key names one row, so any other count is reported as a missing entry.
  if (changed != 1) return Fail(ErrIngressOutboxEntryNotFound);
  return Ok();
}

Status SQLOutboxRepository::RecordSQLOutboxConflict(const Context& ctx, base::pg::Execer& tx, const OutboxEntry& stored,
                                                    const OutboxEntry& incoming) {
  QEL_CHECK(
      tx.Exec(ctx, kRecordConflictSQL,
              {incoming.envelopeID, stored.payloadHash, incoming.payloadHash, OutboxTimeMillis(incoming.createdAt)}));
  return Ok();
}

// ---- admission ----

Result<OutboxEnqueueResult> SQLOutboxRepository::Enqueue(const Context& ctx, const OutboxEnqueueRequest& request) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Preparation runs before the transaction, so a request that fails here takes neither a
  // connection nor the admission lock.
  OutboxEntry entry = QEL_TRY(PrepareOutboxEntry(request, options_));

  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  // The lock lasts until the transaction ends. Without it, two admissions could both read a quota
  // with room for one more row and both insert.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kOutboxAdmissionLockKey));

  // One payload hash per envelope id, across all of its targets; the
  // caller may know another wire form of the same content, which then
  // stands for this one.
  auto any = GetAnyOutboxEntryByEnvelopeTx(ctx, tx, entry.envelopeID);
  // A differing payload hash is accepted only for the very same key and only while the stored
  // bytes remain to be compared. With a settled row whose payload was cleared, or another target
  // of the envelope, it counts as a conflict.
  const bool sameContent = any && any->payloadHash != entry.payloadHash && request.samePayload &&
                           any->Key() == entry.Key() && !any->payload.empty() && request.samePayload(any->payload);
  if (any && any->payloadHash != entry.payloadHash && !sameContent) {
    // The commit has to come before the error is returned, or the conflict record would be lost
    // with the transaction.
    QEL_CHECK(RecordSQLOutboxConflict(ctx, tx, *any, entry));
    QEL_CHECK(tx.Commit(ctx));
    return Fail(
        Error::Coded(ErrIngressOutboxIdentityConflict,
                     fmt::format("{}: envelopeId {}", ErrIngressOutboxIdentityConflict.text, entry.envelopeID)));
  }
  if (!any && !base::Is(any.error(), ErrIngressOutboxEntryNotFound)) return Fail(any.error());

  auto existing = GetOutboxEntryTx(ctx, tx, entry.Key(), true);
  // A duplicate returns the stored entry, whatever its state, and not the incoming one. It is
  // charged no quota. Waiting workers are offered a wake here too.
  if (existing) {
    QEL_CHECK(tx.Commit(ctx));
    wakes_->Offer();
    return OutboxEnqueueResult{OutboxEnqueueDisposition::kDuplicate, std::move(*existing)};
  }
  if (!base::Is(existing.error(), ErrIngressOutboxEntryNotFound)) return Fail(existing.error());

  OutboxQuotaUsage usage = QEL_TRY(LoadSQLOutboxQuotaUsage(ctx, tx, entry.quotaScope));
  // The usage does not yet include this row, so one entry and its bytes are added for the check. A
  // refusal returns before anything has been written.
  QEL_CHECK(EnforceOutboxQuota(options_.quota, 1, entry.quotaScope, usage, entry.payloadBytes));

  // This one value fills the creation, update and next-attempt times, which makes the new row due
  // at once.
  const int64_t created = OutboxTimeMillis(entry.createdAt);
  QEL_CHECK(tx.Exec(ctx, kInsertOutboxEntrySQL,
                    {entry.envelopeID, entry.payloadHash, entry.wireHash, entry.targetType, entry.targetNodeID,
                     entry.quotaScope.senderHash, entry.quotaScope.targetOwnerHash, entry.quotaScope.sourceIPHash,
                     Param::Bytes(entry.payload), entry.payloadBytes, created, OutboxTimeMillis(entry.expiresAt)}));
  QEL_CHECK(tx.Commit(ctx));
  // Only now can a worker's claim see the row.
  wakes_->Offer();
  return OutboxEnqueueResult{OutboxEnqueueDisposition::kInserted, std::move(entry)};
}

// Swaps the wire form of an envelope for the worker that holds it, while the content hash, expiry
// and quota scope must stay the same. It takes the admission lock as well, because a larger
// payload uses up quota that admissions are measuring.
Result<OutboxEntry> SQLOutboxRepository::ReplaceLeasedPayload(const Context& ctx, const OutboxLease& lease,
                                                              const OutboxEnqueueRequest& request) {
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(ValidateOutboxLease(lease));
  OutboxEntry replacement = QEL_TRY(PrepareOutboxEntry(request, options_));
  // The request must describe the leased row itself; this is settled before a transaction is
  // opened.
  if (replacement.envelopeID != lease.envelopeID || replacement.targetType != lease.targetType ||
      replacement.targetNodeID != lease.targetNodeID) {
    return Fail(ErrIngressOutboxIdentityConflict);
  }

  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kOutboxAdmissionLockKey));
  OutboxEntry stored = QEL_TRY(GetOutboxEntryTx(ctx, tx, lease.Key(), true));
  // The lease's end is not examined: the holder may finish its own work.
  if (stored.state != OutboxState::kLeased || stored.leaseOwner != lease.workerID ||
      stored.leaseGeneration != lease.generation) {
    return Fail(ErrIngressOutboxLeaseLost);
  }
  if (stored.payloadHash != replacement.payloadHash || stored.expiresAt != replacement.expiresAt) {
    return Fail(ErrIngressOutboxIdentityConflict);
  }
  // A replacement may leave its quota scope empty, and the stored one then applies. A scope that
  // is given has to match, so the bytes cannot move to another principal.
  if (!replacement.quotaScope.Empty() && replacement.quotaScope != stored.quotaScope) {
    return Fail(ErrIngressOutboxIdentityConflict);
  }
  // The same wire form again is a success without a write, and the update time stays as it was.
  if (stored.wireHash == replacement.wireHash) {
    QEL_CHECK(tx.Commit(ctx));
    return stored;
  }
  // Only growth is charged, and as bytes without a new entry: going from 300 to 500 bytes asks for
  // 200 more. An equal or smaller payload needs no check.
  if (replacement.payloadBytes > stored.payloadBytes) {
    OutboxQuotaUsage usage = QEL_TRY(LoadSQLOutboxQuotaUsage(ctx, tx, stored.quotaScope));
    QEL_CHECK(EnforceOutboxQuota(options_.quota, 0, stored.quotaScope, usage,
                                 replacement.payloadBytes - stored.payloadBytes));
  }
  const OutboxTime updated = replacement.createdAt;
  const int64_t changed = QEL_TRY(tx.Exec(
      ctx, kReplacePayloadSQL,
      {lease.envelopeID, lease.targetType, lease.targetNodeID, replacement.wireHash, Param::Bytes(replacement.payload),
       replacement.payloadBytes, OutboxTimeMillis(updated), lease.workerID, lease.generation}));
  if (changed != 1) return Fail(ErrIngressOutboxLeaseLost);
  QEL_CHECK(tx.Commit(ctx));
  // The entry read earlier is brought up to date in memory instead of being read again. This waits
  // for the commit, so the caller does not receive a payload that was not stored.
  stored.wireHash = std::move(replacement.wireHash);
  stored.payload = std::move(replacement.payload);
  stored.payloadBytes = replacement.payloadBytes;
  stored.updatedAt = updated;
  return stored;
}

// ---- reads ----

Result<OutboxEntry> SQLOutboxRepository::Get(const Context& ctx, const OutboxKey& key) {
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(ValidateOutboxKey(key.envelopeID, key.targetType, key.targetNodeID));
  // A single read on the pool, without a transaction or row lock, so the entry may already have
  // changed when the caller looks at it.
  return GetOutboxEntryTx(ctx, *db_, key, false);
}

Result<OutboxStats> SQLOutboxRepository::Stats(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  base::pg::Rows holder;
  base::pg::Row r = QEL_TRY(db_->QueryRow(ctx, kStatsSQL, {}, holder));
  // The fields follow the SELECT list by position: five state counts, the active count, the active
  // bytes and the oldest active creation time, which is read as 0 when no row is active.
  return OutboxStats{r.Int(0), r.Int(1), r.Int(2), r.Int(3),
                     r.Int(4), r.Int(5), r.Int(6), OutboxTimeFromMillis(r.Int(7))};
}

}  // namespace qel::mesh::outbox
