#include "qel/messaging/mailbox_quota.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include "qel/base/log.hpp"
#include "qel/db/mailbox_usage_schema.hpp"

namespace qel::messaging {
namespace {

using db::kMailboxUsageSlots;

// Recounts read the view over the five tables (one row per mailbox row).
constexpr std::string_view kGlobalUsageSQL = "SELECT count(*), COALESCE(sum(bytes), 0)::BIGINT FROM mailbox_usage_rows";
constexpr std::string_view kOwnerUsageSQL =
    "SELECT count(*), COALESCE(sum(bytes), 0)::BIGINT FROM mailbox_usage_rows WHERE owner_pub = $1";
constexpr std::string_view kSenderUsageSQL =
    "SELECT count(*), COALESCE(sum(bytes), 0)::BIGINT FROM mailbox_usage_rows WHERE sender_pub = $1";

constexpr std::string_view kCountedGlobalSQL =
    "SELECT COALESCE(sum(entries), 0)::BIGINT, COALESCE(sum(bytes), 0)::BIGINT FROM mailbox_usage_slots";
constexpr std::string_view kCountedUsageSQL =
    "SELECT COALESCE(sum(entries), 0)::BIGINT, COALESCE(sum(bytes), 0)::BIGINT FROM ("
    "SELECT entries, bytes FROM mailbox_usage WHERE scope = $1 AND principal = $2"
    " UNION ALL SELECT entries, bytes FROM mailbox_usage_pending WHERE scope = $1 AND principal = $2) AS c";

// A free slot with room for the change, made the one this transaction's
// triggers charge; NULL when there is none (db/mailbox_usage_schema.cpp).
constexpr std::string_view kPickSlotSQL = "SELECT mailbox_usage_pick_slot($1, $2, $3, $4, $5)";
constexpr std::string_view kLockSlotsSQL =
    "SELECT slot, entries, bytes FROM mailbox_usage_slots ORDER BY slot FOR UPDATE";
constexpr std::string_view kSpreadSlotsSQL =
    "UPDATE mailbox_usage_slots AS s SET entries = v.e, bytes = v.b"
    " FROM unnest($1::INTEGER[], $2::BIGINT[], $3::BIGINT[]) AS v(slot, e, b) WHERE s.slot = v.slot";
constexpr std::string_view kChargeSlotSQL = "SELECT set_config($1, $2, true)";

// The counters of the given (scope, principal) keys, locked in ascending
// order (owners before senders, keys by bytes) until the transaction ends.
constexpr std::string_view kLockUsageSQL = R"(SELECT u.scope, u.principal FROM mailbox_usage u
 WHERE (u.scope, u.principal) IN (SELECT k.scope, k.principal FROM unnest($1::TEXT[], $2::TEXT[]) AS k(scope, principal))
 ORDER BY u.scope, u.principal COLLATE "C" FOR UPDATE)";
// Missing counters; each new row is locked by its insert.
constexpr std::string_view kCreateUsageSQL = R"(INSERT INTO mailbox_usage (scope, principal)
SELECT k.scope, k.principal FROM unnest($1::TEXT[], $2::TEXT[]) AS k(scope, principal)
 ORDER BY k.scope, k.principal COLLATE "C"
ON CONFLICT (scope, principal) DO NOTHING)";
// Run once the counters are locked, so its snapshot holds every committed
// change: folds their pending changes in and returns what they hold.
constexpr std::string_view kFoldUsageSQL = R"(WITH keys AS (
  SELECT k.scope, k.principal FROM unnest($1::TEXT[], $2::TEXT[]) AS k(scope, principal)
), folded AS (
  DELETE FROM mailbox_usage_pending p USING keys k WHERE p.scope = k.scope AND p.principal = k.principal
  RETURNING p.scope, p.principal, p.entries, p.bytes
), sums AS (
  SELECT scope, principal, sum(entries)::BIGINT AS entries, sum(bytes)::BIGINT AS bytes FROM folded
   GROUP BY scope, principal
), updated AS (
  UPDATE mailbox_usage u SET entries = u.entries + s.entries, bytes = u.bytes + s.bytes
    FROM sums s WHERE u.scope = s.scope AND u.principal = s.principal
  RETURNING u.scope, u.principal, u.entries, u.bytes
)
SELECT u.scope, u.principal, COALESCE(x.entries, u.entries), COALESCE(x.bytes, u.bytes)
  FROM mailbox_usage u JOIN keys k ON k.scope = u.scope AND k.principal = u.principal
  LEFT JOIN updated x ON x.scope = u.scope AND x.principal = u.principal)";

// Every pending change folded into its counter (locks in ascending order).
constexpr std::string_view kFoldAllSQL = R"(WITH folded AS (
  DELETE FROM mailbox_usage_pending RETURNING scope, principal, entries, bytes
)
INSERT INTO mailbox_usage AS u (scope, principal, entries, bytes)
SELECT scope, principal, sum(entries)::BIGINT, sum(bytes)::BIGINT FROM folded
 GROUP BY scope, principal ORDER BY scope, principal COLLATE "C"
ON CONFLICT (scope, principal) DO UPDATE SET entries = u.entries + EXCLUDED.entries, bytes = u.bytes + EXCLUDED.bytes)";

// Recounted minus counted (counter and pending changes), per owner and
// sender, from one snapshot, added to the counters; the outer SELECT
// reports what was added.
constexpr std::string_view kRepairPrincipalsSQL = R"(WITH actual AS (
  SELECT 'owner' AS scope, owner_pub AS principal, count(*) AS entries, COALESCE(sum(bytes), 0) AS bytes
    FROM mailbox_usage_rows GROUP BY owner_pub
  UNION ALL
  SELECT 'sender', sender_pub, count(*), COALESCE(sum(bytes), 0) FROM mailbox_usage_rows GROUP BY sender_pub
), counted AS (
  SELECT scope, principal, sum(entries) AS entries, sum(bytes) AS bytes FROM (
    SELECT scope, principal, entries, bytes FROM mailbox_usage
    UNION ALL
    SELECT scope, principal, entries, bytes FROM mailbox_usage_pending) AS c
   GROUP BY scope, principal
), diff AS (
  SELECT COALESCE(a.scope, c.scope) AS scope, COALESCE(a.principal, c.principal) AS principal,
         (COALESCE(a.entries, 0) - COALESCE(c.entries, 0))::BIGINT AS entries,
         (COALESCE(a.bytes, 0) - COALESCE(c.bytes, 0))::BIGINT AS bytes
    FROM actual a FULL JOIN counted c ON c.scope = a.scope AND c.principal = a.principal
   WHERE COALESCE(a.entries, 0) <> COALESCE(c.entries, 0) OR COALESCE(a.bytes, 0) <> COALESCE(c.bytes, 0)
), applied AS (
  INSERT INTO mailbox_usage AS u (scope, principal, entries, bytes)
  SELECT scope, principal, entries, bytes FROM diff ORDER BY scope, principal COLLATE "C"
  ON CONFLICT (scope, principal) DO UPDATE SET entries = u.entries + EXCLUDED.entries, bytes = u.bytes + EXCLUDED.bytes
  RETURNING 1
)
SELECT scope, principal, entries, bytes, (SELECT count(*) FROM applied) FROM diff ORDER BY scope, principal COLLATE "C")";
constexpr std::string_view kGlobalDiffSQL =
    "SELECT r.n - s.n, r.b - s.b FROM"
    " (SELECT count(*)::BIGINT AS n, COALESCE(sum(bytes), 0)::BIGINT AS b FROM mailbox_usage_rows) AS r,"
    " (SELECT COALESCE(sum(entries), 0)::BIGINT AS n, COALESCE(sum(bytes), 0)::BIGINT AS b FROM mailbox_usage_slots)"
    " AS s";

constexpr std::string_view kOwnerScope = "owner";
constexpr std::string_view kSenderScope = "sender";

base::Result<MeshMailboxQuotaUsage> scanMeshMailboxQuotaUsage(base::pg::Execer& tx, const base::Context& ctx,
                                                              std::string_view sql, const base::pg::Params& params) {
  base::pg::Rows rows;
  auto row = QEL_TRY(tx.QueryRow(ctx, sql, params, rows));
  return MeshMailboxQuotaUsage{row.Int(0), row.Int(1)};
}

// Slot i's part when total is spread evenly over the slots (floor division,
// so the parts add up to total for any sign).
int64_t evenPart(int64_t total, int slot) {
  const int64_t n = kMailboxUsageSlots;
  int64_t q = total / n;
  int64_t r = total % n;
  if (r < 0) {
    q -= 1;
    r += n;
  }
  return q + (slot < r ? 1 : 0);
}

std::string intArray(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(values[i]);
  }
  return out + "}";
}

// Writes the slots so that they hold `total` evenly, except that `charged`
// holds its part of total + change minus the change: once the writer's
// trigger adds the change, every slot holds its even part of the new total.
base::Status spreadSlots(const base::Context& ctx, base::pg::Execer& tx, MeshMailboxQuotaUsage total,
                         MeshMailboxQuotaDelta change, int charged) {
  std::vector<int64_t> slots, entries, bytes;
  const int64_t allEntries = total.Entries + change.Rows;
  const int64_t allBytes = total.Bytes + change.Bytes;
  for (int i = 0; i < kMailboxUsageSlots; ++i) {
    slots.push_back(i);
    entries.push_back(evenPart(allEntries, i) - (i == charged ? change.Rows : 0));
    bytes.push_back(evenPart(allBytes, i) - (i == charged ? change.Bytes : 0));
  }
  QEL_CHECK(tx.Exec(ctx, kSpreadSlotsSQL, {intArray(slots), intArray(entries), intArray(bytes)}));
  return base::Ok();
}

std::string textArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Locks the counters of the given owners and senders until the transaction
// ends (creating missing ones), folds in their pending changes and returns
// what each holds, by (scope, principal).
base::Result<std::map<std::pair<std::string, std::string>, MeshMailboxQuotaUsage>> lockMailboxUsage(
    const base::Context& ctx, base::pg::Execer& tx, const std::vector<std::string>& owners,
    const std::vector<std::string>& senders) {
  std::vector<std::string> scopes, principals;
  for (const auto& o : owners) {
    scopes.emplace_back(kOwnerScope);
    principals.push_back(o);
  }
  for (const auto& s : senders) {
    scopes.emplace_back(kSenderScope);
    principals.push_back(s);
  }
  const base::pg::Params keys{textArray(scopes), textArray(principals)};
  // Existing counters first, then the missing ones: a row another writer is
  // creating is waited for only after every lock that sorts before it.
  for (int attempt = 0;; ++attempt) {
    auto locked = QEL_TRY(tx.Query(ctx, kLockUsageSQL, keys));
    if (locked.Size() == static_cast<int>(scopes.size())) break;
    if (attempt == 2) return base::Fail("mailbox usage counters could not be locked");
    QEL_CHECK(tx.Exec(ctx, kCreateUsageSQL, keys));
  }
  auto rows = QEL_TRY(tx.Query(ctx, kFoldUsageSQL, keys));
  std::map<std::pair<std::string, std::string>, MeshMailboxQuotaUsage> out;
  for (int i = 0; i < rows.Size(); ++i) {
    out[{std::string(rows[i].Text(0)), std::string(rows[i].Text(1))}] =
        MeshMailboxQuotaUsage{rows[i].Int(2), rows[i].Int(3)};
  }
  return out;
}

int64_t positiveOr(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace

config::DestinationMailboxQuota NormalizeDestinationMailboxQuota(config::DestinationMailboxQuota q) {
  q.MaxActiveEntries = positiveOr(q.MaxActiveEntries, kDefaultMailboxMaxActiveEntries);
  q.MaxActiveBytes = positiveOr(q.MaxActiveBytes, kDefaultMailboxMaxActiveBytes);
  q.MaxSenderEntries = positiveOr(q.MaxSenderEntries, kDefaultMailboxMaxSenderEntries);
  q.MaxSenderBytes = positiveOr(q.MaxSenderBytes, kDefaultMailboxMaxSenderBytes);
  q.MaxOwnerEntries = positiveOr(q.MaxOwnerEntries, kDefaultMailboxMaxOwnerEntries);
  q.MaxOwnerBytes = positiveOr(q.MaxOwnerBytes, kDefaultMailboxMaxOwnerBytes);
  return q;
}

bool validMailboxQuotaPrincipal(std::string_view p) {
  if (p.empty()) return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !space(p.front()) && !space(p.back());
}

base::Result<int64_t> checkedMeshMailboxQuotaAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return base::Fail(ErrMailboxQuotaDeltaOverflow);
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return base::Fail(ErrMailboxQuotaDeltaUnderflow);
  return a + b;
}

base::Status addMeshMailboxQuotaDelta(MeshMailboxQuotaDelta& into, const MeshMailboxQuotaDelta& add) {
  int64_t rows = QEL_TRY(checkedMeshMailboxQuotaAdd(into.Rows, add.Rows));
  int64_t bytes = QEL_TRY(checkedMeshMailboxQuotaAdd(into.Bytes, add.Bytes));
  into.Rows = rows;
  into.Bytes = bytes;
  return base::Ok();
}

std::vector<std::string> sortedMailboxQuotaPrincipals(const std::map<std::string, MeshMailboxQuotaDelta>& deltas) {
  std::vector<std::string> out;
  // std::map orders std::string keys by byte comparison already.
  for (const auto& [principal, delta] : deltas) {
    if (!delta.zero()) out.push_back(principal);
  }
  return out;
}

base::Status enforceMeshMailboxQuota(std::string_view scope, const MeshMailboxQuotaUsage& usage,
                                     const MeshMailboxQuotaDelta& delta, int64_t entryLimit, int64_t byteLimit) {
  if (usage.Entries < 0 || usage.Bytes < 0 || entryLimit <= 0 || byteLimit <= 0) {
    return base::Fail(ErrMailboxQuotaUsageInvalid);
  }
  auto entries = checkedMeshMailboxQuotaAdd(usage.Entries, delta.Rows);
  if (!entries || *entries < 0) return base::Fail(ErrMailboxQuotaEntryDeltaInvalid);
  auto bytes = checkedMeshMailboxQuotaAdd(usage.Bytes, delta.Bytes);
  if (!bytes || *bytes < 0) return base::Fail(ErrMailboxQuotaByteDeltaInvalid);
  if (delta.Rows > 0 && *entries > entryLimit) {
    return base::Fail(base::Error::Coded(
        ErrDestinationMailboxQuotaExceeded,
        fmt::format("{}: {} entry limit {}", ErrDestinationMailboxQuotaExceeded.text, scope, entryLimit)));
  }
  if (delta.Bytes > 0 && *bytes > byteLimit) {
    return base::Fail(base::Error::Coded(
        ErrDestinationMailboxQuotaExceeded,
        fmt::format("{}: {} byte limit {}", ErrDestinationMailboxQuotaExceeded.text, scope, byteLimit)));
  }
  return base::Ok();
}

base::Result<MeshMailboxQuotaUsage> loadMeshMailboxGlobalUsage(const base::Context& ctx, base::pg::Execer& tx) {
  return scanMeshMailboxQuotaUsage(tx, ctx, kGlobalUsageSQL, {});
}

base::Result<MeshMailboxQuotaUsage> loadMeshMailboxOwnerUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                              std::string_view owner) {
  return scanMeshMailboxQuotaUsage(tx, ctx, kOwnerUsageSQL, {owner});
}

base::Result<MeshMailboxQuotaUsage> loadMeshMailboxSenderUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                               std::string_view sender) {
  return scanMeshMailboxQuotaUsage(tx, ctx, kSenderUsageSQL, {sender});
}

base::Result<MeshMailboxQuotaUsage> countedMailboxGlobalUsage(const base::Context& ctx, base::pg::Execer& tx) {
  return scanMeshMailboxQuotaUsage(tx, ctx, kCountedGlobalSQL, {});
}

base::Result<MeshMailboxQuotaUsage> countedMailboxUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                        std::string_view scope, std::string_view principal) {
  return scanMeshMailboxQuotaUsage(tx, ctx, kCountedUsageSQL, {scope, principal});
}

base::Result<std::vector<MailboxUsageDrift>> RecountMailboxUsage(const base::Context& ctx, base::pg::Pool& db) {
  std::vector<MailboxUsageDrift> drift;
  QEL_CHECK(db.Exec(ctx, kFoldAllSQL));
  {
    auto rows = QEL_TRY(db.Query(ctx, kRepairPrincipalsSQL));
    for (int i = 0; i < rows.Size(); ++i) {
      drift.push_back({std::string(rows[i].Text(0)), std::string(rows[i].Text(1)), rows[i].Int(2), rows[i].Int(3)});
    }
  }
  base::pg::Rows holder;
  auto global = QEL_TRY(db.QueryRow(ctx, kGlobalDiffSQL, {}, holder));
  const MeshMailboxQuotaDelta globalDiff{global.Int(0), global.Int(1)};
  if (!globalDiff.zero()) drift.push_back({"global", "", globalDiff.Rows, globalDiff.Bytes});

  // Even slots again, with the difference added: holding every slot, the
  // sum read is exact, and so is the spread.
  QEL_CHECK(db.InTx(ctx, {}, [&](base::pg::Tx& tx) -> base::Status {
    auto slots = QEL_TRY(tx.Query(ctx, kLockSlotsSQL));
    if (slots.Size() != kMailboxUsageSlots) return base::Fail("mailbox usage slots are missing");
    MeshMailboxQuotaUsage sum;
    for (int i = 0; i < slots.Size(); ++i) {
      sum.Entries += slots[i].Int(1);
      sum.Bytes += slots[i].Int(2);
    }
    return spreadSlots(ctx, tx, sum, globalDiff, -1);
  }));
  for (const auto& d : drift) {
    base::Logf("QelServer mailbox usage recount: {} {} was off by {} entries and {} bytes; repaired", d.scope,
               d.principal.empty() ? "total" : d.principal, d.entries, d.bytes);
  }
  return drift;
}

MeshMailboxQuotaGuard::MeshMailboxQuotaGuard(std::optional<config::DestinationMailboxQuota> quota)
    : quota_(NormalizeDestinationMailboxQuota(quota.value_or(config::DestinationMailboxQuota{}))) {}

base::Status MeshMailboxQuotaGuard::admitTx(const base::Context& ctx, base::pg::Execer* tx, std::string_view ownerPub,
                                            std::string_view senderPub, int64_t rows, int64_t bytes) const {
  MeshMailboxQuotaChange change{std::string(ownerPub), std::string(senderPub), rows, bytes};
  return admitChangesTx(ctx, tx, std::span<const MeshMailboxQuotaChange>(&change, 1));
}

base::Status MeshMailboxQuotaGuard::admitGlobalTx(const base::Context& ctx, base::pg::Execer& tx,
                                                  const MeshMailboxQuotaDelta& total) const {
  // Where the search for a free slot starts: each thread moves on by one
  // per admission, threads from different points, so writers spread.
  thread_local uint64_t next = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const int preferred = static_cast<int>(next++ % kMailboxUsageSlots);
  // Growth that fits a free slot's share is admitted without waiting; a
  // removal always takes the exact path, which also refuses one that would
  // take the total below zero.
  if (total.Rows >= 0 && total.Bytes >= 0) {
    auto picked = QEL_TRY(tx.Query(
        ctx, kPickSlotSQL, {total.Rows, total.Bytes, quota_.MaxActiveEntries, quota_.MaxActiveBytes, preferred}));
    if (!picked.Empty() && !picked[0].IsNull(0)) return base::Ok();
  }
  auto slots = QEL_TRY(tx.Query(ctx, kLockSlotsSQL));
  if (slots.Size() != kMailboxUsageSlots) return base::Fail("mailbox usage slots are missing");
  MeshMailboxQuotaUsage usage;
  for (int i = 0; i < slots.Size(); ++i) {
    usage.Entries = QEL_TRY(checkedMeshMailboxQuotaAdd(usage.Entries, slots[i].Int(1)));
    usage.Bytes = QEL_TRY(checkedMeshMailboxQuotaAdd(usage.Bytes, slots[i].Int(2)));
  }
  QEL_CHECK(enforceMeshMailboxQuota("global", usage, total, quota_.MaxActiveEntries, quota_.MaxActiveBytes));
  QEL_CHECK(spreadSlots(ctx, tx, usage, total, preferred));
  QEL_CHECK(tx.Query(ctx, kChargeSlotSQL, {db::kMailboxUsageSlotSetting, std::to_string(preferred)}));
  return base::Ok();
}

base::Status MeshMailboxQuotaGuard::admitChangesTx(const base::Context& ctx, base::pg::Execer* tx,
                                                   std::span<const MeshMailboxQuotaChange> changes) const {
  if (tx == nullptr) return base::Fail(ErrMailboxQuotaNotInitialized);
  if (auto err = ctx.Err()) return base::Fail(*err);

  MeshMailboxQuotaDelta total;
  std::map<std::string, MeshMailboxQuotaDelta> owners;
  std::map<std::string, MeshMailboxQuotaDelta> senders;
  for (const auto& change : changes) {
    if (!validMailboxQuotaPrincipal(change.ownerPub)) return base::Fail(ErrMailboxQuotaOwnerInvalid);
    if (!validMailboxQuotaPrincipal(change.senderPub)) return base::Fail(ErrMailboxQuotaSenderInvalid);
    if (change.rows == 0 && change.bytes == 0) continue;
    MeshMailboxQuotaDelta d{change.rows, change.bytes};
    QEL_CHECK(addMeshMailboxQuotaDelta(total, d));
    QEL_CHECK(addMeshMailboxQuotaDelta(owners[change.ownerPub], d));
    QEL_CHECK(addMeshMailboxQuotaDelta(senders[change.senderPub], d));
  }
  const std::vector<std::string> ownerKeys = sortedMailboxQuotaPrincipals(owners);
  const std::vector<std::string> senderKeys = sortedMailboxQuotaPrincipals(senders);
  if (ownerKeys.empty() && senderKeys.empty()) return base::Ok();

  // Checks in a fixed order (relay, owners, senders); the first refusal
  // ends the admission. Locks follow the same order (see the header).
  if (!total.zero()) QEL_CHECK(admitGlobalTx(ctx, *tx, total));
  auto usage = QEL_TRY(lockMailboxUsage(ctx, *tx, ownerKeys, senderKeys));
  for (const auto& owner : ownerKeys) {
    QEL_CHECK(enforceMeshMailboxQuota("owner", usage[{std::string(kOwnerScope), owner}], owners[owner],
                                      quota_.MaxOwnerEntries, quota_.MaxOwnerBytes));
  }
  for (const auto& sender : senderKeys) {
    QEL_CHECK(enforceMeshMailboxQuota("sender", usage[{std::string(kSenderScope), sender}], senders[sender],
                                      quota_.MaxSenderEntries, quota_.MaxSenderBytes));
  }
  return base::Ok();
}

}  // namespace qel::messaging
