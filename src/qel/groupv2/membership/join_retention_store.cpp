/*
 * Deletes join state in bounded batches and passes the expiry of pending Welcomes on to the
 * Welcome store. A purge turns one moment into a cut-off for each kind of row, then clears parked
 * records, ended Welcomes and finished key packages in a single transaction. A pending Welcome
 * blocks both its own removal and that of its key package, so ExpirePending has to run for overdue
 * ones before a purge can clear them. Each key package is deleted only when a guard row holds its
 * reference and hash.
 */
#include "qel/groupv2/membership/join_retention_store.hpp"

#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/membership/key_package_store.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;

namespace {

// A parked record goes when it is old, when its group has no open head,
// when it lies outside the window the control store parks in, or when its
// actor could no longer submit it.
constexpr std::string_view kPurgeParkedSQL = R"(DELETE FROM group_v2_control_pending
WHERE (group_id, control_seq, record_hash) IN (
  SELECT p.group_id, p.control_seq, p.record_hash
  FROM group_v2_control_pending p
  LEFT JOIN group_v2_home_heads h ON h.group_id = p.group_id
  LEFT JOIN group_v2_members m ON m.group_id = p.group_id AND m.user_pub = p.record_json->>'actorPub'
  WHERE p.received_at <= $1
     OR h.group_id IS NULL OR h.closed
     OR p.control_seq <= h.control_seq OR p.control_seq > h.control_seq + 129
     OR m.user_pub IS NULL OR NOT m.active
     OR NOT COALESCE(
       m.role = 'owner'
       OR (m.role = 'admin' AND p.record_json->>'action' IN
           ('member_add', 'member_remove', 'device_add', 'device_remove', 'device_update', 'descriptor_update'))
       OR (p.record_json->>'action' = 'member_leave'
           AND (p.record_json->>'targetUserPub' = m.user_pub
                OR jsonb_typeof(p.record_json->'leaveRequest') = 'object'))
       OR (p.record_json->>'action' IN ('device_add', 'device_remove', 'device_update')
           AND p.record_json->>'targetUserPub' = m.user_pub),
       FALSE)
  ORDER BY p.received_at
  LIMIT $2
  FOR UPDATE OF p SKIP LOCKED))";

// Pending rows stay however old they are. The inner query picks the oldest first and passes over
// rows locked by others, which a later run can take.
constexpr std::string_view kPurgeWelcomesSQL = R"(DELETE FROM group_v2_welcomes
WHERE key_package_ref IN (
  SELECT key_package_ref FROM group_v2_welcomes
  WHERE state <> 'pending' AND expires_at <= $1
  ORDER BY expires_at
  LIMIT $2
  FOR UPDATE SKIP LOCKED))";

// A guard already stored under a reference keeps its hash; a key package
// whose hash it cannot record stays, so that neither hash becomes
// publishable again.
constexpr std::string_view kPurgeKeyPackagesSQL = R"(WITH selected AS (
  SELECT k.key_package_ref, k.key_package_hash, k.record_hash
  FROM group_v2_key_packages k
  WHERE (k.expires_at <= $1 OR k.consumed_at <= $1 OR k.revoked_at <= $1 OR k.issued_at <= $2)
    AND NOT EXISTS (SELECT 1 FROM group_v2_welcomes w
                    WHERE w.key_package_ref = k.key_package_ref AND w.state = 'pending')
  ORDER BY k.expires_at
  LIMIT $3
  FOR UPDATE OF k SKIP LOCKED
), guarded AS (
  INSERT INTO group_v2_key_package_guards (key_package_ref, key_package_hash, record_hash)
  SELECT key_package_ref, key_package_hash, record_hash FROM selected
  ON CONFLICT (key_package_ref) DO NOTHING
  RETURNING key_package_ref
)
DELETE FROM group_v2_key_packages
WHERE key_package_ref IN (SELECT key_package_ref FROM guarded)
   OR key_package_ref IN (SELECT s.key_package_ref FROM selected s
                          JOIN group_v2_key_package_guards g
                            ON g.key_package_ref = s.key_package_ref AND g.key_package_hash = s.key_package_hash))";

}  // namespace

// The fallback clock is what lets Purge dereference clock_ without a check.
JoinRetentionStore::JoinRetentionStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<WelcomeStore> welcomes,
                                       std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), welcomes_(std::move(welcomes)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

Result<int64_t> JoinRetentionStore::ExpirePending(const Context& ctx, mesh::MeshTime now, int limit) {
  // Each operation checks only what it uses: this one works without a pool, and Purge works
  // without a Welcome store.
  if (!welcomes_) return Fail(ErrJoinRetentionNotInitialized);
  return welcomes_->ExpirePending(ctx, now, limit);
}

Result<int64_t> JoinRetentionStore::Purge(const Context& ctx, mesh::MeshTime at, int limit) {
  if (!db_) return Fail(ErrJoinRetentionNotInitialized);
  // The limit holds per statement, so one call at the default can remove up to 1500 rows.
  if (limit <= 0) limit = kDefaultJoinPurgeLimit;
  const int64_t nowMs = mesh::UnixMilli(GroupNowOr(at, *clock_));
  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  // The cut-offs are inclusive. With nowMs at 1,000,000,000 the parked cut-off is 913,600,000: a
  // record received at that millisecond goes, while one received a millisecond later is not yet
  // old.
  int64_t removed = QEL_TRY(tx.Exec(ctx, kPurgeParkedSQL, {nowMs - kParkedControlRetentionMs, limit}));
  removed += QEL_TRY(tx.Exec(ctx, kPurgeWelcomesSQL, {nowMs - kEndedWelcomeRetentionMs, limit}));
  // Held until the transaction ends, so others that take the same key cannot run between the
  // choice of key packages and the commit of their guards.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kKeyPackageLockKey));
  // Within one statement PostgreSQL does not show the DELETE the guards just inserted. New ones
  // are therefore taken from RETURNING, and older ones from the join, which also demands an equal
  // hash.
  removed += QEL_TRY(tx.Exec(ctx, kPurgeKeyPackagesSQL,
                             {nowMs - kFinishedKeyPackageRetentionMs, nowMs - kKeyPackageIssueRetentionMs, limit}));
  // A failure in any statement returns before this point, so the three removals are committed
  // together or not at all.
  QEL_CHECK(tx.Commit(ctx));
  return removed;
}

}  // namespace qel::groupv2
