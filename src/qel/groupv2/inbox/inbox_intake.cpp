#include "qel/groupv2/inbox/inbox_intake.hpp"

#include <algorithm>
#include <utility>

#include "qel/groupv2/group_errors.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;

Result<GroupInboxDelivery> GroupInboxIntake::AcceptSealed(const Context& ctx, const SealedGroupDeliveryBatch& sealed,
                                                          const GroupInboxSender& sender, mesh::MeshTime now) {
  // A batch for another Inbox, or one that has expired, is refused before
  // any key is looked for.
  if (sealed.targetInboxNodeId != o_.localNodeID) {
    return Fail(WrapCoded(ErrGroupInboxBatchNotOpened, base::Error(ErrSealedBatchOtherInbox)));
  }
  if (sealed.expiresAt <= base::UnixMilli(now)) {
    return Fail(WrapCoded(ErrGroupInboxBatchNotOpened, base::Error(ErrSealedBatchExpired)));
  }
  // Another relay's batch from an address (or to an Inbox) at its bound is
  // refused before it is opened and checked, so that a flood past the bound
  // costs this relay little. A repeat of a batch taken before waits too.
  if (o_.store && sender.nodeID != o_.localNodeID && !QEL_TRY(o_.store->HasRoom(ctx))) {
    return Fail(ErrGroupInboxShareFull);
  }
  if (!o_.transportKeys)
    return Fail(WrapCoded(ErrGroupInboxBatchNotOpened, base::Error(ErrTransportKeyStoreNotInitialized)));
  auto batch = o_.transportKeys->Open(ctx, sealed, now);
  if (!batch) return Fail(WrapCoded(ErrGroupInboxBatchNotOpened, batch.error()));
  return Accept(ctx, std::move(*batch), sender, now);
}

Result<GroupInboxDelivery> GroupInboxIntake::Accept(const Context& ctx, GroupDeliveryBatch batch,
                                                    const GroupInboxSender& sender, mesh::MeshTime now) {
  if (!o_.store) return Fail(ErrGroupInboxStoreNotInitialized);
  // The seal opens for anyone who fetched the key: only the Home that
  // signed the batch may hand it over.
  if (batch.homeNodeId != sender.nodeID || batch.homeServerPub != sender.serverPub) {
    return Fail(ErrGroupInboxHomeNotSender);
  }
  if (!o_.routes) return Fail(WrapCoded(ErrGroupInboxRoutesRefused, base::Error("no Group delivery route check")));
  if (auto st = o_.routes(ctx, batch, now); !st) return Fail(WrapCoded(ErrGroupInboxRoutesRefused, st.error()));
  GroupInboxAcceptResult accepted = QEL_TRY(o_.store->AcceptBatch(ctx, batch, now, batch.homeServerPub));
  // AcceptBatch has committed; a repeat or a conflict tells nobody, and
  // of a new batch only the recipients who see it are told.
  if (accepted.disposition == GroupInboxAcceptDisposition::kAccepted && o_.onAccepted &&
      !accepted.homeRecipients.empty()) {
    GroupDeliveryBatch told = batch;
    std::erase_if(told.recipients, [&](const GroupDeliveryRecipient& r) {
      return std::find(accepted.homeRecipients.begin(), accepted.homeRecipients.end(), r.ownerPub) ==
             accepted.homeRecipients.end();
    });
    o_.onAccepted(told, accepted);
  }
  return GroupInboxDelivery{std::move(batch), std::move(accepted)};
}

}  // namespace qel::groupv2
