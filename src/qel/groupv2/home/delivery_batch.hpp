#pragma once

// The delivery batch: for one accepted application message and one Inbox
// relay, the Home-signed record that carries the client-signed envelope,
// the sender device's credential and the recipients (with their devices)
// that this Inbox holds the message for. Its batchId is the hash of its
// signed payload, so the batchId is also the hex form of the digest the
// Home signed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupDeliveryBatchDomain = "qel:group:delivery-batch:v1";
inline constexpr size_t kMaxBatchRecipients = 100;
inline constexpr size_t kMaxBatchRecipientDevices = 256;
inline constexpr size_t kMaxDeliveryBatchBytes = 262144;

inline constexpr base::ErrorCode ErrBatchPayloadRequired{"Group delivery batch payload required"};
// "invalid Group delivery batch groupId: <the group id check's error>"
inline constexpr base::ErrorCode ErrBatchGroupID{"invalid Group delivery batch groupId"};
inline constexpr base::ErrorCode ErrBatchGroupSeq{"Group delivery batch groupSeq must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrBatchControlSeq{"Group delivery batch controlSeq must be a JSON-safe integer"};
inline constexpr base::ErrorCode ErrBatchHomeServerPub{"invalid Group delivery batch homeServerPub"};
// "invalid Group delivery batch homeNodeId: <ValidateNodeID's error>"
inline constexpr base::ErrorCode ErrBatchHomeNodeID{"invalid Group delivery batch homeNodeId"};
inline constexpr base::ErrorCode ErrBatchTargetInbox{
    "Group delivery batch targetInboxNodeId must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrBatchRecipientCount{"Group delivery batch must contain 1-100 recipients"};
inline constexpr base::ErrorCode ErrBatchRecipientToken{
    "Group delivery recipient token must be 128-bit canonical base64url"};
inline constexpr base::ErrorCode ErrBatchRecipientOwner{"invalid Group delivery recipient ownerPub"};
inline constexpr base::ErrorCode ErrBatchRouteEpoch{
    "Group delivery recipient routeEpoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrBatchRouteRecordHash{
    "Group delivery recipient routeRecordHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrBatchDeviceCount{"Group delivery recipient must contain 1-256 devices"};
inline constexpr base::ErrorCode ErrBatchDeviceAfterControl{
    "Group delivery recipient device was added after the batch controlSeq"};
inline constexpr base::ErrorCode ErrBatchDuplicateDevice{"Group delivery recipient contains a duplicate deviceId"};
inline constexpr base::ErrorCode ErrBatchDuplicateToken{"Group delivery batch contains a duplicate recipient token"};
inline constexpr base::ErrorCode ErrBatchDuplicateOwner{"Group delivery batch contains a duplicate recipient owner"};
inline constexpr base::ErrorCode ErrBatchExpiresAt{"Group delivery batch expiresAt must be a JSON-safe Unix timestamp"};
inline constexpr base::ErrorCode ErrBatchNotCanonical{"Group delivery batch is not canonically encoded"};
inline constexpr base::ErrorCode ErrBatchVersion{"unsupported Group delivery batch version"};
inline constexpr base::ErrorCode ErrBatchHomeMismatch{
    "Group delivery batch Home service identity is not the expected primary"};
inline constexpr base::ErrorCode ErrBatchInboxMismatch{"Group delivery batch targets another Inbox node"};
inline constexpr base::ErrorCode ErrBatchEnvelopeMismatch{
    "Group delivery batch does not match its nested application envelope"};
// "validate Group delivery batch sender: <the envelope check's error>"
inline constexpr base::ErrorCode ErrBatchSender{"validate Group delivery batch sender"};
inline constexpr base::ErrorCode ErrBatchExpired{"Group delivery batch has expired"};
inline constexpr base::ErrorCode ErrBatchTooLarge{"Group delivery batch exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrBatchSignature{"invalid Group delivery batch Home signature"};

struct GroupDeliveryRecipientDevice {
  std::string deviceId;
  uint64_t addedControlSeq = 0;  // never above the batch's controlSeq
  bool operator==(const GroupDeliveryRecipientDevice&) const = default;
};
QEL_JSON(GroupDeliveryRecipientDevice, deviceId, addedControlSeq)

// One recipient user that this Inbox serves.
struct GroupDeliveryRecipient {
  std::string recipientToken;  // 22 characters, 16 bytes
  std::string ownerPub;
  uint64_t routeEpoch = 0;      // of the delivery route that chose this Inbox
  std::string routeRecordHash;  // of that route record
  std::vector<GroupDeliveryRecipientDevice> devices;
  bool operator==(const GroupDeliveryRecipient&) const = default;
};
QEL_JSON(GroupDeliveryRecipient, recipientToken, ownerPub, routeEpoch, routeRecordHash, devices)

struct GroupDeliveryBatchPayload {
  int64_t version = 0;  // 1
  std::string groupId;
  uint64_t groupSeq = 0;
  uint64_t controlSeq = 0;  // whose membership the recipient list reflects
  std::string messageId;
  std::string homeNodeId;
  std::string homeServerPub;
  std::string targetInboxNodeId;
  std::vector<GroupDeliveryRecipient> recipients;
  DeviceCredentialRecord senderCredential;
  GroupApplicationEnvelope envelope;
  int64_t expiresAt = 0;  // the envelope's
  bool operator==(const GroupDeliveryBatchPayload&) const = default;
};
QEL_JSON(GroupDeliveryBatchPayload, version, groupId, groupSeq, controlSeq, messageId, homeNodeId, homeServerPub,
         targetInboxNodeId, recipients, senderCredential, envelope, expiresAt)

struct GroupDeliveryBatch : GroupDeliveryBatchPayload {
  std::string homeSignature;
  bool operator==(const GroupDeliveryBatch&) const = default;
};
QEL_JSON_EXTENDS(GroupDeliveryBatch, GroupDeliveryBatchPayload, homeSignature)

// Normal form in place, first failure wins; a null payload is refused.
// The nested envelope and credential are left as they are.
base::Status NormalizeGroupDeliveryBatchPayload(GroupDeliveryBatchPayload* payload);

// Version 1 and the Home's node id and key from the identity, whatever the
// payload held; the normalised payload signed.
base::Result<GroupDeliveryBatch> NewGroupDeliveryBatch(const unsea::SigningIdentity& home,
                                                       GroupDeliveryBatchPayload payload);

// A zero now is the current time; a skew of zero or less is 5 minutes for
// the nested envelope. An empty expected Home key or Inbox node imposes
// nothing.
base::Status ValidateGroupDeliveryBatch(const GroupDeliveryBatch& batch, mesh::MeshTime now,
                                        std::chrono::nanoseconds clockSkew, std::string_view expectedHomeServerPub,
                                        std::string_view expectedInboxNodeID);

// DomainHashHex of the payload in "qel:group:delivery-batch:v1".
base::Result<std::string> GroupDeliveryBatchID(const GroupDeliveryBatchPayload& payload);

}  // namespace qel::groupv2
