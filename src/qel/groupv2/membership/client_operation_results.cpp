/*
 * Keeps one PostgreSQL row per request hash and lets the insert decide who runs an operation. A
 * caller claims the hash, runs the operation if it won, then stores the result; a null result
 * column marks a claim with no answer yet. Expired rows are removed in batches.
 */
#include "qel/groupv2/membership/client_operation_results.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;

namespace {

// Relies on request_hash being unique. An expired row that is not yet purged still blocks a new
// claim.
constexpr std::string_view kClaimSQL = R"(INSERT INTO group_v2_operation_results (request_hash, expires_at)
VALUES ($1, $2)
ON CONFLICT (request_hash) DO NOTHING)";

constexpr std::string_view kStoredSQL = "SELECT result FROM group_v2_operation_results WHERE request_hash = $1";

// The null test makes the first result final: a second Finish changes no row and still returns Ok.
constexpr std::string_view kFinishSQL =
    "UPDATE group_v2_operation_results SET result = $2 WHERE request_hash = $1 AND result IS NULL";

// SKIP LOCKED lets several purges run side by side without waiting for each other's rows; the
// oldest expiries go first.
constexpr std::string_view kPurgeSQL = R"(DELETE FROM group_v2_operation_results
WHERE request_hash IN (
  SELECT request_hash FROM group_v2_operation_results
  WHERE expires_at <= $1
  ORDER BY expires_at
  LIMIT $2
  FOR UPDATE SKIP LOCKED))";

}  // namespace

Result<ClientOperationResultStore::Claim> ClientOperationResultStore::ClaimRun(const Context& ctx,
                                                                               std::string_view requestHash,
                                                                               int64_t expiresAtMs) {
  if (!db_) return Fail(ErrClientOperationResultsNotInitialized);
  const int64_t inserted =
      QEL_TRY(db_->Exec(ctx, kClaimSQL, {requestHash, expiresAtMs}), "claim Group operation result");
  // One row inserted means this caller won the claim; zero means the hash was already taken.
  if (inserted == 1) return Claim{true, std::nullopt};
  base::pg::Rows rows = QEL_TRY(db_->Query(ctx, kStoredSQL, {requestHash}), "read Group operation result");
  // Purged in between: the run it stood for is over all the same.
  if (rows.Empty() || rows[0].IsNull(0)) return Claim{};
  return Claim{false, rows[0].Bytes(0)};
}

base::Status ClientOperationResultStore::Finish(const Context& ctx, std::string_view requestHash,
                                                std::string_view result) {
  if (!db_) return Fail(ErrClientOperationResultsNotInitialized);
  QEL_TRY(db_->Exec(ctx, kFinishSQL, {requestHash, base::pg::Param::Bytes(result)}), "store Group operation result");
  return base::Ok();
}

Result<int64_t> ClientOperationResultStore::PurgeExpired(const Context& ctx, int64_t nowMs, int limit) {
  if (!db_) return Fail(ErrClientOperationResultsNotInitialized);
  return QEL_TRY(db_->Exec(ctx, kPurgeSQL, {nowMs, limit}), "purge Group operation results");
}

}  // namespace qel::groupv2
