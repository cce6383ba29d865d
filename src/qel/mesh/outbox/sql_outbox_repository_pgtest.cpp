/*
 * Exercises the PostgreSQL outbox against a real schema, with a fake clock in place of wall time.
 * The fixture empties both tables, builds a repository whose retry delays are exact, and gives the
 * tests helpers to make requests, enqueue them and count rows. A test then usually enqueues rows,
 * moves the clock, claims, and settles with the lease taken from the claimed entry, since a
 * settlement without the current lease is refused. Expected times can be written as offsets from
 * one start because the repository and the requests read the same clock. Results are checked both
 * through the returned entries and by reading the table again.
 */
#include "qel/mesh/outbox/sql_outbox_repository.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/mesh/outbox/outbox_worker.hpp"
#include "qel/mesh/outbox/sql_outbox_statements.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::mesh::outbox {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Start of the fake clock in Unix milliseconds. Time moves only when a test moves it, so a lease
// or expiry can be tested to the exact millisecond.
constexpr int64_t kT0 = 1'700'000'000'000;

// Pads to 64 lowercase hex digits, the shape the repository demands of node ids: Hex(0x1001) is
// sixty zeros followed by 1001. Small numbers therefore serve as readable ids that also sort in
// numeric order.
std::string Hex(int n) {
  std::string s = fmt::format("{:064x}", n);
  return s;
}

// Success gives an empty string, so comparing the result with an expected message also fails when
// the call unexpectedly succeeds.
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

class SQLOutboxTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    // The conflict log is cleared along with the outbox because tests check its row count and its
    // occurrence counter, which rows left by an earlier test would change.
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_ingress_outbox"));
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_ingress_outbox_conflicts"));
    repo_ = Make({});
  }

  // Builds another repository over the same table and clock. Tests assign it to repo_ midway to
  // change the quota while the stored rows and leases stay as they are.
  std::shared_ptr<SQLOutboxRepository> Make(OutboxQuota quota) {
    OutboxRuntimeOptions o;
    o.now = clock_;
    o.quota = quota;
    auto policy = std::make_shared<ExponentialJitterOutboxRetry>();
    // Returning the ceiling unchanged takes the randomness out of the backoff, so that a first
    // failure waits exactly one second.
    policy->jitter = [](Duration c) { return c; };
    o.retryPolicy = policy;
    return SQLOutboxRepository::Create(PoolPtr(), o).value();
  }

  // The payload hash follows the envelope number alone, so requests for different targets of one
  // envelope agree in identity and do not conflict.
  OutboxEnqueueRequest Request(int envelope, int target, std::string payload = "{\"v\":1}") {
    OutboxEnqueueRequest r;
    r.envelopeID = Hex(envelope);
    r.payloadHash = Hex(envelope);
    r.targetType = "mailbox";
    r.targetNodeID = Hex(0x1000 + target);
    r.payload = std::move(payload);
    // The expiry is taken from the clock at the time of this call. Building the same request again
    // after the clock has moved gives a different expiry, so tests that need an identical request
    // keep the first one.
    r.expiresAt = FromUnixMilli(clock_->NowMillis()) + 1h;
    return r;
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failure the test goes on with an empty entry.
  OutboxEntry Enqueue(const OutboxEnqueueRequest& r) {
    auto res = repo_->Enqueue(ctx_, r);
    EXPECT_TRUE(res) << ErrText(res);
    return res ? res->entry : OutboxEntry{};
  }

  // The condition is spliced into the SQL as it stands. A failed query gives -1, which no expected
  // count can match, so an error is not mistaken for an empty table.
  int64_t Count(std::string_view where) {
    base::pg::Rows holder;
    auto row =
        pool().QueryRow(ctx_, fmt::format("SELECT count(*) FROM mesh_ingress_outbox WHERE {}", where), {}, holder);
    return row ? row->Int(0) : -1;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kT0);
  std::shared_ptr<SQLOutboxRepository> repo_;
};

// A committed enqueue wakes every worker of the table, whichever view it
// claims through, with no call from the caller; a refused one wakes nobody.
TEST_F(SQLOutboxTest, CommittedEnqueuesWakeTheWorkers) {
  struct Recorder final : OutboxDeliverer {
    // Deliver runs on the worker's thread while the test polls count() from its own, so both go
    // through the mutex.
    std::mutex mu;
    std::vector<std::string> seen;
    base::Status Deliver(const Context&, const OutboxEntry& e) override {
      std::lock_guard lock(mu);
      seen.push_back(e.targetNodeID);
      return base::Ok();
    }
    size_t count() {
      std::lock_guard lock(mu);
      return seen.size();
    }
  };
  auto recorder = std::make_shared<Recorder>();
  // Polls once an hour: only a wake brings a new row to it in time.
  auto worker = OutboxWorker::Create(repo_->ForAttempts(true), recorder, {.pollInterval = 1h}).value();
  Context run = Context::Background().WithCancel();
  std::jthread loop([&] { (void)worker->Run(run); });

  // The wake comes after the commit: a reader woken by it sees the row.
  base::WakeQueue watcher;
  repo_->ForAttempts(false)->WakeOnEnqueue(watcher);
  // Starts at -1 to tell apart a wake that never came (-1), a wake that came before the row was
  // visible (0) and one that came after (1).
  std::atomic<int> sawRow = -1;
  const OutboxEnqueueRequest r = Request(1, 1);
  base::WakeSubscription sub = watcher.OnWake([&] {
    sawRow = repo_->Get(ctx_, {r.envelopeID, r.targetType, r.targetNodeID}) ? 1 : 0;
  });
  Enqueue(r);
  // Read without waiting: the wake callback has to run inside Enqueue, before it returns.
  EXPECT_EQ(sawRow.load(), 1);
  // Drops the callback, so the enqueues below leave sawRow alone and are checked through the queue
  // itself.
  sub.Reset();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return recorder->count() == 1; }));

  // Takes the wake left by the first enqueue. Without this, the check after the duplicate would
  // pass on the old wake.
  ASSERT_TRUE(watcher.TryTake());
  Enqueue(r);  // a duplicate
  EXPECT_TRUE(watcher.TryTake());
  OutboxEnqueueRequest conflict = Request(1, 2);
  conflict.payloadHash = Hex(99);
  ASSERT_FALSE(repo_->Enqueue(ctx_, conflict));
  EXPECT_FALSE(watcher.Pending());

  // The worker has gone idle again with an hour to its next poll, so a second delivery shows that
  // it can be woken more than once.
  Enqueue(Request(2, 1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return recorder->count() == 2; }));
  // The jthread joins in its destructor, so the context has to be cancelled before the scope ends
  // or the join would wait for a loop still running.
  run.Cancel();
}

TEST_F(SQLOutboxTest, EnqueueDispositions) {
  OutboxEnqueueRequest r = Request(1, 1);
  auto first = repo_->Enqueue(ctx_, r);
  ASSERT_TRUE(first) << ErrText(first);
  EXPECT_EQ(first->disposition, OutboxEnqueueDisposition::kInserted);
  auto again = repo_->Enqueue(ctx_, r);
  ASSERT_TRUE(again) << ErrText(again);
  EXPECT_EQ(again->disposition, OutboxEnqueueDisposition::kDuplicate);
  EXPECT_EQ(again->entry, first->entry);

  // A second target of the same envelope is a row of its own.
  auto second = repo_->Enqueue(ctx_, Request(1, 2));
  ASSERT_TRUE(second) << ErrText(second);
  EXPECT_EQ(second->disposition, OutboxEnqueueDisposition::kInserted);

  // Another payload hash under the same envelope id is a conflict, counted.
  for (int i = 0; i < 2; ++i) {
    OutboxEnqueueRequest other = Request(1, 3);
    other.payloadHash = Hex(99);
    auto conflict = repo_->Enqueue(ctx_, other);
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(base::Is(conflict.error(), ErrIngressOutboxIdentityConflict));
    EXPECT_EQ(conflict.error().Text(), "ingress outbox identity conflict: envelopeId " + Hex(1));
  }
  base::pg::Rows holder;
  auto row = pool().QueryRow(ctx_,
                             "SELECT existing_payload_hash, incoming_payload_hash, occurrences "
                             "FROM mesh_ingress_outbox_conflicts WHERE envelope_id = $1",
                             {Hex(1)}, holder);
  ASSERT_TRUE(row) << row.error().Text();
  // Both refusals share one conflict row: the stored hash, the refused hash, and a counter that
  // went from 1 to 2.
  EXPECT_EQ(row->Text(0), Hex(1));
  EXPECT_EQ(row->Text(1), Hex(99));
  EXPECT_EQ(row->Int(2), 2);
  // Only targets 1 and 2 have rows; the refused requests for target 3 left none.
  EXPECT_EQ(Count("true"), 2);

  // A delivered row answers a repeat as a duplicate and is not queued again.
  clock_->Advance(5);
  auto claimed = repo_->Claim(ctx_, "w", 30s, 10);
  ASSERT_TRUE(claimed && claimed->size() == 2);
  for (const OutboxEntry& e : *claimed) ASSERT_TRUE(repo_->MarkDelivered(ctx_, e.Lease().value()));
  auto after = repo_->Enqueue(ctx_, r);
  ASSERT_TRUE(after) << ErrText(after);
  EXPECT_EQ(after->disposition, OutboxEnqueueDisposition::kDuplicate);
  EXPECT_EQ(after->entry.state, OutboxState::kDelivered);
  // Delivery clears the payload, so a repeat is recognised by the stored identity and not by
  // comparing bytes.
  EXPECT_EQ(after->entry.payload, "");
  EXPECT_EQ(Count("status = 'pending'"), 0);

  auto got = repo_->Get(ctx_, after->entry.Key());
  ASSERT_TRUE(got) << ErrText(got);
  EXPECT_EQ(*got, after->entry);
  // An empty target node id is looked up like another key and gives not found.
  EXPECT_TRUE(base::Is(repo_->Get(ctx_, {Hex(7), "mailbox", ""}).error(), ErrIngressOutboxEntryNotFound));
}

// A caller that knows another wire form of the same content gets the stored
// row for it, also while that row is leased, and no conflict is recorded;
// content it does not recognise, or a row of another target, stays a
// conflict.
TEST_F(SQLOutboxTest, AnotherWireFormOfTheStoredContentIsADuplicate) {
  const OutboxEntry stored = Enqueue(Request(1, 1, R"({"content":"c","signature":"first"})"));
  OutboxEnqueueRequest copy = Request(1, 1, R"({"content":"c","signature":"second"})");
  // A different hash under the same envelope id is a conflict by itself; samePayload is what turns
  // it into a duplicate. It is given the stored payload and finds the same content there despite
  // the other signature.
  copy.payloadHash = Hex(2);
  copy.samePayload = [](std::string_view payload) { return payload.find(R"("content":"c")") != std::string::npos; };

  clock_->Advance(5);
  ASSERT_TRUE(repo_->Claim(ctx_, "w", 30s, 1));
  for (int i = 0; i < 2; ++i) {
    auto same = repo_->Enqueue(ctx_, copy);
    ASSERT_TRUE(same) << ErrText(same);
    EXPECT_EQ(same->disposition, OutboxEnqueueDisposition::kDuplicate);
    EXPECT_EQ(same->entry.payloadHash, stored.payloadHash);
    // The duplicate answer hands back the row as it stands: the lease from the claim above is kept
    // and the stored hash is not replaced by the incoming one.
    EXPECT_EQ(same->entry.state, OutboxState::kLeased);
  }
  base::pg::Rows holder;
  auto none = pool().QueryRow(ctx_, "SELECT count(*) FROM mesh_ingress_outbox_conflicts", {}, holder);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Int(0), 0);

  OutboxEnqueueRequest other = copy;
  other.samePayload = [](std::string_view) { return false; };
  // Here samePayload would still accept the content, but the stored row belongs to target 0x1001
  // and the request names 0x1002, so the match on content is not enough.
  OutboxEnqueueRequest elsewhere = copy;
  elsewhere.targetNodeID = Hex(0x1002);
  for (const OutboxEnqueueRequest* r : {&other, &elsewhere}) {
    auto refused = repo_->Enqueue(ctx_, *r);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrIngressOutboxIdentityConflict));
  }
  EXPECT_EQ(Count("true"), 1);
}

TEST_F(SQLOutboxTest, QuotaRefusalLeavesNothing) {
  OutboxQuota q;
  q.maxActiveEntries = 3;
  q.maxSenderBytes = 10;
  repo_ = Make(q);
  // These requests carry no quota scope, so the sender limit does not touch them: three payloads
  // of 7 bytes make 21, well over 10, and are still admitted.
  for (int i = 1; i <= 3; ++i) Enqueue(Request(i, 1));
  auto full = repo_->Enqueue(ctx_, Request(4, 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "ingress outbox quota exceeded: global entry limit 3");
  EXPECT_EQ(Count("true"), 3);

  // A terminal row frees its place.
  auto claimed = repo_->Claim(ctx_, "w", 30s, 1);
  ASSERT_TRUE(claimed && claimed->size() == 1);
  // The permanent failure makes the row a dead letter and brings the active count from 3 to 2,
  // which leaves room for the envelope refused above.
  ASSERT_TRUE(repo_->MarkFailed(ctx_, claimed->front().Lease().value(), {"outbox_payload_invalid", true}));
  EXPECT_TRUE(repo_->Enqueue(ctx_, Request(4, 1)));

  // Per-sender bytes: 6 + 4 fill the limit exactly, one more byte is refused.
  const OutboxQuotaScope scope{Hex(0xa1), Hex(0xa2), Hex(0xa3)};
  OutboxEnqueueRequest a = Request(10, 1, "123456");
  a.quotaScope = scope;
  // Raises the entry limit so that only the sender's byte limit can refuse what follows; the
  // earlier rows are still active in the table.
  q.maxActiveEntries = 100;
  repo_ = Make(q);
  Enqueue(a);
  OutboxEnqueueRequest b = Request(11, 1, "12345");
  b.quotaScope = scope;
  auto over = repo_->Enqueue(ctx_, b);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "ingress outbox quota exceeded: sender byte limit 10");
  // The refused request of 5 bytes would have made 11. It left no row behind, so the same envelope
  // id can be tried again with 4 bytes and bring the sender to exactly 10.
  b.payload = "1234";
  EXPECT_TRUE(repo_->Enqueue(ctx_, b));
  // Another sender is not held back.
  OutboxEnqueueRequest c = Request(12, 1, "123456");
  // Only the first part of the scope differs, which shows that the byte limit is counted by that
  // part.
  c.quotaScope = {Hex(0xb1), Hex(0xa2), Hex(0xa3)};
  EXPECT_TRUE(repo_->Enqueue(ctx_, c));
}

TEST_F(SQLOutboxTest, ClaimTakesTheEarliestAndSkipsLockedRows) {
  // One millisecond between enqueues gives each row its own time, so which five are earliest is
  // certain. The clock ends at kT0 + 10.
  for (int i = 0; i < 10; ++i) {
    Enqueue(Request(i + 1, 1));
    clock_->Advance(1);
  }
  auto first = repo_->Claim(ctx_, "w1", 30s, 5);
  ASSERT_TRUE(first) << ErrText(first);
  ASSERT_EQ(first->size(), 5u);
  std::set<std::string> ids;
  for (const OutboxEntry& e : *first) {
    ids.insert(e.envelopeID);
    EXPECT_EQ(e.state, OutboxState::kLeased);
    EXPECT_EQ(e.attemptCount, 1);
    EXPECT_EQ(e.leaseGeneration, 1);
    EXPECT_EQ(e.leaseOwner, "w1");
    EXPECT_EQ(e.leaseUntil, FromUnixMilli(kT0 + 10) + 30s);
  }
  // Compared as a set because the test fixes which rows are claimed, not the order in which they
  // are returned.
  EXPECT_EQ(ids, (std::set<std::string>{Hex(1), Hex(2), Hex(3), Hex(4), Hex(5)}));
  auto second = repo_->Claim(ctx_, "w2", 30s, 5);
  ASSERT_TRUE(second && second->size() == 5u);
  for (const OutboxEntry& e : *second) EXPECT_FALSE(ids.contains(e.envelopeID));
  // All ten rows are now leased and the clock has not moved, so no lease has ended and nothing is
  // left to take.
  EXPECT_TRUE(repo_->Claim(ctx_, "w3", 30s, 5)->empty());
}

TEST_F(SQLOutboxTest, ClaimLeavesOutExcludedTargets) {
  // Target 1's rows come first, one of them an abandoned lease.
  Enqueue(Request(1, 1));
  ASSERT_EQ(repo_->Claim(ctx_, "w0", 30s, 1)->size(), 1u);
  // Exactly the lease's length, so envelope 1 becomes claimable again. It is then the oldest
  // candidate, and an exclusion that covered only pending rows would let it through.
  clock_->Advance(30'000);
  for (int i = 2; i <= 4; ++i) Enqueue(Request(i, 1));
  clock_->Advance(1);
  Enqueue(Request(5, 2));
  Enqueue(Request(6, 3));
  clock_->Advance(1);

  // Entries that are not node ids are dropped, never spliced into the list.
  const std::vector<std::string> excluded = {Hex(0x1001), "", "x," + Hex(0x1002), Hex(0x1003)};
  // Targets 1 and 3 are excluded. The malformed third entry contains target 2's id after a comma;
  // if it were split instead of dropped, envelope 5 would be missing here.
  auto rows = repo_->Claim(ctx_, "w1", 30s, 10, excluded);
  ASSERT_TRUE(rows) << ErrText(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).envelopeID, Hex(5));
  // Three, not four: envelope 1 still has the leased status from its abandoned claim.
  EXPECT_EQ(Count("target_node_id = '" + Hex(0x1001) + "' AND status = 'pending'"), 3);

  // Left out, not lost: an unfiltered claim takes them, oldest first.
  auto rest = repo_->Claim(ctx_, "w2", 30s, 2).value();
  ASSERT_EQ(rest.size(), 2u);
  std::set<std::string> ids = {rest[0].envelopeID, rest[1].envelopeID};
  // Envelopes 2 to 4 were enqueued in the same millisecond, so expecting 2 also pins the order
  // among rows of equal age.
  EXPECT_EQ(ids, (std::set<std::string>{Hex(1), Hex(2)}));
}

TEST_F(SQLOutboxTest, AnOpenClaimLocksOnlyTheRowsItTakes) {
  Enqueue(Request(1, 1));
  ASSERT_EQ(repo_->Claim(ctx_, "w0", 30s, 1)->size(), 1u);
  clock_->Advance(30'000);  // that lease is abandoned
  Enqueue(Request(2, 1));   // and a row is due
  const int64_t now = clock_->NowMillis();

  // A claim of one row, its transaction still open, holds one row only:
  // another claimer takes the other.
  auto open = pool().Begin(ctx_);
  ASSERT_TRUE(open) << open.error().Text();
  // Runs the claim statement directly because the repository's Claim would commit before
  // returning. The open transaction keeps its row locks and its connection, so the claim below
  // needs a second one from the pool.
  auto held = open->Query(ctx_, kClaimOutboxSQL, {now, now + 30'000, 1, std::string("w1"), 0, std::string()});
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->Size(), 1);
  auto other = repo_->Claim(ctx_, "w2", 30s, 10);
  ASSERT_TRUE(other) << ErrText(other);
  // Two rows were claimable and w2 asked for ten. None would mean that the open claim had also
  // locked the candidate it did not take; two would mean that its lock was ignored.
  ASSERT_EQ(other->size(), 1u);
  EXPECT_NE(other->at(0).envelopeID, std::string((*held)[0].Text(0)));
}

TEST_F(SQLOutboxTest, ConcurrentClaimsNeverShareARow) {
  constexpr int kRows = 200;
  for (int i = 0; i < kRows; ++i) Enqueue(Request(i + 1, i % 3));
  clock_->Advance(1);
  std::mutex mu;
  // A multiset keeps repeats, so a row claimed twice raises its size above the number of distinct
  // rows. Both sizes must be 200 for no row to be lost or shared.
  std::multiset<std::string> seen;
  std::atomic<int> errors{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      auto repo = repo_->ForAttempts(true);
      for (;;) {
        auto rows = repo->Claim(ctx_, fmt::format("w{}", w), 30s, 7);
        if (!rows) {
          ++errors;
          return;
        }
        // An empty claim can also mean that the last rows are locked by another worker. Stopping
        // is still right here, because that worker records them.
        if (rows->empty()) return;
        // The lock covers only the recording. Taken before Claim, it would make the claims run one
        // at a time and the test would prove nothing.
        std::lock_guard lock(mu);
        for (const OutboxEntry& e : *rows) seen.insert(e.envelopeID + e.targetNodeID);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<size_t>(kRows));
  // The clock stands still during the run, so no lease can end and be claimed again; a generation
  // above 1 would mean a second claim.
  EXPECT_EQ(Count("status = 'leased' AND lease_generation = 1"), kRows);
}

TEST_F(SQLOutboxTest, LeaseFencingAndAbandonedLeases) {
  Enqueue(Request(1, 1));
  auto first = repo_->Claim(ctx_, "w1", 30s, 1).value();
  ASSERT_EQ(first.size(), 1u);
  // Keeps generation 1. The later claim raises the row to generation 2, which is what makes this
  // lease stale.
  const OutboxLease stale = first[0].Lease().value();

  // Not claimable a millisecond before the lease ends; claimable at its end.
  clock_->Advance(30'000 - 1);
  EXPECT_TRUE(repo_->Claim(ctx_, "w2", 30s, 1)->empty());
  clock_->Advance(1);
  auto second = repo_->Claim(ctx_, "w2", 30s, 1).value();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].leaseGeneration, 2);
  EXPECT_EQ(second[0].attemptCount, 2);

  // The old holder can neither settle nor replace the payload.
  for (auto res : {repo_->MarkDelivered(ctx_, stale), repo_->MarkFailed(ctx_, stale, {"x", false})}) {
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), ErrIngressOutboxLeaseLost)) << res.error().Text();
  }
  OutboxEnqueueRequest replacement = Request(1, 1, "{\"v\":2}");
  // Request() read the advanced clock, so its expiry lies 30 seconds after the stored one. A
  // changed expiry is an identity conflict, which would hide the lost lease this case is about.
  replacement.expiresAt = first[0].expiresAt;
  EXPECT_TRUE(base::Is(repo_->ReplaceLeasedPayload(ctx_, stale, replacement).error(), ErrIngressOutboxLeaseLost));
  // Compares the whole entry, so a refused call that altered even a timestamp would show.
  EXPECT_EQ(repo_->Get(ctx_, second[0].Key()).value(), second[0]);

  // The current holder settles; a late settlement of a terminal row is lost.
  const OutboxLease current = second[0].Lease().value();
  auto delivered = repo_->MarkDelivered(ctx_, current);
  ASSERT_TRUE(delivered) << ErrText(delivered);
  EXPECT_EQ(delivered->state, OutboxState::kDelivered);
  EXPECT_EQ(delivered->deliveredAt, FromUnixMilli(kT0 + 30'000));
  EXPECT_EQ(delivered->terminalAt, delivered->deliveredAt);
  clock_->Advance(10 * 3600 * 1000);  // past its expiry as well
  // The row is terminal and its expiry has passed too. The answer must be a lost lease, not an
  // expiry, and the delivered state must stay.
  EXPECT_TRUE(base::Is(repo_->MarkFailed(ctx_, current, {"x", false}).error(), ErrIngressOutboxLeaseLost));
  EXPECT_EQ(repo_->Get(ctx_, current.Key()).value(), *delivered);
}

TEST_F(SQLOutboxTest, SettlementOutcomes) {
  for (int i = 1; i <= 3; ++i) Enqueue(Request(i, 1));
  auto rows = repo_->Claim(ctx_, "w", 30s, 3).value();
  ASSERT_EQ(rows.size(), 3u);
  // After sorting, rows[0] to rows[2] are envelopes 1 to 3 whatever order the claim returned.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.envelopeID < b.envelopeID; });

  clock_->Advance(100);
  auto retry = repo_->MarkFailed(ctx_, rows[0].Lease().value(), {"target_unreachable", false});
  ASSERT_TRUE(retry) << ErrText(retry);
  EXPECT_EQ(retry->state, OutboxState::kPending);
  EXPECT_EQ(retry->nextAttemptAt, FromUnixMilli(kT0 + 100) + 1s);
  EXPECT_EQ(retry->lastErrorCode, "target_unreachable");
  EXPECT_EQ(repo_->Get(ctx_, retry->Key()).value(), *retry);

  auto dead = repo_->MarkFailed(ctx_, rows[1].Lease().value(), {"outbox_envelope_invalid", true});
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->state, OutboxState::kDeadLetter);
  EXPECT_EQ(dead->payloadBytes, 0);

  // A malformed code is refused before anything is settled, so this row keeps its lease for the
  // expiry case below.
  EXPECT_EQ(ErrText(repo_->MarkFailed(ctx_, rows[2].Lease().value(), {"Bad Code", false})),
            "ingress outbox failure code is invalid");

  // Expiry during the attempt: stored as expired, reported as such.
  clock_->Set(UnixMilli(rows[2].expiresAt));
  // The lease ran out long before this moment, but no one else has claimed the row, so its
  // generation still matches and the expiry decides the outcome.
  auto expired = repo_->MarkFailed(ctx_, rows[2].Lease().value(), {"target_unreachable", false});
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrIngressOutboxEntryExpired));
  auto stored = repo_->Get(ctx_, rows[2].Key()).value();
  EXPECT_EQ(stored.state, OutboxState::kExpired);
  EXPECT_EQ(stored.lastErrorCode, "expired");
  EXPECT_EQ(stored.terminalAt, rows[2].expiresAt);

  auto stats = repo_->Stats(ctx_).value();
  // Envelope 1 has reached its expiry as well but still counts as pending: Stats reports the
  // stored status, and settling one row does not expire the others.
  EXPECT_EQ(stats.pending, 1);
  EXPECT_EQ(stats.deadLetter, 1);
  EXPECT_EQ(stats.expired, 1);
}

TEST_F(SQLOutboxTest, ExpiredRowsAreSweptAndNeverClaimed) {
  for (int i = 1; i <= 3; ++i) Enqueue(Request(i, 1));
  clock_->Advance(3'600'000);  // every expiry has come
  auto claimed = repo_->Claim(ctx_, "w", 30s, 10);
  ASSERT_TRUE(claimed) << ErrText(claimed);
  EXPECT_TRUE(claimed->empty());
  // There was no Sweep call, so the claim itself settled the expired rows, dropped their payloads
  // and stamped them with the current time.
  EXPECT_EQ(Count("status = 'expired' AND last_error_code = 'expired' AND payload_bytes = 0 AND "
                  "terminal_at = " +
                  std::to_string(kT0 + 3'600'000)),
            3);

  // Sweep bounds: an out-of-range limit means 100.
  clock_->Set(kT0 + 3'600'000);
  for (int i = 0; i < 150; ++i) Enqueue(Request(1000 + i, 1));
  clock_->Advance(3'600'000);
  EXPECT_EQ(repo_->Sweep(ctx_, 0).value(), 100);
  // 5000 is out of range and also becomes 100, of which only the 50 left over exist. The three
  // rows expired earlier are terminal and are not counted again.
  EXPECT_EQ(repo_->Sweep(ctx_, 5000).value(), 50);
  EXPECT_EQ(repo_->Sweep(ctx_, 10).value(), 0);
}

TEST_F(SQLOutboxTest, AttemptClassViews) {
  Enqueue(Request(1, 1));
  Enqueue(Request(2, 1));
  auto retries = repo_->ForAttempts(false);
  auto initial = repo_->ForAttempts(true);
  EXPECT_EQ(retries->attemptClass(), 2);
  // Both rows are due, but neither has been attempted, so the retry view finds nothing.
  EXPECT_TRUE(retries->Claim(ctx_, "r", 30s, 10)->empty());
  auto firsts = initial->Claim(ctx_, "i", 30s, 1).value();
  ASSERT_EQ(firsts.size(), 1u);
  ASSERT_TRUE(initial->MarkFailed(ctx_, firsts[0].Lease().value(), {"target_unreachable", false}));
  // Exactly the first backoff of one second, which makes the failed row due again.
  clock_->Advance(1000);
  auto again = retries->Claim(ctx_, "r", 30s, 10).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].envelopeID, firsts[0].envelopeID);
  auto rest = initial->Claim(ctx_, "i", 30s, 10).value();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_NE(rest[0].envelopeID, firsts[0].envelopeID);
}

TEST_F(SQLOutboxTest, ReplaceLeasedPayload) {
  OutboxEnqueueRequest r = Request(1, 1, "{\"v\":1}");
  // The scope is stored with the row, so later replacements can be checked against it and charged
  // to it.
  r.quotaScope = {Hex(0xa1), Hex(0xa2), Hex(0xa3)};
  Enqueue(r);
  auto row = repo_->Claim(ctx_, "w", 30s, 1).value().at(0);
  const OutboxLease lease = row.Lease().value();
  clock_->Advance(10);

  // Identical bytes: nothing changes, not even updated_at.
  auto same = repo_->ReplaceLeasedPayload(ctx_, lease, r);
  ASSERT_TRUE(same) << ErrText(same);
  // The clock has moved 10 ms since the claim, so a needless write would show as a changed
  // updatedAt.
  EXPECT_EQ(*same, row);

  OutboxEnqueueRequest bigger = r;
  bigger.payload = "{\"v\":1,\"route\":2}";
  bigger.quotaScope = {};  // keeps the stored scope
  auto replaced = repo_->ReplaceLeasedPayload(ctx_, lease, bigger);
  ASSERT_TRUE(replaced) << ErrText(replaced);
  EXPECT_EQ(replaced->payload, bigger.payload);
  // The wire hash follows the new bytes, while the payload hash is the row's identity and stays
  // the same.
  EXPECT_EQ(replaced->wireHash, OutboxPayloadHash(bigger.payload));
  EXPECT_EQ(replaced->payloadHash, row.payloadHash);
  EXPECT_EQ(replaced->updatedAt, FromUnixMilli(kT0 + 10));
  EXPECT_EQ(repo_->Get(ctx_, lease.Key()).value(), *replaced);

  struct Bad {
    const char* name;
    std::function<void(OutboxEnqueueRequest&)> change;
  };
  for (const Bad& b : std::vector<Bad>{
           {"expiry", [](auto& x) { x.expiresAt += 1ms; }},
           {"payload hash", [](auto& x) { x.payloadHash = Hex(2); }},
           {"other scope",
            [](auto& x) {
              x.quotaScope = {Hex(0xb1), Hex(0xa2), Hex(0xa3)};
            }},
           {"other target", [](auto& x) { x.targetNodeID = Hex(5); }},
       }) {
    OutboxEnqueueRequest x = bigger;
    // Differs from the stored bytes, so the call cannot end early as an unchanged replacement, and
    // the one changed field has to be what refuses it.
    x.payload = "{}";
    b.change(x);
    auto res = repo_->ReplaceLeasedPayload(ctx_, lease, x);
    ASSERT_FALSE(res) << b.name;
    EXPECT_TRUE(base::Is(res.error(), ErrIngressOutboxIdentityConflict)) << b.name << ": " << res.error().Text();
  }
  EXPECT_EQ(repo_->Get(ctx_, lease.Key()).value(), *replaced);

  // Growth is charged to the stored scope; shrinking never is.
  OutboxQuota q;
  q.maxSenderBytes = static_cast<int64_t>(bigger.payload.size());
  repo_ = Make(q);
  // This request has no scope of its own, so a refusal proves that the sender stored with the row
  // is charged: 18 bytes against a limit of 17.
  OutboxEnqueueRequest grow = bigger;
  grow.payload += " ";
  EXPECT_EQ(ErrText(repo_->ReplaceLeasedPayload(ctx_, lease, grow)),
            fmt::format("ingress outbox quota exceeded: sender byte limit {}", q.maxSenderBytes));
  q.maxSenderBytes = 1;
  repo_ = Make(q);
  // Goes from 17 bytes to 7. That is still over the limit of 1, but a replacement that does not
  // grow is not checked against it.
  EXPECT_TRUE(repo_->ReplaceLeasedPayload(ctx_, lease, r));
}

TEST_F(SQLOutboxTest, RetryReachableTarget) {
  const std::string target = Hex(0x1000 + 1);
  // Puts a row into the waiting state with a chosen error code and due time. MarkFailed would set
  // its own backoff, so the claimed row is written back by a direct update.
  auto failWith = [&](int envelope, const char* code, int64_t dueInMs) {
    Enqueue(Request(envelope, 1));
    auto rows = repo_->Claim(ctx_, "w", 30s, 1).value();
    // Earlier rows already wait in the future and the clock does not move, so the claim can only
    // take the row just enqueued.
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(pool().Exec(ctx_,
                            "UPDATE mesh_ingress_outbox SET status = 'pending', lease_owner = '', lease_until = 0, "
                            "last_error_code = $2, next_attempt_at = $3 WHERE envelope_id = $1",
                            {Hex(envelope), code, clock_->NowMillis() + dueInMs}));
  };
  failWith(1, "target_unreachable", 500);
  failWith(2, "target_unreachable", 20'000);
  failWith(3, "route_superseded", 20'000);
  failWith(4, "multihop_no_closer_peer", 20'000);
  ASSERT_TRUE(repo_->RetryReachableTarget(ctx_, target));
  auto next = [&](int envelope) {
    return UnixMilli(repo_->Get(ctx_, {Hex(envelope), "mailbox", target}).value().nextAttemptAt) - kT0;
  };
  // Already due within one second, so it keeps its 500 ms; the call may bring a retry forward but
  // must not delay it.
  EXPECT_EQ(next(1), 500);
  EXPECT_EQ(next(2), 1000);
  // This error code is left out: the row keeps its 20 seconds, while the two failures around it
  // drop to 1000 ms.
  EXPECT_EQ(next(3), 20'000);
  EXPECT_EQ(next(4), 1000);
  EXPECT_EQ(repo_->RetryReachableTarget(ctx_, "ABC").error().Text(),
            "DHT key must contain 64 lowercase hexadecimal characters");
}

TEST_F(SQLOutboxTest, StatsAndReadRules) {
  Enqueue(Request(1, 1, "12345"));
  clock_->Advance(7);
  Enqueue(Request(2, 1, "123"));
  auto rows = repo_->Claim(ctx_, "w", 30s, 1).value();
  ASSERT_EQ(rows.size(), 1u);
  auto stats = repo_->Stats(ctx_).value();
  EXPECT_EQ(stats.pending, 1);
  EXPECT_EQ(stats.leased, 1);
  EXPECT_EQ(stats.activeEntries, 2);
  // A leased row still counts as active, so both payloads are included: 5 + 3 bytes.
  EXPECT_EQ(stats.activeBytes, 8);
  EXPECT_EQ(stats.oldestActiveAt, FromUnixMilli(kT0));

  // A row whose payload no longer matches its wire hash fails the read.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE mesh_ingress_outbox SET payload = '\\x3132333435'::bytea, payload_bytes = 5 "
                          "WHERE envelope_id = $1",
                          {Hex(2)}));
  // The update also set payload_bytes to the new length of 5, so length and payload agree and only
  // the hash check can reject the row.
  EXPECT_EQ(ErrText(repo_->Get(ctx_, {Hex(2), "mailbox", Hex(0x1001)})),
            "persisted ingress outbox wire hash does not match payload bytes");
}

}  // namespace
}  // namespace qel::mesh::outbox
