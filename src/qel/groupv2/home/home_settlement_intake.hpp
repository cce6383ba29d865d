#pragma once

// The one road of an Inbox's settlement into this relay's Home, whichever
// way it came: the settlements peer route, a Group transit envelope that
// ends here, or this relay's own settlement dispatcher when the Inbox is
// this relay too. In order:
//   1. a settlement whose expiry has come is refused;
//   2. it must name this relay as its Home;
//   3. the relay that handed it over (the authenticated peer, the transit
//      envelope's signed origin, or this relay) must be the Inbox that
//      signed it: a relay that merely carries it never stands in for it;
//   4. it must verify now;
//   5. the Home delivery store applies it exactly once.
// Steps 1 to 4 refuse with the named errors below; the store's failures
// (stale, conflict, unknown batch, another Home's batch) come back
// unchanged, and each road answers them in its own words. Nothing waits on
// a settlement, so nothing is woken after it.

#include <memory>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/groupv2/home/delivery_settlement.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr base::ErrorCode ErrGroupSettlementExpired{"Group delivery settlement has expired"};
inline constexpr base::ErrorCode ErrGroupSettlementOtherHome{"Group delivery settlement targets another Group Home"};
inline constexpr base::ErrorCode ErrGroupSettlementSenderNotInbox{
    "Group delivery settlement was handed over by a relay other than the Inbox that signed it"};
// Wraps the verification's failure.
inline constexpr base::ErrorCode ErrGroupSettlementInvalid{"validate Group delivery settlement"};

// The relay that handed a settlement over.
struct GroupSettlementSender {
  std::string nodeID;
  std::string serverPub;
};

class GroupHomeSettlementIntake {
 public:
  GroupHomeSettlementIntake(std::shared_ptr<HomeDeliveryStore> store, std::string localNodeID)
      : store_(std::move(store)), localNodeID_(std::move(localNodeID)) {}

  base::Result<HomeSettlementApplyResult> Apply(const base::Context& ctx, const GroupDeliverySettlement& settlement,
                                                const GroupSettlementSender& sender, mesh::MeshTime now);

 private:
  std::shared_ptr<HomeDeliveryStore> store_;
  std::string localNodeID_;
};

}  // namespace qel::groupv2
