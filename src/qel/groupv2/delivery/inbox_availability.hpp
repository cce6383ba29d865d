#pragma once

// Tells a batch's recipients that a Group message waits at this Inbox: one
// push candidate (when the owner's push route authorises this relay) and one
// "group_message_available" event per recipient, only for a batch newly
// "accepted", all of a batch at once. Failures are logged and never change the answer to the Home:
// the batch is durable and devices find it through sync anyway.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/messaging/event_publisher.hpp"
#include "qel/messaging/push_outbox.hpp"

namespace qel::groupv2 {

class GroupInboxAvailabilityNotifier {
 public:
  // Absent parts turn their half off: no event store, no notification at
  // all; no push outbox or database, no push candidates.
  GroupInboxAvailabilityNotifier(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<messaging::EventPublisher> events,
                                 std::shared_ptr<messaging::PushOutbox> push,
                                 std::shared_ptr<const base::Clock> clock = nullptr);

  void NotifyGroupInboxDurable(const GroupDeliveryBatch& batch, const GroupInboxAcceptResult& result) const;
  void EnqueueGroupInboxPushCandidate(std::string_view ownerPub, std::string_view groupID, std::string_view messageID,
                                      std::string_view senderPub,
                                      const std::optional<EncryptedNotificationPreviewV1>& preview) const;

 private:
  void EnqueuePushCandidates(const std::vector<messaging::PushNotifyCandidate>& candidates) const;

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<messaging::EventPublisher> events_;
  std::shared_ptr<messaging::PushOutbox> push_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::groupv2
