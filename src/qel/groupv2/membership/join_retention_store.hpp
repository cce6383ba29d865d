#pragma once

// Retention of join state: parked control records that can never apply,
// Welcomes that ended long ago and key packages that are finished. A
// removed key package leaves its reference and hashes in the guard table
// for ever, so it is never published again. Driven by the retention
// janitor; starts no work of its own.

#include <cstdint>
#include <memory>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/membership/welcome_store.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr int64_t kParkedControlRetentionMs = 86'400'000;          // 24 hours
inline constexpr int64_t kEndedWelcomeRetentionMs = 3'024'000'000;        // 35 days
inline constexpr int64_t kFinishedKeyPackageRetentionMs = 3'024'000'000;  // 35 days
inline constexpr int64_t kKeyPackageIssueRetentionMs = 5'616'000'000;     // 65 days
inline constexpr int kDefaultJoinPurgeLimit = 500;

inline constexpr base::ErrorCode ErrJoinRetentionNotInitialized{"Group V2 join retention store is not initialized"};

class JoinRetentionStore {
 public:
  // A null pool or Welcome store makes the operations fail as not
  // initialized; a null clock is the system's.
  JoinRetentionStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<WelcomeStore> welcomes,
                     std::shared_ptr<const base::Clock> clock = nullptr);

  // ExpirePending of the Welcome store.
  base::Result<int64_t> ExpirePending(const base::Context& ctx, mesh::MeshTime now, int limit);
  // One transaction of three statements, each removing at most `limit`
  // rows (zero or less: 500) and skipping rows others hold; returns the
  // rows removed. A zero now is the clock's time.
  base::Result<int64_t> Purge(const base::Context& ctx, mesh::MeshTime now, int limit);

 private:
  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<WelcomeStore> welcomes_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::groupv2
