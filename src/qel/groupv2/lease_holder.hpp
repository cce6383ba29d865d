#pragma once

// Who holds the leases a relay process takes on outbox rows, and the proof
// that it still runs: a session advisory lock, keyed by the holder's id,
// held on a connection kept for the holder's life. Relays sharing a
// database can thus tell a holder that is gone (its lock is free: its
// process ended, cleanly or not, or lost the database) and take its rows
// back at once instead of waiting out their leases; a holder that runs is
// never taken from. A row's lease token stays the fencing token: a holder
// taken back too early finds its later outcome refused, as after a lease
// that ran out.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"

namespace qel::groupv2 {

class LeaseHolder {
 public:
  // The id is drawn at once; the lock is taken on first use.
  static base::Result<std::shared_ptr<LeaseHolder>> Create(std::shared_ptr<base::pg::Pool> db,
                                                           const base::RandomSource& random);
  ~LeaseHolder();
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  const std::string& id() const { return id_; }
  // The id to write on rows leased now, once the lock is held (taken, or
  // taken again after its connection was lost; checked at most every few
  // seconds). Empty when it cannot be held: such rows wait out their lease.
  std::string Held(const base::Context& ctx);

 private:
  LeaseHolder() = default;
  std::shared_ptr<base::pg::Pool> db_;
  std::string id_;
  std::mutex mu_;
  std::optional<base::pg::Conn> conn_;
  std::chrono::steady_clock::time_point checkedAt_{};
};

// A condition on the holder id in `column`: true when that holder's lock is
// free, which it then keeps until the statement's transaction ends (so the
// holder cannot be taken back by two relays at once).
std::string LeaseHolderGoneSQL(std::string_view column);

// The two statements that give a leased outbox's rows back to "pending",
// due as they were (a leased row was due when it was claimed), for a table
// with state, lease_token, lease_until, lease_holder and updated_at: the
// rows of holder $1 (a clean stop), and the rows of holders other than $1
// that are gone (a start); $2 is now in Unix ms. Each holder is tested
// once, and the lock its test takes is kept until its rows are back.
std::string HandBackLeasesSQL(std::string_view table);
std::string TakeBackLeasesSQL(std::string_view table);

}  // namespace qel::groupv2
