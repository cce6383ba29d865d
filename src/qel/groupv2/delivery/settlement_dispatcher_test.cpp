/*
 * Checks how the settlement dispatcher turns applier results, peer answers and lookup failures
 * into delivered rows or coded retries. A Fixture wires it to an in-memory outbox, a map resolver,
 * a scripted client and a clock set to kT0. The delivery tests queue claim sizes in the outbox's
 * pages, call RunOnce directly and read what the fakes recorded; one test starts the real loop to
 * check its pacing. The last two cover error-code normalisation and the resolver that falls back
 * to a DHT lookup.
 */
#include "qel/groupv2/delivery/settlement_dispatcher.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <atomic>
#include <mutex>

#include "qel/groupv2/delivery/delivery_rules.hpp"
#include "qel/groupv2/delivery/delivery_testing.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2 {
namespace {

using namespace std::chrono_literals;
using testing::JSONAnswer;
using testing::kT0;
using testing::MapResolver;
using testing::ProblemAnswer;
using testing::ScriptedClient;

const std::string kBatch(64, 'b');

// What the dispatcher wrote for a failed row; next is in Unix milliseconds, so a test gets the
// delay by subtracting kT0.
struct Retry {
  std::string code;
  int64_t next = 0;
};

// Each entry of pages is the size of one claim, and every claimed row is a copy of item. Once
// pages is empty, claims still count but return no rows.
class FakeOutbox final : public GroupSettlementOutbox {
 public:
  base::Result<std::vector<GroupSettlementOutboxItem>> ClaimSettlementOutbox(const base::Context&, mesh::MeshTime,
                                                                             std::chrono::nanoseconds,
                                                                             int limit) override {
    std::lock_guard lock(mu);
    ++claims;
    std::vector<GroupSettlementOutboxItem> out;
    if (!pages.empty()) {
      // Respects the limit as a store would. A page larger than the limit is cut and its remainder
      // dropped, not kept for the next claim.
      const int n = std::min(pages.front(), limit);
      pages.erase(pages.begin());
      for (int i = 0; i < n; ++i) out.push_back(item);
    }
    return out;
  }
  base::Status MarkClaimedSettlementDelivered(const base::Context&, std::string_view, uint64_t, std::string_view,
                                              mesh::MeshTime) override {
    // Delivery threads of one cycle can report at the same time, so the counters are changed under
    // the lock.
    std::lock_guard lock(mu);
    ++delivered;
    return base::Ok();
  }
  base::Status RetryClaimedSettlement(const base::Context&, std::string_view, uint64_t, std::string_view,
                                      std::string_view code, mesh::MeshTime next, mesh::MeshTime) override {
    std::lock_guard lock(mu);
    retries.push_back({std::string(code), base::UnixMilli(next)});
    return base::Ok();
  }
  base::Result<int64_t> RetryReachableHome(const base::Context&, std::string_view node, mesh::MeshTime) override {
    std::lock_guard lock(mu);
    reachable.emplace_back(node);
    // A count above zero makes OnPeerReachable follow up with a wake.
    return int64_t{1};
  }
  // Leases are not modelled: both calls report zero rows, so stops and starts of the loop leave
  // the records untouched.
  base::Result<int64_t> HandBackSettlementLeases(const base::Context&, mesh::MeshTime) override { return int64_t{0}; }
  base::Result<int64_t> TakeBackSettlementLeases(const base::Context&, mesh::MeshTime) override { return int64_t{0}; }
  // Guards the records while a cycle or the loop is running. Tests read them without it once
  // RunOnce has returned or Close has waited for the loop.
  std::mutex mu;
  std::vector<std::string> reachable;
  GroupSettlementOutboxItem item;
  std::vector<int> pages;
  int claims = 0;
  int delivered = 0;
  std::vector<Retry> retries;
};

// Echoes the settlement's own batch, inbox and sequence, so its result passes the dispatcher's
// comparison with the row. It has no lock, which is enough while each cycle claims a single row.
class FakeApplier final : public GroupHomeSettlementApplier {
 public:
  base::Result<HomeSettlementApplyResult> ApplySettlement(const base::Context&, const GroupDeliverySettlement& s,
                                                          mesh::MeshTime) override {
    // Counted before the error is looked at, so failed attempts are included.
    ++calls;
    if (err) return base::Fail(*err);
    return HomeSettlementApplyResult{
        s.batchId, s.inboxNodeId, s.settlementSeq, HomeSettlementDisposition::kApplied, false, kT0};
  }
  int calls = 0;
  std::optional<base::Error> err;
};

// The client and the default answer capture this, so a Fixture must stay where it was built and
// outlive the dispatcher's use of them.
struct Fixture {
  mesh::outbox::testing::TestRelay home = mesh::outbox::testing::NewRelay("https://home.example");
  mesh::outbox::testing::TestRelay inbox = mesh::outbox::testing::NewRelay("https://inbox.example");
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kT0);
  std::shared_ptr<FakeOutbox> outbox = std::make_shared<FakeOutbox>();
  std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
  std::shared_ptr<FakeApplier> applier = std::make_shared<FakeApplier>();
  std::function<mesh::transport::AuthenticatedJSONOutcome(const testing::ClientCall&)> answer;
  // Looks up answer at the time of each call, so a test can replace it after the client has been
  // built.
  std::shared_ptr<ScriptedClient> client =
      std::make_shared<ScriptedClient>([this](const testing::ClientCall& c) { return answer(c); });

  // Prepares one valid row on its first attempt, for a Home the resolver knows, expiring an hour
  // after kT0. Tests then spoil a single thing at a time.
  Fixture() {
    resolver->ads[home.ad.nodeId] = home.ad;
    GroupSettlementOutboxItem& it = outbox->item;
    it.batchID = kBatch;
    it.homeNodeID = home.ad.nodeId;
    it.homeServerPub = home.ad.serverPub;
    // Set in the row and in the settlement alike: the applier echoes the settlement's value, and
    // the dispatcher compares it with the row's.
    it.settlement.batchId = kBatch;
    it.settlement.homeNodeId = home.ad.nodeId;
    it.settlement.inboxNodeId = inbox.ad.nodeId;
    it.settlement.settlementSeq = 2;
    it.settlement.expiresAt = kT0 + 3'600'000;
    it.attemptCount = 1;
    it.leaseToken = "lease";
    answer = [this](const testing::ClientCall&) { return JSONAnswer(ApplyResult("applied"), home.ad); };
  }

  // Builds a well-formed answer that matches the row by default; passing another disposition or
  // sequence makes the one mismatch a case needs.
  std::string ApplyResult(std::string disposition, uint64_t seq = 2) const {
    groupSettlementApplyResultV1 r{1, kBatch, inbox.ad.nodeId, seq, std::move(disposition), kT0};
    return base::EncodeJSON(r).value();
  }

  // Without a local node ID the dispatcher plays the Inbox relay, so the row's Home is remote and
  // goes through the client. The clock is always the fixture's, whatever the options hold.
  std::shared_ptr<GroupSettlementDispatcher> Make(GroupSettlementDispatcherOptions o = {}) {
    o.clock = clock;
    if (o.localNodeID.empty()) {
      o.localNodeID = inbox.ad.nodeId;
      o.localServerPub = inbox.ad.serverPub;
    }
    return GroupSettlementDispatcher::Create(outbox, resolver, client, std::move(o)).value();
  }
};

TEST(GroupSettlementDispatcher, ConstructionRefusesMissingPartsAndOversizedSettings) {
  Fixture f;
  auto make = [&](GroupSettlementDispatcherOptions o, bool outbox = true) {
    return GroupSettlementDispatcher::Create(outbox ? f.outbox : nullptr, f.resolver, f.client, std::move(o));
  };
  EXPECT_EQ(make({}, false).error().Text(), "Group settlement dispatcher requires an outbox");
  // One minute over the 15-minute bound, and below one claim over 100: both are refused, not
  // clamped.
  EXPECT_EQ(make({.leaseDuration = 16min}).error().Text(),
            "Group settlement dispatcher lease exceeds the store boundary");
  EXPECT_EQ(make({.claimLimit = 101}).error().Text(),
            "Group settlement dispatcher claim limit exceeds the store boundary");
  auto d = make({.claimLimit = 2, .concurrency = 4}).value();
  // The concurrency of 4 is cut to the claim limit of 2.
  EXPECT_EQ(d->maxConcurrent(), 2);
  EXPECT_EQ(d->pollInterval(), 250ms);
}

TEST(GroupSettlementDispatcher, LocalHomeAppliesWithoutNetworkAndStaleCountsAsDelivered) {
  Fixture f;
  // Taking the Home's ID and key makes the row local, so the applier is used and the client must
  // stay idle.
  auto d = f.Make({.localNodeID = f.home.ad.nodeId, .localServerPub = f.home.ad.serverPub, .localApplier = f.applier});
  f.outbox->pages = {1};
  ASSERT_FALSE(d->RunOnce(base::Context::Background()).err);
  // Wrapped on purpose: the stale error has to be recognised through the added context.
  f.applier->err = base::Error(ErrSettlementStale).Wrap("apply");
  f.outbox->pages = {1};
  ASSERT_FALSE(d->RunOnce(base::Context::Background()).err);
  f.applier->err = base::Error("database went away");
  f.outbox->pages = {1};
  // Still no cycle error, although the apply failed: recording the retry is a normal end for a
  // row.
  ASSERT_FALSE(d->RunOnce(base::Context::Background()).err);

  EXPECT_EQ(f.applier->calls, 3);
  EXPECT_TRUE(f.client->Calls().empty());
  // The clean apply and the stale one; the database error is the single retry checked below.
  EXPECT_EQ(f.outbox->delivered, 2);
  ASSERT_EQ(f.outbox->retries.size(), 1u);
  EXPECT_EQ(f.outbox->retries[0].code, "local_settlement_apply_failed");
}

TEST(GroupSettlementDispatcher, RemoteAnswersDecideDeliveredOrTheStoredCode) {
  struct Case {
    std::string name;
    std::function<mesh::transport::AuthenticatedJSONOutcome(Fixture&)> answer;
    std::string code;  // empty: delivered
  };
  // An empty code expects the row to be marked delivered, a filled one expects exactly that code
  // on its retry. Stale and conflict both arrive as 409, so it is the problem code and not the
  // status that separates them.
  const std::vector<Case> cases = {
      {"applied", [](Fixture& f) { return JSONAnswer(f.ApplyResult("applied"), f.home.ad); }, ""},
      {"duplicate", [](Fixture& f) { return JSONAnswer(f.ApplyResult("duplicate"), f.home.ad); }, ""},
      {"stale", [](Fixture&) { return ProblemAnswer("group_settlement_stale", 409); }, ""},
      {"conflict", [](Fixture&) { return ProblemAnswer("group_settlement_conflict", 409); },
       "group_settlement_conflict"},
      {"accepted", [](Fixture& f) { return JSONAnswer(f.ApplyResult("accepted"), f.home.ad); },
       "target_response_invalid"},
      {"other seq", [](Fixture& f) { return JSONAnswer(f.ApplyResult("applied", 3), f.home.ad); },
       "target_response_invalid"},
      {"unknown key",
       [](Fixture& f) {
         std::string body = f.ApplyResult("applied");
         // Position 1 is just after the opening brace, so the body stays valid JSON and fails only
         // for its unknown key.
         body.insert(1, "\"extra\":1,");
         return JSONAnswer(body, f.home.ad);
       },
       "target_response_invalid"},
      {"answered by another relay", [](Fixture& f) { return JSONAnswer(f.ApplyResult("applied"), f.inbox.ad); },
       "target_identity_mismatch"},
      {"unclassified failure",
       [](Fixture&) {
         // A plain error, not a ForwardError, so it carries no peer code and gets the general
         // transport one.
         return mesh::transport::AuthenticatedJSONOutcome{{}, base::Error("boom")};
       },
       "settlement_transport_failed"},
      {"peer code needing normalisation", [](Fixture&) { return ProblemAnswer("Group Unavailable!", 503); },
       "group_unavailable_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.answer = [&](const testing::ClientCall&) { return c.answer(f); };
    auto d = f.Make();
    f.outbox->pages = {1};
    ASSERT_FALSE(d->RunOnce(base::Context::Background()).err);
    // One claim means one call: a failure is left to a later attempt and not repeated within the
    // cycle.
    ASSERT_EQ(f.client->Calls().size(), 1u);
    EXPECT_EQ(f.client->Calls()[0].path, "/api/mesh/v1/groups/settlements");
    if (c.code.empty()) {
      EXPECT_EQ(f.outbox->delivered, 1);
      EXPECT_TRUE(f.outbox->retries.empty());
    } else {
      EXPECT_EQ(f.outbox->delivered, 0);
      ASSERT_EQ(f.outbox->retries.size(), 1u);
      EXPECT_EQ(f.outbox->retries[0].code, c.code);
    }
  }
}

// The stored delay is the larger of back-off and peer delay, cut at the settlement's expiry.
TEST(GroupSettlementDispatcher, RetryWaitsTheLongerOfBackoffAndPeerDelayButNeverPastExpiry) {
  struct Case {
    int64_t attempt;
    std::chrono::nanoseconds peer;
    int64_t expiresIn;
    int64_t wantDelay;
  };
  // Back-off doubles from 1 s, so attempt 3 gives 4 s and attempt 10 gives 512 s, where it stays
  // for attempt 14. A peer delay of 30 s beats the 1 s of attempt 1 but not the 512 s of attempt
  // 10. In the last case 512 s would pass an expiry 10 s away, so the retry falls on the expiry
  // itself.
  const std::vector<Case> cases = {
      {1, 0s, 3'600'000, 1'000},     {3, 0s, 3'600'000, 4'000},    {1, 30s, 3'600'000, 30'000},
      {10, 30s, 3'600'000, 512'000}, {14, 0s, 3'600'000, 512'000}, {10, 0s, 10'000, 10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    Fixture f;
    f.answer = [&](const testing::ClientCall&) { return ProblemAnswer("group_settlement_conflict", 409, c.peer); };
    f.outbox->item.attemptCount = c.attempt;
    f.outbox->item.settlement.expiresAt = kT0 + c.expiresIn;
    auto d = f.Make();
    f.outbox->pages = {1};
    ASSERT_FALSE(d->RunOnce(base::Context::Background()).err);
    ASSERT_EQ(f.outbox->retries.size(), 1u);
    // Nothing moves the fake clock, so the distance from kT0 is exactly the delay chosen.
    EXPECT_EQ(f.outbox->retries[0].next - kT0, c.wantDelay);
  }
}

TEST(GroupSettlementDispatcher, UnresolvedHomeAndForeignAdvertisementAreCodedWithoutACall) {
  Fixture f;
  auto d = f.Make();
  f.resolver->ads.clear();
  f.outbox->pages = {1};
  ASSERT_FALSE(d->RunOnce(base::Context::Background()).err);
  // The Inbox relay's advertisement filed under the Home's ID: resolution succeeds, and only the
  // identity check stops the call.
  f.resolver->ads[f.home.ad.nodeId] = f.inbox.ad;
  f.outbox->pages = {1};
  ASSERT_FALSE(d->RunOnce(base::Context::Background()).err);
  f.resolver->fail = base::Error("catalog down");
  f.outbox->pages = {1};
  ASSERT_FALSE(d->RunOnce(base::Context::Background()).err);
  // One retry per cycle, in the order above, so each index belongs to one failure.
  ASSERT_EQ(f.outbox->retries.size(), 3u);
  EXPECT_EQ(f.outbox->retries[0].code, "target_unresolved");
  EXPECT_EQ(f.outbox->retries[1].code, "target_identity_mismatch");
  EXPECT_EQ(f.outbox->retries[2].code, "target_resolution_failed");
  EXPECT_TRUE(f.client->Calls().empty());
}

TEST(GroupSettlementDispatcher, AHomeReachedAgainAfterItWasOutOfReachHasItsSettlementsMadeDue) {
  Fixture f;
  auto d = f.Make();
  const auto ctx = base::Context::Background();
  const std::string home = f.home.ad.nodeId;
  d->OnPeerReachable(ctx, home);  // the first call since the start
  d->OnPeerReachable(ctx, home);
  d->OnPeerReachable(ctx, f.inbox.ad.nodeId);  // this relay itself
  // Of the three calls only the first reaches the outbox: the second finds the Home already known
  // as reachable, and the third names the local relay.
  EXPECT_EQ(f.outbox->reachable, std::vector<std::string>{home});
  // A Home that answers and refuses keeps its back-off; one out of reach
  // does not, once it answers again.
  for (const auto& [code, status, again] : std::vector<std::tuple<std::string, int, bool>>{
           {"group_settlement_conflict", 409, false}, {"target_unreachable", 0, true}}) {
    SCOPED_TRACE(code);
    f.answer = [code = code, status = status](const testing::ClientCall&) { return ProblemAnswer(code, status); };
    const size_t before = f.outbox->reachable.size();
    f.outbox->pages = {1};
    ASSERT_FALSE(d->RunOnce(ctx).err);
    // Called twice to show that an outage is used up by the first success: at most one entry is
    // added, and none after a conflict.
    d->OnPeerReachable(ctx, home);
    d->OnPeerReachable(ctx, home);
    EXPECT_EQ(f.outbox->reachable.size(), before + (again ? 1 : 0));
  }
}

// The one-hour poll interval leaves only full claims and an explicit wake as causes for another
// cycle in the test's lifetime.
TEST(GroupSettlementDispatcher, FullClaimIsFollowedAtOnceAndAPartialOneWaitsForTheNextWake) {
  Fixture f;
  auto d = f.Make({.pollInterval = std::chrono::hours(1), .claimLimit = 2});
  // With a limit of 2, the first two claims are full and lead straight on; the third returns one
  // row, so the loop waits. That makes three claims and five rows.
  f.outbox->pages = {2, 2, 1};
  d->Start();
  auto claims = [&] {
    std::lock_guard lock(f.outbox->mu);
    return f.outbox->claims;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return claims() == 3; }));
  std::this_thread::sleep_for(20ms);  // no fourth cycle without a wake
  EXPECT_EQ(claims(), 3);
  d->Wake();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return claims() == 4; }));
  // Close waits for the loop to end, so delivered can be read below without the lock.
  ASSERT_TRUE(d->Close(base::Context::Background()));
  EXPECT_EQ(f.outbox->delivered, 5);
}

TEST(GroupSettlementCodes, NormalisationKeepsAUsableCodeOrFallsBack) {
  // Outer spaces are trimmed, letters lowered and unusable characters replaced: the two bytes of
  // the accented letter become one underscore. A code with no usable characters, or one starting
  // with a digit, gives the fallback, and 200 characters are cut to 128.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Group Unavailable!  ", "group_unavailable_"},
      {"!!!", "settlement_delivery_failed"},
      {"9lives", "settlement_delivery_failed"},
      {"", "settlement_delivery_failed"},
      {"a\xC3\xA9z", "a_z"},
      {std::string(200, 'x'), std::string(128, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeGroupSettlementErrorCode(in), want) << in;
}

// Its successful result is empty, so a Home can be found only if onFind puts it into the catalog
// during the lookup.
class CountingFinder final : public mesh::dht::DHTNodeFinder {
 public:
  base::Result<mesh::dht::DHTLookupResult> FindNode(const base::Context&, std::string_view, mesh::MeshTime) override {
    ++calls;
    if (onFind) onFind();
    if (fail) return base::Fail(base::Error("no peers"));
    return mesh::dht::DHTLookupResult{};
  }
  int calls = 0;
  bool fail = false;
  std::function<void()> onFind;
};

TEST(GroupSettlementAdvertisementResolver, LooksUpOnceThroughTheDHTWhenTheCatalogMisses) {
  Fixture f;
  auto catalog = std::make_shared<MapResolver>();
  auto finder = std::make_shared<CountingFinder>();
  GroupSettlementAdvertisementResolver r(catalog, finder);
  mesh::outbox::AdvertisementResolutionRequest req{f.home.ad.nodeId, "group_home_settlement", "", 0, {}};
  const auto ctx = base::Context::Background();

  // The lookup admits the Home into the catalog, which the second read finds.
  finder->onFind = [&] { catalog->ads[f.home.ad.nodeId] = f.home.ad; };
  auto found = r.ResolveAdvertisement(ctx, req).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->nodeId, f.home.ad.nodeId);
  // One read that misses and one after the lookup.
  EXPECT_EQ(catalog->calls, 2);
  EXPECT_TRUE(r.ResolveAdvertisement(ctx, req).value());
  EXPECT_EQ(finder->calls, 1);  // a catalog hit needs no lookup

  // With the catalog empty and no onFind, the lookup succeeds but admits nobody: the answer is an
  // empty advertisement, not an error. A failed lookup is an error.
  catalog->ads.clear();
  finder->onFind = nullptr;
  EXPECT_FALSE(r.ResolveAdvertisement(ctx, req).value());
  finder->fail = true;
  EXPECT_EQ(r.ResolveAdvertisement(ctx, req).error().Text(), "resolve Group Home through DHT: no peers");
  // Without a finder a miss stays a plain miss, whereas a missing catalog is an error.
  EXPECT_FALSE(GroupSettlementAdvertisementResolver(catalog, nullptr).ResolveAdvertisement(ctx, req).value());
  EXPECT_EQ(GroupSettlementAdvertisementResolver(nullptr, nullptr).ResolveAdvertisement(ctx, req).error().Text(),
            "Group settlement resolver is not initialized");
}

}  // namespace
}  // namespace qel::groupv2
