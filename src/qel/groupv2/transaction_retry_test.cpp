/*
 * Checks the retry rules without a database, by feeding hand-made errors that carry a server code
 * as their detail. Fixed random bytes pin the jitter, so delays can be compared exactly or within
 * bounds. The tests go from the choice of retryable codes through the delay curve to the whole
 * loop, where scripted failures and ended contexts decide how many attempts run and which error
 * comes back.
 */
#include "qel/groupv2/transaction_retry.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel/base/pg/pg.hpp"

namespace qel::groupv2 {
namespace {

using namespace std::chrono_literals;

// The code that counts sits in the detail; the text only imitates a server message.
base::Error DbError(std::string sqlstate) {
  return base::Error("ERROR: boom (SQLSTATE " + sqlstate + ")")
      .WithDetail(base::pg::DbErrorDetail{sqlstate, "", "boom"});
}

// Every byte the same: 0x00 draws no jitter, 0xff the largest.
class FixedRandom final : public base::RandomSource {
 public:
  explicit FixedRandom(uint8_t b, bool fail = false) : b_(b), fail_(fail) {}
  base::Status Fill(std::span<uint8_t> out) const override {
    if (fail_) return base::Fail("no entropy");
    std::memset(out.data(), b_, out.size());
    return base::Ok();
  }

 private:
  uint8_t b_;
  bool fail_;
};

TEST(TransactionRetry, RetryableCodesThroughWrapping) {
  EXPECT_TRUE(IsRetryablePostgresTransactionError(DbError("40001")));
  EXPECT_TRUE(IsRetryablePostgresTransactionError(DbError("40P01").Wrap("commit Group V2 join")));
  // Near misses: 40002 differs from a retryable code in one digit and 4000 is a mere prefix, so
  // the whole code has to match.
  for (const char* code : {"23505", "40002", "4000", "55P03", ""}) {
    EXPECT_FALSE(IsRetryablePostgresTransactionError(DbError(code))) << code;
  }
  // A client-side failure with the same words carries no server code.
  EXPECT_FALSE(IsRetryablePostgresTransactionError(base::Error("SQLSTATE 40001")));
}

TEST(TransactionRetry, DelayDoublesWithBoundedJitter) {
  const FixedRandom none(0x00), most(0xff), broken(0, true);
  // The seventh delay would be 10 ms * 64 = 640 ms, so the 500 ms cap applies from index 6 on.
  const std::vector<std::chrono::nanoseconds> bases = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 500ms, 500ms};
  for (int n = 0; n < static_cast<int>(bases.size()); ++n) {
    EXPECT_EQ(PostgresTransactionRetryDelay(n, &none), bases[n]) << n;
    EXPECT_EQ(PostgresTransactionRetryDelay(n, &broken), bases[n]) << n;
    // The cap does not cover the jitter: at index 6 the result may lie anywhere from 500 to 750
    // ms.
    const auto high = PostgresTransactionRetryDelay(n, &most);
    EXPECT_GE(high, bases[n]);
    EXPECT_LE(high, bases[n] + bases[n] / 2);
  }
  EXPECT_EQ(PostgresTransactionRetryDelay(-3, &none), 10ms);
}

TEST(TransactionRetry, AttemptsAndOutcomes) {
  const FixedRandom none(0);
  const auto ctx = base::Context::Background();
  struct Case {
    std::vector<std::string> codes;  // one failure per attempt; "" succeeds
    int wantAttempts;
    std::string wantCode;  // of the returned error; "" for success
  };
  // The third script has a success in fifth place that must stay unreached: the fourth failure
  // ends the loop, and its 40001 is returned.
  const std::vector<Case> cases = {
      {{"40001", "40001", "40001", ""}, 4, ""},
      {{"40P01", "40P01", "40P01", "40P01"}, 4, "40P01"},
      {{"40001", "40P01", "40001", "40001", ""}, 4, "40001"},
      {{"23505"}, 1, "23505"},
      {{"40001", "23505", ""}, 2, "23505"},
      {{""}, 1, ""},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    auto st = RetryPostgresTransaction(
        ctx,
        [&]() -> base::Status {
          // at() throws if the loop runs past the end of a script, so a surplus attempt cannot go
          // unnoticed.
          const std::string& code = c.codes.at(attempts++);
          if (code.empty()) return base::Ok();
          return base::Fail(DbError(code).Wrap("attempt " + std::to_string(attempts)));
        },
        &none);
    EXPECT_EQ(attempts, c.wantAttempts);
    EXPECT_EQ(st ? "" : base::pg::SqlState(st.error()), c.wantCode);
  }
  EXPECT_EQ(RetryPostgresTransaction(ctx, nullptr).error().Text(), "PostgreSQL transaction operation is required");
}

TEST(TransactionRetry, EndedContextWinsOverTheDatabaseError) {
  auto ctx = base::Context::Background().WithCancel();
  int attempts = 0;
  auto st = RetryPostgresTransaction(ctx, [&]() -> base::Status {
    ++attempts;
    // Cancelling inside the operation means the context has already ended when the retryable
    // failure is returned.
    ctx.Cancel();
    return base::Fail(DbError("40001"));
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));

  // A context that ends during the wait ends the call without another attempt.
  auto shortCtx = base::Context::Background().WithTimeout(1ms);
  attempts = 0;
  // Without jitter the first wait is 10 ms, well beyond the 1 ms timeout, so the deadline falls
  // within the wait.
  const FixedRandom none(0);
  st = RetryPostgresTransaction(
      shortCtx,
      [&]() -> base::Status {
        ++attempts;
        return base::Fail(DbError("40001"));
      },
      &none);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace qel::groupv2
