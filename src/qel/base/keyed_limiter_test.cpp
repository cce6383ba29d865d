#include "qel/base/keyed_limiter.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qel::base {
namespace {

using namespace std::chrono_literals;
using TP = KeyedLimiter::TimePoint;

const TP kT0 = TP{} + 1'700'000'000s;

TEST(KeyedLimiter, BurstThenRefill) {
  KeyedLimiter l(10, 100, 16, 1min);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(l.Allow("ip:1.2.3.4", kT0)) << i;
  EXPECT_FALSE(l.Allow("ip:1.2.3.4", kT0));
  EXPECT_TRUE(l.Allow("ip:1.2.3.4", kT0 + 100ms));
  EXPECT_FALSE(l.Allow("ip:1.2.3.4", kT0 + 100ms));
  // Another key has its own full bucket.
  EXPECT_TRUE(l.AllowN("ip:5.6.7.8", kT0, 100));
}

TEST(KeyedLimiter, CostsOutsideTheBucketAreRefusedWithoutSpending) {
  KeyedLimiter l(1, 100, 16, 1min);
  for (double cost : {0.0, -1.0, 101.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(l.AllowN("k", kT0, cost)) << cost;
  }
  // Still a full bucket: a cost equal to the burst is admitted once.
  EXPECT_TRUE(l.AllowN("k", kT0, 100));
  EXPECT_FALSE(l.AllowN("k", kT0, 100));
  EXPECT_FALSE(l.AllowN("k", kT0, 0.5));
}

TEST(KeyedLimiter, KeysAreTrimmedAndBlankKeysShareUnknown) {
  KeyedLimiter l(0, 1, 16, 1min);
  EXPECT_TRUE(l.Allow(" a ", kT0));
  EXPECT_FALSE(l.Allow("a", kT0));
  EXPECT_TRUE(l.Allow("", kT0));
  EXPECT_FALSE(l.Allow("   ", kT0));
  EXPECT_FALSE(l.Allow("unknown", kT0));
}

TEST(KeyedLimiter, FullMapRefusesNewKeysUntilOneIsIdle) {
  // Rate 0: a key that was kept would have no token left.
  KeyedLimiter l(0, 1, 2, 10s);
  EXPECT_TRUE(l.Allow("a", kT0));
  EXPECT_TRUE(l.Allow("b", kT0 + 5s));
  EXPECT_FALSE(l.Allow("c", kT0 + 9s));
  EXPECT_FALSE(l.Allow("b", kT0 + 9s));  // known keys go on being served
  // "a" idle for the TTL is swept; "b" (seen at +9s) stays.
  EXPECT_TRUE(l.Allow("c", kT0 + 10s));
  EXPECT_FALSE(l.Allow("d", kT0 + 10s));
  // "a" was dropped: it comes back with a full bucket once "b" is swept.
  EXPECT_TRUE(l.Allow("a", kT0 + 19s));
}

TEST(KeyedLimiter, KnockingKeyIsServedAtItsRateAndNeverExpires) {
  KeyedLimiter l(0.5, 1, 1, 1500ms);
  for (int s = 0; s < 10; ++s) {
    EXPECT_EQ(l.Allow("k", kT0 + std::chrono::seconds(s)), s % 2 == 0) << s;
  }
  EXPECT_FALSE(l.Allow("other", kT0 + 9500ms));
  EXPECT_TRUE(l.Allow("other", kT0 + 10500ms));
}

TEST(KeyedLimiter, ClockGoingBackAddsNothing) {
  KeyedLimiter l(1, 1, 4, 1min);
  EXPECT_TRUE(l.Allow("k", kT0));
  EXPECT_FALSE(l.Allow("k", kT0 - 30s));
  EXPECT_FALSE(l.Allow("k", kT0 - 29500ms));
  EXPECT_TRUE(l.Allow("k", kT0 - 29s));
}

TEST(KeyedLimiter, ZeroTimeIsNowAndNoLimiterIsUnlimited) {
  KeyedLimiter l(0, 1, 4, 1min);
  EXPECT_TRUE(l.Allow("k", TP{}));
  EXPECT_FALSE(l.Allow("k", TP{}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(AllowN(nullptr, "k", kT0, 1e9));
  EXPECT_FALSE(AllowN(&l, "k", kT0, 1));
}

}  // namespace
}  // namespace qel::base
