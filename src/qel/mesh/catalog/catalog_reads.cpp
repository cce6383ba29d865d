// Reads, history purge and metrics of CatalogStore.

#include "qel/mesh/catalog/catalog_reads.hpp"

#include <algorithm>
#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Row;
using base::pg::Rows;
using base::pg::Tx;

namespace {

// GetValid reads these columns by position, so their order must match its row indexes. A node
// whose status is not 'valid' looks the same as an absent one.
constexpr std::string_view kGetValidSQL =
    "SELECT advertisement::text, record_hash, sources::text, first_seen_at, last_seen_at, generation "
    "FROM mesh_catalog_records WHERE node_id = $1 AND validation_status = 'valid'";

// A version is live from from_generation up to, but not including, to_generation: one spanning 5
// to 9 appears in snapshots 5 through 8. A null to_generation means it is still current. The
// node_id comparison with the ordering resumes a page after its cursor, and an empty cursor starts
// at the beginning.
constexpr std::string_view kSnapshotRecordsSQL = R"(SELECT node_id, advertisement::text, record_hash, from_generation
FROM mesh_catalog_record_versions
WHERE from_generation <= $1 AND (to_generation IS NULL OR to_generation > $1) AND node_id > $2
ORDER BY node_id
LIMIT $3)";

// The latest change of each node in (since, target], joined to the version
// that change opened.
constexpr std::string_view kDeltaRecordsSQL = R"(WITH latest AS (
  SELECT DISTINCT ON (node_id) node_id, generation, change_kind, record_hash
    FROM mesh_catalog_changes
   WHERE generation > $1 AND generation <= $2 AND node_id > $3
   ORDER BY node_id, generation DESC
)
SELECT l.node_id, l.change_kind, l.record_hash, l.generation, v.advertisement::text, v.node_id IS NOT NULL
FROM latest l
LEFT JOIN mesh_catalog_record_versions v ON v.node_id = l.node_id AND v.from_generation = l.generation
ORDER BY l.node_id
LIMIT $4)";

// Uses the same generation window as the snapshot query but no cursor, so it counts the whole
// snapshot and not the rest of it. Change both windows together.
constexpr std::string_view kCountSnapshotSQL =
    "SELECT count(*) FROM mesh_catalog_record_versions "
    "WHERE from_generation <= $1 AND (to_generation IS NULL OR to_generation > $1)";

// With no change after the cut-off the result is the current generation plus one, which lets the
// purge reach the current generation.
constexpr std::string_view kPurgeFirstRecentSQL =
    "SELECT COALESCE(MIN(generation), $2::bigint + 1) FROM mesh_catalog_changes WHERE changed_at > $1";
constexpr std::string_view kPurgeChangesSQL = "DELETE FROM mesh_catalog_changes WHERE generation <= $1";
// Open versions are kept whatever their age. A version closed at generation 30 was last visible at
// 29, so a snapshot at 30 does not need it.
constexpr std::string_view kPurgeVersionsSQL =
    "DELETE FROM mesh_catalog_record_versions WHERE to_generation IS NOT NULL AND to_generation <= $1";
constexpr std::string_view kPurgeStateSQL =
    "UPDATE mesh_catalog_state SET retained_from_generation = $1, updated_at = $2 WHERE id = 'default'";

// The caller reads the columns by position, so the constant 0 must keep the third place. COALESCE
// is needed because a sum over no conflict rows is null. One statement takes all the figures from
// the same state of the database.
constexpr std::string_view kMetricsSQL = R"(SELECT s.current_generation,
  (SELECT count(*) FROM mesh_catalog_records WHERE validation_status = 'valid'),
  0,
  (SELECT count(*) FROM mesh_catalog_conflicts),
  (SELECT COALESCE(sum(occurrences), 0) FROM mesh_catalog_conflicts)
FROM mesh_catalog_state s WHERE s.id = 'default')";

// Repeatable read gives the state, page and count queries of one call a single view of the
// database. Otherwise a purge committed between them could delete rows of a generation that had
// just been accepted.
constexpr base::pg::TxOptions kPageTx{base::pg::Isolation::RepeatableRead, true};

// A default MeshTime counts as not given. An empty cursor is valid and asks for the first page;
// limit must be from 1 to kCatalogPageLimit, and the page code relies on it being at least 1.
Status ValidateCatalogPageInput(MeshTime snapshotAt, std::string_view afterNodeID, int limit) {
  if (snapshotAt == MeshTime{}) return Fail(ErrCatalogSnapshotTimeRequired);
  if (!afterNodeID.empty()) QEL_CHECK(ValidateCatalogNodeID(afterNodeID));
  if (limit < 1 || limit > kCatalogPageLimit) return Fail(ErrCatalogPageLimit);
  return {};
}

// A stored advertisement as written by the merge; nullopt when the row can
// no longer be read back as the advertisement of its node.
std::optional<RelayAdvertisement> ReadStoredAdvertisement(std::string_view json, std::string_view nodeID) {
  RelayAdvertisement ad;
  if (!unsea::DecodeStrictJSON(json, ad)) return std::nullopt;
  // The advertisement must name the node its row is stored under, or it would be returned as
  // another node's record.
  if (ad.nodeId != nodeID) return std::nullopt;
  return ad;
}

Result<int64_t> CountSnapshot(CatalogStore& store, const Context& ctx, Tx& tx, const CatalogState& state,
                              int64_t generation, int64_t snapshotAtMs) {
  // The query depends on the generation alone, but the key also holds the instance and the
  // snapshot time, so pages that pass the same snapshot time share one count. The callback runs
  // only on a cache miss.
  return store.snapshotCounts().load({state.instanceID, generation, snapshotAtMs}, [&]() -> Result<int64_t> {
    Rows holder;
    Row row = QEL_TRY(tx.QueryRow(ctx, kCountSnapshotSQL, {generation}, holder));
    return row.Int(0);
  });
}

}  // namespace

Status ValidateCatalogNodeID(std::string_view nodeID) {
  if (!IsLowerHex64(nodeID)) return Fail(ErrCatalogNodeIDInvalid);
  return {};
}

// ---- count cache ----

Result<int64_t> CatalogSnapshotCountCache::load(const CatalogSnapshotCountKey& key,
                                                const std::function<Result<int64_t>()>& count) {
  {
    // The lock is released before count runs, so a slow query does not hold up callers whose keys
    // are cached.
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      // clock_ is an access counter, not a time; a higher value means used more recently.
      it->second.lastAccess = ++clock_;
      return it->second.count;
    }
  }
  // A failed count returns here and stores nothing, so the next call tries again.
  const int64_t counted = QEL_TRY(count());
  std::lock_guard lock(mu_);
  // Another thread may have stored the same key while this one was counting. Its value wins and
  // the local count is dropped, so both callers get the same number.
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.lastAccess = ++clock_;
    return it->second.count;
  }
  // Room is made before inserting, which keeps the map within its limit. The entry with the lowest
  // access number goes, found by scanning the whole map.
  if (entries_.size() >= kCatalogSnapshotCountCacheEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.lastAccess < b.second.lastAccess;
    });
    entries_.erase(oldest);
  }
  entries_.emplace(key, Entry{counted, ++clock_});
  return counted;
}

size_t CatalogSnapshotCountCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Does not update lastAccess, so asking about a key has no effect on which entry is evicted.
bool CatalogSnapshotCountCache::Contains(const CatalogSnapshotCountKey& key) const {
  std::lock_guard lock(mu_);
  return entries_.contains(key);
}

// ---- reads ----

Result<std::optional<CatalogRecord>> CatalogStore::GetValid(const Context& ctx, std::string_view nodeID, MeshTime) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  QEL_CHECK(ValidateCatalogNodeID(nodeID));
  Rows rows = QEL_TRY(db_->Query(ctx, kGetValidSQL, {nodeID}));
  // No matching row is a success with an empty optional, not an error.
  if (rows.Empty()) return std::optional<CatalogRecord>{};
  Row row = rows[0];
  CatalogRecord record;
  // An advertisement that cannot be decoded fails this call, whereas the page reads list such a
  // node as skipped and go on.
  QEL_CHECK(unsea::DecodeStrictJSON(row.Text(0), record.advertisement));
  record.recordHash = std::string(row.Text(1));
  QEL_CHECK(base::DecodeJSONLenient(row.Text(2), record.sources));
  record.firstSeenAt = row.Int(3);
  record.lastSeenAt = row.Int(4);
  record.generation = row.Int(5);
  return std::optional<CatalogRecord>(std::move(record));
}

// Pages through the records live at one generation, in node id order. To continue, a caller passes
// back snapshotGeneration and nextAfterNodeID, so later pages show the same snapshot while newer
// generations are being added.
Result<CatalogSnapshotPage> CatalogStore::ListSnapshot(const Context& ctx, std::string_view expectedInstanceID,
                                                       std::optional<int64_t> generation, MeshTime snapshotAt,
                                                       std::string_view afterNodeID, int limit) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  QEL_CHECK(ValidateCatalogPageInput(snapshotAt, afterNodeID, limit));
  const int64_t snapshotAtMs = UnixMilli(snapshotAt);

  Tx tx = QEL_TRY(db_->Begin(ctx, kPageTx));
  CatalogState state = QEL_TRY(QueryCatalogState(ctx, tx));
  if (!expectedInstanceID.empty() && expectedInstanceID != state.instanceID) {
    return Fail(ErrCatalogSnapshotResetRequired);
  }
  const int64_t g = generation.value_or(state.currentGeneration);
  // With generations 40 to 90 retained, a request for 39 or 91 asks the caller to start over,
  // while 40 is still served. When no generation is given the current one is used, so the
  // retention test does not apply.
  if (g < 0 || g > state.currentGeneration || (generation && g < state.retainedFromGeneration)) {
    return Fail(ErrCatalogSnapshotResetRequired);
  }

  // One row more than the limit is fetched to learn whether another page exists: with limit 2,
  // three rows mean more follow, and the third is not returned.
  Rows rows = QEL_TRY(tx.Query(ctx, kSnapshotRecordsSQL, {g, afterNodeID, limit + 1}));
  CatalogSnapshotPage page;
  const int kept = std::min(rows.Size(), limit);
  for (int i = 0; i < kept; ++i) {
    Row row = rows[i];
    std::string nodeID(row.Text(0));
    auto ad = ReadStoredAdvertisement(row.Text(1), nodeID);
    if (!ad) {
      // A skipped node still uses up a place in the page. A page may therefore hold fewer records
      // than the limit, or none, and still have hasMore set.
      page.skippedNodeIDs.push_back(std::move(nodeID));
      continue;
    }
    CatalogRecord record;
    record.advertisement = std::move(*ad);
    record.recordHash = std::string(row.Text(2));
    record.generation = row.Int(3);
    page.records.push_back(std::move(record));
  }
  if (rows.Size() > limit) {
    page.hasMore = true;
    // The cursor is the last row handled, not the extra one, so the extra row opens the next page.
    // It is taken from the rows and not from page.records, since the last row may have been
    // skipped.
    page.nextAfterNodeID = std::string(rows[kept - 1].Text(0));
  }
  page.estimatedLocalCount = QEL_TRY(CountSnapshot(*this, ctx, tx, state, g, snapshotAtMs));
  QEL_CHECK(tx.Commit(ctx));
  page.snapshotGeneration = g;
  page.snapshotAt = snapshotAtMs;
  return page;
}

// Returns the net change of each node after since and up to the target. A node upserted at 12 and
// removed at 15 appears only as removed for the range 10 to 20, but as a record for 10 to 13.
Result<CatalogDeltaPage> CatalogStore::ListDelta(const Context& ctx, std::string_view expectedInstanceID, int64_t since,
                                                 std::optional<int64_t> target, MeshTime snapshotAt,
                                                 std::string_view afterNodeID, int limit) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  if (since < 0) return Fail(ErrCatalogBaseGenerationNegative);
  QEL_CHECK(ValidateCatalogPageInput(snapshotAt, afterNodeID, limit));
  const int64_t snapshotAtMs = UnixMilli(snapshotAt);

  Tx tx = QEL_TRY(db_->Begin(ctx, kPageTx));
  CatalogState state = QEL_TRY(QueryCatalogState(ctx, tx));
  // since may equal retainedFromGeneration: the purge deletes changes up to that number, and a
  // delta reads only those above it.
  if ((!expectedInstanceID.empty() && expectedInstanceID != state.instanceID) || since < state.retainedFromGeneration ||
      since > state.currentGeneration) {
    return Fail(ErrCatalogSnapshotResetRequired);
  }
  const int64_t t = target.value_or(state.currentGeneration);
  // A target equal to since is allowed and gives an empty delta.
  if (t < 0 || t > state.currentGeneration || (target && t < state.retainedFromGeneration) || t < since) {
    return Fail(ErrCatalogSnapshotResetRequired);
  }

  Rows rows = QEL_TRY(tx.Query(ctx, kDeltaRecordsSQL, {since, t, afterNodeID, limit + 1}));
  CatalogDeltaPage page;
  const int kept = std::min(rows.Size(), limit);
  for (int i = 0; i < kept; ++i) {
    Row row = rows[i];
    std::string nodeID(row.Text(0));
    std::string_view kind = row.Text(1);
    // Removals are handled before the version check, because they need no stored version.
    if (kind == "remove") {
      page.removedNodeIDs.push_back(std::move(nodeID));
      continue;
    }
    // Column 5 is false when the left join found no version opened by this change. The whole call
    // fails, as leaving the node out would give the caller an incomplete delta with no sign of it.
    if (kind != "upsert" || !row.Bool(5)) return Fail(ErrCatalogDeltaMissingVersion);
    auto ad = ReadStoredAdvertisement(row.Text(4), nodeID);
    if (!ad) {
      page.skippedNodeIDs.push_back(std::move(nodeID));
      continue;
    }
    CatalogRecord record;
    record.advertisement = std::move(*ad);
    record.recordHash = std::string(row.Text(2));
    record.generation = row.Int(3);
    page.records.push_back(std::move(record));
  }
  if (rows.Size() > limit) {
    page.hasMore = true;
    page.nextAfterNodeID = std::string(rows[kept - 1].Text(0));
  }
  // Counts all records live at t, not the changes in this delta.
  page.estimatedLocalCount = QEL_TRY(CountSnapshot(*this, ctx, tx, state, t, snapshotAtMs));
  QEL_CHECK(tx.Commit(ctx));
  page.snapshotGeneration = t;
  page.snapshotAt = snapshotAtMs;
  return page;
}

// ---- history ----

Result<int64_t> CatalogStore::PurgeChangesBefore(const Context& ctx, MeshTime cutoff) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  if (cutoff == MeshTime{}) return Fail(ErrCatalogChangeCutoffRequired);
  Tx tx = QEL_TRY(db_->Begin(ctx));
  CatalogState state = QEL_TRY(LockCatalogState(ctx, tx, instanceID_));
  Rows holder;
  Row first = QEL_TRY(tx.QueryRow(ctx, kPurgeFirstRecentSQL, {UnixMilli(cutoff), state.currentGeneration}, holder));
  // Everything below the first change made after the cut-off may go; every
  // snapshot and delta from there on stays complete.
  const int64_t purgeTo = first.Int(0) - 1;
  // Also keeps retainedFromGeneration from moving backwards when the cut-off is older than that of
  // an earlier purge. If the first recent change is generation 31, purgeTo is 30, and nothing is
  // done unless retention starts below 30.
  if (purgeTo <= state.retainedFromGeneration) {
    QEL_CHECK(tx.Commit(ctx));
    return int64_t{0};
  }
  // Only deleted change rows make up the returned number; deleted versions are not included.
  const int64_t deleted = QEL_TRY(tx.Exec(ctx, kPurgeChangesSQL, {purgeTo}));
  QEL_CHECK(tx.Exec(ctx, kPurgeVersionsSQL, {purgeTo}));
  // Must commit together with both deletes, since readers use this value to refuse generations
  // whose rows are gone.
  QEL_CHECK(tx.Exec(ctx, kPurgeStateSQL, {purgeTo, UnixMilli(NowOr({}))}));
  QEL_CHECK(tx.Commit(ctx));
  return deleted;
}

Result<int64_t> CatalogStore::PurgeExpired(const Context& ctx, MeshTime, int) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  if (auto err = ctx.Err()) return Fail(*err);
  return int64_t{0};
}

Result<AdaptiveCatalogPruneResult> CatalogStore::EnableAdaptiveRetention(const Context& ctx,
                                                                         const AdaptiveCatalogRetentionOptions&,
                                                                         MeshTime) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  if (auto err = ctx.Err()) return Fail(*err);
  return AdaptiveCatalogPruneResult{};
}

Result<AdaptiveCatalogPruneResult> CatalogStore::PruneAdaptive(const Context& ctx, MeshTime) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  if (auto err = ctx.Err()) return Fail(*err);
  return AdaptiveCatalogPruneResult{};
}

// ---- metrics ----

Result<CatalogStorageMetrics> CatalogStore::CatalogStorageMetrics(const Context& ctx, MeshTime now) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  if (auto err = ctx.Err()) return Fail(*err);
  const int64_t sampledAt = UnixMilli(NowOr(now));
  Rows holder;
  Row row = QEL_TRY(db_->QueryRow(ctx, kMetricsSQL, {}, holder));
  ::qel::mesh::CatalogStorageMetrics m;
  // The type of m is written out in full because inside this method the plain name refers to the
  // method itself.
  m.Generation = row.Int(0);
  m.ValidRecordCount = row.Int(1);
  m.ExpiredRecordCount = row.Int(2);
  m.ConflictRecordCount = row.Int(3);
  m.ConflictOccurrenceCount = row.Int(4);
  m.SampledAt = sampledAt;
  return m;
}

}  // namespace qel::mesh
