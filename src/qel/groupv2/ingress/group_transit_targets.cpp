#include "qel/groupv2/ingress/group_transit_targets.hpp"

#include "qel/groupv2/home/home_delivery_errors.hpp"

namespace qel::groupv2 {
namespace {

constexpr int64_t kRetryMs = 1000;

groupTransitTargetAnswer problem(int status, std::string code, std::string message, int64_t retryAfterMs = 0) {
  return {"", groupTransitProblem{status, std::move(code), std::move(message), retryAfterMs}};
}

groupTransitTargetAnswer settlementUnavailable(std::string message) {
  return problem(503, "group_settlement_unavailable", std::move(message), kRetryMs);
}

}  // namespace

groupTransitTargetAnswer handleGroupTransitSettlementTarget(const base::Context& ctx,
                                                            groupTransitSettlementApplier* applier,
                                                            const unsea::SigningIdentity* home,
                                                            const GroupTransitEnvelope& envelope, mesh::MeshTime now) {
  if (applier == nullptr || !envelope.payload.settlement) {
    return problem(404, "group_unavailable", "Group settlement drain is unavailable.");
  }
  const GroupDeliverySettlement& settlement = *envelope.payload.settlement;
  // The checks of the direct settlements route; the signed origin stands
  // where the direct route has the authenticated peer.
  if (settlement.expiresAt <= base::unixMilli(now)) {
    return problem(410, "group_object_expired", "The Group delivery settlement has expired.");
  }
  if (home == nullptr) return settlementUnavailable("Home signing identity unavailable.");
  if (settlement.homeNodeId != home->NodeID()) {
    return problem(422, "group_target_mismatch", "The settlement targets another Group Home.");
  }
  if (settlement.inboxNodeId != envelope.originNodeId || settlement.inboxServerPub != envelope.originServerPub) {
    return problem(422, "group_inbox_peer_mismatch",
                   "The signed transit origin is not the Inbox identity that signed the settlement.");
  }
  if (!ValidateGroupDeliverySettlement(settlement, now, {}, "", home->NodeID(), envelope.originNodeId)) {
    return problem(422, "invalid_group_settlement",
                   "The Group delivery settlement failed signature or semantic validation.");
  }
  HomeSettlementApplyResult result;
  if (auto applied = applier->ApplySettlement(ctx, settlement, now)) {
    result = *applied;
  } else if (applied.error().Is(ErrSettlementStale)) {
    result = {settlement.batchId, settlement.inboxNodeId, settlement.settlementSeq,
              HomeSettlementDisposition::kDuplicate, false, base::unixMilli(now)};
  } else {
    return settlementUnavailable("The Home could not durably apply this settlement.");
  }
  auto receipt = NewGroupSettlementReceipt(*home, now, envelope, result);
  if (!receipt) return settlementUnavailable("Home settlement receipt unavailable.");
  auto body = base::EncodeJSON(*receipt);
  if (!body) return settlementUnavailable("Home settlement receipt unavailable.");
  return {std::move(*body), std::nullopt};
}

base::Status checkGroupTransitClientOperation(const GroupTransitEnvelope& envelope, std::string_view localNodeID,
                                              std::string_view localServerPub) {
  if (!envelope.payload.clientOperation) return base::Fail("missing Group client operation");
  const SealedClientOperation& op = *envelope.payload.clientOperation;
  if (op.targetNodeId != localNodeID || op.targetServerPub != localServerPub) {
    return base::Fail("Group operation target mismatch");
  }
  // The answer is sealed for replyServerPub: only the relay that signed
  // the envelope may name itself there.
  if (op.replyServerPub != envelope.originServerPub) {
    return base::Fail("Group client operation reply key is not the transit origin");
  }
  return base::Ok();
}

}  // namespace qel::groupv2
