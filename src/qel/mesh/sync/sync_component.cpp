/*
 * Builds the catalog sync and gossip components from shared dependencies and binds their peer
 * routes. Each Create hands the dependencies to its runtime and passes on a creation error; a
 * runtime that comes back null is no error, and the later calls then skip it. Route lambdas hold
 * their handler by shared pointer, so a registered route keeps its handler alive independently of
 * the component.
 */
#include "qel/mesh/sync/sync_component.hpp"

#include <utility>

#include "qel/mesh/discovery/provider_queue.hpp"
#include "qel/mesh/sync/gossip_routes.hpp"

namespace qel::mesh::sync {

using base::http::Reply;
using base::http::Request;

base::Result<std::unique_ptr<GossipComponent>> GossipComponent::Create(const SyncComponentDeps& deps,
                                                                       std::shared_ptr<base::KeyedLimiter> catalogLimit,
                                                                       const config::Config& cfg) {
  std::unique_ptr<GossipComponent> c(new GossipComponent());
  MeshGossipRuntimeDeps d;
  // This points into deps instead of copying it, so deps must stay in place at least until the
  // runtime's Create returns.
  d.mesh = &deps.mesh;
  d.store = deps.catalog;
  d.direct = deps.direct;
  d.catalogLimiter = std::move(catalogLimit);
  d.backoff = deps.backoff;
  d.clock = deps.clock;
  c->runtime_ = QEL_TRY(MeshGossipRuntime::Create(d, cfg));
  return c;
}

void GossipComponent::RegisterRoutes(base::Routes& routes) const {
  // A runtime can exist without a handler, so both are checked before either path is registered.
  if (!runtime_ || !runtime_->Handler()) return;
  std::shared_ptr<MeshGossipHandler> h = runtime_->Handler();
  routes.Peer(kGossipExchangePath, [h](Request& r) -> Reply { return h->HandleExchange(r); });
  routes.Peer(kGossipAdvertisementsPath, [h](Request& r) -> Reply { return h->HandleAdvertisements(r); });
}

base::Status GossipComponent::Close(const base::Context& ctx) {
  if (!runtime_) return base::Ok();
  return runtime_->Close(ctx);
}

base::Result<std::unique_ptr<CatalogSyncComponent>> CatalogSyncComponent::Create(
    const SyncComponentDeps& deps, std::shared_ptr<base::KeyedLimiter> peerLimit, PeerSessionManager* peers,
    const config::Config& cfg) {
  std::unique_ptr<CatalogSyncComponent> c(new CatalogSyncComponent());

  CatalogPeerRoutesOptions ro;
  ro.store = deps.catalog;
  if (deps.mesh) {
    // Copied because the lambda below outlives this call, while deps is only a reference to the
    // caller's struct.
    const Runtime mesh = deps.mesh;
    ro.localAdvertisement = [mesh] { return mesh.Advertisement(); };
    ro.endpointPolicy = mesh.EndpointPolicy();
  }
  ro.limiter = std::move(peerLimit);
  ro.clock = deps.clock;
  c->routes_ = std::make_shared<CatalogPeerRoutes>(std::move(ro));

  // The discovery worker process reads seeds and bootstrap documents; the
  // server's catalog runtime builds no ingestion of its own.
  config::Config own = cfg;
  // Cleared on the copy, so the caller's configuration keeps its lists and the other settings
  // reach the runtime unchanged.
  own.seedRelays.clear();
  own.seedURLs.clear();
  own.bootstrapURLs.clear();
  MeshCatalogRuntimeDeps d;
  d.mesh = &deps.mesh;
  d.store = deps.catalog;
  d.direct = deps.direct;
  d.backoff = deps.backoff;
  d.peers = peers;
  // Readiness in the server process rests on the discovery worker's crawls.
  if (std::shared_ptr<CatalogStore> store = deps.catalog) {
    // The lambda shares ownership of the store, which keeps *store valid whenever it is called.
    // Without a catalog the function stays empty, which the tracker's options allow.
    d.recentDiscoverySuccesses = [store](const base::Context& ctx, int64_t sinceMs) {
      return discovery::RecentDiscoverySuccesses(ctx, *store, sinceMs);
    };
  }
  d.clock = deps.clock;
  c->runtime_ = QEL_TRY(MeshCatalogRuntime::Create(d, own));
  // Built, not run: anti-entropy rounds belong to whoever drives them.
  if (c->runtime_) c->runtime_->worker.reset();
  // Returned even when runtime_ is null, because the catalog routes are registered either way.
  return c;
}

void CatalogSyncComponent::RegisterRoutes(base::Routes& routes) const {
  std::shared_ptr<CatalogPeerRoutes> h = routes_;
  routes.Peer(kCatalogSummaryPath, [h](Request& r) -> Reply { return h->HandleSummary(r); });
  routes.Peer(kCatalogPagePath, [h](Request& r) -> Reply { return h->HandlePage(r); });
  routes.Peer(kCatalogPrefixesPath, [h](Request& r) -> Reply { return h->HandlePrefixes(r); });
  routes.Peer(kCatalogInventoryPath, [h](Request& r) -> Reply { return h->HandleInventory(r); });
  routes.Peer(kCatalogAdvertisementsPath, [h](Request& r) -> Reply { return h->HandleAdvertisements(r); });
}

base::Status CatalogSyncComponent::Start() {
  if (runtime_) runtime_->Start();
  return base::Ok();
}

base::Status CatalogSyncComponent::Close(const base::Context& ctx) {
  // With no runtime there is nothing to stop, and shutdown sees an ordinary success.
  if (!runtime_) return base::Ok();
  return runtime_->Close(ctx);
}

}  // namespace qel::mesh::sync
