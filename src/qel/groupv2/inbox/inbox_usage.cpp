/*
 * Measures how many entries and bytes the inbox holds and decides whether more may come in. Usage
 * is kept as folded totals plus a log of changes, and reads add the two, so entries count before
 * they are folded. A batch check queues the read in its transaction, takes the result and passes
 * it with the batch's charge to a pure comparison. HasRoom asks the coarser question before any
 * batch is known. FoldUsage moves the log into the totals, which keeps the log short.
 */
#include "qel/groupv2/inbox/inbox_usage.hpp"

#include <algorithm>

#include "qel/groupv2/caller_share.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Context;
using base::Fail;
using base::Result;

namespace {

// One row per bound: its scope, principal (the member key for the member
// scopes), entries and bytes. Each is the folded total plus the log rows
// not folded yet, found through the log's indexes.
#define QEL_USAGE(principal, logWhere)                                                                              \
  "(SELECT COALESCE(sum(entries), 0)::BIGINT FROM group_v2_inbox_usage WHERE scope = s AND principal = " principal  \
  ") + (SELECT COALESCE(sum(entries), 0)::BIGINT FROM group_v2_inbox_usage_log WHERE " logWhere                     \
  "), (SELECT COALESCE(sum(bytes), 0)::BIGINT FROM group_v2_inbox_usage WHERE scope = s AND principal = " principal \
  ") + (SELECT COALESCE(sum(bytes), 0)::BIGINT FROM group_v2_inbox_usage_log WHERE " logWhere ")"
// $1 is the source, $2 the group and $3 a JSON array of member keys; an empty array yields no
// member rows. Joined principals, such as source, space, group, must be spelled exactly as the
// fold writes them, or the totals are missed. Totals and log are read in one statement and so from
// one snapshot: a fold committing meanwhile can neither hide a row nor count it twice.
constexpr std::string_view kReadUsageSQL =
    "SELECT s, '', " QEL_USAGE("''", "true") " FROM (VALUES ('all')) AS v(s)"
    " UNION ALL SELECT s, '', " QEL_USAGE("$1::TEXT", "source = $1::TEXT") " FROM (VALUES ('source')) AS v(s)"
    " UNION ALL SELECT s, '', " QEL_USAGE("$1::TEXT || ' ' || $2::TEXT", "source = $1::TEXT AND group_id = $2::TEXT")
    " FROM (VALUES ('group')) AS v(s)"
    " UNION ALL SELECT s, m, " QEL_USAGE("$1::TEXT || ' ' || m", "source = $1::TEXT AND member_pub = m")
    " FROM (VALUES ('source_member')) AS v(s), jsonb_array_elements_text($3::jsonb) AS o(m)"
    " UNION ALL SELECT s, m, " QEL_USAGE("m", "member_pub = m")
    " FROM (VALUES ('member')) AS v(s), jsonb_array_elements_text($3::jsonb) AS o(m)";
#undef QEL_USAGE

// Each statement gets its own snapshot, so the fold, which runs after the lock is taken, sees what
// an earlier fold has committed.
constexpr pg::TxOptions kReadCommitted{pg::Isolation::ReadCommitted, false};

// One fold at a time; another that finds it running leaves the log to it.
constexpr std::string_view kFoldLockSQL =
    "SELECT pg_try_advisory_xact_lock(hashtextextended('group-v2-inbox-usage-fold', 0))";
// Moves every log row this statement sees into the totals; the rows logged
// meanwhile stay for the next fold. Answers the rows moved and the bounds
// whose totals came to nothing.
constexpr std::string_view kFoldSQL = R"(WITH moved AS (
  DELETE FROM group_v2_inbox_usage_log RETURNING source, group_id, member_pub, entries, bytes
), changes AS (
  SELECT 'all' AS scope, '' AS principal, entries, bytes FROM moved
  UNION ALL SELECT 'source', source, entries, bytes FROM moved WHERE source <> ''
  UNION ALL SELECT 'group', source || ' ' || group_id, entries, bytes FROM moved WHERE source <> ''
  UNION ALL SELECT 'source_member', source || ' ' || member_pub, entries, 0 FROM moved
             WHERE source <> '' AND member_pub <> ''
  UNION ALL SELECT 'member', member_pub, entries, 0 FROM moved WHERE member_pub <> ''
), summed AS (
  SELECT scope, principal, sum(entries)::BIGINT AS entries, sum(bytes)::BIGINT AS bytes
    FROM changes GROUP BY scope, principal
), applied AS (
  INSERT INTO group_v2_inbox_usage AS u (scope, principal, entries, bytes)
  SELECT scope, principal, entries, bytes FROM summed WHERE entries <> 0 OR bytes <> 0
   ORDER BY scope, principal COLLATE "C"
  ON CONFLICT (scope, principal) DO UPDATE SET entries = u.entries + EXCLUDED.entries, bytes = u.bytes + EXCLUDED.bytes
  RETURNING scope, principal, entries, bytes
)
SELECT (SELECT count(*) FROM moved)::BIGINT,
       COALESCE((SELECT jsonb_agg(jsonb_build_array(scope, principal)) FROM applied WHERE entries = 0 AND bytes = 0),
                '[]'::jsonb)::TEXT)";
// A separate statement, because PostgreSQL does not let one statement change a row and then delete
// it. The zero test is repeated on the row as it now stands.
constexpr std::string_view kDropEmptySQL = R"(DELETE FROM group_v2_inbox_usage u
 USING jsonb_array_elements($1::jsonb) AS k
 WHERE u.scope = k->>0 AND u.principal = k->>1 AND u.entries = 0 AND u.bytes = 0)";

// Reaching a bound exactly still fits: 10 used and 5 more pass a maximum of 15, while 6 more do
// not.
bool Fits(const InboxUsageCount& used, int64_t entries, int64_t bytes, int64_t maxEntries, int64_t maxBytes) {
  return used.entries + entries <= maxEntries && used.bytes + bytes <= maxBytes;
}

}  // namespace

// One entry per recipient device: a member with two devices and another with one make 3.
int64_t InboxCharge::Entries() const {
  int64_t n = 0;
  for (const auto& [member, devices] : recipients) n += devices;
  return n;
}

// The overall, source and group bounds must hold for the whole batch. The member bounds are
// looser: it is enough that one recipient has room. They compare entries only, as the fold records
// no bytes for member scopes.
bool InboxBatchWithinBounds(const InboxUsage& usage, const GroupInboxBounds& bounds, bool countedSource,
                            const InboxCharge& charge) {
  const int64_t entries = charge.Entries();
  // A batch that adds nothing passes even when a bound is already exceeded.
  if (entries == 0 && charge.bytes == 0) return true;
  if (!Fits(usage.all, entries, charge.bytes, bounds.activeEntries, bounds.activeBytes)) return false;
  if (countedSource && (!Fits(usage.source, entries, charge.bytes, bounds.sourceEntries, bounds.sourceBytes) ||
                        !Fits(usage.group, entries, charge.bytes, bounds.groupEntries, bounds.groupBytes))) {
    return false;
  }
  // Needed because any_of over an empty list is false, which would refuse a charge made of bytes
  // alone.
  if (charge.recipients.empty()) return true;
  auto used = [](const std::map<std::string, InboxUsageCount>& m, const std::string& member) {
    auto it = m.find(member);
    return it == m.end() ? int64_t{0} : it->second.entries;
  };
  // With a member bound of 10, a batch for one member at 10 and another at 3, one device each,
  // passes because of the second. For a counted source both limits must hold for the same member.
  return std::any_of(charge.recipients.begin(), charge.recipients.end(), [&](const auto& r) {
    const auto& [member, devices] = r;
    return used(usage.member, member) + devices <= bounds.memberEntries &&
           (!countedSource || used(usage.sourceMember, member) + devices <= bounds.sourceMemberEntries);
  });
}

// Only queues the read; the rows are fetched by TakeInboxUsage, which needs the same transaction
// and the handle returned here.
pg::Queued QueueInboxUsage(pg::Tx& tx, std::string_view source, std::string_view groupID,
                           const std::vector<std::string>& members) {
  return tx.Queue(kReadUsageSQL, {source, groupID, GroupInboxJSONTextArray(members)});
}

Result<InboxUsage> TakeInboxUsage(const Context& ctx, pg::Tx& tx, const pg::Queued& queued) {
  pg::Rows rows = QEL_TRY(tx.Take(ctx, queued), "read Group Inbox usage");
  InboxUsage u;
  for (int i = 0; i < rows.Size(); ++i) {
    const pg::Row row = rows[i];
    const InboxUsageCount c{row.Int(2), row.Int(3)};
    // Rows are told apart by scope name, since UNION ALL fixes no order. The last branch takes the
    // one remaining scope, member, so a scope added to the query needs its own branch before it.
    const std::string_view scope = row.Text(0);
    if (scope == "all") {
      u.all = c;
    } else if (scope == "source") {
      u.source = c;
    } else if (scope == "group") {
      u.group = c;
    } else if (scope == "source_member") {
      u.sourceMember[std::string(row.Text(1))] = c;
    } else {
      u.member[std::string(row.Text(1))] = c;
    }
  }
  return u;
}

// The calling address as acceptance counts it: '' for a caller without a
// counted address.
std::string InboxSource(const Context& ctx) {
  const CallerShare caller = CallerShareOf(ctx);
  // A caller with any other scale is treated as having no address, even if it carries a key.
  return caller.scale == 1 ? caller.key : std::string();
}

// A check against the overall and source bounds only. The group and member list are passed empty,
// and the group row that still comes back is ignored.
Result<bool> GroupInboxStore::HasRoom(const Context& ctx) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  const std::string source = InboxSource(ctx);
  pg::Rows rows =
      QEL_TRY(db_->Query(ctx, kReadUsageSQL, {source, std::string(), std::string("[]")}), "read Group Inbox usage");
  for (int i = 0; i < rows.Size(); ++i) {
    const std::string_view scope = rows[i].Text(0);
    const int64_t entries = rows[i].Int(2), bytes = rows[i].Int(3);
    // Unlike Fits, reaching the bound already counts as full, because whatever came next would
    // exceed it.
    if (scope == "all" && (entries >= bounds_.activeEntries || bytes >= bounds_.activeBytes)) return false;
    if (scope == "source" && !source.empty() && (entries >= bounds_.sourceEntries || bytes >= bounds_.sourceBytes)) {
      return false;
    }
  }
  return true;
}

// Returns the number of log rows moved. Zero can also mean that another fold holds the lock, so it
// does not prove the log is empty.
Result<int64_t> GroupInboxStore::FoldUsage(const Context& ctx) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  pg::Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin Group Inbox usage fold");
  pg::Rows locked = QEL_TRY(tx.Query(ctx, kFoldLockSQL, {}), "lock Group Inbox usage fold");
  if (locked.Empty() || !locked[0].Bool(0)) return int64_t{0};
  pg::Rows folded = QEL_TRY(tx.Query(ctx, kFoldSQL, {}), "fold Group Inbox usage");
  // The final SELECT has no FROM and so gives one row even for an empty log; no row at all is an
  // error.
  if (folded.Empty()) return Fail(ErrGroupInboxLifecycleInconsistent);
  const int64_t moved = folded[0].Int(0);
  // Dropping zero totals changes no reading, because a missing row is summed as 0.
  if (folded[0].Text(1) != "[]") {
    QEL_CHECK(tx.Exec(ctx, kDropEmptySQL, {std::string(folded[0].Text(1))}), "drop empty Group Inbox usage");
  }
  // The deleted log rows and the raised totals take effect together here. The advisory lock
  // belongs to the transaction and ends with it.
  QEL_CHECK(tx.Commit(ctx), "commit Group Inbox usage fold");
  return moved;
}

}  // namespace qel::groupv2
