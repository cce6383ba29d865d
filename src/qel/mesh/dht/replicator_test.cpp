/*
 * Runs the replicator against a lookup with a fixed result and stores that answer as told per
 * node, then checks the status, the copies counted, the failures and who was contacted. The
 * fixture's finder and stores are shared by the replicators a test builds, while the mesh view,
 * the remembered acknowledgements and the storage answers belong to one replicator. A test
 * therefore builds a new replicator to start with no memory and reuses one to check what it
 * remembers. Time is passed into each call, so expiry is checked at exact milliseconds without
 * waiting.
 */
#include "qel/mesh/dht/replicator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel/base/diagnostics_testing.hpp"
#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;
using S = DHTReplicationStatus;

// Carries no quorum-first mark, so a call made with it goes for the full R copies at once.
const base::Context kBG = base::Context::Background();

// Gives the same result for any key, so a change in what a replication does cannot come from the
// key's lookup. The counter is what shows whether a held mesh view was used instead of a new
// lookup.
class FixedFinder final : public DHTNodeFinder {
 public:
  base::Result<DHTLookupResult> FindNode(const base::Context&, std::string_view, MeshTime) override {
    ++lookups;
    // The error wins over the result, and the lookup has already been counted, so failed lookups
    // show in the counter too.
    if (err) return base::Fail(*err);
    return result;
  }
  DHTLookupResult result;
  std::optional<base::Error> err;
  int lookups = 0;
};

// Stores acknowledge unless told otherwise per node.
class FakeStores final : public DHTStoreClient {
 public:
  // kFail, kHeld, kRejected and kFull return an error, told apart by their diagnostic code; kFail
  // has none. The last four return an acknowledgement with exactly one field that does not fit the
  // store.
  enum class Answer { kAck, kFail, kHeld, kRejected, kFull, kNotDurable, kOtherNode, kOtherVersion, kOtherLease };
  base::Result<DHTStoreAck> StoreRecord(const base::Context&, const RoutingPeer& peer, const DHTRecord& r) override {
    Answer a = Answer::kAck;
    {
      // Stores of one batch run in parallel, so the list and the map are touched only under the
      // lock. With more than one store at a time the order of contacted within a batch is not
      // fixed; tests that compare it as a list rely on one store per step.
      std::lock_guard lk(mu);
      contacted.push_back(peer.nodeID);
      if (auto it = answers.find(peer.nodeID); it != answers.end()) a = it->second;
    }
    if (a == Answer::kFail) return base::Fail(base::Error("unreachable"));
    // Stands for a store that this relay held back itself and did not send. The node is already in
    // contacted by now, so a held store still shows up there.
    if (a == Answer::kHeld)
      return base::Fail(base::Error("held here").WithDetail(base::DiagnosticCode{"peer_backoff"}));
    if (a == Answer::kRejected)
      return base::Fail(base::Error("refused").WithDetail(base::DiagnosticCode{"dht_record_rejected"}));
    if (a == Answer::kFull) return base::Fail(base::Error("full").WithDetail(base::DiagnosticCode{"dht_storage_full"}));
    // Echoes the record in full, which is what a good acknowledgement must do. Each line below
    // spoils one field of it, so a refusal can be traced to a single check.
    DHTStoreAck ack{peer.nodeID, r.recordType, r.key, r.valueHash, r.version, r.groupRelayLeaseStateHash, true};
    if (a == Answer::kNotDurable) ack.durable = false;
    if (a == Answer::kOtherNode) ack.nodeId = std::string(64, 'f');
    if (a == Answer::kOtherVersion) ack.version += 1;
    if (a == Answer::kOtherLease) ack.groupRelayLeaseStateHash = std::string(64, '1');
    return ack;
  }
  std::mutex mu;
  std::map<std::string, Answer> answers;
  // Records attempts, not successes, and keeps repeats, so a node asked twice can be seen.
  std::vector<std::string> contacted;
};

class ReplicatorTest : public ::testing::Test {
 protected:
  // The key is 00..00; node ids are chosen for their distance to it.
  DHTRecord Record() {
    DHTRecord r;
    r.recordType = "UserRelayRouteRecordV1";
    r.key = std::string(64, '0');
    r.valueHash = std::string(64, 'a');
    // kOtherVersion adds one, so its acknowledgement of this record says version 4.
    r.version = 3;
    r.expiresAt = kNow + kDay;
    r.publisher = NewIdentity().ServerPub();
    r.payload.text = "{}";
    return r;
  }
  // Each call returns a replicator with empty memory over the same finder and stores, so changes
  // to answers or to the lookup result reach replicators that were built earlier.
  std::shared_ptr<DHTRecordReplicator> Replicator(std::string local, DHTReplicationConfig c = {}) {
    return DHTRecordReplicator::Create(std::move(local), finder_, stores_, std::make_shared<AcceptAllVerifier>(), c)
        .value();
  }
  // Appends to the lookup result. A test that needs a different set of peers must reset
  // finder_->result first, or the earlier peers stay in the ranking.
  void Peers(const std::vector<std::string>& ids, bool healthy = true) {
    for (const auto& id : ids) finder_->result.peers.push_back(Peer(id, 1, healthy));
  }

  std::shared_ptr<FixedFinder> finder_ = std::make_shared<FixedFinder>();
  std::shared_ptr<FakeStores> stores_ = std::make_shared<FakeStores>();
  // Nearest to the key first: n1 < n2 < ... ; far is behind them all.
  const std::string n1_ = HexID("0", 1), n2_ = HexID("0", 2), n3_ = HexID("0", 3), n4_ = HexID("0", 4);
  // 0x10 is 16, so this relay ranks behind n1 to n4 and ahead of far. Its own copy counts only if
  // the nearer relays leave room among the R copies.
  const std::string local_ = HexID("0", 0x10);
  const std::string far_ = HexID("f", 1);
};

TEST_F(ReplicatorTest, ConfigurationBounds) {
  // Fields are given in the order R, W, stores at once, candidates, degraded allowed. A zero takes
  // its default, so each case breaks one bound only.
  auto bad = [&](DHTReplicationConfig c) {
    return DHTRecordReplicator::Create(local_, finder_, stores_, std::make_shared<AcceptAllVerifier>(), c)
        .error()
        .Text();
  };
  EXPECT_EQ(bad({65, 0, 0, 0, false}), "DHT replication factor must be between 1 and 64");
  EXPECT_EQ(bad({3, 4, 0, 0, false}), "DHT write quorum must be between 1 and the replication factor");
  EXPECT_EQ(bad({0, 0, 33, 0, false}), "DHT replication concurrency must be between 1 and 32");
  // Two candidates could never yield three copies, so a limit below R is refused when the
  // replicator is created.
  EXPECT_EQ(bad({3, 0, 0, 2, false}), "DHT replication candidate limit must cover R and remain bounded");
  EXPECT_EQ(
      DHTRecordReplicator::Create("x", finder_, stores_, std::make_shared<AcceptAllVerifier>(), {}).error().Text(),
      "replicator local nodeId is invalid");
  // The default is 3R, and R defaults to 3, hence 9.
  EXPECT_EQ(Replicator(local_)->config().maxCandidates, 9);
}

TEST_F(ReplicatorTest, StatusesOfOneRelayAndOfQuorums) {
  struct Case {
    std::string name;
    DHTReplicationConfig config;
    std::vector<std::string> peers;
    bool localDurable;
    S status;
    int64_t acknowledged;
    int64_t attempted;
    bool error;
  };
  // With R 3 and W 2, one peer plus this relay make 2 copies: the quorum is met but R is not, so
  // the status is degraded without an error. This relay alone makes 1 copy, which fails unless
  // degraded is allowed. With three nearer peers the remote copies already fill R, so the count
  // stays 3 and not 4, although the local copy is durable.
  const std::vector<Case> cases = {
      {"R 1, this relay nearest", {1, 1, 0, 0, false}, {}, true, S::kSatisfied, 1, 0, false},
      {"no peer, quorum missed", {3, 2, 0, 0, false}, {}, true, S::kFailed, 1, 0, true},
      {"no peer, degraded allowed", {3, 2, 0, 0, true}, {}, true, S::kDegraded, 1, 0, false},
      {"quorum without R", {3, 2, 0, 0, false}, {HexID("f", 2)}, true, S::kDegraded, 2, 1, false},
      {"three closer peers: this relay does not count",
       {3, 2, 0, 0, false},
       {HexID("0", 1), HexID("0", 2), HexID("0", 3)},
       true,
       S::kSatisfied,
       3,
       3,
       false},
  };
  for (const auto& c : cases) {
    // Peers appends, so without this reset a case would also rank the peers of the cases before
    // it.
    finder_->result = {};
    stores_->contacted.clear();
    Peers(c.peers);
    DHTReplicationOutcome out = Replicator(local_, c.config)->Replicate(kBG, Record(), c.localDurable, At(kNow));
    EXPECT_EQ(out.result.status, c.status) << c.name;
    EXPECT_EQ(out.result.acknowledged, c.acknowledged) << c.name;
    EXPECT_EQ(out.result.attemptedRemote, c.attempted) << c.name;
    EXPECT_EQ(out.err.has_value(), c.error) << c.name;
    if (c.error) {
      EXPECT_TRUE(out.err->Is(ErrDHTWriteQuorum)) << c.name;
    }
  }
  finder_->result = {};
  // The default configuration needs 2 copies. A failed call still reports the copy it has, so the
  // caller can see how far it got.
  auto failed = Replicator(local_)->Replicate(kBG, Record(), true, At(kNow));
  EXPECT_EQ(failed.err->Text(), "DHT write quorum was not reached: acknowledged 1 of required 2");
  EXPECT_EQ(failed.result.acknowledgedNodeIDs, std::vector<std::string>{local_});
  EXPECT_FALSE(failed.result.quorumMet);
  EXPECT_TRUE(failed.result.underReplicated);
}

TEST_F(ReplicatorTest, BadAcknowledgementsAreReplacedByTheNextCandidates) {
  Peers({n1_, n2_, n3_, n4_, far_});
  Peers({n1_}, true);             // listed twice: asked once
  Peers({HexID("0", 5)}, false);  // unhealthy: never asked
  stores_->answers = {{n1_, FakeStores::Answer::kNotDurable},
                      {n2_, FakeStores::Answer::kOtherNode},
                      {n3_, FakeStores::Answer::kOtherVersion},
                      {n4_, FakeStores::Answer::kOtherLease}};
  // Ranking gives n1, n2, n3, n4, this relay, far. The four nearest return unusable
  // acknowledgements and their places pass on down the list, so this relay and far supply the
  // copies: 2 meets W but not R 3, hence degraded.
  auto out = Replicator(local_, {3, 2, 0, 0, false})->Replicate(kBG, Record(), true, At(kNow));
  EXPECT_EQ(out.result.status, S::kDegraded);
  EXPECT_EQ(out.result.acknowledgedNodeIDs, (std::vector<std::string>{local_, far_}));
  // The comparison depends on order: failures are expected nearest first.
  std::vector<DHTReplicationFailure> wantFailures = {
      {n1_, "invalid_ack"}, {n2_, "invalid_ack"}, {n3_, "invalid_ack"}, {n4_, "invalid_ack"}};
  EXPECT_EQ(out.result.failures, wantFailures);
  std::set<std::string> contacted(stores_->contacted.begin(), stores_->contacted.end());
  // The set drops repeats, so equal sizes prove that no node was asked twice, n1 included.
  EXPECT_EQ(contacted.size(), stores_->contacted.size());
  EXPECT_FALSE(contacted.contains(HexID("0", 5)));
}

// A relay that refused the record itself is told apart from one that
// failed for a passing reason; relays whose share for this relay is full
// are remembered a while, so that a publication can say no copy can be
// made.
TEST_F(ReplicatorTest, RefusalsAndFullShares) {
  Peers({n1_, n2_, n3_});
  stores_->answers = {
      {n1_, FakeStores::Answer::kRejected}, {n2_, FakeStores::Answer::kFail}, {n3_, FakeStores::Answer::kFull}};
  auto replicator = Replicator(local_, {3, 2, 0, 0, false});
  auto out = replicator->Replicate(kBG, Record(), true, At(kNow));
  // Only a refusal of the record itself has its own code. A full share is reported like a passing
  // failure here and is visible through StorageRefused instead.
  std::vector<DHTReplicationFailure> want = {{n1_, "rejected"}, {n2_, "request_failed"}, {n3_, "request_failed"}};
  // Sorted by node id so that the check does not depend on the order in which the failures were
  // listed.
  std::sort(out.result.failures.begin(), out.result.failures.end(),
            [](const auto& a, const auto& b) { return a.nodeID < b.nodeID; });
  EXPECT_EQ(out.result.failures, want);
  EXPECT_FALSE(replicator->StorageRefused(At(kNow)));  // n1 and n2 did not say they are full

  stores_->answers = {
      {n1_, FakeStores::Answer::kFull}, {n2_, FakeStores::Answer::kFull}, {n3_, FakeStores::Answer::kFull}};
  (void)replicator->Replicate(kBG, Record(), true, At(kNow));
  // The new answers replaced those of the first call, so n1 and n2 now count as refusing as well.
  EXPECT_TRUE(replicator->StorageRefused(At(kNow)));
  // Two minutes equals kDHTStorageShareMemory, so an answer of exactly that age no longer counts.
  // With no recent answer left, the result is false rather than a lasting refusal.
  EXPECT_FALSE(replicator->StorageRefused(At(kNow + 2 * kMinute)));  // forgotten
  // One relay that takes a record again ends it.
  stores_->answers[n2_] = FakeStores::Answer::kAck;
  (void)replicator->Replicate(kBG, Record(), true, At(kNow));
  // n1 and n3 still refuse; a single other answer is enough, because the rule needs the refusal of
  // every relay that answered lately.
  EXPECT_FALSE(replicator->StorageRefused(At(kNow)));
  // With a quorum of one this relay's own copy is enough.
  EXPECT_FALSE(Replicator(local_, {3, 1, 0, 0, false})->StorageRefused(At(kNow)));
}

TEST_F(ReplicatorTest, FailingPeersStopAtTheCandidateLimit) {
  std::vector<std::string> ids;
  // Fifteen peers are more than the default limit of 9, so the limit ends the attempts and not a
  // lack of peers.
  for (uint64_t i = 1; i <= 15; ++i) ids.push_back(HexID("0", i));
  Peers(ids);
  for (const auto& id : ids) stores_->answers[id] = FakeStores::Answer::kFail;
  // This relay ranks after the first 9: it falls off and is never counted.
  auto out = Replicator(HexID("0", 0x100))->Replicate(kBG, Record(), true, At(kNow));
  EXPECT_EQ(out.result.status, S::kFailed);
  EXPECT_EQ(out.result.attemptedRemote, 9);
  // The local copy is durable, yet it is not counted because this relay is not among the
  // candidates.
  EXPECT_EQ(out.result.acknowledged, 0);
  // Ranked among the first 9, it counts and leaves 8 remote candidates.
  stores_->contacted.clear();
  auto ranked = Replicator(HexID("0", 5))->Replicate(kBG, Record(), true, At(kNow));
  EXPECT_EQ(ranked.result.attemptedRemote, 8);
  // The one copy is this relay's own; the 8 remote stores all failed.
  EXPECT_EQ(ranked.result.acknowledged, 1);
}

TEST_F(ReplicatorTest, LookupFailureAndContext) {
  finder_->err = base::Error("lookup broke");
  // Degraded is allowed and the local copy is durable, so the status is not failed. A caller must
  // therefore check the error as well as the status.
  auto out = Replicator(local_, {3, 2, 0, 0, true})->Replicate(kBG, Record(), true, At(kNow));
  EXPECT_EQ(out.result.status, S::kDegraded);  // finished as degraded...
  EXPECT_EQ(out.err->Text(), "lookup broke");  // ...and the lookup's error is still returned
  // The finder is shared by the fixture, so the error would otherwise break the part below too.
  finder_->err.reset();

  // The context ends after the first batch, which met the quorum: the call
  // goes on to its normal end without error.
  Peers({n1_, n2_, n3_});
  auto ctx = kBG.WithCancel();
  class CancelAfterStore final : public DHTStoreClient {
   public:
    explicit CancelAfterStore(base::Context ctx) : ctx(std::move(ctx)) {}
    base::Result<DHTStoreAck> StoreRecord(const base::Context&, const RoutingPeer& peer, const DHTRecord& r) override {
      // Ends the context from inside the store, before the acknowledgement is returned, so the
      // context is already over when the first batch is evaluated. The copy held here and the one
      // passed to Replicate share their cancellation.
      ctx.Cancel();
      return DHTStoreAck{peer.nodeID, r.recordType, r.key, r.valueHash, r.version, "", true};
    }
    base::Context ctx;
  };
  // Two stores at once make the first batch n1 and n2, which meets W 2. The third copy for R 3 can
  // only come from a later batch, after the context has ended.
  auto replicator = DHTRecordReplicator::Create(local_, finder_, std::make_shared<CancelAfterStore>(ctx),
                                                std::make_shared<AcceptAllVerifier>(), {3, 2, 2, 0, false})
                        .value();
  // The local copy is not durable here, so satisfied proves that three remote copies were made.
  auto cancelled = replicator->Replicate(ctx, Record(), false, At(kNow));
  EXPECT_FALSE(cancelled.err);
  EXPECT_EQ(cancelled.result.status, S::kSatisfied);

  // One copy is below the default quorum of 2, so a purely local write reports failed here, with
  // nothing attempted remotely.
  auto lone = Replicator(local_)->LocalDurableResult();
  EXPECT_EQ(lone.status, S::kFailed);
  EXPECT_EQ(lone.acknowledged, 1);
  EXPECT_FALSE(lone.quorumMet);
  EXPECT_EQ(lone.attemptedRemote, 0);
}

// A lookup that saw the whole of a small mesh stands for every key for a
// few seconds; anything less complete is asked again each time.
TEST_F(ReplicatorTest, AWholeMeshLookupIsReusedForOtherKeys) {
  Peers({n1_, n2_});
  // These two fields complete the picture of a whole mesh: nothing left to ask, and as many full
  // answers as there are peers.
  finder_->result.exhausted = true;
  finder_->result.successfulResponses = 2;
  auto replicator = Replicator(local_);
  // Changes only the last digit, so each call has a key of its own and reuse cannot come from
  // repeating a key.
  auto keyed = [&](char last) {
    DHTRecord r = Record();
    r.key.back() = last;
    return r;
  };

  EXPECT_TRUE(replicator->Replicate(kBG, keyed('1'), true, At(kNow)).result.quorumMet);
  // At 4999 ms the view still stands; at exactly 5000 ms, below, it has expired and a second
  // lookup is made.
  auto reused = replicator->Replicate(kBG, keyed('2'), true, At(kNow + 4999));
  EXPECT_EQ(reused.result.status, S::kSatisfied);
  EXPECT_EQ(finder_->lookups, 1);
  // The view saves lookups, not stores: 2 peers times 2 keys.
  EXPECT_EQ(stores_->contacted.size(), 4u);  // both peers, both times
  (void)replicator->Replicate(kBG, keyed('3'), true, At(kNow + 5000));
  EXPECT_EQ(finder_->lookups, 2);

  // A failed store drops the view: the next replication looks again.
  stores_->answers[n1_] = FakeStores::Answer::kFail;
  (void)replicator->Replicate(kBG, keyed('4'), true, At(kNow + 5001));
  stores_->answers.clear();
  (void)replicator->Replicate(kBG, keyed('5'), true, At(kNow + 5002));
  // The call at 5001 used the view taken at 5000 and dropped it when n1 failed, so only the call
  // at 5002 looked again: 1 + 1 + 1.
  EXPECT_EQ(finder_->lookups, 3);

  struct Case {
    const char* name;
    std::function<void(DHTLookupResult&)> edit;
  };
  // Each edit breaks one condition of a whole mesh and leaves the others met, so a dropped
  // condition shows up under its own name.
  const std::vector<Case> partial = {
      {"degraded", [](DHTLookupResult& r) { r.degraded = true; }},
      {"limited", [](DHTLookupResult& r) { r.limited = true; }},
      {"not every candidate asked", [](DHTLookupResult& r) { r.exhausted = false; }},
      {"a peer failed", [](DHTLookupResult& r) { r.failedResponses = 1; }},
      {"an answer was cut", [](DHTLookupResult& r) { r.truncatedResponses = 1; }},
      {"an unhealthy peer", [](DHTLookupResult& r) { r.peers.back().healthy = false; }},
      {"K relays or more",
       [](DHTLookupResult& r) {
         // Fills the list up to exactly K peers, the smallest count that no longer proves the
         // whole mesh was seen.
         for (int i = 0; static_cast<int>(r.peers.size()) < kDefaultDHTBucketSize; ++i) {
           r.peers.push_back(Peer(HexID("8", i + 1), 1, true));
         }
       }},
  };
  const DHTLookupResult whole = finder_->result;
  for (const Case& c : partial) {
    // A replicator that already held a view would skip the lookup and hide the result of this
    // case.
    auto fresh = Replicator(local_);
    finder_->result = whole;
    c.edit(finder_->result);
    finder_->lookups = 0;
    (void)fresh->Replicate(kBG, keyed('1'), true, At(kNow));
    (void)fresh->Replicate(kBG, keyed('2'), true, At(kNow + 1));
    // The calls are 1 ms apart, well within the view's lifetime, so a second lookup means the
    // first result was not kept.
    EXPECT_EQ(finder_->lookups, 2) << c.name;
  }
}

// Quorum first: a call below the quorum writes only what the quorum needs,
// nearest first, and the next call counts what was acknowledged and writes
// the rest.
TEST_F(ReplicatorTest, QuorumFirstCallsPutOffTheCopiesBeyondTheQuorum) {
  Peers({n1_, n2_});  // nearer than this relay, which is still among the R nearest
  auto replicator = Replicator(local_);
  const base::Context first = ReplicateQuorumFirst(kBG);

  // This relay's own copy is 1 and n1 makes 2, which is W, so the call stops before n2. The status
  // is degraded because R 3 is still open, and deferred tells the caller to come back.
  auto quorum = replicator->Replicate(first, Record(), true, At(kNow));
  EXPECT_FALSE(quorum.err);
  EXPECT_TRUE(quorum.result.quorumMet);
  EXPECT_TRUE(quorum.result.deferred);
  EXPECT_EQ(quorum.result.status, S::kDegraded);
  EXPECT_EQ(quorum.result.acknowledgedNodeIDs, (std::vector<std::string>{n1_, local_}));
  EXPECT_EQ(stores_->contacted, std::vector<std::string>{n1_});

  // Must be the same replicator, since it remembers that n1 acknowledged. n1 and the local copy
  // already make the quorum, so this call goes past it and writes n2.
  auto rest = replicator->Replicate(first, Record(), true, At(kNow + 1000));
  EXPECT_FALSE(rest.result.deferred);
  EXPECT_EQ(rest.result.status, S::kSatisfied);
  // Counts only the stores of this call; the remembered copy at n1 adds to acknowledged but not
  // here.
  EXPECT_EQ(rest.result.attemptedRemote, 1);
  EXPECT_EQ(stores_->contacted, (std::vector<std::string>{n1_, n2_}));  // n1 is not written twice

  // The nearest fails: the next one makes the quorum; with nothing left to
  // try, nothing is put off.
  stores_->contacted.clear();
  stores_->answers[n1_] = FakeStores::Answer::kFail;
  // n1 fails, then n2 and the local copy make 2. Deferred stays false although R is not reached,
  // because no candidate remains to be tried.
  auto failing = Replicator(local_)->Replicate(first, Record(), true, At(kNow));
  EXPECT_TRUE(failing.result.quorumMet);
  EXPECT_FALSE(failing.result.deferred);
  EXPECT_EQ(stores_->contacted, (std::vector<std::string>{n1_, n2_}));

  // A copy this relay held back itself is put off too, and written by the
  // next call once the peer takes it.
  stores_->contacted.clear();
  stores_->answers = {{n2_, FakeStores::Answer::kHeld}};
  auto held = Replicator(local_);
  (void)held->Replicate(first, Record(), true, At(kNow));
  // The first call met the quorum with n1 and never reached n2. This one starts at the quorum and
  // tries n2, which is held back, so the copy remains to be made and deferred is set again.
  auto heldBack = held->Replicate(first, Record(), true, At(kNow + 1000));
  EXPECT_TRUE(heldBack.result.quorumMet);
  EXPECT_TRUE(heldBack.result.deferred);
  stores_->answers.clear();
  auto after = held->Replicate(first, Record(), true, At(kNow + 2000));
  EXPECT_FALSE(after.result.deferred);
  EXPECT_EQ(after.result.status, S::kSatisfied);
  // n2 appears twice, once for the held store and once for the one that succeeded; n1 appears once
  // because its acknowledgement was remembered.
  EXPECT_EQ(stores_->contacted, (std::vector<std::string>{n1_, n2_, n2_}));

  // Without the mark every copy is written in one call, as before.
  stores_->answers.clear();
  stores_->contacted.clear();
  auto plain = Replicator(local_)->Replicate(kBG, Record(), true, At(kNow));
  EXPECT_FALSE(plain.result.deferred);
  EXPECT_EQ(plain.result.status, S::kSatisfied);
  // Only the number is checked, since both stores may run in one batch and arrive in either order.
  EXPECT_EQ(stores_->contacted.size(), 2u);
}

// The lines of a replication: start, candidates, one per store and per
// refused acknowledgement, and the completion on every exit.
TEST_F(ReplicatorTest, DiagnosticLines) {
  Peers({n1_, n2_});
  stores_->answers = {{n1_, FakeStores::Answer::kOtherVersion}, {n2_, FakeStores::Answer::kFail}};
  base::diagtest::DiagnosticCapture capture;
  // Names replace the long ids in the captured lines, so the expected text stays readable.
  for (const auto& [id, name] : {std::pair{n1_, "N1"}, {n2_, "N2"}, {local_, "LOCAL"}}) capture.Name(id, name);
  capture.Name(Record().key, "KEY");
  // One store at a time fixes the order of the lines: N1's store and its refusal come before N2's
  // store.
  auto replicator = Replicator(local_, {3, 2, 1, 0, false});
  // The caller's trace id appears as parentTraceId in the start line, while the replication logs
  // under an id of its own. The second call below has no outer trace, so its parent is empty.
  auto out = replicator->Replicate(base::WithDiagnosticTraceID(kBG, "outer-7"), Record(), true, At(kNow));
  EXPECT_EQ(out.result.status, S::kFailed);
  finder_->err = base::Error("lookup broke");
  // The failed store of the first call dropped any held view, so this call does reach the finder
  // and its error. It logs a start and a completion with no candidates line between them, as
  // ranking is never reached.
  EXPECT_EQ(replicator->Replicate(kBG, Record(), false, At(kNow)).err->Text(), "lookup broke");
  // Compares the whole list, so an extra, missing or reordered line fails too. N1's store is
  // logged as ok and durable, and the acknowledgement is refused afterwards for its version alone;
  // N2's store never gave one.
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                R"(dht_replication_start {"budgetRemainingMs":"~","localDurable":true,"localNodeId":"LOCAL",)"
                R"("parentTraceId":"outer-N","recordKey":"KEY","recordType":"UserRelayRouteRecordV1",)"
                R"("recordVersion":3,"replicationFactor":3,"traceId":"replication-N","writeQuorum":2})",
                R"(dht_replication_candidates {"candidates":[{"healthy":true,"local":false,"nodeId":"N1","rank":1,)"
                R"("seq":1},{"healthy":true,"local":false,"nodeId":"N2","rank":2,"seq":1},{"healthy":true,)"
                R"("local":true,"nodeId":"LOCAL","rank":3,"seq":0}],"lookupDegraded":false,"recordKey":"KEY",)"
                R"("traceId":"replication-N"})",
                R"(dht_store_complete {"ackDurable":true,"budgetRemainingMs":"~","budgetStartMs":"~",)"
                R"("elapsedMs":"~","ok":true,"peerNodeId":"N1","recordKey":"KEY","traceId":"replication-N"})",
                R"(dht_replication_ack_rejected {"durable":true,"errorCode":"invalid_ack","hashMatches":true,)"
                R"("keyMatches":true,"nodeMatches":true,"peerNodeId":"N1","recordKey":"KEY",)"
                R"("traceId":"replication-N","versionMatches":false})",
                R"(dht_store_complete {"ackDurable":false,"budgetRemainingMs":"~","budgetStartMs":"~",)"
                R"("canceled":false,"deadlineExceeded":false,"elapsedMs":"~","errorType":"qel::base::Error",)"
                R"("ok":false,"peerNodeId":"N2","recordKey":"KEY","traceId":"replication-N"})",
                R"(dht_replication_complete {"acknowledged":1,"acknowledgedNodeIds":["LOCAL"],"attemptedRemote":2,)"
                R"("budgetRemainingMs":"~","canceled":false,"deadlineExceeded":false,"elapsedMs":"~",)"
                R"("errorType":"qel::base::Error","failures":[{"code":"invalid_ack","nodeId":"N1"},)"
                R"({"code":"request_failed","nodeId":"N2"}],"localDurable":true,"lookupDegraded":false,"ok":false,)"
                R"("quorumMet":false,"recordKey":"KEY","status":"failed","traceId":"replication-N",)"
                R"("underReplicated":true,"writeQuorum":2})",
                R"(dht_replication_start {"budgetRemainingMs":"~","localDurable":false,"localNodeId":"LOCAL",)"
                R"("parentTraceId":"","recordKey":"KEY","recordType":"UserRelayRouteRecordV1","recordVersion":3,)"
                R"("replicationFactor":3,"traceId":"replication-N","writeQuorum":2})",
                R"(dht_replication_complete {"acknowledged":0,"acknowledgedNodeIds":[],"attemptedRemote":0,)"
                R"("budgetRemainingMs":"~","canceled":false,"deadlineExceeded":false,"elapsedMs":"~",)"
                R"("errorType":"qel::base::Error","failures":[],"localDurable":false,"lookupDegraded":false,)"
                R"("ok":false,"quorumMet":false,"recordKey":"KEY","status":"failed","traceId":"replication-N",)"
                R"("underReplicated":true,"writeQuorum":2})"}));
}

}  // namespace
}  // namespace qel::mesh::dht
