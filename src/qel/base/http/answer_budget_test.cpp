#include "qel/base/http/answer_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/base/json/json_bind.hpp"

namespace qel::base::http {
namespace {

using namespace std::chrono_literals;

AnswerBudgetOptions small(std::chrono::milliseconds wait) {
  return {.capacity = 1000, .threshold = 100, .wait = wait, .trim = false};
}

TEST(AnswerBudget, AnswersOfEverySizeShareTheCapacity) {
  AnswerBudget budget(small(50ms));
  const Context ctx = Context::Background();
  auto tiny = budget.Acquire(ctx, 99);
  ASSERT_TRUE(tiny && *tiny);
  EXPECT_EQ(budget.InFlight(), 99u);
  tiny->reset();
  EXPECT_EQ(budget.InFlight(), 0u);
  EXPECT_EQ(*budget.Acquire(ctx, 0), nullptr);

  auto a = budget.Acquire(ctx, 600);
  ASSERT_TRUE(a && *a);
  EXPECT_FALSE(budget.Acquire(ctx, 500));  // no room within the wait
  auto b = budget.Acquire(ctx, 400);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(budget.InFlight(), 1000u);
  a->reset();
  EXPECT_EQ(budget.InFlight(), 400u);
  // Larger than the whole budget: waits for all of it, never forever.
  EXPECT_FALSE(budget.Acquire(ctx, 5000));
  b->reset();
  auto all = budget.Acquire(ctx, 5000);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(budget.InFlight(), 1000u);
  // Below the threshold is no way around a full budget: many answers just
  // under it held as much as a few large ones.
  EXPECT_FALSE(budget.Acquire(ctx, 50));
  all->reset();
  EXPECT_TRUE(budget.Acquire(ctx, 50));
}

// An answer that learns its real size after its rows are read grows its
// lease; judged as one answer, never refused for what it holds itself.
TEST(AnswerBudget, GrowingALeaseCountsTheAnswerOnce) {
  AnswerBudget budget({.capacity = 1000, .threshold = 500, .perAddress = 300, .wait = 20ms, .trim = false});
  const Context ctx = Context::Background().WithValue(kRemoteAddressContextKey, std::string("203.0.113.9"));
  auto rows = budget.Acquire(ctx, 200);
  ASSERT_TRUE(rows && *rows);
  // Alone, this address may take one answer beyond its share.
  auto body = budget.Acquire(ctx, 600, *rows);
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(budget.InFlightFor("203.0.113.9"), 800u);
  EXPECT_EQ(budget.InFlight(), 800u);
  // Beyond the whole: capped at the capacity, as a single lease is.
  auto more = budget.Acquire(ctx, 5000, *rows);
  EXPECT_FALSE(more);
  body->reset();
  more = budget.Acquire(ctx, 5000, *rows);
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(budget.InFlight(), 1000u);
  more->reset();
  // With another answer of its own in flight, the share holds.
  auto second = budget.Acquire(ctx, 50);
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE(budget.Acquire(ctx, 100, *rows));
  EXPECT_TRUE(budget.Acquire(ctx, 50, *rows));
}

// 100 unread listings just under the threshold held 1.1 GB: one calling
// address holds at most its share, whatever the size of its answers.
TEST(AnswerBudget, OneAddressHoldsAtMostItsShare) {
  AnswerBudget budget({.capacity = 1000, .threshold = 500, .perAddress = 300, .wait = 20ms, .trim = false});
  auto from = [](std::string address) {
    return Context::Background().WithValue(kRemoteAddressContextKey, std::move(address));
  };
  const Context attacker = from("203.0.113.9");
  std::vector<AnswerBudget::Lease> held;
  for (int i = 0; i < 3; ++i) {
    auto l = budget.Acquire(attacker, 100);
    ASSERT_TRUE(l && *l) << i;
    held.push_back(*l);
  }
  EXPECT_FALSE(budget.Acquire(attacker, 100));
  EXPECT_EQ(budget.InFlightFor("203.0.113.9"), 300u);
  // Others are not held back by it.
  auto other = budget.Acquire(from("198.51.100.7"), 100);
  ASSERT_TRUE(other && *other);
  // Loopback peers and contexts without a peer have no share of their own.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(budget.Acquire(from("127.0.0.1"), 100)) << i;
    EXPECT_TRUE(budget.Acquire(Context::Background(), 100)) << i;
  }
  // An address holding nothing may take one answer beyond its share.
  auto big = budget.Acquire(from("192.0.2.1"), 600);
  ASSERT_TRUE(big && *big);
  held.clear();
  EXPECT_EQ(budget.InFlightFor("203.0.113.9"), 0u);
  EXPECT_TRUE(budget.Acquire(attacker, 100));
}

TEST(AnswerBudget, WaiterTakesTheRoomFreedAndStopsWithItsContext) {
  AnswerBudget budget(small(10s));
  auto held = budget.Acquire(Context::Background(), 1000);
  ASSERT_TRUE(held);
  std::optional<AnswerBudget::Lease> got;
  std::thread waiter([&] { got = budget.Acquire(Context::Background(), 700); });
  std::this_thread::yield();
  held->reset();
  waiter.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(budget.InFlight(), 700u);

  const Context ctx = Context::Background().WithCancel();
  std::optional<AnswerBudget::Lease> refused = AnswerBudget::Lease();
  std::thread canceled([&] { refused = budget.Acquire(ctx, 700); });
  ctx.Cancel();
  canceled.join();
  EXPECT_FALSE(refused);
  EXPECT_FALSE(budget.Acquire(Context::Background().WithTimeout(20ms), 700));
}

// The count an answer is leased by is what the encoder writes, also where
// a character straddles the chunks it is counted in.
TEST(AnswerBudget, EncodedSizeIsWhatTheEncoderWrites) {
  std::string straddling(64 * 1024 - 1, 'a');
  for (int i = 0; i < 3000; ++i) straddling += i % 2 ? "\xe2\x80\xa8" : "<\xc3\xa9";
  const std::vector<std::string> cases{
      "",         "plain", "<>&", "\"\\\n\t\x01", "\xc3\xa9 \xe2\x80\xa8", "\xff\xc3", std::string(3 * 64 * 1024, '<'),
      straddling,
  };
  for (const auto& text : cases) {
    std::string out;
    AppendJSONString(out, text);
    EXPECT_EQ(EncodedJSONStringBytes(text), out.size()) << text.size();
  }
}

TEST(AnswerBudget, LeaseOutlivesTheResponseUntilWritten) {
  AnswerBudget budget(small(10ms));
  Response r;
  HoldWhileWritten(r, *budget.Acquire(Context::Background(), 500));
  Response moved = std::move(r);
  EXPECT_EQ(budget.InFlight(), 500u);
  moved = Response();
  EXPECT_EQ(budget.InFlight(), 0u);
  Response busy = AnswerBudgetExhausted();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
  EXPECT_EQ(busy.body, "{\"error\":\"service_unavailable\",\"message\":\"too many large answers in progress\"}\n");
}

}  // namespace
}  // namespace qel::base::http
