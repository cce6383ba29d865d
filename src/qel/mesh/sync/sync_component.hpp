#pragma once

// Catalog synchronisation as the hub holds it, in two components because
// the hub stops them in two steps:
//
// - CatalogSyncComponent: the five peer-only catalog routes (registered on
//   every relay; they answer 404 "mesh_catalog_sync_unavailable" where this
//   relay is no discovery provider) and, on a public discovery provider
//   that routes, the catalog runtime with its readiness tracker and the
//   peer-session observer that writes every handshake initiator's
//   advertisement into the catalog. The server process runs no
//   anti-entropy loop: the runtime's worker slot is emptied before Start,
//   which then finds nothing to run.
// - GossipComponent: the gossip runtime on the same relays, whose two
//   peer-only routes exist only with it. Its round loop is not started by
//   the server process either.

#include <memory>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/peers/peer_session_manager.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/sync/catalog_routes.hpp"
#include "qel/mesh/sync/catalog_runtime.hpp"
#include "qel/mesh/sync/gossip_runtime.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::sync {

// What both components are built from.
struct SyncComponentDeps {
  Runtime mesh;                                                // absent with the mesh off
  std::shared_ptr<CatalogStore> catalog;                       // absent without a catalog
  std::shared_ptr<transport::DirectClient> direct;             // the relay's one relay-to-relay client
  std::shared_ptr<transport::MeshPeerBackoffTracker> backoff;  // the server's shared back-off
  std::shared_ptr<const base::Clock> clock;                    // null: the process clock
};

class GossipComponent final : public base::Component {
 public:
  // newMeshGossipRuntime with the server's catalog limiter; the runtime is
  // absent where this relay is no routing discovery provider.
  static base::Result<std::unique_ptr<GossipComponent>> Create(const SyncComponentDeps& deps,
                                                               std::shared_ptr<base::KeyedLimiter> catalogLimit,
                                                               const config::Config& cfg);

  std::string_view Name() const override { return "stop mesh catalog gossip"; }
  // The two gossip routes, only while the runtime has its handler.
  void RegisterRoutes(base::Routes& routes) const override;
  base::Status Close(const base::Context& ctx) override;

  // Null where this relay gossips no catalog.
  MeshGossipRuntime* runtime() const { return runtime_.get(); }

 private:
  GossipComponent() = default;
  std::shared_ptr<MeshGossipRuntime> runtime_;
};

class CatalogSyncComponent final : public base::Component {
 public:
  // newMeshCatalogRuntime on a copy of cfg without seeds, seed URLs and
  // bootstrap URLs (the discovery worker feeds the server's catalog), and
  // the catalog routes with the server's peer-route limiter. peers is the
  // peer session manager whose handshakes the runtime observes (null while
  // this relay has no peer sessions).
  static base::Result<std::unique_ptr<CatalogSyncComponent>> Create(const SyncComponentDeps& deps,
                                                                    std::shared_ptr<base::KeyedLimiter> peerLimit,
                                                                    PeerSessionManager* peers,
                                                                    const config::Config& cfg);

  std::string_view Name() const override { return "stop mesh catalog anti-entropy"; }
  void RegisterRoutes(base::Routes& routes) const override;
  base::Status Start() override;
  base::Status Close(const base::Context& ctx) override;

  // Null where this relay keeps no catalog for others.
  MeshCatalogRuntime* runtime() const { return runtime_.get(); }

 private:
  CatalogSyncComponent() = default;
  std::shared_ptr<CatalogPeerRoutes> routes_;
  std::shared_ptr<MeshCatalogRuntime> runtime_;
};

}  // namespace qel::mesh::sync
