// Leave requests of ControlStore: a member's stored request to leave and
// the 30-second claim with which another member completes it. Both lock
// the group's Home head row, so they run in order with control acceptance;
// at most one leave per group and head is being completed at a time.

#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_projection.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/group_time.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Rows;
using base::pg::Tx;

namespace {

// The joined sequence tells one membership of a user from a later one, so a request made before a
// removal does not count after a rejoin.
constexpr std::string_view kMemberJoinedSQL =
    "SELECT role, active, joined_control_seq FROM group_v2_members WHERE group_id = $1 AND user_pub = $2";
// A request with a new joined sequence replaces the stored one and clears
// its claim; the same joined sequence keeps the stored request and claim.
constexpr std::string_view kPutRequestSQL = R"(INSERT INTO group_v2_leave_requests
  (group_id, user_pub, joined_control_seq, request, claim_token, claim_actor, claim_until)
VALUES ($1, $2, $3, $4::jsonb, '', '', 0)
ON CONFLICT (group_id, user_pub) DO UPDATE SET
  joined_control_seq = EXCLUDED.joined_control_seq, request = EXCLUDED.request,
  claim_token = '', claim_actor = '', claim_until = 0
WHERE group_v2_leave_requests.joined_control_seq <> EXCLUDED.joined_control_seq)";
// The join hides requests that no longer apply: the member must be active and still have the
// joined sequence that the request was stored with.
constexpr std::string_view kListRequestsSQL = R"(SELECT r.request::text
FROM group_v2_leave_requests r
JOIN group_v2_members m ON m.group_id = r.group_id AND m.user_pub = r.user_pub
WHERE r.group_id = $1 AND m.active AND m.joined_control_seq = r.joined_control_seq
ORDER BY r.user_pub
LIMIT 256)";
// Selects by target alone, so a claim that is still running is found whatever head it was made at.
constexpr std::string_view kStoredClaimSQL =
    "SELECT request::text, claim_until FROM group_v2_leave_requests WHERE group_id = $1 AND user_pub = $2";
// Looks across all targets of the group. A claim made at an earlier head does not count, because
// its claim_head differs.
constexpr std::string_view kLiveClaimAtHeadSQL = R"(SELECT 1 FROM group_v2_leave_requests
WHERE group_id = $1 AND claim_until > $2 AND claim_head = $3 LIMIT 1)";
// Replaces the token of an expired claim, so only the newest token remains stored.
constexpr std::string_view kSetClaimSQL = R"(UPDATE group_v2_leave_requests
SET claim_token = $3, claim_actor = $4, claim_device = $5, claim_until = $6, claim_head = $7
WHERE group_id = $1 AND user_pub = $2)";

// Takes the row lock as the first step of a transaction, so the checks that follow hold until it
// ends.
Result<GroupHomeHead> LockedHead(const Context& ctx, Tx& tx, std::string_view groupID) {
  std::optional<GroupHomeHead> head = QEL_TRY(ReadGroupHomeHead(ctx, tx, groupID, true));
  if (!head) return Fail(ErrGroupNotFound);
  return std::move(*head);
}

}  // namespace

Status ControlStore::PutLeaveRequest(const Context& ctx, const GroupLeaveRequest& request, mesh::MeshTime at) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  const int64_t nowMs = mesh::UnixMilli(NowOr(at));
  // Validation, the time check and the encoding need no stored state, so they run before the
  // transaction takes the lock.
  QEL_CHECK(ValidateGroupLeaveRequest(request));
  // Only a request dated ahead of the clock by more than the skew is refused on this line.
  if (request.createdAt > nowMs + SkewMillis(ClockSkew())) return Fail(ErrControlActorUnauthorized);
  std::string json = QEL_TRY(base::EncodeJSON(request));

  Tx tx = QEL_TRY(db_->Begin(ctx));
  GroupHomeHead head = QEL_TRY(LockedHead(ctx, tx, request.groupId));
  if (head.closed) return Fail(ErrGroupClosed);
  // The user must be an active member, and the request must name the current membership. With a
  // stored joined sequence of 9, a request for 5 is refused.
  auto member = tx.Query(ctx, kMemberJoinedSQL, {request.groupId, request.userPub});
  if (!member || member->Empty() || !(*member)[0].Bool(1) ||
      (*member)[0].Int(2) != static_cast<int64_t>(request.joinedControlSeq)) {
    return Fail(ErrControlActorUnauthorized);
  }
  // The role comes from the row just read, after the membership is confirmed, so a non-member
  // never gets this answer.
  if ((*member)[0].Text(0) == GroupRoleToWire(GroupRole::kOwner)) return Fail(ErrOwnerTransferUnsupported);
  // A repeat with the same joined sequence changes no row and still succeeds, so storing is safe
  // to retry.
  QEL_CHECK(tx.Exec(ctx, kPutRequestSQL, {request.groupId, request.userPub, request.joinedControlSeq, json}));
  return tx.Commit(ctx);
}

Result<std::vector<GroupLeaveRequest>> ControlStore::ListLeaveRequests(const Context& ctx, std::string_view groupID) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  Rows rows = QEL_TRY(db_->Query(ctx, kListRequestsSQL, {groupID}));
  std::vector<GroupLeaveRequest> out(rows.Size());
  // One request that does not decode fails the whole list instead of being left out.
  for (int i = 0; i < rows.Size(); ++i) QEL_CHECK(base::DecodeJSONStrict(rows[i].Text(0), out[i]));
  return out;
}

// Checks the head, the actor, running claims and the target in that order, then stores a new
// token. The head lock is held throughout, so two callers cannot both find the group free.
Result<GroupLeaveClaim> ControlStore::ClaimLeaveRequest(const Context& ctx, std::string_view groupID,
                                                        std::string_view targetPub, std::string_view actorPub,
                                                        std::string_view actorDeviceID, std::string_view stateHeadHash,
                                                        mesh::MeshTime at) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  const int64_t nowMs = mesh::UnixMilli(NowOr(at));
  Tx tx = QEL_TRY(db_->Begin(ctx));
  GroupHomeHead head = QEL_TRY(LockedHead(ctx, tx, groupID));
  // The actor must have seen the current head, since the claim is tied to it. Members cannot
  // complete their own request.
  if (head.closed || head.forked || head.stateHeadHash != stateHeadHash || targetPub == actorPub) {
    return Fail(ErrLeaveClaimStale);
  }
  // The actor must be an active member and must act from a device that is ready in this group.
  auto deviceReady = DeviceReadyTx(ctx, tx, groupID, actorPub, actorDeviceID);
  auto actor = ReadMemberRoleTx(ctx, tx, groupID, actorPub);
  if (!deviceReady || !*deviceReady || !actor || !actor->active) return Fail(ErrControlActorUnauthorized);

  auto stored = tx.Query(ctx, kStoredClaimSQL, {groupID, targetPub});
  if (!stored || stored->Empty()) return Fail(ErrLeaveClaimStale);
  // A live claim blocks everyone, its holder too.
  if (nowMs < (*stored)[0].Int(1)) return Fail(ErrLeaveClaimBusy);
  // The check above covers this target at any head; this one covers the other targets at the
  // current head. A claim on A blocks B until the head moves or the claim ends, while A stays
  // blocked until its own claim ends.
  Rows busy = QEL_TRY(tx.Query(ctx, kLiveClaimAtHeadSQL, {groupID, nowMs, stateHeadHash}));
  if (!busy.Empty()) return Fail(ErrLeaveClaimBusy);
  GroupLeaveClaim claim;
  QEL_CHECK(base::DecodeJSONStrict((*stored)[0].Text(0), claim.request));

  // The stored request may be older than the current membership: one stored for joined sequence 5
  // is stale once the member has rejoined at 9.
  auto target = tx.Query(ctx, kMemberJoinedSQL, {groupID, targetPub});
  if (!target || target->Empty() || !(*target)[0].Bool(1) ||
      (*target)[0].Int(2) != static_cast<int64_t>(claim.request.joinedControlSeq) ||
      (*target)[0].Text(0) == GroupRoleToWire(GroupRole::kOwner)) {
    return Fail(ErrLeaveClaimStale);
  }
  // The claim tells the actor which devices the leave has to cover, so a target without active
  // devices cannot be claimed.
  claim.targetDeviceIds = QEL_TRY(ActiveDeviceIDsTx(ctx, tx, groupID, targetPub));
  if (claim.targetDeviceIds.empty()) return Fail(ErrLeaveClaimStale);
  // 16 random bytes make a token of 32 hex characters.
  claim.token = QEL_TRY(base::RandomHex(*options_.random, 16));
  // The end is exclusive: at exactly this millisecond both busy checks let a new claim through.
  claim.expiresAt = nowMs + kLeaveClaimMs;
  QEL_CHECK(tx.Exec(ctx, kSetClaimSQL,
                    {groupID, targetPub, claim.token, actorPub, actorDeviceID, claim.expiresAt, stateHeadHash}));
  // The claim is returned only after the commit, so a token that the caller holds has been stored.
  QEL_CHECK(tx.Commit(ctx));
  return claim;
}

}  // namespace qel::groupv2
