/*
 * Runs the retry against a real PostgreSQL server, so the error codes come from the server and not
 * from a stub. One test stages a conflict between two serializable transactions and expects a
 * second run to succeed; the other provokes a constraint error and expects no second run. Both
 * work on the retry_probe table, which SetUp empties.
 */
#include "qel/groupv2/transaction_retry.hpp"

#include <gtest/gtest.h>

#include "qel/base/pg/pg.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2 {
namespace {

class TransactionRetryPgTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool().Exec(ctx_, "CREATE TABLE IF NOT EXISTS retry_probe (v bigint NOT NULL)"));
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM retry_probe"));
  }

  // Reads the sum and appends it, serializably.
  static base::Status Append(const base::Context& ctx, base::pg::Tx& tx, int64_t tag) {
    QEL_CHECK(tx.Query(ctx, "SELECT COALESCE(sum(v), 0) FROM retry_probe"));
    QEL_CHECK(tx.Exec(ctx, "INSERT INTO retry_probe (v) VALUES ($1)", {tag}));
    return base::Ok();
  }

  base::Context ctx_ = base::Context::Background();
};

// Two serializable transactions that each read what the other writes: the
// later commit fails with 40001 and the whole operation runs again.
TEST_F(TransactionRetryPgTest, RealSerializationFailureIsRetried) {
  int attempts = 0;
  std::optional<base::Error> first;
  const auto attempt = [&]() -> base::Status {
    auto tx = QEL_TRY(pool().Begin(ctx_, {base::pg::Isolation::Serializable, false}));
    QEL_CHECK(tx.Query(ctx_, "SELECT COALESCE(sum(v), 0) FROM retry_probe"));
    // The rival runs on the first attempt only. It reads and commits after tx has read but before
    // tx writes, so neither sees the other's row; the second attempt meets no rival and can
    // commit.
    if (attempts == 1) {
      auto rival = QEL_TRY(pool().Begin(ctx_, {base::pg::Isolation::Serializable, false}));
      QEL_CHECK(Append(ctx_, rival, 1));
      QEL_CHECK(rival.Commit(ctx_));
    }
    QEL_CHECK(tx.Exec(ctx_, "INSERT INTO retry_probe (v) VALUES (2)"));
    return tx.Commit(ctx_);
  };
  auto st = RetryPostgresTransaction(ctx_, [&]() -> base::Status {
    ++attempts;
    auto done = attempt();
    if (!done && attempts == 1) first = done.error();
    return done;
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(attempts, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(base::pg::SqlState(*first), "40001");
  EXPECT_TRUE(IsRetryablePostgresTransactionError(*first));
  base::pg::Rows holder;
  // The two rows are the rival's 1 and the second attempt's 2; the first attempt's insert was
  // rolled back.
  EXPECT_EQ(pool().QueryRow(ctx_, "SELECT count(*) FROM retry_probe", {}, holder).value().Int(0), 2);
}

TEST_F(TransactionRetryPgTest, OtherServerErrorsEndAtOnce) {
  int attempts = 0;
  auto st = RetryPostgresTransaction(ctx_, [&]() -> base::Status {
    ++attempts;
    return pool().InTx(ctx_, {}, [&](base::pg::Tx& tx) -> base::Status {
      // NULL breaks the NOT NULL rule of column v, which the server reports as 23502.
      QEL_CHECK(tx.Exec(ctx_, "INSERT INTO retry_probe (v) VALUES (NULL)"));
      return base::Ok();
    });
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(base::pg::SqlState(st.error()), "23502");
}

}  // namespace
}  // namespace qel::groupv2
