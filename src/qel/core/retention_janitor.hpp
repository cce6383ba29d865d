#pragma once

// The retention janitor bounds the age of what the relay stores: messages,
// events, tombstones, conflict records, outbox rows, sessions and profile
// documents past their retention.
//
// A retention pass runs at start and then every 6 hours: a fixed list of
// single DELETE statements on the pool (no enclosing transaction) with three
// cut-offs: R = now - retention, P = now - 35 days, N = now; then the Group
// V2 expiry and purge steps, the purge of old catalog changes, of expired
// mesh peer state and of expired DHT records, for the stores that exist.
// With Group V2 stores a second task expires Welcomes, Group Inbox
// deliveries and Group Home deliveries every 5 seconds.
//
// Nothing stops the janitor: a failed step logs one line and the pass goes
// on; the next pass tries again. Lines are not logged once the janitor is
// shutting down (the two join retention lines of the retention pass
// excepted). Every statement removes only rows past their cut-off, so
// janitors of several relays sharing one database may run at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/worker/worker.hpp"

namespace qel::core {

// ---- what the janitor needs of stores of other subsystems --------------
// Times are Unix milliseconds; each call handles at most `limit` items.

// The relay catalog: removes change history before the given time.
class CatalogChangeRetention {
 public:
  virtual ~CatalogChangeRetention() = default;
  virtual base::Status PurgeChangesBefore(const base::Context& ctx, int64_t beforeMs) = 0;
};

// The mesh peer session store: removes expired challenges, sessions and
// request nonces.
class PeerStateRetention {
 public:
  virtual ~PeerStateRetention() = default;
  virtual base::Status PurgeExpiredPeerState(const base::Context& ctx, int64_t nowMs, int limit) = 0;
};

// The DHT record store: expired records shrink to their version watermark,
// expired or superseded conflict candidates go. The number of rows handled.
class DHTRecordRetention {
 public:
  virtual ~DHTRecordRetention() = default;
  virtual base::Result<int64_t> PurgeExpired(const base::Context& ctx, int64_t nowMs, int limit) = 0;
};

// The Group Home delivery store, through its two retention operations.
class GroupHomeRetentionStore {
 public:
  struct ExpiryCounts {
    int64_t messages = 0;  // messages expired
    int64_t outboxItems = 0;
    int64_t bodiesReleased = 0;
  };
  virtual ~GroupHomeRetentionStore() = default;
  virtual base::Result<ExpiryCounts> ExpirePendingHomeDeliveries(const base::Context& ctx, int64_t nowMs,
                                                                 int limit) = 0;
  // The number of messages purged.
  virtual base::Result<int64_t> PurgeExpiredHomeLifecycle(const base::Context& ctx, int64_t nowMs, int limit) = 0;
};

// The Group Inbox store, through its two retention operations.
class GroupInboxRetentionStore {
 public:
  virtual ~GroupInboxRetentionStore() = default;
  // The number of expired delivery references.
  virtual base::Result<int64_t> ExpirePending(const base::Context& ctx, int64_t nowMs, int limit) = 0;
  // The number of bodies purged.
  virtual base::Result<int64_t> PurgeExpiredLifecycle(const base::Context& ctx, int64_t nowMs, int limit) = 0;
};

// The join retention store: its Welcome store's expiry and the purge of old
// join state.
class GroupJoinRetentionStore {
 public:
  virtual ~GroupJoinRetentionStore() = default;
  // ExpirePending of the Welcome store: the number of Welcomes expired.
  virtual base::Result<int64_t> ExpirePendingWelcomes(const base::Context& ctx, int64_t nowMs, int limit) = 0;
  // The number of rows removed.
  virtual base::Result<int64_t> Purge(const base::Context& ctx, int64_t nowMs, int limit) = 0;
};

// ---- the janitor -------------------------------------------------------

inline constexpr std::chrono::nanoseconds kMaxRetention = std::chrono::hours(24 * 30);
inline constexpr int64_t kProtocolRetentionMs = int64_t{35} * 24 * 3600 * 1000;
inline constexpr std::chrono::hours kRetentionInterval{6};
inline constexpr std::chrono::seconds kGroupExpiryInterval{5};
inline constexpr std::chrono::seconds kRetentionPassTimeout{120};
inline constexpr std::chrono::seconds kGroupExpiryStepTimeout{20};
// Group store steps: items per call and calls per step.
inline constexpr int kGroupRetentionBatch = 500;
inline constexpr int kGroupRetentionMaxCalls = 100;

struct RetentionCleanupStatement {
  std::string name;  // the table, for log lines
  std::string query;
  base::pg::Params args;
};

// 0 or less, or more than 30 days, is 30 days.
std::chrono::nanoseconds ClampRetention(std::chrono::nanoseconds retention);

// The statements of a pass in order: 20, or 22 with Group V2 stores.
std::vector<RetentionCleanupStatement> RetentionCleanupStatements(int64_t R, int64_t P, int64_t N, bool group);

// Absent store: success. Errors read "expire pending ...: <cause>" and
// "purge expired ...: <cause>".
base::Status RunGroupHomeRetention(const base::Context& ctx, GroupHomeRetentionStore* store, int64_t nowMs);
base::Status RunGroupInboxRetention(const base::Context& ctx, GroupInboxRetentionStore* store, int64_t nowMs);

struct RetentionJanitorStores {
  std::shared_ptr<CatalogChangeRetention> catalog;
  std::shared_ptr<PeerStateRetention> peerState;
  // The hub passes all three exactly when the Group V2 runtime exists.
  std::shared_ptr<GroupHomeRetentionStore> groupHome;
  std::shared_ptr<GroupInboxRetentionStore> groupInbox;
  std::shared_ptr<GroupJoinRetentionStore> groupJoin;
  std::shared_ptr<DHTRecordRetention> dht;
};

class RetentionJanitor final : public base::Component {
 public:
  // Builds the janitor and starts its main task at once (first pass now);
  // null when the pool is null. A null clock is the process clock.
  static std::unique_ptr<RetentionJanitor> NewRetentionJanitor(std::shared_ptr<base::pg::Pool> db,
                                                               std::chrono::nanoseconds retention,
                                                               RetentionJanitorStores stores = {},
                                                               std::shared_ptr<const base::Clock> clock = nullptr);
  // Does not start anything: for driving passes by hand.
  RetentionJanitor(std::shared_ptr<base::pg::Pool> db, std::chrono::nanoseconds retention,
                   RetentionJanitorStores stores, std::shared_ptr<const base::Clock> clock);
  // Stops and waits for both tasks.
  ~RetentionJanitor() override;
  RetentionJanitor(const RetentionJanitor&) = delete;
  RetentionJanitor& operator=(const RetentionJanitor&) = delete;

  std::string_view Name() const override { return "close retention janitor"; }
  base::Status Start() override;
  // Cancels the janitor's context (a running statement is aborted) and waits
  // until both tasks have ended, or returns ctx's error when it ends first.
  base::Status Close(const base::Context& ctx) override;

  // One retention pass at the given time; does nothing without a pool.
  void RunOnceContext(const base::Context& ctx, int64_t nowMs);
  // One Group expiry pass; each step gets 20 s under ctx.
  void ExpireGroups(const base::Context& ctx, int64_t nowMs);

  std::chrono::nanoseconds retention() const { return retention_; }
  bool HasGroupStores() const;
  const RetentionJanitorStores& stores() const { return stores_; }
  bool Done() const { return worker_.Done(); }

 private:
  void Loop(const base::Context& ctx);
  void GroupLoop(const base::Context& ctx);

  std::shared_ptr<base::pg::Pool> db_;
  std::chrono::nanoseconds retention_;
  RetentionJanitorStores stores_;
  std::shared_ptr<const base::Clock> clock_;
  base::Worker worker_;  // last: its thread uses the members above
};

}  // namespace qel::core
