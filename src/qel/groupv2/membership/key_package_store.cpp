/*
 * Stores key packages in PostgreSQL and decides, from the stored state and one clock reading,
 * whether each change is allowed. Put checks a record before its transaction, then inserts it
 * under advisory locks. Reserve, Consume, Release and Revoke share one path: lock and read the row
 * through ReadKeyPackageStatus, test its state, update by reference, commit. A refusal or a repeat
 * returns before the commit, so it leaves nothing written. ListAvailable works on a device's rows
 * as a set, and GetStatus reads without a lock.
 */
#include "qel/groupv2/membership/key_package_store.hpp"

#include <array>
#include <utility>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/caller_share.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Rows;
using base::pg::Tx;
using S = KeyPackageState;

namespace {

// Under read committed each statement sees what was committed before it began. A check made after
// waiting for a lock therefore sees the work of the previous holder.
constexpr base::pg::TxOptions kReadCommitted{base::pg::Isolation::ReadCommitted, false};

// ReadKeyPackageStatus takes these columns by position, 0 to 7, so this query and the locked one
// must keep the same order.
constexpr std::string_view kReadSQL = R"(SELECT record_json::text, record_hash, state, reservation_id, reserved_by,
  reserved_until, consumed_at, revoked_at
FROM group_v2_key_packages WHERE key_package_ref = $1)";
// FOR UPDATE makes a second writer of the same reference wait until the first transaction ends,
// and then gives it the changed row.
constexpr std::string_view kReadLockedSQL = R"(SELECT record_json::text, record_hash, state, reservation_id,
  reserved_by, reserved_until, consumed_at, revoked_at
FROM group_v2_key_packages WHERE key_package_ref = $1 FOR UPDATE)";
constexpr std::string_view kGuardedRefSQL = "SELECT 1 FROM group_v2_key_package_guards WHERE key_package_ref = $1";
// The hash is looked up in both tables, which catches the same bytes offered under a new
// reference. The reference is looked up in the guards only, because Put has already searched the
// live rows for it.
constexpr std::string_view kReuseSQL = R"(SELECT
  EXISTS (SELECT 1 FROM group_v2_key_packages WHERE key_package_hash = $1)
  OR EXISTS (SELECT 1 FROM group_v2_key_package_guards WHERE key_package_hash = $1 OR key_package_ref = $2))";
// The wholes, then the owner's stored size and the calling address's rows
// and size (no address share when $3 is empty).
constexpr std::string_view kQuotaSQL = R"(SELECT
  count(*),
  count(*) FILTER (WHERE owner_pub = $1),
  count(*) FILTER (WHERE owner_pub = $1 AND device_id = $2),
  COALESCE(sum(pg_column_size(record_json)), 0),
  (SELECT count(*) FROM group_v2_key_package_guards),
  COALESCE(sum(pg_column_size(record_json)) FILTER (WHERE owner_pub = $1), 0),
  count(*) FILTER (WHERE $3::text <> '' AND caller_address = $3::text),
  COALESCE(sum(pg_column_size(record_json)) FILTER (WHERE $3::text <> '' AND caller_address = $3::text), 0)
FROM group_v2_key_packages)";
// A new row starts as available. The address is kept with it so that later publications from there
// can be counted against the address share.
constexpr std::string_view kInsertSQL = R"(INSERT INTO group_v2_key_packages
  (key_package_ref, owner_pub, device_id, device_credential_hash, key_package_hash, record_hash, record_json,
   issued_at, expires_at, state, updated_at, caller_address)
VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9, 'available', $10, $11))";
// The condition names only the reference, not the old state. Reserve must hold the row lock and
// have judged the state before running this.
constexpr std::string_view kReserveSQL = R"(UPDATE group_v2_key_packages
SET state = 'reserved', reservation_id = $2, reserved_by = $3, reserved_until = $4, updated_at = $5
WHERE key_package_ref = $1)";
// The test reserved_until <= now agrees with Reserve and Consume, which treat a reservation as
// lapsed from that very millisecond. Packages past their own expiry are left as they are.
constexpr std::string_view kReleaseLapsedSQL = R"(UPDATE group_v2_key_packages
SET state = 'available', reservation_id = NULL, reserved_by = NULL, reserved_until = NULL, updated_at = $3
WHERE owner_pub = $1 AND device_id = $2 AND state = 'reserved' AND reserved_until <= $3 AND expires_at > $3)";
// Packages that expire soonest come first. The "C" collation orders equal expiry times by bytes,
// whatever the locale of the database.
constexpr std::string_view kListSQL = R"(SELECT record_json::text FROM group_v2_key_packages
WHERE owner_pub = $1 AND device_id = $2 AND state = 'available' AND expires_at > $3
ORDER BY expires_at, key_package_ref COLLATE "C"
LIMIT $4)";
// The reservation id and holder stay in the row on purpose: a repeated Consume is recognised by
// them and answered as a duplicate.
constexpr std::string_view kConsumeSQL = R"(UPDATE group_v2_key_packages
SET state = 'consumed', consumed_at = $2, updated_at = $2 WHERE key_package_ref = $1)";
constexpr std::string_view kReleaseSQL = R"(UPDATE group_v2_key_packages
SET state = 'available', reservation_id = NULL, reserved_by = NULL, reserved_until = NULL, updated_at = $2
WHERE key_package_ref = $1)";
// Clearing the reservation drops the holder's claim together with the state change, and the
// revocation time is kept in the row.
constexpr std::string_view kRevokeSQL = R"(UPDATE group_v2_key_packages
SET state = 'revoked', reservation_id = NULL, reserved_by = NULL, reserved_until = NULL, revoked_at = $2,
    updated_at = $2
WHERE key_package_ref = $1)";

constexpr int kDefaultListLimit = 10;
constexpr int kMaxListLimit = 100;

// One table serves both directions, so they cannot drift apart. The same words are written out in
// the SQL above and stored in rows, so a change of spelling must reach all of these.
constexpr std::array<std::pair<KeyPackageState, std::string_view>, 4> kStates = {{
    {S::kAvailable, "available"},
    {S::kReserved, "reserved"},
    {S::kConsumed, "consumed"},
    {S::kRevoked, "revoked"},
}};

// The reservation a caller names is held: same holder, same id. The id is
// compared in constant time since it works as the holder's capability.
bool HoldsReservation(const KeyPackageStatus& s, std::string_view reservedBy, std::string_view reservationID) {
  // The lapse time plays no part here. Reserve and Consume compare reservedUntil themselves before
  // they rely on a running reservation.
  return base::ConstantTimeEqual(s.reservationID, reservationID) && s.reservedBy == reservedBy;
}

// Shared by Reserve, Consume and Release, and run before the transaction opens, so malformed
// arguments take no row lock.
Status CheckReservationArgs(std::string_view reservedBy, std::string_view reservationID) {
  if (!mesh::IsCanonicalPublicKey(reservedBy)) return Fail(ErrReservedByNotCanonical);
  return ValidateOpaqueID(reservationID, "reservationId");
}

// Only the form matters, and the decoded bytes are dropped. The text itself is the row key, so a
// second spelling of the same bytes would be a different key; 96 bytes make 128 characters.
Status CheckRef(std::string_view keyPackageRef) {
  if (!DecodeCanonicalBase64URL(keyPackageRef, kMaxKeyPackageRefBytes)) return Fail(ErrKeyPackageRefNotCanonical);
  return base::Ok();
}

}  // namespace

std::string_view KeyPackageStateToWire(KeyPackageState s) {
  for (const auto& [state, wire] : kStates) {
    if (state == s) return wire;
  }
  return "";
}

// The match is exact, case included. An unknown word gives nothing instead of a default state,
// which lets ReadKeyPackageStatus refuse the row.
std::optional<KeyPackageState> KeyPackageStateFromWire(std::string_view text) {
  for (const auto& [state, wire] : kStates) {
    if (wire == text) return state;
  }
  return std::nullopt;
}

std::string_view KeyPackageWriteDispositionToWire(KeyPackageWriteDisposition d) {
  return d == KeyPackageWriteDisposition::kInserted ? "inserted" : "duplicate";
}

// The switch has no default case, so a compiler that checks enum switches can point out a value
// added later. The empty text is for a value outside the enum.
std::string_view KeyPackageReservationDispositionToWire(KeyPackageReservationDisposition d) {
  switch (d) {
    case KeyPackageReservationDisposition::kReserved: return "reserved";
    case KeyPackageReservationDisposition::kDuplicate: return "duplicate";
    case KeyPackageReservationDisposition::kReplacedExpired: return "replaced_expired";
  }
  return "";
}

std::string_view KeyPackageConsumeDispositionToWire(KeyPackageConsumeDisposition d) {
  return d == KeyPackageConsumeDisposition::kConsumed ? "consumed" : "duplicate";
}

// Looks for the live row first and for a guard only when there is none. A lock is of use only
// inside an open transaction, since on its own the statement would give the lock up as it ends.
Result<std::optional<KeyPackageStatus>> ReadKeyPackageStatus(const Context& ctx, base::pg::Execer& db,
                                                             std::string_view keyPackageRef, bool lock) {
  Rows rows = QEL_TRY(db.Query(ctx, lock ? kReadLockedSQL : kReadSQL, {keyPackageRef}), "read group key package");
  if (rows.Empty()) {
    Rows guard = QEL_TRY(db.Query(ctx, kGuardedRefSQL, {keyPackageRef}), "read group key package");
    // A purged key package looks expired to every operation.
    if (!guard.Empty()) return Fail(ErrKeyPackageExpired);
    return std::optional<KeyPackageStatus>();
  }
  const auto row = rows[0];
  KeyPackageStatus s;
  QEL_CHECK(base::DecodeJSONStrict(row.Text(0), s.record), "decode group key package");
  s.storedRecordID = std::string(row.Text(1));
  // The hash is computed again from the decoded record and compared with the stored column, so a
  // payload that no longer agrees with its hash is reported as bad stored state and not handed on.
  auto hash = GroupKeyPackageRecordHash(s.record);
  if (!hash || *hash != s.storedRecordID) return Fail(StoredStateError(ErrStoredKeyPackageHash));
  auto state = KeyPackageStateFromWire(row.Text(2));
  if (!state) return Fail(StoredStateError(ErrStoredKeyPackageState));
  s.state = *state;
  s.reservationID = std::string(row.Text(3));
  s.reservedBy = std::string(row.Text(4));
  s.reservedUntil = row.Int(5);
  s.consumedAt = row.Int(6);
  s.revokedAt = row.Int(7);
  return std::optional<KeyPackageStatus>(std::move(s));
}

// Create has already refused null pointers for the pool and the credentials; only the clock may be
// null here and is replaced.
KeyPackageStore::KeyPackageStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<DeviceCredentialStore> credentials,
                                 std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)),
      credentials_(std::move(credentials)),
      clock_(clock ? std::move(clock) : base::DefaultClock()) {}

Result<KeyPackageStore> KeyPackageStore::Create(std::shared_ptr<base::pg::Pool> db,
                                                std::shared_ptr<DeviceCredentialStore> credentials,
                                                std::shared_ptr<const base::Clock> clock) {
  if (!db) return Fail(ErrKeyPackageStoreNoDB);
  if (!credentials) return Fail(ErrKeyPackageStoreNoCredentials);
  return KeyPackageStore(std::move(db), std::move(credentials), std::move(clock));
}

mesh::MeshTime KeyPackageStore::NowOr(mesh::MeshTime now) const { return GroupNowOr(now, *clock_); }

// Takes the lock of the reference first and the store-wide lock second. Keep that order: two
// publishers taking them in opposite orders could block each other.
Result<KeyPackageWriteDisposition> KeyPackageStore::Put(const Context& ctx, const GroupKeyPackageRecord& record,
                                                        mesh::MeshTime at) {
  // Create never builds a store without these, but moving from a store leaves its pointers null.
  if (!db_ || !credentials_) return Fail(ErrKeyPackageStoreNotInitialized);
  // The time is settled once, so the validation, the credential lookup and updated_at all speak of
  // the same moment.
  const mesh::MeshTime now = NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);
  QEL_CHECK(ValidateGroupKeyPackage(now, kDefaultGroupClockSkew, record));
  // A lifetime of exactly 2,592,000,000 ms passes and one millisecond more is refused.
  if (record.expiresAt - record.issuedAt > kMaxKeyPackageLifetimeMs) return Fail(ErrKeyPackageLifetimeTooLong);
  // The package must name the credential that is current for the device now. One made under a
  // replaced credential is refused even if its signature holds.
  CurrentDeviceCredentialRecord current = QEL_TRY(credentials_->GetCurrent(ctx, record.ownerPub, record.deviceId, now));
  if (current.recordHash != record.deviceCredentialHash) return Fail(ErrKeyPackageCredentialMismatch);
  const std::string hash = QEL_TRY(GroupKeyPackageRecordHash(record));
  const std::string json = QEL_TRY(base::EncodeJSON(record));

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin group key package transaction");
  // A new reference has no row to lock yet, so this advisory lock is what keeps two first
  // publications of it apart. It is held until the transaction ends.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, base::pg::HashLockKey(kKeyPackageLockDomain, {record.keyPackageRef})),
            "lock group key package");
  // No row lock is needed, as only the record is compared and the state updates never change it. A
  // guarded reference ends here with ErrKeyPackageExpired.
  std::optional<KeyPackageStatus> stored = QEL_TRY(ReadKeyPackageStatus(ctx, tx, record.keyPackageRef, false));
  if (stored) {
    const GroupKeyPackageRecord& s = stored->record;
    // The state is not looked at, so sending a consumed or revoked package again is also a
    // duplicate. This comes before the quota, so a repeat is not refused because the store is
    // full.
    if (stored->storedRecordID == hash && s.ownerPub == record.ownerPub && s.deviceId == record.deviceId &&
        s.keyPackageHash == record.keyPackageHash) {
      return KeyPackageWriteDisposition::kDuplicate;
    }
    return Fail(ErrKeyPackageConflict);
  }
  // The reuse check and the counts cover whole tables, so publishers of different references must
  // take turns. Otherwise two could both count 99,999 rows, both insert, and leave 100,001 where
  // 100,000 is the limit.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kKeyPackageLockKey), "lock group key package");
  Rows reuse =
      QEL_TRY(tx.Query(ctx, kReuseSQL, {record.keyPackageHash, record.keyPackageRef}), "check group key package reuse");
  if (reuse[0].Bool(0)) return Fail(ErrKeyPackageConflict);
  const CallerShare caller = CallerShareOf(ctx);
  const std::string& address = caller.key;
  Rows usage =
      QEL_TRY(tx.Query(ctx, kQuotaSQL, {record.ownerPub, record.deviceId, address}), "count group key packages");
  const auto u = usage[0];
  // The new record has no stored size yet, so the length of its JSON text stands in for it.
  const auto size = static_cast<int64_t>(json.size());
  // Row limits refuse on equality because one row is about to be added: with 255 device rows the
  // insert makes 256, and with 256 it is refused. Byte limits add the new size first, so reaching
  // a limit exactly is allowed. The indexes follow the column order of kQuotaSQL.
  if (u.Int(0) >= kMaxKeyPackageRows || u.Int(1) >= kMaxKeyPackageOwnerRows || u.Int(2) >= kMaxKeyPackageDeviceRows ||
      u.Int(3) + size > kMaxKeyPackageStoredBytes || u.Int(0) + u.Int(4) >= kMaxKeyPackageRetainedRows ||
      u.Int(5) + size > kKeyPackageOwnerStoredBytesShare || u.Int(6) >= caller.Of(kKeyPackageAddressRowsShare) ||
      u.Int(7) + size > caller.Of(kKeyPackageAddressStoredBytesShare)) {
    return Fail(ErrRetainedResourceQuota);
  }
  QEL_CHECK(tx.Exec(ctx, kInsertSQL,
                    {record.keyPackageRef, record.ownerPub, record.deviceId, record.deviceCredentialHash,
                     record.keyPackageHash, hash, json, record.issuedAt, record.expiresAt, nowMs, address}),
            "insert group key package");
  QEL_CHECK(tx.Commit(ctx), "commit group key package");
  return KeyPackageWriteDisposition::kInserted;
}

Result<KeyPackageReservation> KeyPackageStore::Reserve(const Context& ctx, std::string_view ownerPub,
                                                       std::string_view deviceID, std::string_view keyPackageRef,
                                                       std::string_view reservedBy, std::string_view reservationID,
                                                       mesh::MeshTime at, std::chrono::nanoseconds ttl) {
  if (!db_) return Fail(ErrKeyPackageStoreNotInitialized);
  if (!mesh::IsCanonicalPublicKey(ownerPub)) return Fail(ErrOwnerPubNotCanonical);
  QEL_CHECK(ValidateDeviceID(deviceID));
  QEL_CHECK(CheckRef(keyPackageRef));
  QEL_CHECK(CheckReservationArgs(reservedBy, reservationID));
  // Zero and negative durations are refused, and exactly the maximum is allowed.
  if (ttl <= std::chrono::nanoseconds::zero() || ttl > maxReservationTTL_) return Fail(ErrReservationTTL);
  const mesh::MeshTime now = NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin group key package reservation");
  // The row lock lasts until the commit, so of two callers reserving at once the second waits and
  // then finds the package reserved.
  std::optional<KeyPackageStatus> found = QEL_TRY(ReadKeyPackageStatus(ctx, tx, keyPackageRef, true));
  // A wrong owner or device gets the same answer as a missing row, so the reply does not tell that
  // the reference belongs to someone else.
  if (!found || found->record.ownerPub != ownerPub || found->record.deviceId != deviceID) {
    return Fail(ErrKeyPackageNotFound);
  }
  KeyPackageStatus status = std::move(*found);
  // Expiry is tested before the state, so a consumed or revoked package past its expiry is
  // reported as expired.
  if (nowMs >= status.record.expiresAt) return Fail(ErrKeyPackageExpired);
  KeyPackageReservationDisposition disposition = KeyPackageReservationDisposition::kReserved;
  switch (status.state) {
    case S::kConsumed: return Fail(ErrKeyPackageConsumed);
    case S::kRevoked: return Fail(ErrKeyPackageRevoked);
    case S::kReserved:
      // A lapsed reservation is overwritten in place, with no release needed first. This holds for
      // the former holder too, who gets kReplacedExpired and not kDuplicate.
      if (nowMs >= status.reservedUntil) {
        disposition = KeyPackageReservationDisposition::kReplacedExpired;
        break;
      }
      // A running reservation is neither extended nor taken over.
      if (HoldsReservation(status, reservedBy, reservationID)) {
        return KeyPackageReservation{std::move(status), KeyPackageReservationDisposition::kDuplicate};
      }
      return Fail(ErrKeyPackageReserved);
    case S::kAvailable: break;
  }
  // With now at 1,000,000 ms and a TTL of 15 minutes the end is 1,900,000 ms; at 1,899,999 the
  // reservation still runs, at 1,900,000 it has lapsed.
  const int64_t until = mesh::UnixMilli(now + ttl);
  QEL_CHECK(tx.Exec(ctx, kReserveSQL, {keyPackageRef, reservationID, reservedBy, until, nowMs}),
            "reserve group key package");
  QEL_CHECK(tx.Commit(ctx), "commit group key package reservation");
  // Repeats in memory what kReserveSQL wrote, which saves a second read. The two must be changed
  // together.
  status.state = S::kReserved;
  status.reservationID = std::string(reservationID);
  status.reservedBy = std::string(reservedBy);
  status.reservedUntil = until;
  return KeyPackageReservation{std::move(status), disposition};
}

Result<std::vector<GroupKeyPackageRecord>> KeyPackageStore::ListAvailable(const Context& ctx, std::string_view ownerPub,
                                                                          std::string_view deviceID, mesh::MeshTime at,
                                                                          int limit) {
  if (!db_) return Fail(ErrKeyPackageStoreNotInitialized);
  if (!mesh::IsCanonicalPublicKey(ownerPub)) return Fail(ErrOwnerPubNotCanonical);
  QEL_CHECK(ValidateDeviceID(deviceID));
  if (limit <= 0) limit = kDefaultListLimit;
  if (limit > kMaxListLimit) limit = kMaxListLimit;
  const mesh::MeshTime now = NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin group key package query");
  // Runs before the query in the same transaction, so packages freed here can already appear in
  // the list below.
  QEL_CHECK(tx.Exec(ctx, kReleaseLapsedSQL, {ownerPub, deviceID, nowMs}),
            "release expired group key package reservations");
  Rows rows =
      QEL_TRY(tx.Query(ctx, kListSQL, {ownerPub, deviceID, nowMs, limit}), "query available group key packages");
  std::vector<GroupKeyPackageRecord> out;
  out.reserve(static_cast<size_t>(rows.Size()));
  for (int i = 0; i < rows.Size(); ++i) {
    GroupKeyPackageRecord record;
    QEL_CHECK(base::DecodeJSONStrict(rows[i].Text(0), record), "decode group key package");
    // The full validation also covers the signature, which the record hash leaves out. One record
    // that fails it ends the whole listing before the commit, so the releases above are not kept
    // either.
    if (auto valid = ValidateGroupKeyPackage(now, kDefaultGroupClockSkew, record); !valid) {
      return Fail(StoredStateError("validate stored group key package", valid.error()));
    }
    out.push_back(std::move(record));
  }
  QEL_CHECK(tx.Commit(ctx), "commit group key package query");
  return out;
}

// Unlike Reserve, this takes no owner or device: the reference, the holder and the reservation id
// together identify the claim.
Result<KeyPackageConsumption> KeyPackageStore::Consume(const Context& ctx, std::string_view keyPackageRef,
                                                       std::string_view reservedBy, std::string_view reservationID,
                                                       mesh::MeshTime at) {
  if (!db_) return Fail(ErrKeyPackageStoreNotInitialized);
  QEL_CHECK(CheckRef(keyPackageRef));
  QEL_CHECK(CheckReservationArgs(reservedBy, reservationID));
  const int64_t nowMs = mesh::UnixMilli(NowOr(at));

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin group key package consumption");
  std::optional<KeyPackageStatus> found = QEL_TRY(ReadKeyPackageStatus(ctx, tx, keyPackageRef, true));
  if (!found) return Fail(ErrKeyPackageNotFound);
  KeyPackageStatus status = std::move(*found);
  // Tested before expiry, so a holder who repeats the call after the package expired still learns
  // that it succeeded, with the first consumption time in the status.
  if (status.state == S::kConsumed) {
    if (HoldsReservation(status, reservedBy, reservationID)) {
      return KeyPackageConsumption{std::move(status), KeyPackageConsumeDisposition::kDuplicate};
    }
    return Fail(ErrKeyPackageConsumed);
  }
  if (status.state == S::kRevoked) return Fail(ErrKeyPackageRevoked);
  if (nowMs >= status.record.expiresAt) return Fail(ErrKeyPackageExpired);
  if (status.state != S::kReserved) return Fail(ErrKeyPackageReservationRequired);
  // Tested before the holder, so even the rightful holder must reserve again once the time is up.
  if (nowMs >= status.reservedUntil) return Fail(ErrKeyPackageReservationExpired);
  if (!HoldsReservation(status, reservedBy, reservationID)) return Fail(ErrKeyPackageReserved);
  QEL_CHECK(tx.Exec(ctx, kConsumeSQL, {keyPackageRef, nowMs}), "consume group key package");
  QEL_CHECK(tx.Commit(ctx), "commit group key package consumption");
  // The returned status keeps the reservation id and holder, just as kConsumeSQL leaves them in
  // the row.
  status.state = S::kConsumed;
  status.consumedAt = nowMs;
  return KeyPackageConsumption{std::move(status), KeyPackageConsumeDisposition::kConsumed};
}

// Expiry is not tested here. An expired package may return to the available state, but Reserve and
// ListAvailable check expires_at themselves and will not give it out.
Result<bool> KeyPackageStore::Release(const Context& ctx, std::string_view keyPackageRef, std::string_view reservedBy,
                                      std::string_view reservationID, mesh::MeshTime at) {
  if (!db_) return Fail(ErrKeyPackageStoreNotInitialized);
  QEL_CHECK(CheckReservationArgs(reservedBy, reservationID));
  const int64_t nowMs = mesh::UnixMilli(NowOr(at));

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin group key package release");
  std::optional<KeyPackageStatus> found = QEL_TRY(ReadKeyPackageStatus(ctx, tx, keyPackageRef, true));
  if (!found) return Fail(ErrKeyPackageNotFound);
  switch (found->state) {
    case S::kConsumed: return Fail(ErrKeyPackageConsumed);
    case S::kRevoked: return Fail(ErrKeyPackageRevoked);
    // Nothing is held, so there is nothing to undo; a repeated release gets false and no error.
    case S::kAvailable: return false;
    case S::kReserved: break;
  }
  // A matching reservation is released even after it lapsed.
  if (!HoldsReservation(*found, reservedBy, reservationID)) return Fail(ErrKeyPackageReserved);
  QEL_CHECK(tx.Exec(ctx, kReleaseSQL, {keyPackageRef, nowMs}), "release group key package");
  QEL_CHECK(tx.Commit(ctx), "commit group key package release");
  return true;
}

// Overrides a running reservation without asking for its id. The holder's later Consume or Release
// then gets ErrKeyPackageRevoked.
Status KeyPackageStore::Revoke(const Context& ctx, std::string_view ownerPub, std::string_view deviceID,
                               std::string_view keyPackageRef, mesh::MeshTime at) {
  if (!db_) return Fail(ErrKeyPackageStoreNotInitialized);
  const int64_t nowMs = mesh::UnixMilli(NowOr(at));

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin group key package revocation");
  std::optional<KeyPackageStatus> found = QEL_TRY(ReadKeyPackageStatus(ctx, tx, keyPackageRef, true));
  if (!found || found->record.ownerPub != ownerPub || found->record.deviceId != deviceID) {
    return Fail(ErrKeyPackageNotFound);
  }
  if (found->state == S::kConsumed) return Fail(ErrKeyPackageConsumed);
  // A repeated revocation succeeds without an update, so the first revocation time stands.
  if (found->state == S::kRevoked) return base::Ok();
  QEL_CHECK(tx.Exec(ctx, kRevokeSQL, {keyPackageRef, nowMs}), "revoke group key package");
  return tx.Commit(ctx);
}

// Reports the state as stored and compares no times: a lapsed reservation still shows as reserved
// until another call replaces or frees it. Without a lock the answer may be outdated as soon as it
// is returned, so do not base a write on it.
Result<KeyPackageStatus> KeyPackageStore::GetStatus(const Context& ctx, std::string_view keyPackageRef) {
  if (!db_) return Fail(ErrKeyPackageStoreNotInitialized);
  std::optional<KeyPackageStatus> found = QEL_TRY(ReadKeyPackageStatus(ctx, *db_, keyPackageRef, false));
  if (!found) return Fail(ErrKeyPackageNotFound);
  return std::move(*found);
}

}  // namespace qel::groupv2
