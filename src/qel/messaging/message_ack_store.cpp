/*
 * Acknowledges a batch of direct messages, each named by its row id or by sender and message id.
 * The input is normalised, a first pass reads the rows behind the ids without locking them, and
 * the identity locks of the whole batch are then taken in sorted order. Only after that are rows
 * read again FOR UPDATE and passed to one shared step, which writes the tombstone, deletes the row
 * and redacts the events. Changing a row before the last identity lock is held would break the
 * lock order that prevents deadlocks.
 */
#include "qel/messaging/message_ack_store.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "qel/config/env.hpp"
#include "qel/messaging/dm_store.hpp"

namespace qel::messaging {
namespace {

using base::Context;
using base::pg::Execer;
using base::pg::Tx;

// The three row queries return the same columns in the same order, because ScanAckDMPayload reads
// them by position. A change to one list must be made in all three.
constexpr std::string_view kSelectRowByIDSQL =
    "SELECT id, from_pub, message_id, payload FROM dm_messages WHERE owner_pub = $1 AND id = $2";
constexpr std::string_view kLockRowByIDSQL =
    "SELECT id, from_pub, message_id, payload FROM dm_messages WHERE owner_pub = $1 AND id = $2 FOR UPDATE";
// Matches the message_id column and not the payload, so a row that carries its id only in the
// payload is reached by row id.
constexpr std::string_view kLockRowByIdentitySQL =
    "SELECT id, from_pub, message_id, payload FROM dm_messages"
    " WHERE owner_pub = $1 AND from_pub = $2 AND message_id = $3 LIMIT 1 FOR UPDATE";
constexpr std::string_view kDeleteRowSQL = "DELETE FROM dm_messages WHERE owner_pub = $1 AND id = $2";
// EXCLUDED is the row this insert offered. A stored hash '' with time 5, offered h1 with time 3,
// becomes h1 with time 5; offering h2 with time 4 after that changes nothing.
constexpr std::string_view kUpsertTombstoneSQL =
    "INSERT INTO dm_ack_tombstones (owner_pub, from_pub, message_id, envelope_hash, acked_at)"
    " VALUES ($1, $2, $3, $4, $5)"
    " ON CONFLICT (owner_pub, from_pub, message_id) DO UPDATE SET"
    " envelope_hash = CASE WHEN dm_ack_tombstones.envelope_hash = '' THEN EXCLUDED.envelope_hash"
    " ELSE dm_ack_tombstones.envelope_hash END,"
    " acked_at = GREATEST(dm_ack_tombstones.acked_at, EXCLUDED.acked_at)";
// Only events that still hold copied content are touched.
constexpr std::string_view kRedactEventSQL =
    "UPDATE relay_events SET data = data - 'item' - 'payload'"
    " WHERE owner_pub = $1 AND kind IN ('dm', 'dm_message') AND jsonb_typeof(data) = 'object'"
    " AND (data ? 'item' OR data ? 'payload')"
    " AND (($2::text <> '' AND (data->>'id' = $2::text OR data->'item'->>'id' = $2::text))"
    " OR ($3::text <> '' AND $4::text <> '' AND ("
    "(data->>'fromPub' = $3::text AND data->>'messageId' = $4::text)"
    " OR (data->'item'->>'fromPub' = $3::text AND data->'item'->'payload'->>'messageId' = $4::text))))";

std::string Trimmed(std::string_view s) { return std::string(config::TrimSpace(s)); }

// One stored row as an acknowledgement reads it.
struct AckRow {
  std::string id;
  std::string fromPub;
  std::string messageId;  // the column, or the payload's id for older rows
  DMPayload payload;
};

// scanAckDMPayload: a payload that does not parse fails the batch.
base::Result<AckRow> ScanAckDMPayload(const base::pg::Row& row) {
  AckRow r;
  r.id = std::string(row.Text(0));
  r.fromPub = std::string(row.Text(1));
  r.messageId = std::string(row.Text(2));
  QEL_CHECK(base::DecodeJSONLenient(row.Text(3), r.payload));
  // Must follow the decoding, since it reads the payload. A payload id of blanks trims to empty,
  // and AckDM then takes no identity lock for the row and writes no tombstone.
  if (r.messageId.empty()) r.messageId = Trimmed(r.payload.MessageId);
  return r;
}

// A missing row is an empty optional and not an error, which lets a repeated acknowledgement
// succeed. Errors are left for a failed query or a payload that does not parse.
base::Result<std::optional<AckRow>> ReadAckRow(const Context& ctx, Execer& tx, std::string_view sql,
                                               const base::pg::Params& params) {
  auto rows = QEL_TRY(tx.Query(ctx, sql, params));
  if (rows.Empty()) return std::optional<AckRow>();
  auto row = QEL_TRY(ScanAckDMPayload(rows[0]));
  return std::optional<AckRow>(std::move(row));
}

}  // namespace

std::vector<std::string> NormalizeAckIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id = Trimmed(raw);
    // Trimming has already happened, so "a " counts as a repeat of "a". The set takes its own
    // copy, which leaves id free to be moved into the result.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<MessageAckTarget> NormalizeAckTargets(const std::vector<MessageAckTarget>& targets) {
  std::vector<MessageAckTarget> out;
  // Keeping the pair, and not a joined string, makes ("ab", "c") and ("a", "bc") two different
  // targets.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& raw : targets) {
    MessageAckTarget t{Trimmed(raw.FromPub), Trimmed(raw.MessageId)};
    if (t.FromPub.empty() || t.MessageId.empty()) continue;
    if (!seen.emplace(t.FromPub, t.MessageId).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

base::Status UpsertDMTombstone(const Context& ctx, Execer& exec, std::string_view owner, std::string_view fromPub,
                               std::string_view messageId, std::string_view envelopeHash, int64_t ackedAt) {
  std::string id = Trimmed(messageId);
  if (id.empty()) return base::Ok();
  // The trimmed id is part of the conflict key, so " m " updates the tombstone of "m". Owner and
  // sender are used just as they were passed in.
  QEL_CHECK(exec.Exec(ctx, kUpsertTombstoneSQL, {owner, fromPub, id, envelopeHash, ackedAt}));
  return base::Ok();
}

// An empty id switches off the match by id, and an empty sender or message id switches off the
// match by identity. Without those tests in the statement, empty arguments could match events
// whose own fields are empty.
base::Status RedactDMEvent(const Context& ctx, Execer& exec, std::string_view owner, std::string_view id,
                           std::string_view fromPub, std::string_view messageId) {
  QEL_CHECK(exec.Exec(ctx, kRedactEventSQL, {owner, id, fromPub, messageId}));
  return base::Ok();
}

MessageAckStore::MessageAckStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

base::Result<DMAckResult> MessageAckStore::AckDM(const Context& ctx, std::string_view ownerPub,
                                                 const std::vector<std::string>& rawIDs,
                                                 const std::vector<MessageAckTarget>& rawTargets) const {
  if (!db_) return base::Fail(qel::db::ErrDBNotInitialized);
  const std::string owner = Trimmed(ownerPub);
  if (owner.empty()) return base::Fail(ErrAckMissingOwnerPub);
  const std::vector<std::string> ids = NormalizeAckIDs(rawIDs);
  const std::vector<MessageAckTarget> targets = NormalizeAckTargets(rawTargets);
  DMAckResult result;
  // Nothing is left to name, so the zero counts are the answer and no transaction is opened.
  if (ids.empty() && targets.empty()) return result;

  Tx tx = QEL_TRY(db_->Begin(ctx));
  // QEL_TRY and QEL_CHECK return early on an error. Inside this lambda they leave only the batch,
  // so every failure reaches the one rollback below.
  auto run = [&]() -> base::Status {
    // Read once, so that all tombstones of the batch are offered the same time.
    const int64_t now = clock_->NowMillis();

    // Learn the identity behind each stored id without a lock, so that
    // every identity lock of the batch can be taken up front in one order.
    std::vector<std::optional<AckRow>> byID;
    byID.reserve(ids.size());
    std::vector<std::string> lockKeys;
    for (const auto& id : ids) {
      auto row = QEL_TRY(ReadAckRow(ctx, tx, kSelectRowByIDSQL, {owner, id}));
      if (row && !row->messageId.empty()) lockKeys.push_back(DmMessageLockKey(owner, row->fromPub, row->messageId));
      // An absent row is stored as an empty entry, which keeps byID[i] in step with ids[i] for the
      // second pass.
      byID.push_back(std::move(row));
    }
    // A target is locked even if its message has not arrived, so a send of that identity cannot
    // slip in between the lookup and the end of the batch.
    for (const auto& t : targets) lockKeys.push_back(DmMessageLockKey(owner, t.FromPub, t.MessageId));
    std::sort(lockKeys.begin(), lockKeys.end());
    // unique removes only neighbours and so relies on the sort. An id and a target for one message
    // give equal keys, which become a single lock.
    lockKeys.erase(std::unique(lockKeys.begin(), lockKeys.end()), lockKeys.end());
    for (const auto& key : lockKeys) QEL_CHECK(LockCanonicalMessage(ctx, &tx, key));

    std::set<std::string> deletedIDs;
    auto acknowledge = [&](const AckRow& row) -> base::Status {
      if (deletedIDs.contains(row.id)) return base::Ok();
      if (!row.messageId.empty()) {
        // The hash comes from the row as read under the lock, so it describes the content that is
        // deleted next. A later send of the same identity can then be told apart as a repeat or a
        // conflict.
        QEL_CHECK(UpsertDMTombstone(ctx, tx, owner, row.fromPub, row.messageId,
                                    DmEnvelopeHash(row.fromPub, owner, row.payload), now));
      }
      result.deleted += QEL_TRY(tx.Exec(ctx, kDeleteRowSQL, {owner, row.id}));
      deletedIDs.insert(row.id);
      // Both the row id and the identity are passed, because an event may name the message either
      // way.
      return RedactDMEvent(ctx, tx, owner, row.id, row.fromPub, row.messageId);
    };

    for (size_t i = 0; i < ids.size(); ++i) {
      if (byID[i]) {
        // Read again under the lock: a concurrent acknowledgement may have
        // deleted it meanwhile.
        auto locked = QEL_TRY(ReadAckRow(ctx, tx, kLockRowByIDSQL, {owner, ids[i]}));
        if (locked) QEL_CHECK(acknowledge(*locked));
      }
      // Counted even if no row was found, so confirmed is about names and deleted is about rows.
      // Two stored rows and another owner's row named by id, plus targets for one of the stored
      // rows and for a message yet to arrive, give confirmed 5 and deleted 2.
      ++result.confirmed;
    }
    for (const auto& t : targets) {
      auto locked = QEL_TRY(ReadAckRow(ctx, tx, kLockRowByIdentitySQL, {owner, t.FromPub, t.MessageId}));
      // A row deleted by the id loop is no longer visible to this transaction, so its target takes
      // the else branch. The tombstone written there stays, and the redaction is simply repeated.
      if (locked) {
        QEL_CHECK(acknowledge(*locked));
      } else {
        // Not arrived (or already gone): no tombstone, only stale content.
        QEL_CHECK(RedactDMEvent(ctx, tx, owner, "", t.FromPub, t.MessageId));
      }
      ++result.confirmed;
    }
    return base::Ok();
  };
  if (auto st = run(); !st) {
    (void)tx.Rollback();  // the batch's own error is the answer
    return base::Fail(st.error());
  }
  // A failed commit is returned as an error, so the caller sees the counts only once the batch is
  // committed.
  QEL_CHECK(tx.Commit(ctx));
  return result;
}

}  // namespace qel::messaging
