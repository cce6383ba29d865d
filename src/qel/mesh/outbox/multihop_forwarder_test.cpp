/*
 * Drives the forwarder's next-hop walk against a real routing table, a fake clock, and scripted
 * resolver and relay answers, so no network is involved. The base fixture's Build sets up a fresh
 * table and forwarder; a test then adds peers, runs a request and checks three things: the order
 * of nodes posted to, the outcome code and the health left in the table. The envelope fixture
 * reuses this with real relay identities, because there the outcome also depends on who signed the
 * receipt. Build must run before peers or requests are made, since it replaces the table and sets
 * the current node id that the paths end with.
 */
#include "qel/mesh/outbox/multihop_forwarder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel/base/diagnostics_testing.hpp"
#include "qel/mesh/outbox/outbox_testing.hpp"

namespace qel::mesh::outbox {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using base::Context;
using base::Error;
using transport::ForwardClassification;
using transport::ForwardOutcome;

// Ids by their first hex digit; the target is 0...0, so a smaller first
// digit is closer to it.
std::string Id(char first, int n = 0) { return std::string(1, first) + fmt::format("{:063x}", n); }
const std::string kTarget = std::string(64, '0');
// The XOR distance from an id to the all-zero target is the id itself, so from this relay the ids
// starting with 1 to 7 are closer to the target and those starting with 9 to f are farther away.
const std::string kCurrent = Id('8');

// The real table, counting the forwarder's reads of it.
class CountingTable final : public dht::MultihopRoutingTable, public dht::DHTRoutingPeerReader {
 public:
  explicit CountingTable(std::shared_ptr<dht::RoutingTable> t) : t_(std::move(t)) {}
  base::Result<std::vector<dht::RoutingPeer>> CloserHealthyAt(std::string_view current, std::string_view target,
                                                              int limit, const std::vector<std::string>& excluded,
                                                              MeshTime now) const override {
    // Counted before the scripted failure is considered, so a read that fails still counts. Health
    // writes are not counted: a test that expects zero reads says nothing about SetHealthAt.
    ++reads;
    if (failCloser) return base::Fail(*failCloser);
    return t_->CloserHealthyAt(current, target, limit, excluded, now);
  }
  bool SetHealthAt(std::string_view nodeID, bool healthy, int64_t lastSeenAtMs, MeshTime now) override {
    return t_->SetHealthAt(nodeID, healthy, lastSeenAtMs, now);
  }
  base::Result<std::vector<dht::RoutingPeer>> NearestAt(std::string_view key, int limit, bool healthyOnly,
                                                        MeshTime now) const override {
    ++reads;
    if (failNearest) return base::Fail(*failNearest);
    return t_->NearestAt(key, limit, healthyOnly, now);
  }
  // Mutable because both counted reads are const in the interfaces they override.
  mutable int reads = 0;
  // A set error is returned in place of the real table's answer on each read until the test resets
  // it.
  std::optional<Error> failCloser, failNearest;

 private:
  std::shared_ptr<dht::RoutingTable> t_;
};

// Shared by the request tests and, through inheritance, the envelope tests. The resolver, the
// scripted envelope forwarder and the posted list live as long as the test, while Build can be
// called again midway to start with an empty table.
class MultihopForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(kCurrent, {}); }

  void Build(const std::string& current, BoundedMultihopForwarderOptions o) {
    current_ = current;
    // Table and counting wrapper share one object: the forwarder reads and writes through the
    // wrapper, while Peer and Stored go to the table directly and so leave the read count alone.
    table_ = dht::RoutingTable::Create(current, 20).value();
    counting_ = std::make_shared<CountingTable>(table_);
    // Overrides any clock in the given options. With time fixed at kT0, the ages passed to Peer
    // are exact and a refreshed peer is seen at exactly kT0.
    o.now = clock_;
    forwarder_ = BoundedMultihopForwarder::Create(current, counting_, resolver_, envelopes_, o).value();
  }

  // A routing peer and, unless told otherwise, an advertisement for it.
  void Peer(const std::string& id, bool healthy, int64_t lastSeen = kT0 - 5000, RelayCaps caps = {}, bool ad = true) {
    dht::RoutingPeer p{id, std::string(64, 'a'), 1, kT0 + 3'600'000, lastSeen, healthy, ""};
    // ASSERT_TRUE returns from this helper only. If the table refuses a peer, the test is marked
    // failed but carries on without that peer or its advertisement.
    ASSERT_TRUE(table_->AddAt(p, kT0Time));
    if (!ad) return;
    // The forwarder trusts its resolver (the relay client verifies the
    // target when it connects), so the fields may be set after signing.
    RelayAdvertisement a = NewRelay("https://" + id.substr(0, 8) + ".example").ad;
    a.nodeId = id;
    a.capabilities.meshRouting = caps.meshRouting;
    a.capabilities.meshForwarding = caps.meshForwarding;
    a.capabilities.protocols = caps.protocols;
    // Keyed by node id and kept across Build, so an advertisement from an earlier part of a test
    // stays resolvable after the table has been replaced.
    resolver_->ads[id] = a;
  }

  dht::RoutingPeer Stored(const std::string& id) {
    // A node's distance to its own id is zero, so if it is stored at all it comes first. Asking
    // for unhealthy peers too is necessary, as many tests look up a peer just after it was marked
    // down. A node that is not stored comes back as a default-constructed peer.
    std::vector<dht::RoutingPeer> nearest = table_->Nearest(id, 1, false).value();
    if (!nearest.empty() && nearest[0].nodeID == id) return nearest[0];
    return {};
  }

  BoundedTargetForwardRequest Request(std::string target = kTarget) {
    BoundedTargetForwardRequest r;
    r.targetNodeID = std::move(target);
    r.targetType = "mailbox";
    r.remainingHops = 3;
    // The path must end with this relay or the request is refused, so current_ is read here at
    // call time. The first entry, f, is a visited node and therefore may not be a candidate.
    r.visited = {Id('f'), current_};
    r.body = "{}";
    return r;
  }

  ForwardOutcome Run(const BoundedTargetForwardRequest& r, const TargetBoundNextHopForwarder& post) {
    return forwarder_->ForwardTargetBound(Context::Background(), r, post);
  }

  TargetBoundNextHopForwarder Answer(std::function<ForwardOutcome(const std::string& node)> fn) {
    return [this, fn](const Context&, const transport::ForwardTarget& t, std::string_view) {
      // Recorded before the scripted answer is made, so failed attempts appear in posted_ as well.
      // Build does not clear the list; tests with several walks clear it themselves.
      posted_.push_back(t.advertisement.nodeId);
      return fn(t.advertisement.nodeId);
    };
  }

  static std::string Code(const ForwardOutcome& out) {
    if (!out.err) return "durable";
    const auto* fe = out.err->As<transport::ForwardError>();
    // The code comes from the error but the exclamation mark from the result, so one comparison
    // covers both halves of the outcome. For example, "invalid_target!" is a permanent refusal and
    // "multihop_hop_exhausted" is one that is not permanent.
    return std::string(fe ? fe->code : "uncoded") +
           (out.result.classification == ForwardClassification::kPermanent ? "!" : "");
  }

  std::string current_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kT0);
  std::shared_ptr<dht::RoutingTable> table_;
  std::shared_ptr<CountingTable> counting_;
  std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
  std::shared_ptr<ScriptedForwarder> envelopes_ = std::make_shared<ScriptedForwarder>();
  std::shared_ptr<BoundedMultihopForwarder> forwarder_;
  std::vector<std::string> posted_;
};

TEST_F(MultihopForwarderTest, SettingsAndConstruction) {
  struct Case {
    BoundedMultihopForwarderOptions o;
    int candidates, attempts;
    int64_t hops;
  };
  // Out-of-range values fall back to the defaults and are not clamped to the nearest bound. The
  // attempt limit is judged against the candidate limit already settled: in the third case 65
  // candidates become 8, 9 attempts exceed 8, and the result is min(3, 8) = 3. In the second case
  // a limit of 2 candidates pulls the default attempts down to 2. The last case sits on both upper
  // bounds and is kept.
  for (const Case& c : std::vector<Case>{{{}, 8, 3, 32},
                                         {{.maxHops = 40, .candidateLimit = 2}, 2, 2, 32},
                                         {{.maxHops = 5, .candidateLimit = 65, .maxAttempts = 9}, 8, 3, 5},
                                         {{.candidateLimit = 64, .maxAttempts = 64}, 64, 64, 32}}) {
    auto f = BoundedMultihopForwarder::Create(kCurrent, counting_, resolver_, envelopes_, c.o).value();
    EXPECT_EQ(f->candidateLimit(), c.candidates);
    EXPECT_EQ(f->maxAttempts(), c.attempts);
    EXPECT_EQ(f->maxHops(), c.hops);
  }
  EXPECT_EQ(BoundedMultihopForwarder::Create("x", counting_, resolver_, envelopes_).error().Text(),
            "bounded multihop forwarder requires a valid current nodeId");
  EXPECT_EQ(BoundedMultihopForwarder::Create(kCurrent, nullptr, resolver_, envelopes_).error().Text(),
            "bounded multihop forwarder requires a routing table");
  EXPECT_EQ(BoundedMultihopForwarder::Create(kCurrent, counting_, nullptr, envelopes_).error().Text(),
            "bounded multihop forwarder requires an advertisement resolver");
  EXPECT_EQ(BoundedMultihopForwarder::Create(kCurrent, counting_, resolver_, nullptr).error().Text(),
            "bounded multihop forwarder requires an envelope forwarder");
}

TEST_F(MultihopForwarderTest, RequestChecksComeBeforeTheRoutingTable) {
  auto any = Answer([](const std::string&) { return Failed(ForwardClassification::kRetryable, "x", 503); });
  struct Case {
    const char* name;
    std::function<void(BoundedTargetForwardRequest&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad target", [](auto& r) { r.targetNodeID = "XYZ"; }, "invalid_target!"},
      {"local target", [](auto& r) { r.targetNodeID = kCurrent; }, "multihop_target_is_local!"},
      {"path ends elsewhere",
       [](auto& r) {
         // The same two nodes as in a good request but in the wrong order: it is the last entry
         // that must be this relay, and being somewhere on the path is not enough.
         r.visited = {kCurrent, Id('f')};
       },
       "invalid_transit_path!"},
      {"empty path", [](auto& r) { r.visited.clear(); }, "invalid_transit_path!"},
      {"no hops left", [](auto& r) { r.remainingHops = 0; }, "multihop_hop_exhausted"},
      {"empty body", [](auto& r) { r.body.clear(); }, "invalid_target_payload!"},
      {"1 MiB plus one", [](auto& r) { r.body = std::string(1048577, 'x'); }, "invalid_target_payload!"},
  };
  for (const Case& c : cases) {
    BoundedTargetForwardRequest r = Request();
    c.change(r);
    EXPECT_EQ(Code(Run(r, any)), c.want) << c.name;
  }
  // Every case above was refused without a single table read, so a malformed request costs no
  // lookup and cannot change any peer's health.
  EXPECT_EQ(counting_->reads, 0);

  // At the limits the request goes on to the (empty) routing table.
  for (auto [type, size] : {std::pair{"mailbox", 1048576}, std::pair{"group_client_operation", 1048577}}) {
    BoundedTargetForwardRequest r = Request();
    r.targetType = type;
    r.body = std::string(static_cast<size_t>(size), 'x');
    EXPECT_EQ(Code(Run(r, any)), "multihop_no_closer_peer") << type;
  }
  // A null post operation is an empty std::function, which would throw if called. It is caught
  // before candidates are looked for, or the empty table would have given multihop_no_closer_peer.
  EXPECT_EQ(Code(Run(Request(), nullptr)), "multihop_unavailable");
  Context ended = Context::Background().WithCancel();
  // Cancelled before the call, so the walk must notice the ended context itself and report that,
  // not the empty table.
  ended.Cancel();
  EXPECT_EQ(Code(forwarder_->ForwardTargetBound(ended, Request(), any)), "request_canceled");
}

TEST_F(MultihopForwarderTest, CandidatesCloserHealthyThenNearestThenUnhealthy) {
  // Eight attempts are allowed so that the walk reaches all five usable candidates and posted_
  // shows the complete order; the default of three would cut it short.
  Build(Id('4'), {.candidateLimit = 8, .maxAttempts = 8});
  Peer(Id('1'), true);     // closer, healthy
  Peer(Id('2'), true);     // closer, healthy
  Peer(Id('3'), false);    // closer, unhealthy
  Peer(Id('9'), true);     // farther than this relay, healthy
  Peer(Id('a'), false);    // farther, unhealthy
  Peer(Id('c', 1), true);  // excluded by the caller
  Peer(Id('f'), true);     // visited
  BoundedTargetForwardRequest r = Request();
  r.excludeNodeID = Id('c', 1);
  auto out = Run(r, Answer([](const std::string&) { return Failed(ForwardClassification::kRetryable, "x", 503); }));
  // The closer healthy peers 1 and 2 lead. The fill from the nearest others then puts health
  // before distance, so 9 comes ahead of 3 although 3 is nearer to the target, and the unhealthy 3
  // and a end the list in distance order.
  EXPECT_EQ(posted_, (std::vector<std::string>{Id('1'), Id('2'), Id('9'), Id('3'), Id('a')}));
  EXPECT_EQ(Code(out), "multihop_route_unavailable");
}

TEST_F(MultihopForwarderTest, RoutingTableFailuresEndTheWalkUnasked) {
  Peer(Id('1'), true);
  auto any = Answer([](const std::string&) { return Failed(ForwardClassification::kRetryable, "x", 503); });
  counting_->failCloser = Error("closer broke");
  auto out = Run(Request(), any);
  EXPECT_EQ(Code(out), "multihop_route_unavailable");
  EXPECT_EQ(out.err->Cause()->Text(), "closer broke");
  counting_->failCloser.reset();
  // The closer read now succeeds and finds peer 1, but one candidate is below the limit of eight,
  // so the table is asked for the nearest others as well. When that read fails the walk is
  // abandoned, and even the peer already found is not posted to.
  counting_->failNearest = Error("nearest broke");
  out = Run(Request(), any);
  EXPECT_EQ(Code(out), "multihop_route_unavailable");
  EXPECT_EQ(out.err->Cause()->Text(), "nearest broke");
  EXPECT_TRUE(posted_.empty());
}

TEST_F(MultihopForwarderTest, WalkBudgetsAndStops) {
  for (char c : {'1', '2', '3', '5'}) Peer(Id(c), true);
  // Three retryable 503 answers use the default three attempts.
  auto out = Run(Request(), Answer([this](const std::string& node) {
                   return Failed(ForwardClassification::kRetryable, "target_unavailable", 503, resolver_->ads[node]);
                 }));
  // Peer 5 is a fourth usable candidate, so it is the attempt budget and not a lack of peers that
  // stops the walk here.
  EXPECT_EQ(posted_.size(), 3u);
  EXPECT_EQ(Code(out), "multihop_route_unavailable");
  EXPECT_EQ(out.result.classification, ForwardClassification::kRetryable);
  EXPECT_EQ(out.result.httpStatus, 503);
  // When the attempts are used up, the outcome gets a code of its own but keeps the status and
  // advertisement of the last candidate tried, with that candidate's error as the cause.
  EXPECT_EQ(out.result.advertisement.nodeId, Id('3'));
  EXPECT_EQ(out.err->Cause()->Text(), "mesh direct forward target_unavailable (HTTP 503): scripted");

  // A route answer of the final target ends the walk and comes back as it is.
  posted_.clear();
  // Peers 2, 3 and 5 are still available, yet a single post is made. The original code must
  // survive as well, since replacing it with multihop_route_unavailable would hide from the caller
  // that its route is out of date.
  out = Run(Request(),
            Answer([](const std::string&) { return Failed(ForwardClassification::kRetryable, "route_stale", 409); }));
  EXPECT_EQ(posted_.size(), 1u);
  EXPECT_EQ(Code(out), "route_stale");
  // A permanent refusal ends it too, but is reported as retryable.
  posted_.clear();
  out =
      Run(Request(),
          Answer([](const std::string&) { return Failed(ForwardClassification::kPermanent, "target_rejected", 400); }));
  EXPECT_EQ(posted_.size(), 1u);
  // The absent exclamation mark is the point: the candidate said permanent, but one relay's
  // refusal does not settle the request for good.
  EXPECT_EQ(Code(out), "multihop_route_unavailable");

  // The first durable answer wins.
  posted_.clear();
  out = Run(Request(), Answer([&](const std::string& node) {
              return node == Id('2') ? Durable(resolver_->ads[node], "{}")
                                     : Failed(ForwardClassification::kRetryable, "target_unreachable");
            }));
  EXPECT_EQ(Code(out), "durable");
  EXPECT_EQ(posted_, (std::vector<std::string>{Id('1'), Id('2')}));
}

// Four unusable peers stand closer to the target than the two usable ones. If skipping a peer used
// up an attempt, the budget of three would be gone before 6 was reached.
TEST_F(MultihopForwarderTest, IncapableOrUnknownCandidatesCostNoAttempt) {
  Peer(Id('1'), true, kT0 - 5000, {.meshForwarding = false});  // no transit
  Peer(Id('2'), true, kT0 - 5000, {}, /*ad=*/false);           // no advertisement
  Peer(Id('3'), true, kT0 - 5000, {.meshRouting = false});
  Peer(Id('5'), true, kT0 - 5000, {.protocols = {"other/1"}});
  Peer(Id('6'), true);
  Peer(Id('7'), true);
  auto out =
      Run(Request(), Answer([](const std::string&) { return Failed(ForwardClassification::kRetryable, "x", 503); }));
  EXPECT_EQ(posted_, (std::vector<std::string>{Id('6'), Id('7')}));
  // A peer without an advertisement and one that cannot carry transit are treated alike: both are
  // marked unhealthy, so later walks put them behind healthy peers.
  for (char c : {'1', '2', '3', '5'}) EXPECT_FALSE(Stored(Id(c)).healthy) << c;
  EXPECT_TRUE(Stored(Id('6')).healthy);  // it answered, whatever it said
  // An HTTP answer proves the peer is reachable, so even a 503 moves its last-seen time from five
  // seconds ago to the clock's present.
  EXPECT_EQ(Stored(Id('6')).lastSeenAt, kT0);

  // The final target needs no transit capability.
  Build(kCurrent, {});
  // The target is an ordinary routing peer here, with distance zero. It receives the request for
  // itself and passes nothing on, so the forwarding flag that ruled out peer 1 above does not
  // matter.
  Peer(kTarget, true, kT0 - 5000, {.meshForwarding = false});
  posted_.clear();
  out = Run(Request(), Answer([&](const std::string& node) { return Durable(resolver_->ads[node], "{}"); }));
  EXPECT_EQ(Code(out), "durable");
  EXPECT_EQ(posted_, std::vector<std::string>{kTarget});
}

TEST_F(MultihopForwarderTest, HealthAfterTransportFailures) {
  Peer(Id('1'), true, kT0 - 10'000);  // seen 10 s ago
  Peer(Id('2'), true, kT0 - 40'000);  // seen 40 s ago
  Peer(Id('3'), false, kT0 - 1'000);  // stored unhealthy: not a candidate
  const Error deadline(base::ErrDeadlineExceeded);
  auto timeout = Answer([&](const std::string&) {
    // The deadline error is wrapped once and then attached as the cause, so the health rule has to
    // look through the chain to recognise a timeout. The code target_unreachable is the same as in
    // the next part of the test, where the peer is marked down.
    transport::ForwardError e =
        transport::ForwardFailure(ForwardClassification::kRetryable, "target_unreachable", deadline.Wrap("dial"));
    return ForwardOutcome{transport::ForwardFailureResult(e, {}), e.ToError()};
  });
  Run(Request(), timeout);
  // A timeout is weak evidence against a peer: the one seen 10 seconds ago keeps its health while
  // the one seen 40 seconds ago loses it.
  EXPECT_TRUE(Stored(Id('1')).healthy);
  EXPECT_FALSE(Stored(Id('2')).healthy);
  // Marking a peer down leaves its last-seen time alone; moving it would make a silent peer look
  // recently seen.
  EXPECT_EQ(Stored(Id('2')).lastSeenAt, kT0 - 40'000);

  // Any other transport failure marks a recent peer unhealthy; a
  // cancelled request marks nothing.
  Build(kCurrent, {});
  Peer(Id('1'), true, kT0 - 10'000);
  Run(Request(),
      Answer([](const std::string&) { return Failed(ForwardClassification::kRetryable, "target_unreachable"); }));
  EXPECT_FALSE(Stored(Id('1')).healthy);
  Build(kCurrent, {});
  Peer(Id('1'), true, kT0 - 10'000);
  Run(Request(), Answer([](const std::string&) {
        transport::ForwardError e =
            transport::ForwardFailure(ForwardClassification::kRetryable, "request_canceled", Error(base::ErrCanceled));
        return ForwardOutcome{transport::ForwardFailureResult(e, {}), e.ToError()};
      }));
  // A cancellation comes from the caller's side and says nothing about the peer, so it must not
  // cost the peer its health.
  EXPECT_TRUE(Stored(Id('1')).healthy);
}

TEST_F(MultihopForwarderTest, ProbingTheTarget) {
  Peer(Id('1'), true);
  RelayAdvertisement targetAd = NewRelay("https://target.example").ad;
  targetAd.nodeId = kTarget;
  resolver_->ads[kTarget] = targetAd;  // known, but not in the routing table
  BoundedTargetForwardRequest r = Request();
  r.probeTarget = true;
  Run(r, Answer([](const std::string&) { return Failed(ForwardClassification::kRetryable, "x", 503); }));
  // The probe puts the target ahead of peer 1 although the routing table does not hold it; being
  // resolvable is enough.
  EXPECT_EQ(posted_, (std::vector<std::string>{kTarget, Id('1')}));

  // An excluded target is never probed.
  posted_.clear();
  // Both options are set and the exclusion wins over the probe, leaving only the routing peer.
  r.excludeNodeID = kTarget;
  Run(r, Answer([](const std::string&) { return Failed(ForwardClassification::kRetryable, "x", 503); }));
  EXPECT_EQ(posted_, std::vector<std::string>{Id('1')});
}

// The lines of a walk: the candidates, each resolution, and each attempt
// with its completion.
TEST_F(MultihopForwarderTest, DiagnosticLines) {
  Peer(Id('1'), true, kT0 - 5000, {}, /*ad=*/false);
  Peer(Id('2'), true);
  Peer(Id('3'), true);
  // Created after the peers are added and before the walk. The names given to it replace the long
  // ids in the captured lines, and f is among them because it opens the visited path.
  base::diagtest::DiagnosticCapture capture;
  for (char c : {'1', '2', '3', 'f'}) capture.Name(Id(c), std::string("P") + c);
  capture.Name(kCurrent, "CURRENT");
  capture.Name(kTarget, "TARGET");
  auto out = forwarder_->ForwardTargetBound(
      base::WithDiagnosticTraceID(Context::Background(), "outer-7"), Request(), Answer([&](const std::string& node) {
        return node == Id('3') ? Durable(resolver_->ads[node], "{}")
                               : Failed(ForwardClassification::kRetryable, "target_unavailable", 503);
      }));
  EXPECT_EQ(Code(out), "durable");
  // P1 has no advertisement, which counts as a successful lookup with found false. It gets no
  // attempt line, and attempt 1 therefore belongs to P2. A failed completion adds the code, the
  // error fields and the retry delay, which the durable one leaves out. The trace id given as
  // outer-7 reads outer-N in the capture.
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                R"(transport_multihop_candidates {"candidateNodeIds":["P1","P2","P3"],"contextState":"active",)"
                R"("remainingHops":3,"sourceNodeId":"CURRENT","success":true,"targetNodeId":"TARGET",)"
                R"("traceId":"outer-N","visited":["Pf","CURRENT"]})",
                R"(transport_multihop_candidate_resolved {"contextState":"active","found":false,)"
                R"("identityMatches":false,"nextNodeId":"P1","sourceNodeId":"CURRENT","success":true,)"
                R"("targetNodeId":"TARGET","traceId":"outer-N"})",
                R"(transport_multihop_candidate_resolved {"contextState":"active","found":true,)"
                R"("identityMatches":true,"nextNodeId":"P2","sourceNodeId":"CURRENT","success":true,)"
                R"("targetNodeId":"TARGET","traceId":"outer-N"})",
                R"(transport_multihop_attempt {"attempt":1,"contextState":"active","nextNodeId":"P2",)"
                R"("remainingHops":3,"sourceNodeId":"CURRENT","targetNodeId":"TARGET","traceId":"outer-N",)"
                R"("visited":["Pf","CURRENT"]})",
                R"(transport_multihop_attempt_complete {"attempt":1,"classification":"retryable",)"
                R"("code":"target_unavailable","contextState":"active","elapsedMs":"~",)"
                R"("errorKind":"operation_failed","errorType":"ForwardError","httpStatus":503,"nextNodeId":"P2",)"
                R"("retryAfterMs":0,"sourceNodeId":"CURRENT","success":false,"targetNodeId":"TARGET",)"
                R"("traceId":"outer-N"})",
                R"(transport_multihop_candidate_resolved {"contextState":"active","found":true,)"
                R"("identityMatches":true,"nextNodeId":"P3","sourceNodeId":"CURRENT","success":true,)"
                R"("targetNodeId":"TARGET","traceId":"outer-N"})",
                R"(transport_multihop_attempt {"attempt":2,"contextState":"active","nextNodeId":"P3",)"
                R"("remainingHops":3,"sourceNodeId":"CURRENT","targetNodeId":"TARGET","traceId":"outer-N",)"
                R"("visited":["Pf","CURRENT"]})",
                R"(transport_multihop_attempt_complete {"attempt":2,"classification":"durable",)"
                R"("contextState":"active","elapsedMs":"~","httpStatus":201,"nextNodeId":"P3",)"
                R"("sourceNodeId":"CURRENT","success":true,"targetNodeId":"TARGET","traceId":"outer-N"})"}));
}

// ---- mesh envelopes ----

class MultihopEnvelopeTest : public MultihopForwarderTest {
 protected:
  // Replaces the base SetUp without calling it, because this relay's id can only be chosen once
  // the target's generated id is known.
  void SetUp() override {
    target_ = NewRelay("https://b.example");
    // The relay farthest from the target, so every peer is closer.
    std::string far = target_.id.NodeID();
    // Each hex digit d becomes 15 - d, for example 3 becomes c. The XOR of the two ids is then all
    // ones, the greatest possible distance, so the randomly placed next hop is certain to be
    // closer.
    for (char& c : far) c = "fedcba9876543210"[std::stoi(std::string(1, c), nullptr, 16)];
    Build(far, {});
    // The target can be resolved but is not a routing peer, so an envelope has to travel through
    // the next hop.
    resolver_->ads[target_.id.NodeID()] = target_.ad;
    next_ = NewRelay("https://c.example");
    Peer(next_.id.NodeID(), true);
    // Peer has just stored an advertisement borrowed from another relay with only the node id
    // changed; this puts the next hop's own in its place.
    resolver_->ads[next_.id.NodeID()] = next_.ad;
    // Built after Build, since the path must end with the current id. A hop limit of 3 with this
    // relay on the path leaves 2 remaining hops, as the diagnostic lines show.
    envelope_ = MakeEnvelope(NewIdentity(), NewIdentity().ServerPub(), target_.id.NodeID(),
                             {.hopLimit = 3, .visited = {current_}});
  }

  ForwardOutcome Send(const MeshEnvelope& e, std::string_view exclude = "") {
    return forwarder_->forward(Context::Background(), "mailbox", exclude, e);
  }

  TestRelay target_;
  TestRelay next_;
  MeshEnvelope envelope_;
};

TEST_F(MultihopEnvelopeTest, AcceptsOnlyTheTargetsReceipt) {
  envelopes_->fn = [this](const transport::ForwardTarget& t, std::string_view body) {
    EXPECT_EQ(body, base::EncodeJSON(envelope_).value());  // sent unchanged
    // The next hop answers, but the receipt is signed by the target: this is how a delivery made
    // further along the path is proved to this relay.
    return Durable(t.advertisement, ReceiptBytes(target_.id, envelope_));
  };
  EXPECT_EQ(Code(Send(envelope_)), "durable");
  EXPECT_EQ(envelopes_->posted, std::vector<std::string>{next_.id.NodeID()});

  envelopes_->fn = [this](const transport::ForwardTarget& t, std::string_view) {
    // The receipt covers the right envelope but has the wrong signer, so the durable answer from
    // the neighbour is turned into a failure.
    return Durable(t.advertisement, ReceiptBytes(next_.id, envelope_));  // the next hop's own
  };
  EXPECT_EQ(Code(Send(envelope_)), "target_receipt_invalid");
  envelopes_->fn = [](const transport::ForwardTarget& t, std::string_view) { return Durable(t.advertisement, ""); };
  ForwardOutcome empty = Send(envelope_);
  EXPECT_EQ(Code(empty), "target_receipt_invalid");
  // The outcome is a failure although the status still shows the neighbour's 201, so callers must
  // go by the error and not by the HTTP status.
  EXPECT_EQ(empty.result.httpStatus, 201);
}

TEST_F(MultihopEnvelopeTest, DiagnosticLines) {
  envelopes_->fn = [this](const transport::ForwardTarget& t, std::string_view) {
    return Durable(t.advertisement, ReceiptBytes(target_.id, envelope_));
  };
  base::diagtest::DiagnosticCapture capture;
  capture.Name(current_, "CURRENT");
  capture.Name(target_.id.NodeID(), "TARGET");
  capture.Name(next_.id.NodeID(), "NEXT");
  capture.Name(envelope_.envelopeId, "ENVELOPE");
  EXPECT_EQ(Code(Send(envelope_)), "durable");
  // No trace id is set on the context here, so the lines take theirs from the envelope id. The
  // receipt line comes last, after the attempt has been logged as durable, because verification
  // works on the walk's finished result.
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                R"(transport_multihop_candidates {"candidateNodeIds":["NEXT"],"contextState":"active",)"
                R"("remainingHops":2,"sourceNodeId":"CURRENT","success":true,"targetNodeId":"TARGET",)"
                R"("traceId":"envelope-ENVELOPE","visited":["CURRENT"]})",
                R"(transport_multihop_candidate_resolved {"contextState":"active","found":true,)"
                R"("identityMatches":true,"nextNodeId":"NEXT","sourceNodeId":"CURRENT","success":true,)"
                R"("targetNodeId":"TARGET","traceId":"envelope-ENVELOPE"})",
                R"(transport_multihop_attempt {"attempt":1,"contextState":"active","nextNodeId":"NEXT",)"
                R"("remainingHops":2,"sourceNodeId":"CURRENT","targetNodeId":"TARGET",)"
                R"("traceId":"envelope-ENVELOPE","visited":["CURRENT"]})",
                R"(transport_multihop_attempt_complete {"attempt":1,"classification":"durable",)"
                R"("contextState":"active","elapsedMs":"~","httpStatus":201,"nextNodeId":"NEXT",)"
                R"("sourceNodeId":"CURRENT","success":true,"targetNodeId":"TARGET","traceId":"envelope-ENVELOPE"})",
                R"(transport_multihop_receipt_verified {"contextState":"active","durable":true,)"
                R"("envelopeId":"ENVELOPE","httpStatus":201,"remainingHops":2,"sourceNodeId":"CURRENT",)"
                R"("targetNodeId":"TARGET","traceId":"envelope-ENVELOPE","visited":["CURRENT"]})"}));
}

TEST_F(MultihopEnvelopeTest, EnvelopeAndPathChecks) {
  envelopes_->fn = [this](const transport::ForwardTarget& t, std::string_view) {
    return Durable(t.advertisement, ReceiptBytes(target_.id, envelope_));
  };
  MeshEnvelope otherPath = MakeEnvelope(NewIdentity(), NewIdentity().ServerPub(), target_.id.NodeID(),
                                        {.hopLimit = 3, .visited = {Id('f')}});
  EXPECT_EQ(Code(Send(otherPath)), "invalid_transit_path!");
  // The hop limit of 1 is already used up by this relay itself, so nothing is left for a
  // neighbour.
  MeshEnvelope spent = MakeEnvelope(NewIdentity(), NewIdentity().ServerPub(), target_.id.NodeID(),
                                    {.hopLimit = 1, .visited = {current_}});
  EXPECT_EQ(Code(Send(spent)), "multihop_hop_exhausted");
  // Forward validates what it is given; forward (Send) takes an envelope
  // validated where it entered this relay.
  MeshEnvelope forged = envelope_;
  // Altered after the envelope was made, so its contents no longer match what was validated and
  // signed.
  forged.messageId = "changed";
  EXPECT_EQ(Code(forwarder_->Forward(Context::Background(), forged, "mailbox")), "invalid_mesh_envelope!");
  // Its size is still checked: the transit step grows an envelope.
  MeshEnvelope grown = envelope_;
  // The ciphertext alone fills the whole size limit, so the other fields of the encoded envelope
  // push it over.
  grown.payload.ciphertext = std::string(kMaxMeshEnvelopeBodyBytes, 'A');
  EXPECT_EQ(Code(Send(grown)), "invalid_mesh_envelope!");
  // One check for all four refusals above: none of them got as far as a post to the next hop.
  EXPECT_TRUE(envelopes_->posted.empty());

  // With the target excluded it is never posted to, even as a healthy peer.
  Peer(target_.id.NodeID(), true);
  // Restores the target's own advertisement, which Peer has just overwritten with a borrowed one.
  resolver_->ads[target_.id.NodeID()] = target_.ad;
  envelopes_->posted.clear();
  // The exclusion concerns only who is posted to. The target's receipt, brought back by the next
  // hop, is still the one that makes the delivery durable.
  EXPECT_EQ(Code(Send(envelope_, target_.id.NodeID())), "durable");
  EXPECT_EQ(envelopes_->posted, std::vector<std::string>{next_.id.NodeID()});
}

}  // namespace
}  // namespace qel::mesh::outbox
