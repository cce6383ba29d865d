/*
 * Stores versioned DHT records in PostgreSQL, with one current row per record type and key, and a
 * second table for rival contents of the same version. The write methods all end in put, which
 * locks the key, compares the incoming version and hash with the current row, and then inserts,
 * replaces, merges or files a conflict in one transaction. Writes made for a peer also pass
 * through MakeRoom, which may evict other peer-stored rows before the new one goes in. Reads
 * rebuild records through StoredDHTRecord and skip rows that no longer validate. PurgeExpired
 * clears retired rows in bounded steps, but keeps a row's version while an older, superseded
 * record could still be unexpired.
 */
#include "qel/mesh/dht/record_store.hpp"

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/base/log.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Param;
using base::pg::Params;
using base::pg::Row;
using base::pg::Rows;
using base::pg::Tx;

namespace {

// Read and GetGroupDeliveryRoutes each run two queries, the current rows and then their conflicts.
// Repeatable read gives both the same snapshot, so a write committed in between cannot pair
// conflicts with the wrong version.
constexpr base::pg::TxOptions kReadTx{base::pg::Isolation::RepeatableRead, true};

// Columns of a current row, in this order, after the key.
constexpr std::string_view kCurrentColumns =
    "value_hash, version, expires_at, publisher, payload::text, group_relay_lease_state_hash, "
    "group_relay_lease_state::text";

// Columns 7.. of the row the write rule locks.
const std::string kSelectCurrentForUpdateSQL = fmt::format(
    "SELECT {}, keep_until, superseded_expires_at, stored_by_peer, stored_by_address FROM mesh_dht_records "
    "WHERE record_type = $1 AND record_key = $2 FOR UPDATE",
    kCurrentColumns);

// A key that already has a row gets every other column replaced, including the peer and address it
// is counted against. The parameter order must match the list in put.
constexpr std::string_view kUpsertCurrentSQL = R"(INSERT INTO mesh_dht_records
  (record_type, record_key, value_hash, version, expires_at, publisher, payload,
   group_relay_lease_state_hash, group_relay_lease_state, updated_at,
   keep_until, superseded_expires_at, stored_by_peer, stored_by_address)
VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9::jsonb, $10, $11, $12, $13, $14)
ON CONFLICT (record_type, record_key) DO UPDATE SET
  value_hash = EXCLUDED.value_hash, version = EXCLUDED.version, expires_at = EXCLUDED.expires_at,
  publisher = EXCLUDED.publisher, payload = EXCLUDED.payload,
  group_relay_lease_state_hash = EXCLUDED.group_relay_lease_state_hash,
  group_relay_lease_state = EXCLUDED.group_relay_lease_state, updated_at = EXCLUDED.updated_at,
  keep_until = EXCLUDED.keep_until, superseded_expires_at = EXCLUDED.superseded_expires_at,
  stored_by_peer = EXCLUDED.stored_by_peer, stored_by_address = EXCLUDED.stored_by_address)";

// Leaves version, hash, payload and the storing peer alone, as a duplicate differs at most in its
// lease metadata and expiry. GREATEST keeps a shorter new keep time from cutting the old one.
constexpr std::string_view kUpdateCurrentLeaseSQL = R"(UPDATE mesh_dht_records
SET expires_at = $3, group_relay_lease_state_hash = $4, group_relay_lease_state = $5::jsonb, updated_at = $6,
    keep_until = GREATEST(keep_until, $7)
WHERE record_type = $1 AND record_key = $2)";

// A record stored again is kept longer, never shorter.
constexpr std::string_view kExtendCurrentKeepSQL =
    "UPDATE mesh_dht_records SET keep_until = $3 WHERE record_type = $1 AND record_key = $2 AND keep_until < $3";

// The columns start at expires_at, so RowRecord reads them with first = 0. The hash is not
// selected because it is part of the lookup.
constexpr std::string_view kSelectConflictForUpdateSQL = R"(SELECT expires_at, publisher, payload::text,
  group_relay_lease_state_hash, group_relay_lease_state::text
FROM mesh_dht_record_conflicts
WHERE record_type = $1 AND record_key = $2 AND version = $3 AND candidate_hash = $4 FOR UPDATE)";

// There is no expiry filter, so a retired candidate still takes up one of the version's places
// until PurgeExpired removes it.
constexpr std::string_view kCountConflictsSQL =
    "SELECT count(*) FROM mesh_dht_record_conflicts WHERE record_type = $1 AND record_key = $2 AND version = $3";

// $11 fills both first_seen_at and last_seen_at, since the first arrival is also the latest one.
constexpr std::string_view kInsertConflictSQL = R"(INSERT INTO mesh_dht_record_conflicts
  (record_type, record_key, version, accepted_hash, candidate_hash, expires_at, publisher, payload,
   group_relay_lease_state_hash, group_relay_lease_state, first_seen_at, last_seen_at, occurrences,
   keep_until, stored_by_peer, stored_by_address)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9, $10::jsonb, $11, $11, 1, $12, $13, $14))";

// Every arrival of a kept candidate counts; a copy that no longer reads back
// is replaced by the arriving one.
constexpr std::string_view kUpdateConflictSQL = R"(UPDATE mesh_dht_record_conflicts
SET expires_at = $5, publisher = $6, payload = $7::jsonb, group_relay_lease_state_hash = $8,
    group_relay_lease_state = $9::jsonb, last_seen_at = $10, occurrences = occurrences + 1,
    keep_until = GREATEST(keep_until, $11)
WHERE record_type = $1 AND record_key = $2 AND version = $3 AND candidate_hash = $4)";

// A time of zero or less switches off both expiry tests, so retired rows come back as well.
const std::string kSelectLiveCurrentSQL = fmt::format(
    "SELECT {} FROM mesh_dht_records WHERE record_type = $1 AND record_key = $2 "
    "AND ($3::bigint <= 0 OR (expires_at > $3 AND keep_until > $3))",
    kCurrentColumns);

// A NULL $5 means no limit in PostgreSQL, which is how an unlimited Read gets all candidates.
// Collation "C" orders by bytes, so a truncated read cuts at the same place whatever the database
// locale.
constexpr std::string_view kSelectLiveConflictsSQL = R"(SELECT candidate_hash, expires_at, publisher, payload::text,
  group_relay_lease_state_hash, group_relay_lease_state::text
FROM mesh_dht_record_conflicts
WHERE record_type = $1 AND record_key = $2 AND version = $3
  AND ($4::bigint <= 0 OR (expires_at > $4 AND keep_until > $4))
ORDER BY candidate_hash COLLATE "C"
LIMIT $5)";

// The keys arrive as one JSON array and are unpacked in SQL. IN yields a row once even if its key
// is listed twice.
const std::string kBatchCurrentSQL = fmt::format(
    "SELECT record_key, {} FROM mesh_dht_records WHERE record_type = 'GroupDeliveryRouteRecordV1' "
    "AND record_key IN (SELECT jsonb_array_elements_text($1::jsonb)) "
    "AND ($2::bigint <= 0 OR (expires_at > $2 AND keep_until > $2)) "
    "ORDER BY record_key COLLATE \"C\"",
    kCurrentColumns);

// The join keeps candidates of the current version and applies the expiry tests to the current row
// too. A key found here therefore also has a row in the result of kBatchCurrentSQL under the same
// snapshot and time.
constexpr std::string_view kBatchConflictsSQL = R"(SELECT c.record_key, c.candidate_hash, c.expires_at, c.publisher,
  c.payload::text, c.group_relay_lease_state_hash, c.group_relay_lease_state::text
FROM mesh_dht_record_conflicts c
JOIN mesh_dht_records r ON r.record_type = c.record_type AND r.record_key = c.record_key AND r.version = c.version
WHERE c.record_type = 'GroupDeliveryRouteRecordV1'
  AND c.record_key IN (SELECT jsonb_array_elements_text($1::jsonb))
  AND ($2::bigint <= 0 OR (r.expires_at > $2 AND r.keep_until > $2 AND c.expires_at > $2 AND c.keep_until > $2))
ORDER BY c.record_key COLLATE "C", c.candidate_hash COLLATE "C")";

// Pages by key instead of by offset, so rows added or removed between calls do not shift the
// pages. The comparison and the ordering need the same collation, or keys could be skipped or
// repeated.
constexpr std::string_view kListLeasedSetsSQL = R"(SELECT record_key FROM mesh_dht_records
WHERE record_type = 'GroupRelaySetRecordV1' AND record_key COLLATE "C" > $1 AND expires_at > $2 AND keep_until > $2
  AND group_relay_lease_state IS NOT NULL
ORDER BY record_key COLLATE "C"
LIMIT $3)";

// Retired rows whose superseded versions have all expired guard nothing:
// every older record would be refused as expired.
constexpr std::string_view kDeleteRetiredSQL = R"(WITH doomed AS (
  SELECT record_type, record_key FROM mesh_dht_records
   WHERE (expires_at <= $1 OR keep_until <= $1) AND superseded_expires_at <= $1
   ORDER BY expires_at, record_type, record_key
   LIMIT $2
   FOR UPDATE SKIP LOCKED)
DELETE FROM mesh_dht_records r
 USING doomed d
 WHERE r.record_type = d.record_type AND r.record_key = d.record_key)";

// The other retired rows keep only what the watermark needs.
constexpr std::string_view kPurgeCurrentSQL = R"(WITH doomed AS (
  SELECT record_type, record_key FROM mesh_dht_records
   WHERE (expires_at <= $1 OR keep_until <= $1)
     AND (payload <> '{}'::jsonb OR group_relay_lease_state IS NOT NULL)
   ORDER BY expires_at, record_type, record_key
   LIMIT $2
   FOR UPDATE SKIP LOCKED)
UPDATE mesh_dht_records r
   SET payload = '{}'::jsonb, group_relay_lease_state_hash = NULL, group_relay_lease_state = NULL
  FROM doomed d
 WHERE r.record_type = d.record_type AND r.record_key = d.record_key)";

// Conflicts that are retired, or not of their key's current version (a
// version the key moved past, or a key whose row is gone): no read can show
// them again.
constexpr std::string_view kPurgeConflictsSQL = R"(WITH doomed AS (
  SELECT c.record_type, c.record_key, c.version, c.candidate_hash FROM mesh_dht_record_conflicts c
   WHERE c.expires_at <= $1 OR c.keep_until <= $1
      OR NOT EXISTS (SELECT 1 FROM mesh_dht_records r
                      WHERE r.record_type = c.record_type AND r.record_key = c.record_key AND r.version = c.version)
   ORDER BY c.expires_at, c.record_type, c.record_key, c.version, c.candidate_hash
   LIMIT $2
   FOR UPDATE SKIP LOCKED)
DELETE FROM mesh_dht_record_conflicts c
 USING doomed d
 WHERE c.record_type = d.record_type AND c.record_key = d.record_key AND c.version = d.version
   AND c.candidate_hash = d.candidate_hash)";

// Rows counted against a caller: its peer, its address, and all rows kept
// for peers. Each count stops at its bound.
constexpr std::string_view kCountStoredSQL = R"(SELECT
  (SELECT count(*) FROM (SELECT 1 FROM mesh_dht_records WHERE stored_by_peer = $1 LIMIT $3) a)
    + (SELECT count(*) FROM (SELECT 1 FROM mesh_dht_record_conflicts WHERE stored_by_peer = $1 LIMIT $3) b),
  (SELECT count(*) FROM (SELECT 1 FROM mesh_dht_records WHERE $2 <> '' AND stored_by_address = $2 LIMIT $4) a)
    + (SELECT count(*) FROM (SELECT 1 FROM mesh_dht_record_conflicts
                              WHERE $2 <> '' AND stored_by_address = $2 LIMIT $4) b),
  (SELECT count(*) FROM (SELECT 1 FROM mesh_dht_records WHERE stored_by_peer <> '' LIMIT $5) a)
    + (SELECT count(*) FROM (SELECT 1 FROM mesh_dht_record_conflicts WHERE stored_by_peer <> '' LIMIT $5) b))";

// Keys kept for peers that lie farther from this node ($1) than the
// incoming key ($2), farthest first.
constexpr std::string_view kFarthestKeysSQL = R"(SELECT record_type, record_key FROM (
  SELECT record_type, record_key FROM mesh_dht_records WHERE stored_by_peer <> ''
  UNION
  SELECT record_type, record_key FROM mesh_dht_record_conflicts WHERE stored_by_peer <> '') k
WHERE (('x' || record_key)::bit(256) # ('x' || $1)::bit(256)) > (('x' || $2)::bit(256) # ('x' || $1)::bit(256))
ORDER BY ('x' || record_key)::bit(256) # ('x' || $1)::bit(256) DESC, record_type
LIMIT 8)";

// The calling relay's own keys other than the incoming one ($2, $3), the
// one it stored again least recently first: a store (or a store again)
// moves a row's keep_until on, and a row that lapses soonest goes first.
constexpr std::string_view kStaleOwnKeysSQL = R"(SELECT record_type, record_key FROM (
  SELECT record_type, record_key, keep_until FROM mesh_dht_records WHERE stored_by_peer = $1
  UNION ALL
  SELECT record_type, record_key, keep_until FROM mesh_dht_record_conflicts WHERE stored_by_peer = $1) k
WHERE NOT (record_type = $2 AND record_key = $3)
ORDER BY keep_until, record_type, record_key
LIMIT 8)";

// Tries the lock and returns false at once instead of waiting. A writer holds its key lock while
// it waits for the quota lock, so an evictor that held the quota lock and waited for that key
// would deadlock with it.
constexpr std::string_view kTryKeyLockSQL = "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))";
// The stored_by_peer test spares rows this node wrote for itself, even when they share a key with
// a peer's conflict.
constexpr std::string_view kEvictCurrentSQL =
    "DELETE FROM mesh_dht_records WHERE record_type = $1 AND record_key = $2 AND stored_by_peer <> ''";
constexpr std::string_view kEvictConflictsSQL =
    "DELETE FROM mesh_dht_record_conflicts WHERE record_type = $1 AND record_key = $2 AND stored_by_peer <> ''";
// Limited to the caller's own rows, so making room in one peer's share cannot remove what another
// peer stored under the same key.
constexpr std::string_view kEvictOwnCurrentSQL =
    "DELETE FROM mesh_dht_records WHERE record_type = $1 AND record_key = $2 AND stored_by_peer = $3";
constexpr std::string_view kEvictOwnConflictsSQL =
    "DELETE FROM mesh_dht_record_conflicts WHERE record_type = $1 AND record_key = $2 AND stored_by_peer = $3";

// Serialises the quota counts of peer writes that add a row.
constexpr int64_t kDHTStorageQuotaLock = 0x51656C4448545175;  // "QelDHTQu"

// Yields SQL NULL when there is no lease state, whatever the hash field holds. The hash and state
// columns are thus set or NULL together, which StoredDHTRecord insists on when it reads the row
// back.
Param LeaseHashParam(const DHTRecord& r) {
  return r.groupRelayLeaseState ? Param(r.groupRelayLeaseStateHash) : Param();
}

// Returns a Result because the JSON encoding can fail; a record without lease state gives NULL and
// cannot fail.
Result<Param> LeaseStateParam(const DHTRecord& r) {
  if (!r.groupRelayLeaseState) return Param();
  std::string encoded = QEL_TRY(base::EncodeJSON(*r.groupRelayLeaseState));
  return Param(std::move(encoded));
}

// A limit out of range is replaced by 100, not clamped to the nearest bound: 1000 stays 1000, but
// 0 and 1001 both become 100.
int NormalizedBudget(int limit) { return limit < 1 || limit > 1000 ? 100 : limit; }

// A stored row of either table from its columns, starting at `first`:
// value hash (current rows only), version, expiry, publisher, payload,
// lease hash, lease state.
Result<DHTRecord> RowRecord(const Row& row, int first, std::string_view recordType, std::string_view key,
                            std::string_view valueHash, int64_t version) {
  // The offset differs by query. A current row has expires_at at column 2, or at 3 in the batch
  // query, where record_key comes first; conflict rows start at 0, 1 or 2. Adding a column to a
  // SELECT means adjusting its callers here.
  return StoredDHTRecord(recordType, key, valueHash, version, row.Int(first), row.Text(first + 1), row.Text(first + 2),
                         row.OptText(first + 3), row.OptText(first + 4));
}

}  // namespace

// Rebuilds a record from raw columns and puts it through the same validation as an incoming one. A
// failure comes back as an error, which the store's methods treat as an unreadable row, not as a
// failed call.
Result<DHTRecord> StoredDHTRecord(std::string_view recordType, std::string_view key, std::string_view valueHash,
                                  int64_t version, int64_t expiresAt, std::string_view publisher,
                                  std::string_view payload, const std::optional<std::string>& leaseHash,
                                  const std::optional<std::string>& leaseState) {
  // The column is signed and the field unsigned, so this must come before the cast: a stored -1
  // would otherwise turn into a huge version that outranks all others.
  if (version < 1) return Fail(ErrStoredDHTVersion);
  const bool hasHash = leaseHash.has_value();
  // An empty state text counts as absent, but an empty hash counts as present, so an empty hash
  // without a state is refused as incomplete.
  const bool hasState = leaseState.has_value() && !leaseState->empty();
  if (hasHash != hasState) return Fail(ErrStoredDHTLeaseIncomplete);
  DHTRecord r;
  r.recordType = std::string(recordType);
  r.key = std::string(key);
  r.valueHash = std::string(valueHash);
  r.version = static_cast<uint64_t>(version);
  r.expiresAt = expiresAt;
  r.publisher = std::string(publisher);
  r.payload.text = std::string(payload);
  if (hasState) {
    GroupRelayLeaseState state;
    if (auto st = unsea::DecodeStrictJSON(*leaseState, state); !st) {
      return Fail(st.error().Wrap("decode stored DHT group relay lease state"));
    }
    r.groupRelayLeaseState = std::move(state);
    r.groupRelayLeaseStateHash = *leaseHash;
  }
  // Runs last because it needs the lease fields filled in as well.
  if (auto st = ValidateDHTRecord(r); !st) return Fail(st.error().Wrap("stored DHT record is invalid"));
  return r;
}

// A null clock falls back to the default one. A null pool is accepted here and reported as
// ErrRecordStoreNotInitialized by the calls that need it.
RecordStore::RecordStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

// A default-constructed time means "use the clock". A given time is also passed through Unix
// milliseconds, so that it has the same precision as the stored columns it is compared with.
MeshTime RecordStore::NowOr(MeshTime now) const {
  if (now != MeshTime{}) return FromUnixMilli(UnixMilli(now));
  return FromUnixMilli(clock_->NowMillis());
}

// Counts the bad row and leaves it in place; a later write to the key can replace it.
void RecordStore::SkipRow(std::string_view recordType, std::string_view key, const Error& why) {
  skipped_.fetch_add(1);
  // One line a minute at most: a bad row is met on every read of its key.
  const int64_t nowMs = clock_->NowMillis();
  int64_t last = lastSkipLogMs_.load();
  // The exchange lets one of several concurrent callers log for the interval. With a last line at
  // 120,000, a skip at 179,999 is counted silently and one at 180,000 may log.
  if (nowMs - last >= 60'000 && lastSkipLogMs_.compare_exchange_strong(last, nowMs)) {
    base::Logf("mesh DHT record store skipped an unreadable row of {}:{}: {}", recordType, key, why.Text());
  }
}

// Works inside put's transaction, so evictions take effect only if the new row is committed too.
// The flags tell which counts the incoming row raises: replacing a row already counted for the
// same peer, address or total needs no room there.
Status RecordStore::MakeRoom(const Context& ctx, Tx& tx, const DHTRecord& record, const PeerWrite& peer,
                             bool addsPeerRow, bool addsAddressRow, bool addsTotalRow) {
  // Leaving early spares a write that raises no count from queueing for the store-wide quota lock.
  if (!addsPeerRow && !addsAddressRow && !addsTotalRow) return base::Ok();
  const DHTStoragePolicy& p = peer.policy;
  // Held until the transaction ends, so two writers cannot both count the same last free place and
  // both fill it. put already holds its key lock here, and this order must stay the same for all
  // writers.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kDHTStorageQuotaLock));
  const Params countParams{peer.caller.peer, peer.caller.address, p.perPeer, p.perAddress, p.total};
  Rows counts = QEL_TRY(tx.Query(ctx, kCountStoredSQL, countParams));
  // The extra 1 stands for the incoming row: with perPeer at 100 and 100 rows counted, the excess
  // is 1 and one row has to go.
  if (addsPeerRow && counts[0].Int(0) >= p.perPeer) {
    // A relay's share is its own: a full one makes room by the records the
    // caller stored again least recently, so that throwaway users of a
    // relay cannot keep its genuine users' records out for as long as they
    // are kept.
    QEL_CHECK(EvictOwnStalest(ctx, tx, record, peer.caller.peer, counts[0].Int(0) + 1 - p.perPeer));
    // The caller's evicted rows also counted towards its address and the total, so the old numbers
    // would be too high for the tests below.
    counts = QEL_TRY(tx.Query(ctx, kCountStoredSQL, countParams));
  }
  // A full address is refused without eviction. Callers with an empty address are not limited this
  // way, and the query counts zero for them.
  if (addsAddressRow && !peer.caller.address.empty() && counts[0].Int(1) >= p.perAddress) {
    return Fail(Error::Coded(ErrDHTStorageQuotaFull, fmt::format("{} (per address)", ErrDHTStorageQuotaFull.text)));
  }
  if (!addsTotalRow) return base::Ok();
  // Worked out like the peer's excess: a total of 1000 with 1000 rows counted leaves 1 to free.
  int64_t excess = counts[0].Int(2) + 1 - p.total;
  // Full: keys farther from this node than the incoming one give way,
  // farthest first; a key a running write holds is passed over.
  while (excess > 0) {
    // Distance is the XOR of the key and this node's id, compared as a 256-bit number. Shortened
    // to one hex digit: with node 1 and incoming key 3 (distance 2), a stored 9 (distance 8) may
    // give way, while a stored 0 (distance 1) stays. The test is strict, so the incoming key
    // cannot evict itself.
    Rows victims = QEL_TRY(tx.Query(ctx, kFarthestKeysSQL, {p.localNodeID, record.key}));
    bool freed = false;
    for (int i = 0; i < victims.Size() && excess > 0; ++i) {
      const std::string type(victims[i].Text(0)), key(victims[i].Text(1));
      // The lock text must be built exactly as in put, type, colon and key, or it would not
      // exclude a running write of that key. It is held until this transaction ends.
      Rows locked = QEL_TRY(tx.Query(ctx, kTryKeyLockSQL, {type + ":" + key}));
      if (!locked[0].Bool(0)) continue;
      // A key can free several rows at once, its current row and its conflicts, so the excess may
      // drop below zero.
      excess -= QEL_TRY(tx.Exec(ctx, kEvictCurrentSQL, {type, key}));
      excess -= QEL_TRY(tx.Exec(ctx, kEvictConflictsSQL, {type, key}));
      freed = true;
    }
    // Reached when no farther key exists or when all those offered are locked. Refusing here keeps
    // the loop from running the same query forever.
    if (!freed) {
      return Fail(Error::Coded(ErrDHTStorageQuotaFull, fmt::format("{} (in total)", ErrDHTStorageQuotaFull.text)));
    }
  }
  return base::Ok();
}

// Frees rows of one caller until the excess is gone, in rounds of up to eight. MakeRoom calls it
// with the quota lock held, which keeps other quota-checked writes from adding rows meanwhile.
Status RecordStore::EvictOwnStalest(const Context& ctx, Tx& tx, const DHTRecord& record, const std::string& caller,
                                    int64_t excess) {
  while (excess > 0) {
    Rows victims = QEL_TRY(tx.Query(ctx, kStaleOwnKeysSQL, {caller, record.recordType, record.key}));
    bool freed = false;
    for (int i = 0; i < victims.Size() && excess > 0; ++i) {
      const std::string type(victims[i].Text(0)), key(victims[i].Text(1));
      // A key a running write holds is passed over.
      Rows locked = QEL_TRY(tx.Query(ctx, kTryKeyLockSQL, {type + ":" + key}));
      if (!locked[0].Bool(0)) continue;
      const int64_t gone = QEL_TRY(tx.Exec(ctx, kEvictOwnCurrentSQL, {type, key, caller})) +
                           QEL_TRY(tx.Exec(ctx, kEvictOwnConflictsSQL, {type, key, caller}));
      excess -= gone;
      // A key appears once for each row the caller has under it, so a second visit may delete
      // nothing. If a current row and a conflict share a key, the first visit removes both and the
      // second removes none; counting that second visit as progress would be wrong.
      freed = freed || gone > 0;
    }
    if (!freed) {
      return Fail(Error::Coded(ErrDHTStorageQuotaFull, fmt::format("{} (per peer)", ErrDHTStorageQuotaFull.text)));
    }
  }
  return base::Ok();
}

// Decides the outcome under the key's lock and changes at most that key, apart from evictions.
// Returning without Commit leaves the database as it was, which the stale, mismatch and
// full-conflict paths rely on. A missing time is taken from the clock, and a missing peer means
// the node writes for itself, without quotas.
Result<DHTRecordWriteResult> RecordStore::put(const Context& ctx, const DHTRecord& record,
                                              std::optional<uint64_t> expectedVersion, MeshTime at,
                                              std::optional<PeerWrite> peer) {
  if (!db_) return Fail(ErrRecordStoreNotInitialized);
  QEL_CHECK(ValidateDHTRecord(record));
  const int64_t nowMs = UnixMilli(NowOr(at));
  // An expiry equal to now is already expired, matching the strict comparisons in the read
  // queries. Past this check keepUntil lies after now: with now 1,000, expiry 10,000 and maxKeepMs
  // 5,000 it is 6,000, and a maxKeepMs of 0 still gives 1,001.
  if (nowMs >= record.expiresAt) return Fail(ErrDHTRecordExpiredOnWrite);
  // What this relay keeps for a peer lapses before the record does.
  const int64_t keepUntil =
      peer ? std::min(record.expiresAt, nowMs + std::max<int64_t>(peer->policy.maxKeepMs, 1)) : record.expiresAt;
  // An empty peer marks a row the node stored for itself; the quota and eviction queries test for
  // exactly that.
  const std::string byPeer = peer ? peer->caller.peer : "";
  const std::string byAddress = peer ? peer->caller.address : "";

  Tx tx = QEL_TRY(db_->Begin(ctx));
  // FOR UPDATE cannot lock a row that does not exist yet. The advisory lock also serialises two
  // first writes of the same key, so the second sees the first one's row.
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, record.recordType + ":" + record.key, 0));
  Rows rows = QEL_TRY(tx.Query(ctx, kSelectCurrentForUpdateSQL, {record.recordType, record.key}));

  std::optional<DHTRecord> current;
  int64_t superseded = 0;  // carried into the row this write makes
  bool rowExists = false;
  std::string rowPeer, rowAddress;
  if (!rows.Empty()) {
    Row row = rows[0];
    rowExists = true;
    // The account the row is counted against now, compared further down with the caller's to see
    // which counts would grow.
    rowPeer = std::string(row.Text(9));
    rowAddress = std::string(row.Text(10));
    const int64_t version = row.Int(1);
    const int64_t rowExpiry = row.Int(2);
    const int64_t rowSuperseded = row.Int(8);
    auto stored = RowRecord(row, 2, record.recordType, record.key, row.Text(0), version);
    // The row is current only if it reads back, has not expired and is still within its keep time;
    // otherwise it serves just as a version watermark.
    if (stored && stored->expiresAt > nowMs && row.Int(7) > nowMs) {
      current = std::move(*stored);
      // Holds the latest expiry among the versions this key has moved past. kDeleteRetiredSQL
      // waits for that time, because deleting the row earlier would let an older, unexpired record
      // in again.
      superseded = std::max(rowSuperseded, rowExpiry);
    } else {
      // A retired or unreadable current row no longer reads, but its
      // version still bars older records from becoming current again.
      if (!stored && row.Text(4) != "{}") SkipRow(record.recordType, record.key, stored.error());
      // The test on version comes first because a negative value would become huge in the cast and
      // bar every write. An equal version passes, so a retired version can be stored again.
      if (version >= 1 && record.version < static_cast<uint64_t>(version)) {
        return DHTRecordWriteResult{DHTRecordWriteDisposition::kStale, static_cast<uint64_t>(version),
                                    std::string(row.Text(0))};
      }
      // The row's own expiry counts as superseded only if a newer version replaces it. For a
      // retired version 5 with expiry 8,000 and a superseded time of 3,000, an incoming version 6
      // carries 8,000 on, while version 5 stored again carries 3,000.
      superseded = record.version > static_cast<uint64_t>(version) ? std::max(rowSuperseded, rowExpiry) : rowSuperseded;
    }
  }

  // Version 0 with an empty hash stands for "no live current record", so an expected version of 0
  // asks for a first insert.
  const uint64_t c = current ? current->version : 0;
  const std::string h = current ? current->valueHash : "";
  DHTRecordWriteDisposition d;
  // With version 3 and hash A current, an incoming 2 is stale, 4 is an update, 3 with hash A is a
  // duplicate and 3 with hash B is a conflict.
  if (!current) {
    d = DHTRecordWriteDisposition::kInserted;
  } else if (record.version < c) {
    d = DHTRecordWriteDisposition::kStale;
  } else if (record.version > c) {
    d = DHTRecordWriteDisposition::kUpdated;
  } else if (record.valueHash == h) {
    d = DHTRecordWriteDisposition::kDuplicate;
  } else {
    d = DHTRecordWriteDisposition::kConflict;
  }

  const bool replacing = d == DHTRecordWriteDisposition::kInserted || d == DHTRecordWriteDisposition::kUpdated;
  // The expected version is checked only where the write would replace the current record. With 4
  // current and 3 expected, an incoming 5 fails, while the same version 4 sent again is still
  // reported as a duplicate. The error carries the current version and hash, so a caller can retry
  // from them.
  if (expectedVersion && replacing && c != *expectedVersion) {
    DHTRecordWriteResult lost{DHTRecordWriteDisposition::kCASMismatch, c, h};
    return Fail(Error::Coded(ErrDHTRecordCAS,
                             fmt::format("{}: expected {}, current {}", ErrDHTRecordCAS.text, *expectedVersion, c))
                    .WithDetail(lost));
  }

  switch (d) {
    case DHTRecordWriteDisposition::kStale: return DHTRecordWriteResult{d, c, h};
    case DHTRecordWriteDisposition::kInserted:
    case DHTRecordWriteDisposition::kUpdated: {
      // When peer B overwrites peer A's row, B's count grows but the total does not, since the row
      // was already peer-stored. Overwriting a row of the node's own raises the total as well.
      if (peer) {
        // The row moves to this caller's account unless it is there already.
        QEL_CHECK(MakeRoom(ctx, tx, record, *peer, !rowExists || rowPeer != byPeer,
                           !rowExists || rowAddress != byAddress, !rowExists || rowPeer.empty()));
      }
      Param lease = QEL_TRY(LeaseStateParam(record));
      // A write without a peer stores empty account fields, which takes a formerly peer-stored row
      // out of the quotas and out of reach of eviction.
      QEL_CHECK(tx.Exec(
          ctx, kUpsertCurrentSQL,
          {record.recordType, record.key, record.valueHash, record.version, record.expiresAt, record.publisher,
           record.payload.text, LeaseHashParam(record), lease, nowMs, keepUntil, superseded, byPeer, byAddress}));
      QEL_CHECK(tx.Commit(ctx));
      return DHTRecordWriteResult{d, record.version, record.valueHash};
    }
    case DHTRecordWriteDisposition::kDuplicate: {
      // The content is the same, but lease metadata may have moved on, so it is merged instead of
      // dropped. The row stays on the account of whoever stored it before, and no quota check is
      // needed.
      auto [merged, changed] = QEL_TRY(MergeDHTRecordLeaseMetadata(*current, record));
      const int64_t keep = peer ? std::min(merged.expiresAt, keepUntil) : merged.expiresAt;
      if (!changed) {
        // The update matches only if the new keep time is later. No matched row means nothing
        // changed, so there is nothing to commit.
        if (QEL_TRY(tx.Exec(ctx, kExtendCurrentKeepSQL, {record.recordType, record.key, keep})) > 0) {
          QEL_CHECK(tx.Commit(ctx));
        }
        return DHTRecordWriteResult{d, c, h};
      }
      Param lease = QEL_TRY(LeaseStateParam(merged));
      QEL_CHECK(tx.Exec(ctx, kUpdateCurrentLeaseSQL,
                        {record.recordType, record.key, merged.expiresAt, LeaseHashParam(merged), lease, nowMs, keep}));
      QEL_CHECK(tx.Commit(ctx));
      return DHTRecordWriteResult{d, c, h};
    }
    // Of the outcomes chosen above, only a conflict gets this far; the other cases return.
    default: break;
  }

  // A candidate of the current version with other content.
  Rows kept = QEL_TRY(
      tx.Query(ctx, kSelectConflictForUpdateSQL, {record.recordType, record.key, record.version, record.valueHash}));
  if (kept.Empty()) {
    Rows count = QEL_TRY(tx.Query(ctx, kCountConflictsSQL, {record.recordType, record.key, record.version}));
    // At the bound the candidate is dropped, and the last field of the result, set to true, tells
    // the caller so. This comes before MakeRoom so that a dropped candidate evicts nothing.
    if (!count.Empty() && count[0].Int(0) >= kMaxDHTRecordConflictsPerVersion) {
      return DHTRecordWriteResult{d, c, h, true};
    }
    // A new conflict row raises all three counts, whoever stored the current row.
    if (peer) QEL_CHECK(MakeRoom(ctx, tx, record, *peer, true, true, true));
    Param lease = QEL_TRY(LeaseStateParam(record));
    QEL_CHECK(
        tx.Exec(ctx, kInsertConflictSQL,
                {record.recordType, record.key, record.version, h, record.valueHash, record.expiresAt, record.publisher,
                 record.payload.text, LeaseHashParam(record), lease, nowMs, keepUntil, byPeer, byAddress}));
  } else {
    // Starts from the arriving record, so an unreadable stored copy is simply overwritten. A
    // readable one is merged with the arrival first, which keeps its lease metadata in the
    // comparison.
    DHTRecord next = record;
    auto stored =
        RowRecord(kept[0], 0, record.recordType, record.key, record.valueHash, static_cast<int64_t>(record.version));
    if (stored) {
      auto merged = QEL_TRY(MergeDHTRecordLeaseMetadata(*stored, record));
      next = std::move(merged.first);
    } else {
      SkipRow(record.recordType, record.key, stored.error());
    }
    Param lease = QEL_TRY(LeaseStateParam(next));
    QEL_CHECK(tx.Exec(ctx, kUpdateConflictSQL,
                      {record.recordType, record.key, record.version, record.valueHash, next.expiresAt, next.publisher,
                       next.payload.text, LeaseHashParam(next), lease, nowMs,
                       peer ? std::min(next.expiresAt, keepUntil) : next.expiresAt}));
  }
  QEL_CHECK(tx.Commit(ctx));
  // Reports the version and hash of the current record, not those of the candidate just stored.
  return DHTRecordWriteResult{d, c, h};
}

// Returns the current record with its conflicts from one snapshot. The limit counts the current
// record too, and an absent limit returns all candidates.
Result<DHTRecordRead> RecordStore::Read(const Context& ctx, std::string_view recordType, std::string_view key,
                                        MeshTime at, std::optional<int> limit) {
  if (!db_) return Fail(ErrRecordStoreNotInitialized);
  QEL_CHECK(ValidateDHTRecordType(recordType));
  if (!IsLowerHex64(key)) return Fail(ErrDHTRecordKey);
  const int64_t nowMs = UnixMilli(NowOr(at));
  const std::string type(recordType);
  const std::string k(key);

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadTx));
  DHTRecordRead out;
  Rows rows = QEL_TRY(tx.Query(ctx, kSelectLiveCurrentSQL, {type, k, nowMs}));
  if (rows.Empty()) {
    QEL_CHECK(tx.Commit(ctx));
    return out;
  }
  auto current = RowRecord(rows[0], 2, type, k, rows[0].Text(0), rows[0].Int(1));
  // Without a readable current record its conflicts are not returned either; found stays false,
  // and unreadable sets this apart from a missing key.
  if (!current) {
    SkipRow(type, k, current.error());
    QEL_CHECK(tx.Commit(ctx));
    out.unreadable = true;
    return out;
  }
  Param cap = limit ? Param(static_cast<int64_t>(*limit)) : Param();
  Rows conflicts = QEL_TRY(tx.Query(ctx, kSelectLiveConflictsSQL, {type, k, current->version, nowMs, cap}));
  // One place goes to the current record, but the query fetches up to the full limit so that an
  // extra row reveals truncation. With a limit of 3, two conflicts are considered and a third sets
  // truncated; with 1, any conflict does.
  const int keep = limit ? *limit - 1 : conflicts.Size();
  for (int i = 0; i < conflicts.Size(); ++i) {
    // The index also advances over unreadable candidates, so each of them uses up a place.
    if (i >= keep) {
      out.truncated = true;
      break;
    }
    auto candidate = RowRecord(conflicts[i], 1, type, k, conflicts[i].Text(0), static_cast<int64_t>(current->version));
    if (!candidate) {
      SkipRow(type, k, candidate.error());
      out.unreadable = true;
      continue;
    }
    out.set.conflicts.push_back(std::move(*candidate));
  }
  QEL_CHECK(tx.Commit(ctx));
  out.set.current = std::move(*current);
  out.found = true;
  return out;
}

Result<DHTRecordRead> RecordStore::Get(const Context& ctx, std::string_view recordType, std::string_view key,
                                       MeshTime now) {
  return Read(ctx, recordType, key, now, std::nullopt);
}

Result<DHTRecordRead> RecordStore::GetLimited(const Context& ctx, std::string_view recordType, std::string_view key,
                                              MeshTime now, int limit) {
  if (!db_) return Fail(ErrRecordStoreNotInitialized);
  // The lower bound is 1 because the current record itself takes a place; 0 would leave a negative
  // number of conflicts.
  if (limit < 1 || limit > kMaxDHTRecordReadLimit) {
    return Fail(Error(fmt::format("DHT record read limit must be between 1 and {}", kMaxDHTRecordReadLimit)));
  }
  return Read(ctx, recordType, key, now, limit);
}

// Reads many keys with two queries instead of two per key. Keys without a live, readable current
// record are missing from the map, while one malformed key fails the whole call.
Result<std::map<std::string, DHTRecordSet>> RecordStore::GetGroupDeliveryRoutes(const Context& ctx,
                                                                                const std::vector<std::string>& keys,
                                                                                MeshTime at) {
  if (!db_) return Fail(ErrRecordStoreNotInitialized);
  // Repeated keys count towards the bound, as the list is not deduplicated before this.
  if (keys.size() > kMaxGroupDeliveryRouteBatch) return Fail(ErrGroupDeliveryRouteBatch);
  for (const std::string& k : keys) {
    if (!IsLowerHex64(k)) return Fail(ErrDHTRecordKey);
  }
  std::map<std::string, DHTRecordSet> out;
  if (keys.empty()) return out;
  const int64_t nowMs = UnixMilli(NowOr(at));
  const std::string keyList = QEL_TRY(base::EncodeJSON(keys));
  const std::string type(kGroupDeliveryRouteRecordType);

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadTx));
  Rows rows = QEL_TRY(tx.Query(ctx, kBatchCurrentSQL, {keyList, nowMs}));
  std::map<std::string, uint64_t> skipped;  // keys whose current row did not read back
  for (int i = 0; i < rows.Size(); ++i) {
    const std::string k(rows[i].Text(0));
    auto current = RowRecord(rows[i], 3, type, k, rows[i].Text(1), rows[i].Int(2));
    if (!current) {
      SkipRow(type, k, current.error());
      skipped.emplace(k, 0);
      continue;
    }
    out[k].current = std::move(*current);
  }
  Rows conflicts = QEL_TRY(tx.Query(ctx, kBatchConflictsSQL, {keyList, nowMs}));
  for (int i = 0; i < conflicts.Size(); ++i) {
    const std::string k(conflicts[i].Text(0));
    // Conflicts of a key whose current row was skipped are expected here; without this test they
    // would trip the snapshot error below.
    if (skipped.contains(k)) continue;
    auto it = out.find(k);
    // Both queries use the same snapshot, time and expiry rules, so a conflict without its current
    // row breaks that agreement. Failing is preferred to returning a set without a current record.
    if (it == out.end()) return Fail(ErrGroupDeliveryRouteSnapshot);
    auto candidate =
        RowRecord(conflicts[i], 2, type, k, conflicts[i].Text(1), static_cast<int64_t>(it->second.current->version));
    if (!candidate) {
      SkipRow(type, k, candidate.error());
      continue;
    }
    it->second.conflicts.push_back(std::move(*candidate));
  }
  QEL_CHECK(tx.Commit(ctx));
  return out;
}

// To continue, pass the last returned key as the next cursor; an empty cursor starts at the
// beginning. Rows are not decoded here, so a listed key may still turn out unreadable in Get.
Result<std::vector<std::string>> RecordStore::ListGroupRelaySetKeysAfter(const Context& ctx, std::string_view cursor,
                                                                         MeshTime at, int limit) {
  if (!db_) return Fail(ErrRecordStoreNotInitialized);
  if (!cursor.empty() && !IsLowerHex64(cursor)) return Fail(ErrDHTRecordCursor);
  const int64_t nowMs = UnixMilli(NowOr(at));
  Rows rows = QEL_TRY(db_->Query(ctx, kListLeasedSetsSQL, {std::string(cursor), nowMs, NormalizedBudget(limit)}));
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(rows.Size()));
  for (int i = 0; i < rows.Size(); ++i) out.emplace_back(rows[i].Text(0));
  return out;
}

// Three steps share one budget. With a limit of 100, deleting 60 rows and emptying 30 leaves 10
// for conflicts. A result equal to the budget means more may be waiting. Rows locked by running
// writes are skipped and left for a later call.
Result<int64_t> RecordStore::PurgeExpired(const Context& ctx, MeshTime at, int limit) {
  if (!db_) return Fail(ErrRecordStoreNotInitialized);
  const int budget = NormalizedBudget(limit);
  const int64_t nowMs = UnixMilli(NowOr(at));
  Tx tx = QEL_TRY(db_->Begin(ctx));
  int64_t purged = QEL_TRY(tx.Exec(ctx, kDeleteRetiredSQL, {nowMs, budget}));
  if (purged < budget) purged += QEL_TRY(tx.Exec(ctx, kPurgeCurrentSQL, {nowMs, budget - purged}));
  // Comes after the deletion of current rows so that, within this transaction, conflicts orphaned
  // by it can be cleared in the same call.
  if (purged < budget) purged += QEL_TRY(tx.Exec(ctx, kPurgeConflictsSQL, {nowMs, budget - purged}));
  QEL_CHECK(tx.Commit(ctx));
  return purged;
}

// Writes on the node's own account: no quotas, no expected version, and the row is kept until the
// record expires.
Result<DHTRecordWriteResult> RecordStore::PutVerifiedDHTRecord(const Context& ctx, const DHTRecord& record,
                                                               MeshTime now) {
  return put(ctx, record, std::nullopt, now);
}

// Stores on behalf of a caller, so the policy bounds both how long the row is kept and how many
// rows the caller may hold.
Result<DHTRecordWriteResult> RecordStore::PutPeerDHTRecord(const Context& ctx, const DHTRecord& record, MeshTime now,
                                                           const DHTStoreCaller& caller,
                                                           const DHTStoragePolicy& policy) {
  return put(ctx, record, std::nullopt, now, PeerWrite{caller, policy});
}

// Shared path of the typed writers: build turns the typed input into a record, and put stores it
// under the caller's expected version. A failed build returns before a transaction is opened.
Result<DHTRecordWriteResult> RecordStore::PutTyped(
    const Context& ctx, const DHTRecordPutOptions& options,
    const std::function<Result<DHTRecord>(const RouteValidationOptions&)>& build) {
  if (!db_) return Fail(ErrRecordStoreNotInitialized);
  if (options.expectedVersion && *options.expectedVersion > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) {
    return Fail(ErrExpectedVersionUnsafe);
  }
  RouteValidationOptions validation = options.validation;
  // Settles the time once, so that build and put judge expiry at the same moment even if the clock
  // moves on between them.
  validation.now = NowOr(validation.now);
  DHTRecord record = QEL_TRY(build(validation));
  return put(ctx, record, options.expectedVersion, validation.now);
}

Result<DHTRecordWriteResult> RecordStore::PutUserRelayRoute(const Context& ctx, const UserRelayRouteRecord& route,
                                                            const DHTRecordPutOptions& options) {
  // The lambda captures by reference, which holds because PutTyped calls it before returning and
  // does not keep it.
  return PutTyped(ctx, options, [&](const RouteValidationOptions& v) { return PrepareUserRelayRoute(ctx, route, v); });
}

Result<DHTRecordWriteResult> RecordStore::PutGroupDeliveryRoute(const Context& ctx,
                                                                const GroupDeliveryRouteRecord& route,
                                                                const DHTRecordPutOptions& options) {
  return PutTyped(ctx, options,
                  [&](const RouteValidationOptions& v) { return PrepareGroupDeliveryRoute(ctx, route, v); });
}

Result<DHTRecordWriteResult> RecordStore::PutGroupRelaySet(const Context& ctx, const GroupRelaySetRecord& set,
                                                           std::string_view ownerPub,
                                                           const DHTRecordPutOptions& options) {
  // Without a lease state the record takes the same path, so both kinds of relay set are prepared
  // by one function.
  return PutGroupRelaySetWithLeaseState(ctx, set, ownerPub, std::nullopt, options);
}

Result<DHTRecordWriteResult> RecordStore::PutGroupRelaySetWithLeaseState(
    const Context& ctx, const GroupRelaySetRecord& set, std::string_view ownerPub,
    const std::optional<GroupRelayLeaseState>& leaseState, const DHTRecordPutOptions& options) {
  return PutTyped(ctx, options, [&](const RouteValidationOptions& v) {
    return PrepareGroupRelaySetWithLeaseState(ctx, leaseState, ownerPub, set, v);
  });
}

}  // namespace qel::mesh::dht
