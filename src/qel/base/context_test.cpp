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

// A value child has no cancellation of its own until something needs one:
// it must still behave as a cancellable child in every way.
TEST(Context, ValueChildrenFollowTheirParentAndCancelOnTheirOwn) {
  constexpr ContextKey kOther{"other"};
  auto parent = Context::Background().WithCancel();
  auto v = parent.WithValue(kKey, 1);
  auto vv = v.WithValue(kOther, 2);
  auto sibling = parent.WithValue(kKey, 3);
  auto timed = vv.WithTimeout(60s);
  std::atomic<int> calls{0};
  auto reg = vv.OnCancel([&] { calls++; });
  EXPECT_EQ(*vv.Value<int>(kKey), 1);
  EXPECT_EQ(*vv.Value<int>(kOther), 2);
  EXPECT_FALSE(vv.Done());

  v.Cancel();
  EXPECT_TRUE(v.Done());
  EXPECT_TRUE(vv.Done());
  EXPECT_TRUE(timed.Done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(vv.Detached().Done());

  // Made after the parent's end: done at once, and a waiter returns.
  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
  auto late = parent.WithValue(kOther, 4);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(late.SleepFor(60s));
  auto reg2 = late.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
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
