/*
 * Keeps one current credential per owner and device in PostgreSQL and reads it back with its
 * integrity checked. Put validates and encodes the record once, then retries PutOnce; each attempt
 * takes a connection, the owner's lock and a serializable transaction, in that order. PutOnce
 * compares epochs under the device lock: a higher one replaces the stored record, a lower one is
 * stale, and an equal one is a duplicate or a conflict depending on the hash. GetCurrent hands out
 * a record only after its hash, its revocation state and its validity at the given time have been
 * checked.
 */
#include "qel/groupv2/membership/device_credential_store.hpp"

#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/transaction_retry.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Rows;
using base::pg::Tx;
using D = DeviceCredentialWriteDisposition;

namespace {

constexpr base::pg::TxOptions kSerializable{base::pg::Isolation::Serializable, false};

constexpr std::string_view kReadHeadSQL =
    "SELECT credential_epoch, record_hash FROM group_v2_device_credentials WHERE owner_pub = $1 AND device_id = $2";
constexpr std::string_view kReadCurrentSQL =
    "SELECT record_json::text, record_hash FROM group_v2_device_credentials WHERE owner_pub = $1 AND device_id = $2";
constexpr std::string_view kInsertSQL = R"(INSERT INTO group_v2_device_credentials
  (owner_pub, device_id, credential_epoch, record_hash, record_json, expires_at, updated_at)
VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7))";
constexpr std::string_view kUpdateSQL = R"(UPDATE group_v2_device_credentials
SET credential_epoch = $3, record_hash = $4, record_json = $5::jsonb, expires_at = $6, updated_at = $7
WHERE owner_pub = $1 AND device_id = $2)";
// The incoming hash is part of the key, so the same rival record sent again leaves one row, while
// a different rival at that epoch gets its own.
constexpr std::string_view kQuarantineSQL = R"(INSERT INTO group_v2_device_credential_conflicts
  (owner_pub, device_id, credential_epoch, existing_hash, incoming_hash, incoming_record_json, detected_at)
VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7)
ON CONFLICT (owner_pub, device_id, credential_epoch, incoming_hash) DO NOTHING)";
constexpr std::string_view kOwnerDevicesSQL = "SELECT count(*) FROM group_v2_device_credentials WHERE owner_pub = $1";
constexpr std::string_view kOwnerConflictsSQL =
    "SELECT count(*) FROM group_v2_device_credential_conflicts WHERE owner_pub = $1";
// Matches the hash as well as the epoch, so revoking one record does not revoke another that
// claims the same epoch.
constexpr std::string_view kRevokedSQL = R"(SELECT 1 FROM group_v2_device_credential_revocations
WHERE owner_pub = $1 AND device_id = $2 AND credential_epoch = $3 AND credential_record_hash = $4)";

}  // namespace

std::string_view DeviceCredentialWriteDispositionToWire(DeviceCredentialWriteDisposition d) {
  switch (d) {
    case D::kInserted: return "inserted";
    case D::kUpdated: return "updated";
    case D::kDuplicate: return "duplicate";
    case D::kStale: return "stale";
    case D::kConflict: return "conflict";
  }
  return "";
}

// The lock belongs to the transaction and ends with its commit or rollback, so there is no unlock
// call. The key is a hash of owner and device; a collision would only make unrelated devices wait
// for each other.
Status LockDeviceCredentialTx(const Context& ctx, base::pg::Execer& tx, std::string_view ownerPub,
                              std::string_view deviceID) {
  QEL_CHECK(
      base::pg::AdvisoryXactLock(ctx, tx, base::pg::HashLockKey(kDeviceCredentialLockDomain, {ownerPub, deviceID})),
      "lock device credential");
  return base::Ok();
}

Result<std::optional<DeviceCredentialHead>> ReadDeviceCredentialHead(const Context& ctx, base::pg::Execer& db,
                                                                     std::string_view ownerPub,
                                                                     std::string_view deviceID) {
  Rows rows = QEL_TRY(db.Query(ctx, kReadHeadSQL, {ownerPub, deviceID}), "read device credential head");
  // A missing credential is a success with an empty value, which callers can tell from a failed
  // query.
  if (rows.Empty()) return std::optional<DeviceCredentialHead>();
  // The column is signed and the epoch is not: a stored -1 would turn into 18446744073709551615 in
  // the cast below and outrank each later credential. Such a row is reported as bad stored state.
  if (rows[0].Int(0) <= 0) return Fail(StoredStateError(ErrStoredDeviceCredentialEpoch));
  return std::optional<DeviceCredentialHead>(
      DeviceCredentialHead{static_cast<uint64_t>(rows[0].Int(0)), std::string(rows[0].Text(1))});
}

// Runs on a pool or inside a transaction, whichever the caller passes. The hash is compared as
// text, so it must already be lowercase.
Result<bool> IsDeviceCredentialRevoked(const Context& ctx, base::pg::Execer& db, std::string_view ownerPub,
                                       std::string_view deviceID, uint64_t credentialEpoch,
                                       std::string_view credentialRecordHash) {
  Rows rows = QEL_TRY(db.Query(ctx, kRevokedSQL, {ownerPub, deviceID, credentialEpoch, credentialRecordHash}),
                      "read device credential revocation");
  return !rows.Empty();
}

DeviceCredentialStore::DeviceCredentialStore(std::shared_ptr<base::pg::Pool> db,
                                             std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

mesh::MeshTime DeviceCredentialStore::NowOr(mesh::MeshTime now) const { return GroupNowOr(now, *clock_); }

Result<DeviceCredentialWriteResult> DeviceCredentialStore::Put(const Context& ctx, const DeviceCredentialRecord& record,
                                                               mesh::MeshTime at) {
  if (!db_) return Fail(ErrDeviceCredentialStoreNotInitialized);
  // Fixed before the retries, so each attempt validates and stamps the record with the same time
  // however long it waits.
  const mesh::MeshTime now = NowOr(at);
  QEL_CHECK(ValidateDeviceCredential(record, now, kDefaultGroupClockSkew));
  const std::string hash = QEL_TRY(DeviceCredentialRecordHash(record));
  const std::string json = QEL_TRY(base::EncodeJSON(record));
  // Lives outside the lambda because the retried body returns only a Status; each attempt that
  // reaches PutOnce overwrites it.
  Result<DeviceCredentialWriteResult> result = DeviceCredentialWriteResult{};
  const int64_t ownerKey = base::pg::HashLockKey(kDeviceCredentialOwnerLockDomain, {record.ownerPub});
  Status st = RetryPostgresTransaction(ctx, [&]() -> Status {
    // The owner's turn comes before the transaction, so its snapshot holds
    // every earlier write of the owner. A snapshot taken before waiting for
    // the device lock was older than the row it then wrote, and one owner's
    // new devices share index pages: under load either used up the retry.
    // Releasing the connection ends the turn.
    base::pg::Conn conn = QEL_TRY(db_->Acquire(ctx), "begin device credential transaction");
    QEL_CHECK(conn.AdvisoryLock(ctx, ownerKey), "lock device credential");
    result = PutOnce(ctx, conn, record, hash, json, mesh::UnixMilli(now));
    // A failure is passed on as the attempt's status, so the retry helper sees it and does not
    // take the attempt for a success.
    if (!result) return Fail(result.error());
    return base::Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

Result<DeviceCredentialWriteResult> DeviceCredentialStore::PutOnce(const Context& ctx, base::pg::Conn& conn,
                                                                   const DeviceCredentialRecord& r,
                                                                   const std::string& hash, const std::string& json,
                                                                   int64_t nowMs) {
  // The transaction has to run on the connection that holds the owner's lock. One from the pool
  // could be on another connection, and letting this one go early would end the owner's turn.
  Tx tx = QEL_TRY(base::pg::BeginOn(conn, ctx, kSerializable), "begin device credential transaction");
  QEL_CHECK(LockDeviceCredentialTx(ctx, tx, r.ownerPub, r.deviceId));
  std::optional<DeviceCredentialHead> head = QEL_TRY(ReadDeviceCredentialHead(ctx, tx, r.ownerPub, r.deviceId));
  const uint64_t epoch = r.credentialEpoch;
  if (!head) {
    // Device rows are never deleted, so an owner's count of device ids is
    // bounded for good.
    Rows devices = QEL_TRY(tx.Query(ctx, kOwnerDevicesSQL, {r.ownerPub}), "count device credentials");
    // Applies to new device ids only: an owner at the limit can still update known devices. The
    // owner's lock keeps two new devices from both passing on the same count.
    if (devices[0].Int(0) >= kMaxDeviceCredentialsPerOwner) return Fail(ErrRetainedResourceQuota);
  }
  // Insert and update number their placeholders alike, so one parameter list serves both. A change
  // to one statement's order needs the same change in the other.
  if (!head || epoch > head->credentialEpoch) {
    QEL_CHECK(
        tx.Exec(ctx, head ? kUpdateSQL : kInsertSQL, {r.ownerPub, r.deviceId, epoch, hash, json, r.expiresAt, nowMs}),
        head ? "update device credential" : "insert device credential");
    QEL_CHECK(tx.Commit(ctx), "commit device credential");
    return DeviceCredentialWriteResult{head ? D::kUpdated : D::kInserted, epoch, hash};
  }
  // With epoch 5 stored and 4 offered, the answer is stale with epoch 5 and its hash, which tells
  // the caller what it must exceed. Nothing was written, so the transaction is left without a
  // commit.
  if (epoch < head->credentialEpoch)
    return DeviceCredentialWriteResult{D::kStale, head->credentialEpoch, head->recordHash};
  // The epochs are equal from here on. The same hash means the same record, so sending it again is
  // harmless and writes nothing.
  if (hash == head->recordHash) return DeviceCredentialWriteResult{D::kDuplicate, epoch, head->recordHash};
  // The evidence an owner can leave is bounded: beyond it the conflict is
  // answered the same and not recorded again.
  Rows conflicts = QEL_TRY(tx.Query(ctx, kOwnerConflictsSQL, {r.ownerPub}), "count device credential conflicts");
  // The count is taken before the insert, so the last row allowed is the one that brings the owner
  // up to the limit.
  if (conflicts[0].Int(0) < kMaxDeviceCredentialConflictsPerOwner) {
    QEL_CHECK(tx.Exec(ctx, kQuarantineSQL, {r.ownerPub, r.deviceId, epoch, head->recordHash, hash, json, nowMs}),
              "quarantine device credential conflict");
    // The commit has to come before the error is returned below; otherwise the evidence would be
    // lost with the transaction.
    QEL_CHECK(tx.Commit(ctx), "commit device credential conflict");
  }
  DeviceCredentialWriteResult conflict{D::kConflict, epoch, head->recordHash};
  // The stored record stays current. The caller gets an error and not a result, with the epoch and
  // the stored hash attached as its detail.
  return Fail(Error(ErrDeviceCredentialConflict).WithDetail(conflict));
}

// Lookup, hash check, revocation and validity run in this order, and the first failure is the one
// reported. A credential that is both revoked and out of date is therefore reported as revoked.
Result<CurrentDeviceCredentialRecord> DeviceCredentialStore::GetCurrent(const Context& ctx, std::string_view ownerPub,
                                                                        std::string_view deviceID,
                                                                        mesh::MeshTime at) const {
  if (!db_) return Fail(ErrDeviceCredentialStoreNotInitialized);
  if (!mesh::IsCanonicalPublicKey(ownerPub)) return Fail(ErrOwnerPubNotCanonical);
  QEL_CHECK(ValidateDeviceID(deviceID));
  const mesh::MeshTime now = NowOr(at);
  Rows rows = QEL_TRY(db_->Query(ctx, kReadCurrentSQL, {ownerPub, deviceID}), "read device credential");
  if (rows.Empty()) return Fail(ErrDeviceCredentialNotFound);
  CurrentDeviceCredentialRecord out;
  QEL_CHECK(base::DecodeJSONStrict(rows[0].Text(0), out.record), "decode device credential");
  out.recordHash = std::string(rows[0].Text(1));
  // The hash is computed again from the decoded record and not from the column's text, because
  // jsonb does not keep the original spacing or key order. A mismatch means the row's hash and
  // record no longer belong together.
  auto hash = DeviceCredentialRecordHash(out.record);
  if (!hash || *hash != out.recordHash) return Fail(StoredStateError(ErrStoredDeviceCredentialHash));
  // A separate query after the first, with no shared transaction, so a revocation committed
  // between the two is still noticed.
  const bool revoked =
      QEL_TRY(IsDeviceCredentialRevoked(ctx, *db_, ownerPub, deviceID, out.record.credentialEpoch, out.recordHash));
  if (revoked) return Fail(ErrDeviceCredentialRevoked);
  // The record passed this check when it was stored, but the outcome depends on the time, so it is
  // checked again for the moment of the read.
  QEL_CHECK(ValidateDeviceCredential(out.record, now, kDefaultGroupClockSkew));
  return out;
}

}  // namespace qel::groupv2
