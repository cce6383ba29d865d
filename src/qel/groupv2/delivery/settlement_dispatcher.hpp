#pragma once

// The Inbox relay's settlement dispatcher: claims due rows of the
// settlement outbox and carries each signed settlement to the Home of its
// batch, straight into this relay's Home delivery store when this relay is
// the Home, else over an authenticated peer call to the Home's settlement
// route. Each row goes back to the outbox as delivered or with a normalised
// code and its next attempt; delivery is at least once, and the Home's
// "duplicate" or stale answer ends a row's work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/worker/worker.hpp"
#include "qel/base/worker/worker_wake_queue.hpp"
#include "qel/groupv2/delivery/group_peer_reachability.hpp"
#include "qel/groupv2/delivery/group_relay_client.hpp"
#include "qel/groupv2/home/delivery_settlement.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/settlement_receipt.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"

namespace qel::groupv2 {

class GroupSettlementOutbox {
 public:
  virtual ~GroupSettlementOutbox() = default;
  virtual base::Result<std::vector<GroupSettlementOutboxItem>> ClaimSettlementOutbox(const base::Context& ctx,
                                                                                     mesh::MeshTime now,
                                                                                     std::chrono::nanoseconds lease,
                                                                                     int limit) = 0;
  virtual base::Status MarkClaimedSettlementDelivered(const base::Context& ctx, std::string_view batchID,
                                                      uint64_t settlementSeq, std::string_view leaseToken,
                                                      mesh::MeshTime now) = 0;
  virtual base::Status RetryClaimedSettlement(const base::Context& ctx, std::string_view batchID,
                                              uint64_t settlementSeq, std::string_view leaseToken,
                                              std::string_view errorCode, mesh::MeshTime nextAttempt,
                                              mesh::MeshTime now) = 0;
  virtual base::Result<int64_t> RetryReachableHome(const base::Context& ctx, std::string_view homeNodeID,
                                                   mesh::MeshTime now) = 0;
  // This relay's own leases back at a clean stop; those of relays that
  // are gone back at a start.
  virtual base::Result<int64_t> HandBackSettlementLeases(const base::Context& ctx, mesh::MeshTime now) = 0;
  virtual base::Result<int64_t> TakeBackSettlementLeases(const base::Context& ctx, mesh::MeshTime now) = 0;
};
std::shared_ptr<GroupSettlementOutbox> GroupInboxSettlementOutbox(std::shared_ptr<GroupInboxStore> store);

class GroupHomeSettlementApplier {
 public:
  virtual ~GroupHomeSettlementApplier() = default;
  virtual base::Result<HomeSettlementApplyResult> ApplySettlement(const base::Context& ctx,
                                                                  const GroupDeliverySettlement& settlement,
                                                                  mesh::MeshTime now) = 0;
};

// Zero and absent values take the defaults.
struct GroupSettlementDispatcherOptions {
  std::shared_ptr<const base::Clock> clock;   // the system clock
  std::chrono::nanoseconds pollInterval{0};   // 250 ms
  std::chrono::nanoseconds leaseDuration{0};  // 120 s, at most 15 min
  int claimLimit = 0;                         // 10, at most 100
  int concurrency = 0;                        // 4, never above the claim limit
  std::string localNodeID;
  std::string localServerPub;
  std::shared_ptr<GroupHomeSettlementApplier> localApplier;  // optional
  std::function<void(const base::Error&)> onError;           // logs "Group settlement dispatch cycle failed: <error>"
};

class GroupSettlementDispatcher {
 public:
  static base::Result<std::shared_ptr<GroupSettlementDispatcher>> Create(
      std::shared_ptr<GroupSettlementOutbox> outbox, std::shared_ptr<mesh::outbox::AdvertisementResolver> resolver,
      std::shared_ptr<GroupAuthenticatedJSONClient> client, GroupSettlementDispatcherOptions options);
  ~GroupSettlementDispatcher();
  GroupSettlementDispatcher(const GroupSettlementDispatcher&) = delete;
  GroupSettlementDispatcher& operator=(const GroupSettlementDispatcher&) = delete;

  // Never blocks; signals made while one is pending coalesce.
  void Wake() const { wake_.Offer(); }
  // A call to the relay succeeded: when it may have been out of reach, the
  // settlements waiting for it as a Home are due now and a cycle follows.
  void OnPeerReachable(const base::Context& ctx, std::string_view nodeID);

  // The loop until ctx ends; returns the context's error.
  base::Status Run(const base::Context& ctx);
  // Run on a thread of its own; Close cancels it and waits, or gives up
  // with the error of ctx.
  void Start();
  base::Status Close(const base::Context& ctx);

  struct CycleResult {
    int claimed = 0;
    std::optional<base::Error> err;
  };
  // One claim and the processing of what it claimed.
  CycleResult RunOnce(const base::Context& ctx);

  struct DeliveryOutcome {
    bool delivered = false;
    std::string code;
    std::chrono::nanoseconds retryAfter{0};
  };
  DeliveryOutcome Deliver(const base::Context& ctx, mesh::MeshTime now, const GroupSettlementOutboxItem& item);
  base::Status ProcessClaimed(const base::Context& ctx, mesh::MeshTime now, const GroupSettlementOutboxItem& item);

  std::chrono::nanoseconds pollInterval() const { return pollInterval_; }
  int claimLimit() const { return claimLimit_; }
  int maxConcurrent() const { return maxConcurrent_; }

 private:
  GroupSettlementDispatcher() = default;
  mesh::MeshTime NowMillis() const;

  std::shared_ptr<GroupSettlementOutbox> outbox_;
  std::shared_ptr<mesh::outbox::AdvertisementResolver> resolver_;
  std::shared_ptr<GroupAuthenticatedJSONClient> client_;
  std::shared_ptr<const base::Clock> clock_;
  std::chrono::nanoseconds pollInterval_{0};
  std::chrono::nanoseconds leaseDuration_{0};
  int claimLimit_ = 0;
  int maxConcurrent_ = 0;
  std::string localNodeID_;
  std::string localServerPub_;
  std::shared_ptr<GroupHomeSettlementApplier> localApplier_;
  std::function<void(const base::Error&)> onError_;
  GroupPeerReachability reachability_;
  base::WakeQueue wake_;
  std::unique_ptr<base::Worker> thread_;  // last: its task uses the members above
};

}  // namespace qel::groupv2
