#pragma once

// The Inbox relay's signed statement that it holds a delivery batch
// durably. It closes the delivery leg from the Home to one Inbox; the Home
// checks it before it marks the batch durable.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupInboxDurableReceiptDomain = "qel:group:inbox-durable-receipt:v1";
inline constexpr int64_t kMaxInboxReceiptRecipients = 100;
inline constexpr size_t kMaxInboxDurableReceiptBytes = 16384;

inline constexpr base::ErrorCode ErrInboxReceiptPayloadRequired{"Group Inbox durable receipt payload required"};
// "Group Inbox durable receipt <JSON key> must be lowercase SHA-256 hex"
inline constexpr base::ErrorCode ErrInboxReceiptHexField{
    "Group Inbox durable receipt %s must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrInboxReceiptServerPub{"invalid Group Inbox durable receipt inboxServerPub"};
// "invalid Group Inbox durable receipt node binding: <ValidateNodeID's error>"
inline constexpr base::ErrorCode ErrInboxReceiptNodeBinding{"invalid Group Inbox durable receipt node binding"};
inline constexpr base::ErrorCode ErrInboxReceiptRecipientCount{
    "Group Inbox durable receipt recipientCount must be 1-100"};
inline constexpr base::ErrorCode ErrInboxReceiptLifetime{"Group Inbox durable receipt lifetime is invalid"};
inline constexpr base::ErrorCode ErrInboxReceiptNotCanonical{"Group Inbox durable receipt is not canonically encoded"};
inline constexpr base::ErrorCode ErrInboxReceiptVersion{"unsupported Group Inbox durable receipt version"};
inline constexpr base::ErrorCode ErrInboxReceiptBatchMismatch{"Group Inbox durable receipt batchId mismatch"};
inline constexpr base::ErrorCode ErrInboxReceiptHomeMismatch{"Group Inbox durable receipt Home node mismatch"};
inline constexpr base::ErrorCode ErrInboxReceiptInboxMismatch{"Group Inbox durable receipt Inbox node mismatch"};
inline constexpr base::ErrorCode ErrInboxReceiptCountMismatch{"Group Inbox durable receipt recipient count mismatch"};
inline constexpr base::ErrorCode ErrInboxReceiptFuture{
    "Group Inbox durable receipt durableAt is too far in the future"};
inline constexpr base::ErrorCode ErrInboxReceiptExpired{"Group Inbox durable receipt has expired"};
inline constexpr base::ErrorCode ErrInboxReceiptTooLarge{
    "Group Inbox durable receipt exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrInboxReceiptSignature{"invalid Group Inbox durable receipt signature"};

struct GroupInboxDurableReceiptPayload {
  int64_t version = 0;  // 1
  std::string batchId;
  std::string homeNodeId;
  std::string inboxNodeId;
  std::string inboxServerPub;  // the signer
  int64_t recipientCount = 0;  // 1 to 100
  int64_t durableAt = 0;       // Unix ms
  int64_t expiresAt = 0;       // Unix ms, the batch's
  bool operator==(const GroupInboxDurableReceiptPayload&) const = default;
};
QEL_JSON(GroupInboxDurableReceiptPayload, version, batchId, homeNodeId, inboxNodeId, inboxServerPub, recipientCount,
         durableAt, expiresAt)

struct GroupInboxDurableReceipt : GroupInboxDurableReceiptPayload {
  std::string signature;
  bool operator==(const GroupInboxDurableReceipt&) const = default;
};
QEL_JSON_EXTENDS(GroupInboxDurableReceipt, GroupInboxDurableReceiptPayload, signature)

// Normal form in place, first failure wins; a null payload is refused.
base::Status NormalizeGroupInboxDurableReceiptPayload(GroupInboxDurableReceiptPayload* payload);

// Version 1 and the Inbox's node id and key from the identity, whatever
// the payload held; the normalised payload signed.
base::Result<GroupInboxDurableReceipt> NewGroupInboxDurableReceipt(const unsea::SigningIdentity& inbox,
                                                                   GroupInboxDurableReceiptPayload payload);

// A zero now is the current time; a skew of zero or less is 5 minutes.
// Empty ids and a count of zero or less are not compared.
base::Status ValidateGroupInboxDurableReceipt(const GroupInboxDurableReceipt& receipt, mesh::MeshTime now,
                                              std::chrono::nanoseconds clockSkew, std::string_view expectedBatchID,
                                              std::string_view expectedHomeNodeID, std::string_view expectedInboxNodeID,
                                              int64_t expectedRecipientCount);

}  // namespace qel::groupv2
