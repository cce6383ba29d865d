/*
 * Forwards the Group V2 retry names to base/pg and adds the limit of four attempts, a floor of 0
 * for the retry index and the system's random source where the caller passes null.
 */
#include "qel/groupv2/transaction_retry.hpp"

#include "qel/base/pg/pg.hpp"

namespace qel::groupv2 {

base::Status RetryPostgresTransaction(const base::Context& ctx, const std::function<base::Status()>& operation,
                                      const base::RandomSource* random) {
  return base::pg::RetryTransaction(ctx, operation, kPostgresTransactionAttempts, random);
}

bool IsRetryablePostgresTransactionError(const base::Error& err) { return base::pg::IsRetryableTxError(err); }

std::chrono::nanoseconds PostgresTransactionRetryDelay(int retry, const base::RandomSource* random) {
  return base::pg::RetryDelay(retry < 0 ? 0 : retry, random ? *random : *base::DefaultRandom());
}

}  // namespace qel::groupv2
