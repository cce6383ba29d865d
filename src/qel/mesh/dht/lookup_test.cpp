/*
 * Runs DHTLookup against a mesh held in memory and checks the peers, records, counters, flags and
 * diagnostic lines it gives back. One fake object serves as both the peer client and the admission
 * of reported candidates, so a lookup goes from the routing table to a fake relay, takes the ids
 * that relay knows through admission, and goes on to ask those relays. The fixture holds the
 * network, table and verifier that its helpers share: a relay is registered in the network first,
 * then placed in the table if it is to be a seed, and the lookup is built and run last.
 */
#include "qel/mesh/dht/lookup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel/base/diagnostics_testing.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/dht/peer_client.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;

const base::Context kBG = base::Context::Background();

// A simulated mesh: each relay answers with the relays and records it
// knows, or fails.
struct FakeRelay {
  RelayAdvertisement ad;
  // Node ids this relay reports, in this order. Each must already be a key of FakeNetwork::relays
  // when the relay is asked, because PeersOf looks it up with at(), which throws on an unknown id.
  std::vector<std::string> knows;
  std::vector<DHTRecord> records;
  // When set, the relay answers every question with this error; the question is still logged as
  // asked.
  std::optional<base::Error> fails;
  int extraPeers = 0;  // answer with more peers than asked
};

// Passed to DHTLookup::Create twice, as client and as admission, so one object decides both what a
// relay answers and which reported peers are let in.
class FakeNetwork final : public DHTLookupClient, public DHTCandidateAdmission {
 public:
  // Tests fill this without taking the mutex, so it has to be complete before a lookup starts
  // asking.
  std::map<std::string, FakeRelay> relays;
  std::set<std::string> refused;  // candidates the catalog will not take
  // Called before the mutex is taken, so a slow or re-entrant hook does not hold up the log. With
  // Alpha above 1 it may run on several threads at once.
  std::function<void()> onAsk;    // runs at every question, before the answer

  base::Result<DHTFindNodeResponse> FindNode(const base::Context&, const RoutingPeer& peer, std::string_view,
                                             int64_t limit) override {
    auto r = Ask(peer);
    if (!r) return base::Fail(r.error());
    return DHTFindNodeResponse{PeersOf(*r, limit)};
  }
  // Ignores the record type, key and record limit and hands over all the relay's records, so which
  // of them count is left to the lookup.
  base::Result<DHTFindRecordResponse> FindRecord(const base::Context&, const RoutingPeer& peer, std::string_view,
                                                 std::string_view, int64_t peerLimit, int64_t) override {
    auto r = Ask(peer);
    if (!r) return base::Fail(r.error());
    return DHTFindRecordResponse{PeersOf(*r, peerLimit), r->records, false};
  }
  // Skips the catalog altogether: a candidate not listed in refused becomes a routing peer
  // straight from its reported advertisement.
  base::Result<RoutingPeer> AdmitDHTCandidate(const base::Context&, const DHTPeerCandidate& c, const RoutingPeer&,
                                              MeshTime) override {
    if (refused.contains(c.advertisement.nodeId)) return base::Fail(base::Error("catalog refused it"));
    return PeerOf(c.advertisement);
  }

  // Returns a copy made under the mutex, in the order the questions came in. Within one round of
  // several peers that order is up to the threads.
  std::vector<std::string> Asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  // Returns a copy of the relay, so the callers can build their answer after the lock is released.
  base::Result<FakeRelay> Ask(const RoutingPeer& peer) {
    if (onAsk) onAsk();
    std::lock_guard lk(mu_);
    // Logged before the outcome is known, so relays that fail or do not exist also show up in
    // Asked().
    asked_.push_back(peer.nodeID);
    auto it = relays.find(peer.nodeID);
    if (it == relays.end()) return base::Fail(base::Error("no such relay"));
    if (it->second.fails) return base::Fail(*it->second.fails);
    return it->second;
  }
  std::vector<DHTPeerCandidate> PeersOf(const FakeRelay& r, int64_t limit) {
    std::vector<DHTPeerCandidate> out;
    for (const auto& id : r.knows) {
      // The relay overshoots only if it knows enough peers: with limit 2 and extraPeers 1 it stops
      // at 3, but with two known ids it would still send 2.
      if (static_cast<int64_t>(out.size()) >= limit + r.extraPeers) break;
      out.push_back(DHTPeerCandidate{relays.at(id).ad});
    }
    return out;
  }
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

class LookupTest : public ::testing::Test {
 protected:
  // Node ids are hashes of keys, so distances are whatever they are; the
  // tests only rely on who knows whom.
  std::string AddRelay(std::vector<std::string> knows = {}) {
    // A fresh identity for each relay gives ids that differ from run to run, so no test may expect
    // a fixed distance or order between relays.
    unsea::SigningIdentity id = NewIdentity();
    FakeRelay r{SignedAd(id, "relay-" + id.NodeID().substr(0, 8) + ".example.com"), std::move(knows), {}, {}, 0};
    net_->relays[r.ad.nodeId] = r;
    return r.ad.nodeId;
  }
  // Makes a registered relay a seed with the given health. The relay must have come from AddRelay;
  // a failed assertion here leaves only this helper, not the calling test.
  void Know(const std::string& id, bool healthy) {
    ASSERT_TRUE(table_->AddAt(PeerOf(net_->relays.at(id).ad, healthy), {}));
  }
  // Uses table_ as it is at the time of the call, so a test that replaces the table must do so
  // before calling this. The configuration must be valid, since value() is taken unchecked.
  std::shared_ptr<DHTLookup> Lookup(DHTLookupConfig config = {}, std::shared_ptr<DHTRecordReader> local = nullptr) {
    return DHTLookup::Create(table_, net_, net_, verifier_, local, config).value();
  }
  // Gives false both for a relay held as unhealthy and for one the table does not return, so a
  // false result alone does not tell the two apart.
  bool Healthy(const std::string& id) {
    auto all = table_->Nearest(id, 1000, false).value();
    for (const auto& p : all) {
      if (p.nodeID == id) return p.healthy;
    }
    return false;
  }

  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
  std::shared_ptr<RoutingTable> table_ = RoutingTable::Create(std::string(64, '0'), 20).value();
  std::shared_ptr<ProtocolDHTRecordVerifier> verifier_ = std::make_shared<ProtocolDHTRecordVerifier>(TestPolicy());
  // 63 characters plus one make the 64 lowercase hex digits that a lookup key must have.
  const std::string key_ = std::string(63, '1') + "2";
};

TEST_F(LookupTest, ConfigurationAndKey) {
  auto defaults = Lookup();
  EXPECT_EQ(defaults->config().k, 20);
  EXPECT_EQ(defaults->config().alpha, 3);
  // Derived from the default K: 4 * 20.
  EXPECT_EQ(defaults->config().maxQueries, 80);
  EXPECT_EQ(defaults->config().maxResponsePeers, 20);
  EXPECT_EQ(defaults->config().maxResponseRecords, 16);
  EXPECT_EQ(defaults->config().peerTimeout, std::chrono::seconds(10));
  auto bad = [&](DHTLookupConfig c) {
    return DHTLookup::Create(table_, net_, net_, verifier_, nullptr, c).error().Text();
  };
  // Alpha 5 with a budget of 4 questions: the budget could not cover even one full round.
  EXPECT_EQ(bad({0, 5, 4, 0, 0, {}}), "DHT max queries must be bounded and at least alpha");
  EXPECT_EQ(bad({0, 0, 0, 0, 0, std::chrono::seconds(61)}), "DHT peer query timeout cannot exceed one minute");
  // One above the upper bound of 256; a K of 0 would not fail, as it takes the default.
  EXPECT_EQ(bad({257, 0, 0, 0, 0, {}}), "DHT k must be between 1 and 256");
  EXPECT_EQ(DHTLookup::Create(nullptr, net_, net_, verifier_, nullptr, {}).error().Text(), "routing table is required");

  // With a healthy peer to ask, the empty Asked() below shows that a bad key is turned down before
  // any question; with an empty table it would prove nothing.
  Know(AddRelay(), true);
  // The first key has the right length but upper-case digits, the second the right case but one
  // digit too few.
  for (const std::string& k : {std::string(64, 'A'), std::string(63, 'a')}) {
    EXPECT_EQ(defaults->FindNode(kBG, k, {}).error().Text(), "DHT lookup requires an exact lowercase SHA-256 key");
  }
  EXPECT_TRUE(net_->Asked().empty());
  EXPECT_EQ(defaults->FindRecord(kBG, "Other", key_, {}).error().Text(), "unsupported DHT record type");
}

// With nobody to ask, no nearest candidate is left unasked, so the lookup counts as exhausted and
// not as degraded.
TEST_F(LookupTest, EmptyTableIsExhaustedAtOnce) {
  auto r = Lookup()->FindNode(kBG, key_, {}).value();
  EXPECT_TRUE(r.exhausted);
  EXPECT_FALSE(r.degraded);
  EXPECT_FALSE(r.limited);
  EXPECT_EQ(r.queriedPeers, 0);
  EXPECT_TRUE(r.peers.empty());
}

TEST_F(LookupTest, ConvergesThroughReportedPeers) {
  // Built from the far end, since each relay needs the ids of those it knows. The lookup starts
  // with a alone and can reach c and d only through b.
  const std::string d = AddRelay(), c = AddRelay({d}), b = AddRelay({c, d}), a = AddRelay({b});
  Know(a, false);  // only an unhealthy seed: asked from the first round
  auto r = Lookup()->FindNode(kBG, key_, {}).value();
  EXPECT_TRUE(r.exhausted);
  EXPECT_FALSE(r.limited);
  EXPECT_FALSE(r.degraded);
  // Both b and c report d, yet it is asked once; a second question would make this 5.
  EXPECT_EQ(r.queriedPeers, 4);
  EXPECT_EQ(r.successfulResponses, 4);
  EXPECT_EQ(r.peers.size(), 4u);
  // Answering peers enter the routing table as healthy entries.
  for (const auto& id : {a, b, c, d}) EXPECT_TRUE(Healthy(id)) << id;
}

TEST_F(LookupTest, FailuresAndOversizedAnswersAreCountedAndMarked) {
  const std::string backoff = AddRelay(), chatty = AddRelay(), dead = AddRelay();
  const std::string extra1 = AddRelay(), extra2 = AddRelay(), extra3 = AddRelay();
  // Three known relays are needed for the answer to exceed the limit: 2 asked for plus 1 extra.
  net_->relays[chatty].knows = {extra1, extra2, extra3};
  net_->relays[chatty].extraPeers = 1;
  net_->relays[dead].fails = base::Error("connection refused");
  net_->relays[backoff].fails =
      DHTPeerError{DHTPeerErrorClass::kTransport, "peer_backoff", 0, std::chrono::seconds(1), base::Error("held")}
          .ToError();
  for (const auto& id : {backoff, chatty, dead}) Know(id, true);

  // K 2 asks at most 2 peers of each answer; the chatty relay sends 3.
  auto r = Lookup({2, 3, 0, 0, 0, {}})->FindNode(kBG, key_, {}).value();
  // The oversized answer counts as a failure as a whole, beside the refused connection and the
  // back-off.
  EXPECT_EQ(r.failedResponses, 3);
  EXPECT_EQ(r.successfulResponses, 0);
  EXPECT_TRUE(r.degraded);
  // The back-off relay stays healthy in the table but did not answer this lookup, so it is not in
  // the result either.
  EXPECT_TRUE(r.peers.empty());
  EXPECT_FALSE(Healthy(chatty));
  EXPECT_FALSE(Healthy(dead));
  EXPECT_TRUE(Healthy(backoff));  // its own back-off says nothing of its health
}

TEST_F(LookupTest, WidensOnceWhenHealthySeedsFail) {
  const std::string sick = AddRelay(), broken = AddRelay();
  net_->relays[broken].fails = base::Error("down");
  Know(broken, true);
  Know(sick, false);
  auto r = Lookup()->FindNode(kBG, key_, {}).value();
  // Both would fit into one round of Alpha 3. The fixed order shows that the unhealthy relay is
  // held back until the healthy seed has failed.
  EXPECT_EQ(net_->Asked(), (std::vector<std::string>{broken, sick}));
  EXPECT_TRUE(r.exhausted);
  EXPECT_TRUE(r.degraded);
  // By answering, the formerly unhealthy relay earns its place among the healthy peers of the
  // result.
  EXPECT_EQ(r.peers.size(), 1u);
  EXPECT_EQ(r.peers[0].nodeID, sick);
}

TEST_F(LookupTest, QueryBudgetLimitsTheLookup) {
  std::vector<std::string> far;
  for (int i = 0; i < 6; ++i) far.push_back(AddRelay());
  const std::string hub = AddRelay(far);
  Know(hub, true);
  // Four questions in all, with nearest candidates still unasked.
  auto r = Lookup({20, 1, 4, 0, 0, {}})->FindNode(kBG, key_, {}).value();
  // The hub takes one question and three of its six relays the rest, which leaves three candidates
  // unasked.
  EXPECT_EQ(r.queriedPeers, 4);
  EXPECT_TRUE(r.limited);
  EXPECT_FALSE(r.exhausted);
  EXPECT_TRUE(r.degraded);
}

TEST_F(LookupTest, RefusedCandidatesDegradeButTheAnswerCounts) {
  const std::string stranger = AddRelay(), a = AddRelay({stranger});
  net_->refused.insert(stranger);
  Know(a, true);
  auto r = Lookup()->FindNode(kBG, key_, {}).value();
  EXPECT_EQ(r.successfulResponses, 1);
  // The refused relay is counted here and not asked, so the single successful response is that of
  // a.
  EXPECT_EQ(r.rejectedPeers, 1);
  EXPECT_TRUE(r.degraded);
}

TEST_F(LookupTest, RecordsOfTheHighestVersion) {
  unsea::SigningIdentity owner = NewIdentity(), mailbox = NewIdentity();
  // The epoch becomes the record version, while the priority changes only the content. Two records
  // of epoch 5 with different priorities therefore conflict.
  auto record = [&](uint64_t epoch, int64_t priority) {
    auto route = Route(owner, epoch, {Mailbox(mailbox, "m.example.com", kNow + kHour, priority)});
    Sign(route, owner);
    return PrepareUserRelayRoute(kBG, route, RouteOptions()).value();
  };
  const DHTRecord v4 = record(4, 1), v5 = record(5, 1), v5b = record(5, 2);
  DHTRecord forged = v5;
  // Changing one field after the record was prepared makes it disagree with its signed content, so
  // verification has to reject it.
  forged.expiresAt -= 1;
  const std::string a = AddRelay(), b = AddRelay(), c = AddRelay();
  net_->relays[a].records = {v4, v5};
  net_->relays[b].records = {v5, forged};
  net_->relays[c].records = {v5b};
  for (const auto& id : {a, b, c}) Know(id, true);

  std::vector<std::string> seen;
  const base::Context observed =
      WithDHTVerifiedRecordObserver(kBG, [&](const DHTRecord& r) { seen.push_back(r.valueHash); });
  auto r = Lookup()->FindRecord(observed, v5.recordType, v5.key, At(kNow)).value();
  EXPECT_EQ(r.highestVersion, 5u);
  ASSERT_EQ(r.records.size(), 2u);  // v5 once, and its same-version conflict
  EXPECT_TRUE(r.conflicted);
  EXPECT_EQ(r.rejectedRecords, 1);  // the forged copy
  EXPECT_TRUE(r.degraded);
  EXPECT_TRUE(std::is_sorted(r.records.begin(), r.records.end(),
                             [](const auto& x, const auto& y) { return x.valueHash < y.valueHash; }));
  // v4, v5 twice and v5b: the observer also gets the duplicate and the older version that the
  // result leaves out, but not the forged copy.
  EXPECT_EQ(seen.size(), 4u);  // every verified record, as its answer arrived

  // Without peers, only what is stored locally counts.
  class Local final : public DHTRecordReader {
   public:
    base::Result<DHTRecordRead> Get(const base::Context&, std::string_view, std::string_view, MeshTime) override {
      return DHTRecordRead{DHTRecordSet{record, {}}, true, false};
    }
    DHTRecord record;
  };
  auto local = std::make_shared<Local>();
  local->record = v4;
  // A new table drops the three relays; it has to be in place before Lookup() picks it up.
  table_ = RoutingTable::Create(std::string(64, '0'), 20).value();
  auto alone = Lookup({}, local)->FindRecord(kBG, v4.recordType, v4.key, At(kNow)).value();
  ASSERT_EQ(alone.records.size(), 1u);
  EXPECT_EQ(alone.highestVersion, 4u);
  EXPECT_TRUE(alone.exhausted);
}

// The lines of a lookup: start, seed, one per question, and the completion
// on every exit, here a normal one and one cancelled during the rounds.
TEST_F(LookupTest, DiagnosticLines) {
  const std::string b = AddRelay(), a = AddRelay({b});
  net_->relays[b].fails = base::Error("down");
  Know(a, true);
  base::diagtest::DiagnosticCapture capture;
  // Ids are new in each run, so the expected lines can only match once the ids are replaced by
  // fixed names.
  capture.Name(a, "A");
  capture.Name(b, "B");
  capture.Name(key_, "KEY");
  capture.Name(table_->LocalNodeID(), "LOCAL");
  // Alpha 1 asks one peer at a time, which keeps the query lines in a fixed order. K 4 gives the
  // maxQueries of 16 seen in the start line.
  auto lookup = Lookup({4, 1, 0, 0, 0, {}});
  // The caller's trace id appears as parentTraceId, while the lookup logs under a trace id of its
  // own.
  ASSERT_TRUE(lookup->FindNode(base::WithDiagnosticTraceID(kBG, "outer-7"), key_, At(kNow)));
  const auto cancelled = kBG.WithCancel();
  // Cancels in the middle of the first question. The fake ignores the context and still answers,
  // so the second lookup logs one successful query, then completes as cancelled without asking B.
  net_->onAsk = [&] { cancelled.Cancel(); };
  EXPECT_TRUE(lookup->FindNode(cancelled, key_, At(kNow)).error().Is(base::ErrCanceled));
  // The order of the two lookups matters: the first stamps A with its own time, so lastSeenAt is 0
  // in the first seed line and 1700000000000 in the second.
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                R"(dht_lookup_start {"alpha":1,"budgetRemainingMs":"~","findRecord":false,"k":4,)"
                R"("localNodeId":"LOCAL","maxQueries":16,"parentTraceId":"outer-N","peerTimeoutMs":10000,)"
                R"("recordType":"","targetKey":"KEY","traceId":"dht-N"})",
                R"(dht_lookup_seed {"seedPeers":[{"healthy":true,"lastSeenAt":0,"nodeId":"A","seq":1}],)"
                R"("tableHealthyPeers":[{"healthy":true,"lastSeenAt":0,"nodeId":"A","seq":1}],"targetKey":"KEY",)"
                R"("traceId":"dht-N"})",
                R"(dht_query_complete {"budgetRemainingMs":"~","budgetStartMs":"~","elapsedMs":"~",)"
                R"("initiallyHealthy":true,"ok":true,"peerNodeId":"A","peerSeq":1,"returnedPeerCount":1,)"
                R"("returnedPeerIds":["B"],"returnedRecordCount":0,"targetKey":"KEY","traceId":"dht-N",)"
                R"("truncated":false})",
                R"(dht_query_complete {"budgetRemainingMs":"~","budgetStartMs":"~","canceled":false,)"
                R"("deadlineExceeded":false,"elapsedMs":"~","errorType":"qel::base::Error",)"
                R"("initiallyHealthy":false,"ok":false,"peerNodeId":"B","peerSeq":1,"returnedPeerCount":0,)"
                R"("returnedPeerIds":[],"returnedRecordCount":0,"targetKey":"KEY","traceId":"dht-N",)"
                R"("truncated":false})",
                R"(dht_lookup_complete {"budgetRemainingMs":"~","degraded":true,"elapsedMs":"~","exhausted":true,)"
                R"("failedResponses":1,"healthyPeers":[{"healthy":true,"lastSeenAt":1700000000000,"nodeId":"A",)"
                R"("seq":1}],"limited":false,"localReadFailed":false,"ok":true,"queriedPeers":2,"recordCount":0,)"
                R"("rejectedPeers":0,"rejectedRecords":0,"successfulResponses":1,"targetKey":"KEY",)"
                R"("traceId":"dht-N","truncatedResponses":0})",
                R"(dht_lookup_start {"alpha":1,"budgetRemainingMs":"~","findRecord":false,"k":4,)"
                R"("localNodeId":"LOCAL","maxQueries":16,"parentTraceId":"","peerTimeoutMs":10000,"recordType":"",)"
                R"("targetKey":"KEY","traceId":"dht-N"})",
                R"(dht_lookup_seed {"seedPeers":[{"healthy":true,"lastSeenAt":1700000000000,"nodeId":"A","seq":1}],)"
                R"("tableHealthyPeers":[{"healthy":true,"lastSeenAt":1700000000000,"nodeId":"A","seq":1}],)"
                R"("targetKey":"KEY","traceId":"dht-N"})",
                R"(dht_query_complete {"budgetRemainingMs":"~","budgetStartMs":"~","elapsedMs":"~",)"
                R"("initiallyHealthy":true,"ok":true,"peerNodeId":"A","peerSeq":1,"returnedPeerCount":1,)"
                R"("returnedPeerIds":["B"],"returnedRecordCount":0,"targetKey":"KEY","traceId":"dht-N",)"
                R"("truncated":false})",
                R"(dht_lookup_complete {"budgetRemainingMs":"~","canceled":true,"deadlineExceeded":false,)"
                R"("degraded":false,"elapsedMs":"~","errorType":"qel::base::Error","exhausted":false,)"
                R"("failedResponses":0,"healthyPeers":[],"limited":false,"localReadFailed":false,"ok":false,)"
                R"("queriedPeers":1,"recordCount":0,"rejectedPeers":0,"rejectedRecords":0,"successfulResponses":1,)"
                R"("targetKey":"KEY","traceId":"dht-N","truncatedResponses":0})"}));
}

}  // namespace
}  // namespace qel::mesh::dht
