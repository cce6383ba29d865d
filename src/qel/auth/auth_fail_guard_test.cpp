#include "qel/auth/auth_fail_guard.hpp"

#include <gtest/gtest.h>

namespace qel::auth {
namespace {

using std::chrono::minutes;

constexpr int64_t kT0 = 1'772'368'205'000;  // 2026-03-01T12:30:05Z
constexpr int64_t kMin = 60'000;

TEST(AuthFailGuard, TenthFailureInTheWindowBansForThirtyMinutes) {
  AuthFailGuard g;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(g.RecordFailure("198.51.100.7", kT0 + i), 0);
  EXPECT_FALSE(g.IsBanned("198.51.100.7", kT0 + 9).first);
  EXPECT_EQ(g.RecordFailure(" 198.51.100.7 ", kT0 + 9), kT0 + 9 + 30 * kMin);
  auto [banned, until] = g.IsBanned("198.51.100.7", kT0 + 10);
  EXPECT_TRUE(banned);
  EXPECT_EQ(until, kT0 + 9 + 30 * kMin);
  EXPECT_FALSE(g.IsBanned("198.51.100.8", kT0 + 10).first);
  // A success does not lift a ban; the ban ends exactly at its end time.
  g.reset("198.51.100.7", kT0 + 11);
  EXPECT_TRUE(g.IsBanned("198.51.100.7", until - 1).first);
  EXPECT_FALSE(g.IsBanned("198.51.100.7", until).first);
}

TEST(AuthFailGuard, WindowSlidesAndSuccessClearsCount) {
  AuthFailGuard g(minutes(30), 3, minutes(5));
  g.RecordFailure("a", kT0);
  g.RecordFailure("a", kT0 + 1);
  // The first failure leaves the window exactly 30 minutes later.
  EXPECT_EQ(g.RecordFailure("a", kT0 + 30 * kMin), 0);
  EXPECT_EQ(g.RecordFailure("a", kT0 + 30 * kMin), kT0 + 35 * kMin);

  g.RecordFailure("b", kT0);
  g.RecordFailure("b", kT0);
  g.reset("b", kT0);
  g.RecordFailure("b", kT0);
  EXPECT_EQ(g.RecordFailure("b", kT0), 0);
  EXPECT_FALSE(g.IsBanned("b", kT0).first);
}

TEST(AuthFailGuard, EmptyAddressIsNotCountedAndDefaultsApply) {
  AuthFailGuard g(std::chrono::milliseconds(0), 0, std::chrono::milliseconds(-5));
  EXPECT_EQ(g.window(), minutes(30));
  EXPECT_EQ(g.threshold(), 10);
  EXPECT_EQ(g.banDuration(), minutes(30));
  AuthFailGuard one(minutes(1), 1, minutes(1));
  EXPECT_EQ(one.RecordFailure("  ", kT0), 0);
  EXPECT_FALSE(one.IsBanned("", kT0).first);
  EXPECT_TRUE(one.Snapshot(kT0).empty());
}

TEST(AuthFailGuard, SnapshotOrdersByEndThenAddress) {
  AuthFailGuard g(minutes(30), 2, minutes(10));
  for (int i = 0; i < 2; ++i) {
    g.RecordFailure("198.51.100.7", kT0);
    g.RecordFailure("198.51.100.10", kT0);
  }
  g.RecordFailure("198.51.100.9", kT0 + 5);
  g.RecordFailure("198.51.100.9", kT0 + 6);
  g.RecordFailure("198.51.100.9", kT0 + 7);   // counted during the ban
  g.RecordFailure("198.51.100.20", kT0 + 7);  // attempts only: no entry
  auto bans = g.Snapshot(kT0 + 8);
  ASSERT_EQ(bans.size(), 3u);
  EXPECT_EQ(bans[0].key, "198.51.100.10");
  EXPECT_EQ(bans[1].key, "198.51.100.7");
  EXPECT_EQ(bans[1].bannedUntil, kT0 + 10 * kMin);
  EXPECT_EQ(bans[1].attempts, 0);
  EXPECT_EQ(bans[2].key, "198.51.100.9");
  EXPECT_EQ(bans[2].bannedUntil, kT0 + 6 + 10 * kMin);
  EXPECT_EQ(bans[2].attempts, 1);
  EXPECT_EQ(g.Snapshot(kT0 + 10 * kMin).size(), 1u);
  EXPECT_TRUE(g.Snapshot(kT0 + 20 * kMin).empty());
}

// Bans per IPv6 address let a banned host go on guessing from its
// neighbours in the same /64.
TEST(AuthFailGuard, IPv6CountsAndBansByItsSlash64) {
  AuthFailGuard g(std::chrono::minutes(30), 3, std::chrono::minutes(30));
  const int64_t t = 1'700'000'000'000;
  g.RecordFailure("2001:db8:1:2::1", t);
  g.RecordFailure("2001:db8:1:2::2", t);
  EXPECT_NE(g.RecordFailure("2001:db8:1:2:ffff::3", t), 0);
  EXPECT_TRUE(g.IsBanned("2001:db8:1:2:aaaa:bbbb:cccc:dddd", t).first);
  EXPECT_FALSE(g.IsBanned("2001:db8:1:3::1", t).first);
  auto bans = g.Snapshot(t);
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].key, "2001:db8:1:2::/64");
  // IPv4 stays per address, mapped or not.
  for (int i = 0; i < 3; ++i) g.RecordFailure("::ffff:192.0.2.1", t);
  EXPECT_TRUE(g.IsBanned("192.0.2.1", t).first);
  EXPECT_FALSE(g.IsBanned("192.0.2.2", t).first);
}

TEST(AuthFailGuard, BanMessage) {
  EXPECT_EQ(BanMessage(kT0), "auth_temporarily_banned_until_2026-03-01T12:30:05Z");
  EXPECT_EQ(BanMessage(kT0 + 999), "auth_temporarily_banned_until_2026-03-01T12:30:05Z");
}

}  // namespace
}  // namespace qel::auth
