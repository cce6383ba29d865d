#pragma once

// The one road of a Group delivery batch into this Inbox, whichever way it
// came: the mesh deliver route, a Group transit envelope that ends here, or
// this relay's own Home handing a batch to its own Inbox. In order:
//   1. a sealed batch must be addressed to this Inbox and not have expired,
//      then it is opened with this Inbox's transport key;
//   2. the batch's Home must be the relay that handed it over (the
//      authenticated peer, the transit envelope's signed origin, or this
//      relay);
//   3. the batch's Home must be the group's Home as the group's relay set
//      names it (its primary): a Home cannot move, so no other relay may
//      sign the group's batches. A relay set that cannot be resolved yet
//      refuses the batch as retryable; a batch this relay signed itself is
//      its own Home's;
//   4. every recipient's delivery route must authorise this Inbox;
//   5. the store takes the batch exactly once, with the group's Home key as
//      the only signature that counts;
//   6. after the commit, a newly accepted batch's recipients are told.
// Each refusal of steps 1 to 4 carries its named error (group_errors.hpp)
// around the cause, so every road answers it in its own words; the store's
// own failures come back unchanged.

#include <functional>
#include <memory>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/groupv2/control/relay_set_resolver.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/inbox_transport_key_store.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

// The relay that handed a batch over.
struct GroupInboxSender {
  std::string nodeID;
  std::string serverPub;
};

struct GroupInboxDelivery {
  GroupDeliveryBatch batch;  // as opened
  GroupInboxAcceptResult result;
};

using GroupInboxRouteAuthorizer =
    std::function<base::Status(const base::Context&, const GroupDeliveryBatch&, mesh::MeshTime)>;
using GroupInboxAcceptedHook = std::function<void(const GroupDeliveryBatch&, const GroupInboxAcceptResult&)>;

struct GroupInboxIntakeOptions {
  std::shared_ptr<GroupInboxStore> store;
  std::shared_ptr<GroupInboxTransportKeyStore> transportKeys;  // null: sealed batches are not opened here
  std::shared_ptr<GroupRelaySetResolver> relaySets;            // null: no other relay's batch resolves
  GroupInboxRouteAuthorizer routes;                            // required
  GroupInboxAcceptedHook onAccepted;                           // null: nobody is told
  std::string localNodeID;
  std::string localServerPub;
};

class GroupInboxIntake {
 public:
  explicit GroupInboxIntake(GroupInboxIntakeOptions options) : o_(std::move(options)) {}

  base::Result<GroupInboxDelivery> AcceptSealed(const base::Context& ctx, const SealedGroupDeliveryBatch& sealed,
                                                const GroupInboxSender& sender, mesh::MeshTime now);
  base::Result<GroupInboxDelivery> Accept(const base::Context& ctx, GroupDeliveryBatch batch,
                                          const GroupInboxSender& sender, mesh::MeshTime now);

 private:
  GroupInboxIntakeOptions o_;
};

}  // namespace qel::groupv2
