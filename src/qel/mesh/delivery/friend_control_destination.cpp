/*
 * Runs one friend-control delivery through the destination service: Deliver makes a call adapter,
 * the service hands it the open transaction, and the result or conflict it keeps is read after the
 * service returns.
 */
#include "qel/mesh/delivery/friend_control_destination.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

Result<DestinationDurableResult> MeshFriendControlDestinationCallAdapter::StoreDurably(
    const Context& ctx, base::pg::Tx& tx, const DestinationDeliveryRequest& request) {
  if (destination_ == nullptr || destination_->store_ == nullptr) {
    return Fail(Error("mesh friend control destination call is not initialized"));
  }
  auto stored = destination_->store_->StoreDurably(ctx, &tx, request);
  if (!stored) {
    // Null when the error carries no diagnostic; conflict_ is then cleared, so nothing from an
    // earlier call remains.
    const auto* diagnostic = stored.error().As<MeshFriendControlConflictDiagnostic>();
    conflict_ = diagnostic ? std::optional(*diagnostic) : std::nullopt;
    // Passed on unwrapped, so Deliver can still recognise an identity conflict.
    return Fail(stored.error());
  }
  created_ = stored->created;
  return DestinationDurableResult{stored->resultHash};
}

Result<DestinationDeliveryOutcome> MeshFriendControlDestinationAdapter::Deliver(
    const Context& ctx, const DestinationDeliveryService* service, const DestinationDeliveryRequest& request) const {
  if (service == nullptr || store_ == nullptr) {
    return Fail(Error("mesh friend control destination is not initialized"));
  }
  QEL_CHECK(store_->Ready());
  MeshFriendControlDestinationCallAdapter call(this);
  auto outcome = service->Deliver(ctx, &call, request);
  // A new friend control woke the owner's long-polls and the push worker
  // from the commit; a duplicate wakes nobody.
  if (outcome || !outcome.error().Is(ErrMeshFriendControlIdentity)) return outcome;
  if (!call.conflict()) return Fail(Error("mesh friend control conflict diagnostic is unavailable"));
  // Written through the store's own database handle, since the delivery's transaction is over.
  if (auto st = call.conflict()->Persist(ctx.Detached(), store_->Db()); !st) {
    return Fail(st.error().Wrap("persist mesh friend control conflict"));
  }
  // Recording the conflict does not turn it into a success: the caller still gets the identity
  // error.
  return outcome;
}

}  // namespace qel::mesh::delivery
