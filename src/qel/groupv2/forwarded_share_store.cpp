/*
 * Keeps the held objects as PostgreSQL rows and enforces the limit by writing first and counting
 * afterwards. Reserve runs in one transaction: it locks the address, Home and kind, deletes
 * expired rows, inserts or extends the holds, counts, and commits only if the total fits. Release
 * deletes rows by key, and is meant for the keys that Reserve returned as new.
 */
#include "qel/groupv2/forwarded_share_store.hpp"

#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/group_errors.hpp"

namespace qel::groupv2 {

namespace {

using base::Fail;
using base::Result;
using base::Status;
namespace pg = base::pg;

// Hashed with address, Home and kind into the advisory lock key, so reservations for the same
// three wait for each other.
constexpr std::string_view kLockDomain = "group-v2-forwarded-share";
// Rows of addresses that never come back go with the next reservations.
constexpr int64_t kSweepLimit = 64;

// PostgreSQL's DELETE has no LIMIT, so the subquery picks the rows, longest expired first, across
// all addresses.
constexpr std::string_view kSweepSQL = R"(
DELETE FROM group_v2_forwarded_shares WHERE ctid IN (
  SELECT ctid FROM group_v2_forwarded_shares WHERE held_until <= $1 ORDER BY held_until LIMIT $2))";

// The sweep is capped and may leave expired rows of this address behind; they would count against
// its share, so these go without a cap.
constexpr std::string_view kForgetSQL = R"(
DELETE FROM group_v2_forwarded_shares
WHERE caller_address = $1 AND home_node_id = $2 AND kind = $3 AND held_until <= $4)";

// Whether each row is new comes back (xmax 0 for an insert).
constexpr std::string_view kHoldSQL = R"(
INSERT INTO group_v2_forwarded_shares (caller_address, home_node_id, kind, object_key, bytes, held_until)
SELECT $1, $2, $3, h.key, h.bytes, h.until FROM jsonb_to_recordset($4::jsonb) AS h(key TEXT, bytes BIGINT, until BIGINT)
ON CONFLICT (caller_address, home_node_id, kind, object_key) DO UPDATE
SET held_until = GREATEST(group_v2_forwarded_shares.held_until, EXCLUDED.held_until),
    bytes = GREATEST(group_v2_forwarded_shares.bytes, EXCLUDED.bytes)
RETURNING object_key, xmax = 0)";

// Summing BIGINT gives NUMERIC in PostgreSQL, hence the cast back; COALESCE turns the null sum of
// no rows into 0.
constexpr std::string_view kUsageSQL = R"(
SELECT count(*), COALESCE(sum(bytes), 0)::BIGINT FROM group_v2_forwarded_shares
WHERE caller_address = $1 AND home_node_id = $2 AND kind = $3)";

constexpr std::string_view kReleaseSQL = R"(
DELETE FROM group_v2_forwarded_shares
WHERE caller_address = $1 AND home_node_id = $2 AND kind = $3 AND object_key = $4)";

// The JSON names must match the columns key, bytes and until that kHoldSQL reads from the
// recordset.
struct HoldRow {
  std::string key;
  int64_t bytes = 0;
  int64_t until = 0;
};
QEL_JSON(HoldRow, key, bytes, until)

}  // namespace

// The text is stored in the kind column and is part of the lock key, so changing one cuts off the
// rows already stored under it.
std::string_view ForwardedShareKindToWire(ForwardedShareKind kind) {
  switch (kind) {
    case ForwardedShareKind::kCreation: return "creation";
    case ForwardedShareKind::kKeyPackage: return "key_package";
    case ForwardedShareKind::kWelcome: return "welcome";
    case ForwardedShareKind::kParkedControl: return "parked_control";
  }
  return "";
}

// Object keys must be distinct within one call: PostgreSQL refuses an ON CONFLICT update that
// touches the same row twice, and the whole reservation then fails.
Result<std::vector<std::string>> ForwardedShareStore::Reserve(const base::Context& ctx, std::string_view address,
                                                              std::string_view home, ForwardedShareKind kind,
                                                              const std::vector<ForwardedShareHold>& holds,
                                                              ForwardedShareLimit limit, int64_t nowMs) {
  if (!db_) return Fail("Group forwarded share store is not initialized");
  std::vector<HoldRow> rows;
  for (const ForwardedShareHold& h : holds) rows.push_back({h.objectKey, h.bytes, h.heldUntil});
  const std::string json = QEL_TRY(base::EncodeJSON(rows), "encode Group forwarded shares");
  const std::string_view wire = ForwardedShareKindToWire(kind);

  pg::Tx tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group forwarded share");
  // Must come before the count. Under ReadCommitted each later statement sees what the previous
  // lock holder committed, so two reservations cannot both fit into the same last place.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, pg::HashLockKey(kLockDomain, {address, home, wire})),
            "lock Group forwarded share");
  QEL_CHECK(tx.Exec(ctx, kSweepSQL, {nowMs, kSweepLimit}), "forget Group forwarded shares");
  QEL_CHECK(tx.Exec(ctx, kForgetSQL, {address, home, wire, nowMs}), "forget Group forwarded shares");
  pg::Rows held = QEL_TRY(tx.Query(ctx, kHoldSQL, {address, home, wire, json}), "hold Group forwarded shares");
  pg::Rows usage = QEL_TRY(tx.Query(ctx, kUsageSQL, {address, home, wire}), "count Group forwarded shares");
  // The count already includes the new rows. With a limit of 3 and 2 rows held, one known key and
  // one new key give 3 and pass; two new keys give 4 and fail. Returning here skips the commit, so
  // no hold stays. A row limit of 0 admits nothing, unlike a byte limit of 0.
  if (usage[0].Int(0) > limit.rows || (limit.bytes > 0 && usage[0].Int(1) > limit.bytes)) {
    return Fail(ErrRetainedResourceQuota);
  }
  std::vector<std::string> added;
  for (int i = 0; i < held.Size(); ++i) {
    // Keys that were already held are left out, since giving them back would drop the hold of an
    // earlier operation.
    if (held[i].Bool(1)) added.emplace_back(held[i].Text(0));
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group forwarded share");
  return added;
}

Status ForwardedShareStore::Release(const base::Context& ctx, std::string_view address, std::string_view home,
                                    ForwardedShareKind kind, const std::vector<std::string>& objectKeys) {
  if (!db_) return Fail("Group forwarded share store is not initialized");
  if (objectKeys.empty()) return base::Ok();
  pg::Tx tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group forwarded share release");
  // One transaction covers the list, so a failure part way gives back none of it. A key without a
  // row deletes nothing and is no error.
  for (const std::string& key : objectKeys) {
    QEL_CHECK(tx.Exec(ctx, kReleaseSQL, {address, home, ForwardedShareKindToWire(kind), key}),
              "release Group forwarded share");
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group forwarded share release");
  return base::Ok();
}

}  // namespace qel::groupv2
