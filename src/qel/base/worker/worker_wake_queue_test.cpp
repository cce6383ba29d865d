/*
 * Exercises a one-slot wake signal. Offers made while a wake is pending merge into it, and TryTake
 * or a successful Wait takes the wake and frees the slot. Copies share that slot, which lets a
 * producer thread signal through its own copy. Waits give false when the context ends or the
 * deadline passes, and an OnWake callback sees a wake without consuming it.
 */
#include "qel/base/worker/worker_wake_queue.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

namespace qel::base {
namespace {

using namespace std::chrono_literals;

TEST(WakeQueue, OffersCoalesceIntoOneWake) {
  WakeQueue q;
  EXPECT_FALSE(q.TryTake());
  EXPECT_TRUE(q.Offer());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(q.Offer());
  EXPECT_TRUE(q.Pending());
  EXPECT_TRUE(q.TryTake());
  EXPECT_FALSE(q.TryTake());
  EXPECT_TRUE(q.Offer());  // the slot is free again
}

TEST(WakeQueue, CopiesShareTheSlot) {
  WakeQueue a;
  WakeQueue b = a;
  WakeQueue other;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == other);
  // a and b hash and compare as one key, so three elements leave a set of two.
  std::unordered_set<WakeQueue> set{a, b, other};
  EXPECT_EQ(set.size(), 2u);
  b.Offer();
  EXPECT_TRUE(a.TryTake());
}

TEST(WakeQueue, WaitTakesAPendingWakeAtOnce) {
  WakeQueue q;
  q.Offer();
  EXPECT_TRUE(q.Wait(Context::Background()));
  EXPECT_FALSE(q.Pending());
}

TEST(WakeQueue, WaitReturnsWhenOfferedFromAnotherThread) {
  WakeQueue q;
  // The lambda holds a copy of q, so this also relies on copies sharing the slot. The offer may
  // land before or during the wait; both must end in true.
  std::jthread producer([q] { q.Offer(); });
  EXPECT_TRUE(q.Wait(Context::Background().WithTimeout(30s)));
}

TEST(WakeQueue, WaitEndsWithTheContext) {
  WakeQueue q;
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([ctx] { ctx.Cancel(); });
  EXPECT_FALSE(q.Wait(ctx));
  EXPECT_FALSE(q.Wait(Context::Background().WithTimeout(1ms)));
  // A wake offered while the context is already done is still taken.
  q.Offer();
  EXPECT_TRUE(q.Wait(ctx));
}

TEST(WakeQueue, WaitUntilGivesUpAtTheDeadline) {
  WakeQueue q;
  EXPECT_FALSE(q.WaitUntil(Context::Background(), std::chrono::steady_clock::now() + 1ms));
}

TEST(WakeQueue, OnWakeFiresOnceWithoutTakingTheWake) {
  WakeQueue q;
  std::atomic<int> calls = 0;
  WakeSubscription sub = q.OnWake([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  q.Offer();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(q.Pending());
  q.TryTake();
  q.Offer();  // one-shot: not called again
  EXPECT_EQ(calls, 1);

  // Already pending: called at once.
  WakeSubscription again = q.OnWake([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(WakeQueue, ResetSubscriptionIsNotCalled) {
  WakeQueue q;
  bool called = false;
  {
    // The subscription ends with this block, before the offer, and must take its callback with it.
    WakeSubscription sub = q.OnWake([&] { called = true; });
  }
  q.Offer();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qel::base
