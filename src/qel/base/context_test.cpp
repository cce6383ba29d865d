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

// A value child shares its parent's cancellation: registrations made on it
// (or on value children below it) fire when the parent is cancelled, and go
// away with their handle; a cancellable child below it still ends alone.
TEST(Context, ValueChildrenShareTheirAncestorsCancellation) {
  constexpr ContextKey kOther{"other"};
  auto parent = Context::Background().WithCancel();
  auto v = parent.WithValue(kKey, 1);
  auto vv = v.WithValue(kOther, 2);
  auto timed = vv.WithTimeout(60s);
  auto sibling = Context::Background().WithCancel().WithValue(kKey, 3);
  std::atomic<int> kept{0};
  std::atomic<int> dropped{0};
  std::atomic<int> below{0};
  auto reg = vv.OnCancel([&] { kept++; });
  {
    auto gone = v.OnCancel([&] { dropped++; });
  }
  auto regBelow = timed.OnCancel([&] { below++; });
  EXPECT_EQ(*vv.Value<int>(kKey), 1);
  EXPECT_EQ(*vv.Value<int>(kOther), 2);

  timed.Cancel();
  EXPECT_EQ(below.load(), 1);
  EXPECT_FALSE(vv.Done());
  EXPECT_EQ(kept.load(), 0);

  parent.Cancel();
  EXPECT_TRUE(v.Done());
  EXPECT_TRUE(vv.Done());
  ASSERT_TRUE(vv.Err());
  EXPECT_TRUE(vv.Err()->Is(ErrCanceled));
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(vv.Detached().Done());

  // Made after the parent's end: done at once, and a waiter returns.
  auto late = parent.WithValue(kOther, 4);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(late.SleepFor(60s));
  auto reg2 = late.OnCancel([&] { kept++; });
  EXPECT_EQ(kept.load(), 2);
}

// Cancelling a value child alone would skip what was registered through it.
TEST(ContextDeathTest, ValueChildCannotBeCancelledAlone) {
  auto v = Context::Background().WithCancel().WithValue(kKey, 1);
  EXPECT_DEATH(v.Cancel(), "WithValue");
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
