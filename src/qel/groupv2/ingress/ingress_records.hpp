#pragma once

// The records of Group V2 submission ingress: the client's submission, the
// queued work that the mesh outbox carries, the body of the peer call to
// the Home, the Home's durable result and the queued answer, the binding
// that names one message, and the stored durable result with its checks.
//
// The local identity of a message covers the sender's key besides the
// group, device id and message id: two members whose devices happen to use
// the same device-id text never share a queued row or a stored result.
// Nothing on the wire carries the identity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/control/group_descriptor.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupIngressIdentityDomain = "qel:group:ingress-identity:v1";
inline constexpr std::string_view kGroupHomeSubmitPath = "/api/mesh/v1/groups/submit";
inline constexpr std::string_view kGroupHomeSubmitTargetType = "group_home_submit";
inline constexpr int64_t kGroupHomeSubmitAnswerLimit = 65536;
inline constexpr int64_t kGroupIngressRetryAfterMs = 1000;

// ---- named failures callers test by identity ----
inline constexpr base::ErrorCode ErrGroupIngressIdentityMismatch{
    "Group ingress identity does not match the authenticated user or path"};
inline constexpr base::ErrorCode ErrGroupIngressRequestInvalid{"Group ingress request is invalid"};
inline constexpr base::ErrorCode ErrGroupIngressTerminal{"Group ingress work reached a permanent terminal state"};
inline constexpr base::ErrorCode ErrGroupIngressNotInitialized{"Group ingress is not initialized"};

// ---- failures of this module ----
inline constexpr base::ErrorCode ErrGroupIngressWorkVersion{"unsupported Group ingress work version"};
inline constexpr base::ErrorCode ErrGroupIngressDurableIdentity{"Group ingress durable result identity is invalid"};
inline constexpr base::ErrorCode ErrGroupIngressDurableGroupID{"Group ingress durable result groupId is invalid"};
inline constexpr base::ErrorCode ErrGroupIngressDurableLifetime{"Group ingress durable result lifetime is invalid"};
inline constexpr base::ErrorCode ErrGroupIngressDurableBinding{
    "Group ingress durable result does not match its stored binding"};
inline constexpr base::ErrorCode ErrGroupIngressStoredMismatch{
    "stored Group Home result does not match the submitted immutable message"};
inline constexpr base::ErrorCode ErrGroupIngressResultStoreUnavailable{"Group ingress result store is unavailable"};
inline constexpr base::ErrorCode ErrGroupIngressDeliveredWithoutResult{
    "delivered Group ingress outbox is missing its durable Home result"};
inline constexpr base::ErrorCode ErrGroupIngressOutboxBinding{
    "Group ingress outbox identity does not match its immutable payload"};
// Marks the advertisement lookup of a remote Home, which a later attempt
// may pass.
inline constexpr base::ErrorCode ErrGroupHomeAdvertisement{"resolve Group Home advertisement"};

// ---- wire records ----

struct groupClientSubmissionV1 {
  int64_t version = 0;
  GroupApplicationEnvelope envelope;
  std::optional<uint64_t> knownRelayEpoch;
  std::string knownHomeNodeId;
  std::optional<mesh::dht::GroupRelaySetRecord> relaySetHint;
  std::optional<GroupDescriptor> descriptorHint;
};
QEL_JSON(groupClientSubmissionV1, version, envelope, (knownRelayEpoch, OmitEmpty), (knownHomeNodeId, OmitEmpty),
         (relaySetHint, OmitEmpty), (descriptorHint, OmitEmpty))

struct groupIngressWorkV1 {
  int64_t version = 0;
  GroupApplicationEnvelope envelope;
  std::optional<mesh::dht::GroupRelaySetRecord> relaySetHint;
  std::optional<GroupDescriptor> descriptorHint;
  bool operator==(const groupIngressWorkV1&) const = default;
};
QEL_JSON(groupIngressWorkV1, version, envelope, (relaySetHint, OmitEmpty), (descriptorHint, OmitEmpty))

// The submit route's body, the record a transit envelope carries.
using groupHomeSubmissionV1 = GroupHomeSubmission;

struct groupHomeDurableResultV1 {
  int64_t version = 0;
  std::string disposition;  // "home_durable"
  std::string groupId;
  std::string senderDeviceId;
  std::string messageId;
  std::string ciphertextHash;
  uint64_t groupSeq = 0;
  uint64_t relayEpoch = 0;
  std::string homeNodeId;
  bool idempotentReplay = false;
  int64_t durableAt = 0;  // Unix ms
  bool operator==(const groupHomeDurableResultV1&) const = default;
};
QEL_JSON(groupHomeDurableResultV1, version, disposition, groupId, senderDeviceId, messageId, ciphertextHash, groupSeq,
         relayEpoch, homeNodeId, idempotentReplay, durableAt)

struct groupIngressQueuedResultV1 {
  int64_t version = 0;
  std::string disposition;  // "queued"
  std::string groupId;
  std::string senderDeviceId;
  std::string messageId;
  std::string ciphertextHash;
  std::string queueReason;
  int64_t retryAfterMs = 0;
  int64_t queuedAt = 0;  // Unix ms
  uint64_t observedRelayEpoch = 0;
  std::string observedHomeNodeId;
  bool operator==(const groupIngressQueuedResultV1&) const = default;
};
QEL_JSON(groupIngressQueuedResultV1, version, disposition, groupId, senderDeviceId, messageId, ciphertextHash,
         queueReason, retryAfterMs, queuedAt, (observedRelayEpoch, OmitEmpty), (observedHomeNodeId, OmitEmpty))

// Exactly one is present on success.
struct GroupIngressSubmissionResult {
  std::optional<groupHomeDurableResultV1> durable;
  std::optional<groupIngressQueuedResultV1> queued;
};

// ---- binding ----

// Hashed only, never sent.
struct groupIngressIdentityV1 {
  int64_t version = 0;
  std::string groupId;
  std::string senderPub;
  std::string senderDeviceId;
  std::string messageId;
};
QEL_JSON(groupIngressIdentityV1, version, groupId, senderPub, senderDeviceId, messageId)

struct GroupIngressWorkBinding {
  std::string identity;      // outbox envelope id and result key
  std::string payloadHash;   // wire hash of the whole envelope
  std::string targetNodeID;  // the group's relay-set DHT key
};

base::Result<GroupIngressWorkBinding> ComputeGroupIngressWorkBinding(const groupIngressWorkV1& work);

// Exactly 64 characters of 0-9 and a-f.
bool ValidGroupIngressNodeID(std::string_view nodeID);

// ---- stored durable result ----

struct GroupIngressDurableRecord {
  std::string envelopeID;
  std::string payloadHash;
  std::string groupID;
  std::string senderDeviceID;
  std::string messageID;
  std::string ciphertextHash;
  uint64_t relayEpoch = 0;
  std::string homeNodeID;
  groupHomeDurableResultV1 result;
  int64_t messageCreatedAt = 0;
  int64_t messageExpiresAt = 0;
  int64_t durableAt = 0;
  int64_t storedAt = 0;
  bool operator==(const GroupIngressDurableRecord&) const = default;
};

base::Status ValidateGroupIngressDurableRecord(const GroupIngressDurableRecord& record);

// Equal once StoredAt, the message times and the result's
// idempotentReplay are set aside: two answers of the Home for one message.
bool GroupIngressDurableRecordEquivalent(const GroupIngressDurableRecord& a, const GroupIngressDurableRecord& b);
// Equivalent once the payload hash is set aside too, with the same
// ciphertext: the Home's one answer for two wire forms of one message.
bool GroupIngressDurableRecordSameMessage(const GroupIngressDurableRecord& a, const GroupIngressDurableRecord& b);

// Whether a queued work payload holds this message in any wire form: the
// same identity and ciphertext (for OutboxEnqueueRequest::samePayload).
bool GroupIngressWorkHoldsMessage(std::string_view storedPayload, const GroupApplicationEnvelope& envelope);

}  // namespace qel::groupv2
