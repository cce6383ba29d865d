/*
 * Drives GroupHomeDeliveryDispatcher against in-memory doubles for its outbox, route lookups,
 * target resolver and network client, on a fake clock that starts at kNow. Fixture owns the
 * doubles and builds the dispatcher; a test scripts their answers, calls the dispatcher, then
 * reads what they recorded. A remote delivery goes through target checks, a GET for the transport
 * key and a POST of the sealed batch, and ends in a receipt or a retry; a batch for the local node
 * goes straight to the acceptor. Route lookups run in the background, so WaitForRouteRefreshes has
 * to come before checks on lookup counts.
 */
#include "qel/groupv2/delivery/home_delivery_dispatcher.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "qel/groupv2/delivery/delivery_testing.hpp"
#include "qel/groupv2/home/home_testing.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/mesh/delivery/mailbox_route.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/record_reader.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2 {
namespace {

using namespace std::chrono_literals;
using namespace hometest;
using testing::JSONAnswer;
using testing::MapResolver;
using testing::ProblemAnswer;
using testing::ScriptedClient;

// One RecordPlanningResult call as the outbox received it. next is an absolute time in Unix
// milliseconds, so tests subtract kNow to get the delay.
struct PlanningRecord {
  std::string groupID;
  uint64_t groupSeq = 0;
  bool retry = false;
  std::string code;
  int64_t next = 0;
};
// One RetryClaimedDelivery call, with next absolute as in PlanningRecord. The row's identifiers
// are not kept, so a test reading this should work on one item at a time.
struct RetryRecord {
  std::string code;
  int64_t next = 0;
};

// Hands out no deliveries and records what the dispatcher asks of it; a test that needs a delivery
// passes its own item to ProcessClaimed or Deliver. The scripted fields (candidates, plans,
// unchanged, freshPages, claimErr) are written by tests without taking mu, so they must be filled
// before the dispatcher starts to work.
class FakeOutbox final : public GroupHomeDeliveryOutbox {
 public:
  base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimDeliveryOutbox(const base::Context&, mesh::MeshTime,
                                                                        std::chrono::nanoseconds, int,
                                                                        const std::vector<std::string>&, int) override {
    std::lock_guard lock(mu);
    ++generalClaims;
    // Only the first claim fails. claimErr stays set, but later claims return an empty list, which
    // lets a test see whether the claim cycle carries on after an error.
    if (generalClaims == 1 && claimErr) return base::Fail(*claimErr);
    return std::vector<HomeDeliveryOutboxItem>{};
  }
  base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimLocalDeliveryOutbox(const base::Context&, mesh::MeshTime,
                                                                             std::chrono::nanoseconds, int,
                                                                             std::string_view) override {
    return std::vector<HomeDeliveryOutboxItem>{};
  }
  base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimFreshDeliveryOutbox(const base::Context&, mesh::MeshTime,
                                                                             std::chrono::nanoseconds, int,
                                                                             const std::vector<std::string>&) override {
    return std::vector<HomeDeliveryOutboxItem>{};
  }
  base::Result<int64_t> HandBackDeliveryLeases(const base::Context&, mesh::MeshTime) override { return int64_t{0}; }
  base::Result<int64_t> TakeBackDeliveryLeases(const base::Context&, mesh::MeshTime) override { return int64_t{0}; }
  // A fresh listing takes the next size from freshPages and returns that many copies of one
  // candidate: {2, 2, 1, 0} gives four fresh listings of 2, 2, 1 and 0 entries. Other listings
  // return candidates, which is not used up, so a repeated listing sees the same page again.
  base::Result<std::vector<HomeDeliveryPlanningCandidate>> ListApplicationsForPlanningLane(const base::Context&,
                                                                                           mesh::MeshTime, int,
                                                                                           bool fresh) override {
    std::lock_guard lock(mu);
    lanesListed.push_back(fresh);
    if (fresh && !freshPages.empty()) {
      const size_t n = freshPages.front();
      // Removed under the same lock as the read, so no two listings get the same page, and an
      // empty freshPages means that the whole script has been handed out.
      freshPages.erase(freshPages.begin());
      return std::vector<HomeDeliveryPlanningCandidate>(n, HomeDeliveryPlanningCandidate{"g", 1, 0});
    }
    return fresh && !freshPages.empty() ? std::vector<HomeDeliveryPlanningCandidate>{} : candidates;
  }
  base::Result<HomeDeliveryPlan> Plan(const base::Context&, std::string_view, uint64_t seq, mesh::MeshTime) override {
    std::lock_guard lock(mu);
    // Noted before the result is looked up, so a message whose plan fails is in plansRun too.
    plansRun.push_back(seq);
    if (auto it = plans.find(seq); it != plans.end()) return it->second;
    // A message without a scripted entry gets an empty plan, which names no owner with a problem.
    // The dispatcher records that as a clean result with no code, as message 6 of the planning
    // test shows.
    return HomeDeliveryPlan{};
  }
  base::Status RecordPlanningResult(const base::Context&, std::string_view g, uint64_t seq, bool retry,
                                    std::string_view code, mesh::MeshTime next, mesh::MeshTime) override {
    std::lock_guard lock(mu);
    planning.push_back({std::string(g), seq, retry, std::string(code), base::UnixMilli(next)});
    return base::Ok();
  }
  base::Status SchedulePlanningNow(const base::Context&, std::string_view, uint64_t seq, mesh::MeshTime) override {
    std::lock_guard lock(mu);
    plannedNow.push_back(seq);
    return base::Ok();
  }
  base::Status ScheduleOwnerPlanningNow(const base::Context&, std::string_view owner, mesh::MeshTime) override {
    std::lock_guard lock(mu);
    ownersWoken.emplace_back(owner);
    return base::Ok();
  }
  base::Result<int64_t> RetryReachableInbox(const base::Context&, std::string_view node, mesh::MeshTime) override {
    std::lock_guard lock(mu);
    reachable.emplace_back(node);
    return int64_t{1};
  }
  // The question is noted even when the answer is false. False sends the dispatcher on to a full
  // Plan, while true ends the work on that message, and the time of its next look is kept in
  // unchangedNext instead of planning.
  base::Result<bool> RecordUnchangedPlan(const base::Context&, std::string_view, uint64_t seq, mesh::MeshTime next,
                                         mesh::MeshTime) override {
    std::lock_guard lock(mu);
    unchangedAsked.push_back(seq);
    if (!unchanged.contains(seq)) return false;
    unchangedNext[seq] = base::UnixMilli(next);
    return true;
  }
  base::Status RetryClaimedDelivery(const base::Context&, std::string_view, std::string_view, std::string_view code,
                                    mesh::MeshTime next, mesh::MeshTime) override {
    std::lock_guard lock(mu);
    retries.push_back({std::string(code), base::UnixMilli(next)});
    return base::Ok();
  }
  base::Result<HomeDeliveryBatchState> MarkBatchDurable(const base::Context&, const GroupInboxDurableReceipt& r,
                                                        mesh::MeshTime) override {
    std::lock_guard lock(mu);
    durable.push_back(r);
    return HomeDeliveryBatchState::kDurable;
  }

  // Held by the overrides that touch the fields below. It is not recursive, so a test must let go
  // of it before calling a helper or dispatcher method that reaches the outbox again.
  std::mutex mu;
  std::vector<HomeDeliveryPlanningCandidate> candidates;
  // Keyed by groupSeq alone, as the group id passed to Plan is ignored. Candidates from two groups
  // with the same number would share an entry.
  std::map<uint64_t, base::Result<HomeDeliveryPlan>> plans;
  std::vector<uint64_t> plansRun;
  std::vector<std::string> reachable;  // Inboxes whose rows were made due
  std::set<uint64_t> unchanged;        // messages whose routes stayed as they were planned
  std::vector<uint64_t> unchangedAsked;
  std::map<uint64_t, int64_t> unchangedNext;
  std::vector<bool> lanesListed;
  std::vector<size_t> freshPages;
  std::optional<base::Error> claimErr;
  int generalClaims = 0;
  std::vector<PlanningRecord> planning;
  std::vector<uint64_t> plannedNow;
  std::vector<std::string> ownersWoken;
  std::vector<RetryRecord> retries;
  std::vector<GroupInboxDurableReceipt> durable;
};

// Counts lookups per key; a set gate holds every lookup until opened.
class FakeRefresher final : public GroupRouteRefresher {
 public:
  // Counts the lookup before waiting at the gate, so Calls and Running include lookups that are
  // still held. The wait gives up mu while it sleeps, which lets several lookups stand here
  // together and lets the test read the counters meanwhile.
  base::Result<mesh::dht::DHTRecordRead> Refresh(const base::Context&, std::string_view, std::string_view key,
                                                 mesh::MeshTime) override {
    std::unique_lock lock(mu);
    ++calls[std::string(key)];
    ++running;
    cv.wait(lock, [&] { return !held; });
    --running;
    mesh::dht::DHTRecordRead read;
    // Each lookup finds a record with the same value hash. The first one for a route counts as a
    // change to the dispatcher, which then wakes the planning of that route's owner.
    read.found = true;
    read.set.current = mesh::dht::DHTRecord{};
    read.set.current->valueHash = "new-hash";
    return read;
  }
  // Changes held under the lock, so a lookup about to wait can't miss the wake-up. All waiters
  // leave, and later lookups pass straight through until held is set again.
  void Open() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  // Indexing adds a zero entry for a key that was never looked up, so such a key reads as 0.
  int Calls(const std::string& key) {
    std::lock_guard lock(mu);
    return calls[key];
  }
  int Running() {
    std::lock_guard lock(mu);
    return running;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> calls;
  int running = 0;
  bool held = false;
};

// Fails each identity fetch. A target that the resolver doesn't know then ends in
// target_identity_unavailable, so a test that wants a remote delivery to get further has to put an
// advertisement in resolver->ads.
class NoIdentity final : public mesh::transport::RelayIdentityVerifier {
 public:
  base::Result<mesh::RelayAdvertisement> Fetch(const base::Context&, std::string_view, std::string_view,
                                               std::string_view) const override {
    return base::Fail("identity route unreachable");
  }
};

// Valid from an hour before kNow until a day after it, which covers the times the tests use.
// Signing with another identity gives an advertisement that doesn't fit the item's target key, and
// groupInbox = false takes away just the capability a delivery asks for, so each check can be
// failed alone.
mesh::RelayAdvertisement InboxAd(const unsea::SigningIdentity& inbox, bool groupInbox = true) {
  mesh::RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {{"https://inbox.example", "", 10}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = true;
  p.capabilities.groupInbox = groupInbox;
  p.capabilities.protocols = {std::string(mesh::kMeshProtocolV1)};
  p.seq = 1;
  p.issuedAt = kNow - kHour;
  p.expiresAt = kNow + kDay;
  return mesh::NewRelayAdvertisement(inbox, p).value();
}

// The client's callback and the dispatcher's error handler both hold this pointer. A Fixture must
// therefore stay where it was made and outlive the dispatcher; tests declare it first, so it is
// destroyed last.
struct Fixture {
  unsea::SigningIdentity home = controltest::FixedHome();
  unsea::SigningIdentity inbox = FixedInbox();
  unsea::SigningIdentity owner = controltest::FixedOwner();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kNow);
  std::shared_ptr<FakeOutbox> outbox = std::make_shared<FakeOutbox>();
  std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
  std::shared_ptr<FakeRefresher> refresher = std::make_shared<FakeRefresher>();
  // Read by the client at the time of each call, so a test may replace it even after Make has
  // handed the client over. Unless replaced, it fails each call as unreachable, with status 0.
  std::function<mesh::transport::AuthenticatedJSONOutcome(const testing::ClientCall&)> answer = [](const auto&) {
    return ProblemAnswer("target_unreachable", 0);
  };
  std::shared_ptr<ScriptedClient> client =
      std::make_shared<ScriptedClient>([this](const testing::ClientCall& c) { return answer(c); });
  std::vector<std::string> errors;
  std::mutex errorsMu;

  // Sets clock, advertisementPolicy and onError over anything the caller passed; the other options
  // are kept, and routeRefresh is filled in only when empty. Errors are gathered under errorsMu
  // because the running dispatcher may report them from its own threads.
  std::shared_ptr<GroupHomeDeliveryDispatcher> Make(GroupHomeDeliveryDispatcherOptions o = {}) {
    o.clock = clock;
    o.advertisementPolicy = mesh::dht::dhttest::TestPolicy();
    if (!o.routeRefresh) o.routeRefresh = refresher;
    o.onError = [this](const base::Error& e) {
      std::lock_guard lock(errorsMu);
      errors.push_back(e.Text());
    };
    return GroupHomeDeliveryDispatcher::Create(outbox, resolver, std::make_shared<NoIdentity>(), client, std::move(o))
        .value();
  }

  // Builds a claimed row around a properly made batch. The batch id is computed from the batch,
  // since a receipt must name the same one, and the target's node id and server key both come from
  // inbox so that they agree. attempt starts at 1 for a first try, and expiresAt ends up limiting
  // how late a retry may be set.
  HomeDeliveryOutboxItem Item(int attempt, int64_t expiresAt = kNow + kDay) {
    const auto device = FixedDevice();
    auto envelope = Application(owner, device, "mls-application-message", kNow - kMinute, expiresAt);
    auto batch =
        NewGroupDeliveryBatch(home, BatchPayload(envelope, Credential(owner, device), inbox.NodeID(), owner)).value();
    HomeDeliveryOutboxItem item;
    item.batch.batchID = GroupDeliveryBatchID(batch).value();
    item.batch.batch = batch;
    item.batch.recipientCount = 1;
    item.targetInboxNodeID = inbox.NodeID();
    item.targetInboxServerPub = inbox.ServerPub();
    item.targetInboxBaseURL = "https://inbox.example";
    item.attemptCount = attempt;
    item.leaseToken = "lease";
    return item;
  }
};

// Each refused call departs from otherwise valid arguments in one place, so the error can come
// only from there. A local node id given without its server key, routes and Inbox is refused and
// not just ignored.
TEST(GroupHomeDeliveryDispatcher, ConstructionRefusesOversizedSettingsAndPartialLocalInbox) {
  Fixture f;
  auto make = [&](GroupHomeDeliveryDispatcherOptions o) {
    return GroupHomeDeliveryDispatcher::Create(f.outbox, f.resolver, std::make_shared<NoIdentity>(), f.client,
                                               std::move(o));
  };
  EXPECT_EQ(make({.leaseDuration = 16min}).error().Text(),
            "Group Home delivery dispatcher lease exceeds the store boundary");
  EXPECT_EQ(make({.claimLimit = 101}).error().Text(),
            "Group Home delivery dispatcher claim limit exceeds the store boundary");
  EXPECT_EQ(make({.planningLimit = 101}).error().Text(),
            "Group Home delivery dispatcher planning limit exceeds the store boundary");
  EXPECT_EQ(make({.localNodeID = f.inbox.NodeID()}).error().Text(),
            "Group Home local Inbox delivery requires a complete local identity and stores");
  EXPECT_EQ(make({}).value()->maxConcurrent(), 4);
  // The claim limit also bounds concurrency: four deliveries at once were asked for, but with two
  // rows per claim the dispatcher settles on two.
  EXPECT_EQ(make({.claimLimit = 2, .maxConcurrent = 4}).value()->maxConcurrent(), 2);
  EXPECT_EQ(GroupHomeDeliveryDispatcher::Create(f.outbox, f.resolver, nullptr, f.client, {}).error().Text(),
            "Group Home delivery dispatcher requires relay identity resolution");
}

// Plans one page of twelve messages and checks what is recorded for each. The delay is one second,
// doubled per earlier failure, within bounds that depend on the outcome. A count of 12 would give
// 4,096 s and stops at 512 s. For a plan that names owners without a route, a count of 0 gives 2 s
// instead of 1, and a count of 7 gives 60 s instead of 128. A message with nothing to retry is
// looked at again after 60 s.
TEST(GroupHomeDeliveryDispatcher, PlanningBacksOffByOutcomeAndAttemptCount) {
  Fixture f;
  const std::string other = controltest::FixedAdmin().ServerPub();
  const std::string disputed = IdentityOfByte(0x61).ServerPub();
  // groupSeq: what Plan does; attempt count: how often it failed before;
  // planned: an outcome is on record already.
  f.outbox->candidates = {{"g", 1, 0}, {"g", 2, 12},       {"g", 3, 0},        {"g", 4, 3},
                          {"g", 5, 7}, {"g", 6, 4},        {"g", 7, 0},        {"g", 8, 2},
                          {"g", 9, 0}, {"g", 10, 0, true}, {"g", 11, 0, true}, {"g", 12, 1, true}};
  f.outbox->plans.emplace(1, base::Fail(base::Error(ErrDeliveryRouteConflict).Wrap("plan")));
  f.outbox->plans.emplace(2, base::Fail(base::Error("database went away")));
  // Judging by the codes expected below, the plan's second list holds owners whose route is
  // unresolved, the third those in conflict and the fourth those over the device limit. A plan can
  // be returned successfully and still lead to a retry because of these lists.
  f.outbox->plans.emplace(3, HomeDeliveryPlan{{}, {f.owner.ServerPub()}});
  f.outbox->plans.emplace(4, HomeDeliveryPlan{{}, {f.owner.ServerPub()}});
  f.outbox->plans.emplace(5, HomeDeliveryPlan{{}, {other}});
  f.outbox->plans.emplace(7, base::Fail(base::Error(ErrDeliveryRouteUnresolved).Wrap("plan")));
  // One owner's route conflict holds that owner only; it outranks the
  // owners that merely have no route yet.
  f.outbox->plans.emplace(8, HomeDeliveryPlan{{}, {other}, {disputed}});
  f.outbox->plans.emplace(9, HomeDeliveryPlan{{}, {}, {}, {f.owner.ServerPub()}});
  // 10: its routes are as planned, so it is not planned again.
  f.outbox->unchanged = {10, 12};
  auto d = f.Make();
  auto pass = d->PlanApplicationsInLane(base::Context::Background(), base::FromUnixMilli(kNow), "retry");
  d->WaitForRouteRefreshes();

  // All twelve are dealt with although the plans of 1, 2 and 7 fail: their errors are joined in
  // page order, one per line, and the page goes on. Owners with a problem inside a returned plan,
  // as in 3, 4, 5 and 8, lead to a retry but are no error of the pass.
  EXPECT_EQ(pass.listed, 12);
  ASSERT_TRUE(pass.err);
  EXPECT_EQ(pass.err->Text(),
            "plan Group Home application g/1: plan: Group V2 delivery route has conflicting highest-version records\n"
            "plan Group Home application g/2: database went away\n"
            "plan Group Home application g/7: plan: Group V2 delivery route is unresolved");
  // Wrapping and joining must keep the original error findable, so that a caller can test for it
  // without comparing text.
  EXPECT_TRUE(base::Is(*pass.err, ErrDeliveryRouteConflict));
  // Message 10 has no row, because RecordUnchangedPlan already set its next look. Compare 3 and 7,
  // both unresolved with a count of 0: a returned plan that lists the owner waits 2 s, a Plan call
  // that fails waits 1 s.
  const std::vector<std::tuple<uint64_t, bool, std::string, int64_t>> want = {
      {1, true, "route_conflict", 1'000},
      {2, true, "group_planning_failed", 512'000},
      {3, true, "route_unresolved", 2'000},
      {4, true, "route_unresolved", 8'000},
      {5, true, "route_unresolved", 60'000},
      {6, false, "", 60'000},
      {7, true, "route_unresolved", 1'000},
      {8, true, "route_conflict", 4'000},
      {9, false, "recipient_device_limit", 60'000},
      {11, false, "", 60'000},
      {12, false, "", 60'000},
  };
  // A page's messages are planned one after another, in the order listed.
  ASSERT_EQ(f.outbox->planning.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.outbox->planning[i].groupSeq, std::get<0>(want[i]));
    EXPECT_EQ(f.outbox->planning[i].retry, std::get<1>(want[i]));
    EXPECT_EQ(f.outbox->planning[i].code, std::get<2>(want[i]));
    EXPECT_EQ(f.outbox->planning[i].next - kNow, std::get<3>(want[i]));
  }
  // Only a message planned cleanly before is checked for unchanged routes;
  // one in the retry lane is planned in full.
  EXPECT_EQ(f.outbox->unchangedAsked, (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(f.outbox->unchangedNext, (std::map<uint64_t, int64_t>{{10, kNow + 60'000}}));
  EXPECT_EQ(f.outbox->plansRun, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}));
  // The retry lane is listed with fresh = false, and one pass lists it just once.
  EXPECT_EQ(f.outbox->lanesListed, std::vector<bool>{false});
  // Unresolved and conflicting owners start one lookup per route key.
  EXPECT_EQ(f.refresher->Calls(mesh::dht::GroupDeliveryRouteKey(f.owner.ServerPub()).value()), 1);
  EXPECT_EQ(f.refresher->Calls(mesh::dht::GroupDeliveryRouteKey(other).value()), 1);
  EXPECT_EQ(f.refresher->Calls(mesh::dht::GroupDeliveryRouteKey(disputed).value()), 1);
}

// Follows one owner's key through the time limit between lookups, then fills the lookup slots with
// other keys. The parts build on each other: the counts expected later include the lookups made
// earlier.
TEST(GroupHomeDeliveryDispatcher, RouteRefreshesAreLimitedPerKeyAndInNumber) {
  Fixture f;
  auto d = f.Make();
  const auto ctx = base::Context::Background();
  const std::string key = mesh::dht::GroupDeliveryRouteKey(f.owner.ServerPub()).value();

  // The last argument is the time of the request. The dispatcher compares it with earlier lookups
  // of the key, so a request older than the change already found needs no new one.
  ASSERT_TRUE(d->ScheduleGroupDeliveryRouteOwners(ctx, {f.owner.ServerPub()}, base::FromUnixMilli(kNow)));
  d->WaitForRouteRefreshes();
  // The change found pulls the owner's planning forward.
  EXPECT_EQ(f.outbox->ownersWoken, std::vector<std::string>{f.owner.ServerPub()});
  // A request from before that change only wakes the owner's planning.
  ASSERT_TRUE(d->ScheduleGroupDeliveryRouteOwners(ctx, {f.owner.ServerPub()}, base::FromUnixMilli(kNow - 5)));
  d->WaitForRouteRefreshes();
  EXPECT_EQ(f.outbox->ownersWoken.size(), 2u);
  EXPECT_EQ(f.refresher->Calls(key), 1);
  // The clock and the request time move together. At 29,999 ms after the first lookup the key is
  // still held back; one millisecond later, at 30,000, it is looked up a second time.
  f.clock->Advance(29'999);
  ASSERT_TRUE(d->ScheduleGroupDeliveryRouteOwners(ctx, {f.owner.ServerPub()}, base::FromUnixMilli(kNow + 29'999)));
  d->WaitForRouteRefreshes();
  EXPECT_EQ(f.refresher->Calls(key), 1);
  f.clock->Advance(1);
  ASSERT_TRUE(d->ScheduleGroupDeliveryRouteOwners(ctx, {f.owner.ServerPub()}, base::FromUnixMilli(kNow + 30'000)));
  d->WaitForRouteRefreshes();
  EXPECT_EQ(f.refresher->Calls(key), 2);

  // Four lookups held open fill every slot: a fifth key is neither refreshed nor queued.
  f.refresher->held = true;
  std::vector<std::string> owners;
  // Gives five new keys, from bytes 0x7a to 0x7e. None was looked up before, so the 30-second
  // limit can't be what holds the last one back.
  for (int i = 10; i < 15; ++i) owners.push_back(IdentityOfByte(static_cast<uint8_t>(0x70 + i)).ServerPub());
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(d->ScheduleGroupDeliveryRouteOwners(ctx, {owners[i]}, base::FromUnixMilli(kNow)));
  // Lookups start on other threads. Waiting until four stand at the gate makes sure that the slots
  // are really taken when the fifth key arrives.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.refresher->Running() == 4; }));
  // The call succeeds even though its key is dropped: having no free slot is not reported as an
  // error, so a caller can't tell from the status that a lookup was started.
  ASSERT_TRUE(d->ScheduleGroupDeliveryRouteOwners(ctx, {owners[4]}, base::FromUnixMilli(kNow)));
  f.refresher->Open();
  d->WaitForRouteRefreshes();
  EXPECT_EQ(f.refresher->Calls(mesh::dht::GroupDeliveryRouteKey(owners[4]).value()), 0);

  // An owner that is not a key fails the whole call before any lookup.
  const int before = f.refresher->Calls(key);
  EXPECT_FALSE(
      d->ScheduleGroupDeliveryRouteOwners(ctx, {"not-a-key", f.owner.ServerPub()}, base::FromUnixMilli(kNow + 90'000)));
  d->WaitForRouteRefreshes();
  EXPECT_EQ(f.refresher->Calls(key), before);
}

// The delay doubles from one second at attempt 1, so attempt 4 waits 8 s and attempt 10 waits 512
// s. A longer delay asked for by the peer wins: 30 s over the 2 s of attempt 2. The batch's expiry
// caps the result: attempt 7 would wait 64 s, but the batch ends after 10 s. Planning counts
// earlier failures from 0, while deliveries count attempts from 1, so both begin at one second.
TEST(GroupHomeDeliveryDispatcher, FailedDeliveryRetriesByAttemptPeerDelayAndBatchExpiry) {
  struct Case {
    int attempt;
    // The delay that the peer's answer asks for; zero means it asked for none.
    std::chrono::nanoseconds peer;
    int64_t expiresIn;
    int64_t wantDelay;
    // Whether this failure also looks up the recipient's route again. Of the attempts tried here,
    // 1, 2 and 4 do, while 3, 7 and 10 do not.
    bool refresh;
    // Whether the message is planned again at once, which among these cases happens for the first
    // attempt alone.
    bool replan;
  };
  const std::vector<Case> cases = {
      {1, 0s, kDay, 1'000, true, true},  {2, 30s, kDay, 30'000, true, false},   {3, 0s, kDay, 4'000, false, false},
      {4, 0s, kDay, 8'000, true, false}, {10, 0s, kDay, 512'000, false, false}, {7, 0s, 10'000, 10'000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    Fixture f;
    f.resolver->ads[f.inbox.NodeID()] = InboxAd(f.inbox);
    f.answer = [&](const testing::ClientCall&) { return ProblemAnswer("target_unreachable", 0, c.peer); };
    auto d = f.Make();
    ASSERT_TRUE(d->ProcessClaimed(base::Context::Background(), base::FromUnixMilli(kNow),
                                  f.Item(c.attempt, kNow + c.expiresIn)));
    d->WaitForRouteRefreshes();
    ASSERT_EQ(f.outbox->retries.size(), 1u);
    EXPECT_EQ(f.outbox->retries[0].code, "target_unreachable");
    EXPECT_EQ(f.outbox->retries[0].next - kNow, c.wantDelay);
    const std::string key = mesh::dht::GroupDeliveryRouteKey(f.owner.ServerPub()).value();
    EXPECT_EQ(f.refresher->Calls(key), c.refresh ? 1 : 0);
    EXPECT_EQ(f.outbox->plannedNow.size(), c.replan ? 1u : 0u);
    // The failed call was the transport-key fetch: nothing was posted.
    ASSERT_EQ(f.client->Calls().size(), 1u);
    EXPECT_EQ(f.client->Calls()[0].path, "/api/mesh/v1/groups/inbox-transport-key?nodeId=" + f.inbox.NodeID());
  }
}

// Each case gets one check further than the one before: the resolver's answer, the identity, the
// key, then the capability. An unreached client shows that a bad target is turned away before its
// transport key is even asked for.
TEST(GroupHomeDeliveryDispatcher, TargetChecksGiveTheirCodesBeforeAnyCall) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"resolver fails", [](Fixture& f) { f.resolver->fail = base::Error("catalog down"); },
       "target_resolution_failed"},
      {"unknown and unreachable identity", [](Fixture&) {}, "target_identity_unavailable"},
      {"another relay's key",
       [](Fixture& f) { f.resolver->ads[f.inbox.NodeID()] = InboxAd(controltest::FixedAdmin()); },
       "target_identity_mismatch"},
      {"no groupInbox", [](Fixture& f) { f.resolver->ads[f.inbox.NodeID()] = InboxAd(f.inbox, false); },
       "target_capability_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    auto d = f.Make();
    // Deliver returns the outcome itself, so the code is read from there and not from a retry
    // recorded in the outbox.
    auto out = d->Deliver(base::Context::Background(), base::FromUnixMilli(kNow), f.Item(1));
    EXPECT_FALSE(out.receipt);
    EXPECT_EQ(out.code, c.code);
    EXPECT_TRUE(f.client->Calls().empty());
  }
}

// Copies the batch id and home node from the item and leaves the signer and the expiry to the
// caller, so a test can make a receipt that is wrong in exactly one respect. The recipient count
// of 1 has to match the one set in Item.
GroupInboxDurableReceipt ReceiptFor(const unsea::SigningIdentity& signer, const HomeDeliveryOutboxItem& item,
                                    int64_t expiresAt) {
  GroupInboxDurableReceiptPayload p;
  p.batchId = item.batch.batchID;
  p.homeNodeId = item.batch.batch.homeNodeId;
  p.recipientCount = 1;
  p.durableAt = kNow;
  p.expiresAt = expiresAt;
  return NewGroupInboxDurableReceipt(signer, p).value();
}

// An Inbox relay answering the transport-key fetch with its current key
// (keys[fetch], the last one once they run out) and every post with `post`.
struct ScriptedInbox {
  // Needs at least one key: Serve computes keys.size() - 1, which wraps around for an empty list
  // and would let it index past the end.
  std::vector<GroupInboxTransportKey> keys;
  std::function<mesh::transport::AuthenticatedJSONOutcome(int post)> post;
  int fetches = 0, posts = 0;
};

// Makes the Inbox known to the resolver and routes the client's calls to the script. The script is
// held by reference, so it must outlive the deliveries, and a test can read its counters or still
// set post afterwards; the advertisement is copied.
void Serve(Fixture& f, ScriptedInbox& inbox) {
  const auto ad = InboxAd(f.inbox);
  f.resolver->ads[f.inbox.NodeID()] = ad;
  f.answer = [&inbox, ad](const testing::ClientCall& c) {
    if (c.method == "GET") {
      // The count is read before it goes up, so with two keys the fetches 0, 1 and 2 get keys 0, 1
      // and 1.
      const size_t i = std::min<size_t>(inbox.fetches++, inbox.keys.size() - 1);
      return JSONAnswer(base::EncodeJSON(inbox.keys[i]).value(), ad);
    }
    // post receives a zero-based number, so a script can refuse the first post and accept the
    // second.
    return inbox.post(inbox.posts++);
  };
}

// A receipt ends the delivery only if its signer is the target Inbox and its expiry equals the
// batch's to the millisecond. Any of the wrong ones here leaves the row waiting as
// target_response_invalid, with nothing marked durable.
TEST(GroupHomeDeliveryDispatcher, RemoteDeliveryStoresOnlyAReceiptThatMatchesTheQueuedBatch) {
  struct Case {
    std::string name;
    std::function<GroupInboxDurableReceipt(Fixture&, const HomeDeliveryOutboxItem&)> receipt;
    bool durable;
  };
  const std::vector<Case> cases = {
      {"matching", [](Fixture& f, const auto& item) { return ReceiptFor(f.inbox, item, item.batch.batch.expiresAt); },
       true},
      {"other expiry",
       [](Fixture& f, const auto& item) { return ReceiptFor(f.inbox, item, item.batch.batch.expiresAt - 1); }, false},
      {"other Inbox key",
       [](Fixture&, const auto& item) {
         return ReceiptFor(controltest::FixedAdmin(), item, item.batch.batch.expiresAt);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto item = f.Item(1);
    ScriptedInbox inbox{{TransportKey(f.inbox).record}, nullptr};
    // The receipt is made when the post arrives, from the same item that is delivered, so the
    // batch id agrees and only the case's own deviation is left.
    inbox.post = [&](int) { return JSONAnswer(base::EncodeJSON(c.receipt(f, item)).value(), InboxAd(f.inbox)); };
    Serve(f, inbox);
    auto d = f.Make();
    ASSERT_TRUE(d->ProcessClaimed(base::Context::Background(), base::FromUnixMilli(kNow), item));
    d->WaitForRouteRefreshes();
    // One post in the failing cases too: a receipt that doesn't match is left to the retry and not
    // asked for again within the same delivery.
    ASSERT_EQ(inbox.posts, 1);
    const auto calls = f.client->Calls();
    EXPECT_EQ(calls.back().path, "/api/mesh/v1/groups/deliver");
    SealedGroupDeliveryBatch sealed;
    ASSERT_TRUE(base::DecodeJSONStrict(calls.back().body, sealed));
    EXPECT_EQ(sealed.batchId, item.batch.batchID);
    // The sealed batch names the key it was sealed for, which must be the one the Inbox has just
    // handed out.
    EXPECT_EQ(sealed.transportKeyId, inbox.keys[0].keyId);
    if (c.durable) {
      EXPECT_EQ(f.outbox->durable.size(), 1u);
      EXPECT_TRUE(f.outbox->retries.empty());
    } else {
      EXPECT_TRUE(f.outbox->durable.empty());
      ASSERT_EQ(f.outbox->retries.size(), 1u);
      EXPECT_EQ(f.outbox->retries[0].code, "target_response_invalid");
    }
  }
}

TEST(GroupHomeDeliveryDispatcher, TransportKeyIsCachedAndRefetchedOnlyAfterABareConflict) {
  const auto ctx = base::Context::Background();
  {
    // One fetch serves both deliveries.
    Fixture f;
    const auto item = f.Item(1);
    ScriptedInbox inbox{{TransportKey(f.inbox).record}, [&](int) {
                          return JSONAnswer(
                              base::EncodeJSON(ReceiptFor(f.inbox, item, item.batch.batch.expiresAt)).value(),
                              InboxAd(f.inbox));
                        }};
    Serve(f, inbox);
    auto d = f.Make();
    EXPECT_TRUE(d->Deliver(ctx, base::FromUnixMilli(kNow), item).receipt);
    EXPECT_TRUE(d->Deliver(ctx, base::FromUnixMilli(kNow), item).receipt);
    // The second delivery seals with the cached key, so two posts need a single fetch.
    EXPECT_EQ(inbox.fetches, 1);
    EXPECT_EQ(inbox.posts, 2);
  }
  {
    // A bare 409 with the key unchanged: no second post.
    Fixture f;
    ScriptedInbox inbox{{TransportKey(f.inbox).record}, [](int) { return ProblemAnswer("target_conflict", 409); }};
    Serve(f, inbox);
    auto d = f.Make();
    auto out = d->Deliver(ctx, base::FromUnixMilli(kNow), f.Item(1));
    EXPECT_EQ(out.code, "target_conflict");
    // The conflict makes the dispatcher fetch the key again. The script has only one, so the same
    // key comes back; posting again would change nothing, and the conflict stands as the result.
    EXPECT_EQ(inbox.fetches, 2);
    EXPECT_EQ(inbox.posts, 1);
  }
  {
    // A new key after the 409: sealed again and posted once more.
    Fixture f;
    const auto item = f.Item(1);
    // Traced through: fetch 0 gives the first key, post 0 is refused with 409, fetch 1 gives the
    // second key, and post 1 earns the receipt, all within one Deliver call.
    ScriptedInbox inbox{
        {TransportKey(f.inbox).record, TransportKey(f.inbox, kNow - kMinute, 0x67, 2).record}, [&](int post) {
          if (post == 0) return ProblemAnswer("target_conflict", 409);
          return JSONAnswer(base::EncodeJSON(ReceiptFor(f.inbox, item, item.batch.batch.expiresAt)).value(),
                            InboxAd(f.inbox));
        }};
    Serve(f, inbox);
    auto d = f.Make();
    EXPECT_TRUE(d->Deliver(ctx, base::FromUnixMilli(kNow), item).receipt);
    EXPECT_EQ(inbox.posts, 2);
    SealedGroupDeliveryBatch sealed;
    ASSERT_TRUE(base::DecodeJSONStrict(f.client->Calls().back().body, sealed));
    // The last body must name the second key, which shows that the batch was sealed anew and the
    // first body was not just sent again.
    EXPECT_EQ(sealed.transportKeyId, inbox.keys[1].keyId);
  }
}

// Returns a default record read for any key. Local delivery can't be configured without a route
// reader, and the outcomes in the local tests come from the acceptor instead.
class EmptyRoutes final : public mesh::dht::DHTRecordReader {
 public:
  base::Result<mesh::dht::DHTRecordRead> Get(const base::Context&, std::string_view, std::string_view,
                                             mesh::MeshTime) override {
    return mesh::dht::DHTRecordRead{};
  }
};

// Gives back whatever result the test has set, without looking at the batch, so a receipt has to
// be made for the right item beforehand.
class FakeAcceptor final : public GroupInboxBatchAcceptor {
 public:
  base::Result<GroupInboxAcceptResult> AcceptBatch(const base::Context&, const GroupDeliveryBatch&,
                                                   mesh::MeshTime) override {
    ++calls;
    return result;
  }
  base::Result<GroupInboxAcceptResult> result = GroupInboxAcceptResult{};
  int calls = 0;
};

// With the item's target equal to the configured local node, ProcessClaimed hands the batch to the
// acceptor and turns the answer into the same durable or retry record that a remote delivery would
// give.
TEST(GroupHomeDeliveryDispatcher, LocalInboxTakesTheBatchWithoutNetworkOrSealing) {
  struct Case {
    std::string name;
    std::function<base::Result<GroupInboxAcceptResult>(Fixture&, const HomeDeliveryOutboxItem&)> accept;
    std::string code;  // empty: durable
  };
  // Returns a function and not a finished result, because the receipt needs the fixture and the
  // item, which exist only once the loop below runs the case.
  const auto receiptResult = [](GroupInboxAcceptDisposition disposition) {
    return [disposition](Fixture& f, const HomeDeliveryOutboxItem& item) -> base::Result<GroupInboxAcceptResult> {
      GroupInboxAcceptResult r;
      r.disposition = disposition;
      r.receipt = ReceiptFor(f.inbox, item, item.batch.batch.expiresAt);
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"accepted", receiptResult(GroupInboxAcceptDisposition::kAccepted), ""},
      {"already held", receiptResult(GroupInboxAcceptDisposition::kDuplicate), ""},
      {"identity conflict",
       [](Fixture&, const auto&) -> base::Result<GroupInboxAcceptResult> {
         return base::Fail(base::Error(ErrGroupInboxBatchIdentityConflict).Wrap("accept"));
       },
       "target_conflict"},
      // The door checks the recipients' routes and refuses with the route's
      // code.
      {"route stale",
       [](Fixture&, const auto&) -> base::Result<GroupInboxAcceptResult> {
         // The code inside the route error is recorded as it is, without being turned into a
         // general delivery code.
         return base::Fail(
             mesh::delivery::NewMeshMailboxRouteError("route_stale", true, 3, base::Error("older route")));
       },
       "route_stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto item = f.Item(1);
    auto acceptor = std::make_shared<FakeAcceptor>();
    acceptor->result = c.accept(f, item);
    // The four local settings go together, as the dispatcher refuses to be built with only some of
    // them.
    auto d = f.Make({.localNodeID = f.inbox.NodeID(),
                     .localServerPub = f.inbox.ServerPub(),
                     .localDeliveryRoutes = std::make_shared<EmptyRoutes>(),
                     .localInbox = acceptor});
    ASSERT_TRUE(d->ProcessClaimed(base::Context::Background(), base::FromUnixMilli(kNow), item));
    d->WaitForRouteRefreshes();
    EXPECT_TRUE(f.client->Calls().empty());
    // The resolver is not asked either, so the local node is recognised before any target lookup
    // starts.
    EXPECT_EQ(f.resolver->calls, 0);
    if (c.code.empty()) {
      EXPECT_EQ(f.outbox->durable.size(), 1u);
    } else {
      EXPECT_TRUE(f.outbox->durable.empty());
      ASSERT_EQ(f.outbox->retries.size(), 1u);
      EXPECT_EQ(f.outbox->retries[0].code, c.code);
    }
  }
}

// A relay that was out of reach has its waiting rows made due when a call
// of any kind reaches it again; one that answered and refused keeps them.
TEST(GroupHomeDeliveryDispatcher, AnInboxReachedAgainHasItsWaitingRowsMadeDueOnce) {
  Fixture f;
  f.resolver->ads[f.inbox.NodeID()] = InboxAd(f.inbox);
  // The local node is the home here, not the Inbox as in the test before, so the Inbox is a remote
  // peer that can go out of reach.
  auto d = f.Make({.localNodeID = f.home.NodeID(),
                   .localServerPub = f.home.ServerPub(),
                   .localDeliveryRoutes = std::make_shared<EmptyRoutes>(),
                   .localInbox = std::make_shared<FakeAcceptor>()});
  const auto ctx = base::Context::Background();
  const std::string inbox = f.inbox.NodeID();
  auto reached = [&] {
    std::lock_guard lock(f.outbox->mu);
    return f.outbox->reachable.size();
  };
  // The first call after a start may find rows that waited through it.
  d->OnPeerReachable(ctx, inbox);
  d->OnPeerReachable(ctx, inbox);
  d->OnPeerReachable(ctx, f.home.NodeID());
  // Three reports, one call: the first about the Inbox counts, the repeat finds nothing left to
  // do, and the local node is not treated as a peer.
  EXPECT_EQ(reached(), 1u);
  for (const auto& [code, status, again] : std::vector<std::tuple<std::string, int, bool>>{
           {"group_batch_conflict", 409, false}, {"target_unreachable", 0, true}, {"target_timeout", 0, true}}) {
    SCOPED_TRACE(code);
    // code and status are copied into the lambda because f.answer outlives this turn of the loop.
    f.answer = [&, code = code, status = status](const testing::ClientCall&) { return ProblemAnswer(code, status); };
    const size_t before = reached();
    ASSERT_TRUE(d->ProcessClaimed(ctx, base::FromUnixMilli(kNow), f.Item(5)));
    d->OnPeerReachable(ctx, inbox);
    d->OnPeerReachable(ctx, inbox);
    // The total goes from 1 to 1, 2 and 3. The 409 is an answer, so the Inbox counted as reached
    // all along; the two failures with status 0 each allow one more call, which the first report
    // uses up before the second comes.
    EXPECT_EQ(reached(), before + (again ? 1 : 0));
  }
  d->WaitForRouteRefreshes();
}

TEST(GroupHomeDeliveryDispatcher, RunKeepsGoingAfterAFailedClaimAndPlansUntilNothingIsDue) {
  Fixture f;
  f.outbox->claimErr = base::Error("claim Group Home delivery outbox: row failed re-verification");
  // With a planning limit of 2 these are two full pages, a partial one and an empty one, so the
  // test covers going on after a page below the limit as well.
  f.outbox->freshPages = {2, 2, 1, 0};
  // The hour-long poll interval keeps the timer out of the test: any further pass must come from a
  // follow-up or from Wake.
  auto d = f.Make({.pollInterval = std::chrono::hours(1), .planningLimit = 2});
  auto listed = [&](bool fresh) {
    std::lock_guard lock(f.outbox->mu);
    return std::count(f.outbox->lanesListed.begin(), f.outbox->lanesListed.end(), fresh);
  };
  auto claims = [&] {
    std::lock_guard lock(f.outbox->mu);
    return f.outbox->generalClaims;
  };
  d->Start();
  // Every page that planned something is followed at once, by the lane
  // itself or through the claim cycle it wakes, until a page comes back
  // empty; then the lanes wait for the poll interval (an hour here).
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(f.outbox->mu);
    return f.outbox->freshPages.empty();
  }));
  // The last passes of the cascade may still run on a busy machine: the
  // counts are taken once they have held still for a while, which a lane
  // that kept listing never lets happen.
  int64_t fresh = -1, retry = -1;
  int claimed = -1;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const auto before = std::make_tuple(listed(true), listed(false), claims());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Keeps the first sample as the baseline. The wait ends only when the second sample equals it,
    // so the three values are then the settled counts.
    std::tie(fresh, retry, claimed) = before;
    return before == std::make_tuple(listed(true), listed(false), claims());
  }));
  EXPECT_GT(d->LastDispatchAt(), 0);
  // A wake is a claim cycle (the first claim failed; claiming goes on) and
  // one more pass of each lane.
  d->Wake();
  // The lanes must reach exactly one more pass each, since an empty page is not followed by
  // another. Claims need only go up, so the check leaves room for more than one cycle.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return claims() > claimed && listed(true) == fresh + 1 && listed(false) == retry + 1; }));
  // Closing also sets the last dispatch time back to 0, so a value above 0 is seen only from a
  // dispatcher that has been started and not closed.
  ASSERT_TRUE(d->Close(base::Context::Background()));
  EXPECT_EQ(d->LastDispatchAt(), 0);
  std::lock_guard lock(f.errorsMu);
  ASSERT_FALSE(f.errors.empty());
  // The failed claim is passed to onError with its text unchanged, and the claims counted after it
  // show that the error did not stop the cycle.
  EXPECT_EQ(f.errors[0], "claim Group Home delivery outbox: row failed re-verification");
}

TEST(GroupHomeDeliveryDispatcher, TransportKeyCacheEvictsTheEntryEndingFirstAt256Inboxes) {
  Fixture f;
  std::vector<unsea::SigningIdentity> inboxes;
  std::map<std::string, std::string> keyJSON;
  std::map<std::string, mesh::RelayAdvertisement> ads;
  // One more than the cache holds, so adding the last entry has to push one out. Each inbox gets a
  // new identity, as a repeated node id would share an entry.
  for (int i = 0; i < 257; ++i) {
    inboxes.push_back(mesh::dht::dhttest::NewIdentity());
    const auto& inbox = inboxes.back();
    ads[inbox.NodeID()] = InboxAd(inbox);
    keyJSON[inbox.NodeID()] = base::EncodeJSON(TransportKey(inbox).record).value();
  }
  f.resolver->ads = ads;
  std::map<std::string, int> fetches;
  // Fetches succeed and posts fail. The key is cached either way, so the number of fetches per
  // node tells whether its entry was still there.
  f.answer = [&](const testing::ClientCall& c) {
    if (c.method == "GET") {
      ++fetches[c.nodeID];
      return JSONAnswer(keyJSON[c.nodeID], ads[c.nodeID]);
    }
    return ProblemAnswer("target_unreachable", 0);
  };
  auto d = f.Make();
  auto deliverTo = [&](const unsea::SigningIdentity& inbox) {
    // Only the target is changed; the batch inside still belongs to f.inbox. That is enough here,
    // because the outcome is ignored and just the key fetches are counted.
    HomeDeliveryOutboxItem item = f.Item(1);
    item.targetInboxNodeID = inbox.NodeID();
    item.targetInboxServerPub = inbox.ServerPub();
    (void)d->Deliver(base::Context::Background(), base::FromUnixMilli(f.clock->NowMillis()), item);
  };
  // Each entry is cached a millisecond after the one before: the first ends first.
  for (const auto& inbox : inboxes) {
    deliverTo(inbox);
    f.clock->Advance(1);
  }
  // The order matters. Entry 1 must be tried while the cache is as the loop left it; fetching the
  // key for inbox 0 again adds an entry, which would push out entry 1 as the next to end.
  deliverTo(inboxes[1]);
  deliverTo(inboxes[0]);
  EXPECT_EQ(fetches[inboxes[1].NodeID()], 1);
  // Once in the loop and once more now, since the 257th entry took its place.
  EXPECT_EQ(fetches[inboxes[0].NodeID()], 2);
  EXPECT_EQ(fetches[inboxes[256].NodeID()], 1);
}

}  // namespace
}  // namespace qel::groupv2
