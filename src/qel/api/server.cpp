#include "qel/api/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "qel/api/retention_stores.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/log.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/control/authority_store.hpp"
#include "qel/groupv2/home/home_delivery_retention.hpp"
#include "qel/groupv2/membership/device_credential_verifier.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/groupv2/runtime/group_v2_runtime.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/transport/transport_component.hpp"

namespace qel::api {

namespace {

using namespace std::chrono_literals;
using base::Error;

constexpr std::chrono::milliseconds kDefaultChallengeTTL = 60s;
constexpr auto kRenewalRetry = 1s;
constexpr auto kRenewalMaxRetry = 30s;

std::unique_ptr<base::KeyedLimiter> limiter(double rate, double burst, int maxKeys, std::chrono::nanoseconds idle) {
  return std::make_unique<base::KeyedLimiter>(rate, burst, maxKeys, idle);
}

ServerLimiters newServerLimiters() {
  ServerLimiters l;
  l.meshLimit = limiter(10, 100, 10000, 10min);
  l.meshPeerLimit = limiter(2, 20, 100000, 10min);
  l.dhtLimit = limiter(2, 40, 100000, 10min);
  l.identityLimit = limiter(2, 20, 100000, 10min);
  l.catalogLim = limiter(0.5, 20, 100000, 30min);
  l.statusProbeLim = limiter(20, 60, 100000, 30min);
  l.statusImportLim = limiter(0.5, 10, 100000, 30min);
  l.socialLimit = limiter(20, 100, 100000, 10min);
  l.socialByteLimit = limiter(2097152, 8388608, 100000, 10min);
  return l;
}

// A duration setting below 1 ns takes its default; any other value is used,
// at the millisecond resolution of the stores (at least 1 ms).
std::chrono::milliseconds settingOr(std::chrono::nanoseconds given, std::chrono::milliseconds def) {
  if (given < 1ns) return def;
  return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(given));
}

// The hub's limiters outlive every component.
std::shared_ptr<base::KeyedLimiter> unowned(const std::unique_ptr<base::KeyedLimiter>& l) {
  return std::shared_ptr<base::KeyedLimiter>(std::shared_ptr<void>(), l.get());
}

bool flagOn(const std::map<std::string, bool>& features, std::string_view id) {
  auto it = features.find(std::string(id));
  return it != features.end() && it->second;
}

std::unique_ptr<auth::AuthFailGuard> newAuthFailGuard(std::chrono::nanoseconds window, std::chrono::nanoseconds ban,
                                                      int64_t threshold) {
  return std::make_unique<auth::AuthFailGuard>(
      settingOr(window, auth::AuthFailGuard::kDefaultWindow),
      threshold < 1 ? auth::AuthFailGuard::kDefaultThreshold
                    : static_cast<int>(std::min<int64_t>(threshold, std::numeric_limits<int>::max())),
      settingOr(ban, auth::AuthFailGuard::kDefaultBanDuration));
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Create(std::shared_ptr<base::pg::Pool> db,
                                                     std::chrono::nanoseconds dataRetention,
                                                     std::chrono::nanoseconds challengeTTL,
                                                     std::chrono::nanoseconds authFailWindow,
                                                     std::chrono::nanoseconds banDuration, int64_t banThreshold,
                                                     ServerOptions opts) {
  if (!db) return base::Fail(db::ErrDBNotInitialized);
  std::unique_ptr<Server> s(new Server());
  s->clock_ = opts.Clock ? opts.Clock : base::DefaultClock();
  s->db_ = std::move(db);
  s->features_ = opts.FeatureFlags;
  s->trustedProxies_ = opts.TrustedProxyNetworks;
  s->limiters_ = newServerLimiters();
  // On a failure the components built so far stop their tasks as the hub
  // goes; the process ends on the error.
  QEL_CHECK(s->compose(dataRetention, challengeTTL, authFailWindow, banDuration, banThreshold, opts));
  for (const auto& c : s->components_) QEL_CHECK(c->Start());
  return s;
}

base::Status Server::compose(std::chrono::nanoseconds dataRetention, std::chrono::nanoseconds challengeTTL,
                             std::chrono::nanoseconds authFailWindow, std::chrono::nanoseconds banDuration,
                             int64_t banThreshold, const ServerOptions& opts) {
  // Feature gates on the hub's own copy of the options.
  config::Config& cfg = meshConfig_;
  cfg = opts.MeshConfig;
  if (!(flagOn(features_, config::FlagGroupV2Enabled) && flagOn(features_, config::FlagGroupV2DeliveryEnabled))) {
    cfg.GroupHomeEnabled = false;
    cfg.GroupInboxEnabled = false;
  }
  // An Inbox must seal its transport private keys under a key held outside
  // the database; without one it does not take the role at all.
  std::optional<groupv2::GroupTransportKEK> transportKEK =
      groupv2::DeriveGroupTransportKEK(opts.GroupTransportKEKSecret, opts.ServiceKeySecret);
  if (cfg.GroupInboxEnabled && !transportKEK) {
    cfg.GroupInboxEnabled = false;
    if (cfg.Enabled) {
      base::LogLine(
          "Group Inbox role is off: set QELSERVER_GROUP_TRANSPORT_KEK_SECRET or QELSERVER_SERVICE_KEY_SECRET to "
          "seal its transport keys");
    }
  }

  // The service key comes first: the IP statistics hash their addresses
  // under a key derived from it.
  identity_ = QEL_TRY(core::ensureServerIdentity(
      db_, core::ServerIdentityOptions{.key_secret = opts.ServiceKeySecret, .clock = clock_, .random = nullptr}));
  core::ClientIPHashKey ipKey = QEL_TRY(core::DeriveClientIPHashKey(identity_.Priv));
  auto ipUsers = QEL_TRY(core::newPersistentIPUserTracker(db_, ipKey));

  cfg.CatalogMode =
      QEL_TRY(core::effectiveMeshCatalogMode(cfg.CatalogMode, cfg.DiscoveryEnabled, identity_.MeshCatalogMode),
              "resolve effective mesh catalog mode");
  const int64_t composedAt = clock_->NowMillis();
  if (cfg.Enabled) {
    // The first advertisement is signed with a freshly persisted sequence.
    cfg.AdvertisementSeq = QEL_TRY(core::allocateMeshAdvertisementSeq(db_, cfg.AdvertisementSeq, composedAt, *clock_),
                                   "allocate mesh advertisement sequence");
  }
  auto mesh = QEL_TRY(mesh::MeshComponent::Create(cfg, {identity_.Pub, identity_.Priv, mesh::fromUnixMilli(composedAt),
                                                        opts.MeshResolver, limiters_.meshLimit.get()}));
  const mesh::RelayAdvertisement own = mesh->advertisement();

  std::unique_ptr<mesh::CatalogComponent> catalog;
  if (mesh->runtime() && (cfg.DiscoveryEnabled || own.capabilities.meshRouting || own.capabilities.discoveryProvider)) {
    catalog =
        QEL_TRY(mesh::CatalogComponent::Create(db_, {mesh->runtime(), mesh->endpointPolicy(), cfg.DiscoveryEnabled,
                                                     identity_.Priv, mesh::fromUnixMilli(composedAt)}));
  }
  auto peers = QEL_TRY(mesh::PeersComponent::Create(
      db_, {static_cast<bool>(mesh->runtime()) && own.capabilities.meshRouting, identity_.Pub, identity_.Priv,
            mesh->endpointPolicy(), limiters_.meshPeerLimit.get(), clock_}));
  if (peers->manager()) {
    meshPeerAuth_ = std::make_unique<MeshPeerSessionAuthenticator>(
        peers->manager(), MeshPeerSessionAuthenticator::HeadOptions{.sessions = peers->store()});
  }

  // Client stores.
  auto challenges = std::make_unique<auth::ChallengeStore>(db_, settingOr(challengeTTL, kDefaultChallengeTTL),
                                                           auth::ChallengeStoreOptions{.clock = clock_});
  auto sessions = std::make_unique<auth::SessionStore>(db_, auth::SessionStore::kSessionTTL,
                                                       auth::SessionStoreOptions{.clock = clock_});
  authFails_ = newAuthFailGuard(authFailWindow, banDuration, banThreshold);
  // A second reading, not the composition time.
  startedAt_ = clock_->NowMillis();
  auto messaging = std::make_unique<messaging::MessagingComponent>(
      db_, messaging::MessagingComponent::Options{cfg.DestinationMailboxQuota, identity_.Pub, identity_.Priv,
                                                  mesh->endpointPolicy(), socialAdmission(), clock_});
  if (mesh->runtime()) meshPeerHealth_ = std::make_shared<mesh::transport::meshPeerBackoffTracker>();

  std::unique_ptr<mesh::RenewalController> renewal;
  if (mesh->runtime()) renewal = QEL_TRY(composeRenewal(*mesh, catalog.get()));

  // The relay's one relay-to-relay client, on a relay that routes.
  auto transport = QEL_TRY(
      mesh::transport::TransportComponent::Create({mesh->runtime(), identity_.Pub, identity_.Priv, meshPeerHealth_}));

  // The record store always; the DHT runtime on a relay that routes.
  mesh::dht::DHTComponent::Options dhtOptions;
  dhtOptions.mesh = mesh->runtime();
  if (catalog) dhtOptions.catalog = catalog->store();
  dhtOptions.client = transport->directClient();
  dhtOptions.peerHealth = meshPeerHealth_;
  dhtOptions.routeLimit = unowned(limiters_.dhtLimit);
  dhtOptions.replication = {cfg.DHTReplicationFactor, cfg.DHTWriteQuorum, 0, 0, cfg.DHTAllowDegraded};
  dhtOptions.storage = {"", cfg.DHTStoreKeepDays * 24 * 3600 * 1000, cfg.DHTStoreMaxPerPeer, cfg.DHTStoreMaxPerAddress,
                        cfg.DHTStoreMaxRecords};
  std::shared_ptr<groupv2::AuthorityStore> groupAuthority;
  if (featureEnabled(config::FlagGroupV2Enabled)) groupAuthority = std::make_shared<groupv2::AuthorityStore>(db_);
  dhtOptions.groupAuthority = groupAuthority;
  auto dht = QEL_TRY(mesh::dht::DHTComponent::Create(db_, std::move(dhtOptions)));

  // Catalog synchronisation: the gossip runtime, then the catalog runtime.
  mesh::sync::SyncComponentDeps syncDeps{mesh->runtime(), catalog ? catalog->store() : nullptr,
                                         transport->directClient(), meshPeerHealth_, clock_};
  auto gossip = QEL_TRY(mesh::sync::GossipComponent::Create(syncDeps, unowned(limiters_.catalogLim), cfg));
  auto catalogSync = QEL_TRY(
      mesh::sync::CatalogSyncComponent::Create(syncDeps, unowned(limiters_.meshPeerLimit), peers->manager(), cfg));

  // The friend-control mailbox always; envelope delivery on a relay that
  // routes, over the DHT's record store and reader and the direct client.
  mesh::delivery::DeliveryComponent::Options deliveryOptions;
  deliveryOptions.mesh = mesh->runtime();
  deliveryOptions.serverPub = identity_.Pub;
  deliveryOptions.serverPriv = identity_.Priv;
  deliveryOptions.meshConfig = cfg;
  if (catalog) deliveryOptions.catalog = catalog->store();
  deliveryOptions.peerHealth = meshPeerHealth_;
  deliveryOptions.dht = dht.get();
  deliveryOptions.direct = transport->directClient();
  deliveryOptions.messaging = messaging.get();
  deliveryOptions.admit = socialAdmission();
  deliveryOptions.clock = clock_;
  auto delivery = QEL_TRY(mesh::delivery::DeliveryComponent::Create(db_, std::move(deliveryOptions)));

  // User identities, right after delivery, over its runtime and the DHT's.
  mesh::identity::IdentityComponent::Options identityOptions;
  identityOptions.mesh = mesh->runtime();
  identityOptions.serverPub = identity_.Pub;
  identityOptions.serverPriv = identity_.Priv;
  if (catalog) identityOptions.catalog = catalog->store();
  identityOptions.dht = dht.get();
  identityOptions.delivery = delivery.get();
  identityOptions.identityLimit = limiters_.identityLimit.get();
  identityOptions.meshPeerLimit = limiters_.meshPeerLimit.get();
  identityOptions.admit = socialAdmission();
  auth::SessionStore* sessionStore = sessions.get();
  identityOptions.createSession = [sessionStore](
                                      const base::Context& ctx,
                                      std::string_view owner) -> base::Result<std::pair<std::string, int64_t>> {
    auto grant = QEL_TRY(sessionStore->createBound(ctx.Detached(), owner, "", ""));
    return std::pair{grant.token, grant.expiresAt};
  };
  identityOptions.clock = clock_;
  auto identity = QEL_TRY(mesh::identity::IdentityComponent::Create(db_, std::move(identityOptions)));

  // Group V2 after identity, over the DHT's record store and the group
  // authority store; its mesh members only on a relay wired for delivery.
  groupv2::GroupV2Runtime::Options groupOptions;
  groupOptions.db = db_;
  groupOptions.features = features_;
  groupOptions.serverPub = identity_.Pub;
  groupOptions.serverPriv = identity_.Priv;
  groupOptions.endpointPolicy = mesh->endpointPolicy();
  groupOptions.records = dht->records();
  groupOptions.authority = groupAuthority;
  groupOptions.meshWired =
      mesh->runtime() && peers->manager() && delivery->runtime() && catalog && own.capabilities.meshRouting;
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
  if (mesh::delivery::meshDeliveryRuntime* rt = delivery->runtime()) {
    groupOptions.routeReader = rt->routing()->routeReader();
    groupv2::GroupV2MeshWiring& w = groupOptions.wiring;
    w.direct = rt->direct();
    if (catalog) w.catalog = catalog->store();
    if (mesh::dht::MeshDHTRuntime* d = dht->runtime()) {
      w.lookup = d->lookup();
      w.refresher = d->reader();
      if (rt->multihop()) w.transitRouting = d->routing();
    }
    w.outbox = rt->outbox();
    w.wakeOutbox = [retry = std::weak_ptr(rt->worker()), first = std::weak_ptr(rt->firstAttempts())] {
      if (auto worker = retry.lock()) worker->Wake();
      if (auto worker = first.lock()) worker->Wake();
    };
    w.advertisementPolicy = mesh->runtime().EndpointPolicy();
    w.maxHops = cfg.MaxHops;
    // Mesh and Group transit are admitted by one guard.
    w.transitGuard = rt->transit();
  }
  // The hub's messaging outlives the runtime.
  groupOptions.events = std::shared_ptr<messaging::EventPublisher>(std::shared_ptr<void>(), messaging->events());
  groupOptions.push = std::shared_ptr<messaging::PushOutbox>(std::shared_ptr<void>(), messaging->pushOutbox());
  groupOptions.clock = clock_;
  auto groupV2 = QEL_TRY(groupv2::GroupV2Runtime::Create(std::move(groupOptions)));
  // Device-bound sessions are checked against the runtime's own credential store.
  if (groupV2) {
    deviceCredentials_ = std::make_unique<groupv2::DeviceCredentialVerifier>(groupV2->credentialStore(), clock_);
  }

  // Cross-component wiring, all of it here: messaging's event route shows
  // the friend-control items; every relay call that reaches another relay is
  // reported to the delivery runtime's observer; Group V2's ingress delivers
  // the outbox's "group_home_route" rows.
  messaging->SetFriendControlItems(delivery->friendControlItems());
  if (mesh::delivery::meshDeliveryRuntime* rt = delivery->runtime()) {
    transport->SetPeerSuccessObserver(rt->peerSuccessObserver());
    if (groupV2 && groupV2->ingress()) {
      rt->dispatcher()->deliverers().Register(mesh::outbox::kOutboxTargetGroupHomeRoute, groupV2->ingress());
    }
  }

  auto groupRoutes = std::make_unique<groupv2::GroupV2RoutesComponent>(
      groupv2::GroupV2Routes::Options{groupV2.get(), features_, limiters_.identityLimit.get(), clock_});

  core::RetentionJanitorStores cleaned;
  if (catalog) cleaned.catalog = std::make_shared<CatalogChangePurge>(catalog->store());
  cleaned.dht = std::make_shared<DHTRecordPurge>(dht->records());
  if (peers->store()) cleaned.peerState = std::make_shared<MeshPeerStateRetention>(peers->store());
  if (groupV2) {
    cleaned.groupHome = std::make_shared<groupv2::HomeDeliveryRetention>(groupV2->homeDeliveries());
    cleaned.groupInbox = std::make_shared<GroupInboxRetention>(groupV2->inbox());
    cleaned.groupJoin = std::make_shared<GroupJoinRetention>(
        std::make_shared<groupv2::JoinRetentionStore>(db_, groupV2->welcomeStore(), clock_),
        groupV2->operationResults());
  }
  auto janitor = std::make_unique<core::RetentionJanitor>(db_, dataRetention, std::move(cleaned), clock_);

  auto discovery = QEL_TRY(composeDiscovery(*mesh, catalog.get(), catalogSync.get(), ipUsers.get()));

  // The system's start order: the catalog runtime, the renewal, the DHT,
  // the janitor, the push outbox, envelope delivery (built on messaging),
  // then identity (built on delivery), then Group V2. The others start
  // nothing (their stores started their clean-up when they were made).
  std::unique_ptr<base::Component> ordered[] = {
      std::move(ipUsers),  std::move(mesh),        std::move(catalog),     std::move(peers),    std::move(challenges),
      std::move(sessions), std::move(gossip),      std::move(catalogSync), std::move(renewal),  std::move(transport),
      std::move(dht),      std::move(janitor),     std::move(messaging),   std::move(delivery), std::move(identity),
      std::move(groupV2),  std::move(groupRoutes), std::move(discovery)};
  for (auto& c : ordered) {
    if (c) components_.push_back(std::move(c));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<mesh::discovery::DiscoveryComponent>> Server::composeDiscovery(
    const mesh::MeshComponent& mesh, const mesh::CatalogComponent* catalog,
    const mesh::sync::CatalogSyncComponent* catalogSync, const core::IPUserTracker* ipUsers) {
  mesh::discovery::DiscoveryComponent::Options o;
  auto& d = o.Routes;
  if (mesh.runtime()) d.Mesh = &mesh.runtime();
  if (catalog) {
    d.Catalog = catalog->store();
    if (catalog->cursor().valid()) d.Cursor = &catalog->cursor();
    d.RelayHints = catalog->relayHints();
  }
  if (mesh::sync::meshCatalogRuntime* rt = catalogSync ? catalogSync->runtime() : nullptr) {
    // The catalog sync component is built first and goes last.
    d.CatalogStatus = [rt](const base::Context& ctx, mesh::MeshTime at) { return rt->operationalStatus(ctx, at); };
    o.Status.HasCatalogRuntime = true;
  }
  d.CatalogLim = limiters_.catalogLim.get();
  d.StatusProbeLim = limiters_.statusProbeLim.get();
  d.StatusImportLim = limiters_.statusImportLim.get();
  d.CallerPub = [](const base::http::Request& r) -> std::optional<std::string> {
    const auto* caller = base::http::identityFromContext(r);
    return caller ? std::optional<std::string>(caller->pub) : std::nullopt;
  };
  d.ClientAddress = [this](const base::http::Request& r) { return clientIP(r); };
  d.Clock = clock_;
  auto& st = o.Status;
  st.StartedAtMs = startedAt_;
  st.FeatureFlags = features_;
  st.Clock = clock_;
  if (ipUsers) st.ClientIPCount = [ipUsers] { return ipUsers->Count(); };
  st.Bans = [this](int64_t nowMs) {
    std::vector<mesh::discovery::statusBan> bans;
    if (authFails_) {
      for (const auto& b : authFails_->snapshot(nowMs)) bans.push_back({b.Key, b.BannedUntil});
    }
    return bans;
  };
  return mesh::discovery::DiscoveryComponent::Create(std::move(o));
}

base::Result<std::unique_ptr<mesh::RenewalController>> Server::composeRenewal(const mesh::MeshComponent& mesh,
                                                                              const mesh::CatalogComponent* catalog) {
  std::shared_ptr<base::pg::Pool> pool = db_;
  std::shared_ptr<const base::Clock> clock = clock_;
  mesh::RenewalOptions ro;
  ro.runtime = mesh.runtime();
  ro.allocate = [pool, clock](const base::Context& ctx, uint64_t requested, mesh::MeshTime at) {
    return core::allocateMeshAdvertisementState(ctx, pool, requested, "", mesh::unixMilli(at), *clock);
  };
  if (catalog != nullptr && mesh.advertisement().capabilities.discoveryProvider) {
    // A renewed advertisement enters the catalog before it becomes current.
    std::shared_ptr<mesh::CatalogStore> store = catalog->store();
    mesh::Runtime runtime = mesh.runtime();
    ro.publish = [store, runtime](const base::Context& ctx, const mesh::RelayAdvertisement& ad,
                                  mesh::MeshTime at) -> base::Status {
      const auto validation =
          mesh::selfAdvertisementValidation(runtime.EndpointPolicy(), mesh::fromUnixMilli(mesh::unixMilli(at)));
      QEL_TRY(store->UpsertAdvertisement(ctx, ad, mesh::kSelfCatalogSource, validation, at));
      return base::Ok();
    };
  }
  ro.retryInterval = kRenewalRetry;
  ro.maxRetryInterval = kRenewalMaxRetry;
  ro.now = clock_;
  auto renewal = QEL_TRY(mesh::RenewalController::Create(std::move(ro)), "initialize mesh advertisement renewal");
  QEL_CHECK(renewal->SetCatalogModeSequenceAllocator([pool, clock](const base::Context& ctx, uint64_t requested,
                                                                   std::string_view catalogMode, mesh::MeshTime at) {
    return core::allocateMeshAdvertisementSeqForCatalogMode(ctx, pool, requested, catalogMode, mesh::unixMilli(at),
                                                            *clock);
  }),
            "initialize mesh catalog mode transition");
  return renewal;
}

// Without Close the components stop their own tasks as they go, the last
// started first (the push outbox before what it delivers through).
Server::~Server() {
  while (!components_.empty()) components_.pop_back();
}

bool Server::featureEnabled(std::string_view id) const { return flagOn(features_, id); }

std::shared_ptr<mesh::CatalogStore> Server::catalog() const {
  auto* c = component<mesh::CatalogComponent>();
  return c ? c->store() : nullptr;
}

const mesh::CatalogCursorCodec& Server::catalogCursor() const {
  static const mesh::CatalogCursorCodec kNone;
  auto* c = component<mesh::CatalogComponent>();
  return c ? c->cursor() : kNone;
}

const mesh::RelayHintImporter* Server::relayHints() const {
  auto* c = component<mesh::CatalogComponent>();
  return c ? c->relayHints() : nullptr;
}

mesh::dht::MeshDHTRuntime* Server::meshDHT() const {
  auto* c = component<mesh::dht::DHTComponent>();
  return c ? c->runtime() : nullptr;
}

const mesh::RelayIdentityClient* Server::relayHintIdentity() const {
  auto* c = component<mesh::CatalogComponent>();
  return c ? c->relayHintIdentity() : nullptr;
}

namespace {

struct CloseResult {
  std::string_view step;
  std::optional<Error> err;
};

}  // namespace

base::Status Server::Close(const base::Context& ctx) {
  if (closed_) return base::Ok();
  closed_ = true;

  // Every step runs at once; results are collected in the order they end.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CloseResult> results;
  std::vector<std::jthread> tasks;
  tasks.reserve(components_.size());
  for (const auto& c : components_) {
    tasks.emplace_back([&, component = c.get()] {
      CloseResult r{component->Name(), std::nullopt};
      try {
        if (auto st = component->Close(ctx); !st) r.err = st.error();
      } catch (const std::exception& e) {
        r.err = Error(e.what());
      }
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      cv.notify_one();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return results.size() == components_.size(); });
  }
  tasks.clear();

  std::vector<Error> errs;
  for (const auto& r : results) {
    if (r.err) errs.push_back(r.err->Wrap(r.step));
  }
  // Last, even when steps failed or ran out of time.
  db_->Close();
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return base::Fail(errs.front());
  return base::Fail(Error::Join(std::move(errs)));
}

std::optional<base::http::Response> Server::admitSocialRequest(const base::http::Request* r, std::string_view kind,
                                                               int64_t bytes,
                                                               const std::vector<std::string>& keys) const {
  return base::http::admitSocialRequest(
      base::http::SocialBudgets{limiters_.socialLimit.get(), limiters_.socialByteLimit.get(), clock_.get()}, r, kind,
      bytes, keys);
}

base::http::SocialAdmission Server::socialAdmission() const {
  return [this](const base::http::Request& r, std::string_view kind, int64_t bytes,
                const std::vector<std::string>& keys) { return admitSocialRequest(&r, kind, bytes, keys); };
}

ServiceCapabilities Server::capabilities() const {
  CapabilityInputs in;
  in.hasDatabase = db_ != nullptr;
  if (const mesh::Runtime& mesh = meshRuntime()) {
    in.meshRuntimeLive = mesh.Status(mesh::fromUnixMilli(clock_->NowMillis())).state != "expired";
    const mesh::RelayAdvertisement ad = mesh.Advertisement();
    in.meshRouting = ad.capabilities.meshRouting;
    in.meshForwarding = ad.capabilities.meshForwarding;
    in.profileProvider = ad.capabilities.profileProvider;
    in.groupHome = ad.capabilities.groupHome;
    in.groupInbox = ad.capabilities.groupInbox;
  }
  in.groupV2Runtime = component<groupv2::GroupV2Runtime>() != nullptr;
  in.groupV2Enabled = featureEnabled(config::FlagGroupV2Enabled);
  in.groupV2DeliveryEnabled = featureEnabled(config::FlagGroupV2DeliveryEnabled);
  return ::qel::api::capabilities(in);
}

HealthValues Server::healthValues() const {
  const mesh::Runtime& mesh = meshRuntime();
  return HealthValues{identity_.Pub, mesh ? mesh.NodeID() : std::string(), capabilities()};
}

}  // namespace qel::api
