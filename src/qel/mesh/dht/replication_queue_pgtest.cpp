#include "qel/mesh/dht/replication_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/replication_worker.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;
using namespace std::chrono_literals;

// A claim at kNow is therefore leased until kNow + 30000, which the fencing test probes one
// millisecond before the end and at the end itself.
constexpr std::chrono::nanoseconds kLease = 30s;

class ReplicationQueuePgTest : public testsupport::SchemaTest {
 protected:
  // A failed ASSERT in SetUp keeps GoogleTest from running the test body, so no test starts on
  // rows left by another.
  void SetUp() override {
    for (const char* table : {"mesh_dht_records", "mesh_dht_record_conflicts", "mesh_dht_replication_queue"}) {
      ASSERT_TRUE(pool().Exec(ctx_, std::string("DELETE FROM ") + table));
    }
  }
  // With the default key, successive calls address the same queue row, which is how the merge
  // tests reach it. Changing the hash character while keeping the version gives conflicting
  // content. The record is unsigned, so it suits the queue but not code that verifies signatures.
  DHTRecord Record(uint64_t version, int64_t expiresAt = kNow + kDay, std::string key = std::string(64, 'a'),
                   char hash = 'b') {
    DHTRecord r;
    r.recordType = "UserRelayRouteRecordV1";
    r.key = std::move(key);
    r.valueHash = std::string(64, hash);
    r.version = version;
    r.expiresAt = expiresAt;
    r.publisher = publisher_;
    r.payload.text = "{}";
    return r;
  }
  // An error is reported as a test failure and then turned into an empty list. Cases that expect
  // an error must call queue_.Claim themselves.
  std::vector<DHTReplicationJob> Claim(std::string_view worker, int64_t at, int64_t limit = 10) {
    auto jobs = queue_.Claim(ctx_, worker, kLease, limit, At(at));
    EXPECT_TRUE(jobs) << jobs.error().Text();
    return jobs.value_or(std::vector<DHTReplicationJob>{});
  }
  // The text goes into the SELECT as it stands, so an aggregate such as count(*) works too. There
  // is no WHERE or ORDER BY, so a plain column is meaningful only while the queue holds one row;
  // without a row the check fails and -1 comes back.
  int64_t Column(std::string_view column) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx_, std::string("SELECT ") + std::string(column) + " FROM mesh_dht_replication_queue",
                               {}, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  base::Context ctx_ = base::Context::Background();
  std::string publisher_ = NewIdentity().ServerPub();
  // A fixed delay makes retry times exact.
  SQLDHTReplicationQueue queue_{PoolPtr(), [](int64_t) { return std::chrono::nanoseconds(5s); }};
};

TEST_F(ReplicationQueuePgTest, EnqueueMergesPerKey) {
  ASSERT_TRUE(queue_.Enqueue(ctx_, Record(4), At(kNow)));
  // Same version and same hash: the existing row stays, and its expiry moves from one day to two.
  ASSERT_TRUE(queue_.Enqueue(ctx_, Record(4, kNow + 2 * kDay), At(kNow + 1)));
  EXPECT_EQ(Column("count(*)"), 1);
  EXPECT_EQ(Column("expires_at"), kNow + 2 * kDay);
  EXPECT_EQ(Column("updated_at"), kNow + 1);
  // Version 4 again, but with hash 'c' where the row has 'b'. Neither content can be called newer,
  // so the queue refuses instead of choosing.
  EXPECT_EQ(queue_.Enqueue(ctx_, Record(4, kNow + kDay, std::string(64, 'a'), 'c'), At(kNow)).error().Text(),
            "DHT replication queue rejected a same-version conflict");
  ASSERT_TRUE(queue_.Enqueue(ctx_, Record(3), At(kNow)));  // older: nothing changes
  EXPECT_EQ(Column("version"), 4);
  // An expiry equal to the current time already counts as expired.
  EXPECT_EQ(queue_.Enqueue(ctx_, Record(5, kNow), At(kNow)).error().Text(),
            "DHT replication record is already expired");
  DHTRecord bad = Record(5);
  bad.version = 0;
  EXPECT_EQ(queue_.Enqueue(ctx_, bad, At(kNow)).error().Text(),
            "invalid DHT replication record: DHT record version must be a positive JSON-safe integer");

  // A newer version while the old one is leased: the holder loses its lease.
  auto jobs = Claim("worker-a", kNow);
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(queue_.Enqueue(ctx_, Record(5), At(kNow + 2)));
  // The newer version starts its lease count afresh, so the claim further down gets generation 1
  // again.
  EXPECT_EQ(Column("lease_generation"), 0);
  EXPECT_EQ(Column("version"), 5);
  EXPECT_TRUE(queue_.Complete(ctx_, jobs[0].Lease().value()).error().Is(ErrDHTReplicationLeaseLost));
  // The new version is due at its enqueue time, although the replaced lease would have run until
  // kNow + 30000.
  auto again = Claim("worker-a", kNow + 2);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].leaseGeneration, 1);
  EXPECT_EQ(again[0].version, 5u);
}

TEST_F(ReplicationQueuePgTest, ClaimFencingRetryAndExpiry) {
  ASSERT_TRUE(queue_.Enqueue(ctx_, Record(1, kNow + kHour), At(kNow)));
  auto first = Claim("worker-a", kNow);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].leaseOwner, "worker-a");
  EXPECT_EQ(first[0].attemptCount, 1);
  EXPECT_EQ(UnixMilli(first[0].leaseUntil), kNow + 30000);
  // One millisecond before the lease ends the job is still hidden from other workers.
  EXPECT_TRUE(Claim("worker-b", kNow + 29999).empty());  // leased

  // The lease runs out: another worker takes it, and the first is fenced.
  auto second = Claim("worker-b", kNow + 30000);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].leaseGeneration, 2);
  // The first lease carries generation 1 while the row is now at 2, so a late report from worker-a
  // cannot disturb the job worker-b holds.
  EXPECT_TRUE(queue_.Fail(ctx_, first[0].Lease().value(), "request_failed", At(kNow + 30000))
                  .error()
                  .Is(ErrDHTReplicationLeaseLost));
  // A malformed code is refused without giving up the lease: the next call uses the same lease and
  // succeeds.
  EXPECT_EQ(queue_.Fail(ctx_, second[0].Lease().value(), "Bad Code", At(kNow)).error().Text(),
            "DHT replication failure code is invalid");
  ASSERT_TRUE(queue_.Fail(ctx_, second[0].Lease().value(), "replication_quorum_unavailable", At(kNow + 31000)));
  // Failed at 31000 plus the fixed 5000 gives 36000; the claims below try 35999 and 36000.
  EXPECT_EQ(Column("next_attempt_at"), kNow + 36000);
  // Failing releases the lease at once, so from here on the retry time alone decides when the job
  // is due.
  EXPECT_EQ(Column("lease_until"), 0);
  EXPECT_TRUE(Claim("worker-a", kNow + 35999).empty());
  auto third = Claim("worker-a", kNow + 36000);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].lastErrorCode, "replication_quorum_unavailable");
  // The retry time never lies beyond the record's expiry.
  ASSERT_TRUE(queue_.Fail(ctx_, third[0].Lease().value(), "request_failed", At(kNow + kHour - 1000)));
  // One second before expiry plus the 5 s delay would land 4 s past it, so the time is cut back to
  // the expiry.
  EXPECT_EQ(Column("next_attempt_at"), kNow + kHour);

  // A claim at the expiry deletes the row and never returns it.
  EXPECT_TRUE(Claim("worker-a", kNow + kHour).empty());
  EXPECT_EQ(Column("count(*)"), 0);

  for (const std::string& bad : {std::string(129, 'w'), std::string("has space")}) {
    EXPECT_EQ(queue_.Claim(ctx_, bad, kLease, 1, At(kNow)).error().Text(), "DHT replication worker id is invalid");
  }
  // These calls bypass the Claim helper because it would report the expected error as a failure.
  EXPECT_EQ(queue_.Claim(ctx_, "w", 2h, 1, At(kNow)).error().Text(), "DHT replication lease duration is invalid");
  EXPECT_EQ(queue_.Claim(ctx_, "w", kLease, 1001, At(kNow)).error().Text(), "DHT replication claim limit is invalid");
}

TEST_F(ReplicationQueuePgTest, RetryDelaysAndTheirSlowdown) {
  // The default policy: within the doubling ceiling, 30 s at most.
  for (int64_t generation : {1, 3, 7}) {
    // The delay is checked against bounds, not an exact value, so several draws are taken per
    // generation.
    for (int i = 0; i < 20; ++i) {
      auto d = DefaultDHTRetryDelay(generation);
      EXPECT_GE(d, 0ns);
      // Generation 1 allows up to 1 s and generation 3 up to 4 s; generation 7 would allow 64 s
      // and is held to 30 s.
      EXPECT_LE(d, std::min<std::chrono::nanoseconds>(1s * (int64_t{1} << (generation - 1)), 30s));
    }
  }
  const std::string set(kGroupRelaySetRecordType), route(kUserRelayRouteRecordType);
  EXPECT_EQ(DhtRepairSlowdown(set, kDHTRepairSlowdownAfter), 0ns);
  // The first generation past the threshold adds 30 s, the next doubles it, and by generation 1000
  // the hour is the ceiling.
  EXPECT_EQ(DhtRepairSlowdown(set, kDHTRepairSlowdownAfter + 1), 30s);
  EXPECT_EQ(DhtRepairSlowdown(set, kDHTRepairSlowdownAfter + 2), 60s);
  EXPECT_EQ(DhtRepairSlowdown(set, 1000), 1h);
  // Routes keep the plain 30 s ceiling: a quorum missed for a while must not
  // leave a user unreachable for an hour.
  EXPECT_EQ(DhtRepairSlowdown(route, 1000), 0ns);
  EXPECT_EQ(DhtRepairSlowdown(std::string(kGroupDeliveryRouteRecordType), 1000), 0ns);

  // A relay set that keeps missing its quorum comes back less and less
  // often; a user route as often as the retry policy says.
  for (const std::string& type : {set, route}) {
    SCOPED_TRACE(type);
    // Both types share one table, and a row left from the first round would be claimed and read in
    // the second.
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_dht_replication_queue"));
    // A record that does not expire keeps the expiry cap from shortening the waits measured below.
    DHTRecord record = Record(1, kDHTNeverExpires);
    record.recordType = type;
    ASSERT_TRUE(queue_.Enqueue(ctx_, record, At(kNow)));
    int64_t at = kNow;
    // Each round makes one claim, so the loop variable equals the lease generation the queue has
    // reached.
    for (int64_t generation = 1; generation <= kDHTRepairSlowdownAfter + 2; ++generation) {
      auto jobs = Claim("worker-a", at);
      ASSERT_EQ(jobs.size(), 1u) << generation;
      ASSERT_TRUE(queue_.Fail(ctx_, jobs[0].Lease().value(), "replication_quorum_unavailable", At(at)));
      const int64_t wait = Column("next_attempt_at") - at;
      // One past the threshold shifts by 0 and gives a wait of 5000 + 30000 = 35000; two past
      // shifts by 1 and gives 65000.
      const int64_t slowdown = type == set && generation > kDHTRepairSlowdownAfter
                                   ? int64_t{30'000} << (generation - kDHTRepairSlowdownAfter - 1)
                                   : 0;
      EXPECT_EQ(wait, 5000 + slowdown) << generation;
      // Moves to the exact retry time, where the next claim must succeed.
      at += wait;
    }
  }
}

// The replicator as the worker sees it: met or missed quorum on demand.
class QuorumSwitch final : public DHTReplicationExecutor {
 public:
  // The worker may call this from several threads, and the members have no lock. The tests here
  // let at most one job per pass get this far; a test with more live jobs would need one.
  DHTReplicationOutcome Replicate(const base::Context&, const DHTRecord& record, bool localDurable, MeshTime) override {
    ++calls;
    EXPECT_TRUE(localDurable);
    DHTReplicationOutcome out;
    out.result.quorumMet = met;
    out.result.status = met ? DHTReplicationStatus::kSatisfied : DHTReplicationStatus::kDegraded;
    out.result.localDurable = localDurable;
    // One acknowledgement together with localDurable means that this relay's own copy is the only
    // one, which the worker requires before it treats a relay set as refused by all.
    out.result.acknowledged = 1;
    out.result.failures = failures;
    replicated.push_back(record.version);
    return out;
  }
  bool met = true;
  std::vector<DHTReplicationFailure> failures;
  int calls = 0;
  std::vector<uint64_t> replicated;
};

TEST_F(ReplicationQueuePgTest, WorkerProcessesJobs) {
  auto clock = std::make_shared<base::FakeClock>(kNow);
  auto records = std::make_shared<RecordStore>(PoolPtr(), clock);
  auto queue =
      std::make_shared<SQLDHTReplicationQueue>(PoolPtr(), [](int64_t) { return std::chrono::nanoseconds(5s); });
  auto replicator = std::make_shared<QuorumSwitch>();
  DHTReplicationWorkerOptions o;
  o.workerID = "mesh-dht-replication:0123456789ab";
  o.now = clock;
  // Two jobs are queued below, so one pass takes both and reaches the limit.
  o.claimLimit = 2;
  auto worker = DHTReplicationWorker::Create(queue, records, replicator, o).value();

  // A user route stored locally and queued; a second key queued whose
  // record was replaced in the store by a newer version.
  unsea::SigningIdentity owner = NewIdentity(), mailbox = NewIdentity(), other = NewIdentity();
  // The epoch becomes the record's version, which is what the executor notes in replicated.
  auto route = [&](const unsea::SigningIdentity& who, uint64_t epoch) {
    auto r = Route(who, epoch, {Mailbox(mailbox, "m.example.com", kNow + kHour)});
    Sign(r, who);
    return PrepareUserRelayRoute(ctx_, r, RouteOptions()).value();
  };
  const DHTRecord mine = route(owner, 1), old = route(other, 1), newer = route(other, 2);
  ASSERT_TRUE(records->PutVerifiedDHTRecord(ctx_, mine, At(kNow)));
  ASSERT_TRUE(records->PutVerifiedDHTRecord(ctx_, newer, At(kNow)));
  ASSERT_TRUE(queue->Enqueue(ctx_, mine, At(kNow)));
  // The store holds epoch 2 for this key while the job names epoch 1, so the worker finds a
  // mismatch and completes the job.
  ASSERT_TRUE(queue->Enqueue(ctx_, old, At(kNow)));

  replicator->met = false;
  DHTRepairPass pass = worker->RunOnce(ctx_);
  EXPECT_EQ(pass.claimed, 2);  // a full claim
  // A missed quorum is a normal outcome recorded on the row, not an error of the pass.
  EXPECT_FALSE(pass.err);
  EXPECT_EQ(replicator->replicated, std::vector<uint64_t>{1});  // the superseded job is never replicated
  // The superseded job's row is gone; the one that missed its quorum waits for its retry.
  EXPECT_EQ(Column("count(*)"), 1);
  {
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx_, "SELECT last_error_code FROM mesh_dht_replication_queue", {}, holder);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), "replication_quorum_unavailable");
  }
  // Exactly the fixed retry delay, so the failed job is due again.
  clock->Advance(5000);
  replicator->met = true;
  pass = worker->RunOnce(ctx_);
  EXPECT_EQ(pass.claimed, 1);
  EXPECT_EQ(Column("count(*)"), 0);  // quorum met: completed

  // The lease is left at zero and becomes 30 s, which 40 s exceeds.
  o.attemptTimeout = 40s;
  EXPECT_EQ(DHTReplicationWorker::Create(queue, records, replicator, o).error().Text(),
            "DHT replication attempt timeout cannot exceed its lease duration");
  // Zero brings back the 15 s default, which fits the lease; the last Create below needs that to
  // succeed.
  o.attemptTimeout = 0ns;
  o.workerID = std::string(129, 'w');
  EXPECT_EQ(DHTReplicationWorker::Create(queue, records, replicator, o).error().Text(),
            "DHT replication worker id is invalid");
  o.workerID.clear();
  o.claimLimit = 1;
  // Five is cut to the claim limit of 1, since more slots than jobs would have nothing to do.
  o.maxConcurrent = 5;
  auto defaults = DHTReplicationWorker::Create(queue, records, replicator, o).value();
  EXPECT_EQ(defaults->workerID(), "mesh-dht-replication");
  EXPECT_EQ(defaults->maxConcurrent(), 1);
}

// A relay set that every relay asked refused (none of them knows its group)
// is not tried again; one that a relay could not take for a passing reason
// is, and so is any other record the relays refused.
TEST_F(ReplicationQueuePgTest, RelaySetNoRelayTakesIsNotRetried) {
  auto clock = std::make_shared<base::FakeClock>(kNow);
  auto records = std::make_shared<RecordStore>(PoolPtr(), clock);
  auto queue =
      std::make_shared<SQLDHTReplicationQueue>(PoolPtr(), [](int64_t) { return std::chrono::nanoseconds(5s); });
  auto replicator = std::make_shared<QuorumSwitch>();
  replicator->met = false;
  DHTReplicationWorkerOptions o;
  o.now = clock;
  auto worker = DHTReplicationWorker::Create(queue, records, replicator, o).value();
  const unsea::SigningIdentity owner = NewIdentity(), home = NewIdentity();
  // The store derives the key itself, so it is looked up by type first. This works while the table
  // holds one record of that type.
  auto stored = [&](std::string_view type) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx_, "SELECT record_key FROM mesh_dht_records WHERE record_type = $1", {type}, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return records->Get(ctx_, type, row->Text(0), At(kNow)).value().set.current.value();
  };
  ASSERT_TRUE(records->PutGroupRelaySet(ctx_, RelaySet(owner, RandomGroupID(), 1, home), owner.ServerPub(),
                                        {std::nullopt, RouteOptions()}));
  ASSERT_TRUE(queue->Enqueue(ctx_, stored(kGroupRelaySetRecordType), At(kNow)));

  // One peer failed for a reason that may pass, so the refusal is not unanimous and the job stays
  // queued.
  replicator->failures = {{"a", "rejected"}, {"b", "request_failed"}};
  EXPECT_EQ(worker->RunOnce(ctx_).claimed, 1);
  EXPECT_EQ(Column("count(*)"), 1);
  clock->Advance(5000);
  // Now both refused the record itself, and the worker completes the job although the quorum is
  // still missed.
  replicator->failures = {{"a", "rejected"}, {"b", "rejected"}};
  EXPECT_EQ(worker->RunOnce(ctx_).claimed, 1);
  EXPECT_EQ(Column("count(*)"), 0);

  auto route = Route(owner, 1, {Mailbox(home, "m.example.com", kNow + kHour)});
  Sign(route, owner);
  const DHTRecord user = PrepareUserRelayRoute(ctx_, route, RouteOptions()).value();
  ASSERT_TRUE(records->PutVerifiedDHTRecord(ctx_, user, At(kNow)));
  ASSERT_TRUE(queue->Enqueue(ctx_, user, At(kNow)));
  // The executor still reports two refusals, but the shortcut applies to relay sets alone, so the
  // user route stays queued.
  EXPECT_EQ(worker->RunOnce(ctx_).claimed, 1);
  EXPECT_EQ(Column("count(*)"), 1);
}

}  // namespace
}  // namespace qel::mesh::dht
