// Acceptance of control records by ControlStore: the checks before the
// database, and the one decision per record under the group's Home head
// row lock (accepted, duplicate, parked, or refused as conflicting with
// the chain).

#include <set>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/caller_share.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_projection.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Execer;
using base::pg::Param;
using base::pg::Rows;
using base::pg::Tx;

namespace {

// Under Read Committed a statement sees what was committed before it began. Reads made after
// waiting for the head row lock therefore see what the previous lock holder wrote; a snapshot kept
// for the whole transaction could predate it.
constexpr base::pg::TxOptions kReadCommitted{base::pg::Isolation::ReadCommitted, false};

// ReadStoredControl takes these columns by position, 0 to 5, so the order here and there must
// change together. The ::text cast hands the strict JSON decoder plain text.
constexpr std::string_view kReadAcceptedSQL = R"(SELECT record_json::text, record_hash, group_seq, resulting_mls_epoch,
  mls_commit_hash, mls_commit
FROM group_v2_control_records WHERE group_id = $1 AND control_seq = $2)";
// There is no ON CONFLICT clause, so a key clash surfaces as an error instead of silently dropping
// a record the head is about to name.
constexpr std::string_view kInsertAcceptedSQL = R"(INSERT INTO group_v2_control_records
  (group_id, control_seq, group_seq, previous_hash, record_hash, action, actor_pub, record_json, resulting_mls_epoch,
   mls_commit_hash, mls_commit, created_at, accepted_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9, $10, $11, $12, $13))";
// The hash is part of the lookup, so different records for the same sequence can wait side by
// side.
constexpr std::string_view kPendingExistsSQL =
    "SELECT 1 FROM group_v2_control_pending WHERE group_id = $1 AND control_seq = $2 AND record_hash = $3";
// Rows and sizes of the relay, the group, the record's actor and the
// calling address (no address share when $3 is empty).
constexpr std::string_view kPendingUsageSQL = R"(SELECT
  count(*), COALESCE(sum(size), 0),
  count(*) FILTER (WHERE group_id = $1), COALESCE(sum(size) FILTER (WHERE group_id = $1), 0),
  count(*) FILTER (WHERE actor = $2), COALESCE(sum(size) FILTER (WHERE actor = $2), 0),
  count(*) FILTER (WHERE $3::text <> '' AND caller_address = $3::text),
  COALESCE(sum(size) FILTER (WHERE $3::text <> '' AND caller_address = $3::text), 0)
FROM (SELECT group_id, record_json->>'actorPub' AS actor, caller_address,
        pg_column_size(record_json) + COALESCE(pg_column_size(attachment_json), 0)
          + COALESCE(octet_length(mls_commit), 0) AS size
      FROM group_v2_control_pending) p)";
constexpr std::string_view kInsertPendingSQL = R"(INSERT INTO group_v2_control_pending
  (group_id, control_seq, record_hash, previous_hash, record_json, attachment_json, mls_commit_hash, mls_commit,
   received_at, caller_address)
VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7, $8, $9, $10)
ON CONFLICT (group_id, control_seq, record_hash) DO NOTHING)";
// Removes just the exact record. Rivals parked for the same sequence under another hash are left
// in place.
constexpr std::string_view kDeletePendingSQL =
    "DELETE FROM group_v2_control_pending WHERE group_id = $1 AND control_seq = $2 AND record_hash = $3";
constexpr std::string_view kUpsertAuthoritySQL = R"(INSERT INTO group_v2_authority_projections
  (group_id, control_epoch, owner_pub, state_head_hash, relay_epoch, closed, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT (group_id) DO UPDATE SET
  control_epoch = EXCLUDED.control_epoch, owner_pub = EXCLUDED.owner_pub, state_head_hash = EXCLUDED.state_head_hash,
  relay_epoch = EXCLUDED.relay_epoch, closed = EXCLUDED.closed, updated_at = EXCLUDED.updated_at)";
// A row comes back only while the claim still holds: same token and actor, expiry strictly after
// $5, and the claim made at the current head. Both the request and the active membership must
// carry joined sequence $7, so a request from an earlier membership does not match a later one.
// The owner cannot leave this way.
constexpr std::string_view kLeaveClaimSQL = R"(SELECT 1
FROM group_v2_leave_requests r
JOIN group_v2_members m ON m.group_id = r.group_id AND m.user_pub = r.user_pub
WHERE r.group_id = $1 AND r.user_pub = $2 AND r.claim_token = $3 AND r.claim_actor = $4 AND r.claim_until > $5
  AND r.claim_head = $6 AND r.joined_control_seq = $7
  AND m.active AND m.joined_control_seq = $7 AND m.role <> 'owner')";

// The JSON form of what travels beside a record. ValidateControlSubmissionShape sets at most one
// of the two fields, chosen by the record's action.
struct controlAttachment {
  std::optional<GroupDescriptor> descriptor;
  std::optional<mesh::dht::GroupRelaySetRecord> relaySet;
};
QEL_JSON(controlAttachment, (descriptor, OmitEmpty), (relaySet, OmitEmpty))

Param OptionalText(const std::optional<std::string>& text) { return text ? Param(*text) : Param(); }

// The Commit columns of a membership or device action; NULL otherwise.
std::pair<Param, Param> CommitParams(const ControlSubmission& s) {
  // Two NULLs also go in when the action carries no Commit, so an empty byte string is not stored
  // in place of a missing one.
  if (!IsMembershipAction(s.record.action)) return {Param(), Param()};
  return {Param(s.record.mlsCommitHash), Param::Bytes(s.mlsCommit)};
}

// Builds a failure that still carries the full result as its detail. ControlOutcomeNeedsCommit
// reads it back with As to tell a parked record, which must be committed, from a plain refusal.
Result<ControlApplyResult> WithOutcome(const base::ErrorCode& code, ControlApplyResult result) {
  return Fail(Error(code).WithDetail(std::move(result)));
}

Status InsertAcceptedControlTx(const Context& ctx, Execer& tx, const PreparedControlSubmission& p, uint64_t groupSeq,
                               int64_t nowMs) {
  const GroupControlRecord& r = p.submission.record;
  auto [commitHash, commit] = CommitParams(p.submission);
  // ReadStoredControl relies on this rule: a membership record with a NULL epoch, or an epoch
  // column that differs from the record's own, is reported as invalid stored state.
  Param epoch = IsMembershipAction(r.action) ? Param(r.resultingMlsEpoch) : Param();
  QEL_CHECK(tx.Exec(ctx, kInsertAcceptedSQL,
                    {r.groupId, r.controlSeq, groupSeq, r.previousHash, p.recordHash, r.action, r.actorPub,
                     p.recordJSON, epoch, commitHash, commit, r.createdAt, nowMs}),
            "insert accepted Group V2 control record");
  return base::Ok();
}

// The Home overwrites its own projection from its head, without the
// compare-and-swap other relays use.
Status UpsertControlAuthorityTx(const Context& ctx, Execer& tx, const GroupHomeHead& head, int64_t nowMs) {
  QEL_CHECK(tx.Exec(ctx, kUpsertAuthoritySQL,
                    {head.groupID, head.controlSeq, head.ownerPub, head.stateHeadHash, head.relaySet.relayEpoch,
                     head.closed, nowMs}),
            "update Group V2 authority projection");
  return base::Ok();
}

}  // namespace

// The switch has no default; a value outside the four enumerators falls through to the empty
// string.
std::string_view ControlApplyDispositionToWire(ControlApplyDisposition d) {
  switch (d) {
    case ControlApplyDisposition::kAccepted: return "accepted";
    case ControlApplyDisposition::kDuplicate: return "duplicate";
    case ControlApplyDisposition::kPendingGap: return "pending_gap";
    case ControlApplyDisposition::kForked: return "forked";
  }
  return "";
}

// Tells the owner of the transaction whether there are writes to keep. An accepted record is a
// success with writes; a parked one is a failure whose pending row must still survive. Duplicates
// and conflicting records return before writing, and other errors may leave half-done work that
// must not be committed.
bool ControlOutcomeNeedsCommit(const Result<ControlApplyResult>& outcome) {
  if (outcome) return outcome->disposition == ControlApplyDisposition::kAccepted;
  const auto* refused = outcome.error().As<ControlApplyResult>();
  return refused != nullptr && refused->disposition == ControlApplyDisposition::kPendingGap;
}

// Ties the attachment to the record: a relay set or descriptor must be there exactly when the
// action calls for it, and its hash must equal the one in the record. Returns the record hash and
// the encoded attachment. A failure to hash the record, relay set or descriptor is also reported
// as ErrControlAttachmentMismatch.
Result<std::pair<std::string, std::optional<std::string>>> ValidateControlSubmissionShape(const ControlSubmission& s) {
  auto hash = GroupControlRecordHash(s.record);
  if (!hash) return Fail(ErrControlAttachmentMismatch);
  controlAttachment attachment;
  if (s.record.action == "relay_set_update") {
    if (!s.relaySet || s.descriptor) return Fail(ErrControlAttachmentMismatch);
    auto setHash = mesh::dht::GroupRelaySetHash(*s.relaySet);
    if (!setHash || *setHash != s.record.relaySetRecordHash) return Fail(ErrControlAttachmentMismatch);
    attachment.relaySet = s.relaySet;
  } else if (s.record.action == "descriptor_update") {
    if (!s.descriptor || s.relaySet) return Fail(ErrControlAttachmentMismatch);
    auto descriptorHash = GroupDescriptorHash(*s.descriptor);
    if (!descriptorHash || *descriptorHash != s.record.descriptorHash) return Fail(ErrControlAttachmentMismatch);
    attachment.descriptor = s.descriptor;
  } else if (s.descriptor || s.relaySet) {
    return Fail(ErrControlAttachmentMismatch);
  }
  std::optional<std::string> json;
  // Without an attachment the JSON stays unset, which StorePendingControlTx writes as NULL rather
  // than as an empty object.
  if (attachment.descriptor || attachment.relaySet) json = QEL_TRY(base::EncodeJSON(attachment));
  return std::pair{std::move(*hash), std::move(json)};
}

// Runs the checks that need no database and computes the hash and JSON once for the later steps.
// ApplyPreparedControlTx and its helpers dereference the attachment without testing it, so they
// depend on a submission that has passed through here.
Result<PreparedControlSubmission> ControlStore::PrepareControlSubmission(mesh::MeshTime at,
                                                                         const ControlSubmission& s) const {
  const mesh::MeshTime now = NowOr(at);
  QEL_CHECK(ValidateGroupControlRecord(now, ClockSkew(), s.record));
  QEL_CHECK(ValidateControlMLSCommit(s.mlsCommit, s.record));
  auto [hash, attachment] = QEL_TRY(ValidateControlSubmissionShape(s));
  PreparedControlSubmission p;
  p.submission = s;
  p.recordHash = std::move(hash);
  p.attachmentJSON = std::move(attachment);
  p.recordJSON = QEL_TRY(base::EncodeJSON(s.record));
  return p;
}

// Owns the transaction around ApplyPreparedControlTx. A failure returned from here does not mean
// that nothing was stored: a parked record is committed and still reported as
// ErrControlSequenceGap.
Result<ControlApplyResult> ControlStore::Apply(const Context& ctx, const ControlSubmission& submission,
                                               mesh::MeshTime at) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  const mesh::MeshTime now = NowOr(at);
  // Done before Begin, so a malformed submission neither opens a transaction nor waits for the
  // group's head lock.
  PreparedControlSubmission prepared = QEL_TRY(PrepareControlSubmission(now, submission));
  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin Group V2 control transaction");
  Result<ControlApplyResult> outcome = ApplyPreparedControlTx(ctx, &tx, now, prepared);
  // A failed commit replaces the outcome, so the caller is not told of an acceptance that did not
  // reach the database.
  if (ControlOutcomeNeedsCommit(outcome)) QEL_CHECK(tx.Commit(ctx), "commit Group V2 control transaction");
  return outcome;
}

// An early answer on whether the actor may submit this record, with no transaction and no writes.
// The head is read without the lock that ApplyPreparedControlTx takes, so the answer can be out of
// date at once; the apply path repeats these checks itself.
Status ControlStore::CheckSubmissionActor(const Context& ctx, const ControlSubmission& submission, mesh::MeshTime at) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  const PreparedControlSubmission p = QEL_TRY(PrepareControlSubmission(NowOr(at), submission));
  const GroupControlRecord& record = p.submission.record;
  std::optional<GroupHomeHead> head = QEL_TRY(ReadGroupHomeHead(ctx, *db_, record.groupId, false));
  if (!head) return Fail(ErrGroupNotFound);
  std::optional<StoredControlRecord> stored = QEL_TRY(ReadStoredControl(ctx, *db_, record.groupId, record.controlSeq));
  // Tested before the halted, closed and actor checks, so resending an accepted record still
  // passes after the group has closed or the actor has lost the role.
  if (stored && stored->recordHash == p.recordHash) return base::Ok();
  if (head->forked) return Fail(ErrControlProgressHalted);
  if (head->closed) return Fail(ErrGroupClosed);
  MemberRole actor = QEL_TRY(ReadMemberRoleTx(ctx, *db_, record.groupId, record.actorPub));
  if (!actor.active || !ControlActionAuthorized(actor.role, record)) return Fail(ErrControlActorUnauthorized);
  return base::Ok();
}

// Decides one record inside the caller's transaction and does not commit. The caller must ask
// ControlOutcomeNeedsCommit about the outcome, or a parked record would be lost. The returned head
// is the new one on acceptance and the unchanged one for a duplicate, parked or conflicting
// record.
Result<ControlApplyResult> ControlStore::ApplyPreparedControlTx(const Context& ctx, Tx* txp, mesh::MeshTime at,
                                                                const PreparedControlSubmission& p) {
  if (!txp) return Fail(ErrControlTxNotInitialized);
  Tx& tx = *txp;
  const mesh::MeshTime now = NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);
  const GroupControlRecord& record = p.submission.record;
  const uint64_t seq = record.controlSeq;

  // Passing true locks the head row. The lock must come first, because the decisions below compare
  // the record with this head and hold only if no other transaction can move it.
  std::optional<GroupHomeHead> found = QEL_TRY(ReadGroupHomeHead(ctx, tx, record.groupId, true));
  if (!found) return Fail(ErrGroupNotFound);
  GroupHomeHead head = std::move(*found);
  std::optional<StoredControlRecord> stored = QEL_TRY(ReadStoredControl(ctx, tx, record.groupId, seq));
  // Comes before the closed check so that a retry gets its original answer. If group_close was
  // accepted at sequence 8, sending it again finds the same hash at 8 and returns kDuplicate with
  // the stored groupSeq, not ErrGroupClosed.
  if (stored && stored->recordHash == p.recordHash) {
    return ControlApplyResult{ControlApplyDisposition::kDuplicate, p.recordHash, stored->groupSeq, head};
  }
  if (head.forked) return Fail(ErrControlProgressHalted);
  if (head.closed) return Fail(ErrGroupClosed);
  // Placed ahead of the gap branch, so a leave that does not extend the current head is refused
  // here and not parked.
  QEL_CHECK(ValidateLeaveClaimTx(ctx, tx, nowMs, head, record));
  // The role is the one held now, even for a record further ahead. A record whose actor would gain
  // the role through one of the missing records is refused rather than parked.
  MemberRole actor = QEL_TRY(ReadMemberRoleTx(ctx, tx, record.groupId, record.actorPub));
  if (!actor.active || !ControlActionAuthorized(actor.role, record)) return Fail(ErrControlActorUnauthorized);

  // With the head at 5, sequence 6 is next in line and skips this branch, while 8 leaves 8 - 5 - 1
  // = 2 records missing. The outer test also keeps the unsigned subtraction from wrapping below
  // zero.
  if (seq > head.controlSeq + 1) {
    if (seq - head.controlSeq - 1 > static_cast<uint64_t>(kMaxPendingControlGap)) {
      // Too far ahead to park, so this error carries no result and nothing is committed. The same
      // code with a result attached means the record was parked.
      return Fail(ErrControlSequenceGap);
    }
    QEL_CHECK(StorePendingControlTx(ctx, tx, nowMs, p));
    return WithOutcome(ErrControlSequenceGap,
                       ControlApplyResult{ControlApplyDisposition::kPendingGap, p.recordHash, 0, head});
  }

  // This Home is the one sequencer of the group, so a record that conflicts
  // with its chain lost a race or is stale: it shows no split of the chain.
  // It is refused with the head to rebase on, and the group goes on. Nothing
  // is stored for it, so no member can grow the Home's storage by posting
  // such records.
  if (!stored && seq <= head.controlSeq) return Fail(ErrControlHistoryMissing);
  // Two cases meet here. With the head at 5, a different record already stored at 4 is a conflict,
  // and so is a record at 6 whose previousHash is not the current state head hash.
  if (stored || record.previousHash != head.stateHeadHash) {
    return WithOutcome(ErrControlFork, ControlApplyResult{ControlApplyDisposition::kForked, p.recordHash, 0, head});
  }

  const bool membership = IsMembershipAction(record.action);
  // A head at MLS epoch 3 accepts only 4. The first test stops at the JSON-safe limit, so the
  // advanced epoch cannot pass it.
  if (membership && (head.mlsEpoch >= static_cast<uint64_t>(unsea::kMaxSafeJSONInteger) ||
                     record.resultingMlsEpoch != head.mlsEpoch + 1)) {
    return Fail(ErrMLSEpochAdvance);
  }
  // Must run before the projection changes, because it compares the attachment with the
  // descriptor, admins and head as they stood before this record.
  QEL_CHECK(ValidateSubmissionAgainstHead(ctx, tx, p.recordHash, now, head, p.submission));
  QEL_CHECK(ApplyControlProjectionTx(ctx, tx, nowMs, p.submission));
  const uint64_t groupSeq = QEL_TRY(AllocateGroupSequenceTx(ctx, tx, record.groupId));
  QEL_CHECK(InsertAcceptedControlTx(ctx, tx, p, groupSeq, nowMs));

  // From here the local head describes the state after this record. PersistGroupHomeHeadTx, the
  // authority projection and the returned result all use it, so these fields must be set before
  // those calls.
  head.lastGroupSeq = groupSeq;
  head.controlSeq = seq;
  head.stateHeadHash = p.recordHash;
  if (membership) head.mlsEpoch = record.resultingMlsEpoch;
  if (record.action == "descriptor_update") head.descriptorHash = record.descriptorHash;
  if (record.action == "relay_set_update") {
    // The dereference relies on ValidateControlSubmissionShape, which refuses a relay_set_update
    // without its relay set.
    const mesh::dht::GroupRelaySetRecord& set = *p.submission.relaySet;
    head.relaySet.relayEpoch = set.relayEpoch;
    head.relaySet.primaryNodeId = set.primary.nodeId;
    // Starting from a fresh list drops the old replicas, and a relay set without replicas yields
    // an empty list rather than an unset one.
    head.relaySet.replicaNodeIds = std::vector<std::string>{};
    for (const auto& replica : set.replicas.value_or(std::vector<mesh::dht::RelayLocation>{})) {
      head.relaySet.replicaNodeIds->push_back(replica.nodeId);
    }
  }
  if (record.action == "group_close") head.closed = true;
  QEL_CHECK(PersistGroupHomeHeadTx(ctx, tx, nowMs, head));
  QEL_CHECK(UpsertControlAuthorityTx(ctx, tx, head, nowMs));
  // The record may have been parked earlier and now be accepted. Deleting it in the same
  // transaction frees its share of the pending quota together with the acceptance.
  QEL_CHECK(tx.Exec(ctx, kDeletePendingSQL, {record.groupId, seq, p.recordHash}),
            "remove accepted pending Group V2 control record");
  return ControlApplyResult{ControlApplyDisposition::kAccepted, p.recordHash, groupSeq, head};
}

// Checks the attachment of a relay set or descriptor update against the locked head; other actions
// pass straight through. The head must still be the one before the record is applied.
Status ControlStore::ValidateSubmissionAgainstHead(const Context& ctx, Tx& tx, const std::string& recordHash,
                                                   mesh::MeshTime now, const GroupHomeHead& head,
                                                   const ControlSubmission& s) {
  if (s.record.action == "relay_set_update") {
    const mesh::dht::GroupRelaySetRecord& set = *s.relaySet;
    // The owner key comes from the head, so a relay set cannot bring its own authority.
    QEL_CHECK(mesh::dht::ValidateGroupRelaySet(
        ctx, head.ownerPub, set, mesh::dht::RouteValidationOptions{now, ClockSkew(), options_.endpointPolicy}));
    if (set.groupId != head.groupID || set.previousStateHeadHash != head.stateHeadHash) {
      return Fail(
          WrapNamed(ErrControlAttachmentMismatch, "relay set must be authorized by the current previousHash state"));
    }
    // The epoch may skip values but not stand still: with the head at 4, a set at 4 is refused and
    // one at 7 goes on.
    if (set.relayEpoch <= head.relaySet.relayEpoch) {
      return Fail(WrapNamed(ErrControlActionConflict, "relay epoch must increase"));
    }
    // The same primary means the Home stays put and only the replicas or epoch change. A new
    // primary moves the Home, which needs a configured migration component and its consent within
    // this transaction.
    if (set.primary.nodeId == head.relaySet.primaryNodeId) return base::Ok();
    if (!options_.homeMigration) return Fail(ErrHomeMigrationNotPrepared);
    return options_.homeMigration->RequirePreparedHomeMigrationTx(ctx, tx, now, head, set);
  }
  if (s.record.action != "descriptor_update") return base::Ok();

  const GroupDescriptor& d = *s.descriptor;
  // The owner is the head's: a descriptor can never change it.
  QEL_CHECK(ValidateGroupDescriptorAuthority(d, head.ownerPub, now, ClockSkew()));
  // A descriptor describes the state before the record that carries it. For a record at sequence 6
  // on a head at 5, its controlEpoch must be 5 and its stateHeadHash that of the head.
  if (d.groupId != head.groupID || d.controlEpoch != head.controlSeq || d.mlsEpoch != head.mlsEpoch ||
      d.stateHeadHash != head.stateHeadHash) {
    return Fail(WrapNamed(ErrControlAttachmentMismatch,
                          "descriptor must checkpoint the confirmed state named by previousHash"));
  }
  if (s.record.descriptorHash == recordHash) {
    return Fail(
        WrapNamed(ErrControlAttachmentMismatch, "descriptor and control record hashes cannot be self-referential"));
  }
  GroupDescriptor current = QEL_TRY(ReadDescriptorTx(ctx, tx, head.groupID));
  if (d.ownerPub != current.ownerPub || d.createdAt != current.createdAt ||
      d.mlsCipherSuite != current.mlsCipherSuite) {
    return Fail(WrapNamed(ErrControlActionConflict, "descriptor immutable fields changed"));
  }
  // A descriptor has to repeat the current relay set and cannot change it; relays change through
  // relay_set_update.
  if (d.relaySet.relayEpoch != head.relaySet.relayEpoch || d.relaySet.primaryNodeId != head.relaySet.primaryNodeId ||
      !SameStringSet(d.relaySet.Replicas(), head.relaySet.Replicas())) {
    return Fail(WrapNamed(ErrControlActionConflict, "descriptor relay projection is not current"));
  }
  // The expected admins come from the member projection, so a descriptor built before an admin
  // change is refused and has to be rebuilt.
  std::vector<std::string> admins = QEL_TRY(ActiveAdminPubsTx(ctx, tx, head.groupID));
  if (!SameStringSet(*d.adminPubs, admins)) {
    return Fail(WrapNamed(ErrControlActionConflict, "descriptor admin projection is not current"));
  }
  return base::Ok();
}

// Parks a record that is ahead of the head, within limits for the whole relay, the group, the
// actor and the calling address. Success also covers a record that was already parked.
Status ControlStore::StorePendingControlTx(const Context& ctx, Tx& tx, int64_t nowMs,
                                           const PreparedControlSubmission& p) {
  const GroupControlRecord& r = p.submission.record;
  // The head lock covers one group, but some limits span groups. This one lock, held until the
  // transaction ends, stops two transactions from counting the same usage and then both inserting
  // past a limit.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kPendingControlLockKey), "lock pending control quota");
  Rows existing = QEL_TRY(tx.Query(ctx, kPendingExistsSQL, {r.groupId, r.controlSeq, p.recordHash}),
                          "read pending Group V2 control record");
  // A repeat takes no new quota, and the first row keeps its arrival time and caller address.
  if (!existing.Empty()) return base::Ok();
  const CallerShare caller = CallerShareOf(ctx);
  const std::string& address = caller.key;
  Rows usage = QEL_TRY(tx.Query(ctx, kPendingUsageSQL, {r.groupId, r.actorPub, address}),
                       "count pending Group V2 control records");
  const auto u = usage[0];
  // The columns come in pairs of row count and bytes: relay at 0 and 1, group at 2 and 3, actor at
  // 4 and 5, address at 6 and 7.
  const int64_t relayCount = u.Int(0), relayBytes = u.Int(1);
  const int64_t groupCount = u.Int(2), groupBytes = u.Int(3);
  // The new record is measured by its encoded length, while the query measures stored rows by
  // column size, so the two figures for one record can differ.
  const int64_t size = static_cast<int64_t>(p.recordJSON.size() + (p.attachmentJSON ? p.attachmentJSON->size() : 0) +
                                            p.submission.mlsCommit.size());
  // Row counts use >= because the new row is not yet counted: under a limit of 10, a count of 9
  // passes and 10 is refused. Byte sums already include the new size, so they use > and may reach
  // the limit exactly.
  if (relayCount >= kMaxPendingControlPerRelay || groupCount >= kMaxPendingControlPerGroup ||
      relayBytes + size > kMaxPendingControlBytesPerRelay || groupBytes + size > kMaxPendingControlBytesPerGroup ||
      u.Int(4) >= kPendingControlActorRowsShare || u.Int(5) + size > kPendingControlActorBytesShare ||
      u.Int(6) >= caller.Of(kPendingControlAddressRowsShare) ||
      u.Int(7) + size > caller.Of(kPendingControlAddressBytesShare)) {
    return Fail(ErrRetainedResourceQuota);
  }
  auto [commitHash, commit] = CommitParams(p.submission);
  QEL_CHECK(tx.Exec(ctx, kInsertPendingSQL,
                    {r.groupId, r.controlSeq, p.recordHash, r.previousHash, p.recordJSON,
                     OptionalText(p.attachmentJSON), commitHash, commit, nowMs, address}),
            "store pending Group V2 control record");
  return base::Ok();
}

// Lets records without a leave request through. For the others, the database must still hold a
// live claim and the record must be the direct successor of the head.
Status ValidateLeaveClaimTx(const Context& ctx, Execer& tx, int64_t nowMs, const GroupHomeHead& head,
                            const GroupControlPayload& record) {
  if (!record.leaveRequest) return base::Ok();
  const GroupLeaveRequest& request = *record.leaveRequest;
  Rows rows = QEL_TRY(tx.Query(ctx, kLeaveClaimSQL,
                               {request.groupId, request.userPub, record.leaveClaim, record.actorPub, nowMs,
                                head.stateHeadHash, request.joinedControlSeq}),
                      "read Group V2 leave claim");
  // A claimed leave must extend the head it was claimed at: never parked.
  if (rows.Empty() || record.controlSeq != head.controlSeq + 1 || record.previousHash != head.stateHeadHash) {
    return Fail(ErrLeaveClaimStale);
  }
  return base::Ok();
}

// Reads one accepted record and checks it again before use. No row gives an empty optional, which
// is not an error; a row that contradicts itself fails as invalid stored state.
Result<std::optional<StoredControlRecord>> ReadStoredControl(const Context& ctx, Execer& db, std::string_view groupID,
                                                             uint64_t controlSeq) {
  Rows rows = QEL_TRY(db.Query(ctx, kReadAcceptedSQL, {groupID, controlSeq}), "read accepted Group V2 control record");
  if (rows.Empty()) return std::optional<StoredControlRecord>();
  const auto row = rows[0];
  StoredControlRecord out;
  QEL_CHECK(base::DecodeJSONStrict(row.Text(0), out.record), "decode accepted Group V2 control record");
  out.recordHash = std::string(row.Text(1));
  auto hash = GroupControlRecordHash(out.record);
  // The hash is computed anew from the decoded record, so a changed record_json or record_hash is
  // noticed here and not passed on as history.
  if (!hash || *hash != out.recordHash) return Fail(StoredStateError(ErrStoredControlHash));
  if (row.Int(2) <= 0) return Fail(StoredStateError(ErrStoredControlGroupSeq));
  out.groupSeq = static_cast<uint64_t>(row.Int(2));
  // A non-NULL epoch must be positive and equal the record's own. NULL is accepted only for
  // actions that are not membership actions, matching what InsertAcceptedControlTx writes.
  if (!row.IsNull(3)) {
    if (row.Int(3) <= 0 || static_cast<uint64_t>(row.Int(3)) != out.record.resultingMlsEpoch) {
      return Fail(StoredStateError(ErrStoredControlEpoch));
    }
    out.resultingMLSEpoch = static_cast<uint64_t>(row.Int(3));
  } else if (IsMembershipAction(out.record.action)) {
    return Fail(StoredStateError(ErrStoredControlCommitEpoch));
  }
  if (!row.IsNull(4)) out.mlsCommitHash = std::string(row.Text(4));
  if (!row.IsNull(5)) out.mlsCommit = row.Bytes(5);
  return std::optional<StoredControlRecord>(std::move(out));
}

}  // namespace qel::groupv2
