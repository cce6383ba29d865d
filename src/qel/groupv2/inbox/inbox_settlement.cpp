// The settlement outbox: due batches whose terminal recipients changed get
// a new cumulative, Inbox-signed settlement, built inside the claim, and
// settlement rows are leased to the dispatcher under random tokens.

#include <utility>

#include "qel/base/text.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Context;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Under read committed each statement takes a fresh snapshot, so once a batch is locked the
// queries after it see the acknowledgements and settlements that other transactions have committed
// by then.
constexpr pg::TxOptions kReadCommitted{pg::Isolation::ReadCommitted, false};

// A NULL settlement_due_at never satisfies the comparison, so a cleared batch drops out by itself.
// The row lock lasts until commit and keeps two claims from building for one batch; SKIP LOCKED
// sends the second claim on to other batches instead of making it wait.
constexpr std::string_view kSelectDueBatchesSQL =
    R"(SELECT batch_id, home_node_id, home_server_pub, expires_at FROM group_v2_inbox_batches
 WHERE settlement_due_at <= $1 ORDER BY settlement_due_at, batch_id LIMIT $2 FOR UPDATE SKIP LOCKED)";
constexpr std::string_view kClearDueSQL =
    "UPDATE group_v2_inbox_batches SET settlement_due_at = NULL WHERE batch_id = $1";
// State is kept per body and recipient, so the join reads it for the recipients this batch names.
// The "C" collation gives byte order whatever the database locale, which the flush needs because
// it compares this list, order included, with the stored one.
constexpr std::string_view kBatchTerminalsSQL = R"(SELECT m.recipient_token, r.state
  FROM group_v2_inbox_batch_recipient_refs m
  JOIN group_v2_inbox_recipient_refs r ON r.body_id = m.body_id AND r.recipient_token = m.recipient_token
 WHERE m.batch_id = $1 AND r.state <> 'pending'
 ORDER BY m.recipient_token COLLATE "C")";
// The JSON is a jsonb column, which does not keep the original text, so the hash beside it has to
// be checked against the decoded value and not against this text.
constexpr std::string_view kHighestSettlementSQL =
    R"(SELECT settlement_seq, settlement_json::text, settlement_hash FROM group_v2_inbox_settlement_outbox
 WHERE batch_id = $1 ORDER BY settlement_seq DESC LIMIT 1 FOR UPDATE)";
// $9 is the build time and also next_attempt_at, so a new row is due at once and the claim that
// built it can lease it in the same transaction.
constexpr std::string_view kInsertSettlementSQL = R"(INSERT INTO group_v2_inbox_settlement_outbox
  (batch_id, settlement_seq, home_node_id, home_server_pub, inbox_node_id, settlement_hash, settlement_json,
   expires_at, state, attempt_count, next_attempt_at, created_at, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, 'pending', 0, $9, $9, $9))";
// A row is free when it is pending and due, or when its lease has run out, which is how work comes
// back from a dispatcher that never reported. Both bounds include the present: a lease ending at
// 1000 can be claimed again at 1000.
constexpr std::string_view kSelectClaimableSQL =
    R"(SELECT batch_id, settlement_seq, home_node_id, home_server_pub, settlement_json::text, settlement_hash
  FROM group_v2_inbox_settlement_outbox
 WHERE expires_at > $1
   AND ((state = 'pending' AND next_attempt_at <= $1) OR (state = 'inflight' AND lease_until <= $1))
 ORDER BY next_attempt_at, created_at, batch_id, settlement_seq
 LIMIT $2 FOR UPDATE SKIP LOCKED)";
// No state test is needed here because the claim already holds the row lock from its select.
// attempt_count counts leases, not failures, and an empty holder is stored as NULL.
constexpr std::string_view kLeaseSQL = R"(UPDATE group_v2_inbox_settlement_outbox
   SET state = 'inflight', attempt_count = attempt_count + 1, lease_token = $3, lease_until = $4, updated_at = $5,
       lease_holder = NULLIF($6, '')
 WHERE batch_id = $1 AND settlement_seq = $2
RETURNING attempt_count)";
// A row that no longer verifies is parked for good (until the purge of its
// body) instead of failing every claim that selects it.
constexpr std::string_view kQuarantineSettlementSQL = R"(UPDATE group_v2_inbox_settlement_outbox
   SET state = 'pending', lease_token = NULL, lease_until = NULL, next_attempt_at = 9007199254740991,
       last_error_code = 'stored_settlement_invalid', updated_at = GREATEST(updated_at, $3)
 WHERE batch_id = $1 AND settlement_seq = $2 AND state <> 'delivered')";
// The state and token tests are the fence: once another claim has put in its own token, this
// changes no row and the caller learns that the lease is lost.
constexpr std::string_view kMarkDeliveredSQL = R"(UPDATE group_v2_inbox_settlement_outbox
   SET state = 'delivered', lease_token = NULL, lease_until = NULL, delivered_at = $4, updated_at = $4,
       last_error_code = ''
 WHERE batch_id = $1 AND settlement_seq = $2 AND state = 'inflight' AND lease_token = $3)";
// Fenced like the delivery. attempt_count is left alone, since the next lease raises it.
constexpr std::string_view kRetrySQL = R"(UPDATE group_v2_inbox_settlement_outbox
   SET state = 'pending', lease_token = NULL, lease_until = NULL, next_attempt_at = $5, updated_at = $4,
       last_error_code = $6
 WHERE batch_id = $1 AND settlement_seq = $2 AND state = 'inflight' AND lease_token = $3)";

// Rows parked as unreadable (due at the largest time) stay parked.
constexpr std::string_view kRetryReachableHomeSQL = R"(UPDATE group_v2_inbox_settlement_outbox
   SET next_attempt_at = $2, updated_at = GREATEST(updated_at, $2)
 WHERE home_node_id = $1 AND state = 'pending' AND next_attempt_at > $2 AND next_attempt_at < 9007199254740991)";

// This statement and the next take the holder id and the time in milliseconds as their two
// parameters.
const std::string kHandBackLeasesSQL = HandBackLeasesSQL("group_v2_inbox_settlement_outbox");
const std::string kTakeBackLeasesSQL = TakeBackLeasesSQL("group_v2_inbox_settlement_outbox");

constexpr std::string_view kStoredSettlementInvalid = "stored settlement";

// Takes 1 to 128 characters starting with a letter. Capitals are refused, so the caller lowers the
// code first: "Target_Unreachable" passes only as "target_unreachable", and "1code" fails on its
// first character.
bool ValidRetryCode(std::string_view code) {
  if (code.empty() || code.size() > 128 || code[0] < 'a' || code[0] > 'z') return false;
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Names an outbox row for the quarantine report, such as "<batch id>/2" for sequence 2.
std::string SettlementRowID(std::string_view batchID, int64_t seq) {
  return std::string(batchID) + "/" + std::to_string(seq);
}

}  // namespace

// Judged as of the moment it was built; any failure is the inconsistency.
Result<GroupDeliverySettlement> DecodeStoredInboxSettlement(std::string_view json, std::string_view storedHash,
                                                            std::string_view batchID, std::string_view inboxNodeID,
                                                            std::chrono::nanoseconds clockSkew) {
  GroupDeliverySettlement s;
  if (!unsea::DecodeStrictJSON(json, s)) return Fail(ErrGroupInboxLifecycleInconsistent);
  // The settlement's own settledAt serves as the present, so a row does not turn invalid merely by
  // waiting in the outbox. No Home is passed here; ClaimSettlementOutbox compares the Home with
  // the row's columns itself.
  if (!ValidateGroupDeliverySettlement(s, mesh::FromUnixMilli(s.settledAt), clockSkew, batchID, "", inboxNodeID)) {
    return Fail(ErrGroupInboxLifecycleInconsistent);
  }
  // The hash is computed again from the decoded value, so a change to either the JSON or the hash
  // column is noticed.
  auto hash = GroupDeliverySettlementHash(s);
  if (!hash || *hash != storedHash) return Fail(ErrGroupInboxLifecycleInconsistent);
  return s;
}

// Runs in the caller's transaction: the cleared markers and new settlements take effect together
// when the caller commits. The limit bounds the due batches looked at, while the result counts
// only the settlements inserted, so it can be smaller.
Result<int64_t> GroupInboxStore::FlushInboxSettlementsTx(const Context& ctx, pg::Tx& tx, int64_t nowMs, int limit) {
  pg::Rows due =
      QEL_TRY(tx.Query(ctx, kSelectDueBatchesSQL, {nowMs, limit}), "read due Group Inbox settlement batches");
  int64_t built = 0;
  for (int i = 0; i < due.Size(); ++i) {
    const pg::Row batch = due[i];
    const std::string batchID(batch.Text(0));
    // Cleared before any of the skips below, otherwise a batch with nothing to send would be
    // selected by every later claim. An error further down ends the claim before its commit, so
    // the marker is not lost.
    QEL_CHECK(tx.Exec(ctx, kClearDueSQL, {batchID}), "read due Group Inbox settlement batches");
    const int64_t batchExpiry = batch.Int(3);
    if (batchExpiry > unsea::kMaxSafeJSONInteger) return Fail(ErrBatchExpiresAt);
    // The settlement outlives its batch by the horizon, but not past the largest JSON-safe time: a
    // batch expiry of 9007199254740000 gives 9007199254740991.
    const int64_t settlementExpiry = GroupInboxHorizon(batchExpiry);
    // The expiry moment itself counts as expired, in step with the claim's expires_at > $1; a
    // settlement built now could not be leased.
    if (nowMs >= settlementExpiry) continue;

    pg::Rows terminals = QEL_TRY(tx.Query(ctx, kBatchTerminalsSQL, {batchID}), "read Group Inbox batch terminals");
    // With all recipients still pending, as right after a batch is accepted, there is nothing to
    // report.
    if (terminals.Empty()) continue;
    std::vector<GroupDeliveryTerminalRecipient> list;
    for (int j = 0; j < terminals.Size(); ++j) {
      list.push_back({std::string(terminals[j].Text(0)), std::string(terminals[j].Text(1))});
    }

    pg::Rows highest = QEL_TRY(tx.Query(ctx, kHighestSettlementSQL, {batchID}), "read Group Inbox settlement");
    // Stays 0 when the batch has no settlement yet, which makes the first one number 1.
    int64_t seq = 0;
    if (!highest.Empty()) {
      seq = highest[0].Int(0);
      auto stored =
          DecodeStoredInboxSettlement(highest[0].Text(1), highest[0].Text(2), batchID, inbox_.NodeID(), clockSkew_);
      if (stored) {
        // Each settlement carries the full list, so an equal list tells the Home nothing new. A
        // batch can become due without a change, for example when a duplicate of it arrives.
        if (stored->terminalRecipients == list) continue;
      } else {
        // Unreadable: set aside, and the next sequence carries the list.
        QEL_CHECK(tx.Exec(ctx, kQuarantineSettlementSQL, {batchID, seq, nowMs}), "quarantine Group Inbox settlement");
        Quarantine(kStoredSettlementInvalid, SettlementRowID(batchID, seq), stored.error());
      }
      // Leaves room for seq + 1: the highest stored sequence that can be followed is
      // 9007199254740990. The number comes from the column, so the check also holds when the JSON
      // was unreadable.
      if (seq > unsea::kMaxSafeJSONInteger - 1) return Fail(ErrGroupInboxLifecycleInconsistent);
    }
    GroupDeliverySettlementPayload payload;
    payload.batchId = batchID;
    payload.homeNodeId = std::string(batch.Text(1));
    payload.settlementSeq = static_cast<uint64_t>(seq + 1);
    payload.terminalRecipients = std::move(list);
    // Becomes the time at which DecodeStoredInboxSettlement later judges the stored row.
    payload.settledAt = nowMs;
    payload.expiresAt = settlementExpiry;
    GroupDeliverySettlement settlement =
        QEL_TRY(NewGroupDeliverySettlement(inbox_, payload), "enqueue Group Inbox settlement");
    const std::string hash = QEL_TRY(GroupDeliverySettlementHash(settlement), "enqueue Group Inbox settlement");
    const std::string json = QEL_TRY(base::EncodeJSON(settlement), "enqueue Group Inbox settlement");
    QEL_CHECK(
        tx.Exec(ctx, kInsertSettlementSQL,
                {batchID, seq + 1, batch.Text(1), batch.Text(2), inbox_.NodeID(), hash, json, settlementExpiry, nowMs}),
        "enqueue Group Inbox settlement");
    ++built;
  }
  return built;
}

// Builds what is due and leases what is ready in one transaction, then hands the items out.
// Arguments are checked before the transaction opens, and rows that fail verification are set
// aside, so fewer items than the limit may come back while more are waiting.
Result<std::vector<GroupSettlementOutboxItem>> GroupInboxStore::ClaimSettlementOutbox(const Context& ctx,
                                                                                      mesh::MeshTime now,
                                                                                      std::chrono::nanoseconds lease,
                                                                                      int limit) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  if (lease <= std::chrono::nanoseconds::zero() || lease > kGroupSettlementMaxLease) {
    return Fail(ErrGroupSettlementLease);
  }
  // Zero asks for the default; negative values fall through to the range check and are refused.
  if (limit == 0) limit = kGroupSettlementClaimDefaultLimit;
  if (limit < 1 || limit > kGroupSettlementClaimMaxLimit) return Fail(ErrGroupSettlementClaimLimit);
  // One instant serves the flush, the selection and the lease. A settlement inserted at nowMs is
  // therefore already due when the select compares it with nowMs.
  const mesh::MeshTime at = NowOr(now);
  const int64_t nowMs = mesh::UnixMilli(at);
  const int64_t leaseUntilMs = mesh::UnixMilli(at + lease);
  // Leases are stored in whole milliseconds, so one of 10 microseconds can round to an end equal
  // to its start. It is refused, as it would have run out the moment it was given.
  if (!IsJSONSafeMillis(nowMs) || leaseUntilMs <= nowMs || leaseUntilMs > unsea::kMaxSafeJSONInteger) {
    return Fail(ErrGroupSettlementLeaseTime);
  }

  const std::string holder = leaseHolder_ ? leaseHolder_->Held(ctx) : std::string();
  pg::Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin Group settlement outbox claim");
  // Must come before the select so that settlements built here can be leased by this same claim.
  // The limit applies to each step separately.
  QEL_CHECK(FlushInboxSettlementsTx(ctx, tx, nowMs, limit));
  pg::Rows rows = QEL_TRY(tx.Query(ctx, kSelectClaimableSQL, {nowMs, limit}), "select Group settlement outbox");
  std::vector<GroupSettlementOutboxItem> items;
  for (int i = 0; i < rows.Size(); ++i) {
    const pg::Row row = rows[i];
    GroupSettlementOutboxItem item;
    item.batchID = std::string(row.Text(0));
    const int64_t seq = row.Int(1);
    item.homeNodeID = std::string(row.Text(2));
    item.homeServerPub = std::string(row.Text(3));
    item.settlementHash = std::string(row.Text(5));
    auto settlement =
        DecodeStoredInboxSettlement(row.Text(4), item.settlementHash, item.batchID, inbox_.NodeID(), clockSkew_);
    // Decoding tied the settlement to the batch and this Inbox. The row's Home node id must also
    // fit its server key and match the signed Home, and the settlement must carry this Inbox's
    // present server key.
    if (settlement && (!unsea::ValidateNodeID(item.homeNodeID, item.homeServerPub) ||
                       settlement->homeNodeId != item.homeNodeID || settlement->inboxServerPub != inbox_.ServerPub())) {
      // Turned into an error so that both kinds of mismatch take the one quarantine path below.
      settlement = Fail(ErrGroupInboxLifecycleInconsistent);
    }
    if (!settlement) {
      QEL_CHECK(tx.Exec(ctx, kQuarantineSettlementSQL, {item.batchID, seq, nowMs}), "lease Group settlement outbox");
      Quarantine(kStoredSettlementInvalid, SettlementRowID(item.batchID, seq), settlement.error());
      continue;
    }
    item.settlement = std::move(*settlement);
    // A new token for each lease, so whoever held the row earlier can no longer finish it.
    item.leaseToken = QEL_TRY(base::RandomToken(*random_, 16), "generate Group settlement lease token");
    pg::Rows leased =
        QEL_TRY(tx.Query(ctx, kLeaseSQL, {item.batchID, seq, item.leaseToken, leaseUntilMs, nowMs, holder}),
                "lease Group settlement outbox");
    // The row has been locked since the select, so a missing update means the table is
    // inconsistent, and the whole claim is given up.
    if (leased.Empty()) return Fail(ErrGroupInboxLifecycleInconsistent);
    item.attemptCount = leased[0].Int(0);
    item.leaseUntil = leaseUntilMs;
    items.push_back(std::move(item));
  }
  // Items are returned only after this succeeds, so the dispatcher never sends under a lease the
  // database did not keep.
  QEL_CHECK(tx.Commit(ctx), "commit Group settlement outbox claim");
  return items;
}

// The absent retry code selects the delivery path in FinishSettlementLease, which then leaves
// nextAttempt unused.
Status GroupInboxStore::MarkClaimedSettlementDelivered(const Context& ctx, std::string_view batchID,
                                                       uint64_t settlementSeq, std::string_view leaseToken,
                                                       mesh::MeshTime now) {
  return FinishSettlementLease(ctx, batchID, settlementSeq, leaseToken, std::nullopt, {}, now);
}

Status GroupInboxStore::RetryClaimedSettlement(const Context& ctx, std::string_view batchID, uint64_t settlementSeq,
                                               std::string_view leaseToken, std::string_view errorCode,
                                               mesh::MeshTime nextAttempt, mesh::MeshTime now) {
  return FinishSettlementLease(ctx, batchID, settlementSeq, leaseToken, std::string(errorCode), nextAttempt, now);
}

// Moves only pending rows whose time lies ahead; leased rows and rows already due stay as they are
// and are not counted in the result.
Result<int64_t> GroupInboxStore::RetryReachableHome(const Context& ctx, std::string_view homeNodeID,
                                                    mesh::MeshTime now) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  return QEL_TRY(db_->Exec(ctx, kRetryReachableHomeSQL, {homeNodeID, mesh::UnixMilli(NowOr(now))}),
                 "retry reachable Group settlement Home");
}

Result<int64_t> GroupInboxStore::HandBackSettlementLeases(const Context& ctx, mesh::MeshTime now) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  // Without a holder this store's leases carry no name to find them by, so there is nothing to
  // hand back.
  if (!leaseHolder_) return int64_t{0};
  return QEL_TRY(db_->Exec(ctx, kHandBackLeasesSQL, {leaseHolder_->id(), mesh::UnixMilli(NowOr(now))}),
                 "hand back Group settlement leases");
}

Result<int64_t> GroupInboxStore::TakeBackSettlementLeases(const Context& ctx, mesh::MeshTime now) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  // Unlike the hand-back, this also runs without a holder, passing an empty id.
  const std::string self = leaseHolder_ ? leaseHolder_->id() : std::string();
  return QEL_TRY(db_->Exec(ctx, kTakeBackLeasesSQL, {self, mesh::UnixMilli(NowOr(now))}),
                 "take back Group settlement leases");
}

// Common end of a lease: a retry code puts the row back to pending at nextAttempt, no code marks
// it delivered. Unlike the claim, it requires the caller to give the time.
Status GroupInboxStore::FinishSettlementLease(const Context& ctx, std::string_view batchIDIn, uint64_t settlementSeq,
                                              std::string_view leaseToken, const std::optional<std::string>& retryCode,
                                              mesh::MeshTime nextAttempt, mesh::MeshTime now) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  const std::string batchID = mesh::TrimLower(batchIDIn);
  // The token is trimmed only for this emptiness test; the statements compare it exactly as
  // passed.
  if (!mesh::IsLowerHex64(batchID) || !IsPositiveJSONSafeUint(settlementSeq) || base::TrimSpace(leaseToken).empty()) {
    return Fail(ErrGroupSettlementLeaseIdentity);
  }
  const mesh::MeshTime unset{};
  std::string code;
  if (retryCode) {
    if (nextAttempt == unset) return Fail(ErrGroupSettlementRetryTimeRequired);
    // A retry at exactly now is allowed; only an earlier one is refused.
    if (now == unset || now > nextAttempt) return Fail(ErrGroupSettlementRetryBeforeDecision);
    code = mesh::TrimLower(*retryCode);
    if (!ValidRetryCode(code)) return Fail(ErrGroupSettlementRetryCode);
  }
  if (now == unset || (retryCode && nextAttempt == unset)) return Fail(ErrGroupSettlementCompletionTimeRequired);
  const int64_t nowMs = mesh::UnixMilli(now);
  // A delivery has no next attempt; its 0 passes the range check and is not sent to the database.
  const int64_t nextMs = retryCode ? mesh::UnixMilli(nextAttempt) : 0;
  if (!IsJSONSafeMillis(nowMs) || !IsJSONSafeMillis(nextMs)) return Fail(ErrGroupSettlementCompletionTime);
  const int64_t seq = static_cast<int64_t>(settlementSeq);
  const int64_t changed = retryCode
                              ? QEL_TRY(db_->Exec(ctx, kRetrySQL, {batchID, seq, leaseToken, nowMs, nextMs, code}),
                                        "finish Group settlement outbox lease")
                              : QEL_TRY(db_->Exec(ctx, kMarkDeliveredSQL, {batchID, seq, leaseToken, nowMs}),
                                        "finish Group settlement outbox lease");
  // No row matched: the token was replaced, or the row is already finished, handed back or
  // unknown. The lease's end time is not tested, so a late report still counts until another claim
  // takes the row.
  if (changed != 1) return Fail(ErrGroupInboxSettlementLeaseLost);
  return base::Ok();
}

}  // namespace qel::groupv2
