/*
 * Brings control payloads into normal form and checks records before they are used. A full check
 * normalizes a copy of the payload, refuses the record if that changed anything, and then tests
 * version, ranges, clock, size and signature. Normalization ends with the per-action rules, so
 * these see canonical keys and hashes. The Commit bytes travel outside the record and are checked
 * separately against the hash it carries. Nothing here keeps state between calls.
 */
#include "qel/groupv2/control/control_record.hpp"

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Both directions read this table, so a role missing from it becomes an empty string and can't be
// parsed.
constexpr std::array<std::pair<GroupRole, std::string_view>, 3> kRoles = {{
    {GroupRole::kOwner, "owner"},
    {GroupRole::kAdmin, "admin"},
    {GroupRole::kMember, "member"},
}};

// The array size must match the number of entries. A larger size would leave a value-initialized
// pair, kMemberAdd with an empty name, and an empty action would then parse as member_add.
constexpr std::array<std::pair<ControlAction, std::string_view>, 10> kActions = {{
    {ControlAction::kMemberAdd, "member_add"},
    {ControlAction::kMemberRemove, "member_remove"},
    {ControlAction::kMemberLeave, "member_leave"},
    {ControlAction::kDeviceAdd, "device_add"},
    {ControlAction::kDeviceRemove, "device_remove"},
    {ControlAction::kDeviceUpdate, "device_update"},
    {ControlAction::kRoleSet, "role_set"},
    {ControlAction::kDescriptorUpdate, "descriptor_update"},
    {ControlAction::kRelaySetUpdate, "relay_set_update"},
    {ControlAction::kGroupClose, "group_close"},
}};

// Trimmed, lower-cased and then 64 lowercase hex characters.
Status NormalizeHashField(std::string& value, std::string_view key) {
  // Empty means absent and passes; whether the action needs the field is decided later by
  // ValidateControlActionFields.
  if (value.empty()) return base::Ok();
  value = mesh::TrimLower(value);
  if (!mesh::IsLowerHex64(value)) {
    return Fail(Error::Coded(ErrControlFieldHash, fmt::format("{} must be lowercase SHA-256 hex", key)));
  }
  return base::Ok();
}

// 32 hex characters, that is 16 bytes. Normalization does not rewrite the claim.
bool LeaveClaimShape(std::string_view claim) { return claim.size() == 32 && base::HexDecode(claim).has_value(); }

}  // namespace

std::string_view GroupRoleToWire(GroupRole role) {
  for (const auto& [r, wire] : kRoles) {
    if (r == role) return wire;
  }
  return "";
}

std::optional<GroupRole> GroupRoleFromWire(std::string_view text) {
  for (const auto& [r, wire] : kRoles) {
    if (wire == text) return r;
  }
  return std::nullopt;
}

std::string_view ControlActionToWire(ControlAction action) {
  for (const auto& [a, wire] : kActions) {
    if (a == action) return wire;
  }
  return "";
}

std::optional<ControlAction> ControlActionFromWire(std::string_view text) {
  for (const auto& [a, wire] : kActions) {
    if (wire == text) return a;
  }
  return std::nullopt;
}

bool IsMembershipAction(ControlAction action) {
  switch (action) {
    case ControlAction::kMemberAdd:
    case ControlAction::kMemberRemove:
    case ControlAction::kMemberLeave:
    case ControlAction::kDeviceAdd:
    case ControlAction::kDeviceRemove:
    case ControlAction::kDeviceUpdate: return true;
    // A new action lands here until it is listed above, and ValidateControlMLSCommit then refuses
    // any Commit bytes for it.
    default: return false;
  }
}

// An unknown name gives false just as role_set does, so false does not show that the action is
// supported.
bool IsMembershipAction(std::string_view action) {
  auto a = ControlActionFromWire(action);
  return a && IsMembershipAction(*a);
}

// Turns the presence of each optional field into a flag, then requires the action's own fields and
// refuses the others. Missing fields are tested first, so a payload with both faults gets the
// missing-field error.
Status ValidateControlActionFields(const GroupControlPayload& p) {
  // Request and claim are accepted only together, on a member_leave for the same group and user:
  // either one alone enters this block and fails in it. A member_leave with neither skips it. The
  // null test must stay ahead of the dereferences.
  if (p.leaveRequest || !p.leaveClaim.empty()) {
    if (p.action != "member_leave" || !p.leaveRequest || !ValidateGroupLeaveRequest(*p.leaveRequest) ||
        p.leaveRequest->groupId != p.groupId || p.targetUserPub.empty() || p.targetUserPub != p.leaveRequest->userPub ||
        !LeaveClaimShape(p.leaveClaim)) {
      return Fail(ErrControlActorUnauthorized);
    }
  }
  const bool users = !p.targetUserPub.empty();
  // An empty list is still present, so [] counts as foreign in a role_set but as missing in a
  // member_add.
  const bool devices = p.targetDeviceIds.has_value();
  const bool role = !p.targetRole.empty();
  const bool commit = !p.mlsCommitHash.empty();
  const bool epoch = p.resultingMlsEpoch != 0;
  const bool descriptor = !p.descriptorHash.empty();
  const bool relaySet = !p.relaySetRecordHash.empty();
  auto action = ControlActionFromWire(p.action);
  if (!action) return Fail(ErrControlActionUnsupported);
  if (IsMembershipAction(*action)) {
    if (!users || !devices || p.targetDeviceIds->empty() || !commit || !epoch) {
      return Fail(ErrMembershipFieldsMissing);
    }
    if (role || descriptor || relaySet) return Fail(ErrMembershipFieldsForeign);
    return base::Ok();
  }
  switch (*action) {
    case ControlAction::kRoleSet:
      if (!users || !role) return Fail(ErrRoleSetFieldsMissing);
      if (!GroupRoleFromWire(p.targetRole)) return Fail(ErrRoleSetRole);
      if (devices || commit || epoch || descriptor || relaySet) return Fail(ErrRoleSetFieldsForeign);
      return base::Ok();
    case ControlAction::kDescriptorUpdate:
      if (!descriptor) return Fail(ErrDescriptorUpdateMissing);
      if (users || devices || role || commit || epoch || relaySet) return Fail(ErrDescriptorUpdateForeign);
      return base::Ok();
    case ControlAction::kRelaySetUpdate:
      if (!relaySet) return Fail(ErrRelaySetUpdateMissing);
      if (users || devices || role || commit || epoch || descriptor) return Fail(ErrRelaySetUpdateForeign);
      return base::Ok();
    case ControlAction::kGroupClose:
      if (users || devices || role || commit || epoch || descriptor || relaySet) return Fail(ErrGroupCloseFields);
      return base::Ok();
    default: return Fail(ErrControlActionUnsupported);
  }
}

// Works in place and stops at the first error, so a failed call may leave some fields already
// rewritten; pass a copy where the original matters.
Status NormalizeGroupControlPayload(GroupControlPayload* p) {
  if (!p) return Fail(ErrControlPayloadRequired);
  // Called only for its check of the id; the key is dropped and groupId stays as given.
  if (auto st = mesh::dht::GroupRelaySetKey(p->groupId); !st) return Fail(WrapCoded(ErrControlGroupID, st.error()));
  auto actor = unsea::CanonicalPublicKey(p->actorPub);
  if (!actor) return Fail(ErrControlActorPub);
  p->actorPub = *actor;
  p->previousHash = mesh::TrimLower(p->previousHash);
  // Unlike the optional hashes below, this one may not be empty.
  if (!mesh::IsLowerHex64(p->previousHash)) return Fail(ErrControlPreviousHash);
  if (!p->targetUserPub.empty()) {
    auto target = unsea::CanonicalPublicKey(p->targetUserPub);
    if (!target) return Fail(ErrControlTargetUserPub);
    p->targetUserPub = *target;
  }
  if (p->targetDeviceIds) {
    // Checked before the loop to bound its work: 256 ids pass, 257 do not.
    if (p->targetDeviceIds->size() > kMaxControlTargetDevices) return Fail(ErrControlTooManyTargets);
    // Holds views into the payload's own strings, which must not change while the set is in use.
    std::set<std::string_view> seen;
    for (const std::string& id : *p->targetDeviceIds) {
      QEL_CHECK(ValidateDeviceID(id));
      if (!seen.insert(id).second) return Fail(ErrControlDuplicateTarget);
    }
  }
  QEL_CHECK(NormalizeHashField(p->mlsCommitHash, "mlsCommitHash"));
  QEL_CHECK(NormalizeHashField(p->descriptorHash, "descriptorHash"));
  QEL_CHECK(NormalizeHashField(p->relaySetRecordHash, "relaySetRecordHash"));
  // Zero means absent and is left to the action rules.
  if (p->resultingMlsEpoch != 0 && !IsPositiveJSONSafeUint(p->resultingMlsEpoch)) {
    return Fail(ErrControlResultingEpoch);
  }
  return ValidateControlActionFields(*p);
}

Status ValidateGroupControlRecord(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                  const GroupControlRecord& record) {
  // Viewed as the base type, so the signature takes no part in the comparison or in the signed
  // content.
  const GroupControlPayload& payload = record;
  GroupControlPayload normalized = payload;
  QEL_CHECK(NormalizeGroupControlPayload(&normalized));
  // Hash and signature depend on the exact field values, so a differing spelling is refused, not
  // repaired: a previousHash in upper case normalizes to lower case and no longer equals the
  // original.
  if (!(normalized == payload)) return Fail(ErrControlNotCanonical);
  if (payload.version != 1) return Fail(ErrControlVersion);
  if (!IsPositiveJSONSafeUint(payload.controlSeq)) return Fail(ErrControlSeqRange);
  if (!IsJSONSafeMillis(payload.createdAt)) return Fail(ErrControlCreatedAt);
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  // With the default skew of 5 minutes and now at 1000000 ms, a createdAt of 1300000 passes and
  // 1300001 fails. Old records are not refused here.
  if (payload.createdAt > nowMs + SkewMillis(GroupClockSkew(clockSkew))) return Fail(ErrControlFuture);
  // The size includes the signature, and a record that can't be encoded gets the same error.
  auto encoded = base::EncodeJSON(record);
  if (!encoded || encoded->size() > kMaxGroupRecordEncodedBytes) return Fail(ErrControlTooLarge);
  // Shows that actorPub's key signed the payload, not that the actor may make this change in the
  // group.
  if (!unsea::VerifySignature(kGroupControlRecordDomain, payload, record.signature, payload.actorPub)) {
    return Fail(ErrControlSignature);
  }
  return base::Ok();
}

Status ValidateControlMLSCommit(std::string_view commit, const GroupControlPayload& record) {
  if (!IsMembershipAction(record.action)) {
    if (!commit.empty()) return Fail(ErrMLSCommitNotAllowed);
    return base::Ok();
  }
  // The size is checked first, so oversized bytes are never hashed.
  if (commit.empty() || commit.size() > kMaxMLSCommitBytes) return Fail(ErrMLSCommitSize);
  // Compared as text, so the record's hash must already be in normal form.
  if (base::Sha256Hex(commit) != record.mlsCommitHash) return Fail(ErrMLSCommitHash);
  return base::Ok();
}

// The signature is not part of the hash, so signing the same payload again keeps its id. The
// payload is hashed as given, without normalizing it.
Result<std::string> GroupControlRecordHash(const GroupControlPayload& payload) {
  return unsea::DomainHashHex(kGroupControlRecordDomain, payload);
}

}  // namespace qel::groupv2
