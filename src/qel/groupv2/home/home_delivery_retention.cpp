// The end of a message's life at its Home: expiry closes what is still open
// at the message's expiresAt and releases the body; the purge deletes the
// message and everything hanging off it 35 days later.

#include <utility>

#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_delivery_retention.hpp"
#include "qel/groupv2/transaction_retry.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr int kMaxRetentionLimit = 1000;

// Picks messages whose body is still held and that have at least one pending recipient, oldest
// expiry first. Only the message rows are locked; a row another transaction holds, such as a plan
// in progress, is skipped and left for a later pass.
constexpr std::string_view kSelectExpiredSQL = R"(SELECT m.group_id, m.group_seq FROM group_v2_messages m
 WHERE m.expires_at <= $1 AND m.ciphertext IS NOT NULL
   AND EXISTS (SELECT 1 FROM group_v2_message_recipients r
                WHERE r.group_id = m.group_id AND r.group_seq = m.group_seq AND r.state = 'pending')
 ORDER BY m.expires_at, m.group_id, m.group_seq
 LIMIT $2 FOR UPDATE OF m SKIP LOCKED)";
// 3024000000 ms is the 35 days, so a message that expired at 1000 is selected from 3024001000 on.
// The sum is capped at 2^53 - 1: a message whose expiry lies within 35 days of that value falls
// due at the cap rather than beyond it.
constexpr std::string_view kSelectPurgeableSQL = R"(SELECT group_id, group_seq FROM group_v2_messages
 WHERE LEAST(expires_at + 3024000000, 9007199254740991) <= $1
 ORDER BY expires_at, group_id, group_seq
 LIMIT $2 FOR UPDATE SKIP LOCKED)";

// One statement with its error text and the result field that counts its rows. Each table sets one
// of the two member pointers, and the loop that runs the table adds through that one, so a new
// step must name its field.
struct Step {
  std::string_view sql;
  std::string_view text;
  int64_t GroupHomeExpiryResult::*expiry = nullptr;
  int64_t GroupHomePurgeResult::*purge = nullptr;
};

// Each binds ($1, $2) = the message and, for the expiry, $3 = the pass time.
// Terminal times never precede a row's creation.
const Step kExpirySteps[] = {
    {"UPDATE group_v2_message_recipient_devices SET state = 'expired', terminal_at = GREATEST($3, created_at), "
     "updated_at = GREATEST($3, updated_at) WHERE group_id = $1 AND group_seq = $2 AND state = 'pending'",
     "expire Group Home recipient devices", &GroupHomeExpiryResult::deviceRefs},
    {"UPDATE group_v2_home_route_refs SET state = 'expired', terminal_at = GREATEST($3, created_at), "
     "updated_at = GREATEST($3, updated_at) WHERE group_id = $1 AND group_seq = $2 "
     "AND state IN ('pending', 'durable')",
     "expire Group Home route refs", &GroupHomeExpiryResult::routeRefs},
    {"UPDATE group_v2_message_recipients SET state = 'expired', terminal_at = GREATEST($3, created_at), "
     "updated_at = GREATEST($3, updated_at) WHERE group_id = $1 AND group_seq = $2 AND state = 'pending'",
     "expire Group Home recipient refs", &GroupHomeExpiryResult::recipientRefs},
    {"UPDATE group_v2_home_delivery_outbox o SET state = 'expired', lease_token = NULL, lease_until = NULL, "
     "last_error_code = 'group_object_expired', updated_at = GREATEST($3, o.updated_at) "
     "FROM group_v2_home_delivery_batches b WHERE b.batch_id = o.batch_id AND b.group_id = $1 "
     "AND b.group_seq = $2 AND o.state IN ('pending', 'inflight')",
     "expire Group Home delivery outbox", &GroupHomeExpiryResult::outboxItems},
    {"UPDATE group_v2_home_delivery_batches SET state = 'expired', updated_at = GREATEST($3, updated_at) "
     "WHERE group_id = $1 AND group_seq = $2 AND state = 'pending'",
     "expire Group Home delivery batches", &GroupHomeExpiryResult::batches},
};

// Order matters: settlements and outbox rows are found by joining to the batches, so they must go
// before the batches are deleted, or the joins would find nothing. The message itself goes last,
// after the rows that carry its key.
const Step kPurgeSteps[] = {
    {"DELETE FROM group_v2_home_settlements s USING group_v2_home_delivery_batches b "
     "WHERE s.batch_id = b.batch_id AND b.group_id = $1 AND b.group_seq = $2",
     "purge Group Home settlements", nullptr, &GroupHomePurgeResult::settlements},
    {"DELETE FROM group_v2_home_route_refs WHERE group_id = $1 AND group_seq = $2", "purge Group Home route refs",
     nullptr, &GroupHomePurgeResult::routeRefs},
    {"DELETE FROM group_v2_home_delivery_outbox o USING group_v2_home_delivery_batches b "
     "WHERE o.batch_id = b.batch_id AND b.group_id = $1 AND b.group_seq = $2",
     "purge Group Home delivery outbox", nullptr, &GroupHomePurgeResult::outboxItems},
    {"DELETE FROM group_v2_home_delivery_batches WHERE group_id = $1 AND group_seq = $2",
     "purge Group Home delivery batches", nullptr, &GroupHomePurgeResult::batches},
    {"DELETE FROM group_v2_message_recipient_devices WHERE group_id = $1 AND group_seq = $2",
     "purge Group Home device refs", nullptr, &GroupHomePurgeResult::deviceRefs},
    {"DELETE FROM group_v2_message_recipients WHERE group_id = $1 AND group_seq = $2",
     "purge Group Home recipient refs", nullptr, &GroupHomePurgeResult::recipientRefs},
    {"DELETE FROM group_v2_messages WHERE group_id = $1 AND group_seq = $2", "purge Group Home message", nullptr,
     &GroupHomePurgeResult::messages},
};

// Returns the number of rows changed; zero is a normal result, as a message may have none of a
// given kind.
Result<int64_t> ExecHomeStep(const base::Context& ctx, pg::Execer& tx, const Step& step, const pg::Params& params) {
  auto n = tx.Exec(ctx, step.sql, params);
  if (!n) return Fail(n.error().Wrap(step.text));
  return *n;
}

struct MessageKey {
  std::string groupID;
  int64_t groupSeq = 0;
};

Result<std::vector<MessageKey>> SelectMessages(const base::Context& ctx, pg::Tx& tx, std::string_view sql,
                                               int64_t nowMs, int limit, std::string_view step) {
  auto rows = tx.Query(ctx, sql, {nowMs, int64_t{limit}});
  if (!rows) return Fail(rows.error().Wrap(step));
  std::vector<MessageKey> out;
  for (int i = 0; i < rows->Size(); ++i) {
    const int64_t seq = (*rows)[i].Int(1);
    // One sequence below 1 or outside the JSON-safe range stops the whole pass. Selection is
    // complete before the first step runs, so no row has been changed by then.
    if (seq < 1 || !IsJSONSafeMillis(seq)) return Fail(ErrHomeDeliveryInconsistent);
    out.push_back({std::string((*rows)[i].Text(0)), seq});
  }
  return out;
}

}  // namespace

// Checks its arguments once, then hands the same nowMs to each retry. Each attempt builds its
// counts from zero, so a retried pass does not count rows twice.
Result<GroupHomeExpiryResult> HomeDeliveryStore::ExpirePendingHomeDeliveries(const base::Context& ctx,
                                                                             mesh::MeshTime now, int limit) {
  if (!db_) return Fail(ErrHomeOutboxNotInitialized);
  // The limit bounds messages, not rows: each message may close many rows, all in one transaction.
  if (limit < 1 || limit > kMaxRetentionLimit) return Fail("Group Home expiry limit must be 1-1000");
  const int64_t nowMs = base::UnixMilli(NowOr(now));
  if (!IsJSONSafeMillis(nowMs)) return Fail("Group Home expiry time is outside the JSON-safe range");
  Result<GroupHomeExpiryResult> result = GroupHomeExpiryResult{};
  auto st = RetryPostgresTransaction(ctx, [&]() -> Status {
    result = ExpirePendingHomeDeliveriesOnce(ctx, nowMs, limit);
    if (!result) return Fail(result.error());
    return base::Ok();
  });
  if (!st) return Fail(ClassifyHomeStoreError(st.error()));
  return result;
}

Result<GroupHomeExpiryResult> HomeDeliveryStore::ExpirePendingHomeDeliveriesOnce(const base::Context& ctx,
                                                                                 int64_t nowMs, int limit) {
  auto tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group Home expiry");
  auto messages =
      QEL_TRY(SelectMessages(ctx, tx, kSelectExpiredSQL, nowMs, limit, "select expired Group Home messages"));
  GroupHomeExpiryResult out;
  out.messages = static_cast<int64_t>(messages.size());
  for (const auto& m : messages) {
    for (const auto& step : kExpirySteps) {
      // The state filters leave rows that are already terminal alone, so the counts cover only
      // what this pass closed: a message with three recipients, one of them already settled, adds
      // 2 to recipientRefs.
      out.*step.expiry += QEL_TRY(ExecHomeStep(ctx, tx, step, {m.groupID, m.groupSeq, nowMs}));
    }
    // The refs are closed before the body is released, and both commit together, so this pass
    // never exposes a message with its body gone and its recipients still pending. Only calls that
    // report a release are counted, so bodiesReleased can be lower than messages.
    bool released = QEL_TRY(ReleaseHomeCanonicalBodyTx(ctx, tx, m.groupID, static_cast<uint64_t>(m.groupSeq), nowMs),
                            "release expired Group Home body");
    if (released) ++out.bodiesReleased;
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group Home expiry");
  return out;
}

// Deletes up to limit messages in one transaction and a single attempt. A failure at one message
// returns before the commit, so none of them is deleted and a later call can select the same
// messages again.
Result<GroupHomePurgeResult> HomeDeliveryStore::PurgeExpiredHomeLifecycle(const base::Context& ctx, mesh::MeshTime now,
                                                                          int limit) {
  if (!db_) return Fail(ErrHomeOutboxNotInitialized);
  if (limit < 1 || limit > kMaxRetentionLimit) return Fail("Group Home purge limit must be 1-1000");
  const int64_t nowMs = base::UnixMilli(NowOr(now));
  if (!IsJSONSafeMillis(nowMs)) return Fail("Group Home purge time is outside the JSON-safe range");
  auto tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group Home purge");
  auto messages =
      QEL_TRY(SelectMessages(ctx, tx, kSelectPurgeableSQL, nowMs, limit, "select purgeable Group Home messages"));
  GroupHomePurgeResult out;
  for (const auto& m : messages) {
    for (const auto& step : kPurgeSteps) {
      int64_t n = QEL_TRY(ExecHomeStep(ctx, tx, step, {m.groupID, m.groupSeq}));
      // The select has locked the message row, so deleting it must hit exactly one row. The other
      // steps may delete none or many.
      if (step.purge == &GroupHomePurgeResult::messages && n != 1) return Fail(ErrHomeDeliveryInconsistent);
      out.*step.purge += n;
    }
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group Home purge");
  return out;
}

}  // namespace qel::groupv2

namespace qel::groupv2 {

// Converts the time and passes on three of the counts; the numbers of closed device, route and
// recipient refs and of batches are dropped.
base::Result<core::GroupHomeRetentionStore::ExpiryCounts> HomeDeliveryRetention::ExpirePendingHomeDeliveries(
    const base::Context& ctx, int64_t nowMs, int limit) {
  if (!store_) return base::Fail(ErrHomeOutboxNotInitialized);
  auto r = QEL_TRY(store_->ExpirePendingHomeDeliveries(ctx, base::FromUnixMilli(nowMs), limit));
  return ExpiryCounts{r.messages, r.outboxItems, r.bodiesReleased};
}

// The caller gets only the number of messages; the rows removed along with them are not reported.
base::Result<int64_t> HomeDeliveryRetention::PurgeExpiredHomeLifecycle(const base::Context& ctx, int64_t nowMs,
                                                                       int limit) {
  if (!store_) return base::Fail(ErrHomeOutboxNotInitialized);
  auto r = QEL_TRY(store_->PurgeExpiredHomeLifecycle(ctx, base::FromUnixMilli(nowMs), limit));
  return r.messages;
}

}  // namespace qel::groupv2
