#pragma once

// Keeps the routing table filled and its health marks current: each round
// copies the routing-capable relays of the catalog into the table, then
// looks up a random key. Peers that answer become healthy entries, peers
// that fail are marked, and relays the peers report reach the catalog,
// from where the next round's copy brings them into the table. Rounds
// never overlap: the interval counts from the end of one round.
//
// Lookups start from healthy peers only and peers report only the peers
// they hold as healthy, so a relay that was unreachable for a while would
// stay out of every lookup until some other call of ours happened to reach
// it. So each round also calls a few of the peers the table holds as
// unhealthy, in turn, and marks those that answer healthy again.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/dht/catalog_routing_refresh.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/mesh/dht/routing_table.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrDHTMaintenanceNotInitialized{"DHT maintenance worker is not initialized"};
inline constexpr std::chrono::seconds kDefaultDHTMaintenanceInterval{15};
inline constexpr int kDefaultDHTMaintenanceProbes = 8;
inline constexpr std::chrono::seconds kDefaultDHTMaintenanceProbeTimeout{5};

struct DHTMaintenanceWorkerOptions {
  std::chrono::nanoseconds interval{0};               // <= 0: 15 s
  std::chrono::nanoseconds initialDelay{0};           // used as given
  std::shared_ptr<const base::Clock> now;             // absent: the system clock
  std::function<base::Result<std::string>()> target;  // absent: randomDHTMaintenanceTarget
  std::function<void(const base::Error&)> onError;    // absent: failed rounds are silent
  // Probes of unhealthy peers (a FindNode of this relay's own node id,
  // limit 1); without a table or a client there are none.
  std::shared_ptr<RoutingTable> routing;
  std::shared_ptr<DHTLookupClient> probeClient;
  int maxProbes = 0;                         // per round; <= 0: 8
  std::chrono::nanoseconds probeTimeout{0};  // per probe; <= 0: 5 s
};

// 32 bytes of the cryptographic source as 64 lowercase hex characters.
base::Result<std::string> RandomDHTMaintenanceTarget();

class DHTMaintenanceWorker {
 public:
  DHTMaintenanceWorker(std::shared_ptr<DHTRoutingRefresh> refresh, std::shared_ptr<DHTNodeFinder> lookup,
                       DHTMaintenanceWorkerOptions options);

  // Rounds until the context ends; then its error.
  base::Status Run(const base::Context& ctx);
  // One round at the given time.
  base::Status round(const base::Context& ctx, MeshTime now);
  // The probes of one round; how many peers answered.
  int ProbeUnhealthy(const base::Context& ctx, MeshTime now);

 private:
  std::shared_ptr<DHTRoutingRefresh> refresh_;
  std::shared_ptr<DHTNodeFinder> lookup_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds initialDelay_;
  std::shared_ptr<const base::Clock> now_;
  std::function<base::Result<std::string>()> target_;
  std::function<void(const base::Error&)> onError_;
  std::shared_ptr<RoutingTable> routing_;
  std::shared_ptr<DHTLookupClient> probeClient_;
  int maxProbes_;
  std::chrono::nanoseconds probeTimeout_;
  size_t probeCursor_ = 0;  // rounds run one at a time
};

}  // namespace qel::mesh::dht
