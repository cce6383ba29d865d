/*
 * Builds and checks the signed receipt that a Home returns for a settlement carried in a transit
 * envelope. Creation copies ids and times from the envelope, the apply result and the Home's
 * identity, signs them, then runs the public validation on the outcome. Validation compares the
 * receipt with the envelope first and checks the signature second.
 */
#include "qel/groupv2/home/settlement_receipt.hpp"

#include <array>
#include <utility>

namespace qel::groupv2 {

using base::Fail;
using base::Status;

namespace {

// Both conversions below read this table, so a new disposition needs a row here and a larger array
// size.
constexpr std::array<std::pair<HomeSettlementDisposition, std::string_view>, 2> kDispositions = {{
    {HomeSettlementDisposition::kApplied, "applied"},
    {HomeSettlementDisposition::kDuplicate, "duplicate"},
}};

// Kind and presence of the settlement are tested before it is dereferenced. Expiry is exclusive,
// while appliedAt may lead nowMs by up to 300000 ms inclusive.
bool MatchesRequest(const GroupSettlementReceipt& r, const GroupTransitEnvelope& e, int64_t nowMs) {
  if (e.kind != GroupTransitKindToWire(GroupTransitKind::kDeliverySettlement) || !e.payload.settlement) return false;
  const GroupDeliverySettlement& s = *e.payload.settlement;
  return r.version == 1 && r.envelopeId == e.envelopeId && r.batchId == s.batchId && r.inboxNodeId == s.inboxNodeId &&
         r.settlementSeq == s.settlementSeq && r.homeNodeId == e.targetNodeId && r.homeServerPub == e.targetServerPub &&
         r.expiresAt == e.expiresAt && nowMs < r.expiresAt && r.appliedAt >= 0 &&
         r.appliedAt <= nowMs + kSettlementReceiptAllowanceMs &&
         HomeSettlementDispositionFromWire(r.disposition).has_value();
}

}  // namespace

// A value without a table row gives an empty string, which the reverse lookup rejects, so a
// receipt carrying it fails validation.
std::string_view HomeSettlementDispositionToWire(HomeSettlementDisposition disposition) {
  for (const auto& [d, wire] : kDispositions) {
    if (d == disposition) return wire;
  }
  return "";
}

std::optional<HomeSettlementDisposition> HomeSettlementDispositionFromWire(std::string_view text) {
  for (const auto& [d, wire] : kDispositions) {
    if (wire == text) return d;
  }
  return std::nullopt;
}

base::Result<GroupSettlementReceipt> NewGroupSettlementReceipt(const unsea::SigningIdentity& home, mesh::MeshTime now,
                                                               const GroupTransitEnvelope& envelope,
                                                               const HomeSettlementApplyResult& result) {
  GroupSettlementReceipt receipt;
  receipt.version = 1;
  receipt.envelopeId = envelope.envelopeId;
  receipt.batchId = result.batchID;
  receipt.inboxNodeId = result.inboxNodeID;
  receipt.homeNodeId = home.NodeID();
  receipt.homeServerPub = home.ServerPub();
  receipt.settlementSeq = result.settlementSeq;
  receipt.disposition = std::string(HomeSettlementDispositionToWire(result.disposition));
  receipt.appliedAt = result.appliedAt;
  receipt.expiresAt = envelope.expiresAt;
  receipt.signature =
      QEL_TRY(home.Sign(kGroupSettlementReceiptDomain, static_cast<const GroupSettlementReceiptPayload&>(receipt)));
  // Catches, for example, a result for another batch or a `home` that is not the envelope's
  // target.
  if (auto st = ValidateGroupSettlementReceipt(receipt, envelope, now); !st) {
    return Fail(st.error().WithDetail(receipt));
  }
  return receipt;
}

Status ValidateGroupSettlementReceipt(const GroupSettlementReceipt& receipt, const GroupTransitEnvelope& envelope,
                                      mesh::MeshTime now) {
  if (!MatchesRequest(receipt, envelope, mesh::UnixMilli(mesh::MeshNowOr(now)))) {
    return Fail(ErrSettlementReceiptMismatch);
  }
  const GroupSettlementReceiptPayload& payload = receipt;
  // MatchesRequest has already tied homeServerPub to the envelope's target, so the receipt cannot
  // bring its own verification key.
  if (!unsea::VerifySignature(kGroupSettlementReceiptDomain, payload, receipt.signature, receipt.homeServerPub)) {
    return Fail(ErrSettlementReceiptSignature);
  }
  return base::Ok();
}

}  // namespace qel::groupv2
