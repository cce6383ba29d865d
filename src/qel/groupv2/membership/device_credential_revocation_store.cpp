/*
 * Records device credential revocations in PostgreSQL, at most one revocation time per credential,
 * and answers whether a credential is revoked. Put validates the record before it opens a
 * transaction, then locks the device, writes the row and compares it with the device's current
 * credential. When they match, the key packages are revoked before the commit, so the row and the
 * packages change together or not at all.
 */
#include "qel/groupv2/membership/device_credential_revocation_store.hpp"

#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Rows;
using base::pg::Tx;
using D = DeviceCredentialRevocationWriteDisposition;

namespace {

constexpr base::pg::TxOptions kSerializable{base::pg::Isolation::Serializable, false};

// FOR UPDATE holds an existing row until the transaction ends. It holds nothing when the row is
// missing; the device lock covers that case.
constexpr std::string_view kReadSQL = R"(SELECT revocation_hash, revoked_at FROM group_v2_device_credential_revocations
WHERE owner_pub = $1 AND device_id = $2 AND credential_epoch = $3 AND credential_record_hash = $4
FOR UPDATE)";
constexpr std::string_view kInsertSQL = R"(INSERT INTO group_v2_device_credential_revocations
  (owner_pub, device_id, credential_epoch, credential_record_hash, revocation_hash, record_json, revoked_at,
   first_accepted_at, updated_at)
VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7, $8, $8))";
// Leaves first_accepted_at alone, so the first acceptance survives a later replacement. The
// placeholders are numbered as in the insert, because both statements get the same parameter list.
constexpr std::string_view kUpdateSQL = R"(UPDATE group_v2_device_credential_revocations
SET revocation_hash = $5, record_json = $6::jsonb, revoked_at = $7, updated_at = $8
WHERE owner_pub = $1 AND device_id = $2 AND credential_epoch = $3 AND credential_record_hash = $4)";
// Clears the reservation too, so a revoked package no longer names a holder. Packages under
// another credential hash of the device are not touched.
constexpr std::string_view kRevokeKeyPackagesSQL = R"(UPDATE group_v2_key_packages
SET state = 'revoked', reservation_id = NULL, reserved_by = NULL, reserved_until = NULL, revoked_at = $4,
    updated_at = $4
WHERE owner_pub = $1 AND device_id = $2 AND device_credential_hash = $3 AND state IN ('available', 'reserved'))";

}  // namespace

std::string_view DeviceCredentialRevocationWriteDispositionToWire(DeviceCredentialRevocationWriteDisposition d) {
  switch (d) {
    case D::kInserted: return "inserted";
    case D::kUpdated: return "updated";
    case D::kDuplicate: return "duplicate";
  }
  return "";
}

Result<DeviceCredentialRevocationWriteResult> PutDeviceCredentialRevocationTx(
    const Context& ctx, base::pg::Execer& tx, int64_t nowMs, const PreparedDeviceCredentialRevocation& p) {
  const DeviceCredentialRevocationRecord& r = p.record;
  Rows rows = QEL_TRY(tx.Query(ctx, kReadSQL, {r.ownerPub, r.deviceId, r.credentialEpoch, r.credentialRecordHash}),
                      "read device credential revocation");
  const base::pg::Params params{r.ownerPub,       r.deviceId,   r.credentialEpoch, r.credentialRecordHash,
                                p.revocationHash, p.recordJSON, r.revokedAt,       nowMs};
  DeviceCredentialRevocationWriteResult out;
  if (rows.Empty()) {
    QEL_CHECK(tx.Exec(ctx, kInsertSQL, params), "insert device credential revocation");
    out.disposition = D::kInserted;
    out.recordHash = p.revocationHash;
  } else if (rows[0].Text(0) == p.revocationHash || rows[0].Int(1) <= r.revokedAt) {
    out.disposition = D::kDuplicate;
    out.recordHash = std::string(rows[0].Text(0));
  } else {
    // The earliest signed revocation time of a credential wins.
    QEL_CHECK(tx.Exec(ctx, kUpdateSQL, params), "update device credential revocation");
    out.disposition = D::kUpdated;
    out.recordHash = p.revocationHash;
  }
  // Read after a duplicate as well, so a revocation stored before its credential became current is
  // recognised when it is sent again.
  std::optional<DeviceCredentialHead> head = QEL_TRY(ReadDeviceCredentialHead(ctx, tx, r.ownerPub, r.deviceId));
  if (head) {
    out.currentCredentialEpoch = head->credentialEpoch;
    out.currentCredentialHash = head->recordHash;
    // The epoch alone is not enough, since two different records can claim the same epoch.
    out.matchesCurrentCredential =
        head->credentialEpoch == r.credentialEpoch && head->recordHash == r.credentialRecordHash;
  }
  return out;
}

// Matching no package is a success; the number of changed rows is not reported.
Status RevokeAvailableKeyPackagesTx(const Context& ctx, base::pg::Execer& tx, std::string_view ownerPub,
                                    std::string_view deviceID, std::string_view credentialRecordHash, int64_t nowMs) {
  QEL_CHECK(tx.Exec(ctx, kRevokeKeyPackagesSQL, {ownerPub, deviceID, credentialRecordHash, nowMs}),
            "revoke Group V2 KeyPackages for device credential");
  return base::Ok();
}

Result<DeviceCredentialRevocationWriteResult> ApplyDeviceCredentialRevocationTx(
    const Context& ctx, base::pg::Execer& tx, int64_t nowMs, const PreparedDeviceCredentialRevocation& p) {
  // The credential writer takes this same lock, so the current credential cannot change through it
  // between the comparison and the update of the packages.
  QEL_CHECK(LockDeviceCredentialTx(ctx, tx, p.record.ownerPub, p.record.deviceId));
  DeviceCredentialRevocationWriteResult out = QEL_TRY(PutDeviceCredentialRevocationTx(ctx, tx, nowMs, p));
  // A revocation of an older credential is stored without touching packages. A duplicate that
  // matches runs the update again, which catches packages added since.
  if (out.matchesCurrentCredential) {
    QEL_CHECK(RevokeAvailableKeyPackagesTx(ctx, tx, p.record.ownerPub, p.record.deviceId, p.record.credentialRecordHash,
                                           nowMs));
  }
  return out;
}

DeviceCredentialRevocationStore::DeviceCredentialRevocationStore(std::shared_ptr<base::pg::Pool> db,
                                                                 std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

Result<DeviceCredentialRevocationWriteResult> DeviceCredentialRevocationStore::Put(
    const Context& ctx, const DeviceCredentialRevocationRecord& record, mesh::MeshTime at) {
  if (!db_) return Fail(ErrRevocationStoreNotInitialized);
  // One instant serves both the validation and the stored times.
  const mesh::MeshTime now = GroupNowOr(at, *clock_);
  PreparedDeviceCredentialRevocation p =
      QEL_TRY(PrepareDeviceCredentialRevocation(record, now, kDefaultGroupClockSkew));
  Tx tx = QEL_TRY(db_->Begin(ctx, kSerializable), "begin device credential revocation");
  DeviceCredentialRevocationWriteResult out =
      QEL_TRY(ApplyDeviceCredentialRevocationTx(ctx, tx, mesh::UnixMilli(now), p));
  QEL_CHECK(tx.Commit(ctx), "commit device credential revocation");
  return out;
}

Result<bool> DeviceCredentialRevocationStore::IsRevoked(const Context& ctx, std::string_view ownerPub,
                                                        std::string_view deviceID, uint64_t credentialEpoch,
                                                        std::string_view credentialRecordHash) {
  if (!db_) return Fail(ErrRevocationStoreNotInitialized);
  if (!mesh::IsCanonicalPublicKey(ownerPub)) return Fail(ErrOwnerPubNotCanonical);
  QEL_CHECK(ValidateDeviceID(deviceID));
  if (!IsPositiveJSONSafeUint(credentialEpoch)) return Fail(ErrCredentialEpochRange);
  // The query compares text exactly and Put accepts lowercase hashes only, so the input is lowered
  // first. The owner key gets no such help and must already be canonical.
  const std::string hash = mesh::TrimLower(credentialRecordHash);
  if (!ValidateSHA256Hex(hash)) return Fail(ErrRevocationCredentialHash);
  // Reads from the pool without the device lock, so a revocation still waiting for its commit is
  // not seen.
  return IsDeviceCredentialRevoked(ctx, *db_, ownerPub, deviceID, credentialEpoch, hash);
}

}  // namespace qel::groupv2
