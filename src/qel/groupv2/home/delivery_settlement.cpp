/*
 * Builds, signs and checks the settlements an Inbox sends to a Home. Creation and validation share
 * one normaliser: creation signs its result, while validation runs it on a copy and refuses a
 * settlement that differs from that copy. A field rule added to the normaliser therefore binds
 * both sides at once. The version, the caller's expectations, the clock, the encoded size and the
 * signature are checked in validation only.
 */
#include "qel/groupv2/home/delivery_settlement.hpp"

#include <array>
#include <set>
#include <utility>

#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_record_rules.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Status;

namespace {

// One table serves both directions, so the two conversions can't disagree. A new enum value needs
// a row here; without it, it converts to an empty text.
constexpr std::array<std::pair<GroupDeliveryTerminalStatus, std::string_view>, 3> kStatuses = {{
    {GroupDeliveryTerminalStatus::kProcessed, "processed"},
    {GroupDeliveryTerminalStatus::kRevoked, "revoked"},
    {GroupDeliveryTerminalStatus::kExpired, "expired"},
}};

}  // namespace

std::string_view GroupDeliveryTerminalStatusToWire(GroupDeliveryTerminalStatus status) {
  for (const auto& [s, wire] : kStatuses) {
    if (s == status) return wire;
  }
  return "";
}

std::optional<GroupDeliveryTerminalStatus> GroupDeliveryTerminalStatusFromWire(std::string_view text) {
  for (const auto& [s, wire] : kStatuses) {
    if (wire == text) return s;
  }
  return std::nullopt;
}

// Fields are rewritten as the checks proceed, so after a failure the payload may be partly
// normalised.
Status NormalizeGroupDeliverySettlementPayload(GroupDeliverySettlementPayload* p) {
  if (!p) return Fail(ErrSettlementPayloadRequired);
  QEL_CHECK(NormalizeHexField(p->batchId, "batchId", ErrSettlementHexField));
  QEL_CHECK(NormalizeHexField(p->homeNodeId, "homeNodeId", ErrSettlementHexField));
  QEL_CHECK(NormalizeHexField(p->inboxNodeId, "inboxNodeId", ErrSettlementHexField));
  auto inbox = unsea::CanonicalPublicKey(p->inboxServerPub);
  if (!inbox) return Fail(ErrSettlementServerPub);
  p->inboxServerPub = *inbox;
  // Needs the node id and key in normal form, hence its place after both. It ties the id to the
  // key that later verifies the signature.
  if (auto st = unsea::ValidateNodeID(p->inboxNodeId, p->inboxServerPub); !st) {
    return Fail(WrapCoded(ErrSettlementNodeBinding, st.error()));
  }
  if (!IsPositiveJSONSafeUint(p->settlementSeq)) return Fail(ErrSettlementSequence);
  if (p->terminalRecipients.size() > kMaxSettlementTerminalRecipients) return Fail(ErrSettlementTooManyRecipients);
  // The views point into the payload's own tokens, which the loop leaves unchanged. Testing the
  // canonical form first means one token can't appear twice under different spellings.
  std::set<std::string_view> seen;
  for (const GroupDeliveryTerminalRecipient& r : p->terminalRecipients) {
    if (!IsCanonicalToken128(r.recipientToken)) return Fail(ErrSettlementRecipientToken);
    if (!seen.insert(r.recipientToken).second) return Fail(ErrSettlementDuplicateToken);
    if (!GroupDeliveryTerminalStatusFromWire(r.status)) return Fail(ErrSettlementStatus);
  }
  if (!IsJSONSafeMillis(p->settledAt) || !IsJSONSafeMillis(p->expiresAt) || p->settledAt >= p->expiresAt) {
    return Fail(ErrSettlementLifetime);
  }
  return base::Ok();
}

base::Result<GroupDeliverySettlement> NewGroupDeliverySettlement(const unsea::SigningIdentity& inbox,
                                                                 GroupDeliverySettlementPayload payload) {
  // Set before normalising, which checks that node id and key belong together.
  payload.version = 1;
  payload.inboxNodeId = inbox.NodeID();
  payload.inboxServerPub = inbox.ServerPub();
  QEL_CHECK(NormalizeGroupDeliverySettlementPayload(&payload));
  GroupDeliverySettlement settlement;
  // Signed after normalising, because validation accepts and verifies the normal form only.
  settlement.signature = QEL_TRY(inbox.Sign(kGroupDeliverySettlementDomain, payload));
  static_cast<GroupDeliverySettlementPayload&>(settlement) = std::move(payload);
  return settlement;
}

Status ValidateGroupDeliverySettlement(const GroupDeliverySettlement& settlement, mesh::MeshTime now,
                                       std::chrono::nanoseconds clockSkew, std::string_view expectedBatchID,
                                       std::string_view expectedHomeNodeID, std::string_view expectedInboxNodeID) {
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  const GroupDeliverySettlementPayload& payload = settlement;
  // Spelling variants are refused, not repaired: a batchId in capitals is lowered in the copy, and
  // the comparison then fails.
  GroupDeliverySettlementPayload normalized = payload;
  QEL_CHECK(NormalizeGroupDeliverySettlementPayload(&normalized));
  if (!(normalized == payload)) return Fail(ErrSettlementNotCanonical);
  if (payload.version != 1) return Fail(ErrSettlementVersion);
  if (!expectedBatchID.empty() && payload.batchId != expectedBatchID) return Fail(ErrSettlementBatchMismatch);
  if (!expectedHomeNodeID.empty() && payload.homeNodeId != expectedHomeNodeID) {
    return Fail(ErrSettlementHomeMismatch);
  }
  if (!expectedInboxNodeID.empty() && payload.inboxNodeId != expectedInboxNodeID) {
    return Fail(ErrSettlementInboxMismatch);
  }
  // The skew applies to settledAt alone. With 5 minutes, a settledAt 300000 ms ahead passes and
  // 300001 fails, while expiry below gets no allowance.
  if (payload.settledAt > nowMs + SkewMillis(GroupClockSkew(clockSkew))) return Fail(ErrSettlementFuture);
  if (nowMs >= payload.expiresAt) return Fail(ErrSettlementExpired);
  if (!EncodedWithin(settlement, kMaxDeliverySettlementBytes)) return Fail(ErrSettlementTooLarge);
  // The key is the payload's own, bound to inboxNodeId by the normaliser, so it is
  // expectedInboxNodeID that pins which Inbox signed.
  if (!unsea::VerifySignature(kGroupDeliverySettlementDomain, normalized, settlement.signature,
                              payload.inboxServerPub)) {
    return Fail(ErrSettlementSignature);
  }
  return base::Ok();
}

// The signature is left out, so signing the same payload again does not change the hash. The
// payload is hashed as given, without normalising.
base::Result<std::string> GroupDeliverySettlementHash(const GroupDeliverySettlementPayload& payload) {
  return unsea::DomainHashHex(kGroupDeliverySettlementDomain, payload);
}

}  // namespace qel::groupv2
