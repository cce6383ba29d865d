#pragma once

// The Group transit envelope: the carrier of one Group request through
// other relays when the relay that needs it cannot reach the target
// directly. Signed by the relay that starts it (the origin), addressed to
// one target relay, bounded to at most 8 hops and a lifetime, and holding
// exactly the one payload its kind names. The hop state beside the signed
// part changes at every hop and is protected only by its own rules.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/delivery_settlement.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/groupv2/sealed_client_operation.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupTransitEnvelopeDomain = "qel:group:transit-envelope:v1";
inline constexpr int64_t kMaxGroupTransitHops = 8;
inline constexpr std::chrono::milliseconds kDefaultGroupTransitLifetime{2592000000};  // 30 days
inline constexpr size_t kMaxClientOperationTransitBytes = 25165824;                   // 24 MiB
inline constexpr size_t kMaxGroupTransitBytes = 524288;                               // 512 KiB

inline constexpr base::ErrorCode ErrTransitHopLimitRange{"Group transit hopLimit must be 1-8"};
inline constexpr base::ErrorCode ErrTransitProjectionRequired{"Group transit immutable projection required"};
inline constexpr base::ErrorCode ErrTransitOriginPub{"invalid Group transit originServerPub"};
inline constexpr base::ErrorCode ErrTransitTargetPub{"invalid Group transit targetServerPub"};
// "invalid Group transit origin identity: <ValidateNodeID's error>"
inline constexpr base::ErrorCode ErrTransitOriginIdentity{"invalid Group transit origin identity"};
// "invalid Group transit target identity: <ValidateNodeID's error>"
inline constexpr base::ErrorCode ErrTransitTargetIdentity{"invalid Group transit target identity"};
inline constexpr base::ErrorCode ErrTransitSameRelay{"Group transit origin and target must differ"};
inline constexpr base::ErrorCode ErrTransitLifetimeOrder{"Group transit lifetime must satisfy createdAt < expiresAt"};
inline constexpr base::ErrorCode ErrTransitUnexpectedOperation{"unexpected Group client operation payload"};
inline constexpr base::ErrorCode ErrTransitUnexpectedSettlement{"unexpected Group settlement payload"};
inline constexpr base::ErrorCode ErrTransitKind{"unsupported Group transit kind"};
inline constexpr base::ErrorCode ErrTransitInboxOnly{"Group Inbox transit must contain only inboxDelivery"};
// "invalid Group Inbox transit sealed payload: <the sealed record's error>"
inline constexpr base::ErrorCode ErrTransitInboxSealed{"invalid Group Inbox transit sealed payload"};
inline constexpr base::ErrorCode ErrTransitInboxNotCanonical{
    "Group Inbox transit sealed payload is not canonically encoded"};
inline constexpr base::ErrorCode ErrTransitInboxBinding{
    "Group Inbox transit payload is not bound to its target and lifetime"};
inline constexpr base::ErrorCode ErrTransitHomeOnly{"Group Home transit must contain only homeSubmission"};
inline constexpr base::ErrorCode ErrTransitHomeBinding{
    "Group Home transit payload is not bound to its target and lifetime"};
// "hash Group Home transit relay set: <cause>"
inline constexpr base::ErrorCode ErrTransitHomeRelaySetHash{"hash Group Home transit relay set"};
// "hash Group Home transit application envelope: <cause>"
inline constexpr base::ErrorCode ErrTransitHomeEnvelopeHash{"hash Group Home transit application envelope"};
inline constexpr base::ErrorCode ErrTransitOperationBinding{"invalid Group client operation transit binding"};
inline constexpr base::ErrorCode ErrTransitSettlementOnly{"Group settlement transit must contain only settlement"};
inline constexpr base::ErrorCode ErrTransitSettlementBinding{"Group settlement transit identity or lifetime mismatch"};
inline constexpr base::ErrorCode ErrTransitKeyOnly{
    "Group Inbox transport-key transit must contain only inboxTransportKey"};
inline constexpr base::ErrorCode ErrTransitKeyBinding{"Group Inbox transport-key transit is not bound to its target"};
inline constexpr base::ErrorCode ErrTransitVersion{"unsupported Group transit envelope version"};
inline constexpr base::ErrorCode ErrTransitNotCanonical{"Group transit envelope is not canonically encoded"};
inline constexpr base::ErrorCode ErrTransitHopLimit{"Group transit envelope hopLimit is invalid"};
inline constexpr base::ErrorCode ErrTransitLifetime{"Group transit envelope lifetime is invalid"};
inline constexpr base::ErrorCode ErrTransitEnvelopeID{
    "Group transit envelopeId does not match its immutable projection"};
inline constexpr base::ErrorCode ErrTransitSignature{"invalid Group transit origin signature"};
inline constexpr base::ErrorCode ErrTransitTooLarge{"Group transit envelope exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrTransitHopState{"Group transit hop state is invalid"};
inline constexpr base::ErrorCode ErrTransitVisitedNodeID{"Group transit visited path contains an invalid nodeId"};
inline constexpr base::ErrorCode ErrTransitVisitedLoop{"Group transit visited path contains a routing loop"};
inline constexpr base::ErrorCode ErrTransitCurrentRelay{"current Group transit relay nodeId is invalid"};
inline constexpr base::ErrorCode ErrTransitHopsExhausted{"Group transit hop budget is exhausted"};
inline constexpr base::ErrorCode ErrTransitLoopDetected{"Group transit routing loop detected"};

// What the payload is, and so what the target does with it and answers.
enum class GroupTransitKind {
  kClientOperation,     // answered with a ClientOperationResult
  kHomeSubmission,      // a GroupHomeDurableReceipt
  kInboxDelivery,       // a GroupInboxDurableReceipt
  kDeliverySettlement,  // a GroupSettlementReceipt
  kInboxTransportKey,   // a GroupInboxTransportKey
};
std::string_view GroupTransitKindToWire(GroupTransitKind kind);
std::optional<GroupTransitKind> GroupTransitKindFromWire(std::string_view text);

// A submission to the Home, with the relay set by which the submitting
// relay found it.
struct GroupHomeSubmission {
  int64_t version = 0;  // 1
  mesh::dht::GroupRelaySetRecord relaySet;
  GroupApplicationEnvelope envelope;
  bool operator==(const GroupHomeSubmission&) const = default;
};
QEL_JSON(GroupHomeSubmission, version, relaySet, envelope)
// The wrapper's own rule: version 1, and a relay set of the envelope's
// group.
bool GroupHomeSubmissionWrapperValid(const GroupHomeSubmission& submission);

struct GroupInboxTransportKeyRequestV1 {
  int64_t version = 0;  // 1
  std::string targetInboxNodeId;
  bool operator==(const GroupInboxTransportKeyRequestV1&) const = default;
};
QEL_JSON(GroupInboxTransportKeyRequestV1, version, targetInboxNodeId)

// Exactly one member is present: the one the kind names.
struct GroupTransitPayload {
  std::optional<GroupDeliverySettlement> settlement;
  std::optional<SealedClientOperation> clientOperation;
  std::optional<GroupHomeSubmission> homeSubmission;
  std::optional<SealedGroupDeliveryBatch> inboxDelivery;
  std::optional<GroupInboxTransportKeyRequestV1> inboxTransportKey;
  bool operator==(const GroupTransitPayload&) const = default;
};
QEL_JSON(GroupTransitPayload, (settlement, OmitEmpty), (clientOperation, OmitEmpty), (homeSubmission, OmitEmpty),
         (inboxDelivery, OmitEmpty), (inboxTransportKey, OmitEmpty))

// Not signed. visited holds hopLimit - remainingHops distinct node ids, in
// the order the relays advanced the envelope.
struct GroupTransitState {
  int64_t remainingHops = 0;
  std::vector<std::string> visited;
  bool operator==(const GroupTransitState&) const = default;
};
QEL_JSON(GroupTransitState, remainingHops, visited)

// The part the origin signs and envelopeId hashes.
struct groupTransitSigningProjection {
  int64_t version = 0;
  std::string kind;
  std::string originNodeId;
  std::string originServerPub;
  std::string targetNodeId;
  std::string targetServerPub;
  int64_t hopLimit = 0;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  GroupTransitPayload payload;
  bool operator==(const groupTransitSigningProjection&) const = default;
};
QEL_JSON(groupTransitSigningProjection, version, kind, originNodeId, originServerPub, targetNodeId, targetServerPub,
         hopLimit, createdAt, expiresAt, payload)

struct GroupTransitEnvelope {
  int64_t version = 0;  // 1
  std::string envelopeId;
  std::string kind;
  std::string originNodeId;
  std::string originServerPub;
  std::string targetNodeId;
  std::string targetServerPub;
  int64_t hopLimit = 0;   // 1 to 8
  int64_t createdAt = 0;  // Unix ms
  int64_t expiresAt = 0;  // Unix ms
  GroupTransitPayload payload;
  std::string originSignature;
  GroupTransitState transit;
  bool operator==(const GroupTransitEnvelope&) const = default;
};
QEL_JSON(GroupTransitEnvelope, version, envelopeId, kind, originNodeId, originServerPub, targetNodeId, targetServerPub,
         hopLimit, createdAt, expiresAt, payload, originSignature, transit)

// The signed part of an envelope, as received.
groupTransitSigningProjection GroupTransitProjection(const GroupTransitEnvelope& envelope);

// Normal form in place of the signed part, with the payload's binding to
// its kind, target and lifetime; first failure wins; null is refused.
base::Status NormalizeGroupTransitProjection(groupTransitSigningProjection* projection);

// The signed envelope with a fresh hop state. A zero creation time is the
// current time; both times are truncated to the millisecond. The result
// has passed ValidateGroupTransitEnvelope as of its creation time.
base::Result<GroupTransitEnvelope> NewGroupTransitEnvelope(const unsea::SigningIdentity& origin,
                                                           std::string_view targetNodeID,
                                                           std::string_view targetServerPub, GroupTransitKind kind,
                                                           GroupTransitPayload payload, int64_t hopLimit,
                                                           mesh::MeshTime createdAt, mesh::MeshTime expiresAt);

// A zero now is the current time; a skew of zero or less is 5 minutes, a
// lifetime of zero or less 30 days; a hop maximum outside 1 to 8 counts as
// 8. The envelope is never changed.
base::Status ValidateGroupTransitEnvelope(const GroupTransitEnvelope& envelope, mesh::MeshTime now,
                                          std::chrono::nanoseconds clockSkew, std::chrono::nanoseconds maxLifetime,
                                          int64_t maxHops);

base::Status ValidateGroupTransitState(int64_t remainingHops, const std::vector<std::string>& visited,
                                       int64_t hopLimit);

// A copy whose hop state records the relay `nodeID`; the signed part,
// envelopeId and originSignature are untouched.
base::Result<GroupTransitEnvelope> AdvanceGroupTransitEnvelope(std::string_view nodeID,
                                                               const GroupTransitEnvelope& envelope);

}  // namespace qel::groupv2
