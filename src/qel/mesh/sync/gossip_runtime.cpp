/*
 * Wires up the gossip parts of a relay and runs rounds that sync the chosen peers one at a time.
 * Create builds the service, peer client, selector and handler, then hands selector and service to
 * the loop through two adapters; CreateWithOptions fills in defaults for what was left out. Run
 * waits, calls RunRound and repeats until the wait or the context fails. The backoff tracker is
 * shared: the selector receives it too, and RunRound asks it before a sync and reports to it
 * afterwards.
 */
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

// The round loop sees only the interface, so CreateWithOptions can take another selector in place
// of this one.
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

Result<std::string> NewMeshGossipRoundSeed(const base::RandomSource& random) {
  std::vector<uint8_t> bytes = QEL_TRY(base::RandomBytes(random, kGossipSeedBytes));
  return EncodeGossipRoundSeed(bytes);
}

Result<std::shared_ptr<MeshGossipRuntime>> MeshGossipRuntime::Create(const MeshGossipRuntimeDeps& deps,
                                                                     const config::Config& cfg) {
  // Without a usable mesh or a store the result is a success that holds a null pointer, so callers
  // must test the pointer as well as the result.
  if (!deps.mesh || !*deps.mesh || !deps.store) return std::shared_ptr<MeshGossipRuntime>();
  const RelayAdvertisement local = deps.mesh->Advertisement();
  if (!local.capabilities.discoveryProvider || !local.capabilities.meshRouting) {
    return std::shared_ptr<MeshGossipRuntime>();
  }
  // These checks follow the capability test on purpose of order: a relay that lacks a capability
  // gets null even without client or limiter, while one that has both gets an error.
  if (!deps.direct) return Fail(Error("catalog gossip requires the mesh direct client"));
  if (!deps.catalogLimiter) return Fail(Error("catalog gossip requires a rate limiter"));
  auto clock = deps.clock ? deps.clock : base::DefaultClock();
  const base::http::EndpointPolicy policy = deps.mesh->EndpointPolicy();
  auto client = std::make_shared<GossipPeerClient>(
      deps.direct, std::make_shared<outbox::CatalogAdvertisementResolver>(deps.store), clock);
  CatalogStoreSnapshotAdapterOptions so;
  so.maxRecords = unsea::kMaxSafeJSONInteger;
  so.endpointPolicy = policy;
  AdvertisementValidationOptions vo;
  vo.endpointPolicy = policy;
  auto service = CatalogGossipService::Create(deps.store, client, 0, 0, so, vo, clock);
  if (!service) return Fail(service.error().Wrap("initialize catalog gossip service"));
  auto selector = CatalogPeerSelector::Create(deps.store, deps.mesh->NodeID(), cfg.maxPeers, cfg.catalogSyncPeers, "",
                                              0, unsea::kMaxSafeJSONInteger, {}, deps.backoff, clock);
  if (!selector) return Fail(selector.error().Wrap("initialize catalog gossip peer selector"));
  // Handler and synchronizer share one service object, so the answering and the asking side work
  // on the same store.
  auto handler = std::make_shared<MeshGossipHandler>(*service, deps.catalogLimiter, clock);
  MeshGossipRuntimeOptions o;
  o.selector = std::make_shared<SelectorAdapter>(*selector);
  o.synchronizer = std::make_shared<ServiceAdapter>(*service);
  o.handler = handler;
  o.initialDelay = transport::MeshControlStartupDelay(std::chrono::seconds(3));
  o.health = deps.backoff;
  o.onError = [](const Error& err) {
    if (IsCatalogSyncBlameless(err)) return;
    base::Logf("mesh catalog gossip round failed: {}", err.Text());
  };
  auto rt = QEL_TRY(CreateWithOptions(std::move(o)));
  // CreateWithOptions does not set service_, so service() is null on a runtime built through it
  // directly.
  rt->service_ = *service;
  return rt;
}

// Only the selector and the synchronizer are mandatory. A missing handler leaves Handler() null,
// and the loop tests health and onError before using them.
Result<std::shared_ptr<MeshGossipRuntime>> MeshGossipRuntime::CreateWithOptions(MeshGossipRuntimeOptions o) {
  if (!o.selector) return Fail(Error("catalog gossip runtime requires a peer selector"));
  if (!o.synchronizer) return Fail(Error("catalog gossip runtime requires a synchronizer"));
  if (o.interval <= std::chrono::nanoseconds::zero()) o.interval = std::chrono::seconds(15);
  if (!o.clock) o.clock = base::DefaultClock();
  if (!o.jitter) o.jitter = MeshGossipJitter;
  if (!o.random) o.random = base::DefaultRandom();
  if (!o.wait) o.wait = WaitMeshGossip;
  std::shared_ptr<MeshGossipRuntime> rt(new MeshGossipRuntime());
  rt->options_ = std::move(o);
  return rt;
}

// There is no successful return: the loop ends with the error of the wait or of the context. A
// failed round is reported to onError and the next one still follows.
Status MeshGossipRuntime::Run(const base::Context& ctx) {
  auto delay = options_.initialDelay;
  while (true) {
    QEL_CHECK(options_.wait(ctx, delay));
    RoundOutcome round = RunRound(ctx, FromUnixMilli(options_.clock->NowMillis()));
    if (round.err && options_.onError && !round.err->Is(base::ErrCanceled)) options_.onError(*round.err);
    if (auto err = ctx.Err()) return Fail(*err);
    // Never sooner than the interval, whatever the jitter says.
    delay = std::max(options_.jitter(options_.interval), options_.interval);
  }
}

MeshGossipRuntime::RoundOutcome MeshGossipRuntime::RunRound(const base::Context& ctx, MeshTime at) {
  RoundOutcome out;
  if (auto err = ctx.Err()) {
    out.err = *err;
    return out;
  }
  // A default-constructed time means the current clock time. Either way the value goes through
  // milliseconds, and the whole round uses this one instant.
  const MeshTime now = FromUnixMilli(at == MeshTime{} ? options_.clock->NowMillis() : UnixMilli(at));
  auto selected = options_.selector->Select(ctx, now);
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
    // A peer that is still backed off is passed over silently: it counts neither as synced nor as
    // an error.
    if (options_.health && !options_.health->Allow(ad.nodeId, ad.seq, now).allowed) continue;
    auto seed = NewMeshGossipRoundSeed(*options_.random);
    // A seed failure is local, so it is collected without being recorded against the peer.
    if (!seed) {
      errors.push_back(Error::Wrapped("create catalog gossip round seed for " + ad.nodeId + ": " + seed.error().Text(),
                                      seed.error()));
      continue;
    }
    auto synced = options_.synchronizer->SyncPeer(ctx, ad.nodeId, *seed, now);
    if (!synced) {
      // This must come before RecordFailure, or stopping the loop would count against the peer.
      // The errors gathered so far are dropped, while out.synced keeps its count.
      if (synced.error().Is(base::ErrCanceled) && ctx.Done()) {
        out.err = *ctx.Err();
        return out;
      }
      // The tracker itself passes over a moved digest or snapshot.
      if (options_.health) options_.health->RecordFailure(ad.nodeId, ad.seq, synced.error(), now);
      errors.push_back(
          Error::Wrapped("sync catalog gossip peer " + ad.nodeId + ": " + synced.error().Text(), synced.error()));
      continue;
    }
    if (options_.health) options_.health->RecordSuccess(ad.nodeId, ad.seq);
    out.synced++;
  }
  // One bad peer does not end the round, so both fields can be set: of three peers with one
  // failure, synced is 2 and err holds that failure.
  if (!errors.empty()) out.err = Error::Join(std::move(errors));
  return out;
}

Status MeshGossipRuntime::Close(const base::Context&) {
  // The loop runs only on a caller's own thread and context; nothing of
  // the runtime's is started.
  return base::Ok();
}

}  // namespace qel::mesh::sync
