// Leases of the Home delivery outbox across relay processes sharing one
// database: handed back at a clean stop, taken back at once from a relay
// that is gone, never from one that runs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/base/random.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/groupv2/lease_holder.hpp"
#include "qel/mesh/dht/record_store.hpp"

namespace qel::groupv2::hometest {
namespace {

using mesh::dht::dhttest::Mailbox;
using mesh::dht::dhttest::NewIdentity;
using mesh::dht::dhttest::RouteOptions;
using mesh::dht::dhttest::TestPolicy;
using std::chrono::minutes;

class HomeDeliveryLeasesPgTest : public HomePgTest {
 protected:
  // A relay process on this database: its holder and its store.
  struct Relay {
    std::shared_ptr<LeaseHolder> holder;
    std::shared_ptr<HomeDeliveryStore> store;
  };
  Relay Start() {
    Relay r;
    r.holder = LeaseHolder::Create(PoolPtr(), *base::DefaultRandom()).value();
    HomeDeliveryStoreOptions o;
    o.endpointPolicy = TestPolicy();
    o.clock = clock;
    o.leaseHolder = r.holder;
    r.store = HomeDeliveryStore::Create(PoolPtr(), home, routes_, o).value();
    return r;
  }

  // One planned batch for Inbox A, due now.
  void PlannedBatch() {
    const SigningIdentity member = NewIdentity();
    AddMember(member);
    AddDevice(member, "d", 1);
    for (const SigningIdentity* user : {static_cast<const SigningIdentity*>(&owner), &member}) {
      mesh::dht::GroupDeliveryRouteRecord r;
      r.version = 1;
      r.ownerPub = user->ServerPub();
      r.routeEpoch = 1;
      r.inboxes = {Mailbox(inbox_, "a.example", kNow + 40 * kDay)};
      r.issuedAt = kNow - kMinute;
      r.expiresAt = kNow + 40 * kDay;
      r.signature =
          user->Sign(mesh::dht::kGroupDeliveryRouteDomain, static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(r))
              .value();
      ASSERT_TRUE(routes_->PutGroupDeliveryRoute(ctx, r, {std::nullopt, RouteOptions(clock->NowMillis())}));
    }
    auto accepted = Submit(Application(owner, device, "bytes"));
    ASSERT_TRUE(accepted) << ErrText(accepted);
    auto plan = Start().store->Plan(ctx, kGroup, accepted->groupSeq, {});
    ASSERT_TRUE(plan) << ErrText(plan);
    ASSERT_EQ(Scalar("SELECT count(*) FROM group_v2_home_delivery_outbox WHERE state = 'pending'"), 1);
  }

  static std::vector<HomeDeliveryOutboxItem> Claim(const Relay& r) {
    auto claimed = r.store->ClaimDeliveryOutbox(base::Context::Background(), {}, minutes(2), 10);
    EXPECT_TRUE(claimed) << ErrText(claimed);
    return claimed.value_or(std::vector<HomeDeliveryOutboxItem>{});
  }
  int64_t TakeBack(const Relay& r) {
    auto taken = r.store->TakeBackDeliveryLeases(ctx, {});
    EXPECT_TRUE(taken) << ErrText(taken);
    return taken.value_or(-1);
  }

  SigningIdentity inbox_ = FixedInbox();
  std::shared_ptr<mesh::dht::RecordStore> routes_ = std::make_shared<mesh::dht::RecordStore>(PoolPtr(), clock);
};

TEST_F(HomeDeliveryLeasesPgTest, ACleanStopHandsItsLeasesBack) {
  PlannedBatch();
  Relay stopping = Start(), running = Start();
  const auto first = Claim(stopping);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Text("SELECT lease_holder FROM group_v2_home_delivery_outbox"), stopping.holder->id());
  // Another relay takes nothing from one that runs.
  EXPECT_EQ(TakeBack(running), 0);
  EXPECT_TRUE(Claim(running).empty());

  auto given = stopping.store->HandBackDeliveryLeases(ctx, {});
  ASSERT_TRUE(given) << ErrText(given);
  EXPECT_EQ(*given, 1);
  EXPECT_EQ(Text("SELECT state || '/' || coalesce(lease_token, '-') || '/' || coalesce(lease_holder, '-') "
                 "FROM group_v2_home_delivery_outbox"),
            "pending/-/-");
  // Due at once, well inside the lease it had.
  const auto again = Claim(running);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attemptCount, 2);
  // The late outcome of the stopped relay's attempt changes nothing.
  auto late = stopping.store->RetryClaimedDelivery(ctx, first[0].batch.batchID, first[0].leaseToken, "target_timeout",
                                                   At(clock->NowMillis()) + minutes(1), At(clock->NowMillis()));
  EXPECT_TRUE(base::Is(late.error(), ErrHomeOutboxLeaseLost));
}

TEST_F(HomeDeliveryLeasesPgTest, TheLeasesOfARelayThatIsGoneAreTakenBackAtOnce) {
  PlannedBatch();
  Relay gone = Start();
  ASSERT_EQ(Claim(gone).size(), 1u);
  // Its process ends without a word: its connection, and so its lock, go.
  gone.holder.reset();
  gone.store.reset();

  Relay restarted = Start();
  EXPECT_TRUE(Claim(restarted).empty());
  EXPECT_EQ(TakeBack(restarted), 1);
  EXPECT_EQ(TakeBack(restarted), 0);
  const auto claimed = Claim(restarted);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(Text("SELECT lease_holder FROM group_v2_home_delivery_outbox"), restarted.holder->id());

  // A lease of no known holder (taken before holders were recorded) is
  // left to run out.
  Exec("UPDATE group_v2_home_delivery_outbox SET lease_holder = NULL");
  EXPECT_EQ(TakeBack(Start()), 0);
}

}  // namespace
}  // namespace qel::groupv2::hometest
