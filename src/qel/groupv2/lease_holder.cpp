#include "qel/groupv2/lease_holder.hpp"

#include <fmt/format.h>

namespace qel::groupv2 {

namespace {

constexpr std::string_view kLockPrefix = "qel-lease-holder";
// A lost connection is found by the next check: until then other relays
// may take this holder's rows back, which its lease tokens make harmless.
constexpr std::chrono::seconds kCheckEvery{5};

std::string LockText(std::string_view id) { return fmt::format("{}\x1f{}", kLockPrefix, id); }

}  // namespace

base::Result<std::shared_ptr<LeaseHolder>> LeaseHolder::Create(std::shared_ptr<base::pg::Pool> db,
                                                               const base::RandomSource& random) {
  if (!db) return base::Fail("db not initialized");
  std::shared_ptr<LeaseHolder> h(new LeaseHolder());
  h->db_ = std::move(db);
  h->id_ = QEL_TRY(base::RandomToken(random, 16), "generate lease holder id");
  return h;
}

// The connection goes back to the pool, which drops its session lock.
LeaseHolder::~LeaseHolder() = default;

std::string LeaseHolder::Held(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (conn_ && !conn_->Broken() && now - checkedAt_ < kCheckEvery) return id_;
  if (conn_ && (conn_->Broken() || !conn_->Query(ctx, "SELECT 1"))) {
    conn_->MarkBroken();
    conn_.reset();
  }
  if (!conn_) {
    auto conn = db_->Acquire(ctx);
    if (!conn) return "";
    // Free unless a relay is taking this holder's rows back right now (it
    // found the lock free while the connection was lost): wait for it.
    if (!conn->AdvisoryLockText(ctx, LockText(id_))) {
      conn->MarkBroken();
      return "";
    }
    conn_.emplace(std::move(*conn));
  }
  checkedAt_ = now;
  return id_;
}

std::string LeaseHolderGoneSQL(std::string_view column) {
  return fmt::format("pg_try_advisory_xact_lock(hashtextextended('{}' || chr(31) || {}, 0))", kLockPrefix, column);
}

std::string HandBackLeasesSQL(std::string_view table) {
  return fmt::format(R"(UPDATE {}
   SET state = 'pending', lease_token = NULL, lease_until = NULL, lease_holder = NULL,
       updated_at = GREATEST(updated_at, $2)
 WHERE state = 'inflight' AND lease_holder = $1)",
                     table);
}

std::string TakeBackLeasesSQL(std::string_view table) {
  return fmt::format(R"(WITH holders AS MATERIALIZED (
  SELECT DISTINCT lease_holder FROM {0}
   WHERE state = 'inflight' AND lease_holder IS NOT NULL AND lease_holder <> $1 AND lease_until > $2),
gone AS MATERIALIZED (SELECT lease_holder FROM holders WHERE {1})
UPDATE {0} o
   SET state = 'pending', lease_token = NULL, lease_until = NULL, lease_holder = NULL,
       updated_at = GREATEST(o.updated_at, $2)
  FROM gone g
 WHERE o.state = 'inflight' AND o.lease_holder = g.lease_holder)",
                     table, LeaseHolderGoneSQL("lease_holder"));
}

}  // namespace qel::groupv2
