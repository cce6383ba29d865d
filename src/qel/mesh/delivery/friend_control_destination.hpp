#pragma once

// The destination of the four friend-control kinds: each delivery runs
// through the exactly-once destination service with a call adapter of its
// own, whose StoreDurably stores the friend control inside the delivery
// transaction. The owner's long-polls and the push worker are woken from
// that transaction's commit when a new friend control was stored; an
// identity conflict is recorded on its own once the delivery has rolled
// back, under a context that the caller's going away cannot end.

#include <optional>

#include "qel/mesh/delivery/destination_delivery.hpp"
#include "qel/mesh/delivery/dm_destination.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"

namespace qel::mesh::delivery {

class MeshFriendControlDestinationAdapter final : public MeshMailboxDestination {
 public:
  // The store outlives the adapter.
  explicit MeshFriendControlDestinationAdapter(const MeshFriendControlStore* store) : store_(store) {}

  base::Result<DestinationDeliveryOutcome> Deliver(const base::Context& ctx, const DestinationDeliveryService* service,
                                                   const DestinationDeliveryRequest& request) const override;

 private:
  friend class MeshFriendControlDestinationCallAdapter;
  const MeshFriendControlStore* store_;
};

// Made for one delivery; read once Deliver has returned.
class MeshFriendControlDestinationCallAdapter final : public DestinationAdapter {
 public:
  explicit MeshFriendControlDestinationCallAdapter(const MeshFriendControlDestinationAdapter* destination)
      : destination_(destination) {}

  base::Result<DestinationDurableResult> StoreDurably(const base::Context& ctx, base::pg::Tx& tx,
                                                      const DestinationDeliveryRequest& request) override;

  bool created() const { return created_; }
  const std::optional<MeshFriendControlConflictDiagnostic>& conflict() const { return conflict_; }

 private:
  const MeshFriendControlDestinationAdapter* destination_;
  bool created_ = false;
  std::optional<MeshFriendControlConflictDiagnostic> conflict_;
};

}  // namespace qel::mesh::delivery
