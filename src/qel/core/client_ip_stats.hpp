#pragma once

// Client IP statistics: how many distinct client addresses have ever used
// the client API, without storing the addresses. Each address is kept only
// as its keyed hash (HMAC-SHA-256 under a per-relay key, so that the stored
// values cannot be reversed by enumerating the IPv4 space), with the first
// and last time it was seen.
//
// Recording costs a request one hash, one map lookup and a list move under
// a mutex; one writer thread does every database write, at most once a
// minute per address, and at most 4096 addresses are held in memory.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/worker/worker.hpp"

namespace qel::core {

// The per-relay key of the address hashes.
using ClientIPHashKey = std::array<uint8_t, 32>;

// HKDF-SHA-256 of the service private key scalar under a label of its own:
// stable across restarts and needing no setting of its own.
base::Result<ClientIPHashKey> DeriveClientIPHashKey(std::string_view servicePriv);

// HMAC-SHA-256 of the trimmed address text, 64 lower-case hex characters.
std::string HashClientIP(const ClientIPHashKey& key, std::string_view address);

// Only requests under "/api/" are counted.
bool ShouldTrackUserIPRequest(std::string_view path);

// Storage of the hashes (table qelserver_client_ips).
class IPUserStore {
 public:
  virtual ~IPUserStore() = default;
  virtual base::Result<int64_t> CountUnique(const base::Context& ctx) = 0;
  // True when a row was inserted; false when it already existed.
  virtual base::Result<bool> InsertUnique(const base::Context& ctx, std::string_view hash, int64_t seenAt) = 0;
  // Moves last_seen_at forward, never backwards.
  virtual base::Status Touch(const base::Context& ctx, std::string_view hash, int64_t seenAt) = 0;
};

class PostgresIPUserStore final : public IPUserStore {
 public:
  explicit PostgresIPUserStore(std::shared_ptr<base::pg::Pool> pool) : pool_(std::move(pool)) {}
  base::Result<int64_t> CountUnique(const base::Context& ctx) override;
  base::Result<bool> InsertUnique(const base::Context& ctx, std::string_view hash, int64_t seenAt) override;
  base::Status Touch(const base::Context& ctx, std::string_view hash, int64_t seenAt) override;

 private:
  std::shared_ptr<base::pg::Pool> pool_;
};

// What the hub holds.
class IPUserTracker {
 public:
  virtual ~IPUserTracker() = default;
  virtual int64_t Count() const = 0;
  // `path` is the request path; `clientIP` the request's client address as
  // the HTTP front determines it (empty: none usable).
  virtual void RecordRequest(std::string_view path, std::string_view clientIP) = 0;
  virtual base::Status Close(const base::Context& ctx) = 0;
};

class PersistentIPUserTracker final : public IPUserTracker, public base::Component {
 public:
  // Hashes held in memory, and slots of the writer's queue.
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kQueueSlots = 4096;
  // At most one write per hash in this time.
  static constexpr int64_t kWriteIntervalMillis = 60000;
  static constexpr std::chrono::seconds kWriteTimeout{2};

  // Use newPersistentIPUserTrackerWithStore; `count` is the table's rows.
  PersistentIPUserTracker(std::shared_ptr<IPUserStore> store, const ClientIPHashKey& key, int64_t count,
                          std::shared_ptr<const base::Clock> clock);
  ~PersistentIPUserTracker() override;
  PersistentIPUserTracker(const PersistentIPUserTracker&) = delete;
  PersistentIPUserTracker& operator=(const PersistentIPUserTracker&) = delete;

  int64_t Count() const override { return count_.load(); }
  void RecordRequest(std::string_view path, std::string_view clientIP) override;
  // Stops recording and the writer; queued observations are not written.
  // Returns the context's error when it ends before the writer has.
  base::Status Close(const base::Context& ctx) override;
  std::string_view Name() const override { return "stop IP statistics"; }

 private:
  struct Observation {
    std::string hash;
    int64_t seenAt = 0;    // when it was last queued
    bool pending = false;  // queued or being written
    bool known = false;    // its row exists in the table
  };
  using ObservationPtr = std::shared_ptr<Observation>;

  void RunWriter(const base::Context& ctx);
  void Write(const base::Context& ctx, const ObservationPtr& obs);
  // Under mu_: drops the least recently used observation that is not
  // pending; false when every one is.
  bool EvictOneLocked();

  std::shared_ptr<IPUserStore> store_;
  ClientIPHashKey key_;
  std::shared_ptr<const base::Clock> clock_;
  std::atomic<int64_t> count_;

  // Guards entries_, recent_, queue_, closed_ and every observation's fields.
  std::mutex mu_;
  std::condition_variable queued_;
  std::list<ObservationPtr> recent_;  // most recently seen first
  std::unordered_map<std::string, std::list<ObservationPtr>::iterator> entries_;
  std::deque<ObservationPtr> queue_;
  bool closed_ = false;
  bool stopping_ = false;  // the writer's context has ended

  base::Worker writer_;  // last: its thread uses the members above
};

// "db not initialized" without a pool.
base::Result<std::unique_ptr<PersistentIPUserTracker>> NewPersistentIPUserTracker(
    const std::shared_ptr<base::pg::Pool>& pool, const ClientIPHashKey& key);
// "ip user store required" without a store; the store's CountUnique error
// unchanged. Starts the writer.
base::Result<std::unique_ptr<PersistentIPUserTracker>> NewPersistentIPUserTrackerWithStore(
    std::shared_ptr<IPUserStore> store, const ClientIPHashKey& key,
    std::shared_ptr<const base::Clock> clock = base::DefaultClock());

}  // namespace qel::core
