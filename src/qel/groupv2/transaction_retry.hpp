#pragma once

// The one transaction retry of Group V2: an operation that owns one whole
// transaction runs up to 4 times while PostgreSQL reports a serialization
// failure (40001) or a deadlock (40P01). The rule lives in base/pg; these
// are its Group V2 names.

#include <chrono>
#include <functional>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/random.hpp"

namespace qel::groupv2 {

inline constexpr int kPostgresTransactionAttempts = 4;

// Without an operation: "PostgreSQL transaction operation is required",
// before any attempt. After a retryable failure the context's error wins
// once the context has ended (also during the wait); after the last
// attempt the last database error is returned unchanged. A null random
// source is the system's.
base::Status RetryPostgresTransaction(const base::Context& ctx, const std::function<base::Status()>& operation,
                                      const base::RandomSource* random = nullptr);

// SQLSTATE 40001 or 40P01 from the server, anywhere in the error's chain.
bool IsRetryablePostgresTransactionError(const base::Error& err);

// 10 ms doubled per retry (a negative index counts as 0), at most 500 ms,
// plus a jitter of 0 to half of that; no jitter when the source fails.
std::chrono::nanoseconds PostgresTransactionRetryDelay(int retry, const base::RandomSource* random = nullptr);

}  // namespace qel::groupv2
