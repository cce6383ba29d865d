/*
 * Runs DHT upkeep as one loop. Run paces the rounds and round does the refresh, the probes and the
 * random lookup in that order, with ProbeUnhealthy fanning the probes out to threads. A failed
 * refresh, target or lookup ends its round and reaches the error callback, while Run carries on
 * until the context ends. Probe results come back through the shared routing table. The probe
 * cursor passes from round to round without a lock, so one worker must not run two rounds at once.
 */
#include "qel/mesh/dht/maintenance_worker.hpp"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

Result<std::string> RandomDHTMaintenanceTarget() { return base::RandomHex(*base::DefaultRandom(), 32); }

DHTMaintenanceWorker::DHTMaintenanceWorker(std::shared_ptr<DHTRoutingRefresh> refresh,
                                           std::shared_ptr<DHTNodeFinder> lookup, DHTMaintenanceWorkerOptions o)
    : refresh_(std::move(refresh)),
      lookup_(std::move(lookup)),
      interval_(o.interval > 0ns ? o.interval : std::chrono::nanoseconds(kDefaultDHTMaintenanceInterval)),
      initialDelay_(o.initialDelay),
      now_(o.now ? std::move(o.now) : base::DefaultClock()),
      target_(o.target ? std::move(o.target) : RandomDHTMaintenanceTarget),
      onError_(std::move(o.onError)),
      routing_(std::move(o.routing)),
      probeClient_(std::move(o.probeClient)),
      maxProbes_(o.maxProbes > 0 ? o.maxProbes : kDefaultDHTMaintenanceProbes),
      probeTimeout_(o.probeTimeout > 0ns ? o.probeTimeout
                                         : std::chrono::nanoseconds(kDefaultDHTMaintenanceProbeTimeout)) {}

int DHTMaintenanceWorker::ProbeUnhealthy(const Context& ctx, MeshTime now) {
  if (!routing_ || !probeClient_) return 0;
  const std::string& self = routing_->LocalNodeID();
  // With no real limit and unhealthy entries included, this asks for the whole table; the loop
  // below picks out the unhealthy ones.
  auto held = routing_->NearestAt(self, std::numeric_limits<int>::max(), false, now);
  if (!held) return 0;
  std::vector<RoutingPeer> unhealthy;
  for (RoutingPeer& p : *held) {
    if (!p.healthy) unhealthy.push_back(std::move(p));
  }
  if (unhealthy.empty()) return 0;
  // In turn, so that peers that stay down do not crowd out the others.
  std::vector<RoutingPeer> batch;
  // With 5 unhealthy peers and 2 probes a round, the cursor picks 0 and 1, then 2 and 3, then 4
  // and 0. The modulo also keeps the start in range when the list has shrunk since the last round.
  const size_t first = probeCursor_ % unhealthy.size();
  for (size_t i = 0; i < unhealthy.size() && batch.size() < static_cast<size_t>(maxProbes_); ++i) {
    batch.push_back(unhealthy[(first + i) % unhealthy.size()]);
  }
  probeCursor_ = first + batch.size();

  std::atomic<int> answered{0};
  {
    // The threads join when this scope closes, so what they capture by reference outlives them and
    // the count is final before it is returned.
    std::vector<std::jthread> probes;
    probes.reserve(batch.size());
    for (const RoutingPeer& p : batch) {
      probes.emplace_back([&, p] {
        if (!probeClient_->FindNode(ctx.WithTimeout(probeTimeout_), p, self, 1)) return;
        routing_->SetHealthAt(p.nodeID, true, UnixMilli(now), now);
        ++answered;
      });
    }
  }
  return answered;
}

Status DHTMaintenanceWorker::round(const Context& ctx, MeshTime now) {
  if (auto refreshed = refresh_->Refresh(ctx, now); !refreshed) {
    return Fail(refreshed.error().Wrap("refresh DHT routing table from catalog"));
  }
  // Before the lookup, so that peers back in service can take part in it.
  (void)ProbeUnhealthy(ctx, now);
  // The target function can be supplied by the caller, so its key is validated before the lookup
  // sees it.
  std::string target = QEL_TRY(target_(), "create DHT maintenance target");
  QEL_CHECK(ValidateDHTKey(target), "invalid DHT maintenance target");
  // A degraded or limited lookup is no failure of the round.
  auto found = lookup_->FindNode(ctx, target, now);
  if (!found) return Fail(found.error().Wrap("refresh DHT neighborhood"));
  return base::Ok();
}

Status DHTMaintenanceWorker::Run(const Context& ctx) {
  if (!refresh_ || !lookup_ || !now_ || !target_) return Fail(ErrDHTMaintenanceNotInitialized);
  std::chrono::nanoseconds pause = initialDelay_;
  while (true) {
    if (pause > 0ns && !ctx.SleepFor(std::chrono::duration_cast<Context::Duration>(pause))) break;
    if (ctx.Done()) break;
    auto st = round(ctx, FromUnixMilli(now_->NowMillis()));
    // A round cut short by shutdown is not worth a line; an expired
    // deadline is.
    if (!st && onError_ && !st.error().Is(base::ErrCanceled)) onError_(st.error());
    if (ctx.Done()) break;
    pause = interval_;
  }
  // Run has no successful end: if the context gives no error, cancellation stands in.
  return Fail(ctx.Err().value_or(Error(base::ErrCanceled)));
}

}  // namespace qel::mesh::dht
