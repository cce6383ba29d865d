// Acceptance of control records by ControlStore: the checks before the
// database, and the one decision per record under the group's Home head
// row lock (accepted, duplicate, parked, or quarantined as a fork).

#include <set>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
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

constexpr base::pg::TxOptions kReadCommitted{base::pg::Isolation::ReadCommitted, false};

constexpr std::string_view kReadAcceptedSQL = R"(SELECT record_json::text, record_hash, group_seq, resulting_mls_epoch,
  mls_commit_hash, mls_commit
FROM group_v2_control_records WHERE group_id = $1 AND control_seq = $2)";
constexpr std::string_view kInsertAcceptedSQL = R"(INSERT INTO group_v2_control_records
  (group_id, control_seq, group_seq, previous_hash, record_hash, action, actor_pub, record_json, resulting_mls_epoch,
   mls_commit_hash, mls_commit, created_at, accepted_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9, $10, $11, $12, $13))";
constexpr std::string_view kPendingExistsSQL =
    "SELECT 1 FROM group_v2_control_pending WHERE group_id = $1 AND control_seq = $2 AND record_hash = $3";
constexpr std::string_view kPendingUsageSQL = R"(SELECT
  count(*),
  COALESCE(sum(pg_column_size(record_json) + COALESCE(pg_column_size(attachment_json), 0)
               + COALESCE(octet_length(mls_commit), 0)), 0),
  count(*) FILTER (WHERE group_id = $1),
  COALESCE(sum(pg_column_size(record_json) + COALESCE(pg_column_size(attachment_json), 0)
               + COALESCE(octet_length(mls_commit), 0)) FILTER (WHERE group_id = $1), 0)
FROM group_v2_control_pending)";
constexpr std::string_view kInsertPendingSQL = R"(INSERT INTO group_v2_control_pending
  (group_id, control_seq, record_hash, previous_hash, record_json, attachment_json, mls_commit_hash, mls_commit,
   received_at)
VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7, $8, $9)
ON CONFLICT (group_id, control_seq, record_hash) DO NOTHING)";
constexpr std::string_view kDeletePendingSQL =
    "DELETE FROM group_v2_control_pending WHERE group_id = $1 AND control_seq = $2 AND record_hash = $3";
constexpr std::string_view kQuarantineSQL = R"(INSERT INTO group_v2_control_conflicts
  (group_id, control_seq, existing_hash, incoming_hash, incoming_record_json, attachment_json, mls_commit_hash,
   mls_commit, first_detected_at, last_detected_at, occurrences)
VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7, $8, $9, $9, 1)
ON CONFLICT (group_id, control_seq, incoming_hash) DO UPDATE SET
  last_detected_at = EXCLUDED.last_detected_at,
  occurrences = group_v2_control_conflicts.occurrences + 1)";
constexpr std::string_view kUpsertAuthoritySQL = R"(INSERT INTO group_v2_authority_projections
  (group_id, control_epoch, owner_pub, state_head_hash, relay_epoch, closed, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT (group_id) DO UPDATE SET
  control_epoch = EXCLUDED.control_epoch, owner_pub = EXCLUDED.owner_pub, state_head_hash = EXCLUDED.state_head_hash,
  relay_epoch = EXCLUDED.relay_epoch, closed = EXCLUDED.closed, updated_at = EXCLUDED.updated_at)";
constexpr std::string_view kLeaveClaimSQL = R"(SELECT 1
FROM group_v2_leave_requests r
JOIN group_v2_members m ON m.group_id = r.group_id AND m.user_pub = r.user_pub
WHERE r.group_id = $1 AND r.user_pub = $2 AND r.claim_token = $3 AND r.claim_actor = $4 AND r.claim_until > $5
  AND r.claim_head = $6 AND r.joined_control_seq = $7
  AND m.active AND m.joined_control_seq = $7 AND m.role <> 'owner')";

struct controlAttachment {
  std::optional<GroupDescriptor> descriptor;
  std::optional<mesh::dht::GroupRelaySetRecord> relaySet;
};
QEL_JSON(controlAttachment, (descriptor, OmitEmpty), (relaySet, OmitEmpty))

Param optionalText(const std::optional<std::string>& text) { return text ? Param(*text) : Param(); }

// The Commit columns of a membership or device action; NULL otherwise.
std::pair<Param, Param> commitParams(const ControlSubmission& s) {
  if (!IsMembershipAction(s.Record.action)) return {Param(), Param()};
  return {Param(s.Record.mlsCommitHash), Param::Bytes(s.MLSCommit)};
}

Result<ControlApplyResult> withOutcome(const base::ErrorCode& code, ControlApplyResult result) {
  return Fail(Error(code).WithDetail(std::move(result)));
}

Status insertAcceptedControlTx(const Context& ctx, Execer& tx, const PreparedControlSubmission& p, uint64_t groupSeq,
                               int64_t nowMs) {
  const GroupControlRecord& r = p.Submission.Record;
  auto [commitHash, commit] = commitParams(p.Submission);
  Param epoch = IsMembershipAction(r.action) ? Param(r.resultingMlsEpoch) : Param();
  QEL_CHECK(tx.Exec(ctx, kInsertAcceptedSQL,
                    {r.groupId, r.controlSeq, groupSeq, r.previousHash, p.RecordHash, r.action, r.actorPub,
                     p.RecordJSON, epoch, commitHash, commit, r.createdAt, nowMs}),
            "insert accepted Group V2 control record");
  return base::Ok();
}

Status quarantineControlForkTx(const Context& ctx, Execer& tx, const PreparedControlSubmission& p,
                               const std::string& existingHash, int64_t nowMs) {
  const GroupControlRecord& r = p.Submission.Record;
  auto [commitHash, commit] = commitParams(p.Submission);
  QEL_CHECK(tx.Exec(ctx, kQuarantineSQL,
                    {r.groupId, r.controlSeq, existingHash, p.RecordHash, p.RecordJSON, optionalText(p.AttachmentJSON),
                     commitHash, commit, nowMs}),
            "quarantine Group V2 control fork");
  return base::Ok();
}

// The Home overwrites its own projection from its head, without the
// compare-and-swap other relays use.
Status upsertControlAuthorityTx(const Context& ctx, Execer& tx, const GroupHomeHead& head, int64_t nowMs) {
  QEL_CHECK(tx.Exec(ctx, kUpsertAuthoritySQL,
                    {head.GroupID, head.ControlSeq, head.OwnerPub, head.StateHeadHash, head.RelaySet.relayEpoch,
                     head.Closed, nowMs}),
            "update Group V2 authority projection");
  return base::Ok();
}

}  // namespace

std::string_view ControlApplyDispositionToWire(ControlApplyDisposition d) {
  switch (d) {
    case ControlApplyDisposition::kAccepted: return "accepted";
    case ControlApplyDisposition::kDuplicate: return "duplicate";
    case ControlApplyDisposition::kPendingGap: return "pending_gap";
    case ControlApplyDisposition::kForked: return "forked";
  }
  return "";
}

bool controlOutcomeNeedsCommit(const Result<ControlApplyResult>& outcome) {
  if (outcome) return outcome->Disposition == ControlApplyDisposition::kAccepted;
  return outcome.error().As<ControlApplyResult>() != nullptr;
}

Result<std::pair<std::string, std::optional<std::string>>> validateControlSubmissionShape(const ControlSubmission& s) {
  auto hash = GroupControlRecordHash(s.Record);
  if (!hash) return Fail(ErrControlAttachmentMismatch);
  controlAttachment attachment;
  if (s.Record.action == "relay_set_update") {
    if (!s.RelaySet || s.Descriptor) return Fail(ErrControlAttachmentMismatch);
    auto setHash = mesh::dht::groupRelaySetHash(*s.RelaySet);
    if (!setHash || *setHash != s.Record.relaySetRecordHash) return Fail(ErrControlAttachmentMismatch);
    attachment.relaySet = s.RelaySet;
  } else if (s.Record.action == "descriptor_update") {
    if (!s.Descriptor || s.RelaySet) return Fail(ErrControlAttachmentMismatch);
    auto descriptorHash = GroupDescriptorHash(*s.Descriptor);
    if (!descriptorHash || *descriptorHash != s.Record.descriptorHash) return Fail(ErrControlAttachmentMismatch);
    attachment.descriptor = s.Descriptor;
  } else if (s.Descriptor || s.RelaySet) {
    return Fail(ErrControlAttachmentMismatch);
  }
  std::optional<std::string> json;
  if (attachment.descriptor || attachment.relaySet) json = QEL_TRY(base::EncodeJSON(attachment));
  return std::pair{std::move(*hash), std::move(json)};
}

Result<PreparedControlSubmission> ControlStore::prepareControlSubmission(mesh::MeshTime at,
                                                                         const ControlSubmission& s) const {
  const mesh::MeshTime now = nowOr(at);
  QEL_CHECK(ValidateGroupControlRecord(now, clockSkew(), s.Record));
  QEL_CHECK(ValidateControlMLSCommit(s.MLSCommit, s.Record));
  auto [hash, attachment] = QEL_TRY(validateControlSubmissionShape(s));
  PreparedControlSubmission p;
  p.Submission = s;
  p.RecordHash = std::move(hash);
  p.AttachmentJSON = std::move(attachment);
  p.RecordJSON = QEL_TRY(base::EncodeJSON(s.Record));
  return p;
}

Result<ControlApplyResult> ControlStore::Apply(const Context& ctx, const ControlSubmission& submission,
                                               mesh::MeshTime at) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  const mesh::MeshTime now = nowOr(at);
  PreparedControlSubmission prepared = QEL_TRY(prepareControlSubmission(now, submission));
  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin Group V2 control transaction");
  Result<ControlApplyResult> outcome = applyPreparedControlTx(ctx, &tx, now, prepared);
  if (controlOutcomeNeedsCommit(outcome)) QEL_CHECK(tx.Commit(ctx), "commit Group V2 control transaction");
  return outcome;
}

Result<ControlApplyResult> ControlStore::applyPreparedControlTx(const Context& ctx, Tx* txp, mesh::MeshTime at,
                                                                const PreparedControlSubmission& p) {
  if (!txp) return Fail(ErrControlTxNotInitialized);
  Tx& tx = *txp;
  const mesh::MeshTime now = nowOr(at);
  const int64_t nowMs = mesh::unixMilli(now);
  const GroupControlRecord& record = p.Submission.Record;
  const uint64_t seq = record.controlSeq;

  std::optional<GroupHomeHead> found = QEL_TRY(readGroupHomeHead(ctx, tx, record.groupId, true));
  if (!found) return Fail(ErrGroupNotFound);
  GroupHomeHead head = std::move(*found);
  std::optional<StoredControlRecord> stored = QEL_TRY(readStoredControl(ctx, tx, record.groupId, seq));
  if (stored && stored->RecordHash == p.RecordHash) {
    return ControlApplyResult{ControlApplyDisposition::kDuplicate, p.RecordHash, stored->GroupSeq, head};
  }
  if (head.Forked) return Fail(ErrControlProgressHalted);
  if (head.Closed) return Fail(ErrGroupClosed);
  QEL_CHECK(validateLeaveClaimTx(ctx, tx, nowMs, head, record));
  MemberRole actor = QEL_TRY(readMemberRoleTx(ctx, tx, record.groupId, record.actorPub));
  if (!actor.Active || !controlActionAuthorized(actor.Role, record)) return Fail(ErrControlActorUnauthorized);

  if (seq > head.ControlSeq + 1) {
    if (seq - head.ControlSeq - 1 > static_cast<uint64_t>(kMaxPendingControlGap)) {
      return Fail(ErrControlSequenceGap);
    }
    QEL_CHECK(storePendingControlTx(ctx, tx, nowMs, p));
    return withOutcome(ErrControlSequenceGap,
                       ControlApplyResult{ControlApplyDisposition::kPendingGap, p.RecordHash, 0, head});
  }

  std::optional<std::string> forkedAgainst;
  if (stored) {
    forkedAgainst = stored->RecordHash;
  } else if (seq <= head.ControlSeq) {
    return Fail(ErrControlHistoryMissing);
  } else if (record.previousHash != head.StateHeadHash) {
    forkedAgainst = head.StateHeadHash;
  }
  if (forkedAgainst) {
    QEL_CHECK(quarantineControlForkTx(ctx, tx, p, *forkedAgainst, nowMs));
    head.Forked = true;
    QEL_CHECK(persistGroupHomeHeadTx(ctx, tx, nowMs, head));
    return withOutcome(ErrControlFork, ControlApplyResult{ControlApplyDisposition::kForked, p.RecordHash, 0, head});
  }

  const bool membership = IsMembershipAction(record.action);
  if (membership && (head.MLSEpoch >= static_cast<uint64_t>(unsea::kMaxSafeJSONInteger) ||
                     record.resultingMlsEpoch != head.MLSEpoch + 1)) {
    return Fail(ErrMLSEpochAdvance);
  }
  QEL_CHECK(validateSubmissionAgainstHead(ctx, tx, p.RecordHash, now, head, p.Submission));
  QEL_CHECK(applyControlProjectionTx(ctx, tx, nowMs, p.Submission));
  const uint64_t groupSeq = QEL_TRY(allocateGroupSequenceTx(ctx, tx, record.groupId));
  QEL_CHECK(insertAcceptedControlTx(ctx, tx, p, groupSeq, nowMs));

  head.LastGroupSeq = groupSeq;
  head.ControlSeq = seq;
  head.StateHeadHash = p.RecordHash;
  if (membership) head.MLSEpoch = record.resultingMlsEpoch;
  if (record.action == "descriptor_update") head.DescriptorHash = record.descriptorHash;
  if (record.action == "relay_set_update") {
    const mesh::dht::GroupRelaySetRecord& set = *p.Submission.RelaySet;
    head.RelaySet.relayEpoch = set.relayEpoch;
    head.RelaySet.primaryNodeId = set.primary.nodeId;
    head.RelaySet.replicaNodeIds = std::vector<std::string>{};
    for (const auto& replica : set.replicas.value_or(std::vector<mesh::dht::RelayLocation>{})) {
      head.RelaySet.replicaNodeIds->push_back(replica.nodeId);
    }
  }
  if (record.action == "group_close") head.Closed = true;
  QEL_CHECK(persistGroupHomeHeadTx(ctx, tx, nowMs, head));
  QEL_CHECK(upsertControlAuthorityTx(ctx, tx, head, nowMs));
  QEL_CHECK(tx.Exec(ctx, kDeletePendingSQL, {record.groupId, seq, p.RecordHash}),
            "remove accepted pending Group V2 control record");
  return ControlApplyResult{ControlApplyDisposition::kAccepted, p.RecordHash, groupSeq, head};
}

Status ControlStore::validateSubmissionAgainstHead(const Context& ctx, Tx& tx, const std::string& recordHash,
                                                   mesh::MeshTime now, const GroupHomeHead& head,
                                                   const ControlSubmission& s) {
  if (s.Record.action == "relay_set_update") {
    const mesh::dht::GroupRelaySetRecord& set = *s.RelaySet;
    QEL_CHECK(mesh::dht::ValidateGroupRelaySet(
        ctx, head.OwnerPub, set, mesh::dht::RouteValidationOptions{now, clockSkew(), options_.EndpointPolicy}));
    if (set.groupId != head.GroupID || set.previousStateHeadHash != head.StateHeadHash) {
      return Fail(
          WrapNamed(ErrControlAttachmentMismatch, "relay set must be authorized by the current previousHash state"));
    }
    if (set.relayEpoch <= head.RelaySet.relayEpoch) {
      return Fail(WrapNamed(ErrControlActionConflict, "relay epoch must increase"));
    }
    if (set.primary.nodeId == head.RelaySet.primaryNodeId) return base::Ok();
    if (!options_.HomeMigration) return Fail(ErrHomeMigrationNotPrepared);
    return options_.HomeMigration->requirePreparedHomeMigrationTx(ctx, tx, now, head, set);
  }
  if (s.Record.action != "descriptor_update") return base::Ok();

  const GroupDescriptor& d = *s.Descriptor;
  // The owner is the head's: a descriptor can never change it.
  QEL_CHECK(ValidateGroupDescriptorAuthority(d, head.OwnerPub, now, clockSkew()));
  if (d.groupId != head.GroupID || d.controlEpoch != head.ControlSeq || d.mlsEpoch != head.MLSEpoch ||
      d.stateHeadHash != head.StateHeadHash) {
    return Fail(WrapNamed(ErrControlAttachmentMismatch,
                          "descriptor must checkpoint the confirmed state named by previousHash"));
  }
  if (s.Record.descriptorHash == recordHash) {
    return Fail(
        WrapNamed(ErrControlAttachmentMismatch, "descriptor and control record hashes cannot be self-referential"));
  }
  GroupDescriptor current = QEL_TRY(readDescriptorTx(ctx, tx, head.GroupID));
  if (d.ownerPub != current.ownerPub || d.createdAt != current.createdAt ||
      d.mlsCipherSuite != current.mlsCipherSuite) {
    return Fail(WrapNamed(ErrControlActionConflict, "descriptor immutable fields changed"));
  }
  if (d.relaySet.relayEpoch != head.RelaySet.relayEpoch || d.relaySet.primaryNodeId != head.RelaySet.primaryNodeId ||
      !sameStringSet(d.relaySet.Replicas(), head.RelaySet.Replicas())) {
    return Fail(WrapNamed(ErrControlActionConflict, "descriptor relay projection is not current"));
  }
  std::vector<std::string> admins = QEL_TRY(activeAdminPubsTx(ctx, tx, head.GroupID));
  if (!sameStringSet(*d.adminPubs, admins)) {
    return Fail(WrapNamed(ErrControlActionConflict, "descriptor admin projection is not current"));
  }
  return base::Ok();
}

Status ControlStore::storePendingControlTx(const Context& ctx, Tx& tx, int64_t nowMs,
                                           const PreparedControlSubmission& p) {
  const GroupControlRecord& r = p.Submission.Record;
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kPendingControlLockKey), "lock pending control quota");
  Rows existing = QEL_TRY(tx.Query(ctx, kPendingExistsSQL, {r.groupId, r.controlSeq, p.RecordHash}),
                          "read pending Group V2 control record");
  if (!existing.Empty()) return base::Ok();
  Rows usage = QEL_TRY(tx.Query(ctx, kPendingUsageSQL, {r.groupId}), "count pending Group V2 control records");
  const int64_t relayCount = usage[0].Int(0), relayBytes = usage[0].Int(1);
  const int64_t groupCount = usage[0].Int(2), groupBytes = usage[0].Int(3);
  const int64_t size = static_cast<int64_t>(p.RecordJSON.size() + (p.AttachmentJSON ? p.AttachmentJSON->size() : 0) +
                                            p.Submission.MLSCommit.size());
  if (relayCount >= kMaxPendingControlPerRelay || groupCount >= kMaxPendingControlPerGroup ||
      relayBytes + size > kMaxPendingControlBytesPerRelay || groupBytes + size > kMaxPendingControlBytesPerGroup) {
    return Fail(ErrRetainedResourceQuota);
  }
  auto [commitHash, commit] = commitParams(p.Submission);
  QEL_CHECK(tx.Exec(ctx, kInsertPendingSQL,
                    {r.groupId, r.controlSeq, p.RecordHash, r.previousHash, p.RecordJSON,
                     optionalText(p.AttachmentJSON), commitHash, commit, nowMs}),
            "store pending Group V2 control record");
  return base::Ok();
}

Status validateLeaveClaimTx(const Context& ctx, Execer& tx, int64_t nowMs, const GroupHomeHead& head,
                            const GroupControlPayload& record) {
  if (!record.leaveRequest) return base::Ok();
  const GroupLeaveRequest& request = *record.leaveRequest;
  Rows rows = QEL_TRY(tx.Query(ctx, kLeaveClaimSQL,
                               {request.groupId, request.userPub, record.leaveClaim, record.actorPub, nowMs,
                                head.StateHeadHash, request.joinedControlSeq}),
                      "read Group V2 leave claim");
  // A claimed leave must extend the head it was claimed at: never parked.
  if (rows.Empty() || record.controlSeq != head.ControlSeq + 1 || record.previousHash != head.StateHeadHash) {
    return Fail(ErrLeaveClaimStale);
  }
  return base::Ok();
}

Result<std::optional<StoredControlRecord>> readStoredControl(const Context& ctx, Execer& db, std::string_view groupID,
                                                             uint64_t controlSeq) {
  Rows rows = QEL_TRY(db.Query(ctx, kReadAcceptedSQL, {groupID, controlSeq}), "read accepted Group V2 control record");
  if (rows.Empty()) return std::optional<StoredControlRecord>();
  const auto row = rows[0];
  StoredControlRecord out;
  QEL_CHECK(base::DecodeJSONStrict(row.Text(0), out.Record), "decode accepted Group V2 control record");
  out.RecordHash = std::string(row.Text(1));
  auto hash = GroupControlRecordHash(out.Record);
  if (!hash || *hash != out.RecordHash) return Fail(StoredStateError(ErrStoredControlHash));
  if (row.Int(2) <= 0) return Fail(StoredStateError(ErrStoredControlGroupSeq));
  out.GroupSeq = static_cast<uint64_t>(row.Int(2));
  if (!row.IsNull(3)) {
    if (row.Int(3) <= 0 || static_cast<uint64_t>(row.Int(3)) != out.Record.resultingMlsEpoch) {
      return Fail(StoredStateError(ErrStoredControlEpoch));
    }
    out.ResultingMLSEpoch = static_cast<uint64_t>(row.Int(3));
  } else if (IsMembershipAction(out.Record.action)) {
    return Fail(StoredStateError(ErrStoredControlCommitEpoch));
  }
  if (!row.IsNull(4)) out.MLSCommitHash = std::string(row.Text(4));
  if (!row.IsNull(5)) out.MLSCommit = row.Bytes(5);
  return std::optional<StoredControlRecord>(std::move(out));
}

}  // namespace qel::groupv2
