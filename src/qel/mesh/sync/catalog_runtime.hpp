#pragma once

// The catalog runtime wires pull-only anti-entropy, the readiness tracker,
// seed and bootstrap ingestion and the peer-session advertisement observer.
// It holds up to four runners (anti-entropy worker, bootstrap worker, seed
// runner, policy); Start starts the filled slots, each on its own thread,
// and Close cancels and awaits them. The server process empties the worker
// slot and has no seeds, so there it starts nothing: its catalog is fed by
// handshakes and the discovery worker, and it only reports readiness.
//
// CatalogAntiEntropyWorker is the periodic loop of anti-entropy rounds; the
// wait and jitter helpers here are shared with the gossip loop and the DHT
// maintenance.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/peer_client.hpp"
#include "qel/mesh/discovery/bootstrap.hpp"
#include "qel/mesh/peers/peer_session_manager.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/sync/anti_entropy.hpp"
#include "qel/mesh/sync/peer_selector.hpp"
#include "qel/mesh/sync/status_tracker.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::sync {

inline constexpr base::ErrorCode ErrNoEligibleCatalogSyncPeers{"no eligible catalog sync peers"};

// ---- shared loop helpers ----

// No wait for d <= 0 (the context's current error); otherwise until d has
// passed (no error) or the context ends (its error).
base::Status WaitCatalogAntiEntropy(const base::Context& ctx, std::chrono::nanoseconds d);
base::Status WaitMeshGossip(const base::Context& ctx, std::chrono::nanoseconds d);
std::chrono::nanoseconds CatalogAntiEntropyJitter(std::chrono::nanoseconds d);
std::chrono::nanoseconds MeshGossipJitter(std::chrono::nanoseconds d);

// "no_catalog_sync_peers", "catalog_snapshot_changed",
// "catalog_inventory_too_large", "catalog_sync_timeout" or
// "catalog_sync_failed".
std::string CatalogAntiEntropyFailureCode(const base::Error& err);

// A moved snapshot or digest is no one's fault: never logged nor counted in
// the catalog status. (The peer backoff tracker passes over it by itself.)
bool IsCatalogSyncBlameless(const base::Error& err);

// ---- peers ----

struct CatalogAntiEntropyTarget {
  std::string nodeID;
  std::shared_ptr<const CatalogAntiEntropyPeer> peer;
};

class CatalogAntiEntropyPeerProvider {
 public:
  virtual ~CatalogAntiEntropyPeerProvider() = default;
  virtual base::Result<std::vector<CatalogAntiEntropyTarget>> Peers(const base::Context& ctx, MeshTime at) = 0;
};

using CatalogPeerFactory =
    std::function<base::Result<std::shared_ptr<const CatalogAntiEntropyPeer>>(const RelayAdvertisement&)>;

class CatalogSyncPeerProvider final : public CatalogAntiEntropyPeerProvider {
 public:
  // makePeer null: a CatalogPeer over the direct client.
  CatalogSyncPeerProvider(std::shared_ptr<CatalogPeerSelector> selector,
                          std::shared_ptr<transport::DirectClient> direct,
                          std::shared_ptr<transport::MeshPeerBackoffTracker> health, CatalogPeerFactory makePeer = {});

  base::Result<std::vector<CatalogAntiEntropyTarget>> Peers(const base::Context& ctx, MeshTime at) override;
  void RecordSuccess(const std::string& nodeID);
  void RecordFailure(const std::string& nodeID, const base::Error& err, MeshTime at);

 private:
  std::shared_ptr<CatalogPeerSelector> selector_;
  std::shared_ptr<transport::DirectClient> direct_;
  std::shared_ptr<transport::MeshPeerBackoffTracker> health_;
  CatalogPeerFactory makePeer_;
  std::mutex mu_;
  std::map<std::string, uint64_t> selectedSeq_;
};

// ---- the worker ----

struct CatalogAntiEntropyWorkerOptions {
  std::chrono::nanoseconds syncInterval{0};  // <= 0: 30 s
  std::chrono::nanoseconds initialDelay{0};  // as given
  std::chrono::nanoseconds retryMin{0};      // <= 0: 5 s (or the interval when shorter)
  std::chrono::nanoseconds retryMax{0};      // <= 0: the interval
  std::shared_ptr<const base::Clock> clock;
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
  std::function<void(const base::Error&)> onError;
  std::function<void(const std::string&, MeshTime)> onPeerSuccess;
  std::function<void(const std::string&, MeshTime, const CatalogAntiEntropyResult&)> onPeerResult;
  std::function<void(const std::string&, const base::Error&, MeshTime)> onPeerFailure;
  // Waits between rounds; tests replace it to observe the schedule.
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> wait;
};

class CatalogAntiEntropyWorker {
 public:
  static base::Result<std::shared_ptr<CatalogAntiEntropyWorker>> Create(
      std::shared_ptr<CatalogAntiEntropySynchronizer> synchronizer,
      std::shared_ptr<CatalogAntiEntropyPeerProvider> provider, CatalogAntiEntropyWorkerOptions options);

  base::Status Run(const base::Context& ctx);
  struct RoundOutcome {
    int64_t synced = 0;
    std::optional<base::Error> err;
  };
  RoundOutcome RunRound(const base::Context& ctx, MeshTime at);

  const CatalogAntiEntropyWorkerOptions& options() const { return options_; }

 private:
  CatalogAntiEntropyWorker() = default;
  std::shared_ptr<CatalogAntiEntropySynchronizer> synchronizer_;
  std::shared_ptr<CatalogAntiEntropyPeerProvider> provider_;
  CatalogAntiEntropyWorkerOptions options_;
};

// ---- the peer-session observer ----

base::Status BindCatalogPeerAdvertisementAdmission(PeerSessionManager* peers,
                                                   std::shared_ptr<CatalogAdvertisementWriter> writer,
                                                   AdvertisementValidationOptions options);

// ---- the runtime ----

using CatalogRuntimeRunner = std::function<base::Status(const base::Context&)>;

struct MeshCatalogRuntimeDeps {
  const Runtime* mesh = nullptr;  // null or absent: no runtime
  std::shared_ptr<CatalogStore> store;
  std::shared_ptr<transport::DirectClient> direct;  // the delivery runtime's
  std::shared_ptr<transport::MeshPeerBackoffTracker> backoff;
  PeerSessionManager* peers = nullptr;
  RecentDiscoverySuccessesFn recentDiscoverySuccesses;
  // The DHT runtime's peer client, for the seed-URL probe; null: no probe.
  std::shared_ptr<dht::DHTPeerClientOps> dhtPeers;
  std::shared_ptr<const base::Clock> clock;
};

class MeshCatalogRuntime {
 public:
  // newMeshCatalogRuntime: null and no error when this relay keeps no
  // catalog for others (no mesh, no catalog, or its advertisement lacks
  // discoveryProvider or meshRouting).
  static base::Result<std::shared_ptr<MeshCatalogRuntime>> Create(const MeshCatalogRuntimeDeps& deps,
                                                                  const config::Config& cfg);
  ~MeshCatalogRuntime();

  void Start();
  base::Status Close(const base::Context& ctx);
  base::Result<CatalogOperationalStatus> OperationalStatus(const base::Context& ctx, MeshTime at) const;

  // The four runner slots (the server empties `worker` before Start).
  std::shared_ptr<CatalogAntiEntropyWorker> worker;
  CatalogRuntimeRunner bootstrap;
  CatalogRuntimeRunner seed;
  CatalogRuntimeRunner policy;

  const std::shared_ptr<CatalogStatusTracker>& catalogStatus() const { return catalogStatus_; }
  const std::shared_ptr<CatalogSyncPeerProvider>& peerProvider() const { return provider_; }
  const std::shared_ptr<CatalogAntiEntropyCoordinator>& coordinator() const { return coordinator_; }
  bool Started() const { return cancel_.has_value(); }

 private:
  MeshCatalogRuntime() = default;
  std::shared_ptr<CatalogStatusTracker> catalogStatus_;
  std::optional<CatalogStoreSnapshotAdapter> snapshotAdapter_;
  std::shared_ptr<CatalogSyncPeerProvider> provider_;
  std::shared_ptr<CatalogAntiEntropyCoordinator> coordinator_;
  std::optional<base::Context> cancel_;
  std::vector<std::jthread> runners_;
  std::shared_ptr<std::atomic<int>> running_;
};

}  // namespace qel::mesh::sync
