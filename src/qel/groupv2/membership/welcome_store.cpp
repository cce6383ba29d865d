/*
 * Keeps the Welcomes of accepted joins, one row per key package reference, and moves them from
 * pending to acknowledged or expired. PrepareStoreRequest validates without the database;
 * StoreAndConsumeWelcomeTx then checks reservation, control record, group, recipient and quotas,
 * inserts the row and consumes the key package in the caller's transaction. The control record
 * must be readable in that transaction first. GetForRecipient and Acknowledge lock the row before
 * judging it, and both turn an overdue pending Welcome into an expired one. Bytes are held while a
 * Welcome is pending, and each statement that ends that state clears them.
 */
#include "qel/groupv2/membership/welcome_store.hpp"

#include <algorithm>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/groupv2/caller_share.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_projection.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/control/home_head.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/groupv2/membership/key_package_store.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Execer;
using base::pg::Rows;
using base::pg::Tx;

namespace {

// Storing a Welcome rests on several tables read earlier in the transaction, so it needs more than
// the row lock that suffices for reading and acknowledging.
constexpr base::pg::TxOptions kSerializable{base::pg::Isolation::Serializable, false};
constexpr base::pg::TxOptions kReadCommitted{base::pg::Isolation::ReadCommitted, false};

// ReadStoredWelcomeTx reads these columns by position, so their order here, in the locking variant
// and in that function must change together.
constexpr std::string_view kReadSQL = R"(SELECT group_id, recipient_pub, recipient_device_id, key_package_ref,
  control_record_hash, mls_epoch, state_head_hash, welcome, welcome_hash, created_at, expires_at, state,
  acknowledged_at
FROM group_v2_welcomes WHERE key_package_ref = $1)";
constexpr std::string_view kReadLockedSQL = R"(SELECT group_id, recipient_pub, recipient_device_id, key_package_ref,
  control_record_hash, mls_epoch, state_head_hash, welcome, welcome_hash, created_at, expires_at, state,
  acknowledged_at
FROM group_v2_welcomes WHERE key_package_ref = $1 FOR UPDATE)";
// The genesis record (control sequence 0) never matches a Welcome.
constexpr std::string_view kControlSeqByHashSQL =
    "SELECT control_seq FROM group_v2_control_records WHERE group_id = $1 AND record_hash = $2 AND control_seq > 0";
// The wholes, then the shares: the recipient's held bytes, the rows and
// bytes of the group owner's groups and of the calling address (no address
// share when $4 is empty).
constexpr std::string_view kQuotaSQL = R"(SELECT
  count(*),
  count(*) FILTER (WHERE recipient_pub = $1),
  count(*) FILTER (WHERE recipient_pub = $1 AND recipient_device_id = $2),
  COALESCE(sum(octet_length(welcome)), 0),
  COALESCE(sum(octet_length(welcome)) FILTER (WHERE recipient_pub = $1), 0),
  count(*) FILTER (WHERE group_owner_pub = $3),
  COALESCE(sum(octet_length(welcome)) FILTER (WHERE group_owner_pub = $3), 0),
  count(*) FILTER (WHERE $4::text <> '' AND caller_address = $4::text),
  COALESCE(sum(octet_length(welcome)) FILTER (WHERE $4::text <> '' AND caller_address = $4::text), 0)
FROM group_v2_welcomes)";
// The group owner and calling address are kept with the row because kQuotaSQL counts later
// Welcomes against them.
constexpr std::string_view kInsertSQL = R"(INSERT INTO group_v2_welcomes
  (key_package_ref, group_id, recipient_pub, recipient_device_id, control_record_hash, mls_epoch, state_head_hash,
   welcome, welcome_hash, created_at, expires_at, state, updated_at, group_owner_pub, caller_address)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 'pending', $12, $13, $14))";
// Has no condition on the current state; it relies on CheckReservationForWelcome having passed
// earlier in the same transaction.
constexpr std::string_view kBindKeyPackageSQL = R"(UPDATE group_v2_key_packages
SET state = 'consumed', consumed_at = $2, updated_at = $2, consumed_group_id = $3,
    consumed_control_record_hash = $4, consumed_welcome_hash = $5
WHERE key_package_ref = $1)";
// The pending condition keeps an acknowledged Welcome from being turned into an expired one.
constexpr std::string_view kExpireOneSQL = R"(UPDATE group_v2_welcomes
SET state = 'expired', welcome = NULL, acknowledged_at = NULL, updated_at = $2
WHERE key_package_ref = $1 AND state = 'pending')";
// Unlike expiry, this does not test the state, so the caller must hold the row lock and have seen
// it pending.
constexpr std::string_view kAcknowledgeSQL = R"(UPDATE group_v2_welcomes
SET state = 'acknowledged', welcome = NULL, acknowledged_at = $2, updated_at = $2
WHERE key_package_ref = $1)";
// The device as the Welcome's own control record added it.
constexpr std::string_view kMarkReadySQL = R"(UPDATE group_v2_member_devices d
SET ready = TRUE, updated_at = $5
FROM group_v2_control_records c
WHERE d.group_id = $1 AND d.user_pub = $2 AND d.device_id = $3 AND d.active
  AND c.group_id = d.group_id AND c.record_hash = $4 AND d.added_control_seq = c.control_seq)";
// Takes the longest overdue first, with the reference as a tie-breaker. Rows locked by a reader or
// an acknowledgement are skipped instead of waited for, and a later run can pick them up.
constexpr std::string_view kExpireBatchSQL = R"(UPDATE group_v2_welcomes
SET state = 'expired', welcome = NULL, acknowledged_at = NULL, updated_at = $1
WHERE key_package_ref IN (
  SELECT key_package_ref FROM group_v2_welcomes
  WHERE state = 'pending' AND expires_at <= $1
  ORDER BY expires_at, key_package_ref COLLATE "C"
  LIMIT $2
  FOR UPDATE SKIP LOCKED))";

// Turns the hash into a sequence number, then reads the full record by that number. An unknown
// hash gives an empty optional, not an error.
Result<std::optional<StoredControlRecord>> ReadControlByHashTx(const Context& ctx, Execer& tx, std::string_view groupID,
                                                               std::string_view recordHash) {
  Rows rows =
      QEL_TRY(tx.Query(ctx, kControlSeqByHashSQL, {groupID, recordHash}), "resolve Group V2 Welcome control record");
  if (rows.Empty()) return std::optional<StoredControlRecord>();
  // The cast cannot wrap, since the query returns sequence numbers above 0.
  return ReadStoredControl(ctx, tx, groupID, static_cast<uint64_t>(rows[0].Int(0)));
}

// The Welcome belongs to the member_add or device_add record it names, as
// the member who reserved the key package signed it.
bool WelcomeMatchesControl(std::string_view reservedBy, const GroupWelcomeEnvelope& e, const StoredControlRecord& c) {
  const GroupControlRecord& r = c.record;
  // A record without target devices becomes an empty list, so no recipient matches it. The const
  // reference keeps the temporary vector alive until the function returns.
  const auto& targets = r.targetDeviceIds ? *r.targetDeviceIds : std::vector<std::string>{};
  return c.recordHash == e.controlRecordHash && e.stateHeadHash == e.controlRecordHash &&
         c.resultingMLSEpoch == e.mlsEpoch && r.actorPub == reservedBy && r.targetUserPub == e.recipientPub &&
         (r.action == "member_add" || r.action == "device_add") &&
         std::find(targets.begin(), targets.end(), e.recipientDeviceId) != targets.end();
}

// Changes the row but does not commit. A caller that goes on to return an error must commit first,
// or the expiry is rolled back.
Status ExpireStoredWelcomeTx(const Context& ctx, Tx& tx, std::string_view keyPackageRef, int64_t nowMs) {
  QEL_CHECK(tx.Exec(ctx, kExpireOneSQL, {keyPackageRef, nowMs}), "expire Group V2 Welcome");
  return base::Ok();
}

// Sets the device ready; `requireOne` refuses an update of any other number
// of rows with ErrWelcomeRecipientInactive.
Status MarkWelcomeRecipientReadyTx(const Context& ctx, Tx& tx, const GroupWelcomeEnvelope& e, int64_t nowMs,
                                   bool requireOne) {
  // The update also requires that the device was added by this Welcome's record. If a device was
  // added at sequence 5, removed, and added again at 8, the Welcome of 5 updates no row and cannot
  // make the later device ready.
  const int64_t n =
      QEL_TRY(tx.Exec(ctx, kMarkReadySQL, {e.groupId, e.recipientPub, e.recipientDeviceId, e.controlRecordHash, nowMs}),
              "activate Group V2 Welcome recipient");
  if (requireOne && n != 1) return Fail(ErrWelcomeRecipientInactive);
  return base::Ok();
}

// Decides whether a key package may be consumed by this request. The order of the checks fixes
// which error is reported when several apply.
Status CheckReservationForWelcome(const KeyPackageStatus& kp, const PreparedWelcomeStoreRequest& r, int64_t nowMs) {
  // A package of another user or device reads as not found, before anything about its state is
  // reported.
  if (kp.record.ownerPub != r.envelope.recipientPub || kp.record.deviceId != r.envelope.recipientDeviceId) {
    return Fail(ErrKeyPackageNotFound);
  }
  // Comes before the state, so a revoked or consumed package past its expiry is reported as
  // expired.
  if (nowMs >= kp.record.expiresAt) return Fail(ErrKeyPackageExpired);
  switch (kp.state) {
    case KeyPackageState::kRevoked: return Fail(ErrKeyPackageRevoked);
    case KeyPackageState::kConsumed: return Fail(ErrKeyPackageConsumed);
    case KeyPackageState::kAvailable: return Fail(ErrKeyPackageReservationRequired);
    case KeyPackageState::kReserved: break;
  }
  // The end is exclusive: a reservation until 1000 holds at 999 and has lapsed at 1000.
  if (nowMs >= kp.reservedUntil) return Fail(ErrKeyPackageReservationExpired);
  // A wrong reserver and a wrong reservation id give the same error. The id is compared in
  // constant time, so timing does not show how much of it matched.
  if (kp.reservedBy != r.reservedBy || !base::ConstantTimeEqual(kp.reservationID, r.reservationID)) {
    return Fail(ErrKeyPackageReserved);
  }
  return base::Ok();
}

}  // namespace

std::string_view WelcomeWriteDispositionToWire(WelcomeWriteDisposition d) {
  return d == WelcomeWriteDisposition::kStored ? "stored" : "duplicate";
}

std::string_view WelcomeAcknowledgeDispositionToWire(WelcomeAcknowledgeDisposition d) {
  return d == WelcomeAcknowledgeDisposition::kAcknowledged ? "acknowledged" : "duplicate";
}

// With `lock` the row stays locked until the transaction ends, so the state read here still holds
// when the caller updates it. No row gives an empty optional.
Result<std::optional<StoredWelcome>> ReadStoredWelcomeTx(const Context& ctx, Execer& tx, std::string_view keyPackageRef,
                                                         bool lock) {
  Rows rows = QEL_TRY(tx.Query(ctx, lock ? kReadLockedSQL : kReadSQL, {keyPackageRef}), "read Group V2 Welcome");
  if (rows.Empty()) return std::optional<StoredWelcome>();
  const auto row = rows[0];
  StoredWelcome w;
  GroupWelcomeEnvelope& e = w.envelope;
  e.version = 1;
  e.groupId = std::string(row.Text(0));
  e.recipientPub = std::string(row.Text(1));
  e.recipientDeviceId = std::string(row.Text(2));
  e.keyPackageRef = std::string(row.Text(3));
  e.controlRecordHash = std::string(row.Text(4));
  // Checked before the cast to unsigned, where a stored -1 would become 18446744073709551615.
  if (row.Int(5) <= 0) return Fail(StoredStateError(ErrStoredWelcomeEpoch));
  e.mlsEpoch = static_cast<uint64_t>(row.Int(5));
  e.stateHeadHash = std::string(row.Text(6));
  e.welcomeHash = std::string(row.Text(8));
  e.createdAt = row.Int(9);
  e.expiresAt = row.Int(10);
  auto state = WelcomeStateFromWire(row.Text(11));
  if (!state) return Fail(StoredStateError(ErrStoredWelcomeState));
  w.state = *state;
  w.acknowledgedAt = row.Int(12);
  // Bytes and state must agree: a pending row without bytes could not be delivered, and an ended
  // row with bytes breaks the rule that they are cleared. Either one is an error, not something
  // repaired on reading.
  if (w.state == WelcomeState::kPending) {
    if (row.IsNull(7)) return Fail(ErrStoredWelcomeNoBytes);
    e.welcome = base::Base64URLEncode(row.Bytes(7));
  } else if (!row.IsNull(7)) {
    return Fail(ErrStoredWelcomeRetainedBytes);
  }
  return std::optional<StoredWelcome>(std::move(w));
}

// Neither begins nor commits, so a join can store several Welcomes and its control record as one
// unit. After an error the caller must let the transaction roll back; after success it must
// commit.
Result<WelcomeWrite> StoreAndConsumeWelcomeTx(const Context& ctx, Tx* txp, int64_t nowMs,
                                              const PreparedWelcomeStoreRequest& r) {
  if (!txp) return Fail(ErrWelcomeTxNotInitialized);
  Tx& tx = *txp;
  const GroupWelcomeEnvelope& e = r.envelope;
  // Looked up before the key package, because a repeat finds its package already consumed and
  // would otherwise be refused by the reservation check.
  std::optional<StoredWelcome> stored = QEL_TRY(ReadStoredWelcomeTx(ctx, tx, e.keyPackageRef, true));
  if (stored) {
    // The stored Welcome is returned, not the submitted one, so a repeat may come back
    // acknowledged and without bytes. The same key package with any other identity is a conflict.
    if (stored->MatchesEnvelopeIdentity(e))
      return WelcomeWrite{std::move(*stored), WelcomeWriteDisposition::kDuplicate};
    return Fail(ErrWelcomeConflict);
  }
  std::optional<KeyPackageStatus> kp = QEL_TRY(ReadKeyPackageStatus(ctx, tx, e.keyPackageRef, true));
  if (!kp) return Fail(ErrKeyPackageNotFound);
  QEL_CHECK(CheckReservationForWelcome(*kp, r, nowMs));

  std::optional<StoredControlRecord> control = QEL_TRY(ReadControlByHashTx(ctx, tx, e.groupId, e.controlRecordHash));
  // An unknown record and one that does not fit the Welcome give the same error.
  if (!control || !WelcomeMatchesControl(r.reservedBy, e, *control)) return Fail(ErrWelcomeControlMismatch);
  // Besides showing whether the group is closed, the head supplies the owner whose share this
  // Welcome counts against.
  std::optional<GroupHomeHead> head = QEL_TRY(ReadGroupHomeHead(ctx, tx, e.groupId, true));
  if (!head) return Fail(ErrGroupNotFound);
  if (head->closed) return Fail(ErrGroupClosed);
  // The record proves that the device was added once; this checks that member and device are still
  // active now. The device is not queried when the member is inactive.
  MemberRole member = QEL_TRY(ReadMemberRoleTx(ctx, tx, e.groupId, e.recipientPub));
  const bool deviceActive =
      member.active && QEL_TRY(DeviceActiveTx(ctx, tx, e.groupId, e.recipientPub, e.recipientDeviceId));
  if (!deviceActive) return Fail(ErrWelcomeRecipientInactive);

  // Held until the transaction ends, so transactions taking this key count and insert one after
  // another instead of claiming the last free place together.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kWelcomeLockKey), "lock Group V2 Welcome quota");
  const CallerShare caller = CallerShareOf(ctx);
  const std::string& address = caller.key;
  Rows usage = QEL_TRY(tx.Query(ctx, kQuotaSQL, {e.recipientPub, e.recipientDeviceId, head->ownerPub, address}),
                       "count Group V2 Welcomes");
  const auto u = usage[0];
  // Counts decoded bytes, the same measure as octet_length over the stored column, and not the
  // longer base64url text.
  const auto size = static_cast<int64_t>(r.welcome.size());
  // Row limits use >= because the count excludes the new row: with a limit of 10, 9 rows admit one
  // more and 10 refuse it. Byte limits include the new size, so a Welcome that exactly fills the
  // space is accepted. Every limit gives the same error.
  if (u.Int(0) >= kMaxWelcomeRows || u.Int(1) >= kMaxWelcomeRecipientRows || u.Int(2) >= kMaxWelcomeDeviceRows ||
      u.Int(3) + size > kMaxWelcomeStoredBytes || u.Int(4) + size > kWelcomeRecipientBytesShare ||
      u.Int(5) >= kWelcomeGroupOwnerRowsShare || u.Int(6) + size > kWelcomeGroupOwnerBytesShare ||
      u.Int(7) >= caller.Of(kWelcomeAddressRowsShare) || u.Int(8) + size > caller.Of(kWelcomeAddressBytesShare)) {
    return Fail(ErrRetainedResourceQuota);
  }
  QEL_CHECK(tx.Exec(ctx, kInsertSQL,
                    {e.keyPackageRef, e.groupId, e.recipientPub, e.recipientDeviceId, e.controlRecordHash, e.mlsEpoch,
                     e.stateHeadHash, base::pg::Param::Bytes(r.welcome), e.welcomeHash, e.createdAt, e.expiresAt, nowMs,
                     head->ownerPub, address}),
            "insert Group V2 Welcome");
  // Runs in the same transaction as the insert, so a stored Welcome and its consumed package
  // appear together or not at all.
  QEL_CHECK(tx.Exec(ctx, kBindKeyPackageSQL, {e.keyPackageRef, nowMs, e.groupId, e.controlRecordHash, e.welcomeHash}),
            "bind consumed KeyPackage to Group V2 Welcome");
  return WelcomeWrite{StoredWelcome{e, WelcomeState::kPending, 0}, WelcomeWriteDisposition::kStored};
}

// A null clock falls back to the default one.
WelcomeStore::WelcomeStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::DefaultClock()), clockSkew_(kDefaultGroupClockSkew) {}

Result<WelcomeStore> WelcomeStore::Create(std::shared_ptr<base::pg::Pool> db,
                                          std::shared_ptr<const base::Clock> clock) {
  if (!db) return Fail(ErrWelcomeStoreNoDB);
  return WelcomeStore(std::move(db), std::move(clock));
}

mesh::MeshTime WelcomeStore::NowOr(mesh::MeshTime now) const { return GroupNowOr(now, *clock_); }

// Does all the checks that need no database, so a malformed request fails before a transaction is
// opened.
Result<PreparedWelcomeStoreRequest> WelcomeStore::PrepareStoreRequest(std::string_view reservedBy,
                                                                      std::string_view reservationID, mesh::MeshTime at,
                                                                      const GroupWelcomeEnvelope& envelope) const {
  if (!db_) return Fail(ErrWelcomeStoreNotInitialized);
  QEL_CHECK(ValidateGroupWelcomeEnvelope(NowOr(at), clockSkew_, envelope));
  if (!mesh::IsCanonicalPublicKey(reservedBy)) return Fail(ErrReservedByNotCanonical);
  QEL_CHECK(ValidateOpaqueID(reservationID, "reservationId"));
  // The envelope keeps its base64url text for the result, while the decoded bytes are what is
  // inserted and counted.
  std::vector<uint8_t> bytes = QEL_TRY(DecodeCanonicalBase64URL(envelope.welcome, kMaxWelcomeBytes));
  return PreparedWelcomeStoreRequest{envelope, std::string(reservedBy), std::string(reservationID),
                                     std::string(bytes.begin(), bytes.end())};
}

// Stores one Welcome in its own transaction, for a control record that is already in the chain.
Result<WelcomeWrite> WelcomeStore::StoreAndConsume(const Context& ctx, const GroupWelcomeEnvelope& envelope,
                                                   std::string_view reservedBy, std::string_view reservationID,
                                                   mesh::MeshTime at) {
  if (!db_) return Fail(ErrWelcomeStoreNotInitialized);
  // Resolved once, so validation, the reservation check and the stored times all use the same
  // instant.
  const mesh::MeshTime now = NowOr(at);
  PreparedWelcomeStoreRequest request = QEL_TRY(PrepareStoreRequest(reservedBy, reservationID, now, envelope));
  // There is no retry here: a serialization failure goes back to the caller, who may submit again.
  Tx tx = QEL_TRY(db_->Begin(ctx, kSerializable), "begin Group V2 Welcome transaction");
  WelcomeWrite out = QEL_TRY(StoreAndConsumeWelcomeTx(ctx, &tx, mesh::UnixMilli(now), request));
  // A duplicate wrote nothing: the transaction rolls back as it ends.
  if (out.disposition == WelcomeWriteDisposition::kStored) QEL_CHECK(tx.Commit(ctx), "commit Group V2 Welcome");
  return out;
}

// Returns a pending Welcome with its bytes, or an acknowledged one without them. Reading does not
// consume it, so a device can fetch it again until it acknowledges.
Result<StoredWelcome> WelcomeStore::GetForRecipient(const Context& ctx, std::string_view recipientPub,
                                                    std::string_view recipientDeviceID, std::string_view keyPackageRef,
                                                    mesh::MeshTime at) {
  if (!db_) return Fail(ErrWelcomeStoreNotInitialized);
  if (!mesh::IsCanonicalPublicKey(recipientPub)) return Fail(ErrRecipientPubNotCanonical);
  QEL_CHECK(ValidateDeviceID(recipientDeviceID));
  if (!DecodeCanonicalBase64URL(keyPackageRef, kMaxKeyPackageRefBytes)) return Fail(ErrKeyPackageRefNotCanonical);
  const int64_t nowMs = mesh::UnixMilli(NowOr(at));

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted));
  std::optional<StoredWelcome> w = QEL_TRY(ReadStoredWelcomeTx(ctx, tx, keyPackageRef, true));
  // A Welcome addressed to someone else reads as not found, like one that does not exist.
  if (!w || w->envelope.recipientPub != recipientPub || w->envelope.recipientDeviceId != recipientDeviceID) {
    return Fail(ErrWelcomeNotFound);
  }
  if (w->state == WelcomeState::kPending && nowMs >= w->envelope.expiresAt) {
    QEL_CHECK(ExpireStoredWelcomeTx(ctx, tx, keyPackageRef, nowMs));
    // Committed before the error is returned; otherwise the rollback would restore the pending
    // state and the bytes.
    QEL_CHECK(tx.Commit(ctx));
    return Fail(ErrWelcomeExpired);
  }
  if (w->state == WelcomeState::kExpired) return Fail(ErrWelcomeExpired);
  return std::move(*w);
}

// Records that the device has its Welcome and makes that device ready. A repeat succeeds as a
// duplicate.
Result<WelcomeAcknowledgeDisposition> WelcomeStore::Acknowledge(const Context& ctx, std::string_view recipientPub,
                                                                std::string_view recipientDeviceID,
                                                                std::string_view keyPackageRef,
                                                                std::string_view welcomeHash, mesh::MeshTime at) {
  if (!db_) return Fail(ErrWelcomeStoreNotInitialized);
  // Surrounding space and uppercase digits are accepted in the hash; the stored one is compared in
  // lowercase.
  const std::string hash = mesh::TrimLower(welcomeHash);
  if (!ValidateSHA256Hex(hash)) return Fail(ErrWelcomeHashForm);
  const int64_t nowMs = mesh::UnixMilli(NowOr(at));

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted));
  std::optional<StoredWelcome> w = QEL_TRY(ReadStoredWelcomeTx(ctx, tx, keyPackageRef, true));
  // A wrong recipient, device or hash all read as not found.
  if (!w || w->envelope.recipientPub != recipientPub || w->envelope.recipientDeviceId != recipientDeviceID ||
      !base::ConstantTimeEqual(w->envelope.welcomeHash, hash)) {
    return Fail(ErrWelcomeNotFound);
  }
  switch (w->state) {
    case WelcomeState::kExpired: return Fail(ErrWelcomeExpired);
    case WelcomeState::kPending:
      if (nowMs >= w->envelope.expiresAt) {
        QEL_CHECK(ExpireStoredWelcomeTx(ctx, tx, keyPackageRef, nowMs));
        QEL_CHECK(tx.Commit(ctx));
        return Fail(ErrWelcomeExpired);
      }
      QEL_CHECK(tx.Exec(ctx, kAcknowledgeSQL, {keyPackageRef, nowMs}), "acknowledge Group V2 Welcome");
      // If the device is no longer active as this record added it, the error returns before the
      // commit. The acknowledgement above is then undone and the Welcome stays pending with its
      // bytes.
      QEL_CHECK(MarkWelcomeRecipientReadyTx(ctx, tx, w->envelope, nowMs, true));
      QEL_CHECK(tx.Commit(ctx));
      return WelcomeAcknowledgeDisposition::kAcknowledged;
    case WelcomeState::kAcknowledged:
      // Sets ready again without requiring a row: the device may have been removed since its first
      // acknowledgement, and a repeat should still succeed.
      QEL_CHECK(MarkWelcomeRecipientReadyTx(ctx, tx, w->envelope, nowMs, false));
      QEL_CHECK(tx.Commit(ctx));
      return WelcomeAcknowledgeDisposition::kDuplicate;
  }
  // Reached only if the state is none of the three handled above.
  return Fail(StoredStateError(ErrStoredWelcomeState));
}

// Expires overdue Welcomes in bulk, including those no recipient asks for, and returns how many it
// changed.
Result<int64_t> WelcomeStore::ExpirePending(const Context& ctx, mesh::MeshTime at, int limit) {
  if (!db_) return Fail(ErrWelcomeStoreNotInitialized);
  // A limit out of range is replaced by the default, not cut to the nearest bound, so one above
  // the maximum also becomes the default.
  if (limit < 1 || limit > kMaxWelcomeExpiryLimit) limit = kDefaultWelcomeExpiryLimit;
  const int64_t nowMs = mesh::UnixMilli(NowOr(at));
  return QEL_TRY(db_->Exec(ctx, kExpireBatchSQL, {nowMs, limit}), "expire Group V2 Welcomes");
}

}  // namespace qel::groupv2
