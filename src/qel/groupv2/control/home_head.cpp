/*
 * Reads, advances and writes back the stored head row of a group. Reading is split into a
 * statement and a row conversion, so a direct read and a queued one share the same checks. The
 * group sequence is advanced by its own statement and is left out of the write-back, so the head a
 * caller holds cannot overwrite a number handed out after it was read.
 */
#include "qel/groupv2/control/home_head.hpp"

#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/group_time.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Execer;
using base::pg::Rows;

namespace {

// The conversion reads columns by position, so this list and the FOR UPDATE one must keep the same
// order as the indexes in GroupHomeHeadFromRows.
constexpr std::string_view kReadHeadSQL = R"(SELECT group_id, last_group_seq, control_seq, mls_epoch, state_head_hash,
  owner_pub, relay_epoch, primary_node_id, replica_node_ids::text, descriptor_hash, forked, closed
FROM group_v2_home_heads WHERE group_id = $1)";
constexpr std::string_view kReadHeadForUpdateSQL = R"(SELECT group_id, last_group_seq, control_seq, mls_epoch,
  state_head_hash, owner_pub, relay_epoch, primary_node_id, replica_node_ids::text, descriptor_hash, forked, closed
FROM group_v2_home_heads WHERE group_id = $1 FOR UPDATE)";
// The increment and the read of the new value are one statement. The bound is 2^53-1: a counter at
// 9007199254740990 still yields 9007199254740991, and the next call matches no row.
constexpr std::string_view kAllocateSQL = R"(UPDATE group_v2_home_heads SET last_group_seq = last_group_seq + 1
WHERE group_id = $1 AND last_group_seq < 9007199254740991
RETURNING last_group_seq)";
constexpr std::string_view kPersistHeadSQL = R"(UPDATE group_v2_home_heads
SET control_seq = $2, mls_epoch = $3, state_head_hash = $4, owner_pub = $5, relay_epoch = $6, primary_node_id = $7,
    replica_node_ids = $8::jsonb, descriptor_hash = $9, forked = $10, closed = $11, updated_at = $12
WHERE group_id = $1)";

}  // namespace

Result<std::optional<GroupHomeHead>> ReadGroupHomeHead(const Context& ctx, Execer& db, std::string_view groupID,
                                                       bool lock) {
  Rows rows = QEL_TRY(db.Query(ctx, GroupHomeHeadSQL(lock), {groupID}), "read Group V2 Home head");
  return GroupHomeHeadFromRows(rows);
}

std::string_view GroupHomeHeadSQL(bool lock) { return lock ? kReadHeadForUpdateSQL : kReadHeadSQL; }

Result<std::optional<GroupHomeHead>> GroupHomeHeadFromRows(const Rows& rows) {
  // A group without a head is a normal result, not an error.
  if (rows.Empty()) return std::optional<GroupHomeHead>();
  const auto row = rows[0];
  const int64_t lastSeq = row.Int(1), controlSeq = row.Int(2), mlsEpoch = row.Int(3), relayEpoch = row.Int(6);
  // The signs are checked before the casts to unsigned below, where -1 would turn into a huge
  // number. A relay epoch starts at 1, while the other three may be 0.
  if (lastSeq < 0 || controlSeq < 0 || mlsEpoch < 0 || relayEpoch <= 0) {
    return Fail(StoredStateError(ErrStoredHeadSequence));
  }
  std::vector<std::string> replicas;
  QEL_CHECK(base::DecodeJSONStrict(row.Text(8), replicas), "decode Group V2 Home replicas");
  // Larger values could not pass through JSON numbers exactly, so a stored one is refused as bad
  // state.
  for (int64_t v : {lastSeq, controlSeq, mlsEpoch, relayEpoch}) {
    if (v > unsea::kMaxSafeJSONInteger) return Fail(StoredStateError(ErrStoredHeadRange));
  }
  // pendingCount keeps its default of 0, as the row has no such column.
  GroupHomeHead head;
  head.groupID = std::string(row.Text(0));
  head.lastGroupSeq = static_cast<uint64_t>(lastSeq);
  head.controlSeq = static_cast<uint64_t>(controlSeq);
  head.mlsEpoch = static_cast<uint64_t>(mlsEpoch);
  head.stateHeadHash = std::string(row.Text(4));
  head.ownerPub = std::string(row.Text(5));
  head.relaySet.relayEpoch = static_cast<uint64_t>(relayEpoch);
  head.relaySet.primaryNodeId = std::string(row.Text(7));
  head.relaySet.replicaNodeIds = std::move(replicas);
  head.descriptorHash = std::string(row.Text(9));
  head.forked = row.Bool(10);
  head.closed = row.Bool(11);
  return std::optional<GroupHomeHead>(std::move(head));
}

Result<uint64_t> AllocateGroupSequenceTx(const Context& ctx, Execer& tx, std::string_view groupID) {
  Rows rows = QEL_TRY(tx.Query(ctx, kAllocateSQL, {groupID}), "allocate Group V2 groupSeq");
  // For a caller that has already read and locked the head, no row means that the counter is at
  // its limit.
  if (rows.Empty()) return Fail(ErrGroupSeqExhausted);
  return static_cast<uint64_t>(rows[0].Int(0));
}

Status PersistGroupHomeHeadTx(const Context& ctx, Execer& tx, int64_t updatedAtMs, const GroupHomeHead& head) {
  // The replicas are stored as a JSON array, the form that the strict decoding on the read side
  // expects.
  std::string replicas = QEL_TRY(base::EncodeJSON(head.relaySet.Replicas()), "persist Group V2 Home head");
  int64_t changed = QEL_TRY(tx.Exec(ctx, kPersistHeadSQL,
                                    {head.groupID, head.controlSeq, head.mlsEpoch, head.stateHeadHash, head.ownerPub,
                                     head.relaySet.relayEpoch, head.relaySet.primaryNodeId, replicas,
                                     head.descriptorHash, head.forked, head.closed, updatedAtMs}),
                            "persist Group V2 Home head");
  // Zero changed rows means that no head exists for the group; the update does not create one.
  if (changed != 1) return Fail(ErrHomeHeadDisappeared);
  return base::Ok();
}

}  // namespace qel::groupv2
