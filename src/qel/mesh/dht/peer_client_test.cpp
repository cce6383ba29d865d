/*
 * Drives DHTPeerClient against an in-memory catalog and a scripted post function, then puts
 * BackoffDHTPeerClient and DHTPeerPacer through their hold, wait and retry rules. The fixture
 * builds the client from lambdas that read its members at call time, so a test changes the
 * remote's behaviour by assigning reply_ and proves what left the client by looking at sent_. The
 * back-off tests swap the real client for ScriptedClient, whose call counter shows whether a call
 * was passed on or held. Time comes from one fake clock starting at kNow, and moving it by hand is
 * what lets holds expire and buckets refill.
 */
#include "qel/mesh/dht/peer_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;
using transport::ForwardClassification;
using transport::ForwardError;

// Carries no deadline and is never cancelled. The pacing tests depend on that: a call made with it
// is bounded by kDHTPeerPaceWaitLimit alone.
const base::Context kBG = base::Context::Background();

// Leaves the outcome's error unset, so the client goes on to decode the body. Even a malformed
// body passed here therefore counts as an answer received, not as a failed call.
transport::AuthenticatedJSONOutcome Answer(std::string body) {
  transport::AuthenticatedJSONOutcome o;
  o.result.httpStatus = 200;
  o.result.body = std::move(body);
  return o;
}

// The classification and the remoteCode flag are the same for every failure built here, so
// differences in the mapped DHTPeerError come from status, code and retry delay alone. Status 0
// stands for a call that got no HTTP answer.
transport::AuthenticatedJSONOutcome Problem(int status, std::string code, std::chrono::nanoseconds retry = {}) {
  ForwardError fe = transport::ForwardFailure(ForwardClassification::kRetryable, std::move(code), "remote said so");
  fe.httpStatus = status;
  fe.retryAfter = retry;
  fe.remoteCode = true;
  transport::AuthenticatedJSONOutcome o;
  o.err = fe.ToError();
  return o;
}

// Members are initialised in the order they are declared: ad_ is signed with remote_, and catalog_
// is filled from ad_. Moving one of them above what it is built from would read an object that
// does not exist yet.
class PeerClientTest : public ::testing::Test {
 protected:
  unsea::SigningIdentity remote_ = NewIdentity();
  // The advertisement carries sequence number 5. The resolution cases count on it: 4 is an entry
  // older than the catalog, 6 one newer than the catalog.
  RelayAdvertisement ad_ = SignedAd(remote_, "remote.example.com", 5);
  std::map<std::string, RelayAdvertisement> catalog_{{ad_.nodeId, ad_}};
  // Has to be assigned before the first call that gets as far as posting; calling an empty
  // std::function throws.
  std::function<transport::AuthenticatedJSONOutcome(std::string_view, std::string_view)> reply_;
  std::vector<std::string> sent_;  // paths
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);

  // Both lambdas capture the fixture itself, so the client must not be used after the test ends.
  // In return, a test may replace reply_ between calls without building a new client.
  std::shared_ptr<DHTPeerClient> Client() {
    DHTAuthenticatedPost post = [this](const base::Context&, const transport::ForwardTarget& target,
                                       std::string_view path, std::string_view body, int64_t limit) {
      EXPECT_EQ(target.advertisement.nodeId, ad_.nodeId);
      // The client must ask for the same answer limit of 1048576 bytes (1024 * 1024) on every
      // call, whichever operation it is.
      EXPECT_EQ(limit, 1048576);
      // Recorded before the reply is produced, so the count covers each request that left,
      // including those answered with an error.
      sent_.emplace_back(path);
      return reply_(path, body);
    };
    DHTPeerAdvertisementLookup resolve = [this](const base::Context&, std::string_view id,
                                                MeshTime) -> base::Result<std::optional<RelayAdvertisement>> {
      auto it = catalog_.find(std::string(id));
      // An unknown node is a successful lookup with no value, not an error. The client has to turn
      // that into "dht_peer_unresolved" itself.
      if (it == catalog_.end()) return std::optional<RelayAdvertisement>();
      return std::optional<RelayAdvertisement>(it->second);
    };
    return std::make_shared<DHTPeerClient>(post, resolve, clock_);
  }

  // Each call creates a new owner identity, so two records made here have different keys. A test
  // that needs the same record twice must keep a copy.
  DHTRecord RouteRecord(uint64_t epoch = 1, size_t padMailboxes = 1) {
    unsea::SigningIdentity owner = NewIdentity();
    std::vector<UserRelayMailbox> boxes;
    for (size_t i = 0; i < padMailboxes; ++i) {
      boxes.push_back(Mailbox(NewIdentity(), "mailbox" + std::to_string(i) + ".example.com", kNow + kHour));
    }
    auto r = Route(owner, epoch, boxes);
    // Signing comes after the route is complete and before it is prepared, so that the signature
    // covers the final mailboxes and epoch.
    Sign(r, owner);
    return PrepareUserRelayRoute(kBG, r, RouteOptions()).value();
  }
};

// Finds the classified failure in the error's chain. If there is none, the test is marked as
// failed and an empty static value is returned, so that the caller's next field access does not
// follow a null pointer. Use the reference only while the error is alive; a temporary error lasts
// until the end of the full expression.
const DHTPeerError& PE(const base::Error& err) {
  const DHTPeerError* pe = err.As<DHTPeerError>();
  EXPECT_NE(pe, nullptr) << err.Text();
  static const DHTPeerError none;
  return pe ? *pe : none;
}

TEST_F(PeerClientTest, TargetResolution) {
  auto client = Client();
  reply_ = [](auto, auto) { return Answer(R"({"version":1,"type":"dht_find_node","peers":[]})"); };
  struct Case {
    std::string name;
    std::function<void(RoutingPeer&)> change;
    std::string code;  // empty: the call goes out
  };
  // Each change starts from a peer entry that matches the catalog at seq 5. An entry at seq 4
  // passes even with a different hash, because a newer catalog advertisement simply replaces it.
  // At seq 5 the hashes must agree, and at seq 6 the catalog is behind, so both of those are
  // conflicts. An expiry of 1 passes although it is long past: the entry's expiry is only checked
  // for range, and 0 falls outside it.
  const std::vector<Case> cases = {
      {"exact", [](auto&) {}, ""},
      {"catalog is newer",
       [](auto& p) {
         p.seq = 4;
         p.recordHash = std::string(64, 'a');
       },
       ""},
      {"expired but in range", [](auto& p) { p.expiresAt = 1; }, ""},
      {"bad node id", [](auto& p) { p.nodeID = "X"; }, "dht_peer_invalid"},
      {"bad hash", [](auto& p) { p.recordHash = "x"; }, "dht_peer_advertisement_invalid"},
      {"seq 0", [](auto& p) { p.seq = 0; }, "dht_peer_advertisement_stale"},
      {"expiry 0", [](auto& p) { p.expiresAt = 0; }, "dht_peer_advertisement_stale"},
      {"unknown relay", [](auto& p) { p.nodeID = std::string(64, '1'); }, "dht_peer_unresolved"},
      {"same seq, other hash", [](auto& p) { p.recordHash = std::string(64, 'a'); }, "dht_peer_advertisement_conflict"},
      {"catalog is older", [](auto& p) { p.seq = 6; }, "dht_peer_advertisement_conflict"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one case's change does not leak into the next.
    RoutingPeer p = PeerOf(ad_);
    c.change(p);
    sent_.clear();
    auto r = client->FindNode(kBG, p, std::string(64, 'b'), 20);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(sent_.size(), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(PE(r.error()).errorClass, DHTPeerErrorClass::kResolve) << c.name;
    EXPECT_EQ(PE(r.error()).code, c.code) << c.name;
    EXPECT_TRUE(r.error().Is(ErrDHTPeerAdvertisementUnavailable)) << c.name;
    // A refusal while resolving must happen before anything is posted; the empty list proves it.
    EXPECT_TRUE(sent_.empty()) << c.name;
  }
  // Pins the full text: class and code first, then the fixed error, then the specific reason on a
  // line of its own, as the joined cause prints them.
  RoutingPeer unknown = PeerOf(ad_);
  unknown.nodeID = std::string(64, '1');
  EXPECT_EQ(client->FindNode(kBG, unknown, std::string(64, 'b'), 20).error().Text(),
            "DHT peer resolve dht_peer_unresolved: DHT peer advertisement is unavailable\n"
            "no current relay advertisement exists for the routing peer");
}

TEST_F(PeerClientTest, RequestsAreCheckedAndBoundedBeforeSending) {
  auto client = Client();
  // Echoes the request's own record back in the acknowledgement, and checks on the way that the
  // body the client sent passes a strict decode.
  reply_ = [](auto, std::string_view body) {
    DHTStoreRecordRequestV1 req;
    EXPECT_TRUE(unsea::DecodeStrictJSON(body, req));
    DHTStoreAck ack{"", req.record.recordType, req.record.key, req.record.valueHash, req.record.version, "", true};
    return Answer(base::EncodeJSON(NewDHTStoreRecordResponseV1(ack)).value());
  };
  // The peer entry is good and only the key is malformed, so the refusal can come from the request
  // check alone. The later count of one sent request also shows that this call posted nothing.
  auto bad = client->FindNode(kBG, PeerOf(ad_), "B", 20);
  EXPECT_EQ(PE(bad.error()).errorClass, DHTPeerErrorClass::kRequestValidation);
  EXPECT_EQ(PE(bad.error()).code, "invalid_dht_request");
  EXPECT_TRUE(bad.error().Is(ErrDHTPeerRequestInvalid));

  // A record whose request encodes to 524289 bytes never leaves; 524288 does.
  DHTRecord record = RouteRecord();
  DHTStoreRecordRequestV1 probe{1, record};
  // Size of the request before padding. Each added 'A' is one byte and needs no JSON escape, so
  // 524288 - base of them bring the encoding exactly to the limit: a base of 1288 would take
  // 523000.
  const size_t base = base::EncodeJSON(probe).value().size();
  // Padding inside the last string member survives the encoder's compaction.
  record.payload.text.insert(record.payload.text.size() - 2, std::string(524288 - base, 'A'));
  // Confirms the padding arithmetic before the limit is tested. Without it, a change in the
  // encoding could move the record off the boundary and the checks below would prove less than
  // they seem to.
  ASSERT_EQ(base::EncodeJSON(DHTStoreRecordRequestV1{1, record}).value().size(), 524288u);
  // The padded payload passes the envelope check (it is valid JSON); the
  // peer would judge its content.
  auto sent = client->StoreRecord(kBG, PeerOf(ad_), record);
  // What matters is that the request left at exactly 524288 bytes, so the count is checked and not
  // the call's result.
  EXPECT_EQ(sent_.size(), 1u);
  // One more byte makes 524289, the smallest size that must be refused. The count of sent requests
  // then stays at 1.
  record.payload.text.insert(record.payload.text.size() - 2, "A");
  auto refused = client->StoreRecord(kBG, PeerOf(ad_), record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(PE(refused.error()).code, "invalid_dht_request");
  EXPECT_NE(refused.error().Text().find("encoded DHT request exceeds the protocol body limit"), std::string::npos);
  EXPECT_EQ(sent_.size(), 1u);

  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // Peer and key are both valid, so cancellation is the only reason to fail. The cause must stay
  // in the chain, because callers recognise a cancelled call by finding ErrCanceled there.
  auto c = client->FindNode(cancelled, PeerOf(ad_), std::string(64, 'b'), 20);
  EXPECT_EQ(PE(c.error()).errorClass, DHTPeerErrorClass::kTransport);
  EXPECT_EQ(PE(c.error()).code, "request_canceled");
  EXPECT_TRUE(c.error().Is(base::ErrCanceled));
}

TEST_F(PeerClientTest, AnswersAreDecodedStrictlyAndChecked) {
  auto client = Client();
  const RoutingPeer peer = PeerOf(ad_);
  const std::string key(64, 'b');
  const RelayAdvertisement other = SignedAd(NewIdentity(), "other.example.com");
  const std::string otherPeer = base::EncodeJSON(DHTPeerCandidate{other}).value();
  // Each body departs from a valid answer in one way. A null or absent peer list is refused
  // although an empty list is accepted, and the last body holds two peers while the calls below
  // ask for one.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"null peers", R"({"version":1,"type":"dht_find_node","peers":null})"},
      {"no peers", R"({"version":1,"type":"dht_find_node"})"},
      {"extra member", R"({"version":1,"type":"dht_find_node","peers":[],"more":1})"},
      {"trailing value", R"({"version":1,"type":"dht_find_node","peers":[]} {})"},
      {"too many peers", R"({"version":1,"type":"dht_find_node","peers":[)" + otherPeer + "," +
                             base::EncodeJSON(DHTPeerCandidate{SignedAd(NewIdentity(), "third.example.com")}).value() +
                             "]}"},
  };
  for (const auto& [name, body] : bad) {
    reply_ = [&](auto, auto) { return Answer(body); };
    auto r = client->FindNode(kBG, peer, key, 1);
    ASSERT_FALSE(r) << name;
    // A malformed answer is classed as the response's fault, apart from transport failures and
    // from problems the remote reported itself.
    EXPECT_EQ(PE(r.error()).errorClass, DHTPeerErrorClass::kResponseValidation) << name;
    EXPECT_EQ(PE(r.error()).code, "invalid_dht_response") << name;
    EXPECT_TRUE(r.error().Is(ErrRemoteDHTResponseInvalid)) << name;
  }
  // The counterpart of the case with too many peers: the same first candidate, now alone, fits the
  // limit of 1. This shows that the count was refused there and not the candidate.
  reply_ = [&](auto, auto) { return Answer(R"({"version":1,"type":"dht_find_node","peers":[)" + otherPeer + "]}"); };
  auto ok = client->FindNode(kBG, peer, key, 1);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->peers.size(), 1u);

  // A record of another key, and acknowledgements that are not durable or
  // name another relay.
  DHTRecord record = RouteRecord();
  // A well-formed record with a different owner and so a different key. The call asks for
  // record.key, and the client must notice the mismatch.
  DHTRecord foreign = RouteRecord();
  reply_ = [&](auto, auto) {
    return Answer(base::EncodeJSON(NewDHTFindRecordResponseV1({}, {foreign}, false)).value());
  };
  EXPECT_EQ(PE(client->FindRecord(kBG, peer, record.recordType, record.key, 5, 5).error()).code,
            "invalid_dht_response");
  // Each pass breaks one thing. With false, the acknowledgement names the right relay but is not
  // durable; with true, it is durable but names a relay that was not asked.
  for (bool durable : {false, true}) {
    reply_ = [&](auto, auto) {
      DHTStoreAck ack{durable ? std::string(64, '9') : peer.nodeID,
                      record.recordType,
                      record.key,
                      record.valueHash,
                      record.version,
                      "",
                      durable};
      return Answer(base::EncodeJSON(NewDHTStoreRecordResponseV1(ack)).value());
    };
    EXPECT_EQ(PE(client->StoreRecord(kBG, peer, record).error()).code, "invalid_dht_response");
  }
}

TEST_F(PeerClientTest, FailedCallsAreMapped) {
  auto client = Client();
  struct Case {
    transport::AuthenticatedJSONOutcome outcome;
    DHTPeerErrorClass cls;
    std::string code;
    int status;
    std::chrono::nanoseconds retry;
    const base::ErrorCode* fixed;
  };
  // The code can outweigh the status. Two answers with status 409 map to different fixed errors,
  // one a state conflict and one a changed catalog snapshot, and a failure with status 200 is
  // classed as response validation. A 429 has no fixed error of its own and falls under the
  // general service problem, so callers tell it by its httpStatus.
  const std::vector<Case> cases = {
      {Problem(503, "mesh_dht_unavailable", std::chrono::seconds(1)), DHTPeerErrorClass::kRemoteProblem,
       "mesh_dht_unavailable", 503, std::chrono::seconds(1), &ErrRemoteDHTServiceUnavailable},
      {Problem(429, "rate_limited", std::chrono::seconds(1)), DHTPeerErrorClass::kRemoteProblem, "rate_limited", 429,
       std::chrono::seconds(1), &ErrRemoteDHTServiceProblem},
      {Problem(409, "dht_record_stale"),
       DHTPeerErrorClass::kRemoteProblem,
       "dht_record_stale",
       409,
       {},
       &ErrRemoteDHTStateConflict},
      {Problem(422, "dht_record_rejected"),
       DHTPeerErrorClass::kRemoteProblem,
       "dht_record_rejected",
       422,
       {},
       &ErrRemoteDHTValidationRejected},
      {Problem(413, "dht_response_too_large"),
       DHTPeerErrorClass::kRemoteProblem,
       "dht_response_too_large",
       413,
       {},
       &ErrRemoteDHTResponseTooLarge},
      {Problem(200, "target_response_invalid"),
       DHTPeerErrorClass::kResponseValidation,
       "target_response_invalid",
       200,
       {},
       &ErrRemoteDHTResponseInvalid},
      {Problem(0, "target_unreachable"),
       DHTPeerErrorClass::kRemoteProblem,
       "target_unreachable",
       0,
       {},
       &ErrRemoteDHTServiceProblem},
      {Problem(409, "catalog_snapshot_changed"),
       DHTPeerErrorClass::kRemoteProblem,
       "catalog_snapshot_changed",
       409,
       {},
       &ErrCatalogSnapshotChanged},
  };
  for (const auto& c : cases) {
    reply_ = [&](auto, auto) { return c.outcome; };
    auto r = client->FindNode(kBG, PeerOf(ad_), std::string(64, 'b'), 20);
    ASSERT_FALSE(r) << c.code;
    const DHTPeerError& pe = PE(r.error());
    EXPECT_EQ(pe.errorClass, c.cls) << c.code;
    EXPECT_EQ(pe.code, c.code);
    EXPECT_EQ(pe.httpStatus, c.status) << c.code;
    // The retry delay must come through unchanged, since the pacing and back-off work from it.
    EXPECT_EQ(pe.retryAfter, c.retry) << c.code;
    EXPECT_TRUE(r.error().Is(*c.fixed)) << c.code;
    // The original ForwardError stays reachable next to the fixed error, so nothing the relay call
    // reported is lost in mapping.
    EXPECT_NE(r.error().As<ForwardError>(), nullptr) << c.code;
  }
  reply_ = [](auto, auto) {
    transport::AuthenticatedJSONOutcome o;
    // An error with no ForwardError in its chain offers no status or code to map, so it gets the
    // general transport class and code.
    o.err = base::Error("socket closed");
    return o;
  };
  auto plain = client->FindNode(kBG, PeerOf(ad_), std::string(64, 'b'), 20);
  EXPECT_EQ(PE(plain.error()).code, "dht_transport_failed");
  EXPECT_EQ(PE(plain.error()).errorClass, DHTPeerErrorClass::kTransport);
  // With no code and no cause, both optional parts of the text are left out, along with their
  // separators.
  EXPECT_EQ(DHTPeerError{}.Text(), "DHT peer transport");
  EXPECT_TRUE(DHTPeerError{}.DiagnosticCode().empty());
}

// The inner client as the back-off client sees it.
class ScriptedClient final : public DHTPeerClientOps {
 public:
  base::Result<DHTFindNodeResponse> FindNode(const base::Context&, const RoutingPeer&, std::string_view,
                                             int64_t) override {
    // Counted before the outcome is chosen, so failed calls count too. The tests read this number
    // to tell a held call from a forwarded one.
    ++calls;
    if (auto err = NextOutcome()) return base::Fail(*err);
    return DHTFindNodeResponse{};
  }
  // Neither counts the call nor takes a scripted outcome, so tests of holds and retries have to
  // use one of the other two operations.
  base::Result<DHTFindRecordResponse> FindRecord(const base::Context&, const RoutingPeer&, std::string_view,
                                                 std::string_view, int64_t, int64_t) override {
    return DHTFindRecordResponse{};
  }
  base::Result<DHTStoreAck> StoreRecord(const base::Context&, const RoutingPeer&, const DHTRecord&) override {
    ++calls;
    if (auto err = NextOutcome()) return base::Fail(*err);
    return DHTStoreAck{};
  }
  // The scripted outcomes first, then `next` for every call.
  std::optional<base::Error> NextOutcome() {
    // Once the script runs out, `next` answers every further call. It is not used up, so a test
    // that sets it must reset it to get successes again.
    if (script.empty()) return next;
    auto out = script.front();
    script.pop_front();
    return out;
  }
  // An entry of nullopt is a scripted success, which is not the same as an empty script.
  std::deque<std::optional<base::Error>> script;
  std::optional<base::Error> next;
  int calls = 0;
};

TEST_F(PeerClientTest, BackoffHoldsFailingPeersOnly) {
  auto inner = std::make_shared<ScriptedClient>();
  auto health = std::make_shared<transport::MeshPeerBackoffTracker>();
  // Uses the default pacer and wait. The test makes only a few calls per operation and peer, far
  // below the burst of 38, so none of them has to sleep.
  BackoffDHTPeerClient client(inner, health, clock_);
  RoutingPeer peer = PeerOf(ad_);
  const std::string key(64, 'b');

  // Built through the real mapping, so that the back-off client judges the same DHTPeerError it
  // would get from DHTPeerClient.
  inner->next = MapDHTPeerForwardError(Problem(0, "target_unreachable").err.value()).ToError();
  EXPECT_FALSE(client.FindNode(kBG, peer, key, 20));
  auto held = client.FindNode(kBG, peer, key, 20);
  ASSERT_FALSE(held);
  EXPECT_EQ(inner->calls, 1);  // not called again
  EXPECT_EQ(PE(held.error()).code, "peer_backoff");
  // The first failure holds the peer for one second, and since the clock has not moved, the whole
  // second is still left.
  EXPECT_EQ(PE(held.error()).retryAfter, std::chrono::seconds(1));
  EXPECT_EQ(health->FailureCount(peer.nodeID, peer.seq), 1);  // the refusal does not extend it

  // A newer advertisement of the peer is allowed at once.
  RoutingPeer newer = peer;
  // The back-off is looked up by node id and sequence number together, so the failure recorded at
  // seq 5 does not hold the peer at seq 6.
  newer.seq += 1;
  inner->next.reset();
  EXPECT_TRUE(client.FindNode(kBG, newer, key, 20));

  // A 409 answer means the peer is reachable: its back-off entry goes.
  inner->next = MapDHTPeerForwardError(Problem(0, "target_unreachable").err.value()).ToError();
  EXPECT_FALSE(client.StoreRecord(kBG, newer, RouteRecord()));
  EXPECT_FALSE(health->Allow(newer.nodeID, newer.seq, At(kNow)).allowed);
  // Moves two seconds on, past the hold of the last failure. Otherwise the next call would be held
  // and the scripted 409 would never be reached.
  clock_->Advance(2000);
  inner->next = MapDHTPeerForwardError(Problem(409, "dht_record_stale").err.value()).ToError();
  EXPECT_FALSE(client.StoreRecord(kBG, newer, RouteRecord()));
  EXPECT_TRUE(health->Allow(newer.nodeID, newer.seq, At(kNow + 2000)).allowed);
  EXPECT_EQ(health->FailureCount(newer.nodeID, newer.seq), 0);
  // So does a 503 saying its storage share for this relay is full.
  inner->next = MapDHTPeerForwardError(Problem(0, "target_unreachable").err.value()).ToError();
  EXPECT_FALSE(client.StoreRecord(kBG, newer, RouteRecord()));
  // Again moves past the hold, so that the 503 comes from the inner client and not from a local
  // refusal.
  clock_->Advance(4000);
  inner->next = MapDHTPeerForwardError(Problem(503, "dht_storage_full").err.value()).ToError();
  EXPECT_FALSE(client.StoreRecord(kBG, newer, RouteRecord()));
  EXPECT_EQ(health->FailureCount(newer.nodeID, newer.seq), 0);

  // A cancelled call does not put the peer into back-off.
  inner->next = base::Error(base::ErrCanceled).Wrap("find node");
  EXPECT_FALSE(client.FindNode(kBG, newer, key, 20));
  EXPECT_TRUE(health->Allow(newer.nodeID, newer.seq, At(kNow + 2000)).allowed);
}

TEST_F(PeerClientTest, PacerSpendsEachBudgetInOrder) {
  using std::chrono::milliseconds;
  using Wait = std::optional<DHTPeerPacer::Steady::duration>;
  // At 2 tokens a second one token takes 500 ms, and the burst is 3. Every expected wait below
  // follows from these two numbers.
  DHTPeerPacer pacer({clock_, 2, 3});
  const auto forever = DHTPeerPacer::Steady::duration::max();
  const std::string b(64, 'b'), c(64, 'c');

  // The burst at once, then one token every half second, reserved ahead.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pacer.Reserve("find-node", b, forever), Wait(milliseconds(0))) << i;
  // The burst is spent, so this call takes the balance to -1 and waits 500 ms. The next takes it
  // to -2 and waits 1000 ms.
  EXPECT_EQ(pacer.Reserve("find-node", b, forever), Wait(milliseconds(500)));
  EXPECT_EQ(pacer.Reserve("find-node", b, forever), Wait(milliseconds(1000)));
  // Beyond the caller's limit: refused, and nothing is taken.
  EXPECT_EQ(pacer.Reserve("find-node", b, milliseconds(1499)), std::nullopt);
  // Still 1500 ms, which shows that the refused attempt took nothing; had it taken a token, this
  // wait would be 2000 ms. A wait equal to the limit is accepted.
  EXPECT_EQ(pacer.Reserve("find-node", b, milliseconds(1500)), Wait(milliseconds(1500)));
  // Every operation and peer has a budget of its own.
  EXPECT_EQ(pacer.Reserve("store-record", b, forever), Wait(milliseconds(0)));
  // Six tokens of find-node at b are reserved by now, yet another operation at b and the same
  // operation at c start with a full burst.
  EXPECT_EQ(pacer.Reserve("find-node", c, forever), Wait(milliseconds(0)));

  // Idle time refills up to the burst, no further.
  clock_->Advance(60'000);
  // The balance was -3 and 60 seconds would add 120 tokens, but it stops at 3: three calls go at
  // once and the fourth waits 500 ms again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pacer.Reserve("find-node", b, forever), Wait(milliseconds(0))) << i;
  EXPECT_EQ(pacer.Reserve("find-node", b, forever), Wait(milliseconds(500)));

  // A 429 empties the bucket and holds it for the time asked, at least one
  // token's time.
  clock_->Advance(60'000);
  // The bucket is full again after the idle minute, so the 3000 ms can only come from the refusal.
  // The first token is due when the hold ends, not one refill later.
  pacer.Refused("store-record", b, std::chrono::seconds(3));
  EXPECT_EQ(pacer.Reserve("store-record", b, forever), Wait(milliseconds(3000)));
  // A refusal without a Retry-After is raised to one token's time, 500 ms at this rate.
  pacer.Refused("find-node", c, {});
  EXPECT_EQ(pacer.Reserve("find-node", c, forever), Wait(milliseconds(500)));

  // The defaults stay a little inside what a peer grants.
  DHTPeerPacer standard({clock_});
  // Rate and burst were left at zero and take their defaults; the burst is 40 less the reserve of
  // 2.
  EXPECT_EQ(standard.rate(), 2);
  EXPECT_EQ(standard.burst(), 38);
}

TEST_F(PeerClientTest, BackoffClientWaitsForTokensAndRetriesA429Once) {
  auto inner = std::make_shared<ScriptedClient>();
  auto health = std::make_shared<transport::MeshPeerBackoffTracker>();
  // A burst of 1 makes the second call in a row wait, so pacing shows after two calls.
  auto pacer = std::make_shared<DHTPeerPacer>(DHTPeerPacerOptions{clock_, 2, 1});
  std::vector<std::chrono::nanoseconds> waits;
  DHTPeerPaceWait wait = [&](const base::Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    // Advances the fake clock by the wait instead of sleeping, so the token really is due when the
    // client goes on. The clock counts in milliseconds, hence the cast.
    clock_->Advance(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return true;
  };
  BackoffDHTPeerClient client(inner, health, clock_, pacer, wait);
  RoutingPeer peer = PeerOf(ad_);
  const std::string key(64, 'b');
  const auto tooMany = [&](std::chrono::nanoseconds retry) {
    return MapDHTPeerForwardError(Problem(429, "rate_limited", retry).err.value()).ToError();
  };

  // The second call waits for its token instead of being sent early.
  EXPECT_TRUE(client.FindNode(kBG, peer, key, 20));
  EXPECT_TRUE(client.FindNode(kBG, peer, key, 20));
  // Only one wait is recorded for two calls: a token due at once does not go through the wait
  // function at all.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500)}));

  // A 429 is sent once more after its Retry-After; the answer that follows
  // is the call's, and the peer is not put into back-off.
  waits.clear();
  inner->calls = 0;
  // Gives the buckets time to refill, so the two-second wait checked below belongs to the retry
  // and not to the first attempt.
  clock_->Advance(10'000);
  inner->script = {tooMany(std::chrono::seconds(2)), std::nullopt};
  EXPECT_TRUE(client.StoreRecord(kBG, peer, RouteRecord()));
  EXPECT_EQ(inner->calls, 2);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)}));
  EXPECT_EQ(health->FailureCount(peer.nodeID, peer.seq), 0);

  // Refused twice: the 429 stands and feeds the back-off as before.
  clock_->Advance(10'000);
  inner->calls = 0;
  // Two refusals and no third outcome. The count of 2 shows that the retry happens once, and the
  // failure count of 1 shows that only the final outcome is recorded, not each attempt.
  inner->script = {tooMany(std::chrono::seconds(1)), tooMany(std::chrono::seconds(1))};
  auto refused = client.StoreRecord(kBG, peer, RouteRecord());
  ASSERT_FALSE(refused);
  EXPECT_EQ(PE(refused.error()).httpStatus, 429);
  EXPECT_EQ(inner->calls, 2);
  EXPECT_EQ(health->FailureCount(peer.nodeID, peer.seq), 1);

  // A token not due before the caller's deadline: held here at once, as a
  // back-off hold that says nothing about the peer.
  RoutingPeer other = peer;
  // A new node id has its own bucket and no back-off entry, so the failure just recorded for
  // `peer` cannot be what holds these calls.
  other.nodeID = std::string(64, 'e');
  inner->calls = 0;
  EXPECT_TRUE(client.FindNode(kBG, other, key, 20));
  // The first call spent the only token and the next is due in 500 ms, beyond the 100 ms deadline.
  // The call is refused without waiting, and the inner client still counts one call.
  auto held = client.FindNode(kBG.WithTimeout(std::chrono::milliseconds(100)), other, key, 20);
  ASSERT_FALSE(held);
  EXPECT_EQ(PE(held.error()).code, "peer_backoff");
  EXPECT_EQ(inner->calls, 1);
  EXPECT_EQ(health->FailureCount(other.nodeID, other.seq), 0);
  // Without a deadline a call waits kDHTPeerPaceWaitLimit at most.
  pacer->Refused("find-node", other.nodeID, kDHTPeerPaceWaitLimit + std::chrono::seconds(1));
  auto beyond = client.FindNode(kBG, other, key, 20);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(PE(beyond.error()).code, "peer_backoff");
  EXPECT_EQ(inner->calls, 1);
}

}  // namespace
}  // namespace qel::mesh::dht
