#include "qel/base/http/answer_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace qel::base::http {
namespace {

using namespace std::chrono_literals;

AnswerBudgetOptions small(std::chrono::milliseconds wait) {
  return {.capacity = 1000, .threshold = 100, .wait = wait, .trim = false};
}

TEST(AnswerBudget, SmallAnswersPassAndLargeOnesShareTheCapacity) {
  AnswerBudget budget(small(50ms));
  const Context ctx = Context::Background();
  auto tiny = budget.Acquire(ctx, 99);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, nullptr);
  EXPECT_EQ(budget.InFlight(), 0u);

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

TEST(AnswerBudget, LeaseOutlivesTheResponseUntilWritten) {
  AnswerBudget budget(small(10ms));
  Response r;
  holdWhileWritten(r, *budget.Acquire(Context::Background(), 500));
  Response moved = std::move(r);
  EXPECT_EQ(budget.InFlight(), 500u);
  moved = Response();
  EXPECT_EQ(budget.InFlight(), 0u);
  Response busy = answerBudgetExhausted();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
  EXPECT_EQ(busy.body, "{\"error\":\"service_unavailable\",\"message\":\"too many large answers in progress\"}\n");
}

}  // namespace
}  // namespace qel::base::http
