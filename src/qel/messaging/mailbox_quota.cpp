#include "qel/messaging/mailbox_quota.hpp"

#include <fmt/format.h>

#include <atomic>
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

// The admission's counters, and with $5 set first a free slot with room for
// the change made the one this transaction's triggers charge (no rows when
// there is none): db/mailbox_usage_schema.cpp.
constexpr std::string_view kAdmitSQL =
    "SELECT scope, principal, entries, bytes FROM mailbox_usage_admit($1, $2, $3, $4, $5, $6::TEXT[], $7::TEXT[])";
constexpr std::string_view kLockSlotsSQL =
    "SELECT slot, entries, bytes FROM mailbox_usage_slots ORDER BY slot FOR UPDATE";
constexpr std::string_view kSpreadSlotsSQL =
    "UPDATE mailbox_usage_slots AS s SET entries = v.e, bytes = v.b"
    " FROM unnest($1::INTEGER[], $2::BIGINT[], $3::BIGINT[]) AS v(slot, e, b) WHERE s.slot = v.slot";
// Names the slot the triggers charge, and tells whoever listens on
// kMailboxExactChannel that an admission took the exact path (delivered at
// commit only).
constexpr std::string_view kChargeSlotSQL = "SELECT set_config($1, $2, true), pg_notify($3, '')";

// Waiting for one slot. When the free-slot search finds nothing because the
// slots with room are held by other writers, an admission waits for one of
// them (a plain row lock, taken by the update) instead of locking them all:
// a writer holding every slot would otherwise push every concurrent
// admission onto the exact path behind it, and those onto the next ones.
// The wait runs in a savepoint, so that a slot whose recheck fails (no room
// left once the holder committed) is let go before the exact path locks
// every slot in order. As in the usual pick, the slot is locked and charged
// in the same step and the transaction's triggers take from the credit, so
// the parent never updates a row its subtransaction locked.
constexpr std::string_view kSlotSavepointSQL = "SAVEPOINT qel_mailbox_usage_slot";
constexpr std::string_view kReleaseSlotSavepointSQL = "RELEASE SAVEPOINT qel_mailbox_usage_slot";
constexpr std::string_view kRollbackSlotSavepointSQL = "ROLLBACK TO SAVEPOINT qel_mailbox_usage_slot";
constexpr std::string_view kAddCreditSQL =
    "SELECT set_config($1, (COALESCE(NULLIF(split_part(current_setting($1, true), ' ', 1), '')::BIGINT, 0)"
    " + $2::BIGINT)::TEXT || ' ' || (COALESCE(NULLIF(split_part(current_setting($1, true), ' ', 2), '')::BIGINT, 0)"
    " + $3::BIGINT)::TEXT, true)";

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

base::Result<MeshMailboxQuotaUsage> ScanMeshMailboxQuotaUsage(base::pg::Execer& tx, const base::Context& ctx,
                                                              std::string_view sql, const base::pg::Params& params) {
  base::pg::Rows rows;
  auto row = QEL_TRY(tx.QueryRow(ctx, sql, params, rows));
  return MeshMailboxQuotaUsage{row.Int(0), row.Int(1)};
}

// Slot i's part when total is spread evenly over the slots (floor division,
// so the parts add up to total for any sign).
int64_t EvenPart(int64_t total, int slot) {
  const int64_t n = kMailboxUsageSlots;
  int64_t q = total / n;
  int64_t r = total % n;
  if (r < 0) {
    q -= 1;
    r += n;
  }
  return q + (slot < r ? 1 : 0);
}

// The test that `alias`'s slot plus the change ($1 rows, $2 bytes) stays
// within its share of the limits ($3 entries, $4 bytes), or with `over` that
// the slot is already past its share. Shares: limit / slots, the remainder
// one each to the lowest slots, as in the free-slot search.
std::string SlotShareTest(std::string_view alias, bool over) {
  const auto share = [&](std::string_view limit) {
    return fmt::format("{0}::BIGINT / {1} + CASE WHEN {2}.slot < {0}::BIGINT % {1} THEN 1 ELSE 0 END", limit,
                       kMailboxUsageSlots, alias);
  };
  if (over) return fmt::format("({0}.entries > {1} OR {0}.bytes > {2})", alias, share("$3"), share("$4"));
  return fmt::format("{0}.entries + $1::BIGINT <= {1} AND {0}.bytes + $2::BIGINT <= {2}", alias, share("$3"),
                     share("$4"));
}

// Waits for the first slot (from $5 on) that has room for the change while
// no slot is over its share, as the statement's snapshot shows them, then
// charges it if it still has room once it is locked, and makes it the slot
// of this transaction's triggers ($6). No row: the exact path decides.
const std::string& WaitSlotSQL() {
  static const std::string sql = fmt::format(
      "UPDATE mailbox_usage_slots u SET entries = u.entries + $1::BIGINT, bytes = u.bytes + $2::BIGINT"
      " WHERE u.slot = (SELECT s.slot FROM mailbox_usage_slots s WHERE {room_s}"
      " AND NOT EXISTS (SELECT 1 FROM mailbox_usage_slots o WHERE {over_o})"
      " ORDER BY (s.slot + $5::INTEGER) % {n} LIMIT 1)"
      " AND {room_u}"
      " RETURNING u.slot, set_config($6, u.slot::TEXT, true)",
      fmt::arg("room_s", SlotShareTest("s", false)), fmt::arg("over_o", SlotShareTest("o", true)),
      fmt::arg("room_u", SlotShareTest("u", false)), fmt::arg("n", kMailboxUsageSlots));
  return sql;
}

std::atomic<uint64_t> exactAdmissions{0};

std::string IntArray(const std::vector<int64_t>& values) {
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
base::Status SpreadSlots(const base::Context& ctx, base::pg::Execer& tx, MeshMailboxQuotaUsage total,
                         MeshMailboxQuotaDelta change, int charged) {
  std::vector<int64_t> slots, entries, bytes;
  const int64_t allEntries = total.entries + change.rows;
  const int64_t allBytes = total.bytes + change.bytes;
  for (int i = 0; i < kMailboxUsageSlots; ++i) {
    slots.push_back(i);
    entries.push_back(EvenPart(allEntries, i) - (i == charged ? change.rows : 0));
    bytes.push_back(EvenPart(allBytes, i) - (i == charged ? change.bytes : 0));
  }
  QEL_CHECK(tx.Exec(ctx, kSpreadSlotsSQL, {IntArray(slots), IntArray(entries), IntArray(bytes)}));
  return base::Ok();
}

std::string TextArray(const std::vector<std::string>& values) {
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

using UsageByKey = std::map<std::pair<std::string, std::string>, MeshMailboxQuotaUsage>;

// The counters of the given owners and senders as (scope, principal) arrays.
struct UsageKeys {
  std::string scopes;
  std::string principals;
  size_t size = 0;
};

UsageKeys usageKeys(const std::vector<std::string>& owners, const std::vector<std::string>& senders) {
  std::vector<std::string> scopes, principals;
  for (const auto& o : owners) {
    scopes.emplace_back(kOwnerScope);
    principals.push_back(o);
  }
  for (const auto& s : senders) {
    scopes.emplace_back(kSenderScope);
    principals.push_back(s);
  }
  return UsageKeys{TextArray(scopes), TextArray(principals), scopes.size()};
}

// Locks the counters until the transaction ends (creating missing ones),
// folds in their pending changes and returns what each holds. With a slot
// to start from, first picks a free slot with room for `total`: no rows
// when there is none, and then no counter is locked.
base::pg::Statement AdmitStatement(const config::DestinationMailboxQuota& quota, const MeshMailboxQuotaDelta& total,
                                   std::optional<int> start, const UsageKeys& keys) {
  return {std::string(kAdmitSQL),
          {total.rows, total.bytes, quota.maxActiveEntries, quota.maxActiveBytes, start, keys.scopes, keys.principals}};
}

// The counters the admission statement returned; nothing when it picked no
// slot (`picking`).
base::Result<std::optional<UsageByKey>> ScanUsage(const base::pg::Rows& rows, const UsageKeys& keys, bool picking) {
  if (picking && rows.Empty()) return std::optional<UsageByKey>();
  if (rows.Size() != static_cast<int>(keys.size)) return base::Fail("mailbox usage counters could not be locked");
  UsageByKey out;
  for (int i = 0; i < rows.Size(); ++i) {
    out[{std::string(rows[i].Text(0)), std::string(rows[i].Text(1))}] =
        MeshMailboxQuotaUsage{rows[i].Int(2), rows[i].Int(3)};
  }
  return std::optional<UsageByKey>(std::move(out));
}

int64_t PositiveOr(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace

config::DestinationMailboxQuota NormalizeDestinationMailboxQuota(config::DestinationMailboxQuota q) {
  q.maxActiveEntries = PositiveOr(q.maxActiveEntries, kDefaultMailboxMaxActiveEntries);
  q.maxActiveBytes = PositiveOr(q.maxActiveBytes, kDefaultMailboxMaxActiveBytes);
  q.maxSenderEntries = PositiveOr(q.maxSenderEntries, kDefaultMailboxMaxSenderEntries);
  q.maxSenderBytes = PositiveOr(q.maxSenderBytes, kDefaultMailboxMaxSenderBytes);
  q.maxOwnerEntries = PositiveOr(q.maxOwnerEntries, kDefaultMailboxMaxOwnerEntries);
  q.maxOwnerBytes = PositiveOr(q.maxOwnerBytes, kDefaultMailboxMaxOwnerBytes);
  return q;
}

bool ValidMailboxQuotaPrincipal(std::string_view p) {
  if (p.empty()) return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !space(p.front()) && !space(p.back());
}

base::Result<int64_t> CheckedMeshMailboxQuotaAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return base::Fail(ErrMailboxQuotaDeltaOverflow);
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return base::Fail(ErrMailboxQuotaDeltaUnderflow);
  return a + b;
}

base::Status AddMeshMailboxQuotaDelta(MeshMailboxQuotaDelta& into, const MeshMailboxQuotaDelta& add) {
  int64_t rows = QEL_TRY(CheckedMeshMailboxQuotaAdd(into.rows, add.rows));
  int64_t bytes = QEL_TRY(CheckedMeshMailboxQuotaAdd(into.bytes, add.bytes));
  into.rows = rows;
  into.bytes = bytes;
  return base::Ok();
}

std::vector<std::string> SortedMailboxQuotaPrincipals(const std::map<std::string, MeshMailboxQuotaDelta>& deltas) {
  std::vector<std::string> out;
  // std::map orders std::string keys by byte comparison already.
  for (const auto& [principal, delta] : deltas) {
    if (!delta.zero()) out.push_back(principal);
  }
  return out;
}

base::Status EnforceMeshMailboxQuota(std::string_view scope, const MeshMailboxQuotaUsage& usage,
                                     const MeshMailboxQuotaDelta& delta, int64_t entryLimit, int64_t byteLimit) {
  if (usage.entries < 0 || usage.bytes < 0 || entryLimit <= 0 || byteLimit <= 0) {
    return base::Fail(ErrMailboxQuotaUsageInvalid);
  }
  auto entries = CheckedMeshMailboxQuotaAdd(usage.entries, delta.rows);
  if (!entries || *entries < 0) return base::Fail(ErrMailboxQuotaEntryDeltaInvalid);
  auto bytes = CheckedMeshMailboxQuotaAdd(usage.bytes, delta.bytes);
  if (!bytes || *bytes < 0) return base::Fail(ErrMailboxQuotaByteDeltaInvalid);
  if (delta.rows > 0 && *entries > entryLimit) {
    return base::Fail(base::Error::Coded(
        ErrDestinationMailboxQuotaExceeded,
        fmt::format("{}: {} entry limit {}", ErrDestinationMailboxQuotaExceeded.text, scope, entryLimit)));
  }
  if (delta.bytes > 0 && *bytes > byteLimit) {
    return base::Fail(base::Error::Coded(
        ErrDestinationMailboxQuotaExceeded,
        fmt::format("{}: {} byte limit {}", ErrDestinationMailboxQuotaExceeded.text, scope, byteLimit)));
  }
  return base::Ok();
}

base::Result<MeshMailboxQuotaUsage> LoadMeshMailboxGlobalUsage(const base::Context& ctx, base::pg::Execer& tx) {
  return ScanMeshMailboxQuotaUsage(tx, ctx, kGlobalUsageSQL, {});
}

base::Result<MeshMailboxQuotaUsage> LoadMeshMailboxOwnerUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                              std::string_view owner) {
  return ScanMeshMailboxQuotaUsage(tx, ctx, kOwnerUsageSQL, {owner});
}

base::Result<MeshMailboxQuotaUsage> LoadMeshMailboxSenderUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                               std::string_view sender) {
  return ScanMeshMailboxQuotaUsage(tx, ctx, kSenderUsageSQL, {sender});
}

base::Result<MeshMailboxQuotaUsage> CountedMailboxGlobalUsage(const base::Context& ctx, base::pg::Execer& tx) {
  return ScanMeshMailboxQuotaUsage(tx, ctx, kCountedGlobalSQL, {});
}

base::Result<MeshMailboxQuotaUsage> CountedMailboxUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                        std::string_view scope, std::string_view principal) {
  return ScanMeshMailboxQuotaUsage(tx, ctx, kCountedUsageSQL, {scope, principal});
}

uint64_t MailboxExactAdmissions() { return exactAdmissions.load(std::memory_order_relaxed); }

int NextMailboxUsageSlot() {
  // Each thread moves on by one per admission, threads from different
  // points, so writers spread over the slots.
  thread_local uint64_t next = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return static_cast<int>(next++ % kMailboxUsageSlots);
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
  if (!globalDiff.zero()) drift.push_back({"global", "", globalDiff.rows, globalDiff.bytes});

  // Even slots again, with the difference added: holding every slot, the
  // sum read is exact, and so is the spread.
  QEL_CHECK(db.InTx(ctx, {}, [&](base::pg::Tx& tx) -> base::Status {
    auto slots = QEL_TRY(tx.Query(ctx, kLockSlotsSQL));
    if (slots.Size() != kMailboxUsageSlots) return base::Fail("mailbox usage slots are missing");
    MeshMailboxQuotaUsage sum;
    for (int i = 0; i < slots.Size(); ++i) {
      sum.entries += slots[i].Int(1);
      sum.bytes += slots[i].Int(2);
    }
    return SpreadSlots(ctx, tx, sum, globalDiff, -1);
  }));
  for (const auto& d : drift) {
    base::Logf("QelServer mailbox usage recount: {} {} was off by {} entries and {} bytes; repaired", d.scope,
               d.principal.empty() ? "total" : d.principal, d.entries, d.bytes);
  }
  return drift;
}

MeshMailboxQuotaGuard::MeshMailboxQuotaGuard(std::optional<config::DestinationMailboxQuota> quota)
    : quota_(NormalizeDestinationMailboxQuota(quota.value_or(config::DestinationMailboxQuota{}))) {}

base::Status MeshMailboxQuotaGuard::AdmitTx(const base::Context& ctx, base::pg::Execer* tx, std::string_view ownerPub,
                                            std::string_view senderPub, int64_t rows, int64_t bytes) const {
  MeshMailboxQuotaChange change{std::string(ownerPub), std::string(senderPub), rows, bytes};
  return AdmitChangesTx(ctx, tx, std::span<const MeshMailboxQuotaChange>(&change, 1));
}

base::Status MeshMailboxQuotaGuard::SettleGlobalTx(const base::Context& ctx, base::pg::Execer& tx,
                                                   const MeshMailboxQuotaDelta& total, int slot,
                                                   const base::pg::Rows& slots) const {
  if (slots.Size() != kMailboxUsageSlots) return base::Fail("mailbox usage slots are missing");
  MeshMailboxQuotaUsage usage;
  for (int i = 0; i < slots.Size(); ++i) {
    usage.entries = QEL_TRY(CheckedMeshMailboxQuotaAdd(usage.entries, slots[i].Int(1)));
    usage.bytes = QEL_TRY(CheckedMeshMailboxQuotaAdd(usage.bytes, slots[i].Int(2)));
  }
  exactAdmissions.fetch_add(1, std::memory_order_relaxed);
  QEL_CHECK(EnforceMeshMailboxQuota("global", usage, total, quota_.maxActiveEntries, quota_.maxActiveBytes));
  QEL_CHECK(SpreadSlots(ctx, tx, usage, total, slot));
  QEL_CHECK(tx.Query(ctx, kChargeSlotSQL, {db::kMailboxUsageSlotSetting, std::to_string(slot), kMailboxExactChannel}));
  return base::Ok();
}

base::Result<bool> MeshMailboxQuotaGuard::WaitForSlotTx(const base::Context& ctx, base::pg::Execer& tx,
                                                        const MeshMailboxQuotaDelta& total, int start) const {
  QEL_CHECK(tx.Query(ctx, kSlotSavepointSQL));
  // Set before the update: the settlement at commit is queued only for an
  // update made with a credit. Rolling back to the savepoint takes it back.
  QEL_CHECK(tx.Query(ctx, kAddCreditSQL, {db::kMailboxUsageCreditSetting, total.rows, total.bytes}));
  auto charged = QEL_TRY(tx.Query(
      ctx, WaitSlotSQL(),
      {total.rows, total.bytes, quota_.maxActiveEntries, quota_.maxActiveBytes, start, db::kMailboxUsageSlotSetting}));
  if (!charged.Empty()) {
    QEL_CHECK(tx.Query(ctx, kReleaseSlotSavepointSQL));
    return true;
  }
  QEL_CHECK(tx.Query(ctx, kRollbackSlotSavepointSQL));
  QEL_CHECK(tx.Query(ctx, kReleaseSlotSavepointSQL));
  return false;
}

base::Result<MailboxAdmissionPlan> MeshMailboxQuotaGuard::PlanTx(
    std::span<const MeshMailboxQuotaChange> changes) const {
  MailboxAdmissionPlan plan;
  for (const auto& change : changes) {
    if (!ValidMailboxQuotaPrincipal(change.ownerPub)) return base::Fail(ErrMailboxQuotaOwnerInvalid);
    if (!ValidMailboxQuotaPrincipal(change.senderPub)) return base::Fail(ErrMailboxQuotaSenderInvalid);
    if (change.rows == 0 && change.bytes == 0) continue;
    MeshMailboxQuotaDelta d{change.rows, change.bytes};
    QEL_CHECK(AddMeshMailboxQuotaDelta(plan.total, d));
    QEL_CHECK(AddMeshMailboxQuotaDelta(plan.owners[change.ownerPub], d));
    QEL_CHECK(AddMeshMailboxQuotaDelta(plan.senders[change.senderPub], d));
  }
  plan.ownerKeys = SortedMailboxQuotaPrincipals(plan.owners);
  plan.senderKeys = SortedMailboxQuotaPrincipals(plan.senders);
  if (plan.ownerKeys.empty() && plan.senderKeys.empty()) return plan;

  // Checks in a fixed order (relay, owners, senders); the first refusal
  // ends the admission. Locks follow the same order (see the header).
  // Growth that fits a free slot's share is admitted without waiting, in the
  // same statement that locks the counters; a removal, which must not take
  // the total below zero, starts with the exact sum; without a relay-wide
  // change only the counters are locked.
  plan.slot = NextMailboxUsageSlot();
  const UsageKeys keys = usageKeys(plan.ownerKeys, plan.senderKeys);
  if (plan.total.zero()) {
    plan.first = AdmitStatement(quota_, plan.total, std::nullopt, keys);
  } else if (plan.total.rows >= 0 && plan.total.bytes >= 0) {
    plan.first = AdmitStatement(quota_, plan.total, plan.slot, keys);
  } else {
    plan.first = base::pg::Statement{std::string(kLockSlotsSQL), {}};
  }
  return plan;
}

base::Status MeshMailboxQuotaGuard::DecideTx(const base::Context& ctx, base::pg::Execer& tx,
                                             const MailboxAdmissionPlan& plan, base::pg::Rows first) const {
  if (!plan.first) return base::Ok();
  const UsageKeys keys = usageKeys(plan.ownerKeys, plan.senderKeys);
  std::optional<UsageByKey> usage;
  if (plan.total.zero()) {
    usage = QEL_TRY(ScanUsage(first, keys, false));
  } else if (plan.total.rows >= 0 && plan.total.bytes >= 0) {
    usage = QEL_TRY(ScanUsage(first, keys, true));
    // No free slot with room: wait for a busy one that has room, unless a
    // slot is over its share or none has room; then the exact sum decides.
    if (!usage && !QEL_TRY(WaitForSlotTx(ctx, tx, plan.total, plan.slot))) {
      auto slots = QEL_TRY(tx.Query(ctx, kLockSlotsSQL));
      QEL_CHECK(SettleGlobalTx(ctx, tx, plan.total, plan.slot, slots));
    }
  } else {
    QEL_CHECK(SettleGlobalTx(ctx, tx, plan.total, plan.slot, first));
  }
  if (!usage) {
    const base::pg::Statement counters = AdmitStatement(quota_, plan.total, std::nullopt, keys);
    auto rows = QEL_TRY(tx.Query(ctx, counters.sql, counters.params));
    usage = QEL_TRY(ScanUsage(rows, keys, false));
  }
  for (const auto& owner : plan.ownerKeys) {
    QEL_CHECK(EnforceMeshMailboxQuota("owner", (*usage)[{std::string(kOwnerScope), owner}], plan.owners.at(owner),
                                      quota_.maxOwnerEntries, quota_.maxOwnerBytes));
  }
  for (const auto& sender : plan.senderKeys) {
    QEL_CHECK(EnforceMeshMailboxQuota("sender", (*usage)[{std::string(kSenderScope), sender}], plan.senders.at(sender),
                                      quota_.maxSenderEntries, quota_.maxSenderBytes));
  }
  return base::Ok();
}

base::Status MeshMailboxQuotaGuard::AdmitChangesTx(const base::Context& ctx, base::pg::Execer* tx,
                                                   std::span<const MeshMailboxQuotaChange> changes) const {
  if (tx == nullptr) return base::Fail(ErrMailboxQuotaNotInitialized);
  if (auto err = ctx.Err()) return base::Fail(*err);
  const MailboxAdmissionPlan plan = QEL_TRY(PlanTx(changes));
  if (!plan.first) return base::Ok();
  auto first = QEL_TRY(tx->Query(ctx, plan.first->sql, plan.first->params));
  return DecideTx(ctx, *tx, plan, std::move(first));
}

}  // namespace qel::messaging
