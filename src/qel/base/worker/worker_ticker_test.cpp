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
  // Busy across several tick times (half-way between two of them).
  std::this_thread::sleep_for(550ms);
  WakeQueue wake;
  EXPECT_EQ(t.Wait(Context::Background(), &wake), Ticker::Event::kTick);
  // No backlog: with a wake pending, the next event is the wake, not a tick.
  wake.Offer();
  EXPECT_EQ(t.Wait(Context::Background(), &wake), Ticker::Event::kWake);
}

TEST(Ticker, WakeDoesNotMoveTheSchedule) {
  Ticker t(20ms);
  WakeQueue wake;
  wake.Offer();
  EXPECT_EQ(t.Wait(Context::Background(), &wake), Ticker::Event::kWake);
  EXPECT_EQ(t.Wait(Context::Background().WithTimeout(30s), &wake), Ticker::Event::kTick);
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
