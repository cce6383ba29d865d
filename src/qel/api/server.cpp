#include "qel/api/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "qel/api/social_guard.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::api {

namespace {

using namespace std::chrono_literals;
using base::Error;

constexpr std::chrono::milliseconds kDefaultChallengeTTL = 60s;
constexpr auto kRenewalRetry = 1s;
constexpr std::string_view kSelfCatalogSource = "self";
constexpr std::chrono::nanoseconds kCatalogPageCursorTTL = 5min;
constexpr std::chrono::nanoseconds kCatalogVersionTTL = std::chrono::hours(35 * 24);
constexpr std::chrono::milliseconds kRelayIdentityTimeout = 10s;
constexpr auto kRenewalMaxRetry = 30s;

std::unique_ptr<mesh::KeyedLimiter> limiter(double rate, double burst, int maxKeys, std::chrono::nanoseconds idle) {
  return std::make_unique<mesh::KeyedLimiter>(rate, burst, maxKeys, idle);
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

bool flagOn(const std::map<std::string, bool>& features, std::string_view id) {
  auto it = features.find(std::string(id));
  return it != features.end() && it->second;
}

// How this relay's own advertisement is validated on its way into the
// catalog: at the given time, default clock skew and lifetime.
mesh::AdvertisementValidationOptions selfValidation(const mesh::EndpointPolicy& policy, int64_t atMillis) {
  mesh::AdvertisementValidationOptions o;
  o.Now = mesh::fromUnixMilli(atMillis);
  o.EndpointPolicy = policy;
  return o;
}

// The janitor's view of the catalog.
class CatalogChangePurge final : public core::CatalogChangeRetention {
 public:
  explicit CatalogChangePurge(std::shared_ptr<mesh::CatalogStore> catalog) : catalog_(std::move(catalog)) {}
  base::Status PurgeChangesBefore(const base::Context& ctx, int64_t beforeMs) override {
    QEL_TRY(catalog_->PurgeChangesBefore(ctx, mesh::fromUnixMilli(beforeMs)));
    return base::Ok();
  }

 private:
  std::shared_ptr<mesh::CatalogStore> catalog_;
};

// The send route's view of the push outbox.
class PushOutboxEnqueuer final : public messaging::PushCandidateEnqueuer {
 public:
  explicit PushOutboxEnqueuer(const messaging::PushOutbox* outbox) : outbox_(outbox) {}
  base::Result<bool> enqueueAuthorizedTx(const base::Context& ctx, base::pg::Execer* tx, int64_t expiresAtMs,
                                         const messaging::PushNotifyCandidate& candidate) const override {
    return outbox_->enqueueAuthorizedTx(ctx, tx, expiresAtMs, candidate);
  }
  void Wake() const override { outbox_->Wake(); }

 private:
  const messaging::PushOutbox* outbox_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Create(std::shared_ptr<base::pg::Pool> db,
                                                     std::chrono::nanoseconds dataRetention,
                                                     std::chrono::nanoseconds challengeTTL,
                                                     std::chrono::nanoseconds authFailWindow,
                                                     std::chrono::nanoseconds banDuration, int64_t banThreshold,
                                                     ServerOptions opts) {
  if (!db) return base::Fail(ErrDBNotInitialized);

  std::unique_ptr<Server> s(new Server());
  s->clock_ = opts.Clock ? opts.Clock : base::DefaultClock();
  s->db_ = db;

  // Feature gates on the hub's own copy of the options.
  config::Config cfg = opts.MeshConfig;
  const bool groupV2 = flagOn(opts.FeatureFlags, config::FlagGroupV2Enabled);
  const bool groupDelivery = flagOn(opts.FeatureFlags, config::FlagGroupV2DeliveryEnabled);
  if (!(groupV2 && groupDelivery)) {
    cfg.GroupHomeEnabled = false;
    cfg.GroupInboxEnabled = false;
  }

  // The service key comes first: the IP statistics hash their addresses
  // under a key derived from it.
  s->identity_ = QEL_TRY(core::ensureServerIdentity(
      db, core::ServerIdentityOptions{.key_secret = opts.ServiceKeySecret, .clock = s->clock_, .random = nullptr}));
  core::ClientIPHashKey ipKey = QEL_TRY(core::DeriveClientIPHashKey(s->identity_.Priv));
  s->ipUsers_ = QEL_TRY(core::newPersistentIPUserTracker(db, ipKey));
  // Until the hub is complete a failure also stops the tracker's writer.
  auto fail = [&s](Error err) -> base::Result<std::unique_ptr<Server>> {
    (void)s->ipUsers_->Close(base::Context::Background());
    return base::Fail(std::move(err));
  };

  auto mode = core::effectiveMeshCatalogMode(cfg.CatalogMode, cfg.DiscoveryEnabled, s->identity_.MeshCatalogMode);
  if (!mode) return fail(mode.error().Wrap("resolve effective mesh catalog mode"));
  cfg.CatalogMode = *mode;

  const int64_t composedAt = s->clock_->NowMillis();
  if (cfg.Enabled) {
    // The first advertisement is signed with a freshly persisted sequence.
    auto seq = core::allocateMeshAdvertisementSeq(db, cfg.AdvertisementSeq, composedAt, *s->clock_);
    if (!seq) return fail(seq.error().Wrap("allocate mesh advertisement sequence"));
    cfg.AdvertisementSeq = *seq;
  }
  auto runtime = mesh::Runtime::Create(base::Context::Background(), s->identity_.Pub, s->identity_.Priv,
                                       mesh::fromUnixMilli(composedAt), cfg, opts.MeshResolver);
  if (!runtime) return fail(runtime.error().Wrap("initialize mesh runtime"));
  s->mesh_ = *runtime;

  if (s->mesh_) {
    s->endpointPolicy_ = s->mesh_.EndpointPolicy();
  } else {
    s->endpointPolicy_ = mesh::EndpointPolicy{mesh::SystemIPResolver(), cfg.AllowHTTP, cfg.AllowPrivateEndpoints,
                                              cfg.AllowLoopbackEndpoints};
  }
  s->meshConfig_ = cfg;
  const mesh::RelayAdvertisement own = s->mesh_ ? s->mesh_.Advertisement() : mesh::RelayAdvertisement{};

  if (s->mesh_ && (cfg.DiscoveryEnabled || own.capabilities.meshRouting || own.capabilities.discoveryProvider)) {
    auto catalog = mesh::CatalogStore::Create(db);
    if (!catalog) return fail(catalog.error().Wrap("initialize mesh catalog"));
    s->catalog_ = std::move(*catalog);
    if (cfg.DiscoveryEnabled) {
      // Foreign advertisements wait for the discovery worker's admission
      // instead of being probed inside a request.
      s->catalog_->EnableHealthAdmission(s->endpointPolicy_, s->mesh_.NodeID());
      s->catalog_->EnableDeferredHealthAdmission(s->endpointPolicy_, s->mesh_.NodeID());
      if (own.scope == mesh::kScopePublic && own.capabilities.discoveryProvider) {
        auto stored = s->catalog_->UpsertAdvertisement(base::Context::Background(), own, kSelfCatalogSource,
                                                       selfValidation(s->endpointPolicy_, composedAt),
                                                       mesh::fromUnixMilli(composedAt));
        if (!stored) return fail(stored.error().Wrap("store self relay advertisement"));
      }
      const std::string& priv = s->identity_.Priv;
      auto codec = mesh::CatalogCursorCodec::Create(
          s->mesh_.NodeID(), s->catalog_->InstanceID(),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(priv.data()), priv.size()), kCatalogPageCursorTTL,
          kCatalogVersionTTL);
      if (!codec) return fail(codec.error().Wrap("initialize mesh catalog cursor"));
      s->catalogCur_ = std::move(*codec);
    }
  }

  if (s->mesh_ && own.capabilities.meshRouting) {
    auto signer = mesh::SigningIdentity::Create(s->identity_.Pub, s->identity_.Priv);
    if (!signer) return fail(signer.error().Wrap("initialize mesh peer identity"));
    s->meshPeerStore_ = std::make_shared<const mesh::SQLPeerSessionStore>(db);
    mesh::PeerSessionManagerOptions po;
    po.AdvertisementOptions.EndpointPolicy = s->endpointPolicy_;
    auto peers = mesh::PeerSessionManager::Create(*signer, s->meshPeerStore_, std::move(po));
    if (!peers) return fail(peers.error().Wrap("initialize mesh peer sessions"));
    s->meshPeerManager_ = std::move(*peers);
    s->meshPeerAuth_ = std::make_unique<MeshPeerSessionAuthenticator>(s->meshPeerManager_.get());
  }

  // Client stores.
  s->challenges_ = std::make_unique<ChallengeStore>(db, settingOr(challengeTTL, kDefaultChallengeTTL),
                                                    ChallengeStoreOptions{.clock = s->clock_});
  s->sessions_ = std::make_unique<SessionStore>(db, SessionStore::kSessionTTL, SessionStoreOptions{.clock = s->clock_});
  s->events_ = std::make_unique<messaging::EventStore>(db, s->clock_);
  const auto window = settingOr(authFailWindow, AuthFailGuard::kDefaultWindow);
  const auto ban = settingOr(banDuration, AuthFailGuard::kDefaultBanDuration);
  const int threshold = banThreshold < 1
                            ? AuthFailGuard::kDefaultThreshold
                            : static_cast<int>(std::min<int64_t>(banThreshold, std::numeric_limits<int>::max()));
  s->authFails_ = std::make_unique<AuthFailGuard>(window, threshold, ban);
  // A second reading, not the composition time.
  s->startedAt_ = s->clock_->NowMillis();
  s->userData_ = std::make_shared<const messaging::UserDataStore>(db);
  s->friends_ = std::make_unique<messaging::FriendStore>(db);
  s->dms_ = std::make_unique<messaging::DMStore>(db, cfg.DestinationMailboxQuota,
                                                 messaging::DMStoreOptions{.clock = s->clock_});
  s->acks_ = std::make_unique<messaging::MessageAckStore>(db, s->clock_);
  s->pushOutbox_ = std::make_unique<messaging::PushOutbox>(db, s->identity_.Pub, s->clock_);
  s->pushEnqueuer_ = std::make_unique<PushOutboxEnqueuer>(s->pushOutbox_.get());
  if (s->mesh_) s->meshPeerHealth_ = std::make_unique<mesh::transport::meshPeerBackoffTracker>();

  s->limiters_ = newServerLimiters();
  s->features_ = opts.FeatureFlags;
  s->trustedProxies_ = std::move(opts.TrustedProxyNetworks);

  s->pushDelivery_ = std::make_unique<messaging::PushDelivery>(s->userData_, s->identity_.Pub, s->identity_.Priv,
                                                               messaging::newPushHTTPClient(s->endpointPolicy_),
                                                               messaging::PushDeliveryOptions{.clock = s->clock_});

  if (s->catalog_) {
    s->relayHintIdentity_ = std::make_unique<mesh::RelayIdentityClient>(s->endpointPolicy_, kRelayIdentityTimeout);
    const mesh::RelayIdentityClient* identityClient = s->relayHintIdentity_.get();
    mesh::AdvertisementValidationOptions validation;
    validation.EndpointPolicy = s->endpointPolicy_;
    s->relayHints_ = std::make_unique<mesh::RelayHintImporter>(
        [identityClient](const base::Context& ctx, std::string_view endpoint) {
          return identityClient->Discover(ctx, endpoint);
        },
        s->catalog_, base::DefaultClock(), validation);
  }

  if (s->mesh_) {
    std::shared_ptr<base::pg::Pool> pool = db;
    std::shared_ptr<const base::Clock> clock = s->clock_;
    mesh::RenewalOptions ro;
    ro.runtime = s->mesh_;
    ro.allocate = [pool, clock](const base::Context& ctx, uint64_t requested, mesh::MeshTime at) {
      return core::allocateMeshAdvertisementState(ctx, pool, requested, "", mesh::unixMilli(at), *clock);
    };
    if (s->catalog_ && own.capabilities.discoveryProvider) {
      // A renewed advertisement enters the catalog before it becomes current.
      std::shared_ptr<mesh::CatalogStore> catalog = s->catalog_;
      mesh::Runtime runtime = s->mesh_;
      ro.publish = [catalog, runtime](const base::Context& ctx, const mesh::RelayAdvertisement& ad,
                                      mesh::MeshTime at) -> base::Status {
        QEL_TRY(catalog->UpsertAdvertisement(ctx, ad, kSelfCatalogSource,
                                             selfValidation(runtime.EndpointPolicy(), mesh::unixMilli(at)), at));
        return base::Ok();
      };
    }
    ro.retryInterval = kRenewalRetry;
    ro.maxRetryInterval = kRenewalMaxRetry;
    ro.now = s->clock_;
    auto renewal = mesh::RenewalController::Create(std::move(ro));
    if (!renewal) return fail(renewal.error().Wrap("initialize mesh advertisement renewal"));
    auto st = (*renewal)->SetCatalogModeSequenceAllocator(
        [pool, clock](const base::Context& ctx, uint64_t requested, std::string_view catalogMode, mesh::MeshTime at) {
          return core::allocateMeshAdvertisementSeqForCatalogMode(ctx, pool, requested, catalogMode,
                                                                  mesh::unixMilli(at), *clock);
        });
    if (!st) return fail(st.error().Wrap("initialize mesh catalog mode transition"));
    s->meshRenewal_ = std::move(*renewal);
  }

  // Start, in the system's order.
  if (s->meshRenewal_) s->meshRenewal_->Start();
  core::RetentionJanitorStores cleaned;
  if (s->catalog_) cleaned.catalog = std::make_shared<CatalogChangePurge>(s->catalog_);
  if (s->meshPeerStore_) cleaned.peerState = std::make_shared<MeshPeerStateRetention>(s->meshPeerStore_);
  s->retention_ = core::RetentionJanitor::newRetentionJanitor(db, dataRetention, std::move(cleaned), s->clock_);
  s->pushOutbox_->Start(s->pushDelivery_->deliverFn());
  return s;
}

// Without Close the members stop their own tasks as they go (in reverse
// order of declaration: the outbox before the delivery it calls).
Server::~Server() = default;

bool Server::featureEnabled(std::string_view id) const { return flagOn(features_, id); }

namespace {

struct closeResult {
  std::string step;
  std::optional<Error> err;
};

}  // namespace

base::Status Server::Close(const base::Context& ctx) {
  if (closed_) return base::Ok();
  closed_ = true;

  using Step = std::pair<std::string_view, std::function<base::Status()>>;
  auto none = [] { return base::Ok(); };
  const std::vector<Step> steps = {
      {"stop IP statistics", [&] { return ipUsers_ ? ipUsers_->Close(ctx) : base::Ok(); }},
      {"stop Group V2 runtime", none},
      {"stop mesh catalog anti-entropy", none},
      {"stop mesh catalog gossip", none},
      {"stop mesh DHT maintenance", none},
      {"stop mesh delivery runtime", none},
      {"stop push outbox", [&] { return pushOutbox_ ? pushOutbox_->Close(ctx) : base::Ok(); }},
      {"stop mesh advertisement renewal", [&] { return meshRenewal_ ? meshRenewal_->Close(ctx) : base::Ok(); }},
      {"close challenge store", [&] { return challenges_ ? challenges_->Close(ctx) : base::Ok(); }},
      {"close session store", [&] { return sessions_ ? sessions_->Close(ctx) : base::Ok(); }},
      {"close retention janitor", [&] { return retention_ ? retention_->Close(ctx) : base::Ok(); }},
  };

  // Every step runs at once; results are collected in the order they end.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<closeResult> results;
  std::vector<std::jthread> tasks;
  tasks.reserve(steps.size());
  for (const auto& step : steps) {
    tasks.emplace_back([&, &step = step] {
      closeResult r{std::string(step.first), std::nullopt};
      try {
        if (auto st = step.second(); !st) r.err = st.error();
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
    cv.wait(lock, [&] { return results.size() == steps.size(); });
  }
  tasks.clear();

  std::vector<Error> errs;
  for (const auto& r : results) {
    if (r.err) errs.push_back(r.err->Wrap(r.step));
  }
  if (relayHintIdentity_) relayHintIdentity_->CloseIdleConnections();
  if (catalog_) catalog_->CloseIdleConnections();
  // Last, even when steps failed or ran out of time.
  db_->Close();
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return base::Fail(errs.front());
  return base::Fail(Error::Join(std::move(errs)));
}

std::optional<base::http::Response> Server::admitSocialRequest(const base::http::Request* r, std::string_view kind,
                                                               int64_t bytes,
                                                               const std::vector<std::string>& keys) const {
  return api::admitSocialRequest(
      SocialBudgets{limiters_.socialLimit.get(), limiters_.socialByteLimit.get(), clock_.get()}, r, kind, bytes, keys);
}

messaging::SocialAdmission Server::socialAdmission() const {
  return [this](const base::http::Request& r, std::string_view kind, int64_t bytes,
                const std::vector<std::string>& keys) { return admitSocialRequest(&r, kind, bytes, keys); };
}

ServiceCapabilities Server::capabilities() const {
  CapabilityInputs in;
  in.hasDatabase = db_ != nullptr;
  if (mesh_) {
    in.meshRuntimeLive = mesh_.Status(mesh::fromUnixMilli(clock_->NowMillis())).state != "expired";
    const mesh::RelayAdvertisement ad = mesh_.Advertisement();
    in.meshRouting = ad.capabilities.meshRouting;
    in.meshForwarding = ad.capabilities.meshForwarding;
    in.profileProvider = ad.capabilities.profileProvider;
    in.groupHome = ad.capabilities.groupHome;
    in.groupInbox = ad.capabilities.groupInbox;
  }
  in.groupV2Runtime = false;  // no Group V2 runtime is composed
  in.groupV2Enabled = featureEnabled(config::FlagGroupV2Enabled);
  in.groupV2DeliveryEnabled = featureEnabled(config::FlagGroupV2DeliveryEnabled);
  return ::qel::api::capabilities(in);
}

HealthValues Server::healthValues() const {
  return HealthValues{identity_.Pub, mesh_ ? mesh_.NodeID() : std::string(), capabilities()};
}

}  // namespace qel::api
