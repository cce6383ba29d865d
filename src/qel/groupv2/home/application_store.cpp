/*
 * Takes encrypted Group V2 application messages into Postgres, gives each accepted one a sequence
 * number in its group, and reads them back singly, in pages or as recipient snapshots. An intake
 * checks what it can without the database, then runs a retried transaction that locks the message
 * identity and the group's head, answers replays and conflicts, checks credential, epoch and head,
 * and writes the message with its recipients in one commit. The head row is the shared state that
 * orders a group's writers, so the order of locks and reads in that transaction matters. Reads
 * rebuild the envelope from its columns and check it again before returning it.
 */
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

// CheckRange spells this number out in its error text as well, so the two change together.
constexpr int kMaxBackfillLimit = 50;
// Put between the fields of the lock text so that neighbours can't run together: "ab" then "c" and
// "a" then "bc" give different texts.
constexpr char kSep = '\x1f';

// The NULL test on ciphertext marks a message whose body has been released while its identity is
// kept. ApplicationIdentityFromRows reads these columns by position.
constexpr std::string_view kReadIdentitySQL =
    "SELECT group_seq, ciphertext_hash, COALESCE(envelope_hash, ''), ciphertext IS NULL, accepted_at "
    "FROM group_v2_messages WHERE group_id = $1 AND sender_pub = $2 AND sender_device_id = $3 AND message_id = $4 "
    "FOR UPDATE";
// With whether a revocation names the row's own epoch and hash, so that
// the check costs no round trip of its own.
constexpr std::string_view kReadCredentialSQL = R"(SELECT c.record_json::text, c.record_hash, c.credential_epoch,
  EXISTS (SELECT 1 FROM group_v2_device_credential_revocations r
           WHERE r.owner_pub = c.owner_pub AND r.device_id = c.device_id AND r.credential_epoch = c.credential_epoch
             AND r.credential_record_hash = c.record_hash)
  FROM group_v2_device_credentials c WHERE c.owner_pub = $1 AND c.device_id = $2
   FOR SHARE OF c)";
// The key includes the incoming envelope hash, so the same conflicting envelope sent three times
// leaves one row with occurrences at 3, while a different one gets its own row. GREATEST keeps
// last_detected_at from going backwards when a later write carries an earlier time.
constexpr std::string_view kQuarantineSQL = R"(INSERT INTO group_v2_message_identity_conflicts
  (group_id, sender_pub, sender_device_id, message_id, existing_envelope_hash, incoming_envelope_hash,
   existing_ciphertext_hash, incoming_ciphertext_hash, first_detected_at, last_detected_at, occurrences)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9, 1)
ON CONFLICT (group_id, sender_pub, sender_device_id, message_id, incoming_envelope_hash) DO UPDATE
SET last_detected_at = GREATEST(group_v2_message_identity_conflicts.last_detected_at, EXCLUDED.last_detected_at),
    occurrences = group_v2_message_identity_conflicts.occurrences + 1)";
// AcceptOnce binds the nineteen parameters by position, so a new column means a change to both
// lists. The sender's credential is stored with the message, which lets ReadStoredApplication
// check the signature without the device's current credential.
constexpr std::string_view kInsertMessageSQL = R"(INSERT INTO group_v2_messages
  (group_id, group_seq, control_seq, message_id, sender_pub, sender_device_id, mls_epoch, state_head_hash,
   content_type, ciphertext_hash, ciphertext, sender_signature, encrypted_previews_json, envelope_hash,
   sender_credential_hash, sender_credential_json, created_at, expires_at, accepted_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13::jsonb, $14, $15, $16::jsonb, $17, $18, $19))";
// The order by user is relied on: SnapshotUsersFromRows only compares a row with the user before
// it. The inactive or not yet ready devices dropped here neither receive the message nor count as
// a valid sender.
constexpr std::string_view kSnapshotDevicesSQL = R"(SELECT d.user_pub, d.device_id, d.added_control_seq
  FROM group_v2_member_devices d
  JOIN group_v2_members m ON m.group_id = d.group_id AND m.user_pub = d.user_pub
 WHERE d.group_id = $1 AND d.active AND d.ready AND m.active
 ORDER BY d.user_pub, d.device_id)";
// All recipients travel as one JSON array in $3, so the group's size doesn't change the number of
// statements. The keys "owner" and "token" must match those written by
// QueueApplicationRecipientsTx.
constexpr std::string_view kInsertRecipientsSQL = R"(INSERT INTO group_v2_message_recipients
  (group_id, group_seq, owner_pub, recipient_token, state, terminal_at, created_at, expires_at, updated_at)
SELECT $1, $2, r.owner, r.token, 'pending', NULL, $4, $5, $6
  FROM jsonb_to_recordset($3::jsonb) AS r(owner TEXT, token TEXT))";
// Takes its parameters in the same order as the recipient insert, with one array element per
// device instead of per owner.
constexpr std::string_view kInsertDevicesSQL = R"(INSERT INTO group_v2_message_recipient_devices
  (group_id, group_seq, owner_pub, device_id, added_control_seq, state, terminal_at, created_at, expires_at,
   updated_at)
SELECT $1, $2, d.owner, d.id, d.added, 'pending', NULL, $4, $5, $6
  FROM jsonb_to_recordset($3::jsonb) AS d(owner TEXT, id TEXT, added BIGINT))";
// ReadStoredApplication addresses these columns by index, 0 to 16, so a new column belongs at the
// end or every later index shifts.
constexpr std::string_view kReadStoredSQL = R"(SELECT group_seq, control_seq, message_id, sender_pub,
  sender_device_id, mls_epoch, state_head_hash, content_type, ciphertext_hash, ciphertext, sender_signature,
  encrypted_previews_json::text, sender_credential_hash, sender_credential_json::text, created_at, expires_at,
  ciphertext IS NULL
  FROM group_v2_messages WHERE group_id = $1 AND group_seq = $2)";
// Released messages are left out, so a page can have gaps in its sequence numbers. The caller
// passes one more than its limit to learn whether more rows follow.
constexpr std::string_view kListSQL =
    "SELECT group_seq FROM group_v2_messages WHERE group_id = $1 AND group_seq BETWEEN $2 AND $3 "
    "AND ciphertext IS NOT NULL ORDER BY group_seq LIMIT $4";
// When $3 is false the state test is bypassed and every recipient comes back. When it is true the
// recipient's own state decides, not that of its devices. The order by owner is what lets the
// reader group rows by looking at the last entry only.
constexpr std::string_view kReadSnapshotsSQL = R"(SELECT r.owner_pub, r.recipient_token, d.device_id,
  d.added_control_seq
  FROM group_v2_message_recipients r
  JOIN group_v2_message_recipient_devices d
    ON d.group_id = r.group_id AND d.group_seq = r.group_seq AND d.owner_pub = r.owner_pub
 WHERE r.group_id = $1 AND r.group_seq = $2 AND ($3::boolean IS FALSE OR r.state = 'pending')
 ORDER BY r.owner_pub, d.device_id)";

// Names the advisory lock for one message identity. FOR UPDATE can't lock a row that doesn't exist
// yet, so this lock is what makes two first submissions of the same message wait for each other.
std::string IdentityLockText(const GroupApplicationEnvelope& e) {
  return fmt::format("group-v2-application{}{}{}{}{}{}{}{}", kSep, e.groupId, kSep, e.senderPub, kSep, e.senderDeviceId,
                     kSep, e.messageId);
}

// The row of a known message identity.
struct StoredIdentity {
  uint64_t groupSeq = 0;
  std::string ciphertextHash;
  std::string envelopeHash;  // empty when NULL
  // Set when the ciphertext column is NULL: the envelope can no longer be rebuilt, and only the
  // two hashes remain to compare with.
  bool released = false;
  int64_t acceptedAt = 0;
};

// An unknown identity is a success holding an empty optional, which AcceptOnce takes as a new
// message. A failed read or an impossible stored value is an error, so it can't be mistaken for a
// new one.
Result<std::optional<StoredIdentity>> ApplicationIdentityFromRows(const Result<pg::Rows>& rows) {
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

// Writes inside the caller's transaction and doesn't commit. The caller must commit before it
// reports the conflict, or the record is lost with the transaction.
Status QuarantineApplicationIdentityHashesTx(const base::Context& ctx, pg::Execer& tx,
                                             const GroupApplicationEnvelope& incoming, const ConflictHashes& h,
                                             int64_t nowMs) {
  auto r = tx.Exec(ctx, kQuarantineSQL,
                   {incoming.groupId, incoming.senderPub, incoming.senderDeviceId, incoming.messageId,
                    h.existingEnvelope, h.incomingEnvelope, h.existingCiphertext, h.incomingCiphertext, nowMs});
  if (!r) return Fail(r.error().Wrap("quarantine Group V2 application identity conflict"));
  return base::Ok();
}

// Used while the stored body still exists: the existing envelope hash is computed from the rebuilt
// envelope, not taken from the envelope_hash column.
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

// Turns the queued credential read into a credential that may be used now: the record must match
// its stored hash, must not be revoked, and must pass validation at the given time. Any failure
// stops the intake.
Result<CurrentCredential> CurrentDeviceCredentialFromRows(const base::Context& ctx, pg::Execer& tx,
                                                          const Result<pg::Rows>& rows, std::string_view ownerPub,
                                                          std::string_view deviceID, mesh::MeshTime now,
                                                          std::chrono::nanoseconds skew) {
  if (!rows) return Fail(rows.error().Wrap("read Group V2 application device credential"));
  if (rows->Empty()) return Fail(ErrDeviceCredentialNotFound);
  CurrentCredential out;
  QEL_CHECK(base::DecodeJSONStrict((*rows)[0].Text(0), out.record), "decode Group V2 application device credential");
  out.hash = std::string((*rows)[0].Text(1));
  // Recomputing the hash catches a row whose JSON and hash column no longer belong together. The
  // revocation lookup depends on this hash, so it is checked first.
  auto hash = DeviceCredentialRecordHash(out.record);
  if (!hash || *hash != out.hash) return Fail("stored Group V2 application device credential hash mismatch");
  // The query answered this for the epoch in the row's column, which holds for the record only if
  // both epochs agree.
  bool revoked = (*rows)[0].Bool(3);
  // The row's epoch column disagrees with its record: ask by the record's.
  if (static_cast<uint64_t>((*rows)[0].Int(2)) != out.record.credentialEpoch) {
    revoked = QEL_TRY(IsDeviceCredentialRevoked(ctx, tx, ownerPub, deviceID, out.record.credentialEpoch, out.hash));
  }
  if (revoked) return Fail(ErrDeviceCredentialRevoked);
  QEL_CHECK(ValidateDeviceCredential(out.record, now, skew));
  return out;
}

struct SnapshotUser {
  std::string owner;
  // Empty when the snapshot is read; QueueApplicationRecipientsTx fills it in once the message is
  // known to be accepted.
  std::string token;
  // Device id with the control sequence at which the device was added.
  std::vector<std::pair<std::string, int64_t>> devices;
};

// Every active and ready device of an active member: the recipients.
Result<std::vector<SnapshotUser>> SnapshotUsersFromRows(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error().Wrap("read Group V2 application recipient snapshot"));
  std::vector<SnapshotUser> users;
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = (*rows)[i];
    std::string owner(row.Text(0));
    // Works because the rows arrive sorted by owner. Rows (A, 1), (A, 2), (B, 1) give two users, A
    // with two devices and B with one; unsorted rows would split an owner into several entries.
    if (users.empty() || users.back().owner != owner) users.push_back(SnapshotUser{owner, {}, {}});
    users.back().devices.emplace_back(std::string(row.Text(1)), row.Int(2));
  }
  return users;
}

// The snapshot's devices are exactly those of active members that are
// active and ready: the sender may send when its device is among them.
bool SenderStands(const std::vector<SnapshotUser>& users, const GroupApplicationEnvelope& e) {
  for (const SnapshotUser& u : users) {
    if (u.owner != e.senderPub) continue;
    for (const auto& [id, added] : u.devices) {
      if (id == e.senderDeviceId) return true;
    }
  }
  return false;
}

struct QueuedSnapshot {
  pg::Queued recipients, devices;
};

// Queues the recipient snapshot's two inserts (sent with the commit).
// Recipient rows keep created_at <= updated_at: a sender's createdAt may lie
// ahead of the Home's clock by the accepted skew, so the stored creation
// time is the earlier of the two.
Result<QueuedSnapshot> QueueApplicationRecipientsTx(pg::Tx& tx, const base::RandomSource& random,
                                                    std::vector<SnapshotUser>& users, const GroupApplicationEnvelope& e,
                                                    uint64_t groupSeq, uint64_t controlSeq, int64_t nowMs) {
  // The whole snapshot is checked before a token is drawn or an insert queued. With controlSeq 7,
  // a device added at 7 passes and one added at 8 fails, since the message is recorded as accepted
  // under a head that didn't know that device.
  for (const SnapshotUser& u : users) {
    for (const auto& [id, added] : u.devices) {
      if (added < 0 || static_cast<uint64_t>(added) > controlSeq) {
        return Fail("Group V2 application recipient snapshot is newer than its control head");
      }
    }
  }
  if (users.empty()) return Fail("Group V2 application has no active recipient devices");
  // Two arrays are built in one pass. An owner with two devices adds one object to the first and
  // two to the second. A length above 1 means something follows the opening bracket, so a comma is
  // due.
  std::string recipients = "[";
  std::string devices = "[";
  for (auto& u : users) {
    // One token per owner, shared by all of that owner's devices for this message, and drawn anew
    // for each message.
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
  // With createdAt 1500 and nowMs 1000, both snapshot inserts store 1000. The message row still
  // keeps the sender's 1500, which the signature checks on reading need.
  const int64_t createdAt = std::min(e.createdAt, nowMs);
  const auto seq = static_cast<int64_t>(groupSeq);
  return QueuedSnapshot{tx.Queue(kInsertRecipientsSQL, {e.groupId, seq, recipients, createdAt, e.expiresAt, nowMs}),
                        tx.Queue(kInsertDevicesSQL, {e.groupId, seq, devices, createdAt, e.expiresAt, nowMs})};
}

// A range of one message, first equal to last, is allowed. Only last is tested against the
// JSON-safe bound because first is no larger by then, so both fit the signed casts in List.
Status CheckRange(uint64_t first, uint64_t last, int limit) {
  if (first < 1 || last < first || !IsJSONSafeUint(last)) return Fail("application backfill sequence range is invalid");
  if (limit < 1 || limit > kMaxBackfillLimit) return Fail("application backfill limit must be between 1 and 50");
  return base::Ok();
}

Status CheckMessageKey(std::string_view groupID, uint64_t groupSeq) {
  // The key itself isn't used; the call is made for its check of the group id.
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
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new disposition is left out.
  return "";
}

// A missing clock or random source is replaced by the default one. A null pool is accepted here
// and answered by the methods with ErrApplicationStoreNotInitialized.
ApplicationStore::ApplicationStore(std::shared_ptr<pg::Pool> db, std::chrono::nanoseconds clockSkew,
                                   std::shared_ptr<const base::Clock> clock,
                                   std::shared_ptr<const base::RandomSource> random, std::function<void()> onStored)
    : db_(std::move(db)),
      clockSkew_(GroupClockSkew(clockSkew)),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      random_(random ? std::move(random) : base::DefaultRandom()),
      onStored_(std::move(onStored)) {}

// The route is the primary node and relay epoch the caller believes in. It is checked for form
// here and against the locked head in AcceptOnce. Transient database errors leave as
// ErrHomeStoreUnavailable.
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
  // The time is settled once, outside the retry loop, so every attempt judges expiry and stamps
  // rows with the same moment.
  now = GroupNowOr(now, *clock_);
  // Everything that needs no database runs before the transaction opens.
  QEL_CHECK(NormalizeAndCheckApplicationEnvelope(now, clockSkew_, envelope));
  auto ciphertext = QEL_TRY(DecodeCanonicalBase64URL(envelope.ciphertext, kMaxApplicationCiphertextBytes));
  std::string envelopeHash = QEL_TRY(GroupApplicationEnvelopeHash(envelope), "hash Group V2 application envelope");

  // A placeholder that the first attempt overwrites. It lives outside the lambda because the retry
  // helper only passes a Status back.
  Result<ApplicationAcceptResult> result = Fail(ErrApplicationStoreNotInitialized);
  int attempts = 0;
  auto st = RetryPostgresTransaction(ctx, [&]() -> Status {
    // Counts repeats only: an intake that needs three attempts adds 2. The counter is a plain
    // statistic that orders no other memory, so relaxed is enough.
    if (attempts++ > 0) retried_->fetch_add(1, std::memory_order_relaxed);
    result = AcceptOnce(ctx, envelope, ciphertext, envelopeHash, route, now);
    if (!result) return Fail(result.error());
    return base::Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

// One attempt in a transaction of its own. Replays are answered before the credential and head
// checks, so a sender that repeats an accepted message still gets its original sequence number
// after the group has moved to another epoch. Nothing here may leave effects outside the
// transaction, because the attempt can be run again.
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
  //
  // The group's head is its one sequencer, so the time it is held is what
  // one group's intake is bounded by: it is held for three round trips.
  // The first takes the locks in their order and, behind them, reads all
  // the intake decides on (a message, a credential and the recipients,
  // which also say whether the sender's device stands); the second takes
  // the next sequence; the third writes the message with its snapshot and
  // commits.
  auto tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group V2 application transaction");
  // The queue order is the lock order: identity, head, message row, credential. Two intakes that
  // took them in different orders could deadlock. The two that wait on other writers come first,
  // so the reads queued behind them see what those writers committed.
  const pg::Queued identityLock = tx.Queue(pg::kAdvisoryXactLockTextSQL, {IdentityLockText(envelope), int64_t{0}});
  const pg::Queued headRead = tx.Queue(GroupHomeHeadSQL(true), {envelope.groupId});
  const pg::Queued identityRead =
      tx.Queue(kReadIdentitySQL, {envelope.groupId, envelope.senderPub, envelope.senderDeviceId, envelope.messageId});
  const pg::Queued credentialRead = tx.Queue(kReadCredentialSQL, {envelope.senderPub, envelope.senderDeviceId});
  const pg::Queued snapshotRead = tx.Queue(kSnapshotDevicesSQL, {envelope.groupId});
  QEL_CHECK(tx.Take(ctx, identityLock), "lock Group V2 application identity");
  auto headRows = tx.Take(ctx, headRead);
  if (!headRows) return Fail(headRows.error().Wrap("read Group V2 Home head"));

  std::optional<GroupHomeHead> head = QEL_TRY(GroupHomeHeadFromRows(*headRows));
  if (!head) return Fail(ErrGroupNotFound);
  // Compared under the head lock, so the route can't change before the commit. This comes before
  // the identity check, so even a replay is refused when it arrives by an outdated route.
  if (head->relaySet.primaryNodeId != route.primaryNodeID || head->relaySet.relayEpoch != route.relayEpoch) {
    return Fail(ErrApplicationRouteNotWritable);
  }

  auto known = QEL_TRY(ApplicationIdentityFromRows(tx.Take(ctx, identityRead)));
  if (known) {
    ApplicationAcceptResult out;
    out.groupSeq = known->groupSeq;
    out.acceptedAt = known->acceptedAt;
    // ReadStoredApplication would refuse this row, so the hashes from the identity read decide.
    // For a duplicate the caller's own envelope is returned, as the stored one can't be rebuilt.
    // Nothing was written, so there is nothing to commit.
    if (known->released) {
      if (known->ciphertextHash == envelope.ciphertextHash) {
        out.disposition = ApplicationAcceptDisposition::kDuplicate;
        out.envelope = envelope;
        return out;
      }
      // The SQL turned a NULL hash into an empty string; without a real value the conflict row
      // couldn't name the existing envelope.
      if (known->envelopeHash.empty()) return Fail("released Group V2 application has no envelope hash");
      QEL_CHECK(QuarantineApplicationIdentityHashesTx(
          ctx, tx, envelope, {known->envelopeHash, envelopeHash, known->ciphertextHash, envelope.ciphertextHash},
          nowMs));
      // The commit comes before the failure is returned, as leaving without it would drop the
      // conflict record just written.
      QEL_CHECK(tx.Commit(ctx), "commit released Group V2 application conflict");
      out.disposition = ApplicationAcceptDisposition::kConflict;
      // The error carries the sequence number and acceptance time of the message that already
      // holds this identity.
      return Fail(Error(ErrMessageIdentityConflict).WithDetail(out));
    }
    // The identity read holds this row FOR UPDATE, so the body can't be released between the two
    // reads.
    auto stored = QEL_TRY(ReadStoredApplication(ctx, tx, envelope.groupId, known->groupSeq));
    if (stored.envelope.ciphertextHash == envelope.ciphertextHash) {
      // The replay's signature is checked against the credential stored with the message, not the
      // device's current one, so a credential replaced since then doesn't break a replay.
      QEL_CHECK(ValidateApplicationReplaySignature(envelope, stored.senderCredential));
      out.disposition = ApplicationAcceptDisposition::kDuplicate;
      // The answer holds the envelope as first accepted, not the one just submitted.
      out.envelope = std::move(stored.envelope);
      return out;
    }
    QEL_CHECK(QuarantineApplicationIdentityConflictTx(ctx, tx, stored.envelope, envelope, nowMs));
    QEL_CHECK(tx.Commit(ctx), "commit Group V2 application conflict");
    out.disposition = ApplicationAcceptDisposition::kConflict;
    return Fail(Error(ErrMessageIdentityConflict).WithDetail(out));
  }

  auto credential = QEL_TRY(CurrentDeviceCredentialFromRows(ctx, tx, tx.Take(ctx, credentialRead), envelope.senderPub,
                                                            envelope.senderDeviceId, now, clockSkew_));
  QEL_CHECK(ValidateGroupApplicationEnvelope(now, now, clockSkew_, envelope, credential.record));
  // The order decides which error a sender sees: a closed group reports closed even if the epoch
  // is stale too. The epoch must match exactly, so with the head at 5 both 4 and 6 are refused.
  if (head->closed) return Fail(ErrGroupClosed);
  if (head->forked) return Fail(ErrApplicationProgressHalted);
  if (envelope.mlsEpoch != head->mlsEpoch) return Fail(ErrApplicationEpochStale);
  if (envelope.stateHeadHash != head->stateHeadHash) return Fail(ErrApplicationHeadStale);

  auto users = QEL_TRY(SnapshotUsersFromRows(tx.Take(ctx, snapshotRead)));
  if (!SenderStands(users, envelope)) return Fail(ErrApplicationSenderInactive);

  // Taken only once every check on the sender and the head has passed, and within this
  // transaction, under the head lock that keeps two messages from being numbered at once.
  uint64_t groupSeq = QEL_TRY(AllocateGroupSequenceTx(ctx, tx, envelope.groupId));
  std::string credentialHash =
      QEL_TRY(DeviceCredentialRecordHash(credential.record), "hash Group V2 application sender credential");
  std::string credentialJSON =
      QEL_TRY(base::EncodeJSON(credential.record), "encode Group V2 application sender credential");
  pg::Param previews;
  // ReadStoredApplication skips the decoding when this column is NULL, so a message without
  // previews needs no empty JSON value.
  if (!envelope.encryptedPreviews.empty()) {
    previews = QEL_TRY(base::EncodeJSON(envelope.encryptedPreviews), "encode Group V2 encrypted notification previews");
  }
  std::string raw(ciphertext.begin(), ciphertext.end());
  // Only queued here; a failure shows up at the commit below. The control sequence comes from the
  // locked head and records under which group state the message was accepted.
  const pg::Queued inserted = tx.Queue(
      kInsertMessageSQL,
      {envelope.groupId, static_cast<int64_t>(groupSeq), static_cast<int64_t>(head->controlSeq), envelope.messageId,
       envelope.senderPub, envelope.senderDeviceId, static_cast<int64_t>(envelope.mlsEpoch), envelope.stateHeadHash,
       envelope.contentType, envelope.ciphertextHash, pg::Param::Bytes(raw), envelope.senderSignature, previews,
       envelopeHash, credentialHash, credentialJSON, envelope.createdAt, envelope.expiresAt, nowMs});
  const QueuedSnapshot snapshot =
      QEL_TRY(QueueApplicationRecipientsTx(tx, *random_, users, envelope, groupSeq, head->controlSeq, nowMs));
  // Registered on the transaction instead of called here, so listeners aren't told of a message
  // whose commit then fails.
  if (onStored_) tx.AfterCommit(onStored_);
  if (auto committed = tx.Commit(ctx); !committed) {
    // The writes went with the commit: the first that failed names it.
    for (const auto& [q, step] : {std::pair{&inserted, "insert Group V2 application message"},
                                  {&snapshot.recipients, "insert Group V2 application recipient snapshot"},
                                  {&snapshot.devices, "insert Group V2 application device snapshot"}}) {
      // After one statement fails, those behind it report an aborted pipeline or a finished
      // transaction. Skipping these two leaves the real cause; if no statement has one, the
      // commit's own error is returned.
      if (auto r = tx.Take(ctx, *q);
          !r && !base::Is(r.error(), pg::ErrPipelineAborted) && !base::Is(r.error(), pg::ErrTxDone)) {
        return Fail(r.error().Wrap(step));
      }
    }
    return Fail(committed.error().Wrap("commit Group V2 application message"));
  }

  ApplicationAcceptResult out;
  out.disposition = ApplicationAcceptDisposition::kAccepted;
  out.groupSeq = groupSeq;
  out.envelope = envelope;
  // The same value as the row's accepted_at, so a later duplicate is answered with an identical
  // time.
  out.acceptedAt = nowMs;
  return out;
}

// Takes any Execer, so it runs on the pool for Get and inside a transaction for List and
// AcceptOnce. It returns a message only if the columns form a normalized envelope whose signature
// data fits the stored credential.
Result<StoredApplication> ReadStoredApplication(const base::Context& ctx, pg::Execer& db, std::string_view groupID,
                                                uint64_t groupSeq) {
  auto rows = db.Query(ctx, kReadStoredSQL, {groupID, static_cast<int64_t>(groupSeq)});
  if (!rows) return Fail(rows.error().Wrap("read Group V2 application message"));
  // A missing message is reported with the same error as a missing group.
  if (rows->Empty()) return Fail(ErrGroupNotFound);
  auto row = (*rows)[0];
  if (row.Int(0) < 1) return Fail("stored Group V2 application sequence is invalid");
  // Tested before the body is read, so that callers get a distinct error for a released message
  // instead of a failed validation.
  if (row.Bool(16)) return Fail(ErrApplicationBodyReleased);
  // Zero is a valid control sequence; only NULL or a negative value is refused.
  if (row.IsNull(1) || row.Int(1) < 0) return Fail("stored Group V2 application has no acceptance control sequence");

  StoredApplication out;
  out.groupSeq = static_cast<uint64_t>(row.Int(0));
  out.controlSeq = static_cast<uint64_t>(row.Int(1));
  GroupApplicationEnvelope& e = out.envelope;
  // The version isn't among the columns read, so it is set here, before the validation below sees
  // the envelope.
  e.version = 2;
  e.groupId = std::string(groupID);
  e.messageId = std::string(row.Text(2));
  e.senderPub = std::string(row.Text(3));
  e.senderDeviceId = std::string(row.Text(4));
  e.mlsEpoch = static_cast<uint64_t>(row.Int(5));
  e.stateHeadHash = std::string(row.Text(6));
  e.contentType = std::string(row.Text(7));
  e.ciphertextHash = std::string(row.Text(8));
  // The column holds raw bytes, while the envelope carries them as base64url text, the form accept
  // decoded them from.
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
  // Ties the credential JSON to the hash stored beside it before it is used to validate the
  // message.
  auto hash = DeviceCredentialRecordHash(out.senderCredential);
  if (!hash || *hash != row.Text(12)) return Fail("stored Group V2 application sender credential hash mismatch");
  // Normalizing a copy and comparing shows whether the stored fields were already in normal form.
  // A row that normalizing would change is refused, not quietly repaired.
  GroupApplicationPayload normalized = e;
  if (!NormalizeGroupApplicationPayload(&normalized) || normalized != static_cast<const GroupApplicationPayload&>(e)) {
    return Fail("stored Group V2 application message is invalid");
  }
  // The message's own creation time stands in for the present, so a credential that has expired
  // since doesn't make old messages unreadable. The default skew is used because this free
  // function has no access to the store's setting.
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
    // The first row of an owner opens an entry and sets its token; later rows only add devices and
    // must repeat that token.
    if (out.empty() || out.back().ownerPub != owner) {
      out.push_back(ApplicationRecipientSnapshot{std::string(row.Text(1)), owner, {}});
    } else if (out.back().recipientToken != row.Text(1)) {
      return Fail("stored Group V2 application recipient token is inconsistent");
    }
    if (row.Int(3) < 0) return Fail("stored Group V2 application recipient device sequence is invalid");
    out.back().devices.push_back({std::string(row.Text(2)), static_cast<uint64_t>(row.Int(3))});
  }
  // With pendingOnly an empty list is a normal answer, since all recipients may be settled.
  // Without it, no rows means there is no such message.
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
  // One row beyond the limit is requested. With a limit of 50, 51 rows set hasMore and 50 are
  // returned; exactly 50 rows mean the range is exhausted.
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
    // Each message is read and validated by its own query, so a full page of 50 takes 51 queries,
    // and a single message that fails validation fails the page.
    page.items.push_back(QEL_TRY(ClassifyHomeStoreResult(ReadStoredApplication(ctx, *tx, groupID, seqs[i]))));
  }
  return page;
}

// A single statement needs no transaction of its own, so this runs straight on the pool.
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
  // Passing false asks for settled recipients as well as pending ones, and makes an unknown
  // message an error instead of an empty list.
  return ClassifyHomeStoreResult(ReadApplicationRecipientSnapshotsFiltered(ctx, *db_, groupID, groupSeq, false));
}

// Errors that don't come from the database are never transient here. Of those that do, 40001
// (serialization failure) counts as transient and 23505 (unique violation) doesn't; one without a
// state also counts as transient.
bool IsTransientHomeDeliveryError(const base::Error& err) {
  if (!pg::IsDatabaseError(err)) return false;
  std::string state = pg::SqlState(err);
  // Class 22 (data exception) and 23 (integrity constraint violation) are
  // refusals of the row, which no retry changes.
  return !(state.starts_with("22") || state.starts_with("23"));
}

// An error already marked unavailable is returned as it is, so passing through here twice doesn't
// wrap it twice. The new error keeps the text and the original as its cause.
base::Error ClassifyHomeStoreError(const base::Error& err) {
  if (err.Is(ErrHomeStoreUnavailable) || !IsTransientHomeDeliveryError(err)) return err;
  return Error::Coded(ErrHomeStoreUnavailable, err.Text(), err);
}

}  // namespace qel::groupv2
