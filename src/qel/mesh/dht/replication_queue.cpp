/*
 * Keeps replication jobs in one PostgreSQL table, with the state of each job held in its row.
 * Enqueue inserts, extends or replaces the job of a key, Claim hands due jobs to a worker under a
 * lease, and Complete or Fail ends that lease by deleting or rescheduling the row. A lease is
 * checked inside the SQL itself: the update must match the key, value hash, worker and generation,
 * and a count other than one row means the lease is lost. Times are stored as Unix milliseconds.
 */
#include "qel/mesh/dht/replication_queue.hpp"

#include <algorithm>

#include "qel/base/random.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using base::pg::Rows;
using base::pg::Tx;
using namespace std::chrono_literals;

namespace {

// FOR UPDATE holds the row until the transaction ends, so its version and hash cannot change
// between this read and the write that depends on them.
constexpr std::string_view kLockQueueRowSQL =
    "SELECT version, value_hash FROM mesh_dht_replication_queue WHERE record_type = $1 AND record_key = $2 "
    "FOR UPDATE";

// The empty owner and a next attempt equal to the current time make the job claimable at once.
// Generation 0 means it has not been claimed yet.
constexpr std::string_view kInsertJobSQL = R"(INSERT INTO mesh_dht_replication_queue
  (record_type, record_key, value_hash, version, expires_at, attempt_count, next_attempt_at, lease_owner,
   lease_generation, lease_until, last_error_code, created_at, updated_at)
VALUES ($1, $2, $3, $4, $5, 0, $6, '', 0, 0, '', $6, $6))";

// GREATEST lets the expiry move only forward. Lease, attempts and retry time stay as they are, so
// a worker holding the job is not disturbed.
constexpr std::string_view kExtendJobSQL = R"(UPDATE mesh_dht_replication_queue
SET expires_at = GREATEST(expires_at, $3), updated_at = $4
WHERE record_type = $1 AND record_key = $2)";

// A newer version starts the duty afresh: any lease on the old one is lost.
constexpr std::string_view kReplaceJobSQL = R"(UPDATE mesh_dht_replication_queue
SET value_hash = $3, version = $4, expires_at = $5, attempt_count = 0, next_attempt_at = $6, lease_owner = '',
    lease_generation = 0, lease_until = 0, last_error_code = '', updated_at = $6
WHERE record_type = $1 AND record_key = $2)";

// Both WITH parts see the same snapshot, so `due` must exclude expired rows itself even though
// `expired` deletes them. A job is due when it is free and its retry time has come, or when its
// lease has run out. SKIP LOCKED makes concurrent workers take different rows instead of waiting
// for each other. The lease never outlasts the record, and raising the generation shuts out the
// previous holder.
constexpr std::string_view kClaimSQL = R"(WITH expired AS (
  DELETE FROM mesh_dht_replication_queue WHERE expires_at <= $1
), due AS (
  SELECT record_type, record_key FROM mesh_dht_replication_queue
   WHERE expires_at > $1
     AND ((lease_owner = '' AND next_attempt_at <= $1) OR (lease_owner <> '' AND lease_until <= $1))
   ORDER BY CASE WHEN lease_owner = '' THEN next_attempt_at ELSE lease_until END, created_at, record_type, record_key
   LIMIT $2
   FOR UPDATE SKIP LOCKED
)
UPDATE mesh_dht_replication_queue q
   SET attempt_count = q.attempt_count + 1, lease_owner = $3, lease_generation = q.lease_generation + 1,
       lease_until = LEAST(q.expires_at, $4), updated_at = $1
  FROM due d
 WHERE q.record_type = d.record_type AND q.record_key = d.record_key
RETURNING q.record_type, q.record_key, q.value_hash, q.version, q.expires_at, q.attempt_count, q.next_attempt_at,
          q.lease_owner, q.lease_generation, q.lease_until, q.last_error_code, q.created_at, q.updated_at)";

// The lease's end time is not tested: a worker that finishes late still succeeds as long as nobody
// has claimed or replaced the job since.
constexpr std::string_view kCompleteSQL = R"(DELETE FROM mesh_dht_replication_queue
WHERE record_type = $1 AND record_key = $2 AND value_hash = $3 AND lease_owner = $4 AND lease_generation = $5)";

// The generation is kept when the job is released, so the next claim gets a higher one and the
// delays go on growing. The retry time is capped at the expiry, when the job is no longer
// claimable.
constexpr std::string_view kFailSQL = R"(UPDATE mesh_dht_replication_queue
SET next_attempt_at = LEAST(expires_at, $6), lease_owner = '', lease_until = 0, last_error_code = $7, updated_at = $8
WHERE record_type = $1 AND record_key = $2 AND value_hash = $3 AND lease_owner = $4 AND lease_generation = $5)";

// Fractions of a millisecond are cut off: 1.9 ms becomes 1.
int64_t ToMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::chrono::nanoseconds DefaultDHTRetryDelay(int64_t attempt) {
  if (attempt < 1) attempt = 1;
  std::chrono::nanoseconds cap = 1s;
  // Attempts 1, 2 and 5 give ceilings of 1, 2 and 16 s. Attempt 6 reaches 32 s and is cut to 30.
  // The loop stops once 30 s is reached, so a huge attempt number cannot overflow.
  for (int64_t i = 1; i < attempt && cap < 30s; ++i) cap *= 2;
  cap = std::min<std::chrono::nanoseconds>(cap, 30s);
  auto bytes = base::RandomBytes(*base::DefaultRandom(), 8);
  if (!bytes) return cap / 2;
  uint64_t r = 0;
  for (uint8_t b : *bytes) r = r << 8 | b;
  // The + 1 makes the ceiling itself a possible result. Zero is possible too, so a retry may be
  // due at once.
  return std::chrono::nanoseconds(static_cast<int64_t>(r % (static_cast<uint64_t>(cap.count()) + 1)));
}

std::chrono::nanoseconds DhtRepairSlowdown(std::string_view recordType, int64_t attempt) {
  if (recordType != kGroupRelaySetRecordType || attempt <= kDHTRepairSlowdownAfter) return {};
  std::chrono::nanoseconds floor = 30s;
  // Attempt 11 waits 30 s, attempt 12 60 s and attempt 17 32 minutes. Attempt 18 would reach 64
  // minutes and is held at one hour.
  for (int64_t i = kDHTRepairSlowdownAfter + 1; i < attempt && floor < kDHTRepairMaxBackoff; ++i) floor *= 2;
  return std::min<std::chrono::nanoseconds>(floor, kDHTRepairMaxBackoff);
}

// Claim sets both the owner and a generation of at least 1, so a job lacking either was not
// obtained through a claim.
Result<DHTReplicationLease> DHTReplicationJob::Lease() const {
  if (leaseOwner.empty() || leaseGeneration < 1) return base::Fail(ErrDHTReplicationLeaseLost);
  return DHTReplicationLease{recordType, recordKey, valueHash, leaseOwner, leaseGeneration};
}

// Both ends of each range are allowed: 1 ns to 1 h for the lease, and 1 to 1000 jobs.
Status ValidateDHTReplicationClaim(std::string_view workerID, std::chrono::nanoseconds leaseDuration, int64_t limit) {
  if (!unsea::IsDHTReplicationWorkerID(workerID)) return base::Fail(ErrDHTReplicationWorkerID);
  if (leaseDuration < 1ns || leaseDuration > 1h) return base::Fail(ErrDHTReplicationLeaseDuration);
  if (limit < 1 || limit > 1000) return base::Fail(ErrDHTReplicationClaimLimit);
  return base::Ok();
}

// Rejects malformed leases before any query runs. The generation must be at least 1 because the
// first claim raises it from 0.
Status ValidateDHTReplicationLease(const DHTReplicationLease& lease) {
  QEL_CHECK(ValidateDHTRecordType(lease.recordType));
  QEL_CHECK(ValidateDHTKey(lease.recordKey));
  if (!IsLowerHex64(lease.valueHash))
    return base::Fail(Error("ingress outbox value hash must be lowercase SHA-256 hex"));
  if (!unsea::IsDHTReplicationWorkerID(lease.workerID) || lease.generation < 1)
    return base::Fail(ErrDHTReplicationLeaseLost);
  return base::Ok();
}

SQLDHTReplicationQueue::SQLDHTReplicationQueue(std::shared_ptr<base::pg::Pool> db, DHTRetryDelay retry,
                                               std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)),
      retry_(retry ? std::move(retry) : DHTRetryDelay(DefaultDHTRetryDelay)),
      clock_(clock ? std::move(clock) : base::DefaultClock()) {}

MeshTime SQLDHTReplicationQueue::NowOr(MeshTime now) const {
  // A given time is cut to whole milliseconds, so the time used in calculations matches the one
  // stored in the table.
  return now != MeshTime{} ? FromUnixMilli(UnixMilli(now)) : FromUnixMilli(clock_->NowMillis());
}

Status SQLDHTReplicationQueue::Enqueue(const Context& ctx, const DHTRecord& record, MeshTime at) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!db_) return base::Fail(Error("db not initialized"));
  // Applies the rules of a peer store request up front, so a record that could not be sent in such
  // a request does not enter the queue.
  if (auto st = ValidateDHTStoreRecordRequestV1(DHTStoreRecordRequestV1{1, record}); !st) {
    return base::Fail(st.error().Wrap("invalid DHT replication record"));
  }
  const int64_t nowMs = UnixMilli(NowOr(at));
  if (nowMs >= record.expiresAt) return base::Fail(Error("DHT replication record is already expired"));
  Tx tx = QEL_TRY(db_->Begin(ctx));
  // The record store's lock of the key: an enqueue never overlaps a write.
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, record.recordType + ":" + record.key, 0));
  // For a new key there is no row to lock. The advisory lock taken above is then what keeps two
  // enqueues from both inserting.
  Rows rows = QEL_TRY(tx.Query(ctx, kLockQueueRowSQL, {record.recordType, record.key}));
  if (rows.Empty()) {
    QEL_CHECK(tx.Exec(ctx, kInsertJobSQL,
                      {record.recordType, record.key, record.valueHash, record.version, record.expiresAt, nowMs}));
    return tx.Commit(ctx);
  }
  const auto queued = static_cast<uint64_t>(rows[0].Int(0));
  // An older version than the queued one counts as success without a change, since the newer job
  // already covers the key.
  if (queued > record.version) return tx.Commit(ctx);
  // The same version with the same hash is a repeat and only extends the expiry. With another hash
  // it is refused, and the queued job stays untouched.
  if (queued == record.version) {
    if (rows[0].Text(1) != record.valueHash) {
      return base::Fail(Error("DHT replication queue rejected a same-version conflict"));
    }
    QEL_CHECK(tx.Exec(ctx, kExtendJobSQL, {record.recordType, record.key, record.expiresAt, nowMs}));
    return tx.Commit(ctx);
  }
  // The generation restarts at 0, so the same number can return for this key. The value hash in
  // the lease keeps a worker on the old version from ending the new job.
  QEL_CHECK(tx.Exec(ctx, kReplaceJobSQL,
                    {record.recordType, record.key, record.valueHash, record.version, record.expiresAt, nowMs}));
  return tx.Commit(ctx);
}

Result<std::vector<DHTReplicationJob>> SQLDHTReplicationQueue::Claim(const Context& ctx, std::string_view workerID,
                                                                     std::chrono::nanoseconds leaseDuration,
                                                                     int64_t limit, MeshTime at) {
  if (!db_) return base::Fail(Error("db not initialized"));
  QEL_CHECK(ValidateDHTReplicationClaim(workerID, leaseDuration, limit));
  const MeshTime now = NowOr(at);
  const int64_t nowMs = UnixMilli(now);
  const int64_t leaseEnd = UnixMilli(now + std::chrono::duration_cast<MeshTime::duration>(leaseDuration));
  // Selecting and leasing happen in one statement, so no other worker can take a row between the
  // two.
  Rows rows = QEL_TRY(db_->Query(ctx, kClaimSQL, {nowMs, limit, std::string(workerID), leaseEnd}));
  std::vector<DHTReplicationJob> jobs;
  jobs.reserve(static_cast<size_t>(rows.Size()));
  // The column numbers follow the RETURNING list of kClaimSQL, so both must change together. The
  // values are those after the update: attemptCount already includes this claim.
  for (int i = 0; i < rows.Size(); ++i) {
    const auto row = rows[i];
    DHTReplicationJob j;
    j.recordType = std::string(row.Text(0));
    j.recordKey = std::string(row.Text(1));
    j.valueHash = std::string(row.Text(2));
    j.version = static_cast<uint64_t>(row.Int(3));
    j.expiresAt = FromUnixMilli(row.Int(4));
    j.attemptCount = row.Int(5);
    j.nextAttemptAt = FromUnixMilli(row.Int(6));
    j.leaseOwner = std::string(row.Text(7));
    j.leaseGeneration = row.Int(8);
    j.leaseUntil = FromUnixMilli(row.Int(9));
    j.lastErrorCode = std::string(row.Text(10));
    j.createdAt = FromUnixMilli(row.Int(11));
    j.updatedAt = FromUnixMilli(row.Int(12));
    jobs.push_back(std::move(j));
  }
  return jobs;
}

Status SQLDHTReplicationQueue::Complete(const Context& ctx, const DHTReplicationLease& lease) {
  if (!db_) return base::Fail(Error("db not initialized"));
  QEL_CHECK(ValidateDHTReplicationLease(lease));
  int64_t n = QEL_TRY(db_->Exec(
      ctx, kCompleteSQL, {lease.recordType, lease.recordKey, lease.valueHash, lease.workerID, lease.generation}));
  // No matching row means that the job was replaced, claimed again, finished or removed after
  // expiry. The worker must then drop its result.
  if (n != 1) return base::Fail(ErrDHTReplicationLeaseLost);
  return base::Ok();
}

Status SQLDHTReplicationQueue::Fail(const Context& ctx, const DHTReplicationLease& lease, std::string_view code,
                                    MeshTime at) {
  if (!db_) return base::Fail(Error("db not initialized"));
  QEL_CHECK(ValidateDHTReplicationLease(lease));
  if (!unsea::IsFailureCode(code)) return base::Fail(Error("DHT replication failure code is invalid"));
  const int64_t nowMs = UnixMilli(NowOr(at));
  // The generation serves as the attempt number, since it rises by one per claim. For the 11th
  // claim of a relay set under the default policy, the wait is a random 0 to 30 s plus a fixed 30
  // s.
  std::chrono::nanoseconds delay = retry_(lease.generation) + DhtRepairSlowdown(lease.recordType, lease.generation);
  // A negative delay from a supplied policy counts as zero, so the retry is not set before the
  // current time. With nowMs 1000 and a delay of 1.5 s, the next attempt is at 2500.
  const int64_t next = std::max(nowMs, nowMs + ToMillis(std::max(delay, std::chrono::nanoseconds::zero())));
  int64_t n = QEL_TRY(db_->Exec(ctx, kFailSQL,
                                {lease.recordType, lease.recordKey, lease.valueHash, lease.workerID, lease.generation,
                                 next, std::string(code), nowMs}));
  if (n != 1) return base::Fail(ErrDHTReplicationLeaseLost);
  return base::Ok();
}

}  // namespace qel::mesh::dht
