#pragma once

// The DHT of one server: when this relay advertises mesh routing, the
// runtime builds once the routing table, the record verifier, the peer
// service and its HTTP handler, the peer client behind the shared per-peer
// back-off, the iterative lookup with and without catalog refresh, the
// catalog routing refresher and its coordinator, the replicator with its
// durable repair queue and repair worker, the maintenance worker and the
// DHT-backed record reader. Start runs the two workers (maintenance every
// 15 s, repair), each after its own random delay of up to 3 s; Close stops
// them. Other runtimes take components of it through the accessors.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/worker/worker.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/catalog_routing_refresh.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/dht/maintenance_worker.hpp"
#include "qel/mesh/dht/peer_client.hpp"
#include "qel/mesh/dht/peer_handler.hpp"
#include "qel/mesh/dht/peer_service.hpp"
#include "qel/mesh/dht/record_reader.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/record_verifier.hpp"
#include "qel/mesh/dht/replication_queue.hpp"
#include "qel/mesh/dht/replication_worker.hpp"
#include "qel/mesh/dht/replicator.hpp"
#include "qel/mesh/dht/routing_table.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::dht {

inline constexpr std::chrono::seconds kDHTWorkerStartupDelayMax{3};

// The limiter of the three DHT routes: 2 per second, burst 40, at most
// 100000 keys, idle for 10 minutes.
std::shared_ptr<base::KeyedLimiter> NewDHTRouteLimiter();

// The maintenance options as a mesh runtime hands them on: a non-positive
// interval becomes zero (the worker's default).
DHTMaintenanceWorkerOptions DHTMaintenanceOptions(const Runtime& runtime, DHTMaintenanceWorkerOptions options);

// What the server gives the DHT.
struct MeshDHTRuntimeOptions {
  Runtime mesh;                           // this relay's identity, policy and advertisement
  std::shared_ptr<CatalogStore> catalog;  // the relay catalog
  std::shared_ptr<base::pg::Pool> db;     // for the repair queue
  std::shared_ptr<RecordStore> records;   // the record store over db
  std::shared_ptr<transport::DirectClient> client;
  std::shared_ptr<transport::MeshPeerBackoffTracker> peerHealth;  // absent: no back-off
  std::shared_ptr<base::KeyedLimiter> routeLimit;                 // absent: NewDHTRouteLimiter()
  std::shared_ptr<GroupRelayAuthorityResolver> groupAuthority;    // absent with Group V2 off
  MeshPeerNodeIDFn callingPeer;                                   // absent: the peer wrapper's calling relay
  DHTMaintenanceWorkerOptions maintenance;
  DHTReplicationConfig replication;  // R, W and AllowDegraded from the configuration
  DHTStoragePolicy storage;          // what store-record keeps for peers (the node id is filled in)
};

class MeshDHTRuntime {
 public:
  // newMeshDHTRuntime: nullptr and no error when the DHT is not wanted (no
  // mesh runtime, catalog, record store or client, or this relay does not
  // advertise mesh routing).
  static base::Result<std::unique_ptr<MeshDHTRuntime>> Create(MeshDHTRuntimeOptions options);

  ~MeshDHTRuntime();
  MeshDHTRuntime(const MeshDHTRuntime&) = delete;
  MeshDHTRuntime& operator=(const MeshDHTRuntime&) = delete;

  // Starts the two workers once; later calls do nothing.
  void Start();
  // Stops the workers and shared resolutions; the context's error when it
  // ends first. A runtime never started closes at once.
  base::Status Close(const base::Context& ctx);

  const std::shared_ptr<RoutingTable>& routing() const { return routing_; }
  const std::shared_ptr<ProtocolDHTRecordVerifier>& verifier() const { return verifier_; }
  const std::shared_ptr<DHTPeerService>& service() const { return service_; }
  const std::shared_ptr<DHTPeerClientOps>& client() const { return client_; }
  const std::shared_ptr<DHTLookup>& lookup() const { return lookup_; }
  const std::shared_ptr<CatalogRefreshingDHTLookup>& refreshingLookup() const { return refreshingLookup_; }
  // The catalog-refreshing lookup whose relay sets need only their own
  // publisher's signature: how a relay meets a group (GroupRelaySetResolver).
  const std::shared_ptr<CatalogRefreshingDHTLookup>& groupRelaySetLookup() const { return groupRelaySetLookup_; }
  const std::shared_ptr<DHTRecordReplicator>& replicator() const { return replicator_; }
  const std::shared_ptr<CatalogRoutingRefresher>& refresher() const { return refresher_; }
  const std::shared_ptr<SQLDHTReplicationQueue>& replicationQueue() const { return replicationQueue_; }
  const std::shared_ptr<DHTReplicationWorker>& replicationWorker() const { return replicationWorker_; }
  const std::shared_ptr<DHTMaintenanceWorker>& maintenanceWorker() const { return maintenance_; }
  const std::shared_ptr<DHTBackedRecordReader>& reader() const { return reader_; }
  const std::shared_ptr<RecordStore>& records() const { return records_; }
  const std::shared_ptr<MeshDHTHandler>& handler() const { return handler_; }

 private:
  MeshDHTRuntime() = default;

  std::shared_ptr<RoutingTable> routing_;
  std::shared_ptr<ProtocolDHTRecordVerifier> verifier_;
  std::shared_ptr<DHTPeerService> service_;
  std::shared_ptr<DHTPeerClientOps> client_;
  std::shared_ptr<DHTLookup> lookup_;
  std::shared_ptr<CatalogRoutingRefresher> refresher_;
  std::shared_ptr<CatalogRoutingCoordinator> convergence_;
  std::shared_ptr<CatalogRefreshingDHTLookup> refreshingLookup_;
  std::shared_ptr<CatalogRefreshingDHTLookup> groupRelaySetLookup_;
  std::shared_ptr<DHTRecordReplicator> replicator_;
  std::shared_ptr<DHTMaintenanceWorker> maintenance_;
  std::shared_ptr<SQLDHTReplicationQueue> replicationQueue_;
  std::shared_ptr<DHTReplicationWorker> replicationWorker_;
  std::shared_ptr<DHTBackedRecordReader> reader_;
  std::shared_ptr<RecordStore> records_;
  std::shared_ptr<MeshDHTHandler> handler_;

  std::mutex mu_;  // guards the workers' start and close
  std::unique_ptr<base::Worker> maintenanceTask_;
  std::unique_ptr<base::Worker> repairTask_;
  bool closed_ = false;  // a runtime starts at most once, and never after Close
};

}  // namespace qel::mesh::dht
