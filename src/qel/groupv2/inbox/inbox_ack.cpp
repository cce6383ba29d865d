// Acknowledgements: each acknowledged delivery ref is replaced by an ACK
// tombstone that answers repeats; recipients whose deliveries are all
// terminal are settled and the shared ciphertext is released once no
// recipient is pending.

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "qel/base/text.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/inbox/inbox_scope.hpp"
#include "qel/groupv2/inbox/inbox_sql.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/transaction_retry.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Context;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// PostgreSQL may abort a serializable transaction that clashes with another, which is why
// Acknowledge runs each attempt through RetryPostgresTransaction.
constexpr pg::TxOptions kSerializable{pg::Isolation::Serializable, false};
constexpr std::chrono::seconds kAckUnlockTimeout{2};

// The columns must stay in step with the live select, since ScanInboxDeliveryBinding reads both.
// The expires_at here is the tombstone's own, so for a tombstone bodyExpiresAt means the end of
// the feedback window.
constexpr std::string_view kReadTombstoneSQL =
    R"(SELECT delivery_id, body_id, recipient_token, owner_pub, device_id, group_id, group_seq, message_id,
       ciphertext_hash, terminal_state, terminal_at, expires_at, false
  FROM group_v2_inbox_ack_tombstones WHERE delivery_id = $1 FOR UPDATE)";
constexpr std::string_view kReadLiveBindingSQL = QEL_INBOX_LIVE_BINDING_SELECT "WHERE d.delivery_id = $1 FOR UPDATE";

// What is decided for one item before anything is written. For a repeat answered from a tombstone,
// targetState stays empty and writeTombstone false, so the write loop skips it.
struct PreparedInboxAck {
  GroupDeliveryAckItem item;
  InboxDeliveryBinding binding;
  std::string targetState;
  GroupDeliveryAckItemStatus status = GroupDeliveryAckItemStatus::kProcessed;
  bool writeTombstone = false;
};

}  // namespace

// Rewrites the item in place, so the duplicate check and the binding comparison see one spelling.
// The delivery ID is trimmed and the hash is trimmed and lower-cased, but messageId is checked as
// sent.
Status NormalizeGroupInboxAckItem(GroupDeliveryAckItem* item) {
  item->deliveryId = std::string(base::TrimSpace(item->deliveryId));
  QEL_CHECK(ValidateOpaqueID(item->deliveryId, "deliveryId"));
  if (!IsPositiveJSONSafeUint(item->groupSeq)) return Fail(ErrGroupInboxAckGroupSeq);
  QEL_CHECK(ValidateOpaqueID(item->messageId, "messageId"));
  item->ciphertextHash = mesh::TrimLower(item->ciphertextHash);
  if (!ValidateSHA256Hex(item->ciphertextHash)) return Fail(ErrGroupInboxAckCiphertextHash);
  return base::Ok();
}

// Looks for a tombstone first, because an acknowledged delivery has no live ref any more. Finding
// neither gives the same error as a mismatching item. Both reads lock the row they find.
Result<InboxDeliveryBinding> ReadInboxDeliveryBindingTx(const Context& ctx, pg::Execer& tx,
                                                        std::string_view deliveryID) {
  pg::Rows tomb = QEL_TRY(tx.Query(ctx, kReadTombstoneSQL, {deliveryID}), "read Group Inbox ACK tombstone");
  if (!tomb.Empty()) return ScanInboxDeliveryBinding(tomb[0], true);
  pg::Rows live = QEL_TRY(tx.Query(ctx, kReadLiveBindingSQL, {deliveryID}), "read Group Inbox delivery ref");
  if (live.Empty()) return Fail(ErrGroupInboxAckBindingConflict);
  return ScanInboxDeliveryBinding(live[0], false);
}

Result<GroupDeliveryAckResult> GroupInboxStore::AcknowledgeDevice(const Context& ctx, std::string_view ownerPub,
                                                                  std::string_view deviceID, std::string_view groupID,
                                                                  const std::vector<GroupDeliveryAckItem>& items,
                                                                  mesh::MeshTime now) {
  return Acknowledge(ctx, ownerPub, deviceID, groupID, items, now);
}

Result<GroupDeliveryAckResult> GroupInboxStore::Acknowledge(const Context& ctx, std::string_view ownerPub,
                                                            std::string_view deviceID, std::string_view groupID,
                                                            const std::vector<GroupDeliveryAckItem>& items,
                                                            mesh::MeshTime now) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  // Fixed once, outside the retried function, so a repeated attempt judges expiry and stamps rows
  // with the same time as the first.
  const int64_t nowMs = mesh::UnixMilli(NowOr(now));
  Result<GroupDeliveryAckResult> out;
  QEL_CHECK(RetryPostgresTransaction(
      ctx,
      [&]() -> Status {
        out = AcknowledgeOnce(ctx, ownerPub, deviceID, groupID, items, nowMs);
        if (!out) return Fail(out.error());
        return base::Ok();
      },
      random_.get()));
  return out;
}

// One attempt: every item is checked and planned before the first write, so a single bad item
// fails the call with nothing stored. It takes the items by value and normalizes its own copy,
// which leaves the caller's list untouched for a retry.
Result<GroupDeliveryAckResult> GroupInboxStore::AcknowledgeOnce(const Context& ctx, std::string_view ownerPub,
                                                                std::string_view deviceID, std::string_view groupID,
                                                                std::vector<GroupDeliveryAckItem> items,
                                                                int64_t nowMs) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  GroupInboxDeviceScope scope = QEL_TRY(NormalizeGroupInboxDeviceScope(ownerPub, deviceID, groupID));
  if (items.empty() || items.size() > kGroupInboxMaxAckItems) return Fail(ErrGroupInboxAckItemCount);
  if (!IsJSONSafeMillis(nowMs)) return Fail(ErrGroupInboxAckTime);
  // Finds duplicates after normalization, and its sorted order is used again below for taking
  // locks.
  std::set<std::string> seen;
  for (GroupDeliveryAckItem& item : items) {
    QEL_CHECK(NormalizeGroupInboxAckItem(&item));
    if (!seen.insert(item.deliveryId).second) return Fail(ErrGroupInboxAckDuplicate);
  }

  pg::Conn conn = QEL_TRY(db_->Acquire(ctx), "lock Group Inbox ACK group");
  const std::string groupKey = GroupInboxLockKey("group-v2-inbox-ack", scope.groupID);
  // Taken on the session, before the transaction begins. A wait for another ACK of this group then
  // ends before the serializable snapshot exists, so the snapshot includes what that ACK
  // committed.
  if (auto st = conn.AdvisoryLockText(ctx, groupKey); !st) {
    // After a failed call it is unknown whether the server granted the lock, so the connection
    // must not be reused.
    conn.MarkBroken();
    return Fail(st.error().Wrap("lock Group Inbox ACK group"));
  }
  // The lambda catches the early returns of the checks inside, so each path reaches the unlock
  // below with the transaction object already gone.
  Result<GroupDeliveryAckResult> result = [&]() -> Result<GroupDeliveryAckResult> {
    pg::Tx tx = QEL_TRY(pg::BeginOn(conn, ctx, kSerializable), "begin Group Inbox ACK");
    // The common ascending order keeps two transactions that lock overlapping deliveries from each
    // waiting for the other.
    for (const std::string& id : seen) {  // sorted
      QEL_CHECK(tx.AdvisoryXactLockText(ctx, GroupInboxLockKey("group-v2-inbox-delivery", id)),
                "lock Group Inbox ACK delivery");
    }
    std::vector<PreparedInboxAck> plans;
    plans.reserve(items.size());
    for (const GroupDeliveryAckItem& item : items) {
      InboxDeliveryBinding binding = QEL_TRY(ReadInboxDeliveryBindingTx(ctx, tx, item.deliveryId));
      PreparedInboxAck plan{item, std::move(binding), "", {}, false};
      const InboxDeliveryBinding& b = plan.binding;
      if (b.ownerPub != scope.ownerPub || b.deviceID != scope.deviceID || b.groupID != scope.groupID ||
          b.groupSeq != item.groupSeq || b.messageID != item.messageId || b.ciphertextHash != item.ciphertextHash) {
        return Fail(ErrGroupInboxAckBindingConflict);
      }
      if (b.tombstone) {
        // The end is exclusive: a repeat at exactly the tombstone's expiry is refused.
        if (nowMs >= b.bodyExpiresAt) return Fail(ErrGroupInboxFeedbackWindowEnded);
        plan.status = b.state == "processed" ? GroupDeliveryAckItemStatus::kAlreadyProcessed
                      : b.state == "revoked" ? GroupDeliveryAckItemStatus::kAlreadyRevoked
                                             : GroupDeliveryAckItemStatus::kAlreadyExpired;
      } else {
        // A delivery still waiting for its ACK needs the body, so a live ref on a cleared body
        // means the stored state contradicts itself.
        if (b.bodyCleared) return Fail(ErrGroupInboxLifecycleInconsistent);
        plan.writeTombstone = true;
        // An ACK at the exact expiry time already counts as expired. It still writes a tombstone,
        // and answers kAlreadyExpired even though it is the first ACK.
        if (nowMs < b.bodyExpiresAt) {
          plan.targetState = "processed";
          plan.status = GroupDeliveryAckItemStatus::kProcessed;
        } else {
          plan.targetState = "expired";
          plan.status = GroupDeliveryAckItemStatus::kAlreadyExpired;
        }
      }
      plans.push_back(std::move(plan));
    }
    std::map<std::string, std::set<std::string>> touched;  // body -> tokens, both ascending
    // All refs are ended before any body is finalized. A recipient with two devices in this call
    // is thus settled once, with both deliveries already terminal.
    for (const PreparedInboxAck& plan : plans) {
      if (!plan.writeTombstone) continue;
      QEL_CHECK(TerminalizeInboxDeliveryRefTx(ctx, tx, plan.targetState, nowMs, plan.binding));
      touched[plan.binding.bodyID].insert(plan.binding.recipientToken);
    }
    for (const auto& [body, tokens] : touched) {
      QEL_CHECK(FinalizeInboxBodyLifecycleTx(ctx, tx, body, nowMs, {tokens.begin(), tokens.end()}));
    }
    // Runs only if the commit succeeds. It is registered even when every item was a repeat and
    // nothing was written.
    if (onSettlementsDue_) tx.AfterCommit(onSettlementsDue_);
    QEL_CHECK(tx.Commit(ctx), "commit Group Inbox ACK");
    GroupDeliveryAckResult out;
    out.groupId = scope.groupID;
    out.deviceId = scope.deviceID;
    out.acknowledgedAt = nowMs;
    // The plans follow the request's order, not the lock order, and deliveryId is returned in its
    // trimmed form.
    for (const PreparedInboxAck& plan : plans) {
      out.results.push_back({plan.item.deliveryId, std::string(GroupDeliveryAckItemStatusToWire(plan.status))});
    }
    return out;
  }();
  // The session lock outlives the transaction: release it on a deadline of
  // its own, and never pool a connection whose lock state is in doubt.
  const Context unlockCtx = Context::Background().WithTimeout(kAckUnlockTimeout);
  auto unlocked = conn.AdvisoryUnlockText(unlockCtx, groupKey);
  // An answer of false means the session did not hold the lock. Either way only the connection is
  // given up: the result stands, since the transaction has already ended.
  if (!unlocked || !*unlocked) conn.MarkBroken();
  return result;
}

}  // namespace qel::groupv2
