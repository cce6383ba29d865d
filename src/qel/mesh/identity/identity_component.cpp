/*
 * Assembles the mesh identity server together with the runtime behind it, and binds the server's
 * handlers to owner and peer routes. Creation copies the options into the server first, then
 * returns it without a runtime, fails on a missing dependency, or wires the stores, replication
 * and relay clients into one dependency set. The server owns the runtime from then on. Registered
 * handlers hold a plain pointer to the server, so the component has to outlive the routes.
 */
#include "qel/mesh/identity/identity_component.hpp"

#include <utility>

#include "qel/base/http/json_writers.hpp"
#include "qel/mesh/outbox/route_aware_resolver.hpp"
#include "qel/mesh/relay_identity_client.hpp"

namespace qel::mesh::identity {

using base::http::Reply;
using base::http::Request;

namespace {

constexpr std::chrono::seconds kIdentityFetchTimeout{10};

}  // namespace

base::Result<std::unique_ptr<IdentityComponent>> IdentityComponent::Create(std::shared_ptr<base::pg::Pool> db,
                                                                           Options o) {
  std::unique_ptr<IdentityComponent> c(new IdentityComponent());
  c->server_ = std::make_unique<MeshIdentityServer>();
  MeshIdentityServer& s = *c->server_;
  s.mesh = o.mesh;
  s.identityLimit = o.identityLimit;
  s.meshPeerLimit = o.meshPeerLimit;
  s.admit = o.admit;
  s.createSession = o.createSession;
  s.clock = o.clock;

  // Either runtime may be null even when its component is present, so both are resolved before
  // anything is taken from them.
  auto* deliveryRT = o.delivery ? o.delivery->runtime() : nullptr;
  auto* dhtRT = o.dht ? o.dht->runtime() : nullptr;
  if (deliveryRT) {
    s.transit = deliveryRT->transit();
    s.multihop = deliveryRT->multihop();
    s.direct = deliveryRT->direct();
  }
  // The server is returned here with its limits, session and transport fields already set, only
  // its runtime left null.
  if (!o.mesh || !deliveryRT || !dhtRT) return c;
  const RelayAdvertisement ad = o.mesh.Advertisement();
  if (!ad.capabilities.meshRouting || !ad.capabilities.profileProvider) return c;
  // From here on the relay advertises itself as a profile provider, so a missing dependency is an
  // error instead of a quietly absent runtime.
  if (!db) {
    return base::Fail(base::Error(ErrProfileStoreRequiresDatabase).Wrap("initialize mesh profile store"));
  }
  if (!o.dht->records() || !deliveryRT->direct() || !dhtRT->replicator()) {
    return base::Fail(errIdentityRuntimeDependencies);
  }

  MeshIdentityRuntimeDeps d;
  d.profiles = std::make_shared<MeshProfileDocumentStore>(db, o.clock);
  d.records = RecordStoreRouteWriter(o.dht->records());
  d.routes = o.dht->records();
  // The reader is optional: without it refresh stays empty, which means no network lookup.
  if (auto reader = dhtRT->reader()) {
    d.refresh = [reader](const base::Context& ctx, std::string_view type, std::string_view key, MeshTime now) {
      return reader->Refresh(ctx, type, key, now);
    };
  }
  d.replicator = dhtRT->replicator();
  d.replicationQueue = dhtRT->replicationQueue();
  std::shared_ptr<transport::DirectClient> direct = deliveryRT->direct();
  // The closure shares ownership of the client, and the local pointer stays usable for the
  // fallback below.
  d.direct = [direct](const base::Context& ctx, const transport::ForwardTarget& target, std::string_view path,
                      int64_t limit) { return direct->GetAuthenticatedJSON(ctx, target, path, limit); };
  d.identity = transport::relayIdentityVerifier(RelayIdentityClient(o.mesh.EndpointPolicy(), kIdentityFetchTimeout));
  if (auto catalog = o.catalog) {
    d.catalog = [catalog](const base::Context& ctx, std::string_view nodeID,
                          MeshTime now) -> base::Result<std::optional<RelayAdvertisement>> {
      auto record = QEL_TRY(catalog->GetValid(ctx, nodeID, now));
      // An unknown node is a successful empty answer, while a failed lookup returns its error
      // through QEL_TRY.
      if (!record) return std::optional<RelayAdvertisement>();
      return std::optional<RelayAdvertisement>(record->advertisement);
    };
  }
  d.endpointPolicy = o.mesh.EndpointPolicy();
  d.localNodeID = o.mesh.NodeID();
  d.localServerPub = o.serverPub;
  // Copied so that the closure does not refer to the options, which end with this call; it asks
  // for the advertisement anew each time.
  Runtime mesh = o.mesh;
  d.localAdvert = [mesh] { return mesh.Advertisement(); };
  d.clock = o.clock;
  if (auto multihop = deliveryRT->multihop()) {
    // An unusable server key pair fails the whole creation, but only when a multi-hop forwarder
    // exists.
    auto self = QEL_TRY(unsea::SigningIdentity::Create(o.serverPub, o.serverPriv));
    d.profileFallback = NewProfileFallback(std::move(self), s.MaxHops(), multihop, direct, o.clock);
  }
  s.runtime = std::make_shared<MeshIdentityRuntime>(std::move(d));
  return c;
}

void IdentityComponent::RegisterRoutes(base::Routes& routes) const {
  const MeshIdentityServer* s = server_.get();
  using Rest = std::span<const std::string>;
  // Adapts an owner handler to a route without trailing segments; one extra segment already
  // answers not found.
  auto exact = [s](auto handler) {
    return [s, handler](Request& r, std::string_view owner, Rest rest) -> Reply {
      if (!rest.empty()) return base::http::NotFoundJSON();
      return (s->*handler)(r, owner);
    };
  };
  routes.Owner("mesh/identity", exact(&MeshIdentityServer::HandleMeshIdentityPublish));
  routes.Owner("mesh/profile", exact(&MeshIdentityServer::HandleMeshProfilePublish));
  routes.Owner("mesh/route", exact(&MeshIdentityServer::HandleMeshRoutePublish));
  routes.Owner("mesh/materialization", exact(&MeshIdentityServer::HandleMeshIdentityMaterialization));
  routes.Owner("mesh/users", [s](Request& r, std::string_view owner, Rest rest) -> Reply {
    if (rest.empty()) return s->HandleMeshUserBatch(r, owner);
    if (rest.size() == 1) return s->HandleMeshUserResolve(r, owner, rest[0]);
    return base::http::NotFoundJSON();
  });
  routes.Peer(kProfileByCIDRoute, [s](Request& r) -> Reply { return s->HandleMeshProfileByCID(r); });
  routes.Peer(kProfileQueryRoute, [s](Request& r) -> Reply { return s->HandleMeshProfileQuery(r); });
}

}  // namespace qel::mesh::identity
