/*
 * Wires the DHT components of one relay together and controls their background work. Create builds
 * them in dependency order and hands the same routing table, back-off client, verifier and record
 * store to the parts that need them, so that what one part learns is visible to the others. It
 * ends in one of three ways: a runtime, a null pointer when the DHT is not wanted, or the error of
 * the first step that failed. Start puts the maintenance and repair workers on their own tasks,
 * and Close stops these before the record reader. Start and Close exclude each other through one
 * mutex.
 */
#include "qel/mesh/dht/runtime.hpp"

#include "qel/base/log.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

// The worker's line when Run ends for another reason than shutdown.
void RunLogged(const std::shared_ptr<std::function<Status(const Context&)>>& run, const Context& ctx,
               std::string_view stopped) {
  Status st = (*run)(ctx);
  // Cancellation is the normal end of a worker and stays silent, as does a successful return.
  if (!st && !st.error().Is(base::ErrCanceled)) base::Logf("{}: {}", stopped, st.error().Text());
}

}  // namespace

// At 2 per second, a key that has used its whole burst of 40 needs 20 seconds to get all of it
// back.
std::shared_ptr<base::KeyedLimiter> NewDHTRouteLimiter() {
  return std::make_shared<base::KeyedLimiter>(2.0, 40.0, 100000, std::chrono::minutes(10));
}

// Without a mesh runtime the options pass through unchanged, even with a negative interval.
// MeshDHTRuntime::Create later turns a zero interval into the default.
DHTMaintenanceWorkerOptions DHTMaintenanceOptions(const Runtime& runtime, DHTMaintenanceWorkerOptions options) {
  if (runtime && options.interval <= 0ns) options.interval = 0ns;
  return options;
}

Result<std::unique_ptr<MeshDHTRuntime>> MeshDHTRuntime::Create(MeshDHTRuntimeOptions o) {
  // Null inside a successful result means "no DHT", so callers must test the pointer as well as
  // the result. The mesh is tested before its advertisement is read. A missing database is not in
  // this list: it is an error further down.
  if (!o.mesh || !o.catalog || !o.records || !o.client) return std::unique_ptr<MeshDHTRuntime>();
  const RelayAdvertisement self = o.mesh.Advertisement();
  if (!self.capabilities.meshRouting) return std::unique_ptr<MeshDHTRuntime>();
  const std::string nodeID = o.mesh.NodeID();
  const base::http::EndpointPolicy policy = o.mesh.EndpointPolicy();
  AdvertisementValidationOptions adOptions;
  adOptions.endpointPolicy = policy;
  // One clock goes to the peer client, the back-off, the maintenance worker, the queue and the
  // reader, so they agree on the time.
  auto clock = base::DefaultClock();

  // The constructor is private, which rules out make_unique. When a later step fails, returning
  // destroys this partly built object, and the destructor's Close therefore has to cope with
  // members that are still null.
  std::unique_ptr<MeshDHTRuntime> rt(new MeshDHTRuntime());
  // The text given to QEL_TRY becomes the prefix of the error and tells which step failed.
  rt->routing_ = QEL_TRY(RoutingTable::Create(nodeID, kDefaultDHTBucketSize), "initialize DHT routing table");
  rt->verifier_ = std::make_shared<ProtocolDHTRecordVerifier>(policy, o.groupAuthority);
  rt->records_ = o.records;
  rt->service_ =
      QEL_TRY(DHTPeerService::Create(nodeID, rt->routing_, o.catalog, o.records, rt->verifier_, adOptions, o.storage),
              "initialize DHT peer service");

  // The two callbacks below capture their own shared pointers, so they stay usable after the
  // options are gone.
  std::shared_ptr<transport::DirectClient> direct = o.client;
  DHTAuthenticatedPost post = [direct](const Context& ctx, const transport::ForwardTarget& target,
                                       std::string_view path, std::string_view body, int64_t limit) {
    return direct->PostAuthenticatedJSON(ctx, target, path, body, limit);
  };
  std::shared_ptr<CatalogStore> catalog = o.catalog;
  DHTPeerAdvertisementLookup resolve = [catalog](const Context& ctx, std::string_view id,
                                                 MeshTime now) -> Result<std::optional<RelayAdvertisement>> {
    // A failed catalog read is returned as an error, while a peer without a valid record gives an
    // empty optional; the two must not be merged.
    auto record = QEL_TRY(catalog->GetValid(ctx, id, now));
    if (!record) return std::optional<RelayAdvertisement>();
    return std::optional<RelayAdvertisement>(record->advertisement);
  };
  auto inner = std::make_shared<DHTPeerClient>(std::move(post), std::move(resolve), clock);
  // Both lookups, the replicator and the default maintenance probes use this wrapped client, so
  // they share one view of which peers are in back-off.
  rt->client_ = std::make_shared<BackoffDHTPeerClient>(inner, o.peerHealth, clock);

  auto admission = std::make_shared<CatalogDHTCandidateAdmission>(o.catalog, o.catalog, adOptions);
  rt->lookup_ = QEL_TRY(DHTLookup::Create(rt->routing_, rt->client_, admission, rt->verifier_, o.records, {}),
                        "initialize iterative DHT lookup");
  rt->refresher_ = QEL_TRY(CatalogRoutingRefresher::Create(o.catalog, rt->routing_, nodeID, adOptions),
                           "initialize catalog-backed DHT routing refresh");
  // Both refreshing lookups share this coordinator.
  rt->convergence_ = std::make_shared<CatalogRoutingCoordinator>(rt->refresher_, 1s);
  rt->refreshingLookup_ = std::make_shared<CatalogRefreshingDHTLookup>(rt->lookup_, rt->convergence_);
  // Differs from the plain lookup in two arguments: the verifier that accepts self-published relay
  // sets, and no record store. Passing the usual verifier here would demand group authority at
  // first contact.
  auto firstContact = QEL_TRY(DHTLookup::Create(rt->routing_, rt->client_, admission,
                                                ProtocolDHTRecordVerifier::SelfPublished(policy), nullptr, {}),
                              "initialize group relay set lookup");
  rt->groupRelaySetLookup_ = std::make_shared<CatalogRefreshingDHTLookup>(firstContact, rt->convergence_);
  // Works on a copy with the two limits reset to zero, so values a caller sets for them have no
  // effect. The replication factor, the quorum and the degraded setting pass through.
  DHTReplicationConfig replication = o.replication;
  replication.maxConcurrent = 0;
  replication.maxCandidates = 0;
  rt->replicator_ =
      QEL_TRY(DHTRecordReplicator::Create(nodeID, rt->refreshingLookup_, rt->client_, rt->verifier_, replication),
              "initialize DHT record replicator");

  // Fills in only what the caller left unset, so a test can supply its own clock, target, delay or
  // probe client.
  DHTMaintenanceWorkerOptions m = o.maintenance;
  if (m.interval <= 0ns) m.interval = kDefaultDHTMaintenanceInterval;
  if (m.initialDelay <= 0ns) m.initialDelay = transport::MeshControlStartupDelay(kDHTWorkerStartupDelayMax);
  if (!m.now) m.now = clock;
  if (!m.target) m.target = RandomDHTMaintenanceTarget;
  if (!m.onError) m.onError = [](const Error& err) { base::Logf("mesh DHT maintenance round failed: {}", err.Text()); };
  // Probes go through the back-off client: a peer in back-off is left
  // alone, and one that answers is cleared for every other loop.
  if (!m.routing) m.routing = rt->routing_;
  if (!m.probeClient) m.probeClient = rt->client_;
  // The worker refreshes through the refresher itself and looks up through
  // the plain lookup: one catalog pass per round.
  rt->maintenance_ = std::make_shared<DHTMaintenanceWorker>(rt->refresher_, rt->lookup_, std::move(m));

  rt->reader_ = std::make_shared<DHTBackedRecordReader>(o.records, rt->refreshingLookup_, rt->verifier_, clock);
  // Reported as an error and not as a null runtime, because by now the relay is known to want the
  // DHT and repairs need the durable queue.
  if (!o.db) return Fail(Error("db not initialized").Wrap("initialize durable DHT replication queue"));
  rt->replicationQueue_ = std::make_shared<SQLDHTReplicationQueue>(o.db, nullptr, clock);
  DHTReplicationWorkerOptions w;
  // The first 12 characters of the node id tell the workers of different relays apart; the prefix
  // has 21 characters, so the id has 33.
  w.workerID = "mesh-dht-replication:" + nodeID.substr(0, 12);
  w.initialDelay = transport::MeshControlStartupDelay(kDHTWorkerStartupDelayMax);
  w.onError = [](const Error& err) { base::Logf("mesh DHT replication repair cycle failed: {}", err.Text()); };
  rt->replicationWorker_ = QEL_TRY(DHTReplicationWorker::Create(rt->replicationQueue_, o.records, rt->replicator_, w),
                                   "initialize durable DHT replication worker");

  std::shared_ptr<base::KeyedLimiter> limiter = o.routeLimit ? o.routeLimit : NewDHTRouteLimiter();
  rt->handler_ = QEL_TRY(MeshDHTHandler::Create(rt->service_, nodeID, limiter, nullptr, std::move(o.callingPeer)),
                         "initialize DHT HTTP handler");
  return rt;
}

// The five seconds cover both workers and the reader together. A destructor cannot report the
// outcome, so the status is dropped.
MeshDHTRuntime::~MeshDHTRuntime() { (void)Close(Context::Background().WithTimeout(5s)); }

void MeshDHTRuntime::Start() {
  std::lock_guard lk(mu_);
  // A non-null maintenanceTask_ doubles as the "already started" mark. It is never reset, so a
  // second Start finds it and returns.
  if (closed_ || maintenanceTask_ || !maintenance_ || !replicationWorker_) return;
  // Each closure holds its worker by shared pointer and does not refer to this runtime.
  auto maintenance = std::make_shared<std::function<Status(const Context&)>>(
      [w = maintenance_](const Context& ctx) { return w->Run(ctx); });
  auto repair = std::make_shared<std::function<Status(const Context&)>>(
      [w = replicationWorker_](const Context& ctx) { return w->Run(ctx); });
  maintenanceTask_ = std::make_unique<base::Worker>("mesh DHT maintenance", [maintenance](const Context& ctx) {
    RunLogged(maintenance, ctx, "mesh DHT maintenance worker stopped");
  });
  repairTask_ = std::make_unique<base::Worker>("mesh DHT replication", [repair](const Context& ctx) {
    RunLogged(repair, ctx, "mesh DHT replication worker stopped");
  });
  maintenanceTask_->Start();
  repairTask_->Start();
}

// May be called repeatedly, and on a runtime that was never started or only partly built. The
// mutex is held while waiting, so a concurrent Start or Close blocks until this one returns.
Status MeshDHTRuntime::Close(const Context& ctx) {
  std::lock_guard lk(mu_);
  // Set before anything is stopped, so even a Close that fails rules out a later Start.
  closed_ = true;
  std::vector<Error> errors;
  // A task that fails to stop does not keep the rest from being closed.
  for (auto* task : {maintenanceTask_.get(), repairTask_.get()}) {
    if (!task) continue;
    if (auto st = task->Close(ctx); !st) errors.push_back(st.error());
  }
  if (reader_) {
    if (auto st = reader_->Close(ctx); !st) errors.push_back(st.error());
  }
  // Only the first error is returned, in the order maintenance, repair, reader.
  if (!errors.empty()) return Fail(errors.front());
  return base::Ok();
}

}  // namespace qel::mesh::dht
