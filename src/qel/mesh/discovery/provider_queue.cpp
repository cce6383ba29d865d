/*
 * Keeps the crawl queue of provider endpoints, and the rounds that measure passes over it, in
 * PostgreSQL. A claim leases the due row with the lowest rank and writes the caller's token into
 * it; saving progress extends that lease, and finishing ends it and moves the row to a new rank
 * from a sequence. Both later calls match on the token, so a worker whose row was claimed by
 * another can no longer change it. A round stores the greatest rank at its opening as its boundary
 * and is over once no queued row at or below that rank is left.
 */
#include "qel/mesh/discovery/provider_queue.hpp"

#include <algorithm>
#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/discovery/admission_inbox.hpp"

namespace qel::mesh::discovery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Rows;
using base::pg::Tx;

namespace {

// Queued provider endpoints: admitted rows of relays whose catalog record
// offers discoveryProvider, the local relay excluded when $L is given.
#define QEL_QUEUED_PROVIDERS(L)                                                            \
  "mesh_discovery_endpoints e JOIN mesh_catalog_records r ON r.node_id = e.node_id "       \
  "WHERE e.admitted AND (r.advertisement->'capabilities'->>'discoveryProvider') = 'true' " \
  "AND (" L " = '' OR e.node_id <> " L ")"

// An endpoint that was never crawled doesn't count as healthy, nor does one that last yielded,
// since finishing stores "yield" in last_error. The text refers to the alias e, so it fits only
// into queries that use that name.
constexpr std::string_view kHealthySQL = "(e.last_success_at > 0 AND e.failures = 0 AND e.last_error = '')";

constexpr std::string_view kFreeInboxLeasesSQL =
    "UPDATE mesh_discovery_admissions SET lease_until = 0, lease_token = '' WHERE lease_until <> 0";
constexpr std::string_view kFreeQueueLeasesSQL =
    "UPDATE mesh_discovery_endpoints SET lease_until = 0, lease_token = '' WHERE lease_until <> 0";
// NOT EXISTS looks for a row of any kind, so an endpoint that lost its admission but still has its
// row isn't staged again. The ordinality keeps the endpoints of a relay in the order of its
// advertisement.
constexpr std::string_view kUnqueuedProviderEndpointsSQL = R"(SELECT r.advertisement::text, ep.url
FROM mesh_catalog_records r
CROSS JOIN LATERAL jsonb_array_elements(r.advertisement->'endpoints') WITH ORDINALITY AS x(item, ord)
CROSS JOIN LATERAL (SELECT x.item->>'url' AS url) ep
WHERE r.node_id <> $1
  AND (r.advertisement->'capabilities'->>'discoveryProvider') = 'true'
  AND NOT EXISTS (SELECT 1 FROM mesh_discovery_endpoints d WHERE d.node_id = r.node_id AND d.endpoint = ep.url)
ORDER BY r.node_id, x.ord)";

constexpr std::string_view kOpenRoundSQL =
    "SELECT round, boundary_rank FROM mesh_discovery_rounds WHERE finished_at = 0 ORDER BY round DESC LIMIT 1";
// The 0 for an empty queue is what the claim tests for, so queued ranks have to be above 0.
constexpr std::string_view kGreatestQueuedRankSQL =
    "SELECT COALESCE(max(e.rank), 0) FROM " QEL_QUEUED_PROVIDERS("$1::text");
// started_at stays 0 until a task is claimed, and the status query leaves such rounds out.
constexpr std::string_view kInsertRoundSQL = R"(INSERT INTO mesh_discovery_rounds (round, started_at, boundary_rank)
VALUES ((SELECT COALESCE(max(round), 0) + 1 FROM mesh_discovery_rounds), 0, $1)
RETURNING round)";
constexpr std::string_view kQueuedWithinBoundarySQL =
    "SELECT EXISTS (SELECT 1 FROM " QEL_QUEUED_PROVIDERS("$1::text") " AND e.rank <= $2)";
constexpr std::string_view kFinishRoundSQL = "UPDATE mesh_discovery_rounds SET finished_at = $2 WHERE round = $1";
// For round 250 this deletes finished rounds below 151, which leaves 151 to 250, one hundred
// numbers.
constexpr std::string_view kPruneBelowSQL =
    "DELETE FROM mesh_discovery_rounds WHERE finished_at > 0 AND round < $1::bigint - 99";
constexpr std::string_view kPruneHistorySQL =
    "DELETE FROM mesh_discovery_rounds WHERE finished_at > 0 "
    "AND round < (SELECT max(round) FROM mesh_discovery_rounds) - 99";
constexpr std::string_view kStartRoundSQL =
    "UPDATE mesh_discovery_rounds SET started_at = $2 WHERE round = $1 AND started_at = 0";

// A row can be claimed when its lease has run out and it is rested, yielded or new. With a time of
// 100,000 and a spacing of 30,000, a row updated at 70,000 is rested and one updated at 70,001 is
// not. SKIP LOCKED passes over rows that another transaction holds instead of waiting for them.
std::string ClaimTaskSQL() {
  // With $5 set, only healthy rows qualify as long as any healthy row is queued. That inner test
  // ignores leases and spacing, so while all healthy rows are busy or resting the claim comes back
  // empty rather than taking an unhealthy one.
  return std::string(R"(UPDATE mesh_discovery_endpoints t
SET lease_until = $3, lease_token = $4
FROM (SELECT e.node_id, e.endpoint FROM )") +
         QEL_QUEUED_PROVIDERS("$1::text") + R"(
        AND e.lease_until <= $2
        AND (e.updated_at <= $2 - $6::bigint OR e.last_error = 'yield' OR (e.last_success_at = 0 AND e.failures = 0))
        AND (NOT $5::boolean
             OR NOT EXISTS (SELECT 1 FROM )" +
         QEL_QUEUED_PROVIDERS("$1::text") + " AND " + std::string(kHealthySQL) + R"()
             OR )" +
         std::string(kHealthySQL) +
         R"()
      ORDER BY e.rank
      LIMIT 1
      FOR UPDATE OF e SKIP LOCKED) c
WHERE t.node_id = c.node_id AND t.endpoint = c.endpoint
RETURNING t.node_id, t.endpoint,
  (SELECT advertisement::text FROM mesh_catalog_records WHERE node_id = t.node_id), t.progress::text, t.rank)";
}

// lease_until isn't tested, so a worker that is late can still save as long as no other claim has
// replaced its token.
constexpr std::string_view kSaveProgressSQL =
    "UPDATE mesh_discovery_endpoints SET progress = $4::jsonb, lease_until = $5 "
    "WHERE node_id = $1 AND endpoint = $2 AND lease_token = $3";

// $4 is -1 for a yield, 0 for success and 1 for a failure: the count stays, returns to zero or
// grows by one up to 11. The new rank puts the row behind the others, and updated_at starts the
// recrawl spacing.
constexpr std::string_view kFinishTaskSQL = R"(UPDATE mesh_discovery_endpoints
SET failures = CASE $4::int WHEN -1 THEN failures WHEN 0 THEN 0 ELSE LEAST(failures + 1, 11) END,
    rank = nextval('mesh_discovery_queue_rank'),
    lease_until = 0, lease_token = '',
    last_error = $5, updated_at = $6,
    last_success_at = CASE WHEN $4::int = 0 THEN $6 ELSE last_success_at END
WHERE node_id = $1 AND endpoint = $2 AND lease_token = $3
RETURNING failures)";
// Progress is emptied too, so an endpoint admitted again later doesn't resume the old crawl.
constexpr std::string_view kDeadmitSQL =
    "UPDATE mesh_discovery_endpoints SET admitted = false, progress = '{}' WHERE node_id = $1 AND endpoint = $2";
constexpr std::string_view kOtherAdmittedSQL =
    "SELECT EXISTS (SELECT 1 FROM mesh_discovery_endpoints WHERE node_id = $1 AND admitted)";
// Counts a task only in open rounds that include its rank: with a boundary of 40, rank 35 counts
// and rank 41 doesn't. A claim can reach past the boundary when the rows within it are leased or
// resting.
constexpr std::string_view kCountRoundsSQL = R"(UPDATE mesh_discovery_rounds
SET attempts = attempts + 1, failures = failures + $2, removed = removed + $3, yielded = yielded + $4
WHERE finished_at = 0 AND boundary_rank >= $1)";
constexpr std::string_view kFinishDoneRoundsSQL =
    "UPDATE mesh_discovery_rounds o SET finished_at = $1 WHERE o.finished_at = 0 AND NOT EXISTS "
    "(SELECT 1 FROM " QEL_QUEUED_PROVIDERS("''::text") " AND e.rank <= o.boundary_rank)";

// The first count includes leased rows; the second takes only leases that haven't run out.
constexpr std::string_view kStatusCountsSQL =
    "SELECT count(*), count(*) FILTER (WHERE e.lease_until > $1) FROM " QEL_QUEUED_PROVIDERS("''::text");
constexpr std::string_view kStatusRoundsSQL =
    R"(SELECT round, started_at, finished_at, attempts, failures, removed, yielded
FROM mesh_discovery_rounds WHERE started_at > 0 ORDER BY round DESC LIMIT 20)";

// A relay with several admitted endpoints appears once, with its newest success. The node id
// settles ties, so the cut at 256 is repeatable.
constexpr std::string_view kRecentSuccessesSQL = R"(SELECT node_id, max(last_success_at) AS at
FROM mesh_discovery_endpoints
WHERE admitted AND last_success_at >= $1
GROUP BY node_id
ORDER BY at DESC, node_id
LIMIT 256)";

#undef QEL_QUEUED_PROVIDERS

Status RequireDB(CatalogStore& store) {
  if (!store.db()) return Fail(ErrCatalogStoreNotInitialized);
  return base::Ok();
}

int64_t NowMillis(CatalogStore& store) { return UnixMilli(store.NowOr(MeshTime{})); }

}  // namespace

// The statements don't share a transaction, so leases stay freed even if staging fails later.
// Leases are cleared whoever holds them: a worker still crawling would get ErrDiscoveryLeaseLost
// at its next save.
Status InitializeDiscoveryQueue(const Context& ctx, CatalogStore& store, std::string_view localNodeID) {
  QEL_CHECK(RequireDB(store));
  auto& db = *store.db();
  QEL_CHECK(db.Exec(ctx, kFreeInboxLeasesSQL));
  QEL_CHECK(db.Exec(ctx, kFreeQueueLeasesSQL));
  Rows rows = QEL_TRY(db.Query(ctx, kUnqueuedProviderEndpointsSQL, {localNodeID}));
  for (int i = 0; i < rows.Size(); ++i) {
    RelayAdvertisement ad;
    if (!base::DecodeJSONLenient(rows[i].Text(0), ad)) continue;  // the catalog checks its own records
    auto staged = StageDiscoveryAddress(ctx, store, ad.nodeId, rows[i].Text(1), ad.seq, ad, kDiscoveryCatalogSource);
    if (!staged) {
      if (staged.error().Is(ErrDiscoveryAdmissionInboxFull)) break;  // the rest waits for the next start
      return staged;
    }
  }
  return base::Ok();
}

// An empty result is no error. It means that nothing is queued, that the open round has just been
// closed, or that no row is due yet; after a close, the next call opens a new round.
Result<std::optional<DiscoveryTask>> ClaimDiscoveryTask(const Context& ctx, CatalogStore& store,
                                                        std::string_view localNodeID, std::string_view token,
                                                        bool preferHealthy) {
  QEL_CHECK(RequireDB(store));
  const int64_t now = NowMillis(store);
  Tx tx = QEL_TRY(store.db()->Begin(ctx));
  // Claims run one after another until commit or rollback; without this, two workers could both
  // find no open round and each insert one.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kDiscoveryQueueLock));

  int64_t round = 0;
  int64_t boundary = 0;
  Rows open = QEL_TRY(tx.Query(ctx, kOpenRoundSQL));
  if (!open.Empty()) {
    round = open[0].Int(0);
    boundary = open[0].Int(1);
  } else {
    // With queued ranks 12, 15 and 20 the boundary is 20. Finishing rank 12 gives the row a later
    // rank, so it counts as done for this round.
    Rows greatest = QEL_TRY(tx.Query(ctx, kGreatestQueuedRankSQL, {localNodeID}));
    boundary = greatest[0].Int(0);
    if (boundary == 0) return std::optional<DiscoveryTask>{};  // nothing to crawl; rolled back
    Rows inserted = QEL_TRY(tx.Query(ctx, kInsertRoundSQL, {boundary}));
    round = inserted[0].Int(0);
  }

  // Rows can also drop out of the queue without a finish, for example when a relay stops offering
  // the capability, so the claim has to be able to close a round itself.
  Rows within = QEL_TRY(tx.Query(ctx, kQueuedWithinBoundarySQL, {localNodeID, boundary}));
  if (!within[0].Bool(0)) {
    QEL_CHECK(tx.Exec(ctx, kFinishRoundSQL, {round, now}));
    QEL_CHECK(tx.Exec(ctx, kPruneBelowSQL, {round}));
    QEL_CHECK(tx.Commit(ctx));
    return std::optional<DiscoveryTask>{};
  }

  Rows claimed = QEL_TRY(
      tx.Query(ctx, ClaimTaskSQL(),
               {localNodeID, now, now + kDiscoveryTaskLeaseMs, token, preferHealthy, kDiscoveryRecrawlSpacingMs}));
  // Committing keeps a round that was opened above, although no task has started it.
  if (claimed.Empty()) {
    QEL_CHECK(tx.Commit(ctx));
    return std::optional<DiscoveryTask>{};
  }
  DiscoveryTask task;
  task.nodeID = std::string(claimed[0].Text(0));
  task.endpoint = std::string(claimed[0].Text(1));
  // A decode error returns before the commit, so the lease just taken isn't kept.
  QEL_CHECK(base::DecodeJSONLenient(claimed[0].Text(2), task.advertisement), "decode discovery provider advertisement");
  QEL_CHECK(base::DecodeJSONLenient(claimed[0].Text(3), task.progress), "decode discovery progress");
  task.rank = claimed[0].Int(4);
  task.token = std::string(token);
  // Changes only a round whose start is still 0, so later claims leave the first start time alone.
  QEL_CHECK(tx.Exec(ctx, kStartRoundSQL, {round, now}));
  QEL_CHECK(tx.Commit(ctx));
  return std::optional<DiscoveryTask>(std::move(task));
}

// Each save gives the lease 60 seconds from now. A crawl that goes longer without saving can have
// its row claimed by another worker, and must stop when this returns ErrDiscoveryLeaseLost.
Status SaveDiscoveryProgress(const Context& ctx, CatalogStore& store, const DiscoveryTask& task) {
  QEL_CHECK(RequireDB(store));
  const std::string progress = QEL_TRY(base::EncodeJSON(task.progress));
  const int64_t now = NowMillis(store);
  const int64_t changed = QEL_TRY(store.db()->Exec(
      ctx, kSaveProgressSQL, {task.nodeID, task.endpoint, task.token, progress, now + kDiscoveryTaskLeaseMs}));
  if (changed != 1) return Fail(ErrDiscoveryLeaseLost);
  return base::Ok();
}

Result<DiscoveryFinishResult> FinishDiscoveryTask(const Context& ctx, CatalogStore& store, bool failed,
                                                  std::string_view lastError, const DiscoveryTask& task) {
  QEL_CHECK(RequireDB(store));
  // A yield wins over failed, so a yielding crawl is never counted as a failure.
  const int code = lastError == kDiscoveryYield ? -1 : (failed ? 1 : 0);
  const int64_t now = NowMillis(store);
  Tx tx = QEL_TRY(store.db()->Begin(ctx));
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kDiscoveryQueueLock));
  // The node lock comes after the queue lock. Code that takes both must keep this order, or two
  // transactions could wait for each other.
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, task.nodeID, 0));

  Rows updated = QEL_TRY(tx.Query(ctx, kFinishTaskSQL, {task.nodeID, task.endpoint, task.token, code, lastError, now}));
  if (updated.Empty()) return DiscoveryFinishResult{};  // the lease was lost: nothing is recorded
  DiscoveryFinishResult result;
  result.failures = static_cast<int>(updated[0].Int(0));
  // The tenth failure in a row leaves the endpoint admitted; the eleventh ends its admission.
  if (result.failures > kMaxDiscoveryFailures - 1) {
    result.lostAdmission = true;
    QEL_CHECK(tx.Exec(ctx, kDeadmitSQL, {task.nodeID, task.endpoint}));
    // Runs after the de-admission in the same transaction, so the row just changed no longer
    // counts as admitted.
    Rows other = QEL_TRY(tx.Query(ctx, kOtherAdmittedSQL, {task.nodeID}));
    if (other[0].Bool(0)) {
      QEL_CHECK(store.AdvanceEndpointVisibility(ctx, tx, task.nodeID, now));
    } else {
      QEL_CHECK(store.RemoveCatalogRecord(ctx, tx, task.nodeID, now));
    }
  }
  // Uses the rank from the claim, because the row itself already has its new one. Yields also
  // count as attempts.
  QEL_CHECK(
      tx.Exec(ctx, kCountRoundsSQL, {task.rank, code == 1 ? 1 : 0, result.lostAdmission ? 1 : 0, code == -1 ? 1 : 0}));
  // Has to follow the counting, which touches only open rounds; otherwise the last task of a round
  // would be missing from its totals.
  const int64_t finished = QEL_TRY(tx.Exec(ctx, kFinishDoneRoundsSQL, {now}));
  if (finished > 0) QEL_CHECK(tx.Exec(ctx, kPruneHistorySQL));
  QEL_CHECK(tx.Commit(ctx));
  return result;
}

Result<DiscoveryQueueStatus> DiscoveryStatus(const Context& ctx, CatalogStore& store) {
  QEL_CHECK(RequireDB(store));
  const int64_t now = NowMillis(store);
  auto& db = *store.db();
  DiscoveryQueueStatus status;
  // Counts and rounds come from separate queries without a transaction, so they can differ by a
  // change made in between.
  Rows counts = QEL_TRY(db.Query(ctx, kStatusCountsSQL, {now}));
  status.queued = counts[0].Int(0);
  status.active = counts[0].Int(1);
  Rows rounds = QEL_TRY(db.Query(ctx, kStatusRoundsSQL));
  for (int i = 0; i < rounds.Size(); ++i) {
    DiscoveryRoundStatus r;
    r.round = rounds[i].Int(0);
    r.startedAt = rounds[i].Int(1);
    r.finishedAt = rounds[i].Int(2);
    r.attempts = rounds[i].Int(3);
    r.failures = rounds[i].Int(4);
    r.removed = rounds[i].Int(5);
    r.yielded = rounds[i].Int(6);
    // An open round has no duration, and the member is then left out of the JSON.
    if (r.finishedAt > 0) r.durationMs = r.finishedAt - r.startedAt;
    status.rounds.push_back(r);
  }
  return status;
}

Status PruneDiscoveryHistory(const Context& ctx, CatalogStore& store) {
  QEL_CHECK(RequireDB(store));
  QEL_CHECK(store.db()->Exec(ctx, kPruneHistorySQL));
  return base::Ok();
}

Result<std::map<std::string, int64_t>> RecentDiscoverySuccesses(const Context& ctx, CatalogStore& store,
                                                                int64_t sinceMs) {
  QEL_CHECK(RequireDB(store));
  Rows rows = QEL_TRY(store.db()->Query(ctx, kRecentSuccessesSQL, {sinceMs}));
  // The map sorts by node id, so the query's order by recency decides only which 256 relays are
  // included.
  std::map<std::string, int64_t> out;
  for (int i = 0; i < rows.Size(); ++i) out.emplace(std::string(rows[i].Text(0)), rows[i].Int(1));
  return out;
}

}  // namespace qel::mesh::discovery
