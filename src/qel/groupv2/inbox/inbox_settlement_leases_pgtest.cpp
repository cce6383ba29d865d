// Leases of the settlement outbox across relay processes sharing one
// database: handed back at a clean stop, taken back at once from a relay
// that is gone, never from one that runs.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/random.hpp"
#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"
#include "qel/groupv2/lease_holder.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;
using std::chrono::seconds;

// Several stores on one pool, each with its own LeaseHolder, play the relay processes.
class InboxSettlementLeasesPgTest : public InboxPgTest {
 protected:
  struct Relay {
    std::shared_ptr<LeaseHolder> holder;
    std::optional<GroupInboxStore> store;
  };
  Relay Start() {
    Relay r;
    r.holder = LeaseHolder::Create(PoolPtr(), *base::DefaultRandom()).value();
    r.store = GroupInboxStore::Create(PoolPtr(), FixedInbox(), {},
                                      {.clock = clock_, .onSettlementsDue = nullptr, .leaseHolder = r.holder})
                  .value();
    return r;
  }
  std::vector<GroupSettlementOutboxItem> Claim(Relay& r, int64_t at) {
    // The 120 second lease outlasts the times used in these tests, which stay within 500 ms of
    // kNow, so no lease comes free just by running out.
    auto claimed = r.store->ClaimSettlementOutbox(ctx_, At(at), seconds(120), 10);
    EXPECT_TRUE(claimed) << claimed.error().Text();
    return claimed.value_or(std::vector<GroupSettlementOutboxItem>{});
  }
  // Lets a test pass Start() directly. Inside, the named r is an lvalue, so the call goes to the
  // overload below and not back to this one.
  int64_t TakeBack(Relay&& r, int64_t at) { return TakeBack(r, at); }
  int64_t TakeBack(Relay& r, int64_t at) {
    auto taken = r.store->TakeBackSettlementLeases(ctx_, At(at));
    EXPECT_TRUE(taken) << taken.error().Text();
    // Minus one keeps a failed call apart from a valid count of 0.
    return taken.value_or(-1);
  }
  // One settlement due at kNow + 100.
  void DueSettlement() {
    const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
    Accept(b);
    auto acked = Ack(b, 1, "phone", {AckItem(b, 1, "phone")}, kNow);
    ASSERT_TRUE(acked) << acked.error().Text();
  }
};

TEST_F(InboxSettlementLeasesPgTest, ACleanStopHandsItsLeasesBack) {
  DueSettlement();
  Relay stopping = Start(), running = Start();
  const auto first = Claim(stopping, kNow + 100);
  ASSERT_EQ(first.size(), 1u);
  // Both relays are alive, so the take-back leaves the lease alone and the row stays out of reach.
  EXPECT_EQ(TakeBack(running, kNow + 200), 0);
  EXPECT_TRUE(Claim(running, kNow + 200).empty());

  auto given = stopping.store->HandBackSettlementLeases(ctx_, At(kNow + 300));
  ASSERT_TRUE(given) << given.error().Text();
  EXPECT_EQ(*given, 1);
  const auto again = Claim(running, kNow + 400);
  ASSERT_EQ(again.size(), 1u);
  // Handing back keeps the count, and the second lease raises it from 1 to 2.
  EXPECT_EQ(again[0].attemptCount, 2);
  auto late =
      stopping.store->MarkClaimedSettlementDelivered(ctx_, first[0].batchID, 1, first[0].leaseToken, At(kNow + 500));
  EXPECT_TRUE(base::Is(late.error(), ErrGroupInboxSettlementLeaseLost));
}

TEST_F(InboxSettlementLeasesPgTest, TheLeasesOfARelayThatIsGoneAreTakenBackAtOnce) {
  DueSettlement();
  {
    // Leaving this block destroys the store and the holder without a hand-back, as when a process
    // dies.
    Relay gone = Start();
    ASSERT_EQ(Claim(gone, kNow + 100).size(), 1u);
  }
  Relay restarted = Start();
  // The lease still has most of its 120 seconds left, so without the take-back the row would stay
  // blocked.
  EXPECT_TRUE(Claim(restarted, kNow + 200).empty());
  EXPECT_EQ(TakeBack(restarted, kNow + 200), 1);
  const auto claimed = Claim(restarted, kNow + 300);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(Text("SELECT lease_holder FROM group_v2_inbox_settlement_outbox"), restarted.holder->id());
  // The row is now leased by a relay that runs, so a third one takes nothing.
  EXPECT_EQ(TakeBack(Start(), kNow + 400), 0);
}

}  // namespace
}  // namespace qel::groupv2
