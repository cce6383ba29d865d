/*
 * Carries out the row-level steps of Home delivery on PostgreSQL, run on a connection or
 * transaction the caller passes in; nothing here commits or rolls back. A planned batch is
 * inserted with its route refs, then gets an outbox row for its target Inbox, and gives up its
 * body when the message is released. The states are kept in step by SQL: once refs move or are
 * retired, an open outbox row whose batch has no pending or durable ref left becomes superseded.
 * Stored batches are checked against their own id and columns on the way out, so a mismatch
 * surfaces as an error.
 */
#include "qel/groupv2/home/home_delivery_store.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/application_store.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// There is no ON CONFLICT clause here, unlike for the route refs, so a key clash fails the whole
// insert. $9 fills both created_at and updated_at.
constexpr std::string_view kInsertBatchSQL = R"(INSERT INTO group_v2_home_delivery_batches
  (batch_id, group_id, group_seq, home_node_id, home_server_pub, target_inbox_node_id, recipient_count, batch_json,
   state, durable_receipt_json, created_at, expires_at, durable_at, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, 'pending', NULL, $9, $10, NULL, $9))";
// A ref that already exists moves to the new batch only while it is still
// pending under the same verified route.
constexpr std::string_view kInsertRouteRefsSQL = R"(INSERT INTO group_v2_home_route_refs
  (group_id, group_seq, recipient_token, owner_pub, route_epoch, route_record_hash, inbox_node_id, batch_id, state,
   terminal_at, created_at, expires_at, updated_at)
SELECT $1, $2, r.token, r.owner, r.epoch, r.hash, $3, $4, 'pending', NULL, $5, $6, $5
  FROM jsonb_to_recordset($7::jsonb) AS r(token TEXT, owner TEXT, epoch BIGINT, hash TEXT)
ON CONFLICT (group_id, group_seq, recipient_token, route_epoch, inbox_node_id) DO UPDATE
   SET batch_id = EXCLUDED.batch_id,
       updated_at = GREATEST(group_v2_home_route_refs.updated_at, EXCLUDED.updated_at)
 WHERE group_v2_home_route_refs.state = 'pending'
   AND group_v2_home_route_refs.route_record_hash = EXCLUDED.route_record_hash)";
// Both outbox statements reach the outbox rows through the batches of the one
// message (by primary key), so their cost follows that message and not the
// relay's whole pending backlog, whatever the statistics say.
constexpr std::string_view kSupersedeRepackedSQL = R"(UPDATE group_v2_home_delivery_outbox o
   SET state = 'superseded', lease_token = NULL, lease_until = NULL, last_error_code = 'route_superseded',
       updated_at = GREATEST(o.updated_at, $3)
 WHERE o.batch_id = ANY (ARRAY(SELECT b.batch_id FROM group_v2_home_delivery_batches b
                                WHERE b.group_id = $1 AND b.group_seq = $2))
   AND o.state IN ('pending', 'inflight')
   AND NOT EXISTS (SELECT 1 FROM group_v2_home_route_refs r
                    WHERE r.batch_id = o.batch_id AND r.state IN ('pending', 'durable')))";
// The lower refs are reached through the batch's own message (by key), so
// that a plan made on stale statistics still reads that message's refs and
// not every active ref the relay holds.
constexpr std::string_view kSupersedeLowerRefsSQL = R"(UPDATE group_v2_home_route_refs lo
   SET state = 'superseded', terminal_at = GREATEST($2, lo.created_at), updated_at = GREATEST($2, lo.updated_at)
  FROM group_v2_home_route_refs hi
 WHERE hi.batch_id = $1
   AND lo.group_id = (SELECT b.group_id FROM group_v2_home_delivery_batches b WHERE b.batch_id = $1)
   AND lo.group_seq = (SELECT b.group_seq FROM group_v2_home_delivery_batches b WHERE b.batch_id = $1)
   AND lo.group_id = hi.group_id AND lo.group_seq = hi.group_seq
   AND lo.recipient_token = hi.recipient_token AND lo.route_epoch < hi.route_epoch
   AND lo.state IN ('pending', 'durable'))";
// Every route ref of a batch belongs to the batch's own message, so "the
// messages that have route refs in the batch" is the batch's message when it
// has any route ref left, and none otherwise.
constexpr std::string_view kSupersedeLowerOutboxSQL = R"(UPDATE group_v2_home_delivery_outbox o
   SET state = 'superseded', lease_token = NULL, lease_until = NULL, last_error_code = 'route_superseded',
       updated_at = GREATEST(o.updated_at, $2)
 WHERE o.batch_id = ANY (ARRAY(SELECT b.batch_id
                                 FROM group_v2_home_delivery_batches self
                                 JOIN group_v2_home_delivery_batches b
                                   ON b.group_id = self.group_id AND b.group_seq = self.group_seq
                                WHERE self.batch_id = $1 AND b.batch_id <> $1
                                  AND EXISTS (SELECT 1 FROM group_v2_home_route_refs WHERE batch_id = $1)))
   AND o.state IN ('pending', 'inflight')
   AND NOT EXISTS (SELECT 1 FROM group_v2_home_route_refs r
                    WHERE r.batch_id = o.batch_id AND r.state IN ('pending', 'durable')))";
// StoredHomeDeliveryBatchFromRows reads these columns by position, 0 to 11, so a change of order
// here must be made there too.
constexpr std::string_view kReadBatchSQL = R"(SELECT batch_id, group_id, group_seq, home_node_id, home_server_pub,
  target_inbox_node_id, recipient_count, expires_at, batch_json::text, state, durable_receipt_json::text,
  body_cleared_at
  FROM group_v2_home_delivery_batches WHERE batch_id = $1 FOR UPDATE)";
// The row lock keeps the batch state from changing between this read and the outbox write that is
// derived from it.
constexpr std::string_view kReadBatchForOutboxSQL =
    "SELECT state, target_inbox_node_id, created_at, expires_at, durable_at FROM group_v2_home_delivery_batches "
    "WHERE batch_id = $1 FOR UPDATE";
// DO NOTHING keeps an existing row with its attempt count and lease untouched. GREATEST holds
// updated_at at or above created_at when the caller's clock is behind: now 900 and created 1000
// give 1000.
constexpr std::string_view kInsertOutboxSQL = R"(INSERT INTO group_v2_home_delivery_outbox
  (batch_id, target_inbox_node_id, target_inbox_server_pub, target_inbox_base_url, state, attempt_count,
   next_attempt_at, lease_token, lease_until, last_error_code, created_at, expires_at, delivered_at, updated_at)
VALUES ($1, $2, $3, $4, $5, 0, $6::bigint, NULL, NULL, '', $7::bigint, $8, $9, GREATEST($6::bigint, $7::bigint))
ON CONFLICT (batch_id) DO NOTHING)";
constexpr std::string_view kReadOutboxIdentitySQL =
    "SELECT target_inbox_node_id, target_inbox_server_pub FROM group_v2_home_delivery_outbox WHERE batch_id = $1 "
    "FOR UPDATE";
// The state test makes this a no-op on a row already delivered, so its first delivered_at survives
// repeated calls.
constexpr std::string_view kReconcileDurableSQL = R"(UPDATE group_v2_home_delivery_outbox
   SET state = 'delivered', lease_token = NULL, lease_until = NULL, delivered_at = $2, last_error_code = '',
       updated_at = GREATEST(updated_at, $3)
 WHERE batch_id = $1 AND state <> 'delivered')";
// A delivered row is left out on purpose: expiry must not overwrite a delivery that was already
// recorded. The last error code stays as it was.
constexpr std::string_view kReconcileExpiredSQL = R"(UPDATE group_v2_home_delivery_outbox
   SET state = 'expired', lease_token = NULL, lease_until = NULL, updated_at = GREATEST(updated_at, $2)
 WHERE batch_id = $1 AND state NOT IN ('delivered', 'expired'))";
// A release sets batch_json to NULL and body_cleared_at together, so the third count takes in a
// batch where either half is missing.
constexpr std::string_view kReleasedCountsSQL = R"(SELECT
  (SELECT count(*) FROM group_v2_message_recipients
    WHERE group_id = $1 AND group_seq = $2 AND state = 'pending'),
  (SELECT count(*) FROM group_v2_home_route_refs
    WHERE group_id = $1 AND group_seq = $2 AND state IN ('pending', 'durable')),
  (SELECT count(*) FROM group_v2_home_delivery_batches
    WHERE group_id = $1 AND group_seq = $2 AND (batch_json IS NOT NULL OR body_cleared_at IS NULL)))";
// COALESCE turns a missing hash into empty text, which the release reads as "no hash recorded
// yet".
constexpr std::string_view kReadBodyStateSQL =
    "SELECT ciphertext IS NULL, COALESCE(envelope_hash, ''), body_cleared_at FROM group_v2_messages "
    "WHERE group_id = $1 AND group_seq = $2 FOR UPDATE";
// The hash is stored by the same statement that drops the ciphertext, because it cannot be
// computed from the message afterwards. The ciphertext test makes the affected count 1 for a real
// release and 0 otherwise.
constexpr std::string_view kReleaseMessageSQL =
    "UPDATE group_v2_messages SET ciphertext = NULL, envelope_hash = $3, body_cleared_at = $4 "
    "WHERE group_id = $1 AND group_seq = $2 AND ciphertext IS NOT NULL";
// Batches cleared earlier keep their first clearing time. The time is never set before created_at,
// even if nowMs is lower.
constexpr std::string_view kReleaseBatchesSQL = R"(UPDATE group_v2_home_delivery_batches
   SET batch_json = NULL, body_cleared_at = GREATEST($3, created_at), updated_at = GREATEST($3, updated_at)
 WHERE group_id = $1 AND group_seq = $2 AND body_cleared_at IS NULL)";

}  // namespace

// These words are also written as literals in the SQL above, so both must change together.
std::string_view HomeDeliveryBatchStateToWire(HomeDeliveryBatchState s) {
  switch (s) {
    case HomeDeliveryBatchState::kPending: return "pending";
    case HomeDeliveryBatchState::kDurable: return "durable";
    case HomeDeliveryBatchState::kExpired: return "expired";
  }
  // Reached only by a value outside the enum; such a value has no wire form.
  return "";
}

// The match is exact and case-sensitive; an unknown word gives nullopt, which
// StoredHomeDeliveryBatchFromRows turns into an inconsistency error.
std::optional<HomeDeliveryBatchState> HomeDeliveryBatchStateFromWire(std::string_view text) {
  if (text == "pending") return HomeDeliveryBatchState::kPending;
  if (text == "durable") return HomeDeliveryBatchState::kDurable;
  if (text == "expired") return HomeDeliveryBatchState::kExpired;
  return std::nullopt;
}

Result<std::shared_ptr<HomeDeliveryStore>> HomeDeliveryStore::Create(std::shared_ptr<pg::Pool> db,
                                                                     unsea::SigningIdentity home,
                                                                     std::shared_ptr<mesh::dht::DHTRecordReader> routes,
                                                                     HomeDeliveryStoreOptions options) {
  if (!db) return Fail("db not initialized");
  // Signing an empty map under the probe domain shows at startup that the identity can really
  // sign, not just that its ids are filled. The signature is thrown away.
  if (home.NodeID().empty() || home.ServerPub().empty() ||
      !home.Sign(kHomeStoreProbeDomain, std::map<std::string, std::string>{})) {
    return Fail("Group V2 Home signing identity is required");
  }
  if (!routes) return Fail("Group V2 delivery route reader is required");
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<HomeDeliveryStore> store(new HomeDeliveryStore());
  store->db_ = std::move(db);
  store->home_ = std::move(home);
  store->routes_ = std::move(routes);
  store->clockSkew_ = GroupClockSkew(options.clockSkew);
  store->endpointPolicy_ = std::move(options.endpointPolicy);
  store->clock_ = options.clock ? std::move(options.clock) : base::DefaultClock();
  store->random_ = options.random ? std::move(options.random) : base::DefaultRandom();
  store->onPlanningDue_ = std::move(options.onPlanningDue);
  store->leaseHolder_ = std::move(options.leaseHolder);
  return store;
}

mesh::MeshTime HomeDeliveryStore::NowOr(mesh::MeshTime now) const { return GroupNowOr(now, *clock_); }

// Runs three statements whose order matters: the batch row, the refs that point to it, then the
// outbox rows of batches that lost their refs. A failure midway leaves the earlier writes in the
// transaction, so the caller has to roll back.
Result<StoredHomeDeliveryBatch> InsertHomeDeliveryBatchTx(const base::Context& ctx, pg::Execer& tx,
                                                          const GroupDeliveryBatch& batch, int64_t nowMs) {
  // The id is computed from the batch's content, which lets a later read recompute it and notice a
  // body that no longer fits its row.
  std::string batchID = QEL_TRY(GroupDeliveryBatchID(batch));
  std::string body = QEL_TRY(base::EncodeJSON(batch));
  const auto seq = static_cast<int64_t>(batch.groupSeq);
  const auto count = static_cast<int64_t>(batch.recipients.size());
  auto inserted = tx.Exec(ctx, kInsertBatchSQL,
                          {batchID, batch.groupId, seq, batch.homeNodeId, batch.homeServerPub, batch.targetInboxNodeId,
                           count, body, nowMs, batch.expiresAt});
  if (!inserted) return Fail(inserted.error().Wrap("insert Group V2 Home delivery batch"));
  // All refs travel as one JSON array parameter, so a batch of 100 recipients still costs one
  // statement. No recipients gives "[]" and inserts no refs.
  std::string refs = "[";
  for (const auto& r : batch.recipients) {
    // A size above 1 means an element already follows the opening bracket, so only the second and
    // later ones get a comma.
    if (refs.size() > 1) refs += ',';
    // Doubled braces are literal braces to fmt. Text goes through JSONString for quoting and
    // escaping, while the epoch stays a bare number for the BIGINT column.
    refs += fmt::format(R"({{"token":{},"owner":{},"epoch":{},"hash":{}}})", base::JSONString(r.recipientToken),
                        base::JSONString(r.ownerPub), r.routeEpoch, base::JSONString(r.routeRecordHash));
  }
  refs += ']';
  // A ref that fails the update's conditions, such as one already durable, stays with its old
  // batch without an error; the affected count is not checked.
  if (auto r = tx.Exec(ctx, kInsertRouteRefsSQL,
                       {batch.groupId, seq, batch.targetInboxNodeId, batchID, nowMs, batch.expiresAt, refs});
      !r) {
    return Fail(r.error().Wrap("insert Group V2 Home route refs"));
  }
  // Must follow the ref move, since it looks for batches with no active ref left. If an old batch
  // carried two recipients and both moved, its open outbox row is superseded; if only one moved,
  // the row stays.
  if (auto r = tx.Exec(ctx, kSupersedeRepackedSQL, {batch.groupId, seq, nowMs}); !r) {
    return Fail(r.error().Wrap("supersede repacked Group V2 Home outbox"));
  }
  // Built from the input instead of being read back; the receipt stays empty and bodyReleased
  // false, as in the row just inserted.
  StoredHomeDeliveryBatch out;
  out.batchID = std::move(batchID);
  out.batch = batch;
  out.recipientCount = static_cast<int>(count);
  out.state = HomeDeliveryBatchState::kPending;
  return out;
}

Result<StoredHomeDeliveryBatch> ReadStoredHomeDeliveryBatchTx(const base::Context& ctx, pg::Execer& tx,
                                                              std::string_view batchID) {
  return StoredHomeDeliveryBatchFromRows(tx.Query(ctx, kReadBatchSQL, {batchID}));
}

pg::Queued QueueReadStoredHomeDeliveryBatch(pg::Tx& tx, std::string_view batchID) {
  return tx.Queue(kReadBatchSQL, {batchID});
}

// Has two paths: a present body is decoded and checked against the columns, and a released one is
// replaced by the few fields the columns still hold. A failed query may be passed in directly; its
// error is wrapped here.
Result<StoredHomeDeliveryBatch> StoredHomeDeliveryBatchFromRows(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error().Wrap("read Group V2 Home delivery batch"));
  if (rows->Empty()) return Fail(ErrGroupNotFound);
  auto row = (*rows)[0];
  // Checked before the casts to uint64_t below, where -1 would turn into 18446744073709551615.
  if (row.Int(2) < 1) return Fail("stored Group V2 Home delivery batch sequence is invalid");
  StoredHomeDeliveryBatch out;
  out.batchID = std::string(row.Text(0));
  out.recipientCount = static_cast<int>(row.Int(6));
  auto state = HomeDeliveryBatchStateFromWire(row.Text(9));
  if (!state) return Fail(ErrHomeDeliveryInconsistent);
  out.state = *state;
  GroupDeliveryBatch& b = out.batch;
  if (!row.IsNull(8)) {
    QEL_CHECK(base::DecodeJSONStrict(row.Text(8), b), "decode Group V2 Home delivery batch");
    // The body must hash back to the id it is stored under; a body whose id cannot be computed is
    // refused as well.
    auto id = GroupDeliveryBatchID(b);
    if (!id || *id != out.batchID) return Fail("stored Group V2 Home delivery batchId mismatch");
    // The SQL selects and joins on the columns while the batch is taken from the body, so the two
    // must agree. A recipient_count of 3 beside a body with 2 recipients is refused.
    if (b.groupId != row.Text(1) || b.groupSeq != static_cast<uint64_t>(row.Int(2)) || b.homeNodeId != row.Text(3) ||
        b.homeServerPub != row.Text(4) || b.targetInboxNodeId != row.Text(5) ||
        static_cast<int64_t>(b.recipients.size()) != row.Int(6) || b.expiresAt != row.Int(7)) {
      return Fail("stored Group V2 Home delivery batch metadata mismatch");
    }
  } else {
    // A NULL body is valid only together with a clearing time; without one the body was lost, not
    // released.
    if (row.IsNull(11)) return Fail("stored Group V2 Home delivery batch body is missing");
    // The recipients list stays empty on this path, so code that needs the number must use
    // recipientCount.
    b.groupId = std::string(row.Text(1));
    b.groupSeq = static_cast<uint64_t>(row.Int(2));
    b.homeNodeId = std::string(row.Text(3));
    b.homeServerPub = std::string(row.Text(4));
    b.targetInboxNodeId = std::string(row.Text(5));
    b.expiresAt = row.Int(7);
  }
  // The receipt has its own column and outlives the body, so it is read on both paths.
  if (!row.IsNull(10)) {
    GroupInboxDurableReceipt receipt;
    QEL_CHECK(base::DecodeJSONStrict(row.Text(10), receipt), "decode Group Inbox durable receipt");
    out.receipt = std::move(receipt);
  }
  // Taken from the clearing time, not from the absence of a body.
  out.bodyReleased = !row.IsNull(11);
  return out;
}

namespace {

// After the lower refs statement: only refs it retired can leave another
// batch without an active ref, so the outbox is asked only then.
Status SupersedeUnroutedOutboxTx(const base::Context& ctx, pg::Execer& tx, Result<int64_t> retired,
                                 std::string_view batchID, int64_t nowMs) {
  // Taking the result rather than running the statement lets the direct and the queued form share
  // this step and its error text.
  if (!retired) return Fail(retired.error().Wrap("supersede lower Group V2 Home route refs"));
  // Saves a round trip in the case where no lower epoch was active.
  if (*retired == 0) return base::Ok();
  if (auto r = tx.Exec(ctx, kSupersedeLowerOutboxSQL, {batchID, nowMs}); !r) {
    return Fail(r.error().Wrap("supersede lower Group V2 Home outbox"));
  }
  return base::Ok();
}

}  // namespace

// For example, a recipient has epoch 3 in batch A and epoch 4 in batch B. Called for B, this
// retires the epoch 3 ref, and A's open outbox row follows if A has no other pending or durable
// ref.
Status SupersedeLowerRouteRefsTx(const base::Context& ctx, pg::Execer& tx, std::string_view batchID, int64_t nowMs) {
  return SupersedeUnroutedOutboxTx(ctx, tx, tx.Exec(ctx, kSupersedeLowerRefsSQL, {batchID, nowMs}), batchID, nowMs);
}

QueuedSupersede QueueSupersedeLowerRouteRefs(pg::Tx& tx, std::string_view batchID, int64_t nowMs) {
  // The id is copied into a string because the caller's view may be gone by the time the outcome
  // is taken.
  return {tx.Queue(kSupersedeLowerRefsSQL, {batchID, nowMs}), std::string(batchID), nowMs};
}

// Needs the same transaction the statement was queued on. Until this has run, the outbox rows of
// the retired refs are not yet superseded.
Status TakeSupersedeLowerRouteRefs(const base::Context& ctx, pg::Tx& tx, const QueuedSupersede& q) {
  auto refs = tx.Take(ctx, q.refs);
  // Brings the queued outcome into the form Exec returns, a count of retired refs or an error.
  Result<int64_t> retired = refs ? Result<int64_t>(refs->Affected()) : Result<int64_t>(Fail(refs.error()));
  return SupersedeUnroutedOutboxTx(ctx, tx, std::move(retired), q.batchID, q.nowMs);
}

// Works as insert, verify, reconcile, so it can be repeated for the same batch. The outbox state
// is derived from the locked batch row, never from the caller.
Status EnsureHomeDeliveryOutboxTx(const base::Context& ctx, pg::Execer* tx, std::string_view batchID, int64_t nowMs,
                                  const mesh::dht::UserRelayMailbox& mailbox) {
  if (!tx) return Fail("Group Home delivery outbox transaction is required");
  if (auto st = unsea::ValidateNodeID(mailbox.nodeId, mailbox.serverPub); !st) {
    return Fail(st.error().Wrap("validate Group Home delivery target identity"));
  }
  // all_of is true for an empty range, so an empty URL counts as blank too. The unsigned char
  // parameter keeps bytes above 127 from comparing as negative.
  const bool blank = std::all_of(mailbox.baseUrl.begin(), mailbox.baseUrl.end(),
                                 [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  // The length limit is in bytes and inclusive: 2048 passes and 2049 does not.
  if (blank || mailbox.baseUrl.size() > 2048 || !IsJSONSafeMillis(nowMs)) {
    return Fail("Group Home delivery target locator is invalid");
  }
  auto rows = tx->Query(ctx, kReadBatchForOutboxSQL, {batchID});
  if (!rows) return Fail(rows.error().Wrap("read Group Home delivery batch for outbox"));
  if (rows->Empty()) return Fail(Error(pg::ErrNoRows).Wrap("read Group Home delivery batch for outbox"));
  auto row = (*rows)[0];
  // The mailbox comes from the caller, so it is held against the Inbox the batch was planned for
  // before a row is written.
  if (row.Text(1) != mailbox.nodeId) return Fail("Group Home delivery outbox target does not match its batch");
  const std::string state(row.Text(0));
  const int64_t createdAt = row.Int(2), expiresAt = row.Int(3);
  std::string outboxState;
  pg::Param deliveredAt;
  if (state == "pending") {
    outboxState = "pending";
  } else if (state == "expired") {
    // A batch that has already ended still gets a row, but one that starts in its end state
    // instead of pending.
    outboxState = "expired";
  } else if (state == "durable" && !row.IsNull(4)) {
    outboxState = "delivered";
    deliveredAt = row.Int(4);
  } else {
    // Covers a durable batch without a durable_at as well as an unknown state; there would be no
    // delivery time to record.
    return Fail(ErrHomeDeliveryInconsistent);
  }
  if (auto r = tx->Exec(ctx, kInsertOutboxSQL,
                        {batchID, mailbox.nodeId, mailbox.serverPub, mailbox.baseUrl, outboxState, nowMs, createdAt,
                         expiresAt, deliveredAt});
      !r) {
    return Fail(r.error().Wrap("insert Group Home delivery outbox"));
  }
  // The insert may have been skipped for an existing row, so the stored identity is read back and
  // compared. The base URL is not compared, and an existing row keeps the one it has.
  auto identity = tx->Query(ctx, kReadOutboxIdentitySQL, {batchID});
  if (!identity) return Fail(identity.error().Wrap("read Group Home delivery outbox identity"));
  if (identity->Empty()) return Fail(Error(pg::ErrNoRows).Wrap("read Group Home delivery outbox identity"));
  if ((*identity)[0].Text(0) != mailbox.nodeId || (*identity)[0].Text(1) != mailbox.serverPub) {
    return Fail("Group Home delivery outbox identity conflicts with the signed route");
  }
  // Matters for a row that existed before this call; one just inserted already has its end state
  // and is not matched. For a pending batch nothing is updated, so a running lease is not
  // disturbed.
  if (outboxState == "delivered") {
    if (auto r = tx->Exec(ctx, kReconcileDurableSQL, {batchID, deliveredAt, nowMs}); !r) {
      return Fail(r.error().Wrap("reconcile durable Group Home delivery outbox"));
    }
  } else if (outboxState == "expired") {
    if (auto r = tx->Exec(ctx, kReconcileExpiredSQL, {batchID, nowMs}); !r) {
      return Fail(r.error().Wrap("reconcile expired Group Home delivery outbox"));
    }
  }
  return base::Ok();
}

// Durable refs count as open here, since they still wait for an end state; all three counts must
// be zero.
Status RequireReleasedHomeDeliveryTerminal(const base::Context& ctx, pg::Execer& db, std::string_view groupID,
                                           uint64_t groupSeq) {
  pg::Rows holder;
  auto row = db.QueryRow(ctx, kReleasedCountsSQL, {groupID, static_cast<int64_t>(groupSeq)}, holder);
  if (!row) return Fail(row.error().Wrap("inspect released Group V2 Home delivery state"));
  const int64_t pending = row->Int(0), active = row->Int(1), retained = row->Int(2);
  if (pending == 0 && active == 0 && retained == 0) return base::Ok();
  // The counts go into the message so that the log shows which kind of row was left behind.
  return Fail(WrapNamed(ErrHomeDeliveryInconsistent,
                        fmt::format("released body has {} pending recipients, {} active route refs, and {} retained "
                                    "batch bodies",
                                    pending, active, retained)));
}

// Locks the message row, settles the envelope hash, then clears the message and its batches in
// that order. It does not check for open deliveries itself; RequireReleasedHomeDeliveryTerminal
// does that.
Result<bool> ReleaseHomeCanonicalBodyTx(const base::Context& ctx, pg::Execer& tx, std::string_view groupID,
                                        uint64_t groupSeq, int64_t nowMs) {
  const auto seq = static_cast<int64_t>(groupSeq);
  auto rows = tx.Query(ctx, kReadBodyStateSQL, {groupID, seq});
  if (!rows) return Fail(rows.error().Wrap("read Group V2 Home canonical body state"));
  if (rows->Empty()) return Fail(ErrGroupNotFound);
  auto row = (*rows)[0];
  // A repeated call ends here without writing. It counts as released only with a clearing time and
  // a hash of 64 lowercase hex digits; otherwise the row is reported as invalid.
  if (row.Bool(0)) {
    if (!row.IsNull(2) && mesh::IsLowerHex64(row.Text(1))) return false;
    return Fail("released Group V2 Home canonical body metadata is invalid");
  }
  const std::string storedHash(row.Text(1));
  // The envelope has to be read and hashed before the update below removes the ciphertext.
  auto stored = QEL_TRY(ReadStoredApplication(ctx, tx, groupID, groupSeq));
  std::string hash = QEL_TRY(GroupApplicationEnvelopeHash(stored.envelope), "hash Group V2 Home canonical envelope");
  // An empty stored hash means none was recorded and the computed one is saved; a recorded one
  // must match, or nothing is cleared.
  if (!storedHash.empty() && storedHash != hash) return Fail("stored Group V2 Home envelope hash mismatch");
  auto released = tx.Exec(ctx, kReleaseMessageSQL, {groupID, seq, hash, nowMs});
  if (!released) return Fail(released.error().Wrap("release Group V2 Home canonical ciphertext"));
  // Exactly one row must change; 0 means the ciphertext was no longer there to release.
  if (*released != 1) return Fail("Group V2 Home canonical ciphertext changed concurrently");
  // The affected count is ignored because a message may have no batches, or only ones cleared
  // before.
  if (auto r = tx.Exec(ctx, kReleaseBatchesSQL, {groupID, seq, nowMs}); !r) {
    return Fail(r.error().Wrap("release prepared Group V2 Home delivery bodies"));
  }
  return true;
}

}  // namespace qel::groupv2
