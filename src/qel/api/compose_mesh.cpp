/*
 * Builds the relay's mesh components and connects them. ComposeMesh first settles the catalog mode
 * and advertisement sequence in the shared settings, then builds the mesh component, whose runtime
 * and advertised capabilities decide which of the later parts exist or get enabled. Each part is
 * handed to those built on it, so the order of the steps matters: the direct client comes before
 * the DHT and catalog sync, and discovery comes last because it reads from the others. Along the
 * way it fills context fields that the messaging and Group V2 composers read. The result holds
 * plain pointers for those composers beside the list that owns the components.
 */
#include <utility>

#include "qel/api/compose.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/core/service_identity.hpp"
#include "qel/mesh/discovery_status/discovery_component.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/renewal.hpp"
#include "qel/mesh/sync/sync_component.hpp"

namespace qel::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kRenewalRetry = 1s;
constexpr auto kRenewalMaxRetry = 30s;

// The hub's limiters outlive every component.
std::shared_ptr<base::KeyedLimiter> Unowned(const std::unique_ptr<base::KeyedLimiter>& l) {
  // Aliasing an empty owner gives a shared_ptr with no reference count: dropping the last copy
  // deletes nothing, and the hub's unique_ptr stays the sole owner. A null limiter gives a null
  // pointer.
  return std::shared_ptr<base::KeyedLimiter>(std::shared_ptr<void>(), l.get());
}

// Call it only with a mesh runtime present. The catalog may be null; then, or when the relay does
// not advertise discoveryProvider, publish stays unset.
base::Result<std::unique_ptr<mesh::RenewalController>> ComposeRenewal(const CompositionContext& ctx,
                                                                      const mesh::MeshComponent& mesh,
                                                                      const mesh::CatalogComponent* catalog) {
  // The callbacks below capture these shared pointers by value, so the pool and clock live as long
  // as the controller keeps the callbacks, with no reference back to the context.
  std::shared_ptr<base::pg::Pool> pool = ctx.db;
  std::shared_ptr<const base::Clock> clock = ctx.clock;
  mesh::RenewalOptions ro;
  ro.runtime = mesh.runtime();
  ro.allocate = [pool, clock](const base::Context& c, uint64_t requested, mesh::MeshTime at) {
    return core::AllocateMeshAdvertisementState(c, pool, requested, "", mesh::UnixMilli(at), *clock);
  };
  if (catalog != nullptr && mesh.advertisement().capabilities.discoveryProvider) {
    // Wiring: a renewed advertisement enters the catalog before it becomes
    // current.
    std::shared_ptr<mesh::CatalogStore> store = catalog->store();
    mesh::Runtime runtime = mesh.runtime();
    ro.publish = [store, runtime](const base::Context& c, const mesh::RelayAdvertisement& ad,
                                  mesh::MeshTime at) -> base::Status {
      // The round trip through Unix milliseconds drops any finer part of the time before it enters
      // the validation; the upsert below still gets the time as it came.
      const auto validation =
          mesh::SelfAdvertisementValidation(runtime.EndpointPolicy(), mesh::FromUnixMilli(mesh::UnixMilli(at)));
      // A failed upsert returns its error from the callback, so the controller learns that the
      // advertisement was not stored.
      QEL_TRY(store->UpsertAdvertisement(c, ad, mesh::kSelfCatalogSource, validation, at));
      return base::Ok();
    };
  }
  ro.retryInterval = kRenewalRetry;
  ro.maxRetryInterval = kRenewalMaxRetry;
  ro.now = ctx.clock;
  auto renewal = QEL_TRY(mesh::RenewalController::Create(std::move(ro)), "initialize mesh advertisement renewal");
  // This second allocator also takes a catalog mode, for sequences tied to a mode change. It is
  // set before the controller is returned, and a failure here fails the whole composition.
  QEL_CHECK(renewal->SetCatalogModeSequenceAllocator([pool, clock](const base::Context& c, uint64_t requested,
                                                                   std::string_view catalogMode, mesh::MeshTime at) {
    return core::AllocateMeshAdvertisementSeqForCatalogMode(c, pool, requested, catalogMode, mesh::UnixMilli(at),
                                                            *clock);
  }),
            "initialize mesh catalog mode transition");
  return renewal;
}

// Collects what the discovery and status routes read. A source that is absent leaves its option at
// the default. Several options are plain pointers or capture one (the mesh runtime, cursor, IP
// tracker and context), so all of these must outlive the component.
base::Result<std::unique_ptr<mesh::discovery::DiscoveryComponent>> ComposeDiscovery(
    const CompositionContext& ctx, const mesh::MeshComponent& mesh, const mesh::CatalogComponent* catalog,
    const mesh::sync::CatalogSyncComponent* catalogSync, const core::IPUserTracker* ipUsers) {
  mesh::discovery::DiscoveryComponent::Options o;
  auto& d = o.routes;
  if (mesh.runtime()) d.mesh = &mesh.runtime();
  if (catalog) {
    d.catalog = catalog->store();
    if (catalog->cursor().valid()) d.cursor = &catalog->cursor();
    d.relayHints = catalog->RelayHints();
  }
  // Two absences end up here as null: no catalog sync component, and one without a runtime. In
  // both cases the status callback stays unset and hasCatalogRuntime keeps its default.
  if (mesh::sync::MeshCatalogRuntime* rt = catalogSync ? catalogSync->runtime() : nullptr) {
    // The catalog sync component is built first and goes last.
    d.catalogStatus = [rt](const base::Context& c, mesh::MeshTime at) { return rt->OperationalStatus(c, at); };
    o.status.hasCatalogRuntime = true;
  }
  d.catalogLim = ctx.limiters.catalogLim.get();
  d.statusProbeLim = ctx.limiters.statusProbeLim.get();
  d.statusImportLim = ctx.limiters.statusImportLim.get();
  // Starts from the type's own defaults and replaces only what the settings give: with total set
  // and perAddress unset, total comes from the settings and perAddress keeps its default.
  mesh::discovery::OutboundFetchLimits relayChecks;
  relayChecks.total = ctx.relayChecks.total.value_or(relayChecks.total);
  relayChecks.perAddress = ctx.relayChecks.perAddress.value_or(relayChecks.perAddress);
  d.outboundFetches = std::make_shared<mesh::discovery::OutboundFetchGate>(relayChecks);
  // Returns a copy of the caller's key, so the result does not depend on the request's lifetime; a
  // request with no identity in its context gives nullopt.
  d.callerPub = [](const base::http::Request& r) -> std::optional<std::string> {
    const auto* caller = base::http::IdentityFromContext(r);
    return caller ? std::optional<std::string>(caller->pub) : std::nullopt;
  };
  // Keeping the context's address is sound only because the context cannot be copied and stays in
  // one place while the hub serves.
  d.clientAddress = [c = &ctx](const base::http::Request& r) { return c->ClientIP(r); };
  d.clock = ctx.clock;
  auto& st = o.status;
  // Copied by value, so ComposeMesh must set ctx.startedAt before it calls this function;
  // otherwise the status would report the initial 0.
  st.startedAtMs = ctx.startedAt;
  st.featureFlags = ctx.features;
  st.clock = ctx.clock;
  if (ipUsers) st.clientIPCount = [ipUsers] { return ipUsers->Count(); };
  // Wiring: the status page lists the authentication-failure bans.
  st.bans = [c = &ctx](int64_t nowMs) {
    // The guard is looked up on each call, not at composition; without one the list is empty.
    std::vector<mesh::discovery::StatusBan> bans;
    if (c->authFails) {
      for (const auto& b : c->authFails->Snapshot(nowMs)) bans.push_back({b.key, b.bannedUntil});
    }
    return bans;
  };
  return mesh::discovery::DiscoveryComponent::Create(std::move(o));
}

}  // namespace

// Needs the context's pool, clock, identity and limiters in place. Until the end each component
// sits in a local unique_ptr, so a step that fails and returns early destroys those already built
// in reverse order of building.
base::Result<MeshFamily> ComposeMesh(CompositionContext& ctx, const CoreFamily& core,
                                     std::shared_ptr<const base::http::IPResolver> resolver) {
  MeshFamily f;
  config::Config& cfg = ctx.meshConfig;
  // cfg refers to ctx.meshConfig, so the resolved mode is seen by the mesh component below and by
  // later composers too.
  cfg.catalogMode =
      QEL_TRY(core::EffectiveMeshCatalogMode(cfg.catalogMode, cfg.discoveryEnabled, ctx.identity.meshCatalogMode),
              "resolve effective mesh catalog mode");
  // One reading serves the sequence allocation, the mesh component and the catalog, so all three
  // agree on the time of composition.
  const int64_t composedAt = ctx.clock->NowMillis();
  // With the mesh disabled nothing is allocated in the database and the configured sequence stays
  // as it is.
  if (cfg.enabled) {
    // The first advertisement is signed with a freshly persisted sequence.
    cfg.advertisementSeq =
        QEL_TRY(core::AllocateMeshAdvertisementSeq(ctx.db, cfg.advertisementSeq, composedAt, *ctx.clock),
                "allocate mesh advertisement sequence");
  }
  auto mesh = QEL_TRY(mesh::MeshComponent::Create(cfg, {.serverPub = ctx.identity.pub,
                                                        .serverPriv = ctx.identity.priv,
                                                        .composedAt = mesh::FromUnixMilli(composedAt),
                                                        .resolver = std::move(resolver),
                                                        .identityLimit = ctx.limiters.meshLimit.get()}));
  // Must come before the catalog and peers, which are given this policy, and before the later
  // composers, which read it from the context.
  ctx.endpointPolicy = mesh->endpointPolicy();
  const mesh::RelayAdvertisement own = mesh->advertisement();

  std::unique_ptr<mesh::CatalogComponent> catalog;
  // Any one of the three reasons is enough, but only with a runtime: a relay that routes with
  // discovery off still gets a catalog, created with discoveryEnabled false. Everything below must
  // accept a null catalog.
  if (mesh->runtime() && (cfg.discoveryEnabled || own.capabilities.meshRouting || own.capabilities.discoveryProvider)) {
    catalog = QEL_TRY(mesh::CatalogComponent::Create(ctx.db, {.runtime = mesh->runtime(),
                                                              .policy = ctx.endpointPolicy,
                                                              .discoveryEnabled = cfg.discoveryEnabled,
                                                              .serverPriv = ctx.identity.priv,
                                                              .composedAt = mesh::FromUnixMilli(composedAt)}));
  }
  auto peers = QEL_TRY(mesh::PeersComponent::Create(
      ctx.db, {.enabled = static_cast<bool>(mesh->runtime()) && own.capabilities.meshRouting,
               .serverPub = ctx.identity.pub,
               .serverPriv = ctx.identity.priv,
               .policy = ctx.endpointPolicy,
               .handshakeLimit = ctx.limiters.meshPeerLimit.get(),
               .clock = ctx.clock}));
  if (peers->Manager()) {
    // Wiring: peer-only routes authenticate against the peer sessions.
    ctx.peerAuth = std::make_unique<MeshPeerSessionAuthenticator>(peers->Manager());
  }
  // A second reading, not the composition time.
  ctx.startedAt = ctx.clock->NowMillis();
  // One tracker is shared by the transport, DHT, gossip, catalog sync and, later, delivery, so
  // they work from the same record of peers. It must exist before the first of them is created;
  // without a runtime it stays null.
  if (mesh->runtime()) ctx.peerHealth = std::make_shared<mesh::transport::MeshPeerBackoffTracker>();

  std::unique_ptr<mesh::RenewalController> renewal;
  if (mesh->runtime()) renewal = QEL_TRY(ComposeRenewal(ctx, *mesh, catalog.get()));

  // The relay's one relay-to-relay client, on a relay that routes.
  auto transport = QEL_TRY(mesh::transport::TransportComponent::Create({.mesh = mesh->runtime(),
                                                                        .serverPub = ctx.identity.pub,
                                                                        .serverPriv = ctx.identity.priv,
                                                                        .peerHealth = ctx.peerHealth}));

  // The record store always; the DHT runtime on a relay that routes.
  mesh::dht::DHTComponent::Options dhtOptions;
  dhtOptions.mesh = mesh->runtime();
  if (catalog) dhtOptions.catalog = catalog->store();
  dhtOptions.client = transport->directClient();
  dhtOptions.peerHealth = ctx.peerHealth;
  dhtOptions.routeLimit = Unowned(ctx.limiters.dhtLimit);
  dhtOptions.replication = {.replicationFactor = cfg.dhtReplicationFactor,
                            .writeQuorum = cfg.dhtWriteQuorum,
                            .maxConcurrent = 0,
                            .maxCandidates = 0,
                            .allowDegraded = cfg.dhtAllowDegraded};
  // The setting counts days and the store milliseconds: 7 days become 7 * 24 * 3600 * 1000 =
  // 604800000.
  dhtOptions.storage = {.localNodeID = "",
                        .maxKeepMs = cfg.dhtStoreKeepDays * 24 * 3600 * 1000,
                        .perPeer = cfg.dhtStoreMaxPerPeer,
                        .perAddress = cfg.dhtStoreMaxPerAddress,
                        .total = cfg.dhtStoreMaxRecords};
  // Wiring: the DHT checks group authority records against the store Group
  // V2 keeps them in.
  if (ctx.FeatureEnabled(config::FlagGroupV2Enabled)) {
    // Kept in the family as well, so the Group V2 composer passes on this same store; it stays
    // null with the flag off.
    f.groupAuthority = std::make_shared<groupv2::AuthorityStore>(ctx.db);
  }
  dhtOptions.groupAuthority = f.groupAuthority;
  auto dht = QEL_TRY(mesh::dht::DHTComponent::Create(ctx.db, std::move(dhtOptions)));

  // Catalog synchronisation: the gossip runtime, then the catalog runtime,
  // over the direct client.
  mesh::sync::SyncComponentDeps syncDeps{.mesh = mesh->runtime(),
                                         .catalog = catalog ? catalog->store() : nullptr,
                                         .direct = transport->directClient(),
                                         .backoff = ctx.peerHealth,
                                         .clock = ctx.clock};
  // These are the same limiter instances that discovery (catalogLim) and peer handshakes
  // (meshPeerLimit) use, so a key seen by both spends from one bucket.
  auto gossip = QEL_TRY(mesh::sync::GossipComponent::Create(syncDeps, Unowned(ctx.limiters.catalogLim), cfg));
  auto catalogSync = QEL_TRY(
      mesh::sync::CatalogSyncComponent::Create(syncDeps, Unowned(ctx.limiters.meshPeerLimit), peers->Manager(), cfg));

  auto discovery = QEL_TRY(ComposeDiscovery(ctx, *mesh, catalog.get(), catalogSync.get(), core.ipUsers));

  // Take the plain pointers before the moves below, which leave the local unique_ptrs null. The
  // components themselves do not move in memory, so the pointers stay valid.
  f.mesh = mesh.get();
  f.catalog = catalog.get();
  f.peers = peers.get();
  f.transport = transport.get();
  f.dht = dht.get();
  // Within a stage the order of these calls is the start order. Add drops a null catalog or
  // renewal.
  f.components.Add(StartStage::kMeshRecords, std::move(mesh));
  f.components.Add(StartStage::kMeshRecords, std::move(catalog));
  f.components.Add(StartStage::kMeshRecords, std::move(peers));
  f.components.Add(StartStage::kCatalogRuntimes, std::move(gossip));
  f.components.Add(StartStage::kCatalogRuntimes, std::move(catalogSync));
  f.components.Add(StartStage::kCatalogRuntimes, std::move(renewal));
  f.components.Add(StartStage::kCatalogRuntimes, std::move(transport));
  f.components.Add(StartStage::kCatalogRuntimes, std::move(dht));
  // Composed here, but its stage sorts after messaging, delivery and Group V2, so it starts after
  // them.
  f.components.Add(StartStage::kDiscovery, std::move(discovery));
  return f;
}

}  // namespace qel::api
