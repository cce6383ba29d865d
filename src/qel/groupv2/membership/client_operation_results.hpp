#pragma once

// The answers of the client operations run at this relay, one per request
// hash, kept until the operation expires: an operation runs at most once
// however often its sealed form is presented, and every repetition gets
// the signed result of the first run, byte for byte. A claim without a
// result stands for a run in progress, or one that ended without an
// answer; such an operation is not run again before it expires.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::groupv2 {

inline constexpr base::ErrorCode ErrClientOperationResultsNotInitialized{
    "Group operation result store is not initialized"};

class ClientOperationResultStore {
 public:
  // A null pool makes every operation fail as not initialized.
  explicit ClientOperationResultStore(std::shared_ptr<base::pg::Pool> db) : db_(std::move(db)) {}

  struct Claim {
    bool claimed = false;               // this caller runs the operation
    std::optional<std::string> stored;  // else the stored result, if there is one
  };
  // Takes the request hash for one run until expiresAtMs, or reads what
  // an earlier run left.
  base::Result<Claim> ClaimRun(const base::Context& ctx, std::string_view requestHash, int64_t expiresAtMs);
  // Stores the result of a claimed run.
  base::Status Finish(const base::Context& ctx, std::string_view requestHash, std::string_view result);
  // Removes up to `limit` rows that expired at or before nowMs, skipping
  // rows others hold; returns the rows removed.
  base::Result<int64_t> PurgeExpired(const base::Context& ctx, int64_t nowMs, int limit);

 private:
  std::shared_ptr<base::pg::Pool> db_;
};

}  // namespace qel::groupv2
