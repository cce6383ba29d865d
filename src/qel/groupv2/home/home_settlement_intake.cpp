/*
 * Checks a settlement's expiry, Home and sender, then verifies it, and passes it to the delivery
 * store only when all of these hold.
 */
#include "qel/groupv2/home/home_settlement_intake.hpp"

#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"

namespace qel::groupv2 {

base::Result<HomeSettlementApplyResult> GroupHomeSettlementIntake::Apply(const base::Context& ctx,
                                                                         const GroupDeliverySettlement& settlement,
                                                                         const GroupSettlementSender& sender,
                                                                         mesh::MeshTime now) {
  // The expiry moment itself is too late: with expiresAt equal to now, the settlement is refused.
  if (settlement.expiresAt <= base::UnixMilli(now)) return base::Fail(ErrGroupSettlementExpired);
  if (settlement.homeNodeId != localNodeID_) return base::Fail(ErrGroupSettlementOtherHome);
  // Told before the signature is looked at: whoever hands it over must be
  // the Inbox it names.
  if (settlement.inboxNodeId != sender.nodeID || settlement.inboxServerPub != sender.serverPub) {
    return base::Fail(ErrGroupSettlementSenderNotInbox);
  }
  // The sender's node id equals the settlement's inboxNodeId by this point.
  if (auto st = ValidateGroupDeliverySettlement(settlement, now, {}, "", localNodeID_, sender.nodeID); !st) {
    return base::Fail(WrapCoded(ErrGroupSettlementInvalid, st.error()));
  }
  // A null store is reported last, so a bad settlement still gets its own refusal.
  if (!store_) return base::Fail(ErrHomeDeliveryNotInitialized);
  return store_->ApplySettlement(ctx, settlement, now);
}

}  // namespace qel::groupv2
