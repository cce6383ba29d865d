/*
 * Stores and reads durable ingress results in PostgreSQL and keeps evidence of payloads that clash
 * with them. Both write paths open a transaction, take the advisory lock of the envelope id, read
 * the existing row FOR UPDATE and only then decide what to write. A result row is inserted once
 * and no statement here updates it; a clash goes to the outbox's conflict table instead. Rows pass
 * the same validation on the way in and on the way out, so a damaged row surfaces as an error.
 */
#include "qel/groupv2/ingress/ingress_result_repository.hpp"

#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
namespace pg = base::pg;

// Advisory locks share one key space per database, so the prefix keeps these keys apart from locks
// that other code takes on the same envelope id.
constexpr std::string_view kLockPrefix = "group-v2-ingress-result";

// ReadRecord picks columns by position, 0 for envelope_id up to 12 for stored_at, so a change of
// order here must be made there too. The jsonb column is cast to text because the strict decoder
// reads JSON text.
constexpr std::string_view kSelectColumns = R"(
SELECT envelope_id, payload_hash, group_id, sender_device_id, message_id, ciphertext_hash, relay_epoch,
       home_node_id, result_json::text, message_created_at, message_expires_at, durable_at, stored_at
FROM group_v2_ingress_results WHERE envelope_id = $1)";

// Has no ON CONFLICT clause: Put has already found, under the lock, that the row is absent, and a
// duplicate key would come back as an insert error.
constexpr std::string_view kInsertSQL = R"(
INSERT INTO group_v2_ingress_results (envelope_id, payload_hash, group_id, sender_device_id, message_id,
  ciphertext_hash, relay_epoch, home_node_id, result_json, message_created_at, message_expires_at, durable_at,
  stored_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $10, $11, $12, $13))";

// Fetches the hash alone, so RecordConflict neither decodes nor validates the stored result.
constexpr std::string_view kSelectPayloadHashForUpdateSQL =
    "SELECT payload_hash FROM group_v2_ingress_results WHERE envelope_id = $1 FOR UPDATE";

// The outbox's conflict evidence, written the same way.
constexpr std::string_view kRecordConflictSQL = R"(
INSERT INTO mesh_ingress_outbox_conflicts
  (envelope_id, existing_payload_hash, incoming_payload_hash, first_seen_at, last_seen_at, occurrences)
VALUES ($1, $2, $3, $4, $4, 1)
ON CONFLICT (envelope_id, incoming_payload_hash) DO UPDATE
SET last_seen_at = EXCLUDED.last_seen_at,
    occurrences = mesh_ingress_outbox_conflicts.occurrences + 1)";

std::string LockKey(std::string_view envelopeID) {
  std::string key(kLockPrefix);
  key.push_back('\x1f');
  key.append(envelopeID);
  return key;
}

// Maps one row to a record, or to nullopt when the id has none. With forUpdate the row stays
// locked until the transaction ends, so that form belongs inside a transaction.
Result<std::optional<GroupIngressDurableRecord>> ReadRecord(const Context& ctx, pg::Execer& db,
                                                            std::string_view envelopeID, bool forUpdate) {
  std::string sql(kSelectColumns);
  if (forUpdate) sql += " FOR UPDATE";
  pg::Rows rows = QEL_TRY(db.Query(ctx, sql, {envelopeID}), "read Group ingress durable result");
  if (rows.Empty()) return std::optional<GroupIngressDurableRecord>();
  pg::Row row = rows[0];
  GroupIngressDurableRecord r;
  r.envelopeID = std::string(row.Text(0));
  r.payloadHash = std::string(row.Text(1));
  r.groupID = std::string(row.Text(2));
  r.senderDeviceID = std::string(row.Text(3));
  r.messageID = std::string(row.Text(4));
  r.ciphertextHash = std::string(row.Text(5));
  // The column is read as a signed integer. Without this check a stored -1 would turn into
  // 18446744073709551615 in the cast below.
  if (row.Int(6) <= 0) return Fail(ErrGroupIngressStoredRelayEpoch);
  r.relayEpoch = static_cast<uint64_t>(row.Int(6));
  r.homeNodeID = std::string(row.Text(7));
  QEL_CHECK(unsea::DecodeStrictJSON(row.Text(8), r.result), "decode Group ingress durable result");
  r.messageCreatedAt = row.Int(9);
  r.messageExpiresAt = row.Int(10);
  r.durableAt = row.Int(11);
  r.storedAt = row.Int(12);
  // Compares the decoded JSON with the plain columns, so a row whose two halves disagree never
  // reaches a caller.
  QEL_CHECK(ValidateGroupIngressDurableRecord(r), "validate stored Group ingress durable result");
  return std::optional<GroupIngressDurableRecord>(std::move(r));
}

// A new pair of envelope id and incoming hash starts with atMs as both first and last sighting and
// a count of 1. A repeat moves last_seen_at and adds 1 to the count, while first_seen_at and the
// existing hash stay as first written.
Status recordConflict(const Context& ctx, pg::Execer& db, std::string_view envelopeID, std::string_view existing,
                      std::string_view incoming, int64_t atMs) {
  auto r = db.Exec(ctx, kRecordConflictSQL, {envelopeID, existing, incoming, atMs});
  if (!r) return Fail(r.error());
  return base::Ok();
}

}  // namespace

SqlGroupIngressResultRepository::SqlGroupIngressResultRepository(std::shared_ptr<base::pg::Pool> db,
                                                                 std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

Result<std::optional<GroupIngressDurableRecord>> SqlGroupIngressResultRepository::Get(const Context& ctx,
                                                                                      std::string_view envelopeID) {
  if (!db_) return Fail(ErrGroupIngressResultStoreNotInitialized);
  if (!ValidGroupIngressNodeID(envelopeID)) return Fail(ErrGroupIngressResultEnvelopeID);
  // Runs straight on the pool with no lock, so a read does not wait for a Put in progress and sees
  // committed rows only.
  return ReadRecord(ctx, *db_, envelopeID, false);
}

Status SqlGroupIngressResultRepository::Put(const Context& ctx, const GroupIngressDurableRecord& input) {
  if (!db_ || !clock_) return Fail(ErrGroupIngressResultStoreNotInitialized);
  GroupIngressDurableRecord record = input;
  // Must come before validation, which refuses a storedAt below 1. A storedAt the caller has set
  // is kept.
  if (record.storedAt == 0) record.storedAt = clock_->NowMillis();
  QEL_CHECK(ValidateGroupIngressDurableRecord(record));
  // Encoded before the transaction begins, so a failure here takes no lock.
  std::string resultJSON = QEL_TRY(base::EncodeJSON(record.result), "encode Group ingress durable result");

  pg::Tx tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group ingress durable result");
  // FOR UPDATE locks nothing while the row does not exist, so two first writers would both go on
  // to insert. This lock makes the second wait, and since read committed takes a new snapshot per
  // statement, its read below then sees the first one's row.
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, LockKey(record.envelopeID), 0), "lock Group ingress durable result");
  std::optional<GroupIngressDurableRecord> existing = QEL_TRY(ReadRecord(ctx, tx, record.envelopeID, true));
  if (existing) {
    // The Home's answer for this message, or for another wire form of it
    // (signed again, another createdAt) that reached it at the same time.
    if (GroupIngressDurableRecordSameMessage(*existing, record)) {
      QEL_CHECK(tx.Commit(ctx), "commit Group ingress durable result");
      return base::Ok();
    }
    // The message is the same by one of its hashes, yet the answers differ, for example groupSeq 7
    // stored and 8 incoming. Neither the result nor the conflict table is changed.
    if (existing->payloadHash == record.payloadHash || existing->ciphertextHash == record.ciphertextHash) {
      return Fail(ErrGroupIngressResultSamePayloadConflict);
    }
    QEL_CHECK(recordConflict(ctx, tx, record.envelopeID, existing->payloadHash, record.payloadHash, record.storedAt),
              "record Group ingress durable-result conflict");
    // The evidence has to be committed although the call then reports failure; returning the error
    // first would lose it.
    QEL_CHECK(tx.Commit(ctx), "commit Group ingress durable result");
    return Fail(mesh::outbox::ErrIngressOutboxIdentityConflict);
  }
  auto inserted = tx.Exec(ctx, kInsertSQL,
                          {record.envelopeID, record.payloadHash, record.groupID, record.senderDeviceID,
                           record.messageID, record.ciphertextHash, record.relayEpoch, record.homeNodeID, resultJSON,
                           record.messageCreatedAt, record.messageExpiresAt, record.durableAt, record.storedAt});
  if (!inserted) return Fail(inserted.error().Wrap("insert Group ingress durable result"));
  QEL_CHECK(tx.Commit(ctx), "commit Group ingress durable result");
  return base::Ok();
}

// Works on payload hashes alone, so unlike Put it cannot recognise another wire form of the stored
// message by its ciphertext, and records it as a conflict.
Status SqlGroupIngressResultRepository::RecordConflict(const Context& ctx, std::string_view envelopeID,
                                                       std::string_view incomingPayloadHash, mesh::MeshTime at) {
  if (!db_) return Fail(ErrGroupIngressResultStoreNotInitialized);
  const int64_t atMs = base::UnixMilli(at);
  if (!ValidGroupIngressNodeID(envelopeID) || !ValidGroupIngressNodeID(incomingPayloadHash) || atMs == 0) {
    return Fail(ErrGroupIngressConflictIdentity);
  }
  pg::Tx tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group ingress result conflict");
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, LockKey(envelopeID), 0), "lock Group ingress result conflict");
  pg::Rows rows =
      QEL_TRY(tx.Query(ctx, kSelectPayloadHashForUpdateSQL, {envelopeID}), "read Group ingress result conflict");
  // Evidence names the hash it clashes with, so without a stored result there is nothing to
  // record.
  if (rows.Empty()) return Fail(ErrGroupIngressConflictWithoutResult);
  const std::string existing(rows[0].Text(0));
  // The stored payload arriving again is no conflict: nothing is written and the call succeeds.
  if (existing != incomingPayloadHash) {
    QEL_CHECK(recordConflict(ctx, tx, envelopeID, existing, incomingPayloadHash, atMs),
              "record Group ingress result conflict");
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group ingress result conflict");
  return base::Ok();
}

}  // namespace qel::groupv2
