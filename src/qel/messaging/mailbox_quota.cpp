#include "qel/messaging/mailbox_quota.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace qel::messaging {
namespace {

// The usage statement: one row per mailbox table (its row count and byte
// sum) added together. `where` holds the filter of each table in the order
// dm_messages, mesh_friend_controls, friend_incoming, friend_outgoing,
// friend_receipts.
std::string mailboxUsageSQL(const std::array<std::string_view, 5>& where) {
  return fmt::format(
      "SELECT COALESCE(SUM(n), 0)::BIGINT, COALESCE(SUM(b), 0)::BIGINT FROM ("
      "SELECT COUNT(*) AS n, COALESCE(SUM(CASE WHEN payload_bytes > 0 THEN payload_bytes"
      " ELSE octet_length(payload::TEXT) END), 0) AS b FROM dm_messages{}"
      " UNION ALL "
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN content_bytes > 0 THEN content_bytes"
      " ELSE octet_length(content::TEXT) END), 0) FROM mesh_friend_controls{}"
      " UNION ALL "
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN payload_bytes > 0 THEN payload_bytes"
      " ELSE octet_length(id) + octet_length(from_pub) + octet_length(from_epub) + octet_length(message) END), 0)"
      " FROM friend_incoming{}"
      " UNION ALL "
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN payload_bytes > 0 THEN payload_bytes"
      " ELSE octet_length(id) + octet_length(to_pub) + octet_length(to_epub) + octet_length(self_epub)"
      " + octet_length(message) + octet_length(status) END), 0) FROM friend_outgoing{}"
      " UNION ALL "
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN payload_bytes > 0 THEN payload_bytes"
      " ELSE octet_length(id) + octet_length(from_pub) + octet_length(from_epub) + octet_length(request_id) END), 0)"
      " FROM friend_receipts{}) AS usage",
      where[0], where[1], where[2], where[3], where[4]);
}

const std::string& globalUsageSQL() {
  static const std::string sql = mailboxUsageSQL({"", "", "", "", ""});
  return sql;
}
const std::string& ownerUsageSQL() {
  static const std::string sql =
      mailboxUsageSQL({" WHERE owner_pub = $1", " WHERE owner_pub = $1", " WHERE owner_pub = $1",
                       " WHERE owner_pub = $1", " WHERE owner_pub = $1"});
  return sql;
}
// An outgoing friend request is charged to its owner as sender.
const std::string& senderUsageSQL() {
  static const std::string sql =
      mailboxUsageSQL({" WHERE from_pub = $1", " WHERE from_pub = $1", " WHERE from_pub = $1", " WHERE owner_pub = $1",
                       " WHERE from_pub = $1"});
  return sql;
}

base::Result<MeshMailboxQuotaUsage> scanMeshMailboxQuotaUsage(base::pg::Execer& tx, const base::Context& ctx,
                                                              std::string_view sql, const base::pg::Params& params) {
  base::pg::Rows rows;
  auto row = QEL_TRY(tx.QueryRow(ctx, sql, params, rows));
  return MeshMailboxQuotaUsage{row.Int(0), row.Int(1)};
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
  return scanMeshMailboxQuotaUsage(tx, ctx, globalUsageSQL(), {});
}

base::Result<MeshMailboxQuotaUsage> loadMeshMailboxOwnerUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                              std::string_view owner) {
  return scanMeshMailboxQuotaUsage(tx, ctx, ownerUsageSQL(), {owner});
}

base::Result<MeshMailboxQuotaUsage> loadMeshMailboxSenderUsage(const base::Context& ctx, base::pg::Execer& tx,
                                                               std::string_view sender) {
  return scanMeshMailboxQuotaUsage(tx, ctx, senderUsageSQL(), {sender});
}

MeshMailboxQuotaGuard::MeshMailboxQuotaGuard(std::optional<config::DestinationMailboxQuota> quota)
    : quota_(NormalizeDestinationMailboxQuota(quota.value_or(config::DestinationMailboxQuota{}))) {}

base::Status MeshMailboxQuotaGuard::admitTx(const base::Context& ctx, base::pg::Execer* tx, std::string_view ownerPub,
                                            std::string_view senderPub, int64_t rows, int64_t bytes) const {
  MeshMailboxQuotaChange change{std::string(ownerPub), std::string(senderPub), rows, bytes};
  return admitChangesTx(ctx, tx, std::span<const MeshMailboxQuotaChange>(&change, 1));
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

  // Lock order: the global lock, then owners in ascending byte order. Every
  // mailbox writer follows it, so admissions never wait on each other in a
  // cycle.
  QEL_CHECK(base::pg::AdvisoryXactLock(ctx, *tx, kMailboxQuotaGlobalLockKey));
  for (const auto& owner : ownerKeys) {
    QEL_CHECK(base::pg::AdvisoryXactLockText(ctx, *tx, owner, kMailboxQuotaOwnerLockSeed));
  }
  if (!total.zero()) {
    auto usage = QEL_TRY(loadMeshMailboxGlobalUsage(ctx, *tx));
    QEL_CHECK(enforceMeshMailboxQuota("global", usage, total, quota_.MaxActiveEntries, quota_.MaxActiveBytes));
  }
  for (const auto& owner : ownerKeys) {
    auto usage = QEL_TRY(loadMeshMailboxOwnerUsage(ctx, *tx, owner));
    QEL_CHECK(enforceMeshMailboxQuota("owner", usage, owners[owner], quota_.MaxOwnerEntries, quota_.MaxOwnerBytes));
  }
  for (const auto& sender : senderKeys) {
    auto usage = QEL_TRY(loadMeshMailboxSenderUsage(ctx, *tx, sender));
    QEL_CHECK(
        enforceMeshMailboxQuota("sender", usage, senders[sender], quota_.MaxSenderEntries, quota_.MaxSenderBytes));
  }
  return base::Ok();
}

}  // namespace qel::messaging
