#include "qel/mesh/sync/gossip_runtime.hpp"

#include <utility>

#include "qel/base/log.hpp"
#include "qel/mesh/sync/catalog_runtime.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

class SelectorAdapter final : public MeshGossipPeerSelector {
 public:
  explicit SelectorAdapter(std::shared_ptr<CatalogPeerSelector> s) : s_(std::move(s)) {}
  Result<std::vector<RelayAdvertisement>> Select(const base::Context& ctx, MeshTime at) override {
    return s_->Select(ctx, at);
  }

 private:
  std::shared_ptr<CatalogPeerSelector> s_;
};

class ServiceAdapter final : public MeshGossipSynchronizer {
 public:
  explicit ServiceAdapter(std::shared_ptr<CatalogGossipService> s) : s_(std::move(s)) {}
  Result<GossipSyncResult> SyncPeer(const base::Context& ctx, std::string_view peer, std::string_view seed,
                                    MeshTime at) override {
    return s_->SyncPeer(ctx, peer, seed, at);
  }

 private:
  std::shared_ptr<CatalogGossipService> s_;
};

}  // namespace

Result<std::string> newMeshGossipRoundSeed(const base::RandomSource& random) {
  std::vector<uint8_t> bytes = QEL_TRY(base::RandomBytes(random, kGossipSeedBytes));
  return EncodeGossipRoundSeed(bytes);
}

Result<std::shared_ptr<MeshGossipRuntime>> MeshGossipRuntime::Create(const MeshGossipRuntimeDeps& deps,
                                                                     const config::Config& cfg) {
  if (!deps.Mesh || !*deps.Mesh || !deps.Store) return std::shared_ptr<MeshGossipRuntime>();
  const RelayAdvertisement local = deps.Mesh->Advertisement();
  if (!local.capabilities.discoveryProvider || !local.capabilities.meshRouting) {
    return std::shared_ptr<MeshGossipRuntime>();
  }
  if (!deps.Direct) return Fail(Error("catalog gossip requires the mesh direct client"));
  if (!deps.CatalogLimiter) return Fail(Error("catalog gossip requires a rate limiter"));
  auto clock = deps.Clock ? deps.Clock : base::DefaultClock();
  const base::http::EndpointPolicy policy = deps.Mesh->EndpointPolicy();
  auto client = std::make_shared<GossipPeerClient>(
      deps.Direct, std::make_shared<outbox::CatalogAdvertisementResolver>(deps.Store), clock);
  CatalogStoreSnapshotAdapterOptions so;
  so.MaxRecords = unsea::kMaxSafeJSONInteger;
  so.EndpointPolicy = policy;
  AdvertisementValidationOptions vo;
  vo.EndpointPolicy = policy;
  auto service = CatalogGossipService::Create(deps.Store, client, 0, 0, so, vo, clock);
  if (!service) return Fail(service.error().Wrap("initialize catalog gossip service"));
  auto selector = CatalogPeerSelector::Create(deps.Store, deps.Mesh->NodeID(), cfg.MaxPeers, cfg.CatalogSyncPeers, "",
                                              0, unsea::kMaxSafeJSONInteger, {}, deps.Backoff, clock);
  if (!selector) return Fail(selector.error().Wrap("initialize catalog gossip peer selector"));
  auto handler = std::make_shared<MeshGossipHandler>(*service, deps.CatalogLimiter, clock);
  MeshGossipRuntimeOptions o;
  o.Selector = std::make_shared<SelectorAdapter>(*selector);
  o.Synchronizer = std::make_shared<ServiceAdapter>(*service);
  o.Handler = handler;
  o.InitialDelay = transport::meshControlStartupDelay(std::chrono::seconds(3));
  o.Health = deps.Backoff;
  o.OnError = [](const Error& err) {
    if (isCatalogSyncBlameless(err)) return;
    base::Logf("mesh catalog gossip round failed: {}", err.Text());
  };
  auto rt = QEL_TRY(CreateWithOptions(std::move(o)));
  rt->service_ = *service;
  return rt;
}

Result<std::shared_ptr<MeshGossipRuntime>> MeshGossipRuntime::CreateWithOptions(MeshGossipRuntimeOptions o) {
  if (!o.Selector) return Fail(Error("catalog gossip runtime requires a peer selector"));
  if (!o.Synchronizer) return Fail(Error("catalog gossip runtime requires a synchronizer"));
  if (o.Interval <= std::chrono::nanoseconds::zero()) o.Interval = std::chrono::seconds(15);
  if (!o.Clock) o.Clock = base::DefaultClock();
  if (!o.Jitter) o.Jitter = meshGossipJitter;
  if (!o.Random) o.Random = base::DefaultRandom();
  if (!o.Wait) o.Wait = waitMeshGossip;
  std::shared_ptr<MeshGossipRuntime> rt(new MeshGossipRuntime());
  rt->options_ = std::move(o);
  return rt;
}

Status MeshGossipRuntime::Run(const base::Context& ctx) {
  auto delay = options_.InitialDelay;
  while (true) {
    QEL_CHECK(options_.Wait(ctx, delay));
    RoundOutcome round = runRound(ctx, fromUnixMilli(options_.Clock->NowMillis()));
    if (round.err && options_.OnError && !round.err->Is(base::ErrCanceled)) options_.OnError(*round.err);
    if (auto err = ctx.Err()) return Fail(*err);
    // Never sooner than the interval, whatever the jitter says.
    delay = std::max(options_.Jitter(options_.Interval), options_.Interval);
  }
}

MeshGossipRuntime::RoundOutcome MeshGossipRuntime::runRound(const base::Context& ctx, MeshTime at) {
  RoundOutcome out;
  if (auto err = ctx.Err()) {
    out.err = *err;
    return out;
  }
  const MeshTime now = fromUnixMilli(at == MeshTime{} ? options_.Clock->NowMillis() : unixMilli(at));
  auto selected = options_.Selector->Select(ctx, now);
  if (!selected) {
    out.err = Error::Wrapped("select catalog gossip peers: " + selected.error().Text(), selected.error());
    return out;
  }
  std::vector<Error> errors;
  for (const auto& ad : *selected) {
    if (auto err = ctx.Err()) {
      out.err = *err;
      return out;
    }
    if (auto st = ValidateGossipPeerNodeID(ad.nodeId); !st) {
      errors.push_back(st.error());
      continue;
    }
    if (options_.Health && !options_.Health->Allow(ad.nodeId, ad.seq, now).Allowed) continue;
    auto seed = newMeshGossipRoundSeed(*options_.Random);
    if (!seed) {
      errors.push_back(Error::Wrapped("create catalog gossip round seed for " + ad.nodeId + ": " + seed.error().Text(),
                                      seed.error()));
      continue;
    }
    auto synced = options_.Synchronizer->SyncPeer(ctx, ad.nodeId, *seed, now);
    if (!synced) {
      if (synced.error().Is(base::ErrCanceled) && ctx.Done()) {
        out.err = *ctx.Err();
        return out;
      }
      // The tracker itself passes over a moved digest or snapshot.
      if (options_.Health) options_.Health->RecordFailure(ad.nodeId, ad.seq, synced.error(), now);
      errors.push_back(
          Error::Wrapped("sync catalog gossip peer " + ad.nodeId + ": " + synced.error().Text(), synced.error()));
      continue;
    }
    if (options_.Health) options_.Health->RecordSuccess(ad.nodeId, ad.seq);
    out.synced++;
  }
  if (!errors.empty()) out.err = Error::Join(std::move(errors));
  return out;
}

Status MeshGossipRuntime::Close(const base::Context&) {
  // The loop runs only on a caller's own thread and context; nothing of
  // the runtime's is started.
  return base::Ok();
}

}  // namespace qel::mesh::sync
