#pragma once

// The gossip runtime: the gossip service, its peer client and the handler
// of the two gossip routes, a second sync-peer selector, and the round loop
// that gossips with the chosen peers one after another. The server process
// serves the routes but starts no loop; a caller that runs Run gets it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/base/random.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/sync/gossip.hpp"
#include "qel/mesh/sync/gossip_routes.hpp"
#include "qel/mesh/sync/peer_selector.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::sync {

class MeshGossipPeerSelector {
 public:
  virtual ~MeshGossipPeerSelector() = default;
  virtual base::Result<std::vector<RelayAdvertisement>> Select(const base::Context& ctx, MeshTime at) = 0;
};

class MeshGossipSynchronizer {
 public:
  virtual ~MeshGossipSynchronizer() = default;
  virtual base::Result<GossipSyncResult> SyncPeer(const base::Context& ctx, std::string_view peerNodeID,
                                                  std::string_view roundSeed, MeshTime at) = 0;
};

struct MeshGossipRuntimeOptions {
  std::shared_ptr<MeshGossipPeerSelector> selector;
  std::shared_ptr<MeshGossipSynchronizer> synchronizer;
  std::shared_ptr<MeshGossipHandler> handler;
  std::chrono::nanoseconds interval{0};  // <= 0: 15 s
  std::chrono::nanoseconds initialDelay{0};
  std::shared_ptr<const base::Clock> clock;
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
  std::shared_ptr<const base::RandomSource> random;
  std::shared_ptr<transport::MeshPeerBackoffTracker> health;
  std::function<void(const base::Error&)> onError;
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> wait;  // tests
};

struct MeshGossipRuntimeDeps {
  const Runtime* mesh = nullptr;
  std::shared_ptr<CatalogStore> store;
  std::shared_ptr<transport::DirectClient> direct;
  std::shared_ptr<base::KeyedLimiter> catalogLimiter;
  std::shared_ptr<transport::MeshPeerBackoffTracker> backoff;
  std::shared_ptr<const base::Clock> clock;
};

// 16 random bytes as 22 characters.
base::Result<std::string> NewMeshGossipRoundSeed(const base::RandomSource& random);

class MeshGossipRuntime {
 public:
  // newMeshGossipRuntime: null and no error under the same conditions as
  // the catalog runtime.
  static base::Result<std::shared_ptr<MeshGossipRuntime>> Create(const MeshGossipRuntimeDeps& deps,
                                                                 const config::Config& cfg);
  static base::Result<std::shared_ptr<MeshGossipRuntime>> CreateWithOptions(MeshGossipRuntimeOptions options);

  std::shared_ptr<MeshGossipHandler> Handler() const { return options_.handler; }
  const std::shared_ptr<CatalogGossipService>& service() const { return service_; }

  base::Status Run(const base::Context& ctx);
  struct RoundOutcome {
    int64_t synced = 0;
    std::optional<base::Error> err;
  };
  RoundOutcome RunRound(const base::Context& ctx, MeshTime at);
  base::Status Close(const base::Context& ctx);

 private:
  MeshGossipRuntime() = default;
  MeshGossipRuntimeOptions options_;
  std::shared_ptr<CatalogGossipService> service_;
};

}  // namespace qel::mesh::sync
