/*
 * Turns an accepted control record into row changes for a group's members, devices and descriptor,
 * and decides from role and action who may submit one. ApplyControlProjectionTx picks the handler
 * for the action; the member and device handlers read the current rows first and refuse a record
 * that does not fit them. Changed member and device rows are stamped with the record's control
 * sequence, except on a role change. A removal clears the active flag and keeps the row, so a
 * later add can revive it. The apply step does not consult the role rule, so the caller has to ask
 * ControlActionAuthorized itself, and it must roll back on an error because a handler can fail
 * after its first write.
 */
#include "qel/groupv2/control/control_projection.hpp"

#include <algorithm>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_errors.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Execer;
using base::pg::Rows;

namespace {

// Removed members are returned too, still with their last role, so a caller has to test the active
// flag before it trusts the role.
constexpr std::string_view kReadMemberRoleSQL =
    "SELECT role, active FROM group_v2_members WHERE group_id = $1 AND user_pub = $2";
// Without an ON CONFLICT clause a second insert for the same group and key is an error, so an
// existing member cannot be reset to sequence 0 by accident.
constexpr std::string_view kInsertInitialMemberSQL = R"(INSERT INTO group_v2_members
  (group_id, user_pub, role, active, joined_control_seq, removed_control_seq, updated_at)
VALUES ($1, $2, $3, TRUE, 0, NULL, $4))";
// Reuses the row of a former member. One who joined at 3, was removed at 7 and is added again at
// 12 ends with joined 12 and removed NULL; the earlier span is not kept here.
constexpr std::string_view kAddMemberSQL = R"(INSERT INTO group_v2_members
  (group_id, user_pub, role, active, joined_control_seq, removed_control_seq, updated_at)
VALUES ($1, $2, 'member', TRUE, $3, NULL, $4)
ON CONFLICT (group_id, user_pub) DO UPDATE SET
  role = 'member', active = TRUE, joined_control_seq = EXCLUDED.joined_control_seq, removed_control_seq = NULL,
  updated_at = EXCLUDED.updated_at)";
// A device becomes ready in the same write that makes it active; there is no separate step for
// readiness in this projection.
constexpr std::string_view kActivateDeviceSQL = R"(INSERT INTO group_v2_member_devices
  (group_id, user_pub, device_id, active, ready, added_control_seq, removed_control_seq, updated_at)
VALUES ($1, $2, $3, TRUE, TRUE, $4, NULL, $5)
ON CONFLICT (group_id, user_pub, device_id) DO UPDATE SET
  active = TRUE, ready = TRUE, added_control_seq = EXCLUDED.added_control_seq, removed_control_seq = NULL,
  updated_at = EXCLUDED.updated_at)";
constexpr std::string_view kCountActiveDevicesSQL =
    "SELECT count(*) FROM group_v2_member_devices WHERE group_id = $1 AND user_pub = $2 AND active";
// One statement serves two readers: DeviceActiveTx takes column 0 and DeviceReadyTx column 1.
// Swapping the columns would change both without an error.
constexpr std::string_view kDeviceStateSQL =
    "SELECT active, active AND ready FROM group_v2_member_devices WHERE group_id = $1 AND user_pub = $2 AND device_id "
    "= $3";
// The final AND active keeps the sequence of an earlier removal: a row that is already inactive is
// not stamped again. The statement then changes nothing and reports no error, which is why the
// handler checks the devices beforehand.
constexpr std::string_view kRemoveDeviceSQL = R"(UPDATE group_v2_member_devices
SET active = FALSE, ready = FALSE, removed_control_seq = $4, updated_at = $5
WHERE group_id = $1 AND user_pub = $2 AND device_id = $3 AND active)";
constexpr std::string_view kRemoveMemberSQL = R"(UPDATE group_v2_members
SET active = FALSE, removed_control_seq = $3, updated_at = $4
WHERE group_id = $1 AND user_pub = $2 AND active)";
// Takes the member's whole active device set at once and stamps it with the sequence that also
// goes on the member row.
constexpr std::string_view kRemoveMemberDevicesSQL = R"(UPDATE group_v2_member_devices
SET active = FALSE, ready = FALSE, removed_control_seq = $3, updated_at = $4
WHERE group_id = $1 AND user_pub = $2 AND active)";
constexpr std::string_view kSetRoleSQL =
    "UPDATE group_v2_members SET role = $3, updated_at = $4 WHERE group_id = $1 AND user_pub = $2 AND active";
constexpr std::string_view kActiveDevicesSQL =
    "SELECT device_id FROM group_v2_member_devices WHERE group_id = $1 AND user_pub = $2 AND active "
    "ORDER BY device_id";
constexpr std::string_view kActiveAdminsSQL =
    "SELECT user_pub FROM group_v2_members WHERE group_id = $1 AND active AND role = 'admin' ORDER BY user_pub";
constexpr std::string_view kReadDescriptorSQL =
    "SELECT record_json::text FROM group_v2_descriptors WHERE group_id = $1";
// The plain columns repeat values of the JSON document, so they are replaced in the same statement
// and cannot drift apart from it.
constexpr std::string_view kUpdateDescriptorSQL = R"(UPDATE group_v2_descriptors
SET control_epoch = $2, mls_epoch = $3, owner_pub = $4, state_head_hash = $5, relay_epoch = $6, record_hash = $7,
    record_json = $8::jsonb, updated_at = $9
WHERE group_id = $1)";

Error Conflict(std::string_view reason) { return WrapNamed(ErrControlActionConflict, reason); }

// An absent list and an empty one mean the same to the handlers. The static empty vector lets this
// return a reference in both cases; otherwise the reference points into the record and lives no
// longer than it.
const std::vector<std::string>& TargetDevices(const GroupControlPayload& r) {
  static const std::vector<std::string> kNone;
  return r.targetDeviceIds ? *r.targetDeviceIds : kNone;
}

// Each target device active (or, for `wantActive` false, none active).
Status RequireDevices(const Context& ctx, Execer& tx, const GroupControlPayload& r, bool wantActive,
                      std::string_view reason) {
  // A record without target devices passes this check for either value of wantActive.
  for (const std::string& device : TargetDevices(r)) {
    // A device without a row reads as inactive, so a brand-new device passes an add and fails a
    // remove or an update.
    bool active = QEL_TRY(DeviceActiveTx(ctx, tx, r.groupId, r.targetUserPub, device));
    if (active != wantActive) return Fail(Conflict(reason));
  }
  return base::Ok();
}

// A user who has no row in the group fails with the same reason as a removed member, since the
// missing row reads as inactive.
Status RequireActiveTarget(const Context& ctx, Execer& tx, const GroupControlPayload& r, std::string_view reason) {
  MemberRole target = QEL_TRY(ReadMemberRoleTx(ctx, tx, r.groupId, r.targetUserPub));
  if (!target.active) return Fail(Conflict(reason));
  return base::Ok();
}

// The target devices are inactive (checked before), so the member then
// holds its active devices and these.
Status ActivateDevicesTx(const Context& ctx, Execer& tx, const GroupControlPayload& r, int64_t nowMs) {
  Rows active =
      QEL_TRY(tx.Query(ctx, kCountActiveDevicesSQL, {r.groupId, r.targetUserPub}), "count active Group V2 devices");
  // The sum is right because the callers have already refused devices that are active. With 250
  // active devices, 6 more give 256 and pass, while 7 give 257 and are refused before any device
  // row is written.
  if (active[0].Int(0) + static_cast<int64_t>(TargetDevices(r).size()) > kMaxMemberActiveDevices) {
    return Fail(ErrRetainedResourceQuota);
  }
  for (const std::string& device : TargetDevices(r)) {
    QEL_CHECK(tx.Exec(ctx, kActivateDeviceSQL, {r.groupId, r.targetUserPub, device, r.controlSeq, nowMs}),
              "add Group V2 device projection");
  }
  return base::Ok();
}

// The member must be inactive and the named devices too. Both checks come before the upsert, which
// would otherwise turn an active admin or owner into a plain member.
Status ApplyMemberAddTx(const Context& ctx, Execer& tx, const GroupControlPayload& r, int64_t nowMs) {
  MemberRole target = QEL_TRY(ReadMemberRoleTx(ctx, tx, r.groupId, r.targetUserPub));
  if (target.active) return Fail(Conflict("target member is already active"));
  QEL_CHECK(RequireDevices(ctx, tx, r, false, "target device is already active"));
  // A former member who comes back is a plain member again.
  QEL_CHECK(tx.Exec(ctx, kAddMemberSQL, {r.groupId, r.targetUserPub, r.controlSeq, nowMs}),
            "add Group V2 member projection");
  // The device quota is tested in here, after the member row has been written. A refusal therefore
  // leaves that write in the open transaction for the caller to roll back.
  return ActivateDevicesTx(ctx, tx, r, nowMs);
}

// Adds devices to someone who is already a member; the member row, with its role and join
// sequence, is left as it is.
Status ApplyDeviceAddTx(const Context& ctx, Execer& tx, const GroupControlPayload& r, int64_t nowMs) {
  QEL_CHECK(RequireActiveTarget(ctx, tx, r, "device target member is not active"));
  QEL_CHECK(RequireDevices(ctx, tx, r, false, "target device is already active"));
  return ActivateDevicesTx(ctx, tx, r, nowMs);
}

// The named devices are all checked before the first one is changed. Removing the last device does
// not remove the member, who stays active but no longer counts as ready.
Status ApplyDeviceRemoveTx(const Context& ctx, Execer& tx, const GroupControlPayload& r, int64_t nowMs) {
  QEL_CHECK(RequireActiveTarget(ctx, tx, r, "device target member is not active"));
  QEL_CHECK(RequireDevices(ctx, tx, r, true, "target device is not active"));
  for (const std::string& device : TargetDevices(r)) {
    QEL_CHECK(tx.Exec(ctx, kRemoveDeviceSQL, {r.groupId, r.targetUserPub, device, r.controlSeq, nowMs}),
              "remove Group V2 device projection");
  }
  return base::Ok();
}

// Changes no row and so needs no time: the record is accepted if the member and the named devices
// are active, and the device rows keep their sequences.
Status ApplyDeviceUpdateTx(const Context& ctx, Execer& tx, const GroupControlPayload& r) {
  QEL_CHECK(RequireActiveTarget(ctx, tx, r, "device target member is not active"));
  return RequireDevices(ctx, tx, r, true, "device_update target device is not active");
}

// Shared by removal and leave, which differ in one check and write the same rows.
Status ApplyMemberRemovalTx(const Context& ctx, Execer& tx, const GroupControlPayload& r, int64_t nowMs, bool leave) {
  MemberRole target = QEL_TRY(ReadMemberRoleTx(ctx, tx, r.groupId, r.targetUserPub));
  if (!target.active) return Fail(Conflict("target member is not active"));
  // The owner can neither be removed nor leave, because no action here can pass ownership to
  // another member.
  if (target.role == GroupRoleToWire(GroupRole::kOwner)) return Fail(ErrOwnerTransferUnsupported);
  // This is stricter than the role rule, which lets an owner submit any known action. An owner's
  // member_leave for somebody else passes there, but is refused here unless it carries a leave
  // request.
  if (leave && r.actorPub != r.targetUserPub && !r.leaveRequest) return Fail(ErrControlActorUnauthorized);
  // The record has to list exactly what is active now. With phone and laptop active, a record
  // naming phone alone is refused, and one naming laptop then phone passes. A member without
  // active devices needs an empty or absent list.
  std::vector<std::string> active = QEL_TRY(ActiveDeviceIDsTx(ctx, tx, r.groupId, r.targetUserPub));
  if (!SameStringSet(TargetDevices(r), active)) {
    return Fail(Conflict("member removal must name the complete active device set"));
  }
  QEL_CHECK(tx.Exec(ctx, kRemoveMemberSQL, {r.groupId, r.targetUserPub, r.controlSeq, nowMs}),
            "remove Group V2 member projection");
  // The devices must go with the member, because the device readers look at device rows alone and
  // would still report them as active.
  QEL_CHECK(tx.Exec(ctx, kRemoveMemberDevicesSQL, {r.groupId, r.targetUserPub, r.controlSeq, nowMs}),
            "remove Group V2 member devices");
  return base::Ok();
}

Status ApplyRoleSetTx(const Context& ctx, Execer& tx, const GroupControlPayload& r, int64_t nowMs) {
  MemberRole target = QEL_TRY(ReadMemberRoleTx(ctx, tx, r.groupId, r.targetUserPub));
  if (!target.active) return Fail(Conflict("role target member is not active"));
  const std::string_view owner = GroupRoleToWire(GroupRole::kOwner);
  // Blocks both directions: nobody can be made owner, and the owner cannot be given a lower role.
  if (r.targetRole == owner || target.role == owner) return Fail(ErrOwnerTransferUnsupported);
  QEL_CHECK(tx.Exec(ctx, kSetRoleSQL, {r.groupId, r.targetUserPub, r.targetRole, nowMs}),
            "update Group V2 member role");
  return base::Ok();
}

// The stored hash is taken from the record and is not compared with the descriptor here.
// GetDescriptor recomputes it from the JSON, so a pair that does not match would make that read
// fail; the caller has to match them first.
Status UpsertDescriptorFromControlTx(const Context& ctx, Execer& tx, const ControlSubmission& s, int64_t nowMs) {
  if (!s.descriptor) return Fail(ErrControlAttachmentMismatch);
  const GroupDescriptor& d = *s.descriptor;
  std::string json = QEL_TRY(base::EncodeJSON(d));
  QEL_CHECK(tx.Exec(ctx, kUpdateDescriptorSQL,
                    {s.record.groupId, d.controlEpoch, d.mlsEpoch, d.ownerPub, d.stateHeadHash, d.relaySet.relayEpoch,
                     s.record.descriptorHash, json, nowMs}),
            "update Group V2 descriptor checkpoint");
  return base::Ok();
}

}  // namespace

Result<MemberRole> ReadMemberRoleTx(const Context& ctx, Execer& tx, std::string_view groupID,
                                    std::string_view userPub) {
  Rows rows = QEL_TRY(tx.Query(ctx, kReadMemberRoleSQL, {groupID, userPub}), "read Group V2 member role");
  if (rows.Empty()) return MemberRole{};
  return MemberRole{std::string(rows[0].Text(0)), rows[0].Bool(1)};
}

bool ControlActionAuthorized(std::string_view role, const GroupControlPayload& record) {
  // An unknown action is refused before any role is looked at, so even the owner cannot submit it.
  auto action = ControlActionFromWire(record.action);
  if (!action) return false;
  // The leaver's signed request and the checked claim authorise the leave.
  if (*action == ControlAction::kMemberLeave && record.leaveRequest) {
    return role == "owner" || role == "admin" || role == "member";
  }
  // The test for an empty target matters: without it, a record with both keys empty would count as
  // acting on itself.
  const bool self = !record.targetUserPub.empty() && record.actorPub == record.targetUserPub;
  if (role == "owner") return true;
  if (role == "admin") {
    switch (*action) {
      // Without a leave request an admin can leave for itself only; to take out somebody else it
      // has to submit member_remove.
      case ControlAction::kMemberLeave: return self;
      case ControlAction::kMemberAdd:
      case ControlAction::kMemberRemove:
      case ControlAction::kDeviceAdd:
      case ControlAction::kDeviceRemove:
      case ControlAction::kDeviceUpdate:
      case ControlAction::kDescriptorUpdate: return true;
      // Role changes, relay set updates and closing the group end here and stay with the owner. An
      // action added later is denied to admins until it is listed above.
      default: return false;
    }
  }
  // A plain member may act on itself alone, and adding a member is denied even when it names
  // itself.
  if (role == "member") {
    switch (*action) {
      case ControlAction::kMemberLeave:
      case ControlAction::kDeviceAdd:
      case ControlAction::kDeviceRemove:
      case ControlAction::kDeviceUpdate: return self;
      default: return false;
    }
  }
  return false;
}

Status ApplyControlProjectionTx(const Context& ctx, Execer& tx, int64_t nowMs, const ControlSubmission& s) {
  const GroupControlPayload& r = s.record;
  auto action = ControlActionFromWire(r.action);
  if (!action) return Fail(ErrUnsupportedProjectionAction);
  switch (*action) {
    case ControlAction::kMemberAdd: return ApplyMemberAddTx(ctx, tx, r, nowMs);
    case ControlAction::kDeviceAdd: return ApplyDeviceAddTx(ctx, tx, r, nowMs);
    case ControlAction::kDeviceRemove: return ApplyDeviceRemoveTx(ctx, tx, r, nowMs);
    case ControlAction::kDeviceUpdate: return ApplyDeviceUpdateTx(ctx, tx, r);
    case ControlAction::kMemberRemove: return ApplyMemberRemovalTx(ctx, tx, r, nowMs, false);
    case ControlAction::kMemberLeave: return ApplyMemberRemovalTx(ctx, tx, r, nowMs, true);
    case ControlAction::kRoleSet: return ApplyRoleSetTx(ctx, tx, r, nowMs);
    case ControlAction::kDescriptorUpdate: return UpsertDescriptorFromControlTx(ctx, tx, s, nowMs);
    // These two change no member, device or descriptor row, so for the projection they succeed
    // with nothing to do.
    case ControlAction::kRelaySetUpdate:
    case ControlAction::kGroupClose: return base::Ok();
  }
  // The switch has no default, which lets compilers warn about an action without a case; a value
  // outside the enum ends here as an error.
  return Fail(ErrUnsupportedProjectionAction);
}

Status UpsertInitialMemberTx(const Context& ctx, Execer& tx, std::string_view groupID, std::string_view userPub,
                             GroupRole role, int64_t nowMs) {
  QEL_CHECK(tx.Exec(ctx, kInsertInitialMemberSQL, {groupID, userPub, GroupRoleToWire(role), nowMs}),
            "insert initial Group V2 member");
  return base::Ok();
}

// A missing row is false and not an error. The member row is not consulted, so this relies on
// removals clearing the devices as well.
Result<bool> DeviceActiveTx(const Context& ctx, Execer& tx, std::string_view groupID, std::string_view userPub,
                            std::string_view deviceID) {
  Rows rows = QEL_TRY(tx.Query(ctx, kDeviceStateSQL, {groupID, userPub, deviceID}), "read Group V2 device projection");
  return !rows.Empty() && rows[0].Bool(0);
}

// Ready implies active, because the query combines both flags.
Result<bool> DeviceReadyTx(const Context& ctx, Execer& tx, std::string_view groupID, std::string_view userPub,
                           std::string_view deviceID) {
  Rows rows = QEL_TRY(tx.Query(ctx, kDeviceStateSQL, {groupID, userPub, deviceID}), "read Group V2 device readiness");
  return !rows.Empty() && rows[0].Bool(1);
}

// An unknown group or member gives an empty list, just like a member without active devices.
Result<std::vector<std::string>> ActiveDeviceIDsTx(const Context& ctx, Execer& tx, std::string_view groupID,
                                                   std::string_view userPub) {
  Rows rows = QEL_TRY(tx.Query(ctx, kActiveDevicesSQL, {groupID, userPub}), "query active Group V2 devices");
  std::vector<std::string> out;
  out.reserve(rows.Size());
  for (int i = 0; i < rows.Size(); ++i) out.emplace_back(rows[i].Text(0));
  return out;
}

Result<std::vector<std::string>> ActiveAdminPubsTx(const Context& ctx, Execer& tx, std::string_view groupID) {
  Rows rows = QEL_TRY(tx.Query(ctx, kActiveAdminsSQL, {groupID}), "query active Group V2 admins");
  std::vector<std::string> out;
  out.reserve(rows.Size());
  for (int i = 0; i < rows.Size(); ++i) out.emplace_back(rows[i].Text(0));
  return out;
}

// Unlike ControlStore::GetDescriptor, this does not recompute the hash. Strict decoding still
// fails on stored JSON that does not fit the type.
Result<GroupDescriptor> ReadDescriptorTx(const Context& ctx, Execer& tx, std::string_view groupID) {
  Rows rows = QEL_TRY(tx.Query(ctx, kReadDescriptorSQL, {groupID}), "read Group V2 descriptor in transaction");
  if (rows.Empty()) return Fail(ErrGroupNotFound);
  GroupDescriptor d;
  QEL_CHECK(base::DecodeJSONStrict(rows[0].Text(0), d), "decode Group V2 descriptor in transaction");
  return d;
}

// Sorting copies keeps duplicates in play, which comparing real sets would lose: a, b, b and a, a,
// b have the same size and the same distinct texts, yet differ. The arguments keep their order.
bool SameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace qel::groupv2
