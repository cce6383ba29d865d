#include "qel/groupv2/home/application_store.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_projection.hpp"
#include "qel/groupv2/control/home_head.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/transaction_retry.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr int kMaxBackfillLimit = 50;
constexpr char kSep = '\x1f';

constexpr std::string_view kReadIdentitySQL =
    "SELECT group_seq, ciphertext_hash, COALESCE(envelope_hash, ''), ciphertext IS NULL, accepted_at "
    "FROM group_v2_messages WHERE group_id = $1 AND sender_pub = $2 AND sender_device_id = $3 AND message_id = $4 "
    "FOR UPDATE";
constexpr std::string_view kReadCredentialSQL =
    "SELECT record_json::text, record_hash FROM group_v2_device_credentials WHERE owner_pub = $1 AND device_id = $2 "
    "FOR SHARE";
constexpr std::string_view kQuarantineSQL = R"(INSERT INTO group_v2_message_identity_conflicts
  (group_id, sender_pub, sender_device_id, message_id, existing_envelope_hash, incoming_envelope_hash,
   existing_ciphertext_hash, incoming_ciphertext_hash, first_detected_at, last_detected_at, occurrences)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9, 1)
ON CONFLICT (group_id, sender_pub, sender_device_id, message_id, incoming_envelope_hash) DO UPDATE
SET last_detected_at = GREATEST(group_v2_message_identity_conflicts.last_detected_at, EXCLUDED.last_detected_at),
    occurrences = group_v2_message_identity_conflicts.occurrences + 1)";
constexpr std::string_view kInsertMessageSQL = R"(INSERT INTO group_v2_messages
  (group_id, group_seq, control_seq, message_id, sender_pub, sender_device_id, mls_epoch, state_head_hash,
   content_type, ciphertext_hash, ciphertext, sender_signature, encrypted_previews_json, envelope_hash,
   sender_credential_hash, sender_credential_json, created_at, expires_at, accepted_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13::jsonb, $14, $15, $16::jsonb, $17, $18, $19))";
constexpr std::string_view kSnapshotDevicesSQL = R"(SELECT d.user_pub, d.device_id, d.added_control_seq
  FROM group_v2_member_devices d
  JOIN group_v2_members m ON m.group_id = d.group_id AND m.user_pub = d.user_pub
 WHERE d.group_id = $1 AND d.active AND d.ready AND m.active
 ORDER BY d.user_pub, d.device_id)";
constexpr std::string_view kInsertRecipientsSQL = R"(INSERT INTO group_v2_message_recipients
  (group_id, group_seq, owner_pub, recipient_token, state, terminal_at, created_at, expires_at, updated_at)
SELECT $1, $2, r.owner, r.token, 'pending', NULL, $4, $5, $6
  FROM jsonb_to_recordset($3::jsonb) AS r(owner TEXT, token TEXT))";
constexpr std::string_view kInsertDevicesSQL = R"(INSERT INTO group_v2_message_recipient_devices
  (group_id, group_seq, owner_pub, device_id, added_control_seq, state, terminal_at, created_at, expires_at,
   updated_at)
SELECT $1, $2, d.owner, d.id, d.added, 'pending', NULL, $4, $5, $6
  FROM jsonb_to_recordset($3::jsonb) AS d(owner TEXT, id TEXT, added BIGINT))";
constexpr std::string_view kReadStoredSQL = R"(SELECT group_seq, control_seq, message_id, sender_pub,
  sender_device_id, mls_epoch, state_head_hash, content_type, ciphertext_hash, ciphertext, sender_signature,
  encrypted_previews_json::text, sender_credential_hash, sender_credential_json::text, created_at, expires_at,
  ciphertext IS NULL
  FROM group_v2_messages WHERE group_id = $1 AND group_seq = $2)";
constexpr std::string_view kListSQL =
    "SELECT group_seq FROM group_v2_messages WHERE group_id = $1 AND group_seq BETWEEN $2 AND $3 "
    "AND ciphertext IS NOT NULL ORDER BY group_seq LIMIT $4";
constexpr std::string_view kReadSnapshotsSQL = R"(SELECT r.owner_pub, r.recipient_token, d.device_id,
  d.added_control_seq
  FROM group_v2_message_recipients r
  JOIN group_v2_message_recipient_devices d
    ON d.group_id = r.group_id AND d.group_seq = r.group_seq AND d.owner_pub = r.owner_pub
 WHERE r.group_id = $1 AND r.group_seq = $2 AND ($3::boolean IS FALSE OR r.state = 'pending')
 ORDER BY r.owner_pub, d.device_id)";

std::string IdentityLockText(const GroupApplicationEnvelope& e) {
  return fmt::format("group-v2-application{}{}{}{}{}{}{}{}", kSep, e.groupId, kSep, e.senderPub, kSep, e.senderDeviceId,
                     kSep, e.messageId);
}

// The row of a known message identity.
struct StoredIdentity {
  uint64_t groupSeq = 0;
  std::string ciphertextHash;
  std::string envelopeHash;  // empty when NULL
  bool released = false;
  int64_t acceptedAt = 0;
};

Result<std::optional<StoredIdentity>> ReadApplicationIdentityTx(const base::Context& ctx, pg::Execer& tx,
                                                                const GroupApplicationEnvelope& e) {
  auto rows = tx.Query(ctx, kReadIdentitySQL, {e.groupId, e.senderPub, e.senderDeviceId, e.messageId});
  if (!rows) return Fail(rows.error().Wrap("read Group V2 application identity"));
  if (rows->Empty()) return std::optional<StoredIdentity>{};
  auto row = (*rows)[0];
  if (row.Int(0) <= 0) return Fail("stored Group V2 application groupSeq is invalid");
  if (!IsJSONSafeMillis(row.Int(4))) return Fail("stored Group V2 application acceptedAt is invalid");
  return std::optional<StoredIdentity>{StoredIdentity{static_cast<uint64_t>(row.Int(0)), std::string(row.Text(1)),
                                                      std::string(row.Text(2)), row.Bool(3), row.Int(4)}};
}

struct ConflictHashes {
  std::string existingEnvelope, incomingEnvelope, existingCiphertext, incomingCiphertext;
};

Status QuarantineApplicationIdentityHashesTx(const base::Context& ctx, pg::Execer& tx,
                                             const GroupApplicationEnvelope& incoming, const ConflictHashes& h,
                                             int64_t nowMs) {
  auto r = tx.Exec(ctx, kQuarantineSQL,
                   {incoming.groupId, incoming.senderPub, incoming.senderDeviceId, incoming.messageId,
                    h.existingEnvelope, h.incomingEnvelope, h.existingCiphertext, h.incomingCiphertext, nowMs});
  if (!r) return Fail(r.error().Wrap("quarantine Group V2 application identity conflict"));
  return base::Ok();
}

Status QuarantineApplicationIdentityConflictTx(const base::Context& ctx, pg::Execer& tx,
                                               const GroupApplicationEnvelope& existing,
                                               const GroupApplicationEnvelope& incoming, int64_t nowMs) {
  ConflictHashes h;
  h.existingEnvelope = QEL_TRY(GroupApplicationEnvelopeHash(existing), "hash stored Group V2 application envelope");
  h.incomingEnvelope = QEL_TRY(GroupApplicationEnvelopeHash(incoming), "hash incoming Group V2 application envelope");
  h.existingCiphertext = existing.ciphertextHash;
  h.incomingCiphertext = incoming.ciphertextHash;
  return QuarantineApplicationIdentityHashesTx(ctx, tx, incoming, h, nowMs);
}

struct CurrentCredential {
  DeviceCredentialRecord record;
  std::string hash;
};

Result<CurrentCredential> ReadCurrentDeviceCredentialTx(const base::Context& ctx, pg::Execer& tx,
                                                        std::string_view ownerPub, std::string_view deviceID,
                                                        mesh::MeshTime now, std::chrono::nanoseconds skew) {
  auto rows = tx.Query(ctx, kReadCredentialSQL, {ownerPub, deviceID});
  if (!rows) return Fail(rows.error().Wrap("read Group V2 application device credential"));
  if (rows->Empty()) return Fail(ErrDeviceCredentialNotFound);
  CurrentCredential out;
  QEL_CHECK(base::DecodeJSONStrict((*rows)[0].Text(0), out.record), "decode Group V2 application device credential");
  out.hash = std::string((*rows)[0].Text(1));
  auto hash = DeviceCredentialRecordHash(out.record);
  if (!hash || *hash != out.hash) return Fail("stored Group V2 application device credential hash mismatch");
  bool revoked = QEL_TRY(IsDeviceCredentialRevoked(ctx, tx, ownerPub, deviceID, out.record.credentialEpoch, out.hash));
  if (revoked) return Fail(ErrDeviceCredentialRevoked);
  QEL_CHECK(ValidateDeviceCredential(out.record, now, skew));
  return out;
}

struct SnapshotUser {
  std::string owner;
  std::string token;
  std::vector<std::pair<std::string, int64_t>> devices;
};

// Recipient rows keep created_at <= updated_at: a sender's createdAt may lie
// ahead of the Home's clock by the accepted skew, so the stored creation
// time is the earlier of the two.
Status SnapshotApplicationRecipientsTx(const base::Context& ctx, pg::Execer& tx, const base::RandomSource& random,
                                       const GroupApplicationEnvelope& e, uint64_t groupSeq, uint64_t controlSeq,
                                       int64_t nowMs) {
  auto rows = tx.Query(ctx, kSnapshotDevicesSQL, {e.groupId});
  if (!rows) return Fail(rows.error().Wrap("read Group V2 application recipient snapshot"));
  std::vector<SnapshotUser> users;
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = (*rows)[i];
    int64_t added = row.Int(2);
    if (added < 0 || static_cast<uint64_t>(added) > controlSeq) {
      return Fail("Group V2 application recipient snapshot is newer than its control head");
    }
    std::string owner(row.Text(0));
    if (users.empty() || users.back().owner != owner) users.push_back(SnapshotUser{owner, {}, {}});
    users.back().devices.emplace_back(std::string(row.Text(1)), added);
  }
  if (users.empty()) return Fail("Group V2 application has no active recipient devices");
  std::string recipients = "[";
  std::string devices = "[";
  for (auto& u : users) {
    u.token = QEL_TRY(base::RandomToken(random, 16), "generate Group V2 recipient token");
    if (recipients.size() > 1) recipients += ',';
    recipients += fmt::format(R"({{"owner":{},"token":{}}})", base::JSONString(u.owner), base::JSONString(u.token));
    for (const auto& [id, added] : u.devices) {
      if (devices.size() > 1) devices += ',';
      devices +=
          fmt::format(R"({{"owner":{},"id":{},"added":{}}})", base::JSONString(u.owner), base::JSONString(id), added);
    }
  }
  recipients += ']';
  devices += ']';
  const int64_t createdAt = std::min(e.createdAt, nowMs);
  const auto seq = static_cast<int64_t>(groupSeq);
  if (auto r = tx.Exec(ctx, kInsertRecipientsSQL, {e.groupId, seq, recipients, createdAt, e.expiresAt, nowMs}); !r) {
    return Fail(r.error().Wrap("insert Group V2 application recipient snapshot"));
  }
  if (auto r = tx.Exec(ctx, kInsertDevicesSQL, {e.groupId, seq, devices, createdAt, e.expiresAt, nowMs}); !r) {
    return Fail(r.error().Wrap("insert Group V2 application device snapshot"));
  }
  return base::Ok();
}

Status CheckRange(uint64_t first, uint64_t last, int limit) {
  if (first < 1 || last < first || !IsJSONSafeUint(last)) return Fail("application backfill sequence range is invalid");
  if (limit < 1 || limit > kMaxBackfillLimit) return Fail("application backfill limit must be between 1 and 50");
  return base::Ok();
}

Status CheckMessageKey(std::string_view groupID, uint64_t groupSeq) {
  QEL_CHECK(mesh::dht::GroupRelaySetKey(groupID));
  if (!IsPositiveJSONSafeUint(groupSeq)) return Fail("groupSeq must be a positive JSON-safe integer");
  return base::Ok();
}

}  // namespace

std::string_view ApplicationAcceptDispositionToWire(ApplicationAcceptDisposition d) {
  switch (d) {
    case ApplicationAcceptDisposition::kAccepted: return "accepted";
    case ApplicationAcceptDisposition::kDuplicate: return "duplicate";
    case ApplicationAcceptDisposition::kConflict: return "conflict";
  }
  return "";
}

ApplicationStore::ApplicationStore(std::shared_ptr<pg::Pool> db, std::chrono::nanoseconds clockSkew,
                                   std::shared_ptr<const base::Clock> clock,
                                   std::shared_ptr<const base::RandomSource> random, std::function<void()> onStored)
    : db_(std::move(db)),
      clockSkew_(GroupClockSkew(clockSkew)),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      random_(random ? std::move(random) : base::DefaultRandom()),
      onStored_(std::move(onStored)) {}

Result<ApplicationAcceptResult> ApplicationStore::AcceptAtHome(const base::Context& ctx,
                                                               const GroupApplicationEnvelope& envelope,
                                                               std::string_view primaryNodeID, uint64_t relayEpoch,
                                                               mesh::MeshTime now) {
  if (primaryNodeID.empty() || !IsPositiveJSONSafeUint(relayEpoch)) return Fail(ErrApplicationRouteInvalid);
  Route route{primaryNodeID, relayEpoch};
  return ClassifyHomeStoreResult(accept(ctx, envelope, route, now));
}

Result<ApplicationAcceptResult> ApplicationStore::accept(const base::Context& ctx,
                                                         const GroupApplicationEnvelope& envelope, const Route& route,
                                                         mesh::MeshTime now) {
  if (!db_) return Fail(ErrApplicationStoreNotInitialized);
  now = GroupNowOr(now, *clock_);
  // Everything that needs no database runs before the transaction opens.
  QEL_CHECK(NormalizeAndCheckApplicationEnvelope(now, clockSkew_, envelope));
  auto ciphertext = QEL_TRY(DecodeCanonicalBase64URL(envelope.ciphertext, kMaxApplicationCiphertextBytes));
  std::string envelopeHash = QEL_TRY(GroupApplicationEnvelopeHash(envelope), "hash Group V2 application envelope");

  Result<ApplicationAcceptResult> result = Fail(ErrApplicationStoreNotInitialized);
  int attempts = 0;
  auto st = RetryPostgresTransaction(ctx, [&]() -> Status {
    if (attempts++ > 0) retried_->fetch_add(1, std::memory_order_relaxed);
    result = AcceptOnce(ctx, envelope, ciphertext, envelopeHash, route, now);
    if (!result) return Fail(result.error());
    return base::Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

Result<ApplicationAcceptResult> ApplicationStore::AcceptOnce(const base::Context& ctx,
                                                             const GroupApplicationEnvelope& envelope,
                                                             const std::vector<uint8_t>& ciphertext,
                                                             const std::string& envelopeHash, const Route& route,
                                                             mesh::MeshTime now) {
  const int64_t nowMs = base::UnixMilli(now);
  // Read committed, with the head row as the group's sequencer. At
  // serializable the snapshot is taken before any lock is waited for, so a
  // submitter queued behind another on the head failed with 40001 once it
  // got the row; here the locked read returns the head as the one before
  // committed it. Control records and joins change the head, members and
  // devices only under that lock, the identity lock and row guard the
  // message, and the credential row is held FOR SHARE, so the reads after
  // them see one state; a Welcome acknowledgement or a revocation committed
  // between two reads falls before or after the message, as a serializable
  // run could order them.
  auto tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group V2 application transaction");
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, IdentityLockText(envelope), 0), "lock Group V2 application identity");

  std::optional<GroupHomeHead> head = QEL_TRY(ReadGroupHomeHead(ctx, tx, envelope.groupId, true));
  if (!head) return Fail(ErrGroupNotFound);
  if (head->relaySet.primaryNodeId != route.primaryNodeID || head->relaySet.relayEpoch != route.relayEpoch) {
    return Fail(ErrApplicationRouteNotWritable);
  }

  auto known = QEL_TRY(ReadApplicationIdentityTx(ctx, tx, envelope));
  if (known) {
    ApplicationAcceptResult out;
    out.groupSeq = known->groupSeq;
    out.acceptedAt = known->acceptedAt;
    if (known->released) {
      if (known->ciphertextHash == envelope.ciphertextHash) {
        out.disposition = ApplicationAcceptDisposition::kDuplicate;
        out.envelope = envelope;
        return out;
      }
      if (known->envelopeHash.empty()) return Fail("released Group V2 application has no envelope hash");
      QEL_CHECK(QuarantineApplicationIdentityHashesTx(
          ctx, tx, envelope, {known->envelopeHash, envelopeHash, known->ciphertextHash, envelope.ciphertextHash},
          nowMs));
      QEL_CHECK(tx.Commit(ctx), "commit released Group V2 application conflict");
      out.disposition = ApplicationAcceptDisposition::kConflict;
      return Fail(Error(ErrMessageIdentityConflict).WithDetail(out));
    }
    auto stored = QEL_TRY(ReadStoredApplication(ctx, tx, envelope.groupId, known->groupSeq));
    if (stored.envelope.ciphertextHash == envelope.ciphertextHash) {
      QEL_CHECK(ValidateApplicationReplaySignature(envelope, stored.senderCredential));
      out.disposition = ApplicationAcceptDisposition::kDuplicate;
      out.envelope = std::move(stored.envelope);
      return out;
    }
    QEL_CHECK(QuarantineApplicationIdentityConflictTx(ctx, tx, stored.envelope, envelope, nowMs));
    QEL_CHECK(tx.Commit(ctx), "commit Group V2 application conflict");
    out.disposition = ApplicationAcceptDisposition::kConflict;
    return Fail(Error(ErrMessageIdentityConflict).WithDetail(out));
  }

  auto credential =
      QEL_TRY(ReadCurrentDeviceCredentialTx(ctx, tx, envelope.senderPub, envelope.senderDeviceId, now, clockSkew_));
  QEL_CHECK(ValidateGroupApplicationEnvelope(now, now, clockSkew_, envelope, credential.record));
  if (head->closed) return Fail(ErrGroupClosed);
  if (head->forked) return Fail(ErrApplicationProgressHalted);
  if (envelope.mlsEpoch != head->mlsEpoch) return Fail(ErrApplicationEpochStale);
  if (envelope.stateHeadHash != head->stateHeadHash) return Fail(ErrApplicationHeadStale);

  auto member = QEL_TRY(ReadMemberRoleTx(ctx, tx, envelope.groupId, envelope.senderPub));
  bool active = QEL_TRY(DeviceActiveTx(ctx, tx, envelope.groupId, envelope.senderPub, envelope.senderDeviceId));
  bool ready = QEL_TRY(DeviceReadyTx(ctx, tx, envelope.groupId, envelope.senderPub, envelope.senderDeviceId));
  if (!member.active || !active || !ready) return Fail(ErrApplicationSenderInactive);

  uint64_t groupSeq = QEL_TRY(AllocateGroupSequenceTx(ctx, tx, envelope.groupId));
  std::string credentialHash =
      QEL_TRY(DeviceCredentialRecordHash(credential.record), "hash Group V2 application sender credential");
  std::string credentialJSON =
      QEL_TRY(base::EncodeJSON(credential.record), "encode Group V2 application sender credential");
  pg::Param previews;
  if (!envelope.encryptedPreviews.empty()) {
    previews = QEL_TRY(base::EncodeJSON(envelope.encryptedPreviews), "encode Group V2 encrypted notification previews");
  }
  std::string raw(ciphertext.begin(), ciphertext.end());
  auto inserted = tx.Exec(
      ctx, kInsertMessageSQL,
      {envelope.groupId, static_cast<int64_t>(groupSeq), static_cast<int64_t>(head->controlSeq), envelope.messageId,
       envelope.senderPub, envelope.senderDeviceId, static_cast<int64_t>(envelope.mlsEpoch), envelope.stateHeadHash,
       envelope.contentType, envelope.ciphertextHash, pg::Param::Bytes(raw), envelope.senderSignature, previews,
       envelopeHash, credentialHash, credentialJSON, envelope.createdAt, envelope.expiresAt, nowMs});
  if (!inserted) return Fail(inserted.error().Wrap("insert Group V2 application message"));
  QEL_CHECK(SnapshotApplicationRecipientsTx(ctx, tx, *random_, envelope, groupSeq, head->controlSeq, nowMs));
  if (onStored_) tx.AfterCommit(onStored_);
  QEL_CHECK(tx.Commit(ctx), "commit Group V2 application message");

  ApplicationAcceptResult out;
  out.disposition = ApplicationAcceptDisposition::kAccepted;
  out.groupSeq = groupSeq;
  out.envelope = envelope;
  out.acceptedAt = nowMs;
  return out;
}

Result<StoredApplication> ReadStoredApplication(const base::Context& ctx, pg::Execer& db, std::string_view groupID,
                                                uint64_t groupSeq) {
  auto rows = db.Query(ctx, kReadStoredSQL, {groupID, static_cast<int64_t>(groupSeq)});
  if (!rows) return Fail(rows.error().Wrap("read Group V2 application message"));
  if (rows->Empty()) return Fail(ErrGroupNotFound);
  auto row = (*rows)[0];
  if (row.Int(0) < 1) return Fail("stored Group V2 application sequence is invalid");
  if (row.Bool(16)) return Fail(ErrApplicationBodyReleased);
  if (row.IsNull(1) || row.Int(1) < 0) return Fail("stored Group V2 application has no acceptance control sequence");

  StoredApplication out;
  out.groupSeq = static_cast<uint64_t>(row.Int(0));
  out.controlSeq = static_cast<uint64_t>(row.Int(1));
  GroupApplicationEnvelope& e = out.envelope;
  e.version = 2;
  e.groupId = std::string(groupID);
  e.messageId = std::string(row.Text(2));
  e.senderPub = std::string(row.Text(3));
  e.senderDeviceId = std::string(row.Text(4));
  e.mlsEpoch = static_cast<uint64_t>(row.Int(5));
  e.stateHeadHash = std::string(row.Text(6));
  e.contentType = std::string(row.Text(7));
  e.ciphertextHash = std::string(row.Text(8));
  e.ciphertext = base::Base64URLEncode(row.Bytes(9));
  e.senderSignature = std::string(row.Text(10));
  if (!row.IsNull(11)) {
    QEL_CHECK(base::DecodeJSONStrict(row.Text(11), e.encryptedPreviews),
              "decode stored Group V2 encrypted notification previews");
  }
  e.createdAt = row.Int(14);
  e.expiresAt = row.Int(15);
  if (row.IsNull(12) || row.Text(13).empty()) {
    return Fail("stored Group V2 application has no historical sender credential");
  }
  QEL_CHECK(base::DecodeJSONStrict(row.Text(13), out.senderCredential),
            "decode stored Group V2 application sender credential");
  auto hash = DeviceCredentialRecordHash(out.senderCredential);
  if (!hash || *hash != row.Text(12)) return Fail("stored Group V2 application sender credential hash mismatch");
  GroupApplicationPayload normalized = e;
  if (!NormalizeGroupApplicationPayload(&normalized) || normalized != static_cast<const GroupApplicationPayload&>(e)) {
    return Fail("stored Group V2 application message is invalid");
  }
  QEL_CHECK(ValidateHistoricalGroupApplicationEnvelope(e, out.senderCredential, base::FromUnixMilli(e.createdAt),
                                                       kDefaultGroupClockSkew),
            "validate stored Group V2 application sender credential");
  return out;
}

Result<std::vector<ApplicationRecipientSnapshot>> ReadApplicationRecipientSnapshotsFiltered(
    const base::Context& ctx, pg::Execer& db, std::string_view groupID, uint64_t groupSeq, bool pendingOnly) {
  auto rows = db.Query(ctx, kReadSnapshotsSQL, {groupID, static_cast<int64_t>(groupSeq), pendingOnly});
  if (!rows) return Fail(rows.error().Wrap("read Group V2 application recipient snapshots"));
  std::vector<ApplicationRecipientSnapshot> out;
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = (*rows)[i];
    std::string owner(row.Text(0));
    if (out.empty() || out.back().ownerPub != owner) {
      out.push_back(ApplicationRecipientSnapshot{std::string(row.Text(1)), owner, {}});
    } else if (out.back().recipientToken != row.Text(1)) {
      return Fail("stored Group V2 application recipient token is inconsistent");
    }
    if (row.Int(3) < 0) return Fail("stored Group V2 application recipient device sequence is invalid");
    out.back().devices.push_back({std::string(row.Text(2)), static_cast<uint64_t>(row.Int(3))});
  }
  if (out.empty() && !pendingOnly) return Fail(ErrGroupNotFound);
  return out;
}

Result<ApplicationPage> ApplicationStore::List(const base::Context& ctx, std::string_view groupID, uint64_t first,
                                               uint64_t last, int limit) {
  if (!db_) return Fail(ErrApplicationStoreNotInitialized);
  QEL_CHECK(mesh::dht::GroupRelaySetKey(groupID));
  QEL_CHECK(CheckRange(first, last, limit));
  // One snapshot for the listing and the reads: a body released by a
  // settlement in between would otherwise fail the whole page.
  auto tx = db_->Begin(ctx, {pg::Isolation::RepeatableRead, true});
  if (!tx) return Fail(ClassifyHomeStoreError(tx.error().Wrap("begin Group V2 application backfill transaction")));
  auto rows =
      tx->Query(ctx, kListSQL, {groupID, static_cast<int64_t>(first), static_cast<int64_t>(last), int64_t{limit} + 1});
  if (!rows) return Fail(ClassifyHomeStoreError(rows.error().Wrap("list Group V2 application backfill")));
  std::vector<uint64_t> seqs;
  for (int i = 0; i < rows->Size(); ++i) {
    int64_t seq = (*rows)[i].Int(0);
    if (seq < 1 || !IsJSONSafeMillis(seq)) return Fail("stored Group V2 application backfill sequence is invalid");
    seqs.push_back(static_cast<uint64_t>(seq));
  }
  ApplicationPage page;
  page.hasMore = static_cast<int>(seqs.size()) > limit;
  for (size_t i = 0; i < seqs.size() && static_cast<int>(i) < limit; ++i) {
    page.items.push_back(QEL_TRY(ClassifyHomeStoreResult(ReadStoredApplication(ctx, *tx, groupID, seqs[i]))));
  }
  return page;
}

Result<StoredApplication> ApplicationStore::Get(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq) {
  if (!db_) return Fail(ErrApplicationStoreNotInitialized);
  QEL_CHECK(CheckMessageKey(groupID, groupSeq));
  return ClassifyHomeStoreResult(ReadStoredApplication(ctx, *db_, groupID, groupSeq));
}

Result<std::vector<ApplicationRecipientSnapshot>> ApplicationStore::RecipientSnapshots(const base::Context& ctx,
                                                                                       std::string_view groupID,
                                                                                       uint64_t groupSeq) {
  if (!db_) return Fail(ErrApplicationStoreNotInitialized);
  QEL_CHECK(CheckMessageKey(groupID, groupSeq));
  return ClassifyHomeStoreResult(ReadApplicationRecipientSnapshotsFiltered(ctx, *db_, groupID, groupSeq, false));
}

bool IsTransientHomeDeliveryError(const base::Error& err) {
  if (!pg::IsDatabaseError(err)) return false;
  std::string state = pg::SqlState(err);
  // Class 22 (data exception) and 23 (integrity constraint violation) are
  // refusals of the row, which no retry changes.
  return !(state.starts_with("22") || state.starts_with("23"));
}

base::Error ClassifyHomeStoreError(const base::Error& err) {
  if (err.Is(ErrHomeStoreUnavailable) || !IsTransientHomeDeliveryError(err)) return err;
  return Error::Coded(ErrHomeStoreUnavailable, err.Text(), err);
}

}  // namespace qel::groupv2
