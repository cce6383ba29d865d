#include "qel/groupv2/forwarded_share_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "qel/groupv2/group_errors.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2 {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;
const std::string kHome(64, 'a');
const std::string kOtherHome(64, 'b');

class ForwardedShareStorePgTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override { ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM group_v2_forwarded_shares")); }

  base::Result<std::vector<std::string>> Reserve(std::string_view address, std::vector<ForwardedShareHold> holds,
                                                 ForwardedShareLimit limit = {3, 0}, int64_t now = kNow,
                                                 const std::string& home = kHome) {
    return store_.Reserve(ctx_, address, home, ForwardedShareKind::kKeyPackage, holds, limit, now);
  }
  static ForwardedShareHold Hold(std::string key, int64_t bytes = 10, int64_t until = kNow + 1000) {
    return {std::move(key), bytes, until};
  }
  int64_t Rows() {
    auto rows = pool().Query(ctx_, "SELECT count(*) FROM group_v2_forwarded_shares");
    return rows ? (*rows)[0].Int(0) : -1;
  }

  base::Context ctx_ = base::Context::Background();
  ForwardedShareStore store_{PoolPtr()};
};

// An address holds at most its share at one Home: beyond it nothing is held,
// another address and another Home have shares of their own, the same
// object counts once, and what is given back or has ended frees its place.
TEST_F(ForwardedShareStorePgTest, AnAddressHoldsItsShareAtEachHome) {
  auto first = Reserve("198.51.100.7", {Hold("a"), Hold("b")});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, (std::vector<std::string>{"a", "b"}));
  auto again = Reserve("198.51.100.7", {Hold("b"), Hold("c")});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, std::vector<std::string>{"c"});

  auto over = Reserve("198.51.100.7", {Hold("d")});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrRetainedResourceQuota));
  EXPECT_EQ(Rows(), 3);
  // Two more at once do not fit where one would.
  EXPECT_FALSE(Reserve("198.51.100.7", {Hold("d"), Hold("e")}, {4, 0}));
  EXPECT_TRUE(Reserve("198.51.100.8", {Hold("d")}));
  EXPECT_TRUE(Reserve("198.51.100.7", {Hold("d")}, {3, 0}, kNow, kOtherHome));

  ASSERT_TRUE(store_.Release(ctx_, "198.51.100.7", kHome, ForwardedShareKind::kKeyPackage, {"c"}));
  EXPECT_TRUE(Reserve("198.51.100.7", {Hold("d")}));
  EXPECT_FALSE(Reserve("198.51.100.7", {Hold("e")}));
  // Once "a" and "b" can no longer be held at the Home, their places free.
  EXPECT_TRUE(Reserve("198.51.100.7", {Hold("e", 10, kNow + 5000)}, {3, 0}, kNow + 1000));

  // Bytes count as well.
  auto heavy = Reserve("198.51.100.9", {Hold("x", 60), Hold("y", 50)}, {10, 100});
  ASSERT_FALSE(heavy);
  EXPECT_TRUE(heavy.error().Is(ErrRetainedResourceQuota));
}

// Concurrent reservations of one address cannot pass its share together.
TEST_F(ForwardedShareStorePgTest, ConcurrentReservationsStayWithinTheShare) {
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::atomic<int> held = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (Reserve("198.51.100.7", {Hold("k" + std::to_string(i))})) held.fetch_add(1);
    });
  }
  threads.clear();
  EXPECT_EQ(held.load(), 3);
  EXPECT_EQ(Rows(), 3);
}

}  // namespace
}  // namespace qel::groupv2
