/*
 * Holds the transaction steps that end a delivery, together with the store's construction, its
 * record of quarantined rows and small text helpers. A row read by ScanInboxDeliveryBinding is
 * checked against the state its table may hold, then TerminalizeInboxDeliveryRefTx swaps the live
 * ref for a tombstone. FinalizeInboxBodyLifecycleTx must run after that swap, because it passes
 * over a recipient that still has a live ref and decides the others from their tombstones. It then
 * schedules settlements and clears the ciphertext once no recipient is pending. The steps run on
 * the caller's transaction and report inconsistency as an error, so the caller has to roll back
 * what was already written.
 */
#include "qel/groupv2/inbox/inbox_store.hpp"

#include <algorithm>
#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/base/log.hpp"
#include "qel/db/migrate.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Context;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// The batches are found through their recipient mappings (indexed by body)
// and taken by key: batches have no index of their own by body, and every
// batch holds at least one mapping of its own body, so a scan of every
// batch the Inbox keeps would find no more.
constexpr std::string_view kEnqueueSettlementsSQL = R"(UPDATE group_v2_inbox_batches b
   SET settlement_due_at = COALESCE(b.settlement_due_at, $2)
 WHERE b.batch_id = ANY (ARRAY(
         SELECT DISTINCT m.batch_id FROM group_v2_inbox_batch_recipient_refs m
          WHERE m.body_id = $1
            AND ($3::jsonb IS NULL OR m.recipient_token IN (SELECT jsonb_array_elements_text($3::jsonb)))))
   AND b.body_id = $1)";

// The values are bound by position in TerminalizeInboxDeliveryRefTx, so the column list and that
// parameter list must change together.
constexpr std::string_view kInsertTombstoneSQL = R"(INSERT INTO group_v2_inbox_ack_tombstones
  (delivery_id, body_id, recipient_token, owner_pub, device_id, group_id, group_seq, message_id, ciphertext_hash,
   terminal_state, terminal_at, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12))";
constexpr std::string_view kDeleteRefSQL = "DELETE FROM group_v2_inbox_delivery_refs WHERE delivery_id = $1";

// A null $2 selects every recipient of the body. Rows are locked in byte order, whatever the
// database's locale, so that transactions locking overlapping recipients of one body take them in
// the same order.
constexpr std::string_view kLockRecipientsSQL = R"(SELECT recipient_token, state FROM group_v2_inbox_recipient_refs
 WHERE body_id = $1 AND ($2::jsonb IS NULL OR recipient_token IN (SELECT jsonb_array_elements_text($2::jsonb)))
 ORDER BY recipient_token COLLATE "C"
 FOR UPDATE)";
// Gives one row per token, read by index in FinalizeInboxBodyLifecycleTx: token, live ref present,
// tombstone count, any processed, any revoked, any state outside the known three. A new terminal
// state has to be added here and in IsTerminalState alike.
constexpr std::string_view kRecipientDeliveryStateSQL = R"(SELECT r.tok,
       EXISTS (SELECT 1 FROM group_v2_inbox_delivery_refs d WHERE d.body_id = $1 AND d.recipient_token = r.tok),
       (SELECT count(*) FROM group_v2_inbox_ack_tombstones t WHERE t.body_id = $1 AND t.recipient_token = r.tok),
       EXISTS (SELECT 1 FROM group_v2_inbox_ack_tombstones t
                WHERE t.body_id = $1 AND t.recipient_token = r.tok AND t.terminal_state = 'processed'),
       EXISTS (SELECT 1 FROM group_v2_inbox_ack_tombstones t
                WHERE t.body_id = $1 AND t.recipient_token = r.tok AND t.terminal_state = 'revoked'),
       EXISTS (SELECT 1 FROM group_v2_inbox_ack_tombstones t
                WHERE t.body_id = $1 AND t.recipient_token = r.tok
                  AND t.terminal_state NOT IN ('processed', 'revoked', 'expired'))
  FROM jsonb_array_elements_text($2::jsonb) AS r(tok)
 ORDER BY r.tok COLLATE "C")";
// The pending guard leaves settled recipients untouched, so the row count falls short of the
// number of tokens if one was no longer pending; the caller treats that as an inconsistency.
constexpr std::string_view kTerminalizeRecipientsSQL = R"(UPDATE group_v2_inbox_recipient_refs r
   SET state = v.state, terminal_at = $3, updated_at = $3
  FROM jsonb_to_recordset($2::jsonb) AS v(token text, state text)
 WHERE r.body_id = $1 AND r.recipient_token = v.token AND r.state = 'pending')";
// Locked in a statement of its own before "no recipient pending" is read:
// a recipient an acceptance committed while this one waited for the row is
// then seen, and a serializable transaction whose snapshot predates that
// acceptance fails here (the acceptance wrote the row) and runs again.
constexpr std::string_view kLockLiveBodySQL =
    "SELECT 1 FROM group_v2_inbox_bodies WHERE body_id = $1 AND ciphertext IS NOT NULL FOR UPDATE";
// The pending check covers all recipients of the body, not only those the caller named. The row
// itself stays, with the ciphertext nulled and the time noted.
constexpr std::string_view kReleaseBodySQL = R"(UPDATE group_v2_inbox_bodies
   SET ciphertext = NULL, body_cleared_at = $2
 WHERE body_id = $1 AND ciphertext IS NOT NULL
   AND NOT EXISTS (SELECT 1 FROM group_v2_inbox_recipient_refs WHERE body_id = $1 AND state = 'pending'))";

bool IsTerminalState(std::string_view s) { return s == "processed" || s == "revoked" || s == "expired"; }

}  // namespace

std::string_view GroupInboxAcceptDispositionToWire(GroupInboxAcceptDisposition d) {
  switch (d) {
    case GroupInboxAcceptDisposition::kAccepted: return "accepted";
    case GroupInboxAcceptDisposition::kDuplicate: return "duplicate";
    case GroupInboxAcceptDisposition::kConflict: return "conflict";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}

std::string_view GroupDeliveryAckItemStatusToWire(GroupDeliveryAckItemStatus s) {
  switch (s) {
    case GroupDeliveryAckItemStatus::kProcessed: return "processed";
    case GroupDeliveryAckItemStatus::kAlreadyProcessed: return "already_processed";
    case GroupDeliveryAckItemStatus::kAlreadyRevoked: return "already_revoked";
    case GroupDeliveryAckItemStatus::kAlreadyExpired: return "already_expired";
  }
  return "";
}

int64_t GroupInboxHorizon(int64_t expiresAt) {
  // Compared by subtraction, because adding the horizon to a very large expiry could overflow. An
  // expiry of 1000000000000 gives 1003024000000; one less than a horizon below the limit is capped
  // at the limit.
  if (expiresAt > unsea::kMaxSafeJSONInteger - kGroupInboxTerminalHorizonMs) return unsea::kMaxSafeJSONInteger;
  return expiresAt + kGroupInboxTerminalHorizonMs;
}

std::string GroupInboxLockKey(std::string_view prefix, std::string_view id) {
  std::string key(prefix);
  // The separator keeps different pairs apart: without it, "ab" with "c" and "a" with "bc" would
  // share one lock.
  key.push_back('\x1f');
  key.append(id);
  return key;
}

// An empty list gives "[]", which as a SQL filter matches nothing. Callers that mean "no filter"
// must pass a null parameter instead.
std::string GroupInboxJSONTextArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out += base::JSONString(values[i]);
  }
  out.push_back(']');
  return out;
}

Result<GroupInboxStore> GroupInboxStore::Create(std::shared_ptr<pg::Pool> db, unsea::SigningIdentity inbox,
                                                std::chrono::nanoseconds clockSkew, GroupInboxStoreOptions options) {
  if (!db) return Fail(db::ErrDBNotInitialized);
  if (auto st = unsea::ValidateNodeID(inbox.NodeID(), inbox.ServerPub()); !st) {
    return Fail(WrapCoded(ErrGroupInboxSigningIdentity, st.error()));
  }
  GroupInboxStore store;
  store.db_ = std::move(db);
  store.inbox_ = std::move(inbox);
  store.clockSkew_ = GroupClockSkew(clockSkew);
  store.clock_ = options.clock ? std::move(options.clock) : base::DefaultClock();
  store.random_ = options.random ? std::move(options.random) : base::DefaultRandom();
  store.onSettlementsDue_ = std::move(options.onSettlementsDue);
  store.leaseHolder_ = std::move(options.leaseHolder);
  store.bounds_ = options.bounds;
  // Held through a shared pointer because a mutex and an atomic cannot be moved, while the store
  // is returned by value.
  store.quarantine_ = std::make_shared<QuarantineState>();
  return store;
}

mesh::MeshTime GroupInboxStore::NowOr(mesh::MeshTime now) const { return GroupNowOr(now, *clock_); }

// The pointer is null in a store that has been moved from, which reports 0.
int64_t GroupInboxStore::QuarantinedRows() const { return quarantine_ ? quarantine_->count.load() : 0; }

void GroupInboxStore::Quarantine(std::string_view kind, std::string_view id, const base::Error& why) {
  std::string key = std::string(kind) + ":" + std::string(id);
  {
    std::lock_guard<std::mutex> lock(quarantine_->mu);
    // Only the first failure of a row goes on to be counted and logged: a row that fails in three
    // syncs adds 1, not 3. Logging happens after the lock is released.
    if (!quarantine_->seen.insert(key).second) return;
  }
  quarantine_->count.fetch_add(1);
  base::Logf("Group Inbox quarantined stored {} {}: {}", kind, id, why.Text());
}

namespace {

pg::Params EnqueueSettlementsParams(std::string_view bodyID, int64_t nowMs, const std::vector<std::string>& tokens) {
  // No tokens become a SQL null, which selects every batch of the body.
  pg::Param list = tokens.empty() ? pg::Param() : pg::Param(GroupInboxJSONTextArray(tokens));
  return {bodyID, nowMs + kGroupInboxSettlementDelayMs, list};
}

}  // namespace

Result<int64_t> EnqueueInboxSettlementsTx(const Context& ctx, pg::Execer& tx, std::string_view bodyID, int64_t nowMs,
                                          const std::vector<std::string>& tokens) {
  // The count includes batches that were already due, since the update matches them too but keeps
  // their time. Scheduled at 5000 and again at 5050, a batch stays due at 5100.
  return QEL_TRY(tx.Exec(ctx, kEnqueueSettlementsSQL, EnqueueSettlementsParams(bodyID, nowMs, tokens)),
                 "schedule Group Inbox settlement");
}

pg::Queued QueueInboxSettlements(pg::Tx& tx, std::string_view bodyID, int64_t nowMs,
                                 const std::vector<std::string>& tokens) {
  return tx.Queue(kEnqueueSettlementsSQL, EnqueueSettlementsParams(bodyID, nowMs, tokens));
}

Result<InboxDeliveryBinding> ScanInboxDeliveryBinding(const pg::Row& row, bool tombstone) {
  InboxDeliveryBinding b;
  b.deliveryID = std::string(row.Text(0));
  b.bodyID = std::string(row.Text(1));
  b.recipientToken = std::string(row.Text(2));
  b.ownerPub = std::string(row.Text(3));
  b.deviceID = std::string(row.Text(4));
  b.groupID = std::string(row.Text(5));
  const int64_t seq = row.Int(6);
  b.messageID = std::string(row.Text(7));
  b.ciphertextHash = std::string(row.Text(8));
  b.state = std::string(row.Text(9));
  b.terminalAt = row.Int(10);
  b.bodyExpiresAt = row.Int(11);
  // Column 12 is read for live refs only.
  b.bodyCleared = tombstone ? false : row.Bool(12);
  b.tombstone = tombstone;
  // Checked while still signed, as a negative value would turn into a huge unsigned sequence.
  if (seq < 1) return Fail(ErrGroupInboxLifecycleInconsistent);
  b.groupSeq = static_cast<uint64_t>(seq);
  if (tombstone ? !IsTerminalState(b.state) : b.state != "pending") return Fail(ErrGroupInboxLifecycleInconsistent);
  return b;
}

Status TerminalizeInboxDeliveryRefTx(const Context& ctx, pg::Execer& tx, std::string_view state, int64_t nowMs,
                                     const InboxDeliveryBinding& b) {
  if (!IsTerminalState(state)) return Fail(ErrGroupInboxLifecycleInconsistent);
  if (!IsJSONSafeMillis(b.bodyExpiresAt)) return Fail(ErrBatchExpiresAt);
  // The binding must come from a live ref: in one read from a tombstone this field is already the
  // tombstone's expiry, and the horizon would be added twice.
  const int64_t tombstoneExpiry = GroupInboxHorizon(b.bodyExpiresAt);
  // The end is exclusive, so a tombstone that would be expired at the moment it is written is
  // refused.
  if (nowMs >= tombstoneExpiry) return Fail(ErrGroupInboxFeedbackWindowEnded);
  QEL_CHECK(tx.Exec(ctx, kInsertTombstoneSQL,
                    {b.deliveryID, b.bodyID, b.recipientToken, b.ownerPub, b.deviceID, b.groupID, b.groupSeq,
                     b.messageID, b.ciphertextHash, state, nowMs, tombstoneExpiry}),
            "store Group Inbox ACK tombstone");
  const int64_t deleted =
      QEL_TRY(tx.Exec(ctx, kDeleteRefSQL, {b.deliveryID}), "delete terminal Group Inbox delivery ref");
  // Zero means the ref was already gone. The tombstone has been inserted by now, so the caller
  // must not commit after this error.
  if (deleted != 1) return Fail(ErrGroupInboxLifecycleInconsistent);
  return base::Ok();
}

Result<InboxFinalizeCounts> FinalizeInboxBodyLifecycleTx(const Context& ctx, pg::Execer& tx, std::string_view bodyID,
                                                         int64_t nowMs, const std::vector<std::string>& tokens) {
  InboxFinalizeCounts out;
  pg::Param filter = tokens.empty() ? pg::Param() : pg::Param(GroupInboxJSONTextArray(tokens));
  pg::Rows locked = QEL_TRY(tx.Query(ctx, kLockRecipientsSQL, {bodyID, filter}), "lock Group Inbox recipients");
  std::vector<std::string> pending;
  for (int i = 0; i < locked.Size(); ++i) {
    if (locked[i].Text(1) == "pending") pending.emplace_back(locked[i].Text(0));
  }
  std::vector<std::string> decidedTokens;
  std::string decided = "[";
  if (!pending.empty()) {
    pg::Rows rows = QEL_TRY(tx.Query(ctx, kRecipientDeliveryStateSQL, {bodyID, GroupInboxJSONTextArray(pending)}),
                            "lock Group Inbox recipients");
    for (int i = 0; i < rows.Size(); ++i) {
      const pg::Row r = rows[i];
      if (r.Bool(1)) continue;  // a device delivery is still live
      // With no live ref left, there must be at least one tombstone, and each must be in a known
      // state; otherwise no outcome can be derived.
      if (r.Int(2) == 0 || r.Bool(5)) return Fail(ErrGroupInboxLifecycleInconsistent);
      // One device is enough to decide, in the order processed, revoked, expired. A recipient with
      // one revoked and one processed device counts as processed; expired remains only when all
      // its deliveries expired.
      const char* state = r.Bool(3) ? "processed" : r.Bool(4) ? "revoked" : "expired";
      if (!decidedTokens.empty()) decided.push_back(',');
      decided += fmt::format(R"({{"token":{},"state":"{}"}})", base::JSONString(r.Text(0)), state);
      decidedTokens.emplace_back(r.Text(0));
    }
  }
  decided.push_back(']');
  if (!decidedTokens.empty()) {
    const int64_t updated = QEL_TRY(tx.Exec(ctx, kTerminalizeRecipientsSQL, {bodyID, decided, nowMs}),
                                    "terminalize Group Inbox recipients");
    if (updated != static_cast<int64_t>(decidedTokens.size())) return Fail(ErrGroupInboxLifecycleInconsistent);
    out.terminalRecipients = updated;
    // The list cannot be empty here, which matters because an empty one would schedule every batch
    // of the body.
    out.settlementsEnqueued = QEL_TRY(EnqueueInboxSettlementsTx(ctx, tx, bodyID, nowMs, decidedTokens));
  }
  // Runs even if nothing was decided in this call, so a body whose recipients were all settled
  // earlier can still be released.
  pg::Rows live = QEL_TRY(tx.Query(ctx, kLockLiveBodySQL, {bodyID}), "release Group Inbox shared ciphertext");
  if (live.Empty()) return out;
  out.bodiesReleased = QEL_TRY(tx.Exec(ctx, kReleaseBodySQL, {bodyID, nowMs}), "release Group Inbox shared ciphertext");
  return out;
}

}  // namespace qel::groupv2
