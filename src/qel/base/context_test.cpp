#include "qel/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qel::base {
namespace {

using namespace std::chrono_literals;

constexpr ContextKey kKey{"test"};

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto parent = root.WithCancel();
  auto child = parent.WithCancel();
  auto sibling = root.WithCancel();
  std::atomic<int> calls{0};
  auto reg = child.OnCancel([&] { calls++; });

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(calls.load(), 1);

  auto child2 = parent.WithCancel();
  parent.Cancel();
  ASSERT_TRUE(child2.Err());
  EXPECT_TRUE(child2.Err()->Is(ErrCanceled));
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineAndDetached) {
  auto ctx = Context::Background().WithValue(kKey, std::string("v")).WithTimeout(20ms);
  EXPECT_FALSE(ctx.SleepFor(5s));
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  auto detached = ctx.Detached();
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value<std::string>(kKey), nullptr);
  EXPECT_EQ(*detached.Value<std::string>(kKey), "v");
}

TEST(Context, CancelWakesSleeperAndRegistrationRemoves) {
  auto ctx = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  {
    auto reg = ctx.OnCancel([&] { calls++; });
  }
  std::thread t([&] { ctx.Cancel(); });
  EXPECT_FALSE(ctx.SleepFor(60s));
  t.join();
  EXPECT_EQ(calls.load(), 0);
  // Registering on a cancelled context runs at once.
  auto reg = ctx.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace qel::base
