#include <utility>

#include "qel/api/compose.hpp"
#include "qel/base/log.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/membership/device_credential_verifier.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"

namespace qel::api {

std::optional<groupv2::GroupTransportKEK> GateGroupV2Roles(CompositionContext& ctx, const ServerOptions& opts) {
  config::Config& cfg = ctx.meshConfig;
  if (!(ctx.FeatureEnabled(config::FlagGroupV2Enabled) && ctx.FeatureEnabled(config::FlagGroupV2DeliveryEnabled))) {
    cfg.groupHomeEnabled = false;
    cfg.groupInboxEnabled = false;
  }
  // An Inbox must seal its transport private keys under a key held outside
  // the database; without one it does not take the role at all.
  std::optional<groupv2::GroupTransportKEK> transportKEK =
      groupv2::DeriveGroupTransportKEK(opts.groupTransportKEKSecret, opts.serviceKeySecret);
  if (cfg.groupInboxEnabled && !transportKEK) {
    cfg.groupInboxEnabled = false;
    if (cfg.enabled) {
      base::LogLine(
          "Group Inbox role is off: set QELSERVER_GROUP_TRANSPORT_KEK_SECRET or QELSERVER_SERVICE_KEY_SECRET to "
          "seal its transport keys");
    }
  }
  return transportKEK;
}

base::Result<GroupV2Family> ComposeGroupV2(CompositionContext& ctx, const MeshFamily& mesh,
                                           const MessagingFamily& messaging,
                                           std::optional<groupv2::GroupTransportKEK> transportKEK) {
  GroupV2Family f;
  const mesh::MeshComponent& meshc = *mesh.mesh;
  const mesh::RelayAdvertisement own = meshc.advertisement();
  mesh::delivery::DeliveryComponent* delivery = messaging.delivery;
  mesh::dht::DHTComponent* dht = mesh.dht;

  // After identity, over the DHT's record store and the group authority
  // store; its mesh members only on a relay wired for delivery.
  groupv2::GroupV2Runtime::Options groupOptions;
  groupOptions.db = ctx.db;
  groupOptions.features = ctx.features;
  groupOptions.serverPub = ctx.identity.pub;
  groupOptions.serverPriv = ctx.identity.priv;
  groupOptions.endpointPolicy = ctx.endpointPolicy;
  groupOptions.records = dht->records();
  groupOptions.authority = mesh.groupAuthority;
  groupOptions.meshWired =
      meshc.runtime() && mesh.peers->Manager() && delivery->runtime() && mesh.catalog && own.capabilities.meshRouting;
  groupOptions.meshRuntime = static_cast<bool>(meshc.runtime());
  groupOptions.groupHome = own.capabilities.groupHome;
  groupOptions.groupInbox = own.capabilities.groupInbox;
  if (mesh::dht::MeshDHTRuntime* rt = dht->runtime()) {
    if (rt->replicator()) {
      groupOptions.replicator = rt->replicator();
      groupOptions.localDurable = rt->replicator()->LocalDurableResult();
    }
    groupOptions.replicationQueue = rt->replicationQueue();
  }
  groupOptions.transportKEK = std::move(transportKEK);
  // Wiring: Group V2's mesh members over envelope delivery's runtime (direct
  // client, outbox and its workers, transit guard) and the DHT's lookup,
  // reader and routing.
  if (mesh::delivery::MeshDeliveryRuntime* rt = delivery->runtime()) {
    groupOptions.routeReader = rt->routing()->routeReader();
    groupv2::GroupV2MeshWiring& w = groupOptions.wiring;
    w.direct = rt->direct();
    if (mesh.catalog) w.catalog = mesh.catalog->store();
    if (mesh::dht::MeshDHTRuntime* d = dht->runtime()) {
      w.lookup = d->lookup();
      w.refresher = d->reader();
      if (rt->multihop()) w.transitRouting = d->routing();
    }
    w.outbox = rt->outbox();
    w.advertisementPolicy = meshc.runtime().EndpointPolicy();
    w.maxHops = ctx.meshConfig.maxHops;
    // Mesh and Group transit are admitted by one guard.
    w.transitGuard = rt->transit();
  }
  // The messaging component outlives the runtime.
  groupOptions.events =
      std::shared_ptr<messaging::EventPublisher>(std::shared_ptr<void>(), messaging.messaging->Events());
  groupOptions.push =
      std::shared_ptr<messaging::PushOutbox>(std::shared_ptr<void>(), messaging.messaging->pushOutbox());
  groupOptions.clock = ctx.clock;
  const config::GroupInboxQuota& q = ctx.meshConfig.groupInboxQuota;
  groupOptions.inboxBounds = {.activeEntries = q.maxActiveEntries,
                              .activeBytes = q.maxActiveBytes,
                              .sourceEntries = q.maxSourceEntries,
                              .sourceBytes = q.maxSourceBytes,
                              .groupEntries = q.maxGroupEntries,
                              .groupBytes = q.maxGroupBytes,
                              .sourceMemberEntries = q.maxSourceMemberEntries,
                              .memberEntries = q.maxMemberEntries};
  auto groupV2 = QEL_TRY(groupv2::GroupV2Runtime::Create(std::move(groupOptions)));
  // Wiring: device-bound sessions are checked against the runtime's own
  // credential store.
  if (groupV2) {
    ctx.deviceCredentials = std::make_unique<groupv2::DeviceCredentialVerifier>(groupV2->credentialStore(), ctx.clock);
  }
  // Wiring: a relay a call reached is reported to the delivery runtime's
  // observer and then to Group V2's, whose rows waiting for that relay come
  // forward when it was out of reach.
  if (groupV2 && delivery->runtime() && mesh.transport) {
    if (auto group = groupV2->PeerReachableObserver()) {
      mesh.transport->SetPeerSuccessObserver([meshObserver = delivery->runtime()->PeerSuccessObserver(),
                                              group = std::move(group)](const mesh::RelayAdvertisement& ad) {
        meshObserver(ad);
        group(ad);
      });
    }
  }
  // Wiring: the submission ingress is the outbox's deliverer of
  // "group_home_route" rows.
  if (groupV2 && groupV2->ingress() && delivery->runtime()) {
    delivery->runtime()->dispatcher()->deliverers().Register(mesh::outbox::kOutboxTargetGroupHomeRoute,
                                                             groupV2->ingress());
  }
  auto groupRoutes = std::make_unique<groupv2::GroupV2RoutesComponent>(
      groupv2::GroupV2Routes::Options{.runtime = groupV2.get(),
                                      .features = ctx.features,
                                      .identityLimit = ctx.limiters.identityLimit.get(),
                                      .clock = ctx.clock});

  f.runtime = groupV2.get();
  f.components.Add(StartStage::kGroupV2, std::move(groupV2));
  f.components.Add(StartStage::kGroupV2, std::move(groupRoutes));
  return f;
}

}  // namespace qel::api
