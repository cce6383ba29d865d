/*
 * Stores delivery receipts in Postgres and runs the work behind a delivery in the same transaction
 * as its receipt. A delivery locks its envelope, compares payload hashes, looks for a receipt of
 * the exact identity, and so ends as a conflict, a duplicate or a new insert. An envelope keeps
 * one payload hash across its targets, while receipts are kept per target. Reads, locked or not,
 * go through one scan that refuses a row whose columns and receipt JSON disagree.
 */
#include "qel/mesh/delivery/sql_destination_repository.hpp"

#include <utility>

#include "qel/db/migrate.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Execer;
using base::pg::Rows;

namespace {

// The scan reads these columns by position, so a change of order must be made there too. The text
// has to end with the WHERE clause, because the locking read appends FOR UPDATE to it.
constexpr std::string_view kSelectReceiptSQL =
    "SELECT envelope_id, payload_hash, target_type, target_node_id, result_hash, durable_at, expires_at, "
    "responder_node_id, responder_server_pub, receipt::text FROM mesh_delivery_receipts "
    "WHERE envelope_id = $1 AND target_type = $2 AND target_node_id = $3";

// FOR UPDATE locks nothing while the envelope has no row yet; the advisory lock taken before this
// query covers that first delivery.
constexpr std::string_view kSelectEnvelopeForUpdateSQL =
    "SELECT payload_hash FROM mesh_delivery_envelopes WHERE envelope_id = $1 FOR UPDATE";

// A further identity of an envelope already stored moves last_durable_at
// forward, never back.
constexpr std::string_view kUpsertEnvelopeSQL =
    "INSERT INTO mesh_delivery_envelopes (envelope_id, payload_hash, first_durable_at, last_durable_at) "
    "VALUES ($1, $2, $3, $3) ON CONFLICT (envelope_id) DO UPDATE SET last_durable_at = "
    "GREATEST(mesh_delivery_envelopes.last_durable_at, EXCLUDED.last_durable_at)";

// No conflict clause: the identity was found absent under the envelope lock.
constexpr std::string_view kInsertReceiptSQL =
    "INSERT INTO mesh_delivery_receipts (envelope_id, payload_hash, target_type, target_node_id, result_hash, "
    "durable_at, expires_at, responder_node_id, responder_server_pub, receipt) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::jsonb)";

// A repeat of the same wrong payload updates its row: sent three times, it leaves one row with
// occurrences 3, the first first_seen_at and the target of the latest attempt.
constexpr std::string_view kUpsertConflictSQL =
    "INSERT INTO mesh_envelope_conflicts (scope, envelope_id, target_type, target_node_id, existing_payload_hash, "
    "incoming_payload_hash, first_seen_at, last_seen_at, occurrences) "
    "VALUES ('destination', $1, $2, $3, $4, $5, $6, $6, 1) "
    "ON CONFLICT (scope, envelope_id, incoming_payload_hash) DO UPDATE SET target_type = EXCLUDED.target_type, "
    "target_node_id = EXCLUDED.target_node_id, last_seen_at = EXCLUDED.last_seen_at, "
    "occurrences = mesh_envelope_conflicts.occurrences + 1";

}  // namespace

Result<DestinationDeliveryRecord> ScanDestinationDeliveryRecord(const base::pg::Row& row) {
  auto receipt = DecodeDeliveryReceipt(row.Text(9));
  if (!receipt) return Fail(receipt.error().Wrap("decode persisted destination receipt"));
  DestinationDeliveryRecord record;
  record.identity = {std::string(row.Text(0)), std::string(row.Text(2)), std::string(row.Text(3))};
  record.payloadHash = std::string(row.Text(1));
  record.resultHash = std::string(row.Text(4));
  record.expiresAt = FromUnixMilli(row.Int(6));
  record.receipt = std::move(*receipt);
  QEL_CHECK(ValidatePersistedDestinationDeliveryRecord(record));
  const DeliveryReceipt& r = record.receipt;
  // These values are stored twice, as columns and inside the receipt JSON. A row changed on one
  // side only fails here instead of being returned.
  if (row.Int(5) != r.durableAt || row.Int(6) != r.expiresAt || row.Text(7) != r.responderNodeId ||
      row.Text(8) != r.responderServerPub) {
    return Fail(Error("persisted destination receipt columns do not match receipt JSON"));
  }
  return record;
}

Result<std::shared_ptr<SQLDestinationDeliveryRepository>> SQLDestinationDeliveryRepository::Create(
    std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock) {
  if (!db) return Fail(db::ErrDBNotInitialized);
  std::shared_ptr<SQLDestinationDeliveryRepository> r(new SQLDestinationDeliveryRepository());
  r->db_ = std::move(db);
  // The clock only stamps conflicts; a receipt's times come from the record that the create
  // callback returns.
  r->clock_ = clock ? std::move(clock) : base::DefaultClock();
  return r;
}

Result<DestinationDeliveryRecord> SQLDestinationDeliveryRepository::GetDestinationDeliveryRecordTx(
    const Context& ctx, Execer& tx, const DeliveryIdentity& identity, bool lock) {
  std::string sql(kSelectReceiptSQL);
  // The row lock lasts until the caller's transaction ends, so it is of use only inside one. Get
  // reads straight from the pool and passes false.
  if (lock) sql += " FOR UPDATE";
  Rows rows = QEL_TRY(tx.Query(ctx, sql, {identity.envelopeID, identity.targetType, identity.targetNodeID}));
  if (rows.Empty()) return Fail(ErrDestinationDeliveryNotFound);
  return ScanDestinationDeliveryRecord(rows[0]);
}

Result<DestinationDeliveryRecord> SQLDestinationDeliveryRepository::Get(const Context& ctx,
                                                                        const DeliveryIdentity& identity) {
  QEL_CHECK(ValidateDeliveryIdentity(identity.envelopeID, identity.targetType, identity.targetNodeID));
  return GetDestinationDeliveryRecordTx(ctx, *db_, identity, false);
}

// Writes in the caller's transaction and does not commit, so the conflict lasts only if the caller
// commits.
Status SQLDestinationDeliveryRepository::RecordSQLDestinationConflict(const Context& ctx, Execer& tx,
                                                                      std::string_view existingPayloadHash,
                                                                      const DestinationDeliveryRequest& request) {
  const DeliveryIdentity& id = request.identity;
  QEL_CHECK(tx.Exec(
      ctx, kUpsertConflictSQL,
      {id.envelopeID, id.targetType, id.targetNodeID, existingPayloadHash, request.payloadHash, clock_->NowMillis()}));
  return base::Ok();
}

Result<DestinationDeliveryOutcome> SQLDestinationDeliveryRepository::deliver(const Context& ctx,
                                                                             const DestinationDeliveryRequest& request,
                                                                             const DestinationDeliveryCreate& create) {
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(ValidateDestinationDeliveryRequest(request));
  if (!create) return Fail(Error("destination delivery create callback is required"));
  const DeliveryIdentity& id = request.identity;

  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  // Taken before the first read, so that two first deliveries of one envelope cannot both find
  // nothing and both run create. Deliveries of that envelope to different targets wait for each
  // other too. The lock ends with the transaction.
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, id.envelopeID, kDestinationEnvelopeLockSeed));
  Rows held = QEL_TRY(tx.Query(ctx, kSelectEnvelopeForUpdateSQL, {id.envelopeID}));
  // The hash is compared per envelope, not per target: if hash A was stored for target T, a
  // request with hash B for target U is refused, although U has no receipt yet.
  if (!held.Empty() && held[0].Text(0) != request.payloadHash) {
    QEL_CHECK(RecordSQLDestinationConflict(ctx, tx, held[0].Text(0), request));
    // Commits although the call fails, since the conflict row would otherwise be lost with the
    // transaction.
    QEL_CHECK(tx.Commit(ctx));
    return Fail(
        Error::Coded(ErrDestinationDeliveryIdentityConflict,
                     std::string(ErrDestinationDeliveryIdentityConflict.text) + ": envelopeId " + id.envelopeID));
  }

  auto stored = GetDestinationDeliveryRecordTx(ctx, tx, id, true);
  // The first receipt is the answer to a repeat, and create is not run again. The commit here has
  // no writes to keep; it ends the transaction and its locks.
  if (stored) {
    QEL_CHECK(tx.Commit(ctx));
    return DestinationDeliveryOutcome{DestinationDeliveryDisposition::kDuplicate, std::move(*stored)};
  }
  // Only a missing receipt may lead to create. A failed read or a receipt that does not decode
  // must not run the delivery a second time.
  if (!stored.error().Is(ErrDestinationDeliveryNotFound)) return Fail(stored.error());

  // The callback gets the open transaction: what it writes through it commits together with the
  // receipt or not at all. It runs with the envelope lock held, so a slow callback delays other
  // deliveries of this envelope.
  DestinationDeliveryRecord record = QEL_TRY(create(ctx, tx));
  QEL_CHECK(ValidateDestinationDeliveryRecord(record, request));
  std::string receipt = QEL_TRY(EncodeDeliveryReceipt(record.receipt));
  const DeliveryReceipt& r = record.receipt;
  // For receipts durable at 1000 and then at 900, both envelope times stay 1000: first_durable_at
  // is that of the first receipt stored, not the smallest.
  QEL_CHECK(tx.Exec(ctx, kUpsertEnvelopeSQL, {record.identity.envelopeID, record.payloadHash, r.durableAt}));
  QEL_CHECK(
      tx.Exec(ctx, kInsertReceiptSQL,
              {record.identity.envelopeID, record.payloadHash, record.identity.targetType, record.identity.targetNodeID,
               record.resultHash, r.durableAt, r.expiresAt, r.responderNodeId, r.responderServerPub, receipt}));
  QEL_CHECK(tx.Commit(ctx));
  return DestinationDeliveryOutcome{DestinationDeliveryDisposition::kInserted, std::move(record)};
}

}  // namespace qel::mesh::delivery
