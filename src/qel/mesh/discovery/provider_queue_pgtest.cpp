/*
 * Exercises the discovery task queue against PostgreSQL tables: provider endpoints are claimed
 * under a lease token, crawled in saved steps and finished as a success, a yield or a failure.
 * Each test fills the queue by merging signed advertisements, drives it, and then reads the
 * endpoint, round, admission or catalog rows directly with SQL. Time comes from the fixture's
 * clock, which the tests advance by hand, so lease ends, rests and round durations can be compared
 * as exact numbers. The order of calls inside a test matters, because a claim or finish changes
 * which endpoint comes next.
 */
#include "qel/mesh/discovery/provider_queue.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/discovery/admission_inbox.hpp"
#include "qel/mesh/discovery/discovery_pgtest_fixture.hpp"

namespace qel::mesh::discovery {
namespace {

using discoverytest::kNow;

class ProviderQueuePgTest : public discoverytest::DiscoveryPgTest {
 protected:
  std::optional<DiscoveryTask> Claim(std::string token, bool preferHealthy = false) {
    // Two layers are unwrapped here: an error fails the test through EXPECT_TRUE, while an empty
    // optional means that nothing was claimable. EXPECT_FALSE(Claim(...)) therefore can't pass
    // unnoticed on a query error.
    auto r = ClaimDiscoveryTask(ctx_, *store_, local_.NodeID(), token, preferHealthy);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : std::nullopt;
  }
  DiscoveryFinishResult Finish(const DiscoveryTask& task, bool failed, std::string_view text) {
    // On an error the default result is returned, but the test has already been marked as failed,
    // so a failure count of 0 can't hide a broken call.
    auto r = FinishDiscoveryTask(ctx_, *store_, failed, text, task);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : DiscoveryFinishResult{};
  }
  int64_t Endpoint(std::string_view column, const std::string& url) {
    // The column text is pasted into the statement, so it may be an expression as well as a name.
    // A boolean needs "admitted::int", since PostgreSQL has no direct cast from boolean to bigint.
    return Count(
        std::string("SELECT ") + std::string(column) + "::bigint FROM mesh_discovery_endpoints WHERE endpoint = $1",
        {url});
  }
};

TEST_F(ProviderQueuePgTest, EmptyQueueOpensNoRound) {
  unsea::SigningIdentity plain = NewIdentity();
  MergeAdmitted(Ad(plain, 1, 1, false), {URL(plain)});  // not a provider
  EXPECT_FALSE(Claim("t"));
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_rounds"), 0);
}

TEST_F(ProviderQueuePgTest, RoundLifecycleAndOutcomes) {
  unsea::SigningIdentity a = NewIdentity();
  unsea::SigningIdentity b = NewIdentity();
  MergeAdmitted(Ad(a, 1), {URL(a)});
  MergeAdmitted(Ad(b, 1), {URL(b)});

  auto t1 = Claim("t1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->nodeID, a.NodeID());
  EXPECT_EQ(t1->advertisement.nodeId, a.NodeID());
  EXPECT_EQ(t1->advertisement.seq, 1u);
  EXPECT_EQ(t1->progress, DiscoveryProgress{});
  EXPECT_EQ(Count("SELECT started_at FROM mesh_discovery_rounds WHERE round = 1"), kNow);

  // Progress saves need the lease token.
  t1->progress.Page.version = 1;
  t1->progress.Page.after = std::string(64, 'f');
  clock_->Advance(1000);
  ASSERT_TRUE(SaveDiscoveryProgress(ctx_, *store_, *t1));
  // A save also renews the lease: it now ends 60 s after the save, at 1,000 + 60,000 ms past kNow,
  // not 60 s after the claim.
  EXPECT_EQ(Endpoint("lease_until", URL(a)), kNow + 1000 + 60'000);
  // Same endpoint and progress, but a different token, so the token alone decides that the save is
  // refused.
  DiscoveryTask stranger = *t1;
  stranger.token = "other";
  EXPECT_EQ(SaveDiscoveryProgress(ctx_, *store_, stranger).error().Text(), "discovery lease lost");
  EXPECT_EQ(Finish(stranger, true, "boom").failures, 0);  // a lost lease records nothing

  // A yield keeps the count, marks the endpoint unhealthy and re-ranks it.
  const int64_t rankBefore = Endpoint("rank", URL(a));
  // A yield is passed as failed = false with the text "yield"; an empty text, as for t2 below, is
  // a full success and sets last_success_at.
  auto r1 = Finish(*t1, false, "yield");
  EXPECT_EQ(r1.failures, 0);
  EXPECT_GT(Endpoint("rank", URL(a)), rankBefore);
  EXPECT_EQ(Endpoint("last_success_at", URL(a)), 0);

  auto t2 = Claim("t2");
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->nodeID, b.NodeID());
  EXPECT_EQ(Finish(*t2, false, "").failures, 0);
  EXPECT_EQ(Endpoint("last_success_at", URL(b)), kNow + 1000);

  // Both endpoints of the opening are past the boundary: round 1 ended.
  auto s = DiscoveryStatus(ctx_, *store_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->queued, 2);
  EXPECT_EQ(s->active, 0);
  ASSERT_EQ(s->rounds.size(), 1u);
  EXPECT_EQ(s->rounds[0].attempts, 2);
  EXPECT_EQ(s->rounds[0].yielded, 1);
  EXPECT_EQ(s->rounds[0].durationMs, 1000);
  // Pins the member names and their order in the JSON. The round opened at kNow and closed after
  // the single 1,000 ms advance, which gives durationMs 1000.
  EXPECT_EQ(*base::EncodeJSON(*s),
            R"({"active":0,"maxConcurrent":3,"queued":2,"rounds":[{"round":1,"startedAt":1700000000000,)"
            R"("finishedAt":1700000001000,"attempts":2,"failures":0,"removed":0,"yielded":1,"durationMs":1000}]})");

  // A finished endpoint rests 30 s before it is crawled again; a yield
  // does not.
  auto soon = Claim("soon");
  ASSERT_TRUE(soon);
  EXPECT_EQ(soon->nodeID, a.NodeID());
  ASSERT_EQ(Finish(*soon, true, "boom").failures, 1);
  // Now both endpoints rest, b after its success and a after its failure, so nothing can be
  // claimed until the clock moves on by 30 s.
  EXPECT_FALSE(Claim("rested"));
  clock_->Advance(30'000);

  // Prefer healthy: b is the only healthy one.
  auto t3 = Claim("t3", true);
  ASSERT_TRUE(t3);
  EXPECT_EQ(t3->nodeID, b.NodeID());
  // Healthy ones exist but are all leased: nothing, although a is free.
  EXPECT_FALSE(Claim("t4", true));
  EXPECT_TRUE(Claim("t5", false));

  auto recent = RecentDiscoverySuccesses(ctx_, *store_, kNow);
  ASSERT_TRUE(recent);
  // Only b appears: neither the yield nor the failure of a counts as a success.
  EXPECT_EQ(*recent, (std::map<std::string, int64_t>{{b.NodeID(), kNow + 1000}}));
  EXPECT_EQ(Endpoint("failures", URL(a)), 1);
}

TEST_F(ProviderQueuePgTest, EleventhFailureDeadmitsAndRemovesTheLastEndpoint) {
  unsea::SigningIdentity a = NewIdentity();
  unsea::SigningIdentity b = NewIdentity();
  MergeAdmitted(Ad(a, 1), {URL(a)});
  MergeAdmitted(Ad(b, 1, 2), {URL(b, 0), URL(b, 1)});
  // Starts each endpoint one failure short of the limit, so that a single failed crawl brings the
  // count to 11.
  Exec("UPDATE mesh_discovery_endpoints SET failures = 10");
  clock_->Advance(30'000);

  // Taken after the merges, so the change counts below leave out the changes the merges themselves
  // wrote.
  const int64_t generation = Count("SELECT current_generation FROM mesh_catalog_state");
  std::map<std::string, DiscoveryFinishResult> results;
  for (int i = 0; i < 3; ++i) {
    auto t = Claim("t" + std::to_string(i));
    ASSERT_TRUE(t);
    // Stores a non-default progress first; otherwise the later check for '{}' would not show that
    // the finish resets it.
    t->progress.Legacy = true;
    ASSERT_TRUE(SaveDiscoveryProgress(ctx_, *store_, *t));
    // Keyed by endpoint, so the test doesn't depend on the order in which the three are claimed.
    results[t->endpoint] = Finish(*t, true, std::string(600, 'x').substr(0, 512));
  }
  EXPECT_EQ(results[URL(a)].failures, 11);
  EXPECT_TRUE(results[URL(a)].lostAdmission);
  EXPECT_EQ(Endpoint("admitted::int", URL(a)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_endpoints WHERE progress = '{}'::jsonb"), 3);
  // a had one endpoint: removed with a "remove" change. b lost both, the
  // first bumping its generation, the second removing it.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_catalog_records"), 0);
  EXPECT_EQ(
      Count("SELECT count(*) FROM mesh_catalog_changes WHERE change_kind = 'remove' AND generation > $1", {generation}),
      2);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_catalog_changes WHERE change_kind = 'upsert' AND node_id = $1 AND "
                  "generation > $2",
                  {b.NodeID(), generation}),
            1);
  auto s = DiscoveryStatus(ctx_, *store_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->queued, 0);
  ASSERT_EQ(s->rounds.size(), 1u);
  EXPECT_EQ(s->rounds[0].removed, 3);
  EXPECT_EQ(s->rounds[0].failures, 3);
  EXPECT_GT(s->rounds[0].finishedAt, 0);
}

TEST_F(ProviderQueuePgTest, HistoryKeepsTheNewestHundredRounds) {
  // Fills the history with 100 finished rounds. Opening round 101 must push out round 1, leaving
  // rounds 2 to 101, which is again 100 rows.
  Exec(
      "INSERT INTO mesh_discovery_rounds (round, started_at, finished_at, boundary_rank) "
      "SELECT g, 1, 2, 1 FROM generate_series(1, 100) g");
  unsea::SigningIdentity a = NewIdentity();
  MergeAdmitted(Ad(a, 1), {URL(a)});
  auto t = Claim("t");  // opens round 101
  ASSERT_TRUE(t);
  Finish(*t, false, "");
  EXPECT_EQ(Count("SELECT min(round) FROM mesh_discovery_rounds"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_rounds"), 100);
  ASSERT_TRUE(PruneDiscoveryHistory(ctx_, *store_));
  auto s = DiscoveryStatus(ctx_, *store_);
  ASSERT_TRUE(s);
  // The status lists just 20 of the 100 kept rounds, newest first.
  EXPECT_EQ(s->rounds.size(), 20u);
  EXPECT_EQ(s->rounds.front().round, 101);
}

TEST_F(ProviderQueuePgTest, InitializeFreesLeasesAndChecksUnadmittedProviders) {
  unsea::SigningIdentity a = NewIdentity();
  unsea::SigningIdentity p = NewIdentity();
  MergeAdmitted(Ad(a, 1), {URL(a)});
  // The lease is left open on purpose, as after a process that stopped in the middle of a crawl.
  ASSERT_TRUE(Claim("held"));
  ASSERT_TRUE(
      StageDiscoveryAddress(ctx_, *store_, std::string(64, '9'), "https://x.example.com", 1, std::nullopt, "seed"));
  Exec("UPDATE mesh_discovery_admissions SET lease_until = 5, lease_token = 'x'");
  // A provider in the catalog without any admission row (merged while
  // admission was off), and this relay's own record.
  {
    // The mutation lock covers both direct catalog writes and is released at the end of the block,
    // before the initialization runs.
    auto lock = store_->LockMutation();
    ASSERT_TRUE(store_->upsertAdvertisement(ctx_, Ad(p, 1, 2), "bootstrap-0", Opts(), {}));
    ASSERT_TRUE(store_->upsertAdvertisement(ctx_, Ad(local_, 1), "self", Opts(), {}));
  }
  ASSERT_TRUE(InitializeDiscoveryQueue(ctx_, *store_, local_.NodeID()));
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_endpoints WHERE lease_until <> 0 OR lease_token <> ''"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_admissions WHERE lease_until <> 0"), 0);
  // Nothing is admitted unchecked: p's endpoints wait in the inbox.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_endpoints WHERE node_id = $1", {p.NodeID()}), 0);
  // Two rows, because p advertises two endpoints and each one is staged separately with the
  // advertisement attached.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_admissions WHERE node_id = $1 AND source = 'catalog' "
                  "AND advertisement IS NOT NULL",
                  {p.NodeID()}),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_admissions WHERE node_id = $1", {local_.NodeID()}), 0);
}

}  // namespace
}  // namespace qel::mesh::discovery
