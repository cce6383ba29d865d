// What Inbox relays return to the Home: durable receipts that mark a batch
// durable, and sequenced settlements that move recipients to terminal
// states and release the message body once nothing is open.
//
// An Inbox's clock may lag the Home's: a receipt or settlement stamped up to
// the clock skew before the batch was created is accepted, and the stored
// times are raised to the batch's creation so the rows stay ordered. The
// signed records are kept as they came.

#include <map>
#include <utility>

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/transaction_retry.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Locks the message row rather than the batch row, because settling one batch looks at refs and
// recipients that other batches of the same message share. Feedback for two batches of one message
// therefore runs one after the other. An unknown batch id yields no row, which becomes
// ErrGroupNotFound.
constexpr std::string_view kLockBatchMessageSQL = R"(SELECT m.group_id FROM group_v2_messages m
  JOIN group_v2_home_delivery_batches b ON b.group_id = m.group_id AND b.group_seq = m.group_seq
 WHERE b.batch_id = $1 FOR UPDATE OF m)";
constexpr std::string_view kReadOutboxBindingSQL =
    "SELECT target_inbox_server_pub FROM group_v2_home_delivery_outbox WHERE batch_id = $1";
// durable_at: the receipt's time, raised to the batch's creation when it
// lies at most the skew ($4 ms) before it.
constexpr std::string_view kStoreReceiptSQL = R"(UPDATE group_v2_home_delivery_batches
   SET state = 'durable', durable_receipt_json = $2::jsonb,
       durable_at = CASE WHEN $3 < created_at AND $3 >= created_at - $4 THEN created_at ELSE $3 END,
       updated_at = GREATEST(updated_at, $5)
 WHERE batch_id = $1 AND state = 'pending')";
// Refs that a settlement has already ended, or that were superseded, keep their state. A
// settlement may be applied while the batch is still pending, and a receipt arriving after it must
// not reopen what it ended.
constexpr std::string_view kMarkRefsDurableSQL = R"(UPDATE group_v2_home_route_refs
   SET state = 'durable', updated_at = GREATEST(updated_at, $2)
 WHERE batch_id = $1 AND state = 'pending')";
// delivered_at is copied from the batch row, so this has to run after kStoreReceiptSQL in the same
// transaction; before it, durable_at would not yet hold the receipt's time, raised where needed.
constexpr std::string_view kCompleteOutboxSQL = R"(UPDATE group_v2_home_delivery_outbox o
   SET state = 'delivered', lease_token = NULL, lease_until = NULL, last_error_code = '',
       delivered_at = b.durable_at, updated_at = GREATEST(o.updated_at, $2)
  FROM group_v2_home_delivery_batches b
 WHERE o.batch_id = $1 AND b.batch_id = o.batch_id AND o.state IN ('pending', 'inflight'))";
// Differs from kCompleteOutboxSQL only in its last condition: a repeated receipt for a durable
// batch closes the row from whatever undelivered state it is in.
constexpr std::string_view kReconcileDuplicateSQL = R"(UPDATE group_v2_home_delivery_outbox o
   SET state = 'delivered', lease_token = NULL, lease_until = NULL, last_error_code = '',
       delivered_at = b.durable_at, updated_at = GREATEST(o.updated_at, $2)
  FROM group_v2_home_delivery_batches b
 WHERE o.batch_id = $1 AND b.batch_id = o.batch_id AND o.state <> 'delivered')";
// The Inbox reported every recipient of the batch, so it holds the batch:
// its outbox row's work is done even when the receipt never reached this
// store (the Home stopped between the Inbox's answer and its marking). Left
// as it was, the row would stay leased or pending for good, since a claim
// takes only a batch that still carries an open route ref.
constexpr std::string_view kCompleteSettledOutboxSQL = R"(UPDATE group_v2_home_delivery_outbox o
   SET state = 'delivered', lease_token = NULL, lease_until = NULL, last_error_code = '',
       delivered_at = GREATEST($2, o.created_at), updated_at = GREATEST(o.updated_at, $3)
 WHERE o.batch_id = $1 AND o.state IN ('pending', 'inflight')
   AND NOT EXISTS (SELECT 1 FROM group_v2_home_route_refs r
                    WHERE r.batch_id = $1 AND r.state IN ('pending', 'durable')))";
constexpr std::string_view kBatchCreatedSQL =
    "SELECT created_at FROM group_v2_home_delivery_batches WHERE batch_id = $1";
constexpr std::string_view kLatestSettlementSQL = R"(SELECT settlement_seq, settlement_hash, settlement_json::text
  FROM group_v2_home_settlements WHERE batch_id = $1 AND inbox_node_id = $2
 ORDER BY settlement_seq DESC LIMIT 1 FOR UPDATE)";
constexpr std::string_view kBatchRefsSQL =
    "SELECT recipient_token, state FROM group_v2_home_route_refs WHERE batch_id = $1 AND inbox_node_id = $2 "
    "ORDER BY recipient_token FOR UPDATE";
// The tokens arrive as one JSON array in $3, so a settlement with many recipients needs a single
// statement. Sorting by token before FOR UPDATE gives overlapping transactions the same row lock
// order.
constexpr std::string_view kAffectedRecipientsSQL = R"(SELECT recipient_token, state FROM group_v2_message_recipients
 WHERE group_id = $1 AND group_seq = $2 AND recipient_token IN (SELECT jsonb_array_elements_text($3::jsonb))
 ORDER BY recipient_token FOR UPDATE)";
// The settlement's time may lie before the ref's creation by the tolerated skew, so GREATEST
// raises it: created_at 10,000 with a settlement at 9,400 stores terminal_at 10,000. The state
// condition keeps an ended or superseded ref from being overwritten.
constexpr std::string_view kApplyRefSQL = R"(UPDATE group_v2_home_route_refs
   SET state = $3, terminal_at = GREATEST($4, created_at), updated_at = GREATEST($5, updated_at)
 WHERE batch_id = $1 AND recipient_token = $2 AND state IN ('pending', 'durable'))";
constexpr std::string_view kRecipientRefsSQL =
    "SELECT state FROM group_v2_home_route_refs WHERE group_id = $1 AND group_seq = $2 AND recipient_token = $3 "
    "FOR UPDATE";
constexpr std::string_view kSettleRecipientSQL = R"(UPDATE group_v2_message_recipients
   SET state = $4, terminal_at = GREATEST($5, created_at), updated_at = GREATEST($6, updated_at)
 WHERE group_id = $1 AND group_seq = $2 AND recipient_token = $3 AND state = 'pending')";
constexpr std::string_view kInsertSettlementSQL = R"(INSERT INTO group_v2_home_settlements
  (batch_id, inbox_node_id, settlement_seq, settlement_hash, settlement_json, settled_at, expires_at, applied_at)
VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8))";
constexpr std::string_view kActiveRefsSQL =
    "SELECT EXISTS (SELECT 1 FROM group_v2_home_route_refs WHERE group_id = $1 AND group_seq = $2 "
    "AND state IN ('pending', 'durable'))";
constexpr std::string_view kPendingRecipientsSQL =
    "SELECT EXISTS (SELECT 1 FROM group_v2_message_recipients WHERE group_id = $1 AND group_seq = $2 "
    "AND state = 'pending')";

Status LockedHomeBatchMessage(base::Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error().Wrap("lock Group V2 Home feedback message"));
  if (rows->Empty()) return Fail(ErrGroupNotFound);
  return base::Ok();
}

Status LockHomeBatchMessageTx(const base::Context& ctx, pg::Execer& tx, std::string_view batchID) {
  return LockedHomeBatchMessage(tx.Query(ctx, kLockBatchMessageSQL, {batchID}));
}

// Receipts and settlements must both take their batch lock through this text, since two different
// texts would be two unrelated locks.
std::string HomeBatchLockText(std::string_view batchID) { return fmt::format("group-v2-home-batch\x1f{}", batchID); }

Status LockHomeBatchTx(const base::Context& ctx, pg::Tx& tx, std::string_view batchID, std::string_view step) {
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, HomeBatchLockText(batchID), 0), step);
  return base::Ok();
}

Result<bool> Exists(const base::Context& ctx, pg::Execer& tx, std::string_view sql, std::string_view groupID,
                    uint64_t groupSeq, std::string_view step) {
  pg::Rows holder;
  auto row = tx.QueryRow(ctx, sql, {groupID, static_cast<int64_t>(groupSeq)}, holder);
  if (!row) return Fail(row.error().Wrap(step));
  return row->Bool(0);
}

bool IsTerminalRefState(std::string_view s) { return s == "processed" || s == "revoked" || s == "expired"; }

struct StoredHomeSettlement {
  uint64_t sequence = 0;
  std::string hash;
  GroupDeliverySettlement record;
};

// An empty optional means that this inbox has not settled the batch yet; a row that fails its
// checks is an error and is not treated as absent. The record is validated as of its own settledAt
// instead of the current time, so an old settlement does not fail merely because time has passed.
Result<std::optional<StoredHomeSettlement>> ReadLatestHomeSettlementTx(const base::Context& ctx, pg::Execer& tx,
                                                                       std::string_view batchID,
                                                                       std::string_view inboxNodeID) {
  auto rows = tx.Query(ctx, kLatestSettlementSQL, {batchID, inboxNodeID});
  if (!rows) return Fail(rows.error().Wrap("read latest Group V2 Home settlement"));
  if (rows->Empty()) return std::optional<StoredHomeSettlement>{};
  auto row = (*rows)[0];
  if (row.Int(0) < 1) return Fail("stored Group V2 settlement sequence is invalid");
  StoredHomeSettlement out;
  out.sequence = static_cast<uint64_t>(row.Int(0));
  out.hash = std::string(row.Text(1));
  QEL_CHECK(base::DecodeJSONStrict(row.Text(2), out.record), "decode stored Group V2 Home settlement");
  QEL_CHECK(ValidateGroupDeliverySettlement(out.record, base::FromUnixMilli(out.record.settledAt), {}, batchID, "",
                                            inboxNodeID),
            "validate stored Group V2 Home settlement");
  // Recomputes the hash from the decoded JSON and compares both columns with it. The caller judges
  // duplicates by the stored hash and later versions by the record, so the two must describe the
  // same settlement.
  auto hash = GroupDeliverySettlementHash(out.record);
  if (!hash || *hash != out.hash || out.record.settlementSeq != out.sequence) {
    return Fail("stored Group V2 Home settlement hash or sequence mismatch");
  }
  return std::optional<StoredHomeSettlement>{std::move(out)};
}

// Ends the recipient only when none of its refs, in whichever batch of the message, is open. Among
// ended refs processed outranks revoked and revoked outranks expired, so expired, superseded and
// processed together settle it as processed. With no refs, or only superseded ones, it stays
// pending, which also holds back the release of the body.
Status SettleHomeRecipientIfCompleteTx(const base::Context& ctx, pg::Execer& tx, std::string_view groupID,
                                       uint64_t groupSeq, std::string_view token, int64_t settledAt, int64_t nowMs) {
  auto rows = tx.Query(ctx, kRecipientRefsSQL, {groupID, static_cast<int64_t>(groupSeq), token});
  if (!rows) return Fail(rows.error().Wrap("read Group V2 Home recipient route refs"));
  bool processed = false, revoked = false, expired = false;
  for (int i = 0; i < rows->Size(); ++i) {
    const auto state = (*rows)[i].Text(0);
    // One open ref is enough to stop, since another route may still report an outcome that ranks
    // higher. The settlement that closes the last one comes through here again.
    if (state == "pending" || state == "durable") return base::Ok();
    if (state == "processed") {
      processed = true;
    } else if (state == "revoked") {
      revoked = true;
    } else if (state == "expired") {
      expired = true;
    } else if (state != "superseded") {
      return Fail("stored Group V2 Home recipient route ref has an unsupported state");
    }
  }
  const char* terminal = processed ? "processed" : revoked ? "revoked" : expired ? "expired" : nullptr;
  if (!terminal) return base::Ok();
  auto r =
      tx.Exec(ctx, kSettleRecipientSQL, {groupID, static_cast<int64_t>(groupSeq), token, terminal, settledAt, nowMs});
  if (!r) return Fail(r.error().Wrap("settle Group V2 Home recipient"));
  return base::Ok();
}

// A standing plan of the message stays: a recipient left pending by a
// settlement still has another open route ref (else it would have ended
// here), and a plan run would repack nothing for it.
Status ApplyHomeSettlementRefsTx(const base::Context& ctx, pg::Execer& tx, int64_t nowMs,
                                 const StoredHomeDeliveryBatch& batch, const GroupDeliverySettlement& settlement) {
  auto refRows = tx.Query(ctx, kBatchRefsSQL, {batch.batchID, settlement.inboxNodeId});
  if (!refRows) return Fail(refRows.error().Wrap("read Group V2 Home settlement route refs"));
  std::map<std::string, std::string> refs;
  for (int i = 0; i < refRows->Size(); ++i) {
    refs[std::string((*refRows)[i].Text(0))] = std::string((*refRows)[i].Text(1));
  }
  // The query filters on the settling inbox, so a batch whose refs are missing or stored under
  // another inbox comes up short: 3 recipients with 2 matching rows fail before anything is
  // written.
  if (static_cast<int>(refs.size()) != batch.recipientCount) {
    return Fail("Group V2 Home settlement batch recipient refs are incomplete");
  }
  // Builds the array for $3 by hand, with each token quoted by JSONString: tokens a and b give
  // ["a","b"], and an empty list gives [], which selects no recipient. The size test works because
  // the opening bracket alone has length 1.
  std::string tokens = "[";
  for (const auto& r : settlement.terminalRecipients) {
    if (tokens.size() > 1) tokens += ',';
    tokens += base::JSONString(r.recipientToken);
  }
  tokens += ']';
  auto recipientRows =
      tx.Query(ctx, kAffectedRecipientsSQL, {batch.batch.groupId, static_cast<int64_t>(batch.batch.groupSeq), tokens});
  if (!recipientRows) return Fail(recipientRows.error().Wrap("read affected Group V2 Home recipient states"));
  std::map<std::string, bool> pending;
  for (int i = 0; i < recipientRows->Size(); ++i) {
    pending[std::string((*recipientRows)[i].Text(0))] = (*recipientRows)[i].Text(1) == "pending";
  }
  // The two lookups fail differently: a token outside the batch is a fault of the settlement,
  // while a ref without a recipient row is a fault of the store. A failure midway returns before
  // the commit, so refs already updated in this loop are not kept.
  for (const auto& r : settlement.terminalRecipients) {
    auto ref = refs.find(r.recipientToken);
    if (ref == refs.end()) return Fail(ErrSettlementConflict);
    auto recipient = pending.find(r.recipientToken);
    if (recipient == pending.end()) return Fail(ErrHomeDeliveryInconsistent);
    const std::string& state = ref->second;
    if (state == "pending" || state == "durable") {
      auto u = tx.Exec(ctx, kApplyRefSQL, {batch.batchID, r.recipientToken, r.status, settlement.settledAt, nowMs});
      if (!u) return Fail(u.error().Wrap("apply Group V2 Home settlement route ref"));
      // Keeps the map in step with the row. Should a token occur twice, the second entry is judged
      // against the new status: the same one passes, a different one is a conflict.
      ref->second = r.status;
    } else if (state == r.status || state == "superseded") {
      // Already so, or replaced by a higher route epoch: nothing to change.
    } else if (IsTerminalRefState(state)) {
      return Fail(ErrSettlementConflict);
    } else {
      return Fail("stored Group V2 Home route ref has an unsupported state");
    }
    // Runs even when the ref itself did not change, since a superseded or already ended ref may
    // belong to a pending recipient whose other refs are all closed.
    if (recipient->second) {
      QEL_CHECK(SettleHomeRecipientIfCompleteTx(ctx, tx, batch.batch.groupId, batch.batch.groupSeq, r.recipientToken,
                                                settlement.settledAt, nowMs));
    }
  }
  return base::Ok();
}

}  // namespace

Result<HomeDeliveryBatchState> HomeDeliveryStore::MarkBatchDurable(const base::Context& ctx,
                                                                   const GroupInboxDurableReceipt& receipt,
                                                                   mesh::MeshTime now) {
  // Fixed once before the loop, so all attempts judge and stamp the receipt with the same time.
  now = NowOr(now);
  Result<HomeDeliveryBatchState> result = Fail(ErrHomeDeliveryNotInitialized);
  auto st = RetryPostgresTransaction(ctx, [&]() -> Status {
    result = MarkBatchDurableOnce(ctx, receipt, now);
    // The loop sees only failures worth another attempt. Anything else, a conflict for example,
    // stays in result while the lambda returns Ok, which ends the loop and leaves the answer to
    // the last line.
    if (!result && IsRetryablePostgresTransactionError(result.error())) return Fail(result.error());
    return base::Ok();
  });
  if (!st) return Fail(ClassifyHomeStoreError(st.error()));
  return ClassifyHomeStoreResult(std::move(result));
}

Result<HomeDeliveryBatchState> HomeDeliveryStore::MarkBatchDurableOnce(const base::Context& ctx,
                                                                       const GroupInboxDurableReceipt& receipt,
                                                                       mesh::MeshTime now) {
  if (!db_) return Fail(ErrHomeDeliveryNotInitialized);
  const int64_t nowMs = base::UnixMilli(now);
  // Every receipt of a busy group's Home comes this way: the locks and
  // reads go in one round trip, the writes in a second, the commit in a
  // third, in the order they would go one by one.
  auto tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group V2 Home durable receipt");
  // The message row comes first, then the batch lock, the order ApplySettlementOnce also uses;
  // reversing it here could let the two wait on each other. At read committed each statement sees
  // what was committed before it began, so the reads queued behind the locks see the work of the
  // previous holder.
  const pg::Queued messageLock = tx.Queue(kLockBatchMessageSQL, {receipt.batchId});
  const pg::Queued batchLock = tx.Queue(pg::kAdvisoryXactLockTextSQL, {HomeBatchLockText(receipt.batchId), int64_t{0}});
  const pg::Queued batchRead = QueueReadStoredHomeDeliveryBatch(tx, receipt.batchId);
  const pg::Queued bindingRead = tx.Queue(kReadOutboxBindingSQL, {receipt.batchId});
  QEL_CHECK(LockedHomeBatchMessage(tx.Take(ctx, messageLock)));
  QEL_CHECK(tx.Take(ctx, batchLock), "lock Group V2 Home batch");
  auto batch = QEL_TRY(StoredHomeDeliveryBatchFromRows(tx.Take(ctx, batchRead)));
  auto binding = tx.Take(ctx, bindingRead);
  if (batch.batch.homeNodeId != home_.NodeID() || batch.batch.homeServerPub != home_.ServerPub()) {
    return Fail(ErrNotWritableHome);
  }
  QEL_CHECK(ValidateGroupInboxDurableReceipt(receipt, now, clockSkew_, batch.batchID, batch.batch.homeNodeId,
                                             batch.batch.targetInboxNodeId, batch.recipientCount));
  if (receipt.expiresAt != batch.batch.expiresAt)
    return Fail("Group Inbox durable receipt expiry does not match its batch");
  if (!binding) return Fail(binding.error().Wrap("read Group Home delivery outbox receipt binding"));
  // An outbox row binds the receipt to the server key the batch was queued for. With no row there
  // is nothing to compare, and the receipt goes on with the checks already passed.
  if (!binding->Empty() && (*binding)[0].Text(0) != receipt.inboxServerPub) {
    return Fail("Group Inbox durable receipt server identity does not match the queued target");
  }
  switch (batch.state) {
    // Accepts only an exact repeat of the stored receipt. The outbox is closed again anyway, so a
    // row left undelivered beside a durable batch is repaired by the duplicate.
    case HomeDeliveryBatchState::kDurable: {
      if (!batch.receipt || *batch.receipt != receipt) return Fail(ErrDeliveryBatchConflict);
      if (auto r = tx.Exec(ctx, kReconcileDuplicateSQL, {batch.batchID, nowMs}); !r) {
        return Fail(r.error().Wrap("reconcile Group Home durable outbox"));
      }
      QEL_CHECK(tx.Commit(ctx), "commit duplicate Group Inbox durable receipt");
      return HomeDeliveryBatchState::kDurable;
    }
    case HomeDeliveryBatchState::kPending: {
      std::string body = QEL_TRY(base::EncodeJSON(receipt));
      // The batch row is locked and pending: the receipt takes it, and
      // should it not, nothing of this round trip is committed.
      const pg::Queued stored =
          tx.Queue(kStoreReceiptSQL, {batch.batchID, body, receipt.durableAt, SkewMillis(clockSkew_), nowMs});
      // Refs become durable before lower route refs are superseded, and the outbox is completed
      // last, after the receipt has set durable_at. The results are taken in the same order.
      const pg::Queued refs = tx.Queue(kMarkRefsDurableSQL, {batch.batchID, nowMs});
      const QueuedSupersede lower = QueueSupersedeLowerRouteRefs(tx, batch.batchID, nowMs);
      const pg::Queued completed = tx.Queue(kCompleteOutboxSQL, {batch.batchID, nowMs});
      auto storedRows = tx.Take(ctx, stored);
      if (!storedRows) return Fail(storedRows.error().Wrap("store Group Inbox durable receipt"));
      if (storedRows->Affected() != 1) return Fail(ErrDeliveryBatchConflict);
      QEL_CHECK(tx.Take(ctx, refs), "mark Group V2 Home route refs durable");
      QEL_CHECK(TakeSupersedeLowerRouteRefs(ctx, tx, lower));
      QEL_CHECK(tx.Take(ctx, completed), "complete Group Home delivery outbox");
      QEL_CHECK(tx.Commit(ctx), "commit Group Inbox durable receipt");
      return HomeDeliveryBatchState::kDurable;
    }
    case HomeDeliveryBatchState::kExpired: break;
  }
  // Reached for an expired batch, which takes no receipt. The attached state lets a caller tell
  // this conflict from a differing duplicate, which is returned without one.
  return Fail(Error(ErrDeliveryBatchConflict).WithDetail(batch.state));
}

Result<HomeSettlementApplyResult> HomeDeliveryStore::ApplySettlement(const base::Context& ctx,
                                                                     const GroupDeliverySettlement& settlement,
                                                                     mesh::MeshTime now) {
  now = NowOr(now);
  Result<HomeSettlementApplyResult> result = Fail(ErrHomeDeliveryNotInitialized);
  auto st = RetryPostgresTransaction(ctx, [&]() -> Status {
    result = ApplySettlementOnce(ctx, settlement, now);
    if (!result && IsRetryablePostgresTransactionError(result.error())) return Fail(result.error());
    return base::Ok();
  });
  if (!st) return Fail(ClassifyHomeStoreError(st.error()));
  return ClassifyHomeStoreResult(std::move(result));
}

// The order matters throughout: locks, identity and validity checks, the sequence decision, ref
// and recipient changes, the settlement record, then the body release that depends on them. All of
// it commits together, so a stored settlement implies that its refs were applied.
Result<HomeSettlementApplyResult> HomeDeliveryStore::ApplySettlementOnce(const base::Context& ctx,
                                                                         const GroupDeliverySettlement& settlement,
                                                                         mesh::MeshTime now) {
  if (!db_) return Fail(ErrHomeDeliveryNotInitialized);
  const int64_t nowMs = base::UnixMilli(now);
  auto tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group V2 Home settlement");
  QEL_CHECK(LockHomeBatchMessageTx(ctx, tx, settlement.batchId));
  QEL_CHECK(LockHomeBatchTx(ctx, tx, settlement.batchId, "lock Group V2 Home settlement batch"));
  auto batch = QEL_TRY(ReadStoredHomeDeliveryBatchTx(ctx, tx, settlement.batchId));
  if (batch.batch.homeNodeId != home_.NodeID() || batch.batch.homeServerPub != home_.ServerPub()) {
    return Fail(ErrNotWritableHome);
  }
  QEL_CHECK(tx.AdvisoryXactLockText(
                ctx, fmt::format("group-v2-home-message\x1f{}\x1f{}", batch.batch.groupId, batch.batch.groupSeq), 0),
            "lock Group V2 Home settlement message");
  QEL_CHECK(ValidateGroupDeliverySettlement(settlement, now, clockSkew_, batch.batchID, batch.batch.homeNodeId,
                                            batch.batch.targetInboxNodeId));
  if (!IsJSONSafeMillis(batch.batch.expiresAt)) {
    return Fail("Group delivery batch expiry must be a JSON-safe Unix timestamp");
  }
  // The feedback expiry is derived, not chosen by the inbox: batch expiry plus the window, capped
  // at the largest safe integer. With a window of, say, 500, a batch expiry 200 below the cap
  // gives the cap itself.
  const int64_t expectedExpiry =
      std::min(batch.batch.expiresAt + kHomeFeedbackWindowMs, static_cast<int64_t>(unsea::kMaxSafeJSONInteger));
  if (settlement.expiresAt != expectedExpiry) {
    return Fail("Group delivery settlement feedback expiry does not match its batch");
  }
  {
    pg::Rows holder;
    auto row = tx.QueryRow(ctx, kBatchCreatedSQL, {batch.batchID}, holder);
    if (!row) return Fail(row.error().Wrap("read Group V2 Home batch creation time"));
    // An Inbox clock behind the Home's by up to the skew is tolerated.
    if (settlement.settledAt < row->Int(0) - SkewMillis(clockSkew_)) {
      return Fail("Group delivery settlement predates its Home batch");
    }
  }
  std::string hash = QEL_TRY(GroupDeliverySettlementHash(settlement), "hash Group V2 delivery settlement");
  auto latest = QEL_TRY(ReadLatestHomeSettlementTx(ctx, tx, batch.batchID, settlement.inboxNodeId));

  HomeSettlementApplyResult out;
  out.batchID = settlement.batchId;
  out.inboxNodeID = settlement.inboxNodeId;
  out.settlementSeq = settlement.settlementSeq;
  out.appliedAt = nowMs;
  // With sequence 3 stored, 2 is stale, 3 with the same hash is a duplicate, 3 with another hash
  // is a conflict, and 4 or higher goes on. Gaps in the sequence are accepted.
  if (latest) {
    if (latest->sequence > settlement.settlementSeq) return Fail(ErrSettlementStale);
    if (latest->sequence == settlement.settlementSeq) {
      if (latest->hash != hash) return Fail(ErrSettlementConflict);
      // Nothing has been written, so the transaction ends without a commit. The body flag comes
      // from the batch as read under the locks.
      out.disposition = HomeSettlementDisposition::kDuplicate;
      out.bodyReleased = batch.bodyReleased;
      return out;
    }
    // A later version may add recipients; it may not drop or change one.
    std::map<std::string, std::string> incoming;
    // If a was stored as processed, a new version with a processed and b expired passes; one that
    // lists only b, or a as revoked, is a conflict.
    for (const auto& r : settlement.terminalRecipients) incoming[r.recipientToken] = r.status;
    for (const auto& r : latest->record.terminalRecipients) {
      auto it = incoming.find(r.recipientToken);
      if (it == incoming.end() || it->second != r.status) return Fail(ErrSettlementConflict);
    }
  }
  QEL_CHECK(ApplyHomeSettlementRefsTx(ctx, tx, nowMs, batch, settlement));
  // A durable batch had its outbox row closed with the receipt. For a pending one this must follow
  // the ref updates, because the statement closes the row only when no ref of the batch is still
  // open; a partial settlement leaves it as it is.
  if (batch.state == HomeDeliveryBatchState::kPending) {
    if (auto r = tx.Exec(ctx, kCompleteSettledOutboxSQL, {batch.batchID, settlement.settledAt, nowMs}); !r) {
      return Fail(r.error().Wrap("complete settled Group Home delivery outbox"));
    }
  }
  std::string body = QEL_TRY(base::EncodeJSON(settlement), "encode Group V2 delivery settlement");
  // settled_at takes the inbox's time unraised, so it may precede the batch's creation by up to
  // the skew, unlike the terminal_at of the refs.
  if (auto r = tx.Exec(ctx, kInsertSettlementSQL,
                       {batch.batchID, settlement.inboxNodeId, static_cast<int64_t>(settlement.settlementSeq), hash,
                        body, settlement.settledAt, settlement.expiresAt, nowMs});
      !r) {
    return Fail(r.error().Wrap("store Group V2 delivery settlement"));
  }
  bool released = batch.bodyReleased;
  // Both questions cover the whole message, not just this batch. Neither implies the other: a
  // recipient whose refs are all superseded has no active ref and is still pending, and the body
  // must stay for it.
  bool active = QEL_TRY(Exists(ctx, tx, kActiveRefsSQL, batch.batch.groupId, batch.batch.groupSeq,
                               "check active Group V2 Home route refs"));
  bool pending = QEL_TRY(Exists(ctx, tx, kPendingRecipientsSQL, batch.batch.groupId, batch.batch.groupSeq,
                                "check pending Group V2 Home recipients"));
  if (!active && !pending) {
    // This now is a bool that hides the time parameter inside the block; the time is passed on as
    // nowMs.
    bool now = QEL_TRY(ReleaseHomeCanonicalBodyTx(ctx, tx, batch.batch.groupId, batch.batch.groupSeq, nowMs));
    released = released || now;
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group V2 Home settlement");
  out.disposition = HomeSettlementDisposition::kApplied;
  out.bodyReleased = released;
  return out;
}

}  // namespace qel::groupv2
