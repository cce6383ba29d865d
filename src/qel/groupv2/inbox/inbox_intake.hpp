#pragma once

// The one road of a Group delivery batch into this Inbox, whichever way it
// came: the mesh deliver route, a Group transit envelope that ends here, or
// this relay's own Home handing a batch to its own Inbox. In order:
//   1. a sealed batch must be addressed to this Inbox and not have expired,
//      then it is opened with this Inbox's transport key;
//   2. the batch's Home must be the relay that handed it over (the
//      authenticated peer, the transit envelope's signed origin, or this
//      relay);
//   3. every recipient's delivery route must authorise this Inbox;
//   4. the store takes the batch exactly once, with its Home's key as the
//      only signature that counts, under that Home: a group id names a
//      group only together with its Home, so whoever else signs batches for
//      the same id neither takes nor blocks the sequence numbers of the
//      Home a member relies on, and needs no relay set here to be told
//      apart (member_home_store.hpp decides which Home each member sees);
//   5. after the commit, a newly accepted batch's recipients whose Home here
//      is the batch's Home are told.
// Each refusal of steps 1 to 3 carries its named error (group_errors.hpp)
// around the cause, so every road answers it in its own words; the store's
// own failures come back unchanged.

#include <functional>
#include <memory>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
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
  GroupInboxRouteAuthorizer routes;                            // required
  // Given the batch with the recipients to tell; null: nobody is told.
  GroupInboxAcceptedHook onAccepted;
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
