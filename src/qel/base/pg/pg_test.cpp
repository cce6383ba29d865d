#include "qel/base/pg/pg.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qel::base::pg {
namespace {

TEST(RedactDSN, MasksPasswordsInEveryForm) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"postgres://user:secret@localhost:5432/db?sslmode=disable",
       "postgres://user:xxxxx@localhost:5432/db?sslmode=disable"},
      {"postgresql://user:secret@host/db", "postgresql://user:xxxxx@host/db"},
      {"postgres://user@host/db", "postgres://user@host/db"},
      {"postgres://host/db", "postgres://host/db"},
      {"postgres://user:@host/db", "postgres://user:@host/db"},
      // Raw '@' and '/' inside the password are still covered.
      {"postgres://user:p@ss/w@rd@host/db", "postgres://user:xxxxx@host/db"},
      {"postgres://user:p?w@host/db", "postgres://user:xxxxx@host/db"},
      // Ambiguous: everything up to the last '@' may be the password.
      {"postgres://user:pw@host/db?options=a@b", "postgres://user:xxxxx@b"},
      {"postgres://user@host/db?sslmode=require&password=secret&application_name=x",
       "postgres://user@host/db?sslmode=require&password=xxxxx&application_name=x"},
      {"host=/tmp/pg port=5433 user=postgres dbname=postgres", "host=/tmp/pg port=5433 user=postgres dbname=postgres"},
      {"host=db user=app password=secret dbname=app", "host=db user=app password=xxxxx dbname=app"},
      {"host=db password = secret", "host=db password = xxxxx"},
      {"password='with space \\' quote' host=db", "password=xxxxx host=db"},
      {"password=back\\ slash host=db", "password=xxxxx host=db"},
      {"host=db password='unterminated secret", "host=db password=xxxxx"},
      {"host=db password secret", "host=db password xxxxx"},
      {"options='-c password=x' host=db", "options='-c password=x' host=db"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactDSN(c.in), c.want) << c.in;
  }
}

TEST(RedactDSN, PoolCreateErrorNeverShowsThePassword) {
  // libpq quotes a malformed percent-encoded token, which here is the password.
  auto pool = Pool::Create("postgres://user:s%zzecret@host/db");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Text().find("s%zzecret"), std::string::npos) << pool.error().Text();
  EXPECT_NE(pool.error().Text().find("postgres://user:xxxxx@host/db"), std::string::npos) << pool.error().Text();
}

TEST(HashLockKey, FirstEightBytesOfDomainSeparatedDigest) {
  EXPECT_EQ(HashLockKey("qel:group:authority-lock:v1", {"group-1"}), 5622492591384087064);
  EXPECT_EQ(HashLockKey("qel:group:device-credential-lock:v1", {"owner", "dev"}), 1767243890125075800);
  // Read as a signed integer: a digest starting with ea45... is negative.
  EXPECT_EQ(HashLockKey("qel:group:key-package-lock:v1", {"ref1"}), -1565652900003704408);
  // The zero byte separates parts: joined parts hash differently.
  EXPECT_EQ(HashLockKey("qel:group:device-credential-lock:v1", {"ownerdev"}), 4085086651340240435);
  EXPECT_EQ(HashLockKey("d", {}), 1777864617686472329);
  EXPECT_EQ(HashLockKey("d", {""}), 5069037413682083656);
}

class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(uint8_t byte, bool fail = false) : byte_(byte), fail_(fail) {}
  Status Fill(std::span<uint8_t> out) const override {
    if (fail_) return Fail("random source failed");
    for (auto& b : out) b = byte_;
    return Ok();
  }

 private:
  uint8_t byte_;
  bool fail_;
};

TEST(RetryDelay, DoublesFromTenMillisUpToHalfASecondPlusJitter) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  FixedRandom zero(0x00), failing(0x00, true);
  EXPECT_EQ(RetryDelay(0, zero), milliseconds(10));
  EXPECT_EQ(RetryDelay(-3, zero), milliseconds(10));
  EXPECT_EQ(RetryDelay(1, zero), milliseconds(20));
  EXPECT_EQ(RetryDelay(2, zero), milliseconds(40));
  EXPECT_EQ(RetryDelay(5, zero), milliseconds(320));
  EXPECT_EQ(RetryDelay(6, zero), milliseconds(500));
  EXPECT_EQ(RetryDelay(1000, zero), milliseconds(500));
  EXPECT_EQ(RetryDelay(2, failing), milliseconds(40));
  // Jitter stays within [0, base/2].
  for (uint8_t b : {0x01, 0x7f, 0xff}) {
    FixedRandom r(b);
    for (int n : {0, 1, 2, 6}) {
      nanoseconds base = RetryDelay(n, zero);
      nanoseconds d = RetryDelay(n, r);
      EXPECT_GE(d, base);
      EXPECT_LE(d, base + base / 2);
    }
  }
}

Error ServerErr(std::string code) {
  return Error("ERROR: forced (SQLSTATE " + code + ")").WithDetail(DbErrorDetail{code, "", "forced"});
}

TEST(RetryTransaction, RetriesOnlySerializationFailuresAndDeadlocks) {
  struct Case {
    std::vector<std::string> codes;  // SQLSTATE per attempt; "" = success
    int wantCalls;
    std::string wantCode;  // of the returned error; "" = success
  };
  const Case cases[] = {
      {{"40001", "40001", "40001", ""}, 4, ""},
      {{"40P01", "40P01", "40P01", "40P01", ""}, 4, "40P01"},
      {{"40001", "23505"}, 2, "23505"},
      {{"23505", ""}, 1, "23505"},
      {{""}, 1, ""},
  };
  FixedRandom zero(0);
  for (const auto& c : cases) {
    int calls = 0;
    auto st = RetryTransaction(
        Context::Background(),
        [&]() -> Status {
          const std::string& code = c.codes[calls++];
          if (code.empty()) return Ok();
          return Fail(ServerErr(code).Wrap("step"));
        },
        4, &zero);
    EXPECT_EQ(calls, c.wantCalls);
    if (c.wantCode.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(SqlState(st.error()), c.wantCode);
      EXPECT_EQ(st.error().Text(), "step: ERROR: forced (SQLSTATE " + c.wantCode + ")");
    }
  }
}

TEST(RetryTransaction, ClientErrorsAreNotRetryable) {
  EXPECT_FALSE(IsRetryableTxError(Error("40001")));
  EXPECT_FALSE(IsRetryableTxError(Error(ErrCanceled)));
  EXPECT_TRUE(IsRetryableTxError(ServerErr("40P01").Wrap("a").Wrap("b")));
  auto st = RetryTransaction(Context::Background(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "PostgreSQL transaction operation is required");
}

TEST(RetryTransaction, StopsWithTheContextsError) {
  // Ended before the retryable failure arrives: no wait, no second attempt.
  auto ctx = Context::Background().WithCancel();
  int calls = 0;
  auto st = RetryTransaction(ctx, [&]() -> Status {
    ++calls;
    ctx.Cancel();
    return Fail(ServerErr("40001"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(calls, 1);

  // Ended during the wait.
  auto ctx2 = Context::Background().WithCancel();
  std::atomic<int> calls2 = 0;
  FixedRandom zero(0);
  std::jthread canceller([&] {
    while (calls2.load() == 0) std::this_thread::yield();
    ctx2.Cancel();
  });
  auto st2 = RetryTransaction(
      ctx2,
      [&]() -> Status {
        ++calls2;
        return Fail(ServerErr("40001"));
      },
      1000, &zero);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(Is(st2.error(), ErrCanceled));
  EXPECT_LT(calls2.load(), 1000);
}

TEST(Param, ConvertsValuesToText) {
  EXPECT_TRUE(Param().is_null());
  EXPECT_TRUE(Param(std::nullopt).is_null());
  EXPECT_TRUE(Param(std::optional<int64_t>()).is_null());
  EXPECT_EQ(Param(std::optional<int64_t>(-5)).text(), "-5");
  EXPECT_EQ(Param(int64_t{-9007199254740991}).text(), "-9007199254740991");
  EXPECT_EQ(Param(uint64_t{18446744073709551615u}).text(), "18446744073709551615");
  EXPECT_EQ(Param(true).text(), "true");
  EXPECT_EQ(Param(7u).text(), "7");
  auto b = Param::Bytes(std::string_view("\0\x01", 2));
  EXPECT_TRUE(b.binary());
  EXPECT_EQ(b.text(), std::string_view("\0\x01", 2));
}

}  // namespace
}  // namespace qel::base::pg
