#pragma once

// Control records: every change to a group after its creation, signed by
// the member who makes it (the actor) and chained to the record before it
// by hash. Also the roles, the per-action field rules, the binding of a
// record to its MLS Commit bytes, and the submission that carries a record
// to the Home with what its action needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/control/group_descriptor.hpp"
#include "qel/groupv2/control/leave_request.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupControlRecordDomain = "qel:group:control-record:v1";
inline constexpr size_t kMaxControlTargetDevices = 256;
inline constexpr size_t kMaxMLSCommitBytes = 1048576;

inline constexpr base::ErrorCode ErrControlPayloadRequired{"group control payload required"};
// "invalid group control groupId: <the group id check's error>"
inline constexpr base::ErrorCode ErrControlGroupID{"invalid group control groupId"};
inline constexpr base::ErrorCode ErrControlActorPub{"invalid group control actorPub"};
inline constexpr base::ErrorCode ErrControlPreviousHash{"previousHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrControlTargetUserPub{"invalid group control targetUserPub"};
inline constexpr base::ErrorCode ErrControlTooManyTargets{"group control contains too many target devices"};
inline constexpr base::ErrorCode ErrControlDuplicateTarget{"group control contains duplicate target deviceId"};
// "<JSON key> must be lowercase SHA-256 hex"
inline constexpr base::ErrorCode ErrControlFieldHash{"%s must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrControlResultingEpoch{"resultingMlsEpoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrMembershipFieldsMissing{
    "membership and device actions require targetUserPub, targetDeviceIds, mlsCommitHash, and resultingMlsEpoch"};
inline constexpr base::ErrorCode ErrMembershipFieldsForeign{
    "membership and device actions contain fields from another action"};
inline constexpr base::ErrorCode ErrRoleSetFieldsMissing{"role_set requires targetUserPub and targetRole"};
inline constexpr base::ErrorCode ErrRoleSetRole{"role_set targetRole is unsupported"};
inline constexpr base::ErrorCode ErrRoleSetFieldsForeign{"role_set contains fields from another action"};
inline constexpr base::ErrorCode ErrDescriptorUpdateMissing{"descriptor_update requires descriptorHash"};
inline constexpr base::ErrorCode ErrDescriptorUpdateForeign{"descriptor_update contains fields from another action"};
inline constexpr base::ErrorCode ErrRelaySetUpdateMissing{"relay_set_update requires relaySetRecordHash"};
inline constexpr base::ErrorCode ErrRelaySetUpdateForeign{"relay_set_update contains fields from another action"};
inline constexpr base::ErrorCode ErrGroupCloseFields{"group_close does not accept action-specific fields"};
inline constexpr base::ErrorCode ErrControlActionUnsupported{"unsupported group control action"};
inline constexpr base::ErrorCode ErrControlNotCanonical{"group control record is not canonically encoded"};
inline constexpr base::ErrorCode ErrControlVersion{"unsupported group control record version"};
inline constexpr base::ErrorCode ErrControlSeqRange{"group control sequence must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrControlCreatedAt{"group control createdAt must be a JSON-safe Unix timestamp"};
inline constexpr base::ErrorCode ErrControlFuture{"group control createdAt is too far in the future"};
inline constexpr base::ErrorCode ErrControlTooLarge{"group control record exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrControlSignature{"invalid group control record signature"};
inline constexpr base::ErrorCode ErrMLSCommitSize{"MLS Commit must contain 1-1048576 bytes"};
inline constexpr base::ErrorCode ErrMLSCommitHash{"mlsCommitHash does not match the exact MLS Commit bytes"};
inline constexpr base::ErrorCode ErrMLSCommitNotAllowed{"MLS Commit bytes are not allowed for this control action"};

enum class GroupRole { kOwner, kAdmin, kMember };
std::string_view GroupRoleToWire(GroupRole role);
// Exact; anything else is no role.
std::optional<GroupRole> GroupRoleFromWire(std::string_view text);

enum class ControlAction {
  kMemberAdd,
  kMemberRemove,
  kMemberLeave,
  kDeviceAdd,
  kDeviceRemove,
  kDeviceUpdate,
  kRoleSet,
  kDescriptorUpdate,
  kRelaySetUpdate,
  kGroupClose,
};
std::string_view ControlActionToWire(ControlAction action);
std::optional<ControlAction> ControlActionFromWire(std::string_view text);
// The six actions that carry an MLS Commit and advance the MLS epoch.
bool IsMembershipAction(ControlAction action);
bool IsMembershipAction(std::string_view action);

// Optional members are left out when empty; a present empty list counts as
// present.
struct GroupControlPayload {
  int64_t version = 0;  // 1
  std::string groupId;
  uint64_t controlSeq = 0;
  std::string previousHash;
  std::string action;
  std::string actorPub;
  std::string targetUserPub;
  std::optional<std::vector<std::string>> targetDeviceIds;
  std::string targetRole;
  std::optional<GroupLeaveRequest> leaveRequest;
  std::string leaveClaim;
  std::string mlsCommitHash;
  uint64_t resultingMlsEpoch = 0;
  std::string descriptorHash;
  std::string relaySetRecordHash;
  int64_t createdAt = 0;  // Unix ms
  bool operator==(const GroupControlPayload&) const = default;
};
QEL_JSON(GroupControlPayload, version, groupId, controlSeq, previousHash, action, actorPub, (targetUserPub, OmitEmpty),
         (targetDeviceIds, OmitEmpty), (targetRole, OmitEmpty), (leaveRequest, OmitEmpty), (leaveClaim, OmitEmpty),
         (mlsCommitHash, OmitEmpty), (resultingMlsEpoch, OmitEmpty), (descriptorHash, OmitEmpty),
         (relaySetRecordHash, OmitEmpty), createdAt)

struct GroupControlRecord : GroupControlPayload {
  std::string signature;
  bool operator==(const GroupControlRecord&) const = default;
};
QEL_JSON_EXTENDS(GroupControlRecord, GroupControlPayload, signature)

// A control record with what its action needs: the MLS Commit of a
// membership or device action, the descriptor of a descriptor_update, the
// relay set of a relay_set_update.
struct ControlSubmission {
  GroupControlRecord record;
  std::string mlsCommit;  // bytes
  std::optional<GroupDescriptor> descriptor;
  std::optional<mesh::dht::GroupRelaySetRecord> relaySet;
};

// Nothing when the record is in normal form, within its limits and signed
// by its actor. A zero now is the current time; a skew of zero or less is
// 5 minutes.
base::Status ValidateGroupControlRecord(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                        const GroupControlRecord& record);
// Normal form in place, ending with the action field rules; a null payload
// is refused.
base::Status NormalizeGroupControlPayload(GroupControlPayload* payload);
base::Status ValidateControlActionFields(const GroupControlPayload& payload);
// The Commit bytes against the record's action and mlsCommitHash.
base::Status ValidateControlMLSCommit(std::string_view commit, const GroupControlPayload& record);

// DomainHashHex of the payload in "qel:group:control-record:v1": the
// record's id and the previousHash of the next record.
base::Result<std::string> GroupControlRecordHash(const GroupControlPayload& payload);

}  // namespace qel::groupv2
