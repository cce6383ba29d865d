// The retention side of the Inbox: deliveries never acknowledged before
// their message expired become 'expired' tombstones and settle their
// recipients; 35 days after the message expired everything the Inbox holds
// for it is purged, and so are member Homes idle as long with nothing held
// for their member. Also the availability events of an accepted batch.

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "qel/groupv2/control/member_home_store.hpp"
#include "qel/groupv2/group_time.hpp"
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

// Expiry runs serializable, so PostgreSQL may abort it when it collides with another transaction;
// ExpirePending therefore goes through RetryPostgresTransaction.
constexpr pg::TxOptions kSerializable{pg::Isolation::Serializable, false};
// The purge works on rows it has locked itself, and SKIP LOCKED gives concurrent purges different
// bodies, so read committed is enough for it.
constexpr pg::TxOptions kReadCommitted{pg::Isolation::ReadCommitted, false};

// A ref found only after its horizon is left for the purge.
constexpr std::string_view kSelectExpiredSQL = QEL_INBOX_LIVE_BINDING_SELECT R"(
 WHERE d.state = 'pending' AND d.expires_at <= $1 AND LEAST(d.expires_at + 3024000000, 9007199254740991) > $1
 ORDER BY d.expires_at, d.delivery_id
 LIMIT $2
 FOR UPDATE OF d, b SKIP LOCKED)";
// Repeats the state and time conditions of the select against the body's own expiry, so a ref that
// disagrees with its body yields no row and shows up as a short count. The tombstone lives 35 days
// past the message: a body expiring at 1000000000 gives 4024000000. LEAST caps the sum at 2^53 -
// 1, the largest integer that JSON numbers carry exactly.
constexpr std::string_view kInsertExpiredTombstonesSQL = R"(INSERT INTO group_v2_inbox_ack_tombstones
  (delivery_id, body_id, recipient_token, owner_pub, device_id, group_id, group_seq, message_id, ciphertext_hash,
   terminal_state, terminal_at, expires_at)
SELECT d.delivery_id, d.body_id, d.recipient_token, d.owner_pub, d.device_id, b.group_id, b.group_seq, b.message_id,
       b.ciphertext_hash, 'expired', $2, LEAST(b.expires_at + 3024000000, 9007199254740991)
  FROM group_v2_inbox_delivery_refs d JOIN group_v2_inbox_bodies b ON b.body_id = d.body_id
 WHERE d.delivery_id IN (SELECT jsonb_array_elements_text($1::jsonb)) AND d.state = 'pending'
   AND b.expires_at <= $2 AND LEAST(b.expires_at + 3024000000, 9007199254740991) > $2)";
constexpr std::string_view kDeleteExpiredRefsSQL =
    "DELETE FROM group_v2_inbox_delivery_refs WHERE delivery_id IN (SELECT jsonb_array_elements_text($1::jsonb))";

// The exact complement of the horizon test in the expiry select: at horizon = now the purge takes
// the body (<=) and expiry no longer does (>). Change both together, or a ref could fall to both
// or to neither. Oldest bodies go first, and locked ones wait for a later pass.
constexpr std::string_view kSelectPurgeableSQL = R"(SELECT body_id FROM group_v2_inbox_bodies
 WHERE LEAST(expires_at + 3024000000, 9007199254740991) <= $1
 ORDER BY expires_at, body_id
 LIMIT $2
 FOR UPDATE SKIP LOCKED)";
// In foreign-key order: outbox rows and batches restrict what they point
// to; batch recipient refs go with their batches.
constexpr std::string_view kPurgeOutboxSQL =
    "DELETE FROM group_v2_inbox_settlement_outbox WHERE batch_id IN "
    "(SELECT batch_id FROM group_v2_inbox_batches WHERE body_id = $1)";
// Returns one row per ref and not a number; the caller uses the size of the result.
constexpr std::string_view kCountBatchRecipientsSQL =
    "SELECT 1 FROM group_v2_inbox_batch_recipient_refs WHERE batch_id IN "
    "(SELECT batch_id FROM group_v2_inbox_batches WHERE body_id = $1)";
constexpr std::string_view kPurgeBatchesSQL = "DELETE FROM group_v2_inbox_batches WHERE body_id = $1";
constexpr std::string_view kPurgeDeliveryRefsSQL = "DELETE FROM group_v2_inbox_delivery_refs WHERE body_id = $1";
constexpr std::string_view kPurgeTombstonesSQL = "DELETE FROM group_v2_inbox_ack_tombstones WHERE body_id = $1";
constexpr std::string_view kPurgeRecipientRefsSQL = "DELETE FROM group_v2_inbox_recipient_refs WHERE body_id = $1";
constexpr std::string_view kPurgeBodySQL = "DELETE FROM group_v2_inbox_bodies WHERE body_id = $1";
// Evidence is only ever written while a contradicting batch is unexpired
// (at most 30 days after its detection), so a whole horizon after its last
// detection nothing can add to it.
constexpr std::string_view kPurgeConflictsSQL = R"(DELETE FROM group_v2_inbox_conflicts WHERE ctid IN (
  SELECT ctid FROM group_v2_inbox_conflicts
   WHERE last_detected_at <= $1 - 3024000000
   ORDER BY last_detected_at
   LIMIT $2
   FOR UPDATE SKIP LOCKED))";
// Zero means the default of 500, which is also the maximum: 500 passes, 501 and -1 fail with the
// error the caller supplies.
Result<int> RetentionLimit(int limit, const base::ErrorCode& err) {
  if (limit == 0) return kGroupInboxRetentionDefaultLimit;
  if (limit < 1 || limit > kGroupInboxRetentionDefaultLimit) return Fail(err);
  return limit;
}

}  // namespace

// Fits statements whose single parameter is the body ID, and returns how many rows they affected.
Result<int64_t> ExecInboxPurgeStep(const Context& ctx, pg::Execer& tx, std::string_view statement,
                                   std::string_view bodyID) {
  return tx.Exec(ctx, statement, {bodyID});
}

// Expires at most `limit` refs in one transaction that is repeated on a collision. Usage is folded
// after that transaction has committed, so a folding error is returned without undoing the expiry.
Result<GroupInboxExpiryResult> GroupInboxStore::ExpirePending(const Context& ctx, mesh::MeshTime now, int limit) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  limit = QEL_TRY(RetentionLimit(limit, ErrGroupInboxExpiryLimit));
  const int64_t nowMs = mesh::UnixMilli(NowOr(now));
  if (!IsJSONSafeMillis(nowMs)) return Fail(ErrGroupInboxExpiryTime);
  Result<GroupInboxExpiryResult> out;
  QEL_CHECK(RetryPostgresTransaction(
      ctx,
      [&]() -> Status {
        // Assigned afresh on every attempt, so counts of an aborted attempt do not add to those of
        // the one that commits.
        out = ExpirePendingOnce(ctx, nowMs, limit);
        if (!out) return Fail(out.error());
        return base::Ok();
      },
      random_.get()));
  // Every pass (the retention loop runs one each few seconds) also folds
  // the usage log, so that what was acknowledged meanwhile is counted off.
  QEL_CHECK(FoldUsage(ctx));
  return out;
}

// One attempt: lock the due refs, write their tombstones, delete the refs, then finalise the
// bodies they belonged to. An early return never reaches the commit, so tombstones and deletions
// take effect together or not at all.
Result<GroupInboxExpiryResult> GroupInboxStore::ExpirePendingOnce(const Context& ctx, int64_t nowMs, int limit) {
  pg::Tx tx = QEL_TRY(db_->Begin(ctx, kSerializable), "begin Group Inbox expiry");
  // Refs whose own row or body row is locked elsewhere are skipped without waiting, so fewer than
  // `limit` rows does not prove that nothing else is due.
  pg::Rows rows = QEL_TRY(tx.Query(ctx, kSelectExpiredSQL, {nowMs, limit}), "select expired Group Inbox refs");
  std::vector<std::string> ids;
  std::map<std::string, std::set<std::string>> bodies;  // both ascending
  for (int i = 0; i < rows.Size(); ++i) {
    InboxDeliveryBinding b = QEL_TRY(ScanInboxDeliveryBinding(rows[i], false));
    ids.push_back(b.deliveryID);
    // The set folds several devices of one recipient into one token: phone and laptop of user 1
    // give two IDs but one entry here.
    bodies[b.bodyID].insert(b.recipientToken);
  }
  GroupInboxExpiryResult out;
  if (!ids.empty()) {
    const std::string list = GroupInboxJSONTextArray(ids);
    const int64_t n = static_cast<int64_t>(ids.size());
    const int64_t stored =
        QEL_TRY(tx.Exec(ctx, kInsertExpiredTombstonesSQL, {list, nowMs}), "store expired Group Inbox tombstones");
    // Each selected ref must have produced exactly one tombstone. A smaller number means that ref
    // and body disagree, and deleting the refs would then lose a delivery without a trace.
    if (stored != n) return Fail(ErrGroupInboxLifecycleInconsistent);
    // Comes after the insert, which reads the refs it copies from.
    const int64_t deleted = QEL_TRY(tx.Exec(ctx, kDeleteExpiredRefsSQL, {list}));
    if (deleted != n) return Fail(ErrGroupInboxLifecycleInconsistent);
    // Runs once per body after its refs are gone, with just the recipients touched here, so a body
    // with ten expired refs is finalised once.
    for (const auto& [body, tokens] : bodies) {
      InboxFinalizeCounts c =
          QEL_TRY(FinalizeInboxBodyLifecycleTx(ctx, tx, body, nowMs, {tokens.begin(), tokens.end()}));
      out.terminalRecipients += c.terminalRecipients;
      out.bodiesReleased += c.bodiesReleased;
      out.settlementsEnqueued += c.settlementsEnqueued;
    }
    out.expiredDeliveryRefs = n;
  }
  // With nothing due this commits an empty transaction and the result stays all zeros.
  QEL_CHECK(tx.Commit(ctx), "commit Group Inbox expiry");
  return out;
}

// Deletes up to `limit` bodies with all their rows, then up to `limit` conflicts, then idle member
// Homes, in one transaction. A failure in a late step therefore keeps the earlier deletions from
// being committed too.
Result<GroupInboxPurgeResult> GroupInboxStore::PurgeExpiredLifecycle(const Context& ctx, mesh::MeshTime now,
                                                                     int limit) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  limit = QEL_TRY(RetentionLimit(limit, ErrGroupInboxPurgeLimit));
  const int64_t nowMs = mesh::UnixMilli(NowOr(now));
  if (!IsJSONSafeMillis(nowMs)) return Fail(ErrGroupInboxPurgeTime);
  pg::Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin Group Inbox purge");
  // The row locks taken here last until the commit, which keeps other purges off these bodies
  // while their dependent rows are deleted.
  pg::Rows bodies = QEL_TRY(tx.Query(ctx, kSelectPurgeableSQL, {nowMs, limit}), "select purgeable Group Inbox bodies");
  GroupInboxPurgeResult out;
  for (int i = 0; i < bodies.Size(); ++i) {
    const std::string body(bodies[i].Text(0));
    out.settlementRows +=
        QEL_TRY(ExecInboxPurgeStep(ctx, tx, kPurgeOutboxSQL, body), "purge Group Inbox settlement outbox");
    // Read before the batches are deleted: the refs go by cascade, and PostgreSQL does not include
    // cascaded rows in the count of a DELETE.
    pg::Rows mapped =
        QEL_TRY(tx.Query(ctx, kCountBatchRecipientsSQL, {body}), "count Group Inbox batch recipient refs");
    out.batchRecipientRefs += mapped.Size();
    out.batches += QEL_TRY(ExecInboxPurgeStep(ctx, tx, kPurgeBatchesSQL, body), "purge Group Inbox batches");
    // Takes refs that were never expired as well, namely those first looked at after their
    // horizon.
    out.deliveryRefs +=
        QEL_TRY(ExecInboxPurgeStep(ctx, tx, kPurgeDeliveryRefsSQL, body), "purge Group Inbox delivery refs");
    out.ackTombstones +=
        QEL_TRY(ExecInboxPurgeStep(ctx, tx, kPurgeTombstonesSQL, body), "purge Group Inbox ACK tombstones");
    out.recipientRefs +=
        QEL_TRY(ExecInboxPurgeStep(ctx, tx, kPurgeRecipientRefsSQL, body), "purge Group Inbox recipient refs");
    // Last of the steps, once the rows that refer to the body are gone. The body was locked by the
    // select, so any count but one means the state is not what this transaction read.
    const int64_t gone = QEL_TRY(ExecInboxPurgeStep(ctx, tx, kPurgeBodySQL, body), "purge Group Inbox body");
    if (gone != 1) return Fail(ErrGroupInboxLifecycleInconsistent);
    ++out.bodies;
  }
  // Conflicts have a clock of their own, last_detected_at, and go regardless of whether a body was
  // purged in this round.
  out.conflicts = QEL_TRY(tx.Exec(ctx, kPurgeConflictsSQL, {nowMs, limit}), "purge Group Inbox conflicts");
  // Has to follow the body deletions: a Home stays while something is held for its member, so one
  // freed by this round can go in the same transaction.
  out.memberHomes = QEL_TRY(PurgeIdleGroupMemberHomesTx(ctx, tx, nowMs, limit));
  QEL_CHECK(tx.Commit(ctx), "commit Group Inbox purge");
  return out;
}

// Repeats expiry, then purging, until a round comes back short. Each round commits by itself, so
// an error loses the totals but not the work of the rounds before it.
Result<GroupInboxRetentionTotals> RunGroupInboxRetention(const Context& ctx, GroupInboxStore& store,
                                                         mesh::MeshTime now) {
  // Bounds one call: 100 rounds of 500 make at most 50000 refs expired and 50000 bodies purged.
  // What is left waits for the next call.
  constexpr int kRounds = 100;
  GroupInboxRetentionTotals totals;
  for (int i = 0; i < kRounds; ++i) {
    GroupInboxExpiryResult r = QEL_TRY(store.ExpirePending(ctx, now, kGroupInboxRetentionDefaultLimit));
    totals.expired.expiredDeliveryRefs += r.expiredDeliveryRefs;
    totals.expired.terminalRecipients += r.terminalRecipients;
    totals.expired.bodiesReleased += r.bodiesReleased;
    totals.expired.settlementsEnqueued += r.settlementsEnqueued;
    // A short round means no more due refs were free to lock; a full one may have left some
    // behind.
    if (r.expiredDeliveryRefs < kGroupInboxRetentionDefaultLimit) break;
  }
  for (int i = 0; i < kRounds; ++i) {
    GroupInboxPurgeResult r = QEL_TRY(store.PurgeExpiredLifecycle(ctx, now, kGroupInboxRetentionDefaultLimit));
    GroupInboxPurgeResult& t = totals.purged;
    t.bodies += r.bodies;
    t.recipientRefs += r.recipientRefs;
    t.deliveryRefs += r.deliveryRefs;
    t.ackTombstones += r.ackTombstones;
    t.batches += r.batches;
    t.batchRecipientRefs += r.batchRecipientRefs;
    t.settlementRows += r.settlementRows;
    t.conflicts += r.conflicts;
    t.memberHomes += r.memberHomes;
    // All three kinds must be short, since each has its own limit within a round: 500 bodies with
    // 0 conflicts goes on, 499 bodies with 10 conflicts stops.
    if (r.bodies < kGroupInboxRetentionDefaultLimit && r.conflicts < kGroupInboxRetentionDefaultLimit &&
        r.memberHomes < kGroupInboxRetentionDefaultLimit) {
      break;
    }
  }
  return totals;
}

// Builds one event per recipient, not per device, in the order of the batch. It reads nothing but
// the batch, and one recipient without devices fails the whole call.
Result<std::vector<GroupInboxAvailableEvent>> GroupInboxAvailableEvents(const GroupDeliveryBatch& batch) {
  // The group sequence is not part of the identity, so the same message in another batch leads to
  // the same body ID.
  const groupInboxBodyIdentity identity{batch.groupId, batch.messageId, batch.envelope.senderDeviceId,
                                        batch.envelope.senderPub};
  const std::string bodyID = QEL_TRY(GroupInboxBodyIdentityHash(identity));
  std::vector<GroupInboxAvailableEvent> events;
  for (const GroupDeliveryRecipient& r : batch.recipients) {
    // Must come before the search below: for an empty list min_element returns end(), which may
    // not be dereferenced.
    if (r.devices.empty()) return Fail(ErrGroupInboxRecipientNoDevice);
    // The smallest device ID stands for the recipient, so the event's delivery ID does not depend
    // on the order of the devices: phone, laptop and laptop, phone both choose laptop.
    auto first = std::min_element(r.devices.begin(), r.devices.end(),
                                  [](const auto& a, const auto& b) { return a.deviceId < b.deviceId; });
    GroupInboxAvailableEvent e;
    e.ownerPub = r.ownerPub;
    e.groupID = batch.groupId;
    e.groupSeq = batch.groupSeq;
    e.messageID = batch.messageId;
    e.deliveryID = QEL_TRY(GroupInboxDeliveryIdentityHash(bodyID, r.recipientToken, r.ownerPub, first->deviceId));
    e.senderPub = batch.envelope.senderPub;
    // Previews are keyed by owner; a recipient without one still gets an event, with the preview
    // left unset.
    if (auto p = batch.envelope.encryptedPreviews.find(r.ownerPub); p != batch.envelope.encryptedPreviews.end()) {
      e.encryptedPreview = p->second;
    }
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace qel::groupv2
