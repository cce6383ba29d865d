/*
 * Keeps a relay's catalog in step with its peers. Create wires selector, coordinator, status
 * tracker and peer provider around one store and one clock, or yields a null runtime when the
 * relay takes no part. Start gives each runner its own thread under one cancellable context. The
 * anti-entropy worker then loops: it waits, asks the provider for peers, syncs with them in turn
 * and reports through callbacks to the tracker and the peer back-off. Close cancels that context
 * and joins the threads; it shares cancel_ and runners_ with Start without a lock, so one owner
 * should call them in turn.
 */
#include "qel/mesh/sync/catalog_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/base/log.hpp"
#include "qel/mesh/sync/gossip.hpp"
#include "qel/mesh/sync/seed_runner.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Applied after the jitter to both the normal and the retry delay, so a sync interval of five
// minutes still leads to a wait of at most 30 seconds. The initial delay is not capped.
constexpr std::chrono::nanoseconds kMaxRoundDelay = std::chrono::seconds(30);
// In effect no limit; the selector, the tracker, the coordinator and the snapshot adapter all
// receive this one value.
constexpr int64_t kRecordLimit = unsea::kMaxSafeJSONInteger;

// A zero or negative wait returns at once but still reports an ended context, so a loop without
// delay can be stopped too.
Status WaitFor(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) {
    if (auto err = ctx.Err()) return Fail(*err);
    return base::Ok();
  }
  // A false return is taken to mean that the context has ended; the dereference of its error
  // depends on that.
  if (!ctx.SleepFor(std::chrono::duration_cast<base::Context::Duration>(d))) return Fail(*ctx.Err());
  return base::Ok();
}

bool AnyIs(const Error& err, const base::ErrorCode& code) { return err.Is(code); }

}  // namespace

// Anti-entropy and gossip share one wait, and below one jitter, so a change to either helper
// reaches both.
Status WaitCatalogAntiEntropy(const base::Context& ctx, std::chrono::nanoseconds d) { return WaitFor(ctx, d); }
Status WaitMeshGossip(const base::Context& ctx, std::chrono::nanoseconds d) { return WaitFor(ctx, d); }
std::chrono::nanoseconds CatalogAntiEntropyJitter(std::chrono::nanoseconds d) { return discovery::CatalogJitter(d); }
std::chrono::nanoseconds MeshGossipJitter(std::chrono::nanoseconds d) { return discovery::CatalogJitter(d); }

// The first match decides, so the order is part of the result: an error that is both a changed
// snapshot and a timeout is reported as catalog_snapshot_changed. What matches nothing gets the
// general code.
std::string CatalogAntiEntropyFailureCode(const Error& err) {
  if (AnyIs(err, ErrNoEligibleCatalogSyncPeers)) return "no_catalog_sync_peers";
  if (AnyIs(err, ErrCatalogSnapshotChanged)) return "catalog_snapshot_changed";
  if (AnyIs(err, ErrCatalogInventoryExceeds)) return "catalog_inventory_too_large";
  if (AnyIs(err, base::ErrDeadlineExceeded)) return "catalog_sync_timeout";
  return "catalog_sync_failed";
}

// Marks failures where the data moved during the exchange, which says nothing against the peer.
// The worker's callbacks use it to keep such errors out of the status tracker.
bool IsCatalogSyncBlameless(const Error& err) {
  return err.Is(ErrCatalogSnapshotChanged) || err.Is(ErrCatalogGossipDigestChanged);
}

// ---- provider ----

CatalogSyncPeerProvider::CatalogSyncPeerProvider(std::shared_ptr<CatalogPeerSelector> selector,
                                                 std::shared_ptr<transport::DirectClient> direct,
                                                 std::shared_ptr<transport::MeshPeerBackoffTracker> health,
                                                 CatalogPeerFactory makePeer)
    : selector_(std::move(selector)),
      direct_(std::move(direct)),
      health_(std::move(health)),
      makePeer_(std::move(makePeer)) {
  // A factory passed in takes precedence. With neither a factory nor a client makePeer_ stays
  // empty, and Peers refuses to run.
  if (!makePeer_ && direct_) {
    // Captures its own reference to the client instead of this, so the factory does not depend on
    // the provider's lifetime.
    makePeer_ = [direct =
                     direct_](const RelayAdvertisement& ad) -> Result<std::shared_ptr<const CatalogAntiEntropyPeer>> {
      auto peer = QEL_TRY(CatalogPeer::Create(direct, transport::ForwardTarget{ad, ""}));
      return std::shared_ptr<const CatalogAntiEntropyPeer>(std::move(peer));
    };
  }
}

// Takes the selector's choice, leaves out peers in back-off and builds a client for the rest. A
// client that cannot be built fails the whole call instead of being skipped. The list may come
// back empty, for instance when all choices are backing off; RunRound turns that into an error.
Result<std::vector<CatalogAntiEntropyTarget>> CatalogSyncPeerProvider::Peers(const base::Context& ctx, MeshTime at) {
  if (!selector_ || !makePeer_) return Fail(Error("catalog sync peer provider is not initialized"));
  std::vector<RelayAdvertisement> selected = QEL_TRY(selector_->Select(ctx, at));
  std::vector<CatalogAntiEntropyTarget> out;
  for (const auto& ad : selected) {
    if (health_ && !health_->Allow(ad.nodeId, ad.seq, at).allowed) continue;
    auto peer = makePeer_(ad);
    if (!peer) {
      return Fail(Error::Wrapped("initialize catalog peer " + ad.nodeId + ": " + peer.error().Text(), peer.error()));
    }
    {
      // Remembers which seq was tried, so that the later success or failure is booked against that
      // advertisement and not a newer one. The lock covers only the map, not the building of
      // clients.
      std::lock_guard lock(mu_);
      selectedSeq_[ad.nodeId] = ad.seq;
    }
    out.push_back({ad.nodeId, std::move(*peer)});
  }
  return out;
}

// Hands the remembered seq to the back-off and forgets it. A node without an entry, or one
// reported twice for a single selection, goes in with seq 0.
void CatalogSyncPeerProvider::RecordSuccess(const std::string& nodeID) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = selectedSeq_.find(nodeID); it != selectedSeq_.end()) {
      seq = it->second;
      // The health tracker is called after the lock is released, so its work never runs under mu_.
      selectedSeq_.erase(it);
    }
  }
  if (health_) health_->RecordSuccess(nodeID, seq);
}

// Unlike on success the entry stays, so repeated failures of one selection carry the same seq; the
// next selection overwrites it.
void CatalogSyncPeerProvider::RecordFailure(const std::string& nodeID, const Error& err, MeshTime at) {
  // A moved snapshot is passed over by the tracker itself.
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = selectedSeq_.find(nodeID); it != selectedSeq_.end()) seq = it->second;
  }
  if (health_) health_->RecordFailure(nodeID, seq, err, MeshNowOr(at));
}

// ---- worker ----

Result<std::shared_ptr<CatalogAntiEntropyWorker>> CatalogAntiEntropyWorker::Create(
    std::shared_ptr<CatalogAntiEntropySynchronizer> synchronizer,
    std::shared_ptr<CatalogAntiEntropyPeerProvider> provider, CatalogAntiEntropyWorkerOptions o) {
  if (!synchronizer) return Fail(Error("catalog anti-entropy worker requires a synchronizer"));
  if (!provider) return Fail(Error("catalog anti-entropy worker requires a peer provider"));
  using std::chrono::nanoseconds;
  // Comes first because both retry bounds derive from it. With nothing set the result is 30 s, 5 s
  // and 30 s; an interval of 2 s gives 2 s for all three.
  if (o.syncInterval <= nanoseconds::zero()) o.syncInterval = std::chrono::seconds(30);
  if (o.retryMin <= nanoseconds::zero()) {
    o.retryMin = std::min<nanoseconds>(std::chrono::seconds(5), o.syncInterval);
  }
  if (o.retryMax <= nanoseconds::zero()) o.retryMax = o.syncInterval;
  // Tested after the defaults are in, so it also catches a half-set pair: a retryMin of 60 s alone
  // fails, as retryMax has become 30 s.
  if (o.retryMax < o.retryMin) return Fail(Error("catalog anti-entropy retry max must not be shorter than retry min"));
  if (!o.clock) o.clock = base::DefaultClock();
  if (!o.jitter) o.jitter = CatalogAntiEntropyJitter;
  if (!o.wait) o.wait = WaitCatalogAntiEntropy;
  std::shared_ptr<CatalogAntiEntropyWorker> w(new CatalogAntiEntropyWorker());
  w->synchronizer_ = std::move(synchronizer);
  w->provider_ = std::move(provider);
  w->options_ = std::move(o);
  return w;
}

// Loops until the context ends or a wait fails, and so returns only with an error. A failed round
// never ends it; it only changes the next delay.
Status CatalogAntiEntropyWorker::Run(const base::Context& ctx) {
  if (!synchronizer_ || !provider_) return Fail(Error("catalog anti-entropy worker is not initialized"));
  auto delay = options_.initialDelay;
  auto retry = options_.retryMin;
  while (true) {
    QEL_CHECK(options_.wait(ctx, delay));
    // The time is read after the wait and serves the whole round, so all peers of a round are
    // recorded at one instant.
    RoundOutcome round = RunRound(ctx, FromUnixMilli(options_.clock->NowMillis()));
    if (round.err && options_.onError && !round.err->Is(base::ErrCanceled)) options_.onError(*round.err);
    // Checked apart from the round's own error, since a round can finish normally just as the
    // context ends.
    if (auto err = ctx.Err()) return Fail(*err);
    // One synced peer is enough to count the round as good: the normal interval returns and the
    // retry delay starts over, even though onError has already heard of the peers that failed.
    if (!round.err || round.synced > 0) {
      delay = std::min(options_.jitter(options_.syncInterval), kMaxRoundDelay);
      retry = options_.retryMin;
    } else {
      delay = std::min(options_.jitter(retry), kMaxRoundDelay);
      // Doubles up to the maximum. With 5 s and 30 s the delays before jitter are 5, 10, 20, 30,
      // 30: at 20 the value exceeds half the maximum and jumps to it. Comparing with the half
      // before multiplying also keeps a huge setting from overflowing.
      retry = (retry >= options_.retryMax || retry > options_.retryMax / 2) ? options_.retryMax : retry * 2;
    }
  }
}

// Syncs with the targets one after another. A failing peer is noted and the next one tried, so the
// outcome can hold an error and a positive synced count together. An ended context stops the round
// at once and replaces the errors gathered so far.
CatalogAntiEntropyWorker::RoundOutcome CatalogAntiEntropyWorker::RunRound(const base::Context& ctx, MeshTime at) {
  RoundOutcome out;
  if (auto err = ctx.Err()) {
    out.err = *err;
    return out;
  }
  if (at == MeshTime{}) at = FromUnixMilli(options_.clock->NowMillis());
  auto targets = provider_->Peers(ctx, at);
  if (!targets) {
    out.err = Error::Wrapped("select catalog sync peers: " + targets.error().Text(), targets.error());
    return out;
  }
  // Treated as a failure so that Run comes back after the shorter retry delay and the status can
  // name the cause.
  if (targets->empty()) {
    out.err = Error(ErrNoEligibleCatalogSyncPeers);
    return out;
  }
  std::vector<Error> errors;
  for (const auto& target : *targets) {
    if (auto err = ctx.Err()) {
      out.err = *err;
      return out;
    }
    // Still reported as a peer failure, with whatever ID was given, which may be empty.
    if (target.nodeID.empty() || !target.peer) {
      Error e("catalog sync provider returned an invalid peer");
      errors.push_back(e);
      if (options_.onPeerFailure) options_.onPeerFailure(target.nodeID, e, at);
      continue;
    }
    CatalogAntiEntropyOutcome pass = synchronizer_->Sync(ctx, *target.peer, at);
    if (pass.err) {
      // Only a cancellation of our own context ends the round. If the context is still live, the
      // cancelled pass counts as this peer's failure like any other.
      if (pass.err->Is(base::ErrCanceled) && ctx.Done()) {
        out.err = *ctx.Err();
        return out;
      }
      // The joined round error names the peer, while the callback gets the bare error along with
      // the ID.
      errors.push_back(Error::Wrapped("sync catalog peer " + target.nodeID + ": " + pass.err->Text(), *pass.err));
      if (options_.onPeerFailure) options_.onPeerFailure(target.nodeID, *pass.err, at);
      continue;
    }
    // The result goes out before the success, so in the wiring below the status tracker hears of a
    // pass before the back-off is cleared.
    if (options_.onPeerResult) options_.onPeerResult(target.nodeID, at, pass.result);
    if (options_.onPeerSuccess) options_.onPeerSuccess(target.nodeID, at);
    out.synced++;
  }
  if (!errors.empty()) out.err = Error::Join(std::move(errors));
  return out;
}

// ---- observer ----

Status BindCatalogPeerAdvertisementAdmission(PeerSessionManager* peers,
                                             std::shared_ptr<CatalogAdvertisementWriter> writer,
                                             AdvertisementValidationOptions options) {
  // Both checks come before the observer is installed, so a refused call leaves the manager as it
  // was.
  if (!peers) return Fail(Error("peer advertisement admission requires the peer session manager"));
  if (!writer) return Fail(Error("peer advertisement admission requires the discovery catalog"));
  // The observer owns a share of the writer and a copy of the options, so it may outlive this call
  // and its caller.
  peers->SetPeerAdvertisementObserver(
      [writer, options](const base::Context& ctx, const RelayAdvertisement& ad, MeshTime at) -> Status {
        // The source names the sender: a node abc is stored under "peer-session:abc". A failed
        // write is returned to the session manager; the outcome of a successful one is dropped.
        QEL_CHECK(writer->UpsertAdvertisement(ctx, ad, "peer-session:" + ad.nodeId, options, at));
        return base::Ok();
      });
  return base::Ok();
}

// ---- runtime ----

namespace {

using ClockPtr = std::shared_ptr<const base::Clock>;

// The configured seed advertisements enter the catalog once, at start; the
// refused and unreadable ones are counted in one line, never fatal.
void IngestConfiguredSeeds(discovery::BootstrapCatalogIngestor& ingestor, const std::vector<std::string>& seedRelays,
                           const base::Clock& clock) {
  if (seedRelays.empty()) return;
  std::vector<RelayAdvertisement> seeds;
  int64_t undecodable = 0;
  for (const auto& text : seedRelays) {
    RelayAdvertisement ad;
    if (base::DecodeJSONStrict(text, ad)) {
      seeds.push_back(std::move(ad));
    } else {
      ++undecodable;
    }
  }
  // Start-up waits for this step, so the context given to the ingestor expires after ten seconds.
  auto seedCtx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto ingested = ingestor.Ingest(seedCtx, seeds, "bootstrap:seed", FromUnixMilli(clock.NowMillis()));
  // Stays silent when the ingestor reports no error and every text was readable.
  if (ingested.err || undecodable > 0) {
    const auto& r = ingested.report;
    // Unreadable texts are added to the refused ones: two that do not decode and one turned down
    // give rejected=3. Accepted also covers duplicates, stale entries and conflicts, so it can
    // exceed the number of records that changed.
    base::Logf("mesh configured seed ingestion completed with rejected={} accepted={}", r.rejected + undecodable,
               r.inserted + r.updated + r.duplicates + r.stale + r.conflicts);
  }
}

Result<std::shared_ptr<CatalogStatusTracker>> CreateStatusTracker(const MeshCatalogRuntimeDeps& deps,
                                                                  const config::Config& cfg,
                                                                  const std::string& localNodeID,
                                                                  const ClockPtr& clock) {
  // A configured minimum of ready failure domains below the default
  // recent-sync minimum lowers the latter rather than failing start-up.
  const int64_t minDomains = cfg.catalogMinReadyDomains > 0 ? cfg.catalogMinReadyDomains : 4;
  // An unset or negative interval becomes 30 s, the same default the worker picks for itself, so
  // the freshness below fits the worker's setting.
  auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.catalogSyncInterval);
  if (interval < std::chrono::nanoseconds(1)) interval = std::chrono::seconds(30);
  CatalogStatusTrackerOptions to;
  to.reader = deps.store;
  to.localNodeID = localNodeID;
  to.catalogMode = cfg.catalogMode;
  to.minReadyRecords = cfg.catalogMinReadyRecords;
  to.minReadyFailureDomains = minDomains;
  // The default of four domains gives 2; a configured minimum of 1 gives 1, so the recent-sync
  // demand never exceeds the domain minimum.
  to.minRecentSyncDomains = std::min<int64_t>(2, minDomains);
  // Two intervals and a third: at 30 s a sync counts as recent for 70 s, so one missed round does
  // not by itself make it stale.
  to.syncFreshness = 2 * interval + interval / 3;
  to.maxRecords = kRecordLimit;
  to.recentDiscoverySuccesses = deps.recentDiscoverySuccesses;
  to.clock = clock;
  auto tracker = CatalogStatusTracker::Create(to);
  if (!tracker) return Fail(tracker.error().Wrap("initialize catalog operational status"));
  return tracker;
}

// Rounds and peers report to the status tracker (blameless failures aside)
// and peers to the provider's back-off; a failed round is logged.
Result<std::shared_ptr<CatalogAntiEntropyWorker>> CreateAntiEntropyWorker(
    const std::shared_ptr<CatalogAntiEntropyCoordinator>& coordinator,
    const std::shared_ptr<CatalogSyncPeerProvider>& provider, const std::shared_ptr<CatalogStatusTracker>& tracker,
    const config::Config& cfg, const ClockPtr& clock) {
  CatalogAntiEntropyWorkerOptions wo;
  wo.syncInterval = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.catalogSyncInterval);
  wo.initialDelay = transport::MeshControlStartupDelay(std::chrono::seconds(3));
  // The callbacks hold the tracker and provider by shared pointer, so they live as long as the
  // worker does. A blameless error returns before both the record and the log line.
  wo.onError = [tracker, clock](const Error& err) {
    if (IsCatalogSyncBlameless(err)) return;
    // onError is given no time, so it reads the clock, unlike the peer callbacks, which receive
    // the round's time.
    tracker->RecordAntiEntropyFailure(CatalogAntiEntropyFailureCode(err), FromUnixMilli(clock->NowMillis()));
    base::Logf("mesh catalog anti-entropy round failed: {}", err.Text());
  };
  wo.onPeerResult = [tracker](const std::string& id, MeshTime at, const CatalogAntiEntropyResult& r) {
    tracker->RecordAntiEntropyResult(id, r, at);
  };
  wo.onPeerSuccess = [provider](const std::string& id, MeshTime) { provider->RecordSuccess(id); };
  wo.onPeerFailure = [provider, tracker](const std::string& id, const Error& err, MeshTime at) {
    // Comes before the blameless test on purpose: the back-off hears of each failure and decides
    // for itself what to pass over, while the status tracker is spared the blameless ones.
    provider->RecordFailure(id, err, at);
    if (IsCatalogSyncBlameless(err)) return;
    tracker->RecordAntiEntropyPeerFailure(CatalogAntiEntropyFailureCode(err), at);
  };
  auto worker = CatalogAntiEntropyWorker::Create(coordinator, provider, wo);
  if (!worker) return Fail(worker.error().Wrap("initialize catalog anti-entropy worker"));
  return worker;
}

// Refreshes the catalog from the bootstrap URLs; a failed refresh is logged.
Result<CatalogRuntimeRunner> CreateBootstrapRunner(
    const std::vector<std::string>& urls, const base::http::EndpointPolicy& noLoopback,
    const std::shared_ptr<discovery::BootstrapCatalogIngestor>& ingestor) {
  discovery::BootstrapValidationOptions bv;
  // Bounds what the fetcher accepts; the ingestor validates with options of its own, set in
  // Create.
  bv.advertisementMaxTTL = std::chrono::hours(48);
  auto fetcher = std::make_shared<discovery::BootstrapFetcher>(noLoopback, std::chrono::seconds(10), nullptr, bv);
  discovery::BootstrapWorkerOptions bo;
  bo.onError = [](const Error& err) { base::Logf("mesh bootstrap refresh failed: {}", err.Text()); };
  auto worker = discovery::BootstrapWorker::Create(fetcher, ingestor, urls, bo);
  if (!worker) return Fail(worker.error().Wrap("initialize bootstrap refresh worker"));
  // The closure owns the worker, which keeps it alive for as long as the runtime holds the runner.
  return CatalogRuntimeRunner([w = *worker](const base::Context& ctx) { return w->Run(ctx); });
}

}  // namespace

// Success can carry a null pointer: a relay without mesh, store or the needed capabilities has no
// runtime, and that is no error. Callers must test the pointer as well as the result. Seeds are
// ingested early, so they stay in the catalog even if a later step fails.
Result<std::shared_ptr<MeshCatalogRuntime>> MeshCatalogRuntime::Create(const MeshCatalogRuntimeDeps& deps,
                                                                       const config::Config& cfg) {
  if (!deps.mesh || !*deps.mesh || !deps.store) return std::shared_ptr<MeshCatalogRuntime>();
  const RelayAdvertisement local = deps.mesh->Advertisement();
  if (!local.capabilities.discoveryProvider || !local.capabilities.meshRouting) {
    return std::shared_ptr<MeshCatalogRuntime>();
  }
  // Asked for only after the capability test, so a relay that does not take part may come without
  // a client.
  if (!deps.direct) return Fail(Error("catalog anti-entropy requires the mesh direct client"));
  auto clock = deps.clock ? deps.clock : base::DefaultClock();
  // Two policies are in play. This one governs what peers supply: coordinator, snapshot adapter
  // and session observer. The bootstrap policy governs configured seeds, seed URLs and bootstrap
  // URLs. This local is also unrelated to the runner slot named policy.
  const base::http::EndpointPolicy policy = deps.mesh->EndpointPolicy();
  const base::http::EndpointPolicy noLoopback = deps.mesh->BootstrapEndpointPolicy();
  const std::string localNodeID = deps.mesh->NodeID();
  std::shared_ptr<MeshCatalogRuntime> rt(new MeshCatalogRuntime());

  AdvertisementValidationOptions ingestValidation;
  ingestValidation.endpointPolicy = noLoopback;
  auto ingestor = std::make_shared<discovery::BootstrapCatalogIngestor>(deps.store, ingestValidation);
  // Runs before any worker exists, so the first round can already choose among the seeds.
  IngestConfiguredSeeds(*ingestor, cfg.seedRelays, *clock);

  auto selector = CatalogPeerSelector::Create(deps.store, localNodeID, cfg.maxPeers, cfg.catalogSyncPeers, "", 0,
                                              kRecordLimit, {}, deps.backoff, clock);
  if (!selector) return Fail(selector.error().Wrap("initialize catalog sync peer selector"));

  CatalogAntiEntropyOptions ao;
  ao.maxRecords = kRecordLimit;
  ao.endpointPolicy = policy;
  ao.source = std::string(kAntiEntropySource);
  ao.validation.endpointPolicy = policy;
  auto coordinator = CatalogAntiEntropyCoordinator::Create(deps.store, ao, clock);
  if (!coordinator) return Fail(coordinator.error().Wrap("initialize catalog anti-entropy coordinator"));

  auto tracker = QEL_TRY(CreateStatusTracker(deps, cfg, localNodeID, clock));

  CatalogStoreSnapshotAdapterOptions so;
  so.maxRecords = kRecordLimit;
  so.endpointPolicy = policy;
  auto adapter = CatalogStoreSnapshotAdapter::Create(deps.store, so, clock);
  if (!adapter) return Fail(adapter.error().Wrap("initialize catalog Merkle cache metrics"));

  // No factory is passed, so the provider builds its clients from the direct client. It shares the
  // back-off tracker with the selector, so failures recorded here can influence the next choice.
  auto provider = std::make_shared<CatalogSyncPeerProvider>(*selector, deps.direct, deps.backoff);
  rt->worker = QEL_TRY(CreateAntiEntropyWorker(*coordinator, provider, tracker, cfg, clock));
  rt->catalogStatus_ = tracker;
  rt->snapshotAdapter_ = *adapter;
  rt->provider_ = provider;
  rt->coordinator_ = *coordinator;

  if (!cfg.seedURLs.empty()) {
    // Stays empty without DHT peers, and the runner is then built without a probe.
    RelaySeedProbe probe;
    if (deps.dhtPeers) probe = DhtSeedProbe(deps.dhtPeers, localNodeID);
    // The smaller of the two settings wins: 4 sync peers with at most 3 peers gives 3.
    auto runner = std::make_shared<RelaySeedCatalogRunner>(cfg.seedURLs, noLoopback, ingestor, std::move(probe),
                                                           std::min(cfg.catalogSyncPeers, cfg.maxPeers), clock);
    rt->seed = [runner](const base::Context& ctx) { return runner->Run(ctx); };
  }
  if (!cfg.bootstrapURLs.empty())
    rt->bootstrap = QEL_TRY(CreateBootstrapRunner(cfg.bootstrapURLs, noLoopback, ingestor));

  AdvertisementValidationOptions observerValidation;
  observerValidation.endpointPolicy = policy;
  // Bound last, so that a failure in an earlier step leaves the session manager without an
  // observer for a runtime that was never returned.
  if (auto st = BindCatalogPeerAdvertisementAdmission(deps.peers, deps.store, observerValidation); !st) {
    return Fail(st.error().Wrap("bind peer advertisement catalog admission"));
  }
  return rt;
}

MeshCatalogRuntime::~MeshCatalogRuntime() {
  if (cancel_) cancel_->Cancel();
}

// Works once: cancel_ stays set after Close, so a later call does nothing and the runtime cannot
// be restarted.
void MeshCatalogRuntime::Start() {
  if (cancel_) return;
  std::vector<CatalogRuntimeRunner> runners;
  if (worker) runners.push_back([w = worker](const base::Context& ctx) { return w->Run(ctx); });
  // Empty slots are skipped. Create fills bootstrap and seed at most, so a policy runner has to be
  // put in place before this call.
  for (const auto* slot : {&bootstrap, &seed, &policy}) {
    if (*slot) runners.push_back(*slot);
  }
  // Returns before cancel_ is set, so Start can still be called again once there is a runner.
  if (runners.empty()) return;
  // Precedes the threads, so no round can report to the tracker before it is marked as started.
  if (catalogStatus_) catalogStatus_->MarkStarted();
  cancel_ = base::Context::Background().WithCancel();
  // Holds the full count before the first thread runs; counting up in the threads would let Close
  // see zero too early.
  running_ = std::make_shared<std::atomic<int>>(static_cast<int>(runners.size()));
  for (auto& run : runners) {
    // Captures the context, the runner and the counter by value and not this, so the thread body
    // touches no member of the runtime.
    runners_.emplace_back([ctx = *cancel_, run = std::move(run), running = running_] {
      auto st = run(ctx);
      // A runner that fails is logged and not restarted; the others keep going. Cancellation is
      // the normal end and stays silent.
      if (!st && !st.error().Is(base::ErrCanceled))
        base::Logf("mesh catalog runtime worker stopped: {}", st.error().Text());
      running->fetch_sub(1);
      running->notify_all();
    });
  }
}

// Polls the counter every 10 ms because a join cannot be given a time limit, while this wait ends
// with the caller's context. In that case the error is returned with the threads still held, and
// Close can be called again to finish. Without a prior Start it succeeds at once.
Status MeshCatalogRuntime::Close(const base::Context& ctx) {
  if (!cancel_) return base::Ok();
  cancel_->Cancel();
  while (running_->load() > 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    (void)ctx.SleepFor(std::chrono::milliseconds(10));
  }
  // The counter is at zero, so each thread has left its runner and the joins are short.
  for (auto& t : runners_) {
    if (t.joinable()) t.join();
  }
  runners_.clear();
  return base::Ok();
}

// Adds the snapshot adapter's cache counters to the tracker's view of the catalog. A failure of
// the tracker is passed on, and no partial status is returned.
Result<CatalogOperationalStatus> MeshCatalogRuntime::OperationalStatus(const base::Context& ctx, MeshTime at) const {
  if (!catalogStatus_) return Fail(Error("mesh catalog operational status is not initialized"));
  CatalogOperationalStatus status = QEL_TRY(catalogStatus_->Status(ctx, at));
  if (snapshotAdapter_) status.merkleCache = snapshotAdapter_->CacheStats();
  return status;
}

}  // namespace qel::mesh::sync
