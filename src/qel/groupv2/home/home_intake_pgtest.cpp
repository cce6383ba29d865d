// The Home's one door on the real application store, relay-set resolver and
// authority projections: which route a message is taken under, what is
// refused before anything is stored, and that the dispatcher is woken only
// after a new message commits. The submit route, the transit Home target
// and the ingress of this relay each call it; their tests show the same
// refusals through each road.

#include "qel/groupv2/home/home_intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/groupv2/control/authority_store.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2::hometest {
namespace {

using mesh::dht::GroupRelaySetRecord;

class HomeIntakePgTest : public HomePgTest {
 protected:
  void SetUp() override {
    HomePgTest::SetUp();
    Exec("DELETE FROM group_v2_authority_projections");
    // The Home's head names relay epoch 1; so do its projection and its
    // stored relay set.
    Project(1);
    Store(SetAt(1));
  }

  GroupRelaySetRecord SetAt(uint64_t epoch, const SigningIdentity* primary = nullptr) {
    return mesh::dht::dhttest::RelaySet(owner, kGroup, epoch, primary ? *primary : home);
  }
  void Project(uint64_t relayEpoch) {
    Exec("DELETE FROM group_v2_authority_projections");
    auto projected = authority_->PutConfirmed(
        ctx, {kGroup, 0, owner.ServerPub(), std::string(64, '0'), relayEpoch, false}, std::nullopt);
    ASSERT_TRUE(projected) << projected.error().Text();
  }
  void Store(const GroupRelaySetRecord& set) {
    auto stored =
        records_->PutGroupRelaySet(ctx, set, owner.ServerPub(), {std::nullopt, mesh::dht::dhttest::RouteOptions()});
    ASSERT_TRUE(stored) << stored.error().Text();
  }
  GroupHomeIntake Door(bool writable = true) {
    return GroupHomeIntake({applications_, resolver_, home.NodeID(), home.ServerPub(), writable});
  }
  static std::string Hash(const GroupRelaySetRecord& set) { return mesh::dht::GroupRelaySetHash(set).value(); }
  static GroupHomeSubmission Submitted(const GroupApplicationEnvelope& e, const GroupRelaySetRecord& route) {
    return GroupHomeSubmission{1, route, e};
  }
  // The owner's set at epoch 1 with a signature that does not verify.
  GroupRelaySetRecord Forged() {
    GroupRelaySetRecord set = SetAt(1);
    mesh::dht::dhttest::SignSet(set, device);
    set.signatures[0].signerPub = owner.ServerPub();
    return set;
  }
  int64_t Messages() { return Scalar("SELECT count(*) FROM group_v2_messages"); }

  std::shared_ptr<mesh::dht::RecordStore> records_ = std::make_shared<mesh::dht::RecordStore>(PoolPtr(), clock);
  std::shared_ptr<AuthorityStore> authority_ = std::make_shared<AuthorityStore>(PoolPtr());
  std::shared_ptr<GroupRelaySetResolver> resolver_ =
      std::make_shared<GroupRelaySetResolver>(records_, records_, authority_, mesh::dht::dhttest::RouteOptions());
  int woken_ = 0;
  std::shared_ptr<ApplicationStore> applications_ =
      std::make_shared<ApplicationStore>(PoolPtr(), std::chrono::nanoseconds{}, clock, nullptr, [this] { ++woken_; });
};

// Taken once under the current route; the repeat is a duplicate, and only
// the commit of the new message wakes the dispatcher.
TEST_F(HomeIntakePgTest, TakenOnceUnderTheCurrentRoute) {
  GroupHomeIntake door = Door();
  const GroupApplicationEnvelope e = Application(owner, device);
  auto first = door.AcceptSubmitted(ctx, Submitted(e, SetAt(1)), GroupHomeRoad::kPeer, At(kNow));
  ASSERT_TRUE(first) << ErrText(first);
  EXPECT_FALSE(first->replay());
  EXPECT_EQ(first->accepted.groupSeq, 5u);
  EXPECT_EQ(Hash(first->relaySet), Hash(SetAt(1)));
  EXPECT_EQ(woken_, 1);
  auto again = door.AcceptSubmitted(ctx, Submitted(e, SetAt(1)), GroupHomeRoad::kTransit, At(kNow + kMinute));
  ASSERT_TRUE(again) << ErrText(again);
  EXPECT_TRUE(again->replay());
  EXPECT_EQ(again->accepted.groupSeq, 5u);
  EXPECT_EQ(again->accepted.acceptedAt, kNow);
  // A refusal of the store wakes nobody either.
  GroupApplicationEnvelope old = Application(owner, device, "other");
  old.messageId = "m-2";
  old.mlsEpoch = 2;
  SignApplication(old, device);
  EXPECT_TRUE(Failed(door.AcceptSubmitted(ctx, Submitted(old, SetAt(1)), GroupHomeRoad::kPeer, At(kNow)),
                     ErrApplicationEpochStale));
  // Nor does a conflict, whose quarantine row commits.
  EXPECT_TRUE(Failed(door.AcceptSubmitted(ctx, Submitted(Application(owner, device, "another"), SetAt(1)),
                                          GroupHomeRoad::kPeer, At(kNow)),
                     ErrMessageIdentityConflict));
  EXPECT_EQ(woken_, 1);
  EXPECT_EQ(Messages(), 1);
}

// Holds a message's wait as a parked request does: until its watch wakes it
// (true) or its bound passes.
bool Await(const GroupHomeDeliveryWait& wait) {
  struct Woken {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Woken>();
  std::shared_ptr<void> watching = wait.watch([w] {
    std::lock_guard lock(w->mu);
    w->woken = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  return w->cv.wait_until(lock, wait.until, [&] { return w->woken; });
}

// The lag watch a runtime runs beside the door, for one test's length.
class LagWatch {
 public:
  explicit LagWatch(GroupHomeIntake& door) : thread_([this, &door] { (void)door.RunLagWatch(ctx_); }) {}
  ~LagWatch() {
    ctx_.Cancel();
    thread_.join();
  }

 private:
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::thread thread_;
};

// A group whose delivery lags waits before the door until it catches up
// (the lag watch wakes it), and a message is stored after the wait's bound
// or a failed check all the same: the lag slows a group's senders, it
// refuses nothing.
TEST_F(HomeIntakePgTest, ALaggingGroupWaitsForItsDeliveryAndIsStoredAnyway) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int behindChecks;  // checks answered "behind" before one that is not; -1: always
    bool fails;
    std::chrono::milliseconds bound;
    bool waits, woken;
    int minChecks, maxChecks;
  };
  const Case cases[] = {
      {"within the lead", 0, false, 30s, false, false, 1, 1},
      // The first check is the sender's own; the watch reads the others.
      {"catches up", 3, false, 30s, true, true, 4, 4},
      {"never catches up", -1, false, 100ms, true, false, 1, 1000},
      {"the check fails", 0, true, 30s, false, false, 1, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> checks = 0;
    GroupHomeIntakeOptions o{applications_, resolver_, home.NodeID(), home.ServerPub(), true};
    o.deliveryWait = c.bound;
    o.deliveryBehind = [&](const base::Context&, std::string_view groupID, int lead) -> base::Result<bool> {
      EXPECT_EQ(groupID, kGroup);
      EXPECT_EQ(lead, 128);
      const int k = ++checks;
      if (c.fails) return base::Fail("read Group Home delivery lag: down");
      return c.behindChecks < 0 || k <= c.behindChecks;
    };
    GroupHomeIntake door(std::move(o));
    {
      LagWatch watch(door);
      auto wait = door.DeliveryWait(ctx, kGroup);
      ASSERT_EQ(wait.has_value(), c.waits);
      if (wait) {
        EXPECT_EQ(Await(*wait), c.woken);
      }
    }
    GroupApplicationEnvelope e = Application(owner, device, "lag-" + std::to_string(n));
    e.messageId = "lag-" + std::to_string(n++);
    SignApplication(e, device);
    auto taken = door.AcceptSubmitted(ctx, Submitted(e, SetAt(1)), GroupHomeRoad::kPeer, At(kNow));
    ASSERT_TRUE(taken) << ErrText(taken);
    EXPECT_FALSE(taken->replay());
    EXPECT_GE(checks, c.minChecks);
    EXPECT_LE(checks, c.maxChecks);
  }
  EXPECT_EQ(Messages(), n);
}

// However many messages of a group wait, its lag is read once an interval
// between them (never once each), and the verdict that it caught up wakes
// them all.
TEST_F(HomeIntakePgTest, WaitingMessagesOfAGroupShareOneLagReadAnInterval) {
  using namespace std::chrono_literals;
  std::atomic<int> reads = 0;
  std::atomic<bool> caughtUp = false;
  GroupHomeIntakeOptions o{applications_, resolver_, home.NodeID(), home.ServerPub(), true};
  o.deliveryWait = 60s;
  o.deliveryBehind = [&](const base::Context&, std::string_view, int) -> base::Result<bool> {
    ++reads;
    return !caughtUp;
  };
  GroupHomeIntake door(std::move(o));
  LagWatch watch(door);
  constexpr int kWaiting = 64;
  std::atomic<int> woken = 0;
  std::vector<std::shared_ptr<void>> watching;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWaiting; ++i) {
    auto wait = door.DeliveryWait(ctx, kGroup);
    ASSERT_TRUE(wait);
    watching.push_back(wait->watch([&] { ++woken; }));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return reads >= 10; }));
  const int seen = reads;
  const auto intervals = (std::chrono::steady_clock::now() - start) / 20ms;
  EXPECT_LE(seen, intervals + 2) << "reads of the lag while " << kWaiting << " messages waited";
  EXPECT_EQ(woken, 0);
  caughtUp = true;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return woken == kWaiting; }));
}

// Every refusal of the door comes before anything is stored; each carries
// the name each road answers in its own words.
TEST_F(HomeIntakePgTest, RefusalsStoreNothing) {
  const SigningIdentity elsewhere = IdentityOfByte(0x72);
  GroupApplicationEnvelope unknownGroup = Application(owner, device);
  unknownGroup.groupId = mesh::dht::dhttest::RandomGroupID();
  SignApplication(unknownGroup, device);
  GroupApplicationEnvelope expiring = Application(owner, device, "x", kNow - kMinute, kNow);
  expiring.groupId = unknownGroup.groupId;
  SignApplication(expiring, device);
  GroupRelaySetRecord unknownSet = SetAt(1);
  unknownSet.groupId = unknownGroup.groupId;
  mesh::dht::dhttest::SignSet(unknownSet, owner);
  GroupHomeSubmission unwrapped = Submitted(Application(owner, device), SetAt(1));
  unwrapped.version = 2;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool writable;
    GroupApplicationEnvelope envelope;
    GroupRelaySetRecord route;
    const base::ErrorCode& want;
    const base::ErrorCode* cause;
    GroupHomeRoad road = GroupHomeRoad::kPeer;
    std::optional<GroupHomeSubmission> submission = std::nullopt;  // else {1, route, envelope}
  };
  const std::vector<Case> cases = {
      {"no Home writes here", [] {}, false, Application(owner, device), SetAt(1), ErrGroupHomeWritesDisabled, nullptr},
      {"a wrapper of version 2",
       [] {},
       true,
       {},
       {},
       ErrGroupHomeSubmissionInvalid,
       nullptr,
       GroupHomeRoad::kPeer,
       unwrapped},
      // Refused before the group is even looked for.
      {"expires now", [] {}, true, expiring, unknownSet, ErrGroupHomeSubmissionExpired, &ErrApplicationExpired},
      {"a group without a relay set here", [] {}, true, unknownGroup, unknownSet, ErrGroupHomeRouteUnresolved,
       &ErrAuthorityNotFound},
      // The set names another relay as the Home.
      {"another relay's route", [&] { Store(SetAt(2, &elsewhere)); }, true, Application(owner, device),
       SetAt(2, &elsewhere), ErrGroupHomeRouteStale, nullptr},
      // The Home moved on to epoch 2: the old set no longer verifies
      // against the projection, and is answered with the current one.
      {"an older set",
       [&] {
         Project(2);
         Store(SetAt(2));
       },
       true, Application(owner, device), SetAt(1), ErrGroupHomeRouteStale, nullptr},
      // The current set is at epoch 2 but the Home's head still writes at
      // epoch 1: the route moved while the message was being taken.
      {"the route moved under the write", [&] { Store(SetAt(2)); }, true, Application(owner, device), SetAt(2),
       ErrGroupHomeRouteChanged, &ErrApplicationRouteNotWritable},
      // What the relays on the way carry must verify: not an older set,
      // not the current content under a signature that does not verify.
      {"an older set carried by transit",
       [&] {
         Project(2);
         Store(SetAt(2));
       },
       true, Application(owner, device), SetAt(1), ErrGroupHomeRouteNotAuthoritative, nullptr, GroupHomeRoad::kTransit},
      {"a forged signature carried by transit", [] {}, true, Application(owner, device), Forged(),
       ErrGroupHomeRouteNotAuthoritative, nullptr, GroupHomeRoad::kTransit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto r =
        Door(c.writable).AcceptSubmitted(ctx, c.submission.value_or(Submitted(c.envelope, c.route)), c.road, At(kNow));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
    if (c.cause) {
      EXPECT_TRUE(r.error().Is(*c.cause)) << r.error().Text();
    }
    EXPECT_EQ(Messages(), 0);
    EXPECT_EQ(woken_, 0);
  }
  // The stale answers name the group's current set.
  SetUp();
  Project(2);
  Store(SetAt(2));
  auto r = Door().AcceptSubmitted(ctx, Submitted(Application(owner, device), SetAt(1)), GroupHomeRoad::kPeer, At(kNow));
  ASSERT_FALSE(r);
  ASSERT_NE(CurrentGroupHomeRoute(r.error()), nullptr);
  EXPECT_EQ(Hash(*CurrentGroupHomeRoute(r.error())), Hash(SetAt(2)));
}

// Another relay's own call vouches for the set it names by its content
// alone: the current content is taken whatever its signatures.
TEST_F(HomeIntakePgTest, APeerIsJudgedByTheContentOfItsSet) {
  auto taken =
      Door().AcceptSubmitted(ctx, Submitted(Application(owner, device), Forged()), GroupHomeRoad::kPeer, At(kNow));
  ASSERT_TRUE(taken) << ErrText(taken);
  EXPECT_EQ(Messages(), 1);
}

// This relay's own ingress resolved the set itself: the same rules but the
// hint comparison.
TEST_F(HomeIntakePgTest, OwnIngressBringsItsResolution) {
  auto resolved = resolver_->Resolve(ctx, kGroup, std::nullopt, At(kNow));
  ASSERT_TRUE(resolved) << ErrText(resolved);
  EXPECT_TRUE(
      Failed(Door(false).Accept(ctx, Application(owner, device), *resolved, At(kNow)), ErrGroupHomeWritesDisabled));
  EXPECT_TRUE(Failed(Door().Accept(ctx, Application(owner, device, "x", kNow - kMinute, kNow), *resolved, At(kNow)),
                     ErrApplicationExpired));
  GroupRelaySetResolution elsewhere = *resolved;
  elsewhere.record = SetAt(1, &owner);
  auto notHere = Door().Accept(ctx, Application(owner, device), elsewhere, At(kNow));
  ASSERT_FALSE(notHere);
  ASSERT_NE(CurrentGroupHomeRoute(notHere.error()), nullptr);
  EXPECT_EQ(Messages(), 0);

  auto taken = Door().Accept(ctx, Application(owner, device), *resolved, At(kNow));
  ASSERT_TRUE(taken) << ErrText(taken);
  EXPECT_EQ(taken->accepted.disposition, ApplicationAcceptDisposition::kAccepted);
  EXPECT_EQ(woken_, 1);
}

}  // namespace
}  // namespace qel::groupv2::hometest
