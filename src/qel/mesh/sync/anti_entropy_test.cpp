/*
 * Tests the planner, the request normalizer and the peer client on data built in memory, without a
 * network. The planner tests turn short entry lists into Merkle trees, derive a summary and a leaf
 * inventory from them, and compare the resulting plans and refusals exactly. The peer tests
 * replace the transport with a function that records or counts calls, so they check what is sent
 * and how often as well as what comes back. Summary and inventory for one side must be built from
 * the same instance id and entries, since the planner checks them against each other.
 */
#include "qel/mesh/sync/anti_entropy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/mesh/sync/sync_testing.hpp"

namespace qel::mesh::sync {
namespace {

using synctest::FakePeer;
using synctest::ViewOf;

// Builds a 64-character node id and hash from one character each. Because the ids differ first at
// index 2, ascending node characters give ascending ids, and a test can read the character back
// from that position.
CatalogInventoryEntry Digest(char node, uint64_t seq, char hash, int64_t expires) {
  // Every node id starts with "00": one leaf at depth 8.
  return {"00" + std::string(62, node), seq, std::string(64, hash), expires};
}

// The leaf "00000000" is the eight-bit form of the "00" every Digest id starts with, so the set
// holds all the entries given. The instance and the 1 passed here match SummaryOf, which makes
// both describe one snapshot.
CatalogInventorySet SetOf(const std::string& instance, std::vector<CatalogInventoryEntry> entries) {
  auto tree = CatalogMerkleTree::Create(entries, 8).value();
  return NewCatalogInventorySet(instance, 1, tree, "00000000", 0).value();
}

// The default depth of 8 has to equal the one fixed in SetOf; another value is for testing a depth
// mismatch.
CatalogSyncSummary SummaryOf(const std::string& instance, std::vector<CatalogInventoryEntry> entries, int bits = 8) {
  auto tree = CatalogMerkleTree::Create(entries, bits).value();
  return NewCatalogSyncSummary(instance, 1, tree).value();
}

TEST(AntiEntropyPlannerTest, ClassifiesEveryDigestPair) {
  const std::string a(32, 'a'), b(32, 'b');
  // node: local digest, remote digest
  std::vector<CatalogInventoryEntry> local = {
      Digest('1', 1, 'a', 10),  // only local: missing there
      Digest('3', 2, 'a', 10),  // same seq and hash, other expiry: conflict
      Digest('4', 5, 'a', 10),  // remote older: stale
      Digest('5', 1, 'a', 10),  // remote newer
      Digest('6', 2, 'a', 10),  // same seq, other hash: conflict
      Digest('7', 2, 'a', 10),  // identical: nothing
  };
  std::vector<CatalogInventoryEntry> remote = {
      Digest('2', 1, 'b', 10),  // only remote: missing here
      Digest('3', 2, 'a', 11), Digest('4', 4, 'b', 10), Digest('5', 2, 'b', 10),
      Digest('6', 2, 'c', 10), Digest('7', 2, 'a', 10),
  };
  AntiEntropyPlanner planner(512);
  auto plan = planner.CompareInventories(SummaryOf(a, local), SummaryOf(b, remote), SetOf(a, local), SetOf(b, remote));
  ASSERT_TRUE(plan) << plan.error().Text();
  // Each request is reduced to its node character and reason: an id of "00333..." becomes "3".
  std::vector<std::pair<std::string, std::string>> fromRemote, fromLocal;
  for (const auto& r : plan->requestFromRemote) fromRemote.emplace_back(r.digest.nodeId.substr(2, 1), r.reason);
  for (const auto& r : plan->requestFromLocal) fromLocal.emplace_back(r.digest.nodeId.substr(2, 1), r.reason);
  // Conflicting nodes 3 and 6 are requested from both sides, because neither digest wins by
  // sequence. Node 4 is absent here since the remote holds 4 against the local 5, and node 7 since
  // both digests are equal.
  EXPECT_EQ(fromRemote, (std::vector<std::pair<std::string, std::string>>{
                            {"2", "missing"}, {"3", "conflict"}, {"5", "newer"}, {"6", "conflict"}}));
  EXPECT_EQ(fromLocal, (std::vector<std::pair<std::string, std::string>>{
                           {"1", "missing"}, {"3", "conflict"}, {"4", "newer"}, {"6", "conflict"}}));
  ASSERT_EQ(plan->conflicts.size(), 2u);
  // remote[1] is node 3, whose digests differ just in expiry (10 against 11), so conflicts also
  // come out in node order.
  EXPECT_EQ(plan->conflicts[0].remote, remote[1]);
}

TEST(AntiEntropyPlannerTest, SummaryComparisonRules) {
  const std::string a(32, 'a'), b(32, 'b');
  AntiEntropyPlanner planner(512);
  auto one = SummaryOf(a, {Digest('1', 1, 'a', 1)});
  auto same = SummaryOf(b, {Digest('1', 1, 'a', 1)});
  auto other = SummaryOf(b, {Digest('2', 1, 'a', 1)});

  auto inSync = planner.CompareSummaries(one, same);
  ASSERT_TRUE(inSync);
  EXPECT_TRUE(inSync->inSync);  // instance ids differ: only roots count
  auto differ = planner.CompareSummaries(one, other);
  ASSERT_TRUE(differ);
  // Differing roots give a single prefix, from which the descent starts.
  EXPECT_EQ(differ->comparePrefixes, std::vector<std::string>{""});

  // The copy keeps the root of a one-record tree but claims two records. Equal roots must not
  // count as in sync when the counts disagree.
  auto miscounted = same;
  miscounted.recordCount = 2;
  EXPECT_EQ(planner.CompareSummaries(one, miscounted).error().Text(),
            "equal catalog roots report different record counts");
  // Both sides hold the same record, but the trees are 8 and 4 bits deep, so their prefixes cannot
  // be matched up.
  EXPECT_EQ(planner.CompareSummaries(one, SummaryOf(b, {Digest('1', 1, 'a', 1)}, 4)).error().Text(),
            "catalog peers negotiated incompatible Merkle prefix depths");
  // A malformed root must be refused as bad input, not treated as a difference. The prefix of the
  // text names the side that failed.
  auto broken = other;
  broken.rootHash = "zz";
  EXPECT_TRUE(planner.CompareSummaries(one, broken).error().Text().starts_with("remote catalog inventory: "));
}

TEST(AntiEntropyPlannerTest, RefusesOversizedOrInconsistentLeaves) {
  const std::string a(32, 'a'), b(32, 'b');
  std::vector<CatalogInventoryEntry> three = {Digest('1', 1, 'a', 1), Digest('2', 1, 'a', 1), Digest('3', 1, 'a', 1)};
  // Three remote entries against a limit of two: the plan is refused whole, not cut down to the
  // first two.
  AntiEntropyPlanner small(2);
  auto plan = small.CompareInventories(SummaryOf(a, {}), SummaryOf(b, three), SetOf(a, {}), SetOf(b, three));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().Is(ErrCatalogInventoryExceeds));

  AntiEntropyPlanner planner(512);
  // Dropping an entry leaves two while the set's own prefix summary still says three. The limit of
  // 512 rules out size as the cause of the refusal.
  auto forged = SetOf(b, three);
  forged.entries.pop_back();
  auto bad = planner.CompareInventories(SummaryOf(a, {}), SummaryOf(b, three), SetOf(a, {}), forged);
  EXPECT_EQ(bad.error().Text(), "remote catalog inventory: catalog inventory count does not match its prefix summary");
}

TEST(CatalogRecordRequestsTest, FoldsIdenticalRepeatsAndRefusesConflictingOnes) {
  CatalogRecordRequest r1{Digest('1', 1, 'a', 1), "missing"};
  CatalogRecordRequest r2{Digest('2', 1, 'a', 1), "newer"};
  // The repeated r2 is folded into one and the result is ordered by node id, so the input order
  // r2, r1, r2 comes back as r1, r2.
  auto folded = NormalizeCatalogRecordRequests({r2, r1, r2});
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, (std::vector<CatalogRecordRequest>{r1, r2}));
  // Same digest, different reason: the repeat is no longer identical, so the call fails and does
  // not pick one of the two.
  CatalogRecordRequest other = r1;
  other.reason = "conflict";
  EXPECT_EQ(NormalizeCatalogRecordRequests({r1, other}).error().Text(),
            "catalog record requests conflict for one nodeId");
  other.reason = "because";
  EXPECT_EQ(NormalizeCatalogRecordRequests({other}).error().Text(), "catalog record request has an unsupported reason");
}

// Stores the path before answering, so a call is recorded even if the answer fails. With answer
// left unset, any call throws std::bad_function_call.
struct ScriptedPoster {
  std::vector<std::string> paths;
  std::function<transport::AuthenticatedJSONOutcome(std::string_view)> answer;
  transport::AuthenticatedJSONOutcome operator()(const base::Context&, std::string_view path, std::string_view) {
    paths.emplace_back(path);
    return answer(path);
  }
};

TEST(CatalogPeerTest, CallsBeforeASummaryFailWithoutSending) {
  auto poster = std::make_shared<ScriptedPoster>();
  transport::ForwardTarget target;
  target.advertisement = synctest::Ad(synctest::NewIdentity(), 1);
  // The lambda shares the poster through its pointer. Passing *poster would store a copy, and the
  // paths checked below would stay empty whatever the peer sent.
  auto peer = CatalogPeer::CreateWithPoster([poster](const base::Context& c, std::string_view p,
                                                     std::string_view b) { return (*poster)(c, p, b); },
                                            target)
                  .value();
  auto ctx = base::Context::Background();
  // Well formed, but no summary call has made the peer remember it, so each route must refuse it
  // locally, even with an empty request list.
  CatalogSnapshotRef ref{std::string(32, 'a'), 1};
  EXPECT_TRUE(peer->CatalogPrefixSummaries(ctx, ref, "").error().Is(ErrCatalogSnapshotChanged));
  EXPECT_TRUE(peer->CatalogInventory(ctx, ref, "0", "", 5).error().Is(ErrCatalogSnapshotChanged));
  EXPECT_TRUE(peer->CatalogAdvertisements(ctx, ref, {}).error().Is(ErrCatalogSnapshotChanged));
  EXPECT_TRUE(poster->paths.empty());

  // An empty function counts as a missing client, and a default target lacks the advertisement;
  // both are refused at creation, not at the first call.
  EXPECT_EQ(CatalogPeer::CreateWithPoster({}, target).error().Text(), "catalog peer requires a direct client");
  EXPECT_EQ(CatalogPeer::CreateWithPoster(*poster, {}).error().Text(), "catalog peer requires a target advertisement");
}

TEST(CatalogPeerTest, MapsRemoteProblemCodesToNamedErrors) {
  // Both codes carry the same 409 status, so the code must be what selects the named error.
  for (auto [code, named] : {std::pair{"catalog_snapshot_changed", &ErrCatalogSnapshotChanged},
                             std::pair{"catalog_inventory_too_large", &ErrCatalogInventoryExceeds}}) {
    transport::ForwardError fe;
    fe.code = code;
    fe.httpStatus = 409;
    base::Error transportErr = fe.ToError();
    base::Error mapped = MapCatalogPeerError(transportErr);
    EXPECT_TRUE(mapped.Is(*named)) << code;
    // The transport failure's text has to survive after the named error's own, so the original
    // cause stays readable.
    EXPECT_EQ(mapped.Text(), std::string(named->text) + ": " + transportErr.Text());
  }
  // A code outside the two mapped ones must not turn into a snapshot change.
  transport::ForwardError other;
  other.code = "rate_limited";
  EXPECT_FALSE(MapCatalogPeerError(other.ToError()).Is(ErrCatalogSnapshotChanged));
}

// A peer's budget refusal is waited out and the call sent again, a few
// times; other failures and a budget that stays spent end the call.
TEST(CatalogPeerTest, WaitsOutBudgetRefusals) {
  const auto view = synctest::ViewOf({synctest::Ad(synctest::NewIdentity(), 1)});
  // refusals is how many calls fail before the poster starts to succeed; calls is the total
  // expected, the first one included.
  struct Case {
    std::string name;
    int refusals;
    std::string code;
    int calls;
    bool ok;
  };
  // Two refusals take three calls, the third succeeding. Ten outlast the first call plus three
  // retries, so the peer stops at four. Any other code ends after one call.
  const std::vector<Case> cases = {
      {"two refusals", 2, "rate_limited", 3, true},
      {"budget stays spent", 10, "rate_limited", 1 + kCatalogPeerRateLimitRetries, false},
      {"another problem", 10, "mesh_catalog_unavailable", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    transport::ForwardTarget target;
    target.advertisement = synctest::Ad(synctest::NewIdentity(), 1);
    auto peer = CatalogPeer::CreateWithPoster(
                    [&](const base::Context&, std::string_view, std::string_view) {
                      transport::AuthenticatedJSONOutcome out;
                      // The old count is compared, so with two refusals calls 0 and 1 fail and
                      // call 2 is answered.
                      if (calls++ < c.refusals) {
                        transport::ForwardError fe;
                        fe.code = c.code;
                        fe.httpStatus = c.code == "rate_limited" ? 429 : 503;
                        // Set for the unavailable case too, which shows that a retry hint without
                        // the rate limit code does not cause a retry. The few milliseconds keep
                        // the waits short.
                        fe.retryAfter = std::chrono::milliseconds(5);
                        out.err = fe.ToError();
                        return out;
                      }
                      // A success carries a real summary taken from the view and encoded as JSON,
                      // because the peer has to decode the body before it returns a value.
                      CatalogSummaryResponseV1 r{1, "catalog_summary", synctest::kNow,
                                                 view->CatalogSummary(base::Context::Background()).value()};
                      out.result.httpStatus = 200;
                      out.result.body = base::EncodeJSON(r).value();
                      return out;
                    },
                    target)
                    .value();
    auto summary = peer->CatalogSummary(base::Context::Background());
    EXPECT_EQ(summary.has_value(), c.ok);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace qel::mesh::sync
