#pragma once

// The settlement: the Inbox relay's signed report to the Home about one
// delivery batch, listing every recipient of the batch that has reached a
// terminal state so far. The Inbox numbers the settlements of a batch, so
// a later one repeats and extends the earlier ones.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupDeliverySettlementDomain = "qel:group:delivery-settlement:v1";
inline constexpr size_t kMaxSettlementTerminalRecipients = 100;
inline constexpr size_t kMaxDeliverySettlementBytes = 65536;

inline constexpr base::ErrorCode ErrSettlementPayloadRequired{"Group delivery settlement payload required"};
// "Group delivery settlement <JSON key> must be lowercase SHA-256 hex"
inline constexpr base::ErrorCode ErrSettlementHexField{"Group delivery settlement %s must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrSettlementServerPub{"invalid Group delivery settlement inboxServerPub"};
// "invalid Group delivery settlement node binding: <ValidateNodeID's error>"
inline constexpr base::ErrorCode ErrSettlementNodeBinding{"invalid Group delivery settlement node binding"};
inline constexpr base::ErrorCode ErrSettlementSequence{
    "Group delivery settlement sequence must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrSettlementTooManyRecipients{
    "Group delivery settlement contains more than 100 terminal recipients"};
inline constexpr base::ErrorCode ErrSettlementRecipientToken{
    "Group delivery settlement recipient token must be 128-bit canonical base64url"};
inline constexpr base::ErrorCode ErrSettlementDuplicateToken{
    "Group delivery settlement contains a duplicate recipient token"};
inline constexpr base::ErrorCode ErrSettlementStatus{
    "Group delivery settlement contains an unsupported terminal status"};
inline constexpr base::ErrorCode ErrSettlementLifetime{"Group delivery settlement lifetime is invalid"};
inline constexpr base::ErrorCode ErrSettlementNotCanonical{"Group delivery settlement is not canonically encoded"};
inline constexpr base::ErrorCode ErrSettlementVersion{"unsupported Group delivery settlement version"};
inline constexpr base::ErrorCode ErrSettlementBatchMismatch{"Group delivery settlement batchId mismatch"};
inline constexpr base::ErrorCode ErrSettlementHomeMismatch{"Group delivery settlement Home node mismatch"};
inline constexpr base::ErrorCode ErrSettlementInboxMismatch{"Group delivery settlement Inbox node mismatch"};
inline constexpr base::ErrorCode ErrSettlementFuture{"Group delivery settlement settledAt is too far in the future"};
inline constexpr base::ErrorCode ErrSettlementExpired{"Group delivery settlement has expired"};
inline constexpr base::ErrorCode ErrSettlementTooLarge{"Group delivery settlement exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrSettlementSignature{"invalid Group delivery settlement signature"};

// The outcome the Inbox recorded for a recipient once none of its device
// deliveries is pending.
enum class GroupDeliveryTerminalStatus { kProcessed, kRevoked, kExpired };
std::string_view GroupDeliveryTerminalStatusToWire(GroupDeliveryTerminalStatus status);
// Exact, case included; anything else is no status.
std::optional<GroupDeliveryTerminalStatus> GroupDeliveryTerminalStatusFromWire(std::string_view text);

struct GroupDeliveryTerminalRecipient {
  std::string recipientToken;  // as carried in the batch
  std::string status;          // a GroupDeliveryTerminalStatus
  bool operator==(const GroupDeliveryTerminalRecipient&) const = default;
};
QEL_JSON(GroupDeliveryTerminalRecipient, recipientToken, status)

struct GroupDeliverySettlementPayload {
  int64_t version = 0;  // 1
  std::string batchId;
  std::string homeNodeId;
  std::string inboxNodeId;
  std::string inboxServerPub;  // the signer
  uint64_t settlementSeq = 0;  // per batch, from 1
  std::vector<GroupDeliveryTerminalRecipient> terminalRecipients;
  int64_t settledAt = 0;  // Unix ms
  int64_t expiresAt = 0;  // Unix ms
  bool operator==(const GroupDeliverySettlementPayload&) const = default;
};
QEL_JSON(GroupDeliverySettlementPayload, version, batchId, homeNodeId, inboxNodeId, inboxServerPub, settlementSeq,
         terminalRecipients, settledAt, expiresAt)

struct GroupDeliverySettlement : GroupDeliverySettlementPayload {
  std::string signature;
  bool operator==(const GroupDeliverySettlement&) const = default;
};
QEL_JSON_EXTENDS(GroupDeliverySettlement, GroupDeliverySettlementPayload, signature)

// Normal form in place, first failure wins; a null payload is refused.
base::Status NormalizeGroupDeliverySettlementPayload(GroupDeliverySettlementPayload* payload);

// Version 1 and the Inbox's node id and key from the identity, whatever
// the payload held; the normalised payload signed.
base::Result<GroupDeliverySettlement> NewGroupDeliverySettlement(const unsea::SigningIdentity& inbox,
                                                                 GroupDeliverySettlementPayload payload);

// A zero now is the current time; a skew of zero or less is 5 minutes. An
// empty expectation is not compared. To re-read a stored settlement, pass
// its own settledAt as now.
base::Status ValidateGroupDeliverySettlement(const GroupDeliverySettlement& settlement, mesh::MeshTime now,
                                             std::chrono::nanoseconds clockSkew, std::string_view expectedBatchID,
                                             std::string_view expectedHomeNodeID, std::string_view expectedInboxNodeID);

// DomainHashHex of the payload in "qel:group:delivery-settlement:v1": the
// settlement's content hash at the Home.
base::Result<std::string> GroupDeliverySettlementHash(const GroupDeliverySettlementPayload& payload);

}  // namespace qel::groupv2
