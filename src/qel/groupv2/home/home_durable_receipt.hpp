#pragma once

// The Home's signed statement that an application message is durably in
// its group's sequence. The Home issues it for a submission that reached
// it inside a Group transit envelope; the relay that sent the envelope
// checks it against the envelope it submitted and the Home it addressed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupHomeDurableReceiptDomain = "qel:group:home-durable-receipt:v1";
inline constexpr size_t kMaxHomeDurableReceiptBytes = 16384;

inline constexpr base::ErrorCode ErrHomeReceiptPayloadRequired{"Group Home durable receipt payload required"};
// "invalid Group Home durable receipt groupId: <the group id check's error>"
inline constexpr base::ErrorCode ErrHomeReceiptGroupID{"invalid Group Home durable receipt groupId"};
inline constexpr base::ErrorCode ErrHomeReceiptCiphertextHash{
    "Group Home durable receipt ciphertextHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrHomeReceiptSequence{
    "Group Home durable receipt sequence values must be positive JSON-safe integers"};
inline constexpr base::ErrorCode ErrHomeReceiptServerPub{"invalid Group Home durable receipt homeServerPub"};
// "invalid Group Home durable receipt node binding: <ValidateNodeID's error>"
inline constexpr base::ErrorCode ErrHomeReceiptNodeBinding{"invalid Group Home durable receipt node binding"};
inline constexpr base::ErrorCode ErrHomeReceiptLifetime{"Group Home durable receipt lifetime is invalid"};
inline constexpr base::ErrorCode ErrHomeReceiptNotCanonical{"Group Home durable receipt is not canonically encoded"};
inline constexpr base::ErrorCode ErrHomeReceiptVersion{"unsupported Group Home durable receipt version"};
inline constexpr base::ErrorCode ErrHomeReceiptMessageMismatch{"Group Home durable receipt message binding mismatch"};
inline constexpr base::ErrorCode ErrHomeReceiptRelayEpochMismatch{"Group Home durable receipt relayEpoch mismatch"};
inline constexpr base::ErrorCode ErrHomeReceiptHomeNodeMismatch{"Group Home durable receipt Home node mismatch"};
inline constexpr base::ErrorCode ErrHomeReceiptHomeKeyMismatch{
    "Group Home durable receipt Home service identity mismatch"};
inline constexpr base::ErrorCode ErrHomeReceiptFuture{"Group Home durable receipt durableAt is too far in the future"};
inline constexpr base::ErrorCode ErrHomeReceiptExpired{"Group Home durable receipt has expired"};
inline constexpr base::ErrorCode ErrHomeReceiptTooLarge{"Group Home durable receipt exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrHomeReceiptSignature{"invalid Group Home durable receipt signature"};

struct GroupHomeDurableReceiptPayload {
  int64_t version = 0;  // 1
  std::string groupId;
  std::string senderDeviceId;
  std::string messageId;
  std::string ciphertextHash;
  uint64_t groupSeq = 0;
  uint64_t relayEpoch = 0;  // of the Home route the message was accepted under
  std::string homeNodeId;
  std::string homeServerPub;
  bool idempotentReplay = false;  // the acceptance answered "duplicate"
  int64_t durableAt = 0;          // Unix ms of the (first) acceptance
  int64_t expiresAt = 0;          // the envelope's
  bool operator==(const GroupHomeDurableReceiptPayload&) const = default;
};
QEL_JSON(GroupHomeDurableReceiptPayload, version, groupId, senderDeviceId, messageId, ciphertextHash, groupSeq,
         relayEpoch, homeNodeId, homeServerPub, idempotentReplay, durableAt, expiresAt)

struct GroupHomeDurableReceipt : GroupHomeDurableReceiptPayload {
  std::string signature;  // the Home's service key
  bool operator==(const GroupHomeDurableReceipt&) const = default;
};
QEL_JSON_EXTENDS(GroupHomeDurableReceipt, GroupHomeDurableReceiptPayload, signature)

// Normal form in place; a null payload is refused.
base::Status NormalizeGroupHomeDurableReceiptPayload(GroupHomeDurableReceiptPayload* payload);

// Version 1 and the Home's node id and key from the identity, whatever the
// payload held; the caller fills the rest from the envelope and the
// acceptance.
base::Result<GroupHomeDurableReceipt> NewGroupHomeDurableReceipt(const unsea::SigningIdentity& home,
                                                                 GroupHomeDurableReceiptPayload payload);

// A zero now is the current time; a skew of zero or less is 5 minutes. Each
// expectation is skipped when absent: a null envelope, relay epoch 0, an
// empty node id or key.
base::Status ValidateGroupHomeDurableReceipt(const GroupHomeDurableReceipt& receipt, mesh::MeshTime now,
                                             std::chrono::nanoseconds clockSkew,
                                             const GroupApplicationEnvelope* expectedEnvelope,
                                             uint64_t expectedRelayEpoch, std::string_view expectedHomeNodeID,
                                             std::string_view expectedHomeServerPub);

}  // namespace qel::groupv2
