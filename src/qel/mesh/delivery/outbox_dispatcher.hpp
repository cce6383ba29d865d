#pragma once

// The one outbox deliverer of a relay's outbox workers. It hands each
// claimed row to the deliverer registered for its target type: its own for a
// route job ("mailbox_route"), expanded into mailbox rows after a DHT lookup
// of the recipient's route, and for a mailbox row, which goes to the direct
// or direct-first deliverer; a Group row ("group_home_route") goes to the
// Group V2 ingress the hub registers, and waits while there is none. A type
// nothing is registered for goes to the mailbox deliverer, which refuses it.
// When a mailbox
// delivery fails for a reason a newer route could cure, the dispatcher
// checks the recipient's current route (refreshing it from the DHT when
// needed) and either ends the row, because its target is no longer a
// mailbox of the recipient, or rewrites the leased row for the new route
// epoch so that its next attempt carries the new envelope.
//
// A route job never holds a delivery slot while its recipient's lookup
// waits for the DHT budget of the peers it asks: the lookup runs on a
// thread of its own, and a job whose lookup has not ended shortly after it
// started is retried later, by which time the answer is stored here. A
// lookup that was fresh when a job was queued answers it however long the
// job then waited, so one lookup serves every job of the recipient that
// queued up behind it.
//
// Concurrency: both workers call Deliver from several tasks at once.
// routeRefreshMu_ guards the two refresh tables and is never held while a
// refresh runs or while waiting for one; concurrent refreshes of one key
// share one DHT lookup. The route job lookups have a mutex of their own,
// held neither during a lookup nor while waiting for one. Rewriting a row
// is fenced by its lease generation.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/delivery/mailbox_routing.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/outbox/outbox_deliverer_registry.hpp"
#include "qel/mesh/outbox/outbox_worker.hpp"

namespace qel::mesh::delivery {

inline constexpr size_t kMaxRouteRefreshEntries = 4096;
// Route job lookups running on threads of their own at once; beyond it a job
// looks up on its own slot, so a flood of new recipients costs threads no
// more than this.
inline constexpr int kMaxRunningRouteLookups = 64;
inline constexpr std::chrono::seconds kRouteRefreshReuse{1};
// How long after a route job lookup started a job waits for its answer: a
// round trip to a peer, but not a wait for a token of its DHT budget.
inline constexpr std::chrono::milliseconds kRouteJobLookupWait{250};
// A route job lookup's own deadline, beyond the reader's for its shared
// resolution.
inline constexpr std::chrono::seconds kRouteJobLookupTimeout{45};

class MeshOutboxDispatcher final : public outbox::OutboxDeliverer {
 public:
  // A null clock is the system clock.
  MeshOutboxDispatcher(std::shared_ptr<const MailboxRouting> routing, std::shared_ptr<outbox::OutboxDeliverer> direct,
                       std::shared_ptr<const base::Clock> clock = nullptr);
  // Ends running route job lookups and waits a little for them.
  ~MeshOutboxDispatcher() override;
  MeshOutboxDispatcher(const MeshOutboxDispatcher&) = delete;
  MeshOutboxDispatcher& operator=(const MeshOutboxDispatcher&) = delete;

  base::Status Deliver(const base::Context& ctx, const outbox::OutboxEntry& entry) override;

  // The deliverers by target type. Until one is registered for
  // "group_home_route", such rows fail as "group_ingress_unavailable".
  outbox::OutboxDelivererRegistry& deliverers() { return deliverers_; }

  base::Status ExpandDMRoute(const base::Context& ctx, const outbox::OutboxEntry& entry);
  base::Status RefreshStaleDMRoute(const base::Context& ctx, const base::Error& failure,
                                   const outbox::OutboxEntry& entry);
  base::Status RefreshDMRoute(const base::Context& ctx, const std::string& key, MeshTime now);
  base::Status RequeueSupersededDMRoute(const base::Context& ctx, MeshTime now, const base::Error& triggering,
                                        const outbox::OutboxEntry& entry, const MeshEnvelopeContent& content,
                                        const dht::UserRelayRouteRecord& route);

  // Keys with a remembered successful refresh (tests).
  size_t RefreshedKeys() const;
  // Route job lookups still running (tests).
  int RunningRouteLookups() const;

 private:
  struct MeshRouteRefreshCall;
  struct RouteJobLookups;
  MeshTime Now() const;
  // The recipient's route for a route job queued at `queuedAt`.
  base::Result<dht::UserRelayRouteRecord> RouteForJob(const base::Context& ctx, const std::string& key,
                                                      const std::string& toPub, MeshTime queuedAt, MeshTime at);

  std::shared_ptr<const MailboxRouting> routing_;
  std::shared_ptr<outbox::OutboxDeliverer> direct_;
  std::shared_ptr<const base::Clock> clock_;

  outbox::OutboxDelivererRegistry deliverers_;

  mutable std::mutex routeRefreshMu_;
  std::map<std::string, std::shared_ptr<MeshRouteRefreshCall>> routeRefreshes_;
  std::map<std::string, MeshTime> routeRefreshedAt_;

  std::shared_ptr<RouteJobLookups> lookups_;  // shared with the lookup threads
};

// Whether the row's target is no longer reached under the current route:
// the envelope was routed under an older epoch, or under the same epoch
// the route no longer lists the target as an unexpired mailbox.
bool MeshRouteSupersedesTarget(uint64_t envelopeRouteEpoch, std::string_view targetNodeID, MeshTime now,
                               const dht::UserRelayRouteRecord& route);

// The coded outbox failure of a failed route-job expansion; nothing for
// nothing; a cancellation unchanged.
base::Status ClassifyMeshRouteExpansionError(const base::Status& st);

// The failure codes after which the recipient's route is checked.
bool IsMeshRouteCheckCode(std::string_view code);

}  // namespace qel::mesh::delivery
