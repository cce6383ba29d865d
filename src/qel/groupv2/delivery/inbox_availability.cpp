/*
 * Turns a newly accepted batch into push candidates and relay events. NotifyGroupInboxDurable
 * sorts the batch's available-events into two lists, commits the push rows in a transaction of
 * their own and then publishes the events. The two halves share no transaction, so one can fail
 * while the other succeeds, and a failure ends in a log line rather than in a returned error.
 * EnqueueGroupInboxPushCandidate is the single-recipient path; it builds its candidate with the
 * same PushCandidate helper, so both paths give one message the same dedupe key.
 */
#include "qel/groupv2/delivery/inbox_availability.hpp"

#include "qel/base/json/json.hpp"
#include "qel/base/log.hpp"
#include "qel/messaging/dm_store.hpp"

namespace qel::groupv2 {

namespace {

// 24 * 3,600,000 = 86,400,000 ms, one day, counted from the moment of enqueueing and not from when
// the message was sent.
constexpr int64_t kPushCandidateLifetimeMs = 24 * 3'600'000;
constexpr std::string_view kAvailableKind = "group_message_available";

// NotifyGroupInboxDurable fills this by position, and four of the five fields are strings: a
// changed order here would still compile and put ids under the wrong names.
struct groupMessageAvailableData {
  std::string groupId;
  uint64_t groupSeq = 0;
  std::string messageId;
  std::string deliveryId;
  std::string senderPub;
};
QEL_JSON(groupMessageAvailableData, groupId, groupSeq, messageId, deliveryId, senderPub)

messaging::PushNotifyCandidate PushCandidate(std::string_view ownerPub, std::string_view groupID,
                                             std::string_view messageID, std::string_view senderPub,
                                             const std::optional<EncryptedNotificationPreviewV1>& preview) {
  messaging::PushNotifyCandidate c;
  c.OwnerPub = std::string(ownerPub);
  c.FromPub = std::string(senderPub);
  c.EventType = std::string(kAvailableKind);
  // Owner, group and message make the key, as in "group_message:O1:G1:m-1". The delivery id is
  // left out, so a second delivery of the same message to one owner repeats the key, while two
  // recipients of one message get different keys.
  c.DedupeKey = "group_message:" + std::string(ownerPub) + ":" + std::string(groupID) + ":" + std::string(messageID);
  c.ConversationType = "group";
  c.MessageID = std::string(messageID);
  c.GroupPub = std::string(groupID);
  // Without a preview the field stays unset and the candidate is still queued.
  if (preview) {
    c.EncryptedPreview =
        messaging::EncryptedPreviewV1{preview->version, preview->ciphertext, preview->iv, preview->sender};
  }
  return c;
}

}  // namespace

// A null clock is replaced by the default one, so clock_ is used without a check. The other three
// stay null when absent and must be tested before each use.
GroupInboxAvailabilityNotifier::GroupInboxAvailabilityNotifier(std::shared_ptr<base::pg::Pool> db,
                                                               std::shared_ptr<messaging::EventPublisher> events,
                                                               std::shared_ptr<messaging::PushOutbox> push,
                                                               std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)),
      events_(std::move(events)),
      push_(std::move(push)),
      clock_(clock ? std::move(clock) : base::DefaultClock()) {}

void GroupInboxAvailabilityNotifier::NotifyGroupInboxDurable(const GroupDeliveryBatch& batch,
                                                             const GroupInboxAcceptResult& result) const {
  // A repeated or conflicting batch notifies nobody.
  if (result.disposition != GroupInboxAcceptDisposition::kAccepted || !events_) return;
  // Both lists are built from this result, so a failure here costs the whole batch its push
  // candidates as well as its events.
  auto available = GroupInboxAvailableEvents(batch);
  if (!available) {
    base::Logf("Group Inbox durable event preparation failed: {}", available.error().Text());
    return;
  }
  // The Home's call may end at any time; the notification must not. The
  // whole batch goes at once: one transaction for its push candidates and
  // one statement for its events, whatever the number of recipients.
  const base::Context ctx = base::Context::Background();
  std::vector<messaging::PushNotifyCandidate> candidates;
  std::vector<messaging::OwnerEvent> events;
  for (const GroupInboxAvailableEvent& e : *available) {
    // Suppression concerns push alone: a suppressed message still gets its event below, so open
    // devices hear of it.
    if (!messaging::SuppressMessageNotification(e.messageID)) {
      candidates.push_back(PushCandidate(e.ownerPub, e.groupID, e.messageID, e.senderPub, e.encryptedPreview));
    }
    auto data =
        base::EncodeJSON(groupMessageAvailableData{e.groupID, e.groupSeq, e.messageID, e.deliveryID, e.senderPub});
    // Skips this recipient's event only. Its push candidate is already in the list and still goes
    // out.
    if (!data) {
      base::Logf("Group Inbox durable event publication failed: {}", data.error().Text());
      continue;
    }
    events.push_back({e.ownerPub, std::string(kAvailableKind), e.groupID, base::RawJSON{std::move(*data)}});
  }
  // Returns nothing on purpose of control flow: a failed push transaction must not keep the events
  // from being published.
  EnqueuePushCandidates(candidates);
  if (auto st = events_->PublishAll(ctx, events); !st) {
    base::Logf("Group Inbox durable event publication failed: {}", st.error().Text());
  }
}

// All candidates share one transaction and one expiry, so an enqueue failure rolls back the push
// rows of every recipient. An empty list, as from a suppressed message, returns before a
// transaction is opened.
void GroupInboxAvailabilityNotifier::EnqueuePushCandidates(
    const std::vector<messaging::PushNotifyCandidate>& candidates) const {
  if (!push_ || !db_ || candidates.empty()) return;
  const base::Context ctx = base::Context::Background();
  auto tx = db_->Begin(ctx);
  if (!tx) {
    base::Logf("Group Inbox push candidate transaction failed: {}", tx.error().Text());
    return;
  }
  // Wakes the push worker after the commit, and only for new rows.
  auto queued =
      push_->EnqueueAuthorizedAllAndWakeTx(ctx, *tx, clock_->NowMillis() + kPushCandidateLifetimeMs, candidates);
  if (!queued) {
    base::Logf("Group Inbox push candidate enqueue failed: {}", queued.error().Text());
    (void)tx->Rollback();
    return;
  }
  if (auto st = tx->Commit(ctx); !st) base::Logf("Group Inbox push candidate commit failed: {}", st.error().Text());
}

// Does for one recipient what the batch path does for many. It tests suppression itself, because
// no loop has filtered the message before, and it doesn't look at events_, so it works without an
// event publisher.
void GroupInboxAvailabilityNotifier::EnqueueGroupInboxPushCandidate(
    std::string_view ownerPub, std::string_view groupID, std::string_view messageID, std::string_view senderPub,
    const std::optional<EncryptedNotificationPreviewV1>& preview) const {
  if (!push_ || !db_ || messaging::SuppressMessageNotification(messageID)) return;
  const base::Context ctx = base::Context::Background();
  auto tx = db_->Begin(ctx);
  if (!tx) {
    base::Logf("Group Inbox push candidate transaction failed: {}", tx.error().Text());
    return;
  }
  const messaging::PushNotifyCandidate c = PushCandidate(ownerPub, groupID, messageID, senderPub, preview);
  // Wakes the push worker after the commit, and only for a new row.
  auto queued = push_->EnqueueAuthorizedAndWakeTx(ctx, *tx, clock_->NowMillis() + kPushCandidateLifetimeMs, c);
  if (!queued) {
    base::Logf("Group Inbox push candidate enqueue failed: {}", queued.error().Text());
    (void)tx->Rollback();
    return;
  }
  if (auto st = tx->Commit(ctx); !st) base::Logf("Group Inbox push candidate commit failed: {}", st.error().Text());
}

}  // namespace qel::groupv2
