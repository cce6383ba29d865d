#include "qel/base/worker/worker_ticker.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qel::base {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, TicksAfterTheInterval) {
  Ticker t(5ms);
  EXPECT_EQ(t.Wait(Context::Background().WithTimeout(30s)), Ticker::Event::kTick);
  EXPECT_EQ(t.Wait(Context::Background().WithTimeout(30s)), Ticker::Event::kTick);
}

TEST(Ticker, MissedTicksCoalesceIntoOne) {
  Ticker t(100ms);
  const Ticker::Clock::time_point first = t.next();
  // Busy across several tick times.
  std::this_thread::sleep_for(550ms);
  const Ticker::Clock::time_point busyUntil = Ticker::Clock::now();
  EXPECT_EQ(t.Wait(Context::Background()), Ticker::Event::kTick);
  // No backlog: the next tick falls after the busy time, on the schedule.
  EXPECT_GT(t.next(), busyUntil);
  EXPECT_LE(t.next(), busyUntil + t.interval());
  EXPECT_EQ((t.next() - first) % t.interval(), Ticker::Duration::zero());
}

TEST(Ticker, WakeDoesNotMoveTheSchedule) {
  // Its first tick is far off: the wake comes first however slow the test.
  Ticker t(1h);
  const Ticker::Clock::time_point next = t.next();
  WakeQueue wake;
  wake.Offer();
  EXPECT_EQ(t.Wait(Context::Background(), &wake), Ticker::Event::kWake);
  EXPECT_EQ(t.next(), next);
}

TEST(Ticker, EndsWithTheContext) {
  Ticker t(1h);
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([ctx] { ctx.Cancel(); });
  EXPECT_EQ(t.Wait(ctx), Ticker::Event::kDone);
  WakeQueue wake;
  EXPECT_EQ(t.Wait(Context::Background().WithTimeout(1ms), &wake), Ticker::Event::kDone);
}

}  // namespace
}  // namespace qel::base
