#pragma once

// The Home relay's delivery store: planned per-Inbox batches and the route
// refs that say which recipient each batch carries under which delivery
// route epoch; planning of accepted messages into batches; the leased
// delivery outbox and the planning queue; durable receipts and sequenced
// settlements returned by Inbox relays; expiry and purge.
//
// Lock order shared by every operation on one message: the message row
// (FOR UPDATE), the batch advisory lock, the batch row, the outbox row. The
// outbox claim is the one exception: it locks outbox rows first and skips
// rows another transaction holds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/delivery_settlement.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/inbox_durable_receipt.hpp"
#include "qel/groupv2/home/settlement_receipt.hpp"
#include "qel/groupv2/lease_holder.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

// 35 days: how long an Inbox may still report on a batch after it expired,
// and how long a message's rows stay after its expiry.
inline constexpr int64_t kHomeFeedbackWindowMs = 3024000000;
inline constexpr int kHomeBatchMaxRecipients = 100;
inline constexpr size_t kHomeBatchMaxRecipientDevices = 256;
inline constexpr std::string_view kHomeStoreProbeDomain = "qel.group-v2.home-delivery-store.probe.v1";
// The error code of an outbox row taken out of the claims because its batch
// no longer matches it (see ClaimDeliveryOutbox).
inline constexpr std::string_view kHomeOutboxQuarantineCode = "home_delivery_inconsistent";

enum class HomeDeliveryBatchState { kPending, kDurable, kExpired };
std::string_view HomeDeliveryBatchStateToWire(HomeDeliveryBatchState s);
std::optional<HomeDeliveryBatchState> HomeDeliveryBatchStateFromWire(std::string_view text);

struct StoredHomeDeliveryBatch {
  std::string batchID;
  // Once the body is cleared only groupId, groupSeq, homeNodeId,
  // homeServerPub, targetInboxNodeId and expiresAt are filled.
  GroupDeliveryBatch batch;
  int recipientCount = 0;
  HomeDeliveryBatchState state = HomeDeliveryBatchState::kPending;
  std::optional<GroupInboxDurableReceipt> receipt;
  bool bodyReleased = false;
};

struct HomeDeliveryPlan {
  std::vector<StoredHomeDeliveryBatch> batches;  // by BatchID
  std::vector<std::string> unresolvedOwners;     // ascending
  // Pending recipients whose current route has a same-version conflict:
  // they alone wait, unplanned, until the route is settled. Ascending.
  std::vector<std::string> conflictedOwners;
  // Recipients with more devices than a batch carries (members are held to
  // that many since; only data from before has more): planned with their
  // first kHomeBatchMaxRecipientDevices device ids in byte order, the rest
  // left out. Ascending.
  std::vector<std::string> deviceLimitedOwners;
};

struct HomeDeliveryOutboxItem {
  StoredHomeDeliveryBatch batch;
  std::string targetInboxNodeID;
  std::string targetInboxServerPub;
  std::string targetInboxBaseURL;
  int attemptCount = 0;  // this claim included
  std::string leaseToken;
  int64_t leaseUntil = 0;  // Unix ms
};

struct HomeDeliveryPlanningCandidate {
  std::string groupID;
  uint64_t groupSeq = 0;
  int attemptCount = 0;
  bool planned = false;  // an outcome was recorded before (or it was made due by hand)
  bool operator==(const HomeDeliveryPlanningCandidate&) const = default;
};

struct GroupHomeExpiryResult {
  int64_t messages = 0, recipientRefs = 0, deviceRefs = 0, routeRefs = 0, batches = 0, outboxItems = 0,
          bodiesReleased = 0;
  bool operator==(const GroupHomeExpiryResult&) const = default;
};

struct GroupHomePurgeResult {
  int64_t messages = 0, recipientRefs = 0, deviceRefs = 0, routeRefs = 0, batches = 0, outboxItems = 0, settlements = 0;
  bool operator==(const GroupHomePurgeResult&) const = default;
};

// An Inbox seen failing lately, and when last (Unix ms): what was due for
// it from before then is its outage's backlog.
struct RecoveringInbox {
  std::string nodeID;
  int64_t failedAt = 0;
};

struct HomeDeliveryStoreOptions {
  std::chrono::nanoseconds clockSkew{};              // zero or less: 5 minutes
  base::http::EndpointPolicy endpointPolicy;         // for the Inbox URLs of routes
  std::shared_ptr<const base::Clock> clock;          // null: the system clock
  std::shared_ptr<const base::RandomSource> random;  // null: the system source
  // Runs once an owner's messages are due for planning again
  // (ScheduleOwnerPlanningNow has committed); must not block.
  std::function<void()> onPlanningDue;
  // Names this relay process on the outbox rows it leases; none: no name.
  std::shared_ptr<LeaseHolder> leaseHolder;
};

class HomeDeliveryStore {
 public:
  // "db not initialized" without a pool; "Group V2 Home signing identity is
  // required" for an identity that cannot sign; "Group V2 delivery route
  // reader is required" without a reader.
  static base::Result<std::shared_ptr<HomeDeliveryStore>> Create(std::shared_ptr<base::pg::Pool> db,
                                                                 unsea::SigningIdentity home,
                                                                 std::shared_ptr<mesh::dht::DHTRecordReader> routes,
                                                                 HomeDeliveryStoreOptions options);

  // ---- planning ----
  base::Result<HomeDeliveryPlan> Plan(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                      mesh::MeshTime now);

  // ---- outbox ----
  // Rows for the excluded Inbox node ids are left to later claims; with
  // perTarget above 0, at most that many rows for one Inbox.
  base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimDeliveryOutbox(
      const base::Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit,
      const std::vector<std::string>& excludedTargets = {}, int perTarget = 0);
  base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimLocalDeliveryOutbox(const base::Context& ctx,
                                                                             mesh::MeshTime now,
                                                                             std::chrono::nanoseconds lease, int limit,
                                                                             std::string_view localInboxNodeID);
  base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimFreshDeliveryOutbox(
      const base::Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit,
      const std::vector<std::string>& excludedTargets = {});
  base::Status RetryClaimedDelivery(const base::Context& ctx, std::string_view batchID, std::string_view leaseToken,
                                    std::string_view errorCode, mesh::MeshTime nextAttempt, mesh::MeshTime now);
  // Rows waiting to be retried at the Inbox are due now: the Inbox answers
  // again. The number of rows made due.
  base::Result<int64_t> RetryReachableInbox(const base::Context& ctx, std::string_view inboxNodeID, mesh::MeshTime now);
  // Leased rows go back to "pending", due as they were: this store's lease
  // holder's own (a clean stop), or those of holders that are gone (a
  // start). The number of rows given back.
  base::Result<int64_t> HandBackDeliveryLeases(const base::Context& ctx, mesh::MeshTime now);
  base::Result<int64_t> TakeBackDeliveryLeases(const base::Context& ctx, mesh::MeshTime now);
  // Outbox rows taken out of the claims since start (see kHomeOutboxQuarantineCode).
  int64_t QuarantinedOutboxRows() const { return quarantined_->load(); }

  // ---- planning queue ----
  base::Result<std::vector<HomeDeliveryPlanningCandidate>> ListApplicationsForPlanning(const base::Context& ctx,
                                                                                       mesh::MeshTime now, int limit);
  base::Result<std::vector<HomeDeliveryPlanningCandidate>> ListApplicationsForPlanningLane(const base::Context& ctx,
                                                                                           mesh::MeshTime now,
                                                                                           int limit, bool fresh);
  base::Status RecordPlanningResult(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq, bool retry,
                                    std::string_view errorCode, mesh::MeshTime nextAttempt, mesh::MeshTime now);
  base::Status SchedulePlanningNow(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                   mesh::MeshTime now);
  base::Status ScheduleOwnerPlanningNow(const base::Context& ctx, std::string_view ownerPub, mesh::MeshTime now);
  // The routine re-plan of a message whose last plan still stands: its last
  // outcome was clean and every pending recipient is carried, by an open
  // route ref, under the route that is current in this relay's record store
  // (same epoch and hash, no same-version conflict, unexpired). Planning it
  // again would reuse every batch and write nothing, so only its next
  // planning time moves (true), in one statement: the plan is known to
  // stand until the first of those routes lapses, or a random half hour to
  // hour, and the message is next due then (nextAttempt at the earliest).
  // A write of a pending owner's route row (by any writer: triggers on the
  // DHT tables see it, also while this check runs) and any planning outcome
  // end the standing and make the message due at once. False, with nothing
  // changed, when anything differs or the route reader is not this
  // database's record store.
  base::Result<bool> RecordUnchangedPlan(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                         mesh::MeshTime nextAttempt, mesh::MeshTime now);

  // Whether the group's delivery is more than about `lead` messages behind
  // its intake: messages not yet planned, or planned with a batch no Inbox
  // was offered yet. What waits for a retry or for a failing Inbox does not
  // count, nor what waits for a recovering Inbox while its outage's backlog
  // is still due.
  base::Result<bool> DeliveryBehind(const base::Context& ctx, std::string_view groupID, int lead,
                                    const std::vector<std::string>& failingInboxes,
                                    const std::vector<RecoveringInbox>& recoveringInboxes, mesh::MeshTime now);

  // ---- feedback from Inbox relays ----
  base::Result<HomeDeliveryBatchState> MarkBatchDurable(const base::Context& ctx,
                                                        const GroupInboxDurableReceipt& receipt, mesh::MeshTime now);
  base::Result<HomeSettlementApplyResult> ApplySettlement(const base::Context& ctx,
                                                          const GroupDeliverySettlement& settlement,
                                                          mesh::MeshTime now);

  // ---- retention ----
  base::Result<GroupHomeExpiryResult> ExpirePendingHomeDeliveries(const base::Context& ctx, mesh::MeshTime now,
                                                                  int limit);
  base::Result<GroupHomePurgeResult> PurgeExpiredHomeLifecycle(const base::Context& ctx, mesh::MeshTime now, int limit);

  const unsea::SigningIdentity& home() const { return home_; }
  std::chrono::nanoseconds clockSkew() const { return clockSkew_; }

  struct VerifiedRoute;

 private:
  HomeDeliveryStore() = default;

  mesh::MeshTime NowOr(mesh::MeshTime now) const;
  base::Result<HomeDeliveryPlan> PlanOnce(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                          mesh::MeshTime now);
  base::Status RequireWritableHome(const base::Context& ctx, std::string_view groupID);
  base::Result<std::optional<std::pair<mesh::dht::GroupDeliveryRouteRecord, std::string>>>
  ResolveRecipientRouteFromSets(const base::Context& ctx, std::string_view ownerPub,
                                const std::map<std::string, mesh::dht::DHTRecordSet>* prefetched, mesh::MeshTime now);
  base::Result<std::vector<HomeDeliveryOutboxItem>> claimDeliveryOutbox(const base::Context& ctx, mesh::MeshTime now,
                                                                        std::chrono::nanoseconds lease, int limit,
                                                                        bool fresh, std::string_view localNodeID,
                                                                        const std::vector<std::string>& excluded,
                                                                        int perTarget);
  base::Result<std::vector<HomeDeliveryPlanningCandidate>> listApplicationsForPlanning(const base::Context& ctx,
                                                                                       mesh::MeshTime now, int limit,
                                                                                       std::optional<bool> fresh);
  base::Result<HomeDeliveryBatchState> MarkBatchDurableOnce(const base::Context& ctx,
                                                            const GroupInboxDurableReceipt& receipt,
                                                            mesh::MeshTime now);
  base::Result<HomeSettlementApplyResult> ApplySettlementOnce(const base::Context& ctx,
                                                              const GroupDeliverySettlement& settlement,
                                                              mesh::MeshTime now);
  base::Result<GroupHomePurgeResult> PurgeExpiredHomeLifecycleOnce(const base::Context& ctx, mesh::MeshTime now,
                                                                   int limit);
  base::Result<GroupHomeExpiryResult> ExpirePendingHomeDeliveriesOnce(const base::Context& ctx, int64_t nowMs,
                                                                      int limit);

  std::shared_ptr<base::pg::Pool> db_;
  unsea::SigningIdentity home_;
  std::shared_ptr<mesh::dht::DHTRecordReader> routes_;
  std::chrono::nanoseconds clockSkew_{};
  base::http::EndpointPolicy endpointPolicy_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::RandomSource> random_;
  std::function<void()> onPlanningDue_;
  std::shared_ptr<LeaseHolder> leaseHolder_;
  std::unique_ptr<std::atomic<int64_t>> quarantined_ = std::make_unique<std::atomic<int64_t>>(0);

  // The verified-route cache of planning; routeMu_ guards the map only.
  std::unique_ptr<std::mutex> routeMu_ = std::make_unique<std::mutex>();
  std::map<std::string, std::shared_ptr<const VerifiedRoute>> verifiedRoutes_;
};

// ---- row operations shared by the store's operations ----

// A new planned batch with one route ref per recipient; an existing
// pending ref with the same route record hash moves to it.
base::Result<StoredHomeDeliveryBatch> InsertHomeDeliveryBatchTx(const base::Context& ctx, base::pg::Execer& tx,
                                                                const GroupDeliveryBatch& batch, int64_t nowMs);
// The batch row, locked FOR UPDATE; ErrGroupNotFound without one.
base::Result<StoredHomeDeliveryBatch> ReadStoredHomeDeliveryBatchTx(const base::Context& ctx, base::pg::Execer& tx,
                                                                    std::string_view batchID);
// The same read queued with the transaction's next round trip, and the
// batch from its rows.
base::pg::Queued QueueReadStoredHomeDeliveryBatch(base::pg::Tx& tx, std::string_view batchID);
base::Result<StoredHomeDeliveryBatch> StoredHomeDeliveryBatchFromRows(base::Result<base::pg::Rows> rows);
// Retires the lower route epochs of the batch's recipients and the outbox
// rows left without an active route ref.
base::Status SupersedeLowerRouteRefsTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view batchID,
                                       int64_t nowMs);
// The same queued with the transaction's next round trip, and its outcome
// (the outbox statement, when needed, in a round trip of its own).
struct QueuedSupersede {
  base::pg::Queued refs;
  std::string batchID;
  int64_t nowMs = 0;
};
QueuedSupersede QueueSupersedeLowerRouteRefs(base::pg::Tx& tx, std::string_view batchID, int64_t nowMs);
base::Status TakeSupersedeLowerRouteRefs(const base::Context& ctx, base::pg::Tx& tx, const QueuedSupersede& q);
// Creates the batch's outbox row for the target, or reconciles it with the
// batch's state.
base::Status EnsureHomeDeliveryOutboxTx(const base::Context& ctx, base::pg::Execer* tx, std::string_view batchID,
                                        int64_t nowMs, const mesh::dht::UserRelayMailbox& mailbox);
// Nothing left open for a message whose body was released.
base::Status RequireReleasedHomeDeliveryTerminal(const base::Context& ctx, base::pg::Execer& db,
                                                 std::string_view groupID, uint64_t groupSeq);
// Releases the message's ciphertext and every batch body; false when it
// was already released.
base::Result<bool> ReleaseHomeCanonicalBodyTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view groupID,
                                              uint64_t groupSeq, int64_t nowMs);

// The stored form of an error code (see the outbox and planning queue).
std::string NormalizeHomeDeliveryErrorCode(std::string_view text);
base::Result<std::string> RandomHomeDeliveryLeaseToken(const base::RandomSource& random);

}  // namespace qel::groupv2
