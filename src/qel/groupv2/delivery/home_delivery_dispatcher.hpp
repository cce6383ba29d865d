#pragma once

// The Home relay's delivery dispatcher: it plans accepted application
// messages into per-Inbox batches (through the Home delivery store) and
// delivers the batches the Home delivery outbox holds, each to its Inbox
// relay over an authenticated peer call, or straight into this relay's own
// Inbox store when this relay is the target. All Group state lives in the
// store; the dispatcher decides order, timing, retries and error codes.
//
// Tasks: the claim loop; one planning task per lane ("fresh" and "retry");
// one task per claimed row (at most maxConcurrent general, one local and
// one fresh at a time; one Inbox relay holds at most half of the general
// lanes, one while it does not answer); at most maxConcurrent route
// refreshes.
//
// Leases: the loop takes back, when it starts and now and then after,
// the rows leased by relay processes that are gone, and hands its own back
// when it stops. A recipient
// route is refreshed from the DHT at most once per 30 s per route key.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/random.hpp"
#include "qel/base/worker/worker.hpp"
#include "qel/base/worker/worker_wake_queue.hpp"
#include "qel/groupv2/delivery/group_peer_reachability.hpp"
#include "qel/groupv2/delivery/group_relay_client.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/inbox_transport_key.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/mesh/dht/record_reader.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/outbox/outbox_target_pacer.hpp"

namespace qel::groupv2 {

// The Home delivery store operations the dispatcher uses.
class GroupHomeDeliveryOutbox {
 public:
  virtual ~GroupHomeDeliveryOutbox() = default;
  // Rows for the excluded Inbox node ids are left for later; at most
  // perTarget rows for one Inbox.
  virtual base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimDeliveryOutbox(
      const base::Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit,
      const std::vector<std::string>& excludedTargets, int perTarget) = 0;
  virtual base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimLocalDeliveryOutbox(
      const base::Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit,
      std::string_view localInboxNodeID) = 0;
  virtual base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimFreshDeliveryOutbox(
      const base::Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit,
      const std::vector<std::string>& excludedTargets) = 0;
  virtual base::Result<std::vector<HomeDeliveryPlanningCandidate>> ListApplicationsForPlanningLane(
      const base::Context& ctx, mesh::MeshTime now, int limit, bool fresh) = 0;
  virtual base::Result<HomeDeliveryPlan> Plan(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                              mesh::MeshTime now) = 0;
  virtual base::Status RecordPlanningResult(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                            bool retry, std::string_view code, mesh::MeshTime nextAttempt,
                                            mesh::MeshTime now) = 0;
  virtual base::Status SchedulePlanningNow(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                           mesh::MeshTime now) = 0;
  virtual base::Status ScheduleOwnerPlanningNow(const base::Context& ctx, std::string_view ownerPub,
                                                mesh::MeshTime now) = 0;
  virtual base::Result<int64_t> RetryReachableInbox(const base::Context& ctx, std::string_view inboxNodeID,
                                                    mesh::MeshTime now) = 0;
  virtual base::Result<bool> RecordUnchangedPlan(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                                 mesh::MeshTime nextAttempt, mesh::MeshTime now) = 0;
  virtual base::Status RetryClaimedDelivery(const base::Context& ctx, std::string_view batchID,
                                            std::string_view leaseToken, std::string_view code,
                                            mesh::MeshTime nextAttempt, mesh::MeshTime now) = 0;
  // This relay's own leases back at a clean stop; those of relays that
  // are gone back at a start.
  virtual base::Result<int64_t> HandBackDeliveryLeases(const base::Context& ctx, mesh::MeshTime now) = 0;
  virtual base::Result<int64_t> TakeBackDeliveryLeases(const base::Context& ctx, mesh::MeshTime now) = 0;
  virtual base::Result<HomeDeliveryBatchState> MarkBatchDurable(const base::Context& ctx,
                                                                const GroupInboxDurableReceipt& receipt,
                                                                mesh::MeshTime now) = 0;
};
std::shared_ptr<GroupHomeDeliveryOutbox> groupHomeDeliveryOutbox(std::shared_ptr<HomeDeliveryStore> store);

// An exact DHT lookup of one record whose verified result is stored
// locally before the local set is returned.
class GroupRouteRefresher {
 public:
  virtual ~GroupRouteRefresher() = default;
  virtual base::Result<mesh::dht::DHTRecordRead> Refresh(const base::Context& ctx, std::string_view recordType,
                                                         std::string_view key, mesh::MeshTime now) = 0;
};

// The DHT runtime's read-through reader as the refresher.
std::shared_ptr<GroupRouteRefresher> groupRouteRefresher(std::shared_ptr<mesh::dht::DHTBackedRecordReader> reader);

// This relay's own Inbox as the local shortcut hands it a batch: through the
// Inbox's one door, which checks the recipients' routes itself.
class GroupInboxBatchAcceptor {
 public:
  virtual ~GroupInboxBatchAcceptor() = default;
  virtual base::Result<GroupInboxAcceptResult> AcceptBatch(const base::Context& ctx, const GroupDeliveryBatch& batch,
                                                           mesh::MeshTime now) = 0;
};

// The Inbox's receipt for a claimed row: the queued target's key and the
// batch's expiry ("Group Inbox durable receipt does not match the queued
// target"), then valid for the row's batch, Home, Inbox and recipient count.
base::Status ValidateGroupInboxDeliveryReceipt(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                               const HomeDeliveryOutboxItem& item,
                                               const GroupInboxDurableReceipt& receipt);

// Zero and absent values take the defaults.
struct GroupHomeDeliveryDispatcherOptions {
  std::shared_ptr<const base::Clock> clock;     // the system clock
  std::chrono::nanoseconds pollInterval{0};     // 2 s
  std::chrono::nanoseconds leaseDuration{0};    // 120 s, at most 15 min
  int claimLimit = 0;                           // 10, at most 100; only caps MaxConcurrent
  int maxConcurrent = 0;                        // 4, never above the claim limit
  int planningLimit = 0;                        // 20, at most 100
  std::chrono::nanoseconds planningRefresh{0};  // 60 s
  std::chrono::nanoseconds clockSkew{0};        // 5 min
  base::http::EndpointPolicy advertisementPolicy;
  std::shared_ptr<GroupRouteRefresher> routeRefresh;  // absent: routes are never refreshed
  // The local Inbox shortcut: all or none.
  std::string localNodeID;
  std::string localServerPub;
  std::shared_ptr<mesh::dht::DHTRecordReader> localDeliveryRoutes;
  // This relay's own Inbox door, which checks the recipients' routes and
  // tells them of the batch itself.
  std::shared_ptr<GroupInboxBatchAcceptor> localInbox;
  std::function<void(const base::Error&)> onError;   // logs "Group Home delivery cycle failed: <error>"
  std::shared_ptr<const base::RandomSource> random;  // the system source (batch sealing)
};

class GroupHomeDeliveryDispatcher {
 public:
  static base::Result<std::shared_ptr<GroupHomeDeliveryDispatcher>> Create(
      std::shared_ptr<GroupHomeDeliveryOutbox> outbox, std::shared_ptr<mesh::outbox::AdvertisementResolver> resolver,
      std::shared_ptr<const mesh::transport::RelayIdentityVerifier> identity,
      std::shared_ptr<GroupAuthenticatedJSONClient> client, GroupHomeDeliveryDispatcherOptions options);
  ~GroupHomeDeliveryDispatcher();
  GroupHomeDeliveryDispatcher(const GroupHomeDeliveryDispatcher&) = delete;
  GroupHomeDeliveryDispatcher& operator=(const GroupHomeDeliveryDispatcher&) = delete;

  // Never blocks; a pending wake absorbs later ones.
  void Wake() const { wake_.Offer(); }
  // The loop until ctx ends; returns the context's error once every task
  // it started (route refreshes included) has ended.
  base::Status Run(const base::Context& ctx);
  void Start();
  base::Status Close(const base::Context& ctx);
  // Inboxes whose last attempt failed or that the relay's back-off holds.
  std::vector<std::string> FailingInboxes() { return pacer_->Failing(); }
  // Unix ms of the end of the last claim cycle; 0 while not running.
  int64_t LastDispatchAt() const { return lastDispatchAt_.load(); }
  // A call to the relay succeeded: when it may have been out of reach, the
  // rows waiting for it as an Inbox are due now and a claim cycle follows.
  void OnPeerReachable(const base::Context& ctx, std::string_view nodeID);

  // ---- planning ----
  struct LanePass {
    int listed = 0;
    std::optional<base::Error> err;
  };
  // lane: "fresh" or "retry".
  LanePass PlanApplicationsInLane(const base::Context& ctx, mesh::MeshTime now, std::string_view lane);

  // ---- route refreshes ----
  base::Status ScheduleGroupDeliveryRoutes(const base::Context& ctx,
                                           const std::vector<GroupDeliveryRecipient>& recipients, mesh::MeshTime now);
  base::Status ScheduleGroupDeliveryRouteOwners(const base::Context& ctx, const std::vector<std::string>& owners,
                                                mesh::MeshTime now);
  void WakeOwnerPlanning(const base::Context& ctx, const std::vector<std::string>& owners);
  // Blocks until no refresh task runs.
  void WaitForRouteRefreshes();

  // ---- delivery of one claimed row ----
  struct DeliveryOutcome {
    std::optional<GroupInboxDurableReceipt> receipt;
    std::string code;
    std::chrono::nanoseconds retryAfter{0};
  };
  base::Status ProcessClaimed(const base::Context& ctx, mesh::MeshTime now, const HomeDeliveryOutboxItem& item);
  DeliveryOutcome Deliver(const base::Context& ctx, mesh::MeshTime now, const HomeDeliveryOutboxItem& item);

  int maxConcurrent() const { return maxConcurrent_; }
  std::chrono::nanoseconds pollInterval() const { return pollInterval_; }

 private:
  struct RefreshCall;
  class ClaimLoop;
  struct CachedTransportKey {
    GroupInboxTransportKey key;
    int64_t validUntil = 0;  // Unix ms
  };

  GroupHomeDeliveryDispatcher() = default;
  mesh::MeshTime NowMillis() const;
  void Report(const base::Context& ctx, const base::Error& err) const;
  // Leases of relays that are gone come back (at a start and now and then);
  // this relay's own go back when it stops.
  void TakeBackLeases(const base::Context& ctx);
  void HandBackLeases();
  void RunLane(const base::Context& ctx, std::string lane, base::WakeQueue laneWake);
  // Plans one listed message and records the outcome; what went wrong.
  std::vector<base::Error> PlanCandidate(const base::Context& ctx, const HomeDeliveryPlanningCandidate& c);
  base::Status ScheduleRouteKeys(const base::Context& ctx, const std::map<std::string, std::string>& ownerByKey,
                                 mesh::MeshTime now);
  void ScheduleRouteRefresh(const base::Context& ctx, const std::string& key, mesh::MeshTime now,
                            std::vector<std::string> owners);
  std::pair<bool, std::optional<base::Error>> RefreshRouteChanged(const base::Context& ctx, const std::string& key,
                                                                  mesh::MeshTime now);
  DeliveryOutcome DeliverLocal(const base::Context& ctx, mesh::MeshTime now, const HomeDeliveryOutboxItem& item);
  std::pair<std::optional<mesh::RelayAdvertisement>, std::string> ResolveAdvertisement(
      const base::Context& ctx, mesh::MeshTime now, const HomeDeliveryOutboxItem& item);
  struct KeyOutcome {
    std::optional<GroupInboxTransportKey> key;
    std::string code;
    std::chrono::nanoseconds retryAfter{0};
  };
  KeyOutcome TransportKey(const base::Context& ctx, mesh::MeshTime now, const mesh::transport::ForwardTarget& target,
                          const HomeDeliveryOutboxItem& item);
  KeyOutcome FetchTransportKey(const base::Context& ctx, mesh::MeshTime now,
                               const mesh::transport::ForwardTarget& target, const HomeDeliveryOutboxItem& item);
  DeliveryOutcome DeliverWithTransportKey(const base::Context& ctx, mesh::MeshTime now,
                                          const mesh::transport::ForwardTarget& target,
                                          const HomeDeliveryOutboxItem& item, const GroupInboxTransportKey& key);

  std::shared_ptr<GroupHomeDeliveryOutbox> outbox_;
  std::shared_ptr<mesh::outbox::AdvertisementResolver> resolver_;
  std::shared_ptr<const mesh::transport::RelayIdentityVerifier> identity_;
  std::shared_ptr<GroupAuthenticatedJSONClient> client_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::RandomSource> random_;
  std::chrono::nanoseconds pollInterval_{0}, leaseDuration_{0}, planningRefresh_{0}, clockSkew_{0};
  int claimLimit_ = 0, maxConcurrent_ = 0, planningLimit_ = 0;
  base::http::EndpointPolicy advertisementPolicy_;
  std::shared_ptr<GroupRouteRefresher> routeRefresh_;
  std::string localNodeID_, localServerPub_;
  std::shared_ptr<mesh::dht::DHTRecordReader> localDeliveryRoutes_;
  std::shared_ptr<GroupInboxBatchAcceptor> localInbox_;
  std::function<void(const base::Error&)> onError_;

  // Route refresh bookkeeping; never held across a store or network call.
  std::mutex routeRefreshMu_;
  std::condition_variable routeRefreshCv_;
  std::map<std::string, std::shared_ptr<RefreshCall>> routeRefreshes_;
  std::map<std::string, int64_t> routeRefreshedAt_;
  std::map<std::string, int64_t> routeChangedAt_;
  std::set<std::string> routeRefreshScheduled_;
  int routeRefreshSlots_ = 0;
  int routeRefreshWorkers_ = 0;

  std::mutex transportKeyMu_;
  std::map<std::string, CachedTransportKey> transportKeys_;

  GroupPeerReachability reachability_;
  // Attempts in flight per Inbox relay across the lanes: at most half of
  // the general lanes, one while the relay does not answer; a relay at its
  // share is left out of claims meanwhile.
  std::unique_ptr<mesh::outbox::OutboxTargetPacer> pacer_;
  base::WakeQueue wake_;
  std::atomic<int64_t> lastDispatchAt_{0};
  std::unique_ptr<base::Worker> thread_;  // last: its task uses the members above
};

}  // namespace qel::groupv2
