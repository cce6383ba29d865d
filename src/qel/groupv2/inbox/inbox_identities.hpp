#pragma once

// The content identities of the Inbox store. Every row that batch
// acceptance writes is keyed or checked by a domain-separated hash of a
// small record derived from the batch: identities name what a row stands
// for (a message, a recipient of it, a device delivery), content hashes say
// what it holds, so that a second arrival of one identity is told apart as a
// harmless repeat or as contradicting content. All are pure functions of the
// batch, so any later acceptance derives the same ids; the delivery id is
// the one devices see in sync pages, events and acknowledgements.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupInboxBatchWireDomain = "qel:group:inbox-batch-wire:v1";
inline constexpr std::string_view kGroupInboxBodyIdentityDomain = "qel:group:inbox-body-identity:v1";
inline constexpr std::string_view kGroupInboxBodyContentDomain = "qel:group:inbox-body-content:v1";
inline constexpr std::string_view kGroupInboxRecipientContentDomain = "qel:group:inbox-recipient-content:v1";
inline constexpr std::string_view kGroupInboxDeliveryIdentityDomain = "qel:group:inbox-delivery-identity:v1";
inline constexpr std::string_view kGroupInboxDeliveryRefContentDomain = "qel:group:inbox-delivery-ref-content:v1";
inline constexpr std::string_view kGroupInboxSequenceIdentityDomain = "qel:group:inbox-sequence-identity:v1";
inline constexpr std::string_view kGroupInboxRecipientIdentityDomain = "qel:group:inbox-recipient-identity:v1";

// Canonical JSON sorts members by key, so only names and values matter.
struct groupInboxBodyIdentity {
  std::string groupId;
  std::string messageId;
  std::string senderDeviceId;
  std::string senderPub;
  bool operator==(const groupInboxBodyIdentity&) const = default;
};
QEL_JSON(groupInboxBodyIdentity, groupId, messageId, senderDeviceId, senderPub)

struct groupInboxBodyContent {
  uint64_t controlSeq = 0;
  uint64_t groupSeq = 0;
  GroupApplicationEnvelope envelope;  // previews left out when empty
};
QEL_JSON(groupInboxBodyContent, controlSeq, groupSeq, envelope)

struct groupInboxRecipientContent {
  std::vector<GroupDeliveryRecipientDevice> devices;  // sorted by deviceId
  std::string ownerPub;
  std::string recipientToken;
};
QEL_JSON(groupInboxRecipientContent, devices, ownerPub, recipientToken)

struct groupInboxDeliveryIdentity {
  std::string bodyId;
  std::string deviceId;
  std::string ownerPub;
  std::string recipientToken;
};
QEL_JSON(groupInboxDeliveryIdentity, bodyId, deviceId, ownerPub, recipientToken)

struct groupInboxDeliveryRefContent {
  uint64_t addedControlSeq = 0;
  std::string deliveryId;
};
QEL_JSON(groupInboxDeliveryRefContent, addedControlSeq, deliveryId)

struct groupInboxSequenceIdentity {
  std::string groupId;
  uint64_t groupSeq = 0;
};
QEL_JSON(groupInboxSequenceIdentity, groupId, groupSeq)

struct groupInboxHomeBody {
  std::string bodyId;
  std::string homeNodeId;
};
QEL_JSON(groupInboxHomeBody, bodyId, homeNodeId)

struct groupInboxHomeDelivery {
  std::string deliveryId;
  std::string homeNodeId;
};
QEL_JSON(groupInboxHomeDelivery, deliveryId, homeNodeId)

struct groupInboxRecipientIdentity {
  std::string bodyId;
  std::string ownerPub;
};
QEL_JSON(groupInboxRecipientIdentity, bodyId, ownerPub)

struct PreparedGroupInboxDeliveryRef {
  std::string deliveryID;
  std::string deviceID;
  uint64_t addedControlSeq = 0;
  std::string refHash;
};

struct PreparedGroupInboxRecipient {
  std::string recipientToken;
  std::string ownerPub;
  uint64_t routeEpoch = 0;
  std::string routeRecordHash;
  std::string recipientHash;
  std::vector<PreparedGroupInboxDeliveryRef> deliveryRefs;  // by deviceId
};

struct PreparedGroupInboxBatch {
  std::string batchID;
  std::string batchHash;
  std::string bodyID;
  std::string bodyHash;
  std::string envelopeHash;
  groupInboxBodyIdentity bodyIdentity;
  std::vector<uint8_t> ciphertext;
  std::vector<PreparedGroupInboxRecipient> recipients;  // by token
  int64_t deviceRefCount = 0;
  GroupDeliveryBatch batch;
};

// Every identity and content hash of a batch that ValidateGroupDeliveryBatch
// accepted. Failures: "hash Group Inbox ...: <cause>" per hash, "decode
// Group Inbox ciphertext: <cause>".
base::Result<PreparedGroupInboxBatch> PrepareGroupInboxBatch(const GroupDeliveryBatch& batch);

base::Result<std::string> GroupInboxBodyIdentityHash(const groupInboxBodyIdentity& identity);
base::Result<std::string> GroupInboxBodyContentHash(uint64_t groupSeq, uint64_t controlSeq,
                                                    const GroupApplicationEnvelope& envelope);
base::Result<std::string> GroupInboxDeliveryIdentityHash(std::string_view bodyID, std::string_view recipientToken,
                                                         std::string_view ownerPub, std::string_view deviceID);
base::Result<std::string> GroupInboxSequenceIdentityHash(std::string_view groupID, uint64_t groupSeq);
base::Result<std::string> GroupInboxRecipientIdentityHash(std::string_view bodyID, std::string_view ownerPub);

// The key a Home's body of a message is stored under when another Home's
// copy holds the body identity already. Internal to this Inbox: delivery
// ids are still derived from the body identity.
inline constexpr std::string_view kGroupInboxHomeBodyDomain = "qel:group:inbox-home-body:v1";
base::Result<std::string> GroupInboxHomeBodyKey(std::string_view bodyID, std::string_view homeNodeID);

// The key a Home's delivery is stored under while the delivery id belongs
// to the member's own Home here: another Home that carried the member's
// recipient token (a second Inbox of the member, say) holds the same id.
// Internal to this Inbox; what the member's Home delivers keeps the id.
inline constexpr std::string_view kGroupInboxHomeDeliveryDomain = "qel:group:inbox-home-delivery:v1";
base::Result<std::string> GroupInboxHomeDeliveryKey(std::string_view deliveryID, std::string_view homeNodeID);

}  // namespace qel::groupv2
