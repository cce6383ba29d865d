#pragma once

// The Home's signed answer to a settlement that reached it inside a Group
// transit envelope: it applied (or already held) that settlement. The
// Inbox side checks it against the envelope it sent. A settlement posted
// on the direct settlements route gets an unsigned result instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupSettlementReceiptDomain = "qel:group:settlement-receipt:v1";
// Fixed, not the configurable skew.
inline constexpr int64_t kSettlementReceiptAllowanceMs = 5 * 60 * 1000;

inline constexpr base::ErrorCode ErrSettlementReceiptMismatch{
    "Group settlement receipt does not match the target-bound request"};
inline constexpr base::ErrorCode ErrSettlementReceiptSignature{"invalid Group Home settlement receipt signature"};

enum class HomeSettlementDisposition { kApplied, kDuplicate };
std::string_view HomeSettlementDispositionToWire(HomeSettlementDisposition disposition);
std::optional<HomeSettlementDisposition> HomeSettlementDispositionFromWire(std::string_view text);

// The Home's unsigned answer to a posted settlement.
struct groupSettlementApplyResultV1 {
  int64_t version = 0;
  std::string batchId;
  std::string inboxNodeId;
  uint64_t settlementSeq = 0;
  std::string disposition;
  int64_t appliedAt = 0;
  bool operator==(const groupSettlementApplyResultV1&) const = default;
};
QEL_JSON(groupSettlementApplyResultV1, version, batchId, inboxNodeId, settlementSeq, disposition, appliedAt)

// The outcome of applying one settlement at the Home.
struct HomeSettlementApplyResult {
  std::string batchID;
  std::string inboxNodeID;
  uint64_t settlementSeq = 0;
  HomeSettlementDisposition disposition = HomeSettlementDisposition::kApplied;
  // The batch's body was already cleared, or this application released it.
  bool bodyReleased = false;
  int64_t appliedAt = 0;  // Unix ms of this call, also for a duplicate
  bool operator==(const HomeSettlementApplyResult&) const = default;
};

struct GroupSettlementReceiptPayload {
  int64_t version = 0;  // 1
  std::string envelopeId;
  std::string batchId;
  std::string inboxNodeId;
  std::string homeNodeId;
  std::string homeServerPub;
  uint64_t settlementSeq = 0;
  std::string disposition;  // a HomeSettlementDisposition
  int64_t appliedAt = 0;    // Unix ms
  int64_t expiresAt = 0;    // the transit envelope's
  bool operator==(const GroupSettlementReceiptPayload&) const = default;
};
QEL_JSON(GroupSettlementReceiptPayload, version, envelopeId, batchId, inboxNodeId, homeNodeId, homeServerPub,
         settlementSeq, disposition, appliedAt, expiresAt)

struct GroupSettlementReceipt : GroupSettlementReceiptPayload {
  std::string signature;
  bool operator==(const GroupSettlementReceipt&) const = default;
};
QEL_JSON_EXTENDS(GroupSettlementReceipt, GroupSettlementReceiptPayload, signature)

// Signs the receipt for the envelope and result, then checks it against
// the same envelope at now. A receipt that fails that check is returned as
// the error's detail (As<GroupSettlementReceipt>) and must not be sent.
base::Result<GroupSettlementReceipt> NewGroupSettlementReceipt(const unsea::SigningIdentity& home, mesh::MeshTime now,
                                                               const GroupTransitEnvelope& envelope,
                                                               const HomeSettlementApplyResult& result);

// Whether the receipt answers exactly this "delivery_settlement" envelope
// at now (zero: the current time) and is signed by the envelope's target.
base::Status ValidateGroupSettlementReceipt(const GroupSettlementReceipt& receipt, const GroupTransitEnvelope& envelope,
                                            mesh::MeshTime now);

}  // namespace qel::groupv2
