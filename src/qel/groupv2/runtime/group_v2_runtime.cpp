/*
 * Builds the Group V2 service of one relay and runs its background work. Create makes the stores
 * and intakes over one database; if the mesh is wired and a relay set resolver exists, WireMesh
 * adds the dispatchers, the ingress, the lease manager and the transit fallback. Store hooks reach
 * the dispatchers through the shared DispatcherWakes, because the stores are built first. Start
 * launches the dispatchers and the lag watch under one cancellable context; Close cancels and
 * waits for them, and the destructor cancels and joins. The two publish methods write a record,
 * read it back to confirm it, and then deal with replication.
 */
#include "qel/groupv2/runtime/group_v2_runtime.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "qel/base/log.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/delivery/group_relay_client.hpp"
#include "qel/groupv2/delivery/inbox_route_check.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/home/home_migration_check.hpp"
#include "qel/groupv2/ingress/group_ingress_adapters.hpp"
#include "qel/groupv2/ingress/ingress_result_repository.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/outbox/advertisement_resolver.hpp"

namespace qel::groupv2 {

using base::Error;
using mesh::MeshTime;
using mesh::dht::DHTRecordWriteDisposition;
using namespace std::chrono_literals;

namespace {

// Given to both the control store and the application store, so the two work with the same
// tolerance.
constexpr auto kGroupClockSkew = 5min;

constexpr auto kIdentityFetchTimeout = 10s;
// The observer runs on the thread of the call that reached the relay.
constexpr auto kPeerReachableStepTimeout = 1s;
// Stands in when the wiring gives a hop limit below 1.
constexpr int64_t kDefaultMeshMaxHops = 32;

// The transit forwarder's next-hop poster. It holds the direct client
// weakly: the client holds the fallback that holds this poster.
class WeakDirectPoster final : public GroupTransitJSONPoster {
 public:
  explicit WeakDirectPoster(std::weak_ptr<mesh::transport::DirectClient> client) : client_(std::move(client)) {}
  mesh::transport::AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context& ctx,
                                                                  const mesh::transport::ForwardTarget& target,
                                                                  std::string_view path, std::string_view body,
                                                                  int64_t answerLimit) override {
    // The locked pointer keeps the client alive for the whole call. Once the client is gone the
    // caller gets an empty answer with an error, not a call on a dead object.
    auto client = client_.lock();
    if (!client) return {{}, Error("mesh direct client is closed")};
    return client->PostAuthenticatedJSON(ctx, target, path, body, answerLimit);
  }

 private:
  std::weak_ptr<mesh::transport::DirectClient> client_;
};

// A group's relay set is not stored on other relays: the relays nearest
// its key have no part in the group, and offering it to them told them the
// id of every new group in time to speak for it first. Members' relays ask
// the Home itself for its set; only the Home can vouch for it anyway. What
// a replication reports is this relay's own copy.
class HomeOnlyRelaySets final : public mesh::dht::DHTReplicationExecutor {
 public:
  explicit HomeOnlyRelaySets(mesh::dht::DHTReplicationResult local) : local_(std::move(local)) {}
  mesh::dht::DHTReplicationOutcome Replicate(const base::Context&, const mesh::dht::DHTRecord&, bool,
                                             MeshTime) override {
    // Nothing is sent: whatever the record, the answer is the result fixed at construction, with
    // no error.
    return {local_, std::nullopt};
  }

 private:
  mesh::dht::DHTReplicationResult local_;
};

// The Home's local shortcut into this relay's own Inbox.
class OwnHomeIntake final : public GroupInboxBatchAcceptor {
 public:
  OwnHomeIntake(std::shared_ptr<GroupInboxIntake> intake, GroupInboxSender self)
      : intake_(std::move(intake)), self_(std::move(self)) {}
  base::Result<GroupInboxAcceptResult> AcceptBatch(const base::Context& ctx, const GroupDeliveryBatch& batch,
                                                   MeshTime now) override {
    // The batch is presented under this relay's own identity, through the same Accept that the
    // shared Inbox intake offers. Accept returns more than the batch result, and just that part is
    // passed on.
    auto delivered = QEL_TRY(intake_->Accept(ctx, batch, self_, now));
    return std::move(delivered.result);
  }

 private:
  std::shared_ptr<GroupInboxIntake> intake_;
  GroupInboxSender self_;
};

// This relay's settlement dispatcher into its own Home: through the
// Home's settlement door, this relay handing its own settlements over.
class OwnInboxSettlements final : public GroupHomeSettlementApplier {
 public:
  OwnInboxSettlements(std::shared_ptr<GroupHomeSettlementIntake> intake, GroupSettlementSender self)
      : intake_(std::move(intake)), self_(std::move(self)) {}
  base::Result<HomeSettlementApplyResult> ApplySettlement(const base::Context& ctx,
                                                          const GroupDeliverySettlement& settlement,
                                                          MeshTime now) override {
    return intake_->Apply(ctx, settlement, self_, now);
  }

 private:
  std::shared_ptr<GroupHomeSettlementIntake> intake_;
  GroupSettlementSender self_;
};

bool FlagOn(const std::map<std::string, bool>& features, std::string_view id) {
  // A flag missing from the map counts as off.
  auto it = features.find(std::string(id));
  return it != features.end() && it->second;
}

// Both publish methods build their validation here, so a record is judged at the same moment that
// is later used to read it back.
mesh::dht::RouteValidationOptions ValidationAt(MeshTime now, const base::http::EndpointPolicy& policy) {
  mesh::dht::RouteValidationOptions v;
  v.now = now;
  v.endpointPolicy = policy;
  return v;
}

}  // namespace

// Filled once by WireMesh while the runtime is created, before any store
// commits; read from the stores' commit hooks after.
struct GroupV2Runtime::DispatcherWakes {
  // Empty until WireMesh fills it, and for good if the mesh is not wired. lock() then yields null
  // and a wake does nothing, so the hooks can be handed out early.
  std::weak_ptr<GroupHomeDeliveryDispatcher> home;
  std::weak_ptr<GroupSettlementDispatcher> settlements;
};

// Gives a null runtime, not an error, when the feature is off or there is no database, so callers
// must test the pointer as well as the result. The order of construction follows the dependencies:
// a later store takes earlier ones by shared pointer, and moving a block up would hand it a null.
base::Result<std::unique_ptr<GroupV2Runtime>> GroupV2Runtime::Create(Options o) {
  if (!FlagOn(o.features, config::FlagGroupV2Enabled) || !o.db) return std::unique_ptr<GroupV2Runtime>();
  std::unique_ptr<GroupV2Runtime> rt(new GroupV2Runtime());
  rt->clock_ = o.clock ? o.clock : base::DefaultClock();
  // Comes before the stores, since many of them take the node id or the server key from it.
  rt->identity_ =
      QEL_TRY(unsea::SigningIdentity::Create(o.serverPub, o.serverPriv), "initialize Group V2 service identity");
  rt->endpointPolicy_ = o.endpointPolicy;
  // Must exist before the two lambdas below, which copy the shared pointer and not a reference to
  // the runtime.
  rt->wakes_ = std::make_shared<DispatcherWakes>();
  // Never block: a wake already pending is enough.
  auto wakeHome = [wakes = rt->wakes_] {
    if (auto d = wakes->home.lock()) d->Wake();
  };
  auto wakeSettlements = [wakes = rt->wakes_] {
    if (auto d = wakes->settlements.lock()) d->Wake();
  };
  rt->records_ = o.records ? o.records : std::make_shared<mesh::dht::RecordStore>(o.db, rt->clock_);

  // Without an authority relaySets_ stays null. That alone keeps WireMesh from running and the
  // Home intake from being writable, even if the options ask for both.
  if (o.authority) {
    mesh::dht::RouteValidationOptions v;
    v.endpointPolicy = o.endpointPolicy;
    rt->relaySets_ = std::make_shared<GroupRelaySetResolver>(rt->records_, rt->records_, o.authority, v);
  }
  rt->memberHomes_ = std::make_shared<GroupMemberHomeStore>(o.db, rt->identity_.NodeID(), rt->identity_.ServerPub());

  rt->credentials_ = std::make_shared<DeviceCredentialStore>(o.db, rt->clock_);
  rt->revocations_ = std::make_shared<DeviceCredentialRevocationStore>(o.db, rt->clock_);
  rt->keyPackages_ = std::make_shared<KeyPackageStore>(
      QEL_TRY(KeyPackageStore::Create(o.db, rt->credentials_, rt->clock_), "initialize Group V2 key package store"));
  rt->welcomes_ = std::make_shared<WelcomeStore>(
      QEL_TRY(WelcomeStore::Create(o.db, rt->clock_), "initialize Group V2 Welcome store"));
  ControlStoreOptions control;
  control.clockSkew = kGroupClockSkew;
  control.endpointPolicy = o.endpointPolicy;
  control.homeNodeID = rt->identity_.NodeID();
  control.homeMigration = std::make_shared<HomeMigrationCheck>();
  control.clock = rt->clock_;
  rt->controls_ = std::make_shared<ControlStore>(o.db, std::move(control));
  rt->memberships_ = std::make_shared<MembershipStore>(
      QEL_TRY(MembershipStore::Create(rt->controls_, rt->welcomes_), "initialize Group V2 membership store"));
  // The hook wakes the Home delivery dispatcher, so a newly stored message need not wait for the
  // dispatcher's own next round.
  rt->applications_ = std::make_shared<ApplicationStore>(o.db, kGroupClockSkew, rt->clock_, nullptr, wakeHome);
  // One holder for this relay's leases on both outboxes.
  auto leaseHolder = QEL_TRY(LeaseHolder::Create(o.db, *base::DefaultRandom()), "initialize Group V2 lease holder");
  HomeDeliveryStoreOptions home;
  home.leaseHolder = leaseHolder;
  home.endpointPolicy = o.endpointPolicy;
  home.clock = rt->clock_;
  home.onPlanningDue = wakeHome;
  rt->homeDeliveries_ = QEL_TRY(HomeDeliveryStore::Create(o.db, rt->identity_, rt->records_, std::move(home)),
                                "initialize Group V2 Home delivery store");
  GroupHomeIntakeOptions intakeHome;
  intakeHome.applications = rt->applications_;
  intakeHome.relaySets = rt->relaySets_;
  intakeHome.localNodeID = rt->identity_.NodeID();
  intakeHome.localServerPub = rt->identity_.ServerPub();
  // As homeWritesEnabled, which WireMesh sets.
  intakeHome.writable = o.meshWired && rt->relaySets_ && o.groupHome;
  // The Home delivery dispatcher runs exactly where the mesh is wired; its
  // failing Inboxes hold no group's intake back, nor does the backlog one
  // built while it failed. When each was last seen failing is kept for an
  // hour: a backlog older than that is a slow Inbox's, which counts.
  if (o.meshWired && rt->relaySets_) {
    // Shared by pointer, so copies of the callback see one history. The mutex is there because
    // intake calls may come from several threads.
    struct LastFailing {
      std::mutex mu;
      std::map<std::string, int64_t> at;
    };
    // Tells the intake whether a group's delivery lags. It sorts troubled Inboxes into those
    // failing now and those that failed within the last hour, and leaves the judgement to the
    // delivery store. It captures shared pointers and not the runtime, so it stays valid wherever
    // the intake keeps it.
    intakeHome.deliveryBehind = [deliveries = rt->homeDeliveries_, wakes = rt->wakes_, clock = rt->clock_,
                                 seen = std::make_shared<LastFailing>()](const base::Context& ctx,
                                                                         std::string_view groupID, int lead) {
      constexpr int64_t kRecoveringKeptMs = 3'600'000;
      std::vector<std::string> failing;
      // With no dispatcher the list stays empty, and Inboxes seen failing earlier count as
      // recovering until they expire.
      if (auto d = wakes->home.lock()) failing = d->FailingInboxes();
      const int64_t now = clock->NowMillis();
      std::vector<RecoveringInbox> recovering;
      {
        std::lock_guard lock(seen->mu);
        // Renewed before the pruning below, so an Inbox that is failing now cannot expire in this
        // pass.
        for (const std::string& id : failing) seen->at[id] = now;
        // An Inbox last seen failing at 10,000 ms is still kept at 3,610,000, where the age is
        // exactly the limit, and dropped at 3,610,001. This also keeps the map from growing
        // without end.
        std::erase_if(seen->at, [&](const auto& e) { return now - e.second > kRecoveringKeptMs; });
        for (const auto& [id, at] : seen->at) {
          // Keeps the two lists apart: with A and B remembered and A failing now, recovering holds
          // just B with the time it was last seen failing.
          if (std::find(failing.begin(), failing.end(), id) == failing.end()) recovering.push_back({id, at});
        }
      }
      // Runs after the lock is released, so a slow query does not hold up other callers.
      return deliveries->DeliveryBehind(ctx, groupID, lead, failing, recovering, MeshTime{});
    };
  }
  rt->homeIntake_ = std::make_shared<GroupHomeIntake>(std::move(intakeHome));
  // Every road into the Inbox reads a batch's routes at once from the
  // record store, and one route at a time (with its refresh) from the
  // server's reader.
  rt->deliveryRoutes_ = std::make_shared<GroupInboxRouteReader>(
      o.routeReader ? o.routeReader : std::make_shared<mesh::delivery::StoreUserRouteReader>(rt->records_),
      rt->records_);

  rt->homeSettlementIntake_ = std::make_shared<GroupHomeSettlementIntake>(rt->homeDeliveries_, rt->identity_.NodeID());
  // Set here because WireMesh hands it to the settlement dispatcher as its local applier.
  rt->settlements_ = std::make_shared<OwnInboxSettlements>(
      rt->homeSettlementIntake_, GroupSettlementSender{rt->identity_.NodeID(), rt->identity_.ServerPub()});
  rt->inbox_ = std::make_shared<GroupInboxStore>(
      QEL_TRY(GroupInboxStore::Create(o.db, rt->identity_, 0ns,
                                      GroupInboxStoreOptions{.clock = rt->clock_,
                                                             .onSettlementsDue = wakeSettlements,
                                                             .leaseHolder = leaseHolder,
                                                             .bounds = o.inboxBounds}),
              "initialize Group V2 Inbox store"));
  // The same store under a second name, set just when there is a key-encryption key. A null
  // inboxLifecycle_ therefore means no key, the condition that also rules out the Inbox role in
  // WireMesh.
  if (o.transportKEK) rt->inboxLifecycle_ = rt->inbox_;
  GroupInboxTransportKeyStoreOptions keys;
  keys.kek = o.transportKEK;
  keys.clock = rt->clock_;
  rt->transportKeys_ = std::make_shared<GroupInboxTransportKeyStore>(
      QEL_TRY(GroupInboxTransportKeyStore::Create(o.db, rt->identity_, std::move(keys)),
              "initialize Group V2 Inbox transport-key store"));
  rt->availability_ = std::make_shared<GroupInboxAvailabilityNotifier>(o.db, o.events, o.push, rt->clock_);
  GroupInboxIntakeOptions intake;
  intake.store = rt->inbox_;
  intake.transportKeys = rt->transportKeys_;
  // The check draws on deliveryRoutes_, so that reader has to be built before this point.
  intake.routes = groupInboxRouteCheck(rt->deliveryRoutes_, rt->records_, rt->identity_.NodeID(),
                                       rt->identity_.ServerPub(), rt->endpointPolicy_);
  // Holds the notifier itself and not the runtime, so the callback does not depend on the
  // runtime's lifetime.
  intake.onAccepted = [notifier = rt->availability_](const GroupDeliveryBatch& batch,
                                                     const GroupInboxAcceptResult& result) {
    notifier->NotifyGroupInboxDurable(batch, result);
  };
  intake.localNodeID = rt->identity_.NodeID();
  intake.localServerPub = rt->identity_.ServerPub();
  rt->inboxIntake_ = std::make_shared<GroupInboxIntake>(std::move(intake));
  rt->operationResults_ = std::make_shared<ClientOperationResultStore>(o.db);
  rt->forwardedShares_ = std::make_shared<ForwardedShareStore>(o.db);
  rt->servicePriv_ = o.serverPriv;
  rt->meshRuntime_ = o.meshRuntime;
  rt->direct_ = o.wiring.direct;
  rt->catalog_ = o.wiring.catalog;
  rt->meshMaxHops_ = o.wiring.maxHops;

  // Mesh wiring: fixed from the advertisement of this moment.
  if (o.meshWired && rt->relaySets_) QEL_CHECK(rt->WireMesh(o));
  // An unwired runtime is still returned: its stores work, its dispatchers are null, and Start
  // does nothing.
  return rt;
}

// Create calls this last, when all stores are in place. The dispatchers and the ingress are built
// as locals and stored in members once all three have succeeded. An error from any step makes
// Create fail and drop the half-built runtime.
base::Status GroupV2Runtime::WireMesh(const Options& o) {
  const GroupV2MeshWiring& w = o.wiring;
  // Without a key-encryption key this relay serves no Inbox role at all.
  const bool inboxRole = o.groupInbox && o.transportKEK.has_value();
  const std::string& nodeID = identity_.NodeID();

  // One resolver serves the settlement dispatcher, the Home dispatcher and the ingress, so all
  // three find a relay's advertisement in the same way.
  auto resolver = std::make_shared<GroupSettlementAdvertisementResolver>(
      std::make_shared<mesh::outbox::CatalogAdvertisementResolver>(w.catalog), w.lookup);
  auto client = GroupDirectClient(w.direct);

  GroupSettlementDispatcherOptions settle;
  settle.clock = clock_;
  settle.localNodeID = nodeID;
  settle.localServerPub = identity_.ServerPub();
  settle.localApplier = settlements_;
  auto settlementDispatcher = QEL_TRY(
      GroupSettlementDispatcher::Create(GroupInboxSettlementOutbox(inbox_), resolver, client, std::move(settle)),
      "initialize Group settlement dispatcher");

  GroupHomeDeliveryDispatcherOptions deliver;
  deliver.clock = clock_;
  deliver.advertisementPolicy = w.advertisementPolicy;
  if (w.refresher) deliver.routeRefresh = groupRouteRefresher(w.refresher);
  // Outside the Inbox role these fields stay unset, and the dispatcher gets no shortcut into a
  // local Inbox.
  if (inboxRole) {
    deliver.localNodeID = nodeID;
    deliver.localServerPub = identity_.ServerPub();
    deliver.localDeliveryRoutes = records_;
    // Through the Inbox's one door, which checks the routes and tells the
    // recipients itself.
    deliver.localInbox = std::make_shared<OwnHomeIntake>(inboxIntake_, GroupInboxSender{nodeID, identity_.ServerPub()});
  }
  auto identityClient =
      mesh::transport::relayIdentityVerifier(mesh::RelayIdentityClient(w.advertisementPolicy, kIdentityFetchTimeout));
  auto homeDispatcher = QEL_TRY(GroupHomeDeliveryDispatcher::Create(groupHomeDeliveryOutbox(homeDeliveries_), resolver,
                                                                    identityClient, client, std::move(deliver)),
                                "initialize Group Home delivery dispatcher");

  GroupIngressServiceOptions in;
  in.outbox = w.outbox;
  in.results = std::make_shared<SqlGroupIngressResultRepository>(o.db, clock_);
  in.relaySets = std::make_shared<GroupIngressResolverRelaySets>(relaySets_);
  in.advertisements = resolver;
  in.client = std::make_shared<GroupIngressDirectPeer>(w.direct);
  if (auto refresher = w.refresher) {
    // Captures its own copy of the pointer. A reference to w would dangle, since w refers to the
    // options that end with Create.
    in.routeRefresh = [refresher](const base::Context& ctx, std::string_view recordType, std::string_view key,
                                  MeshTime now) { return refresher->Refresh(ctx, recordType, key, now); };
  }
  in.credentials = std::make_shared<GroupIngressStoreCredentials>(credentials_);
  in.applications = std::make_shared<GroupIngressLocalHome>(homeIntake_);
  in.memberHomes = memberHomes_;
  in.routeValidation.endpointPolicy = endpointPolicy_;
  in.localNodeID = nodeID;
  in.localServerPub = identity_.ServerPub();
  in.now = clock_;
  auto ingress = QEL_TRY(GroupIngressService::Create(std::move(in)), "initialize Group ingress");

  // Agrees with the writable flag given to the Home intake: WireMesh runs just where the mesh is
  // wired and relaySets_ is set, which leaves groupHome to decide. Change both conditions
  // together.
  homeWritesEnabled_ = o.groupHome;
  keyPublicationEnabled_ = inboxRole;
  routeReplicator_ = o.replicator;
  // Has to be set before the lease manager is built below, because HomeOnlyRelaySets takes a copy
  // of it.
  if (o.localDurable) localDurable_ = *o.localDurable;
  routeQueue_ = o.replicationQueue;
  if (!nodeID.empty()) {
    std::shared_ptr<mesh::dht::DHTReplicationExecutor> leased;
    // The real replicator is not passed on. Its presence decides whether leases get an executor at
    // all, and that executor reports the local copy.
    if (routeReplicator_) leased = std::make_shared<HomeOnlyRelaySets>(localDurable_);
    leases_ = std::make_shared<GroupRelayLeaseManager>(records_, relaySets_, std::move(leased), identity_,
                                                       o.endpointPolicy, clock_);
  }
  ingress_ = std::move(ingress);
  homeDispatcher_ = std::move(homeDispatcher);
  meshWired_ = true;
  settlementDispatcher_ = std::move(settlementDispatcher);
  // Weak: each dispatcher holds the store whose commit hook wakes it.
  wakes_->home = homeDispatcher_;
  wakes_->settlements = settlementDispatcher_;

  // Group transit: a Group peer call whose target cannot be reached goes
  // over at most 8 relays instead.
  if (w.transitRouting && w.direct && w.catalog) {
    // A wired limit of 0 becomes 32 and a limit of 5 stays 5. The forwarder takes this value as it
    // is, while the fallback below takes the smaller of it and kMaxGroupTransitHops.
    const int64_t maxHops = w.maxHops < 1 ? kDefaultMeshMaxHops : w.maxHops;
    BoundedGroupTransitForwarderOptions t;
    t.now = clock_;
    t.maxHops = maxHops;
    groupTransit_ =
        QEL_TRY(BoundedGroupTransitForwarder::Create(
                    nodeID, w.transitRouting, std::make_shared<mesh::outbox::CatalogAdvertisementResolver>(w.catalog),
                    w.transitPoster ? w.transitPoster : std::make_shared<WeakDirectPoster>(w.direct), std::move(t)),
                "initialize Group transit forwarder");
    // Gets its own copy of the signing identity, since the direct client holds the fallback and
    // must not be left pointing into the runtime.
    auto fallback = QEL_TRY(GroupTransitAuthenticatedJSONFallback::Create(
                                std::make_shared<const unsea::SigningIdentity>(identity_), groupTransit_,
                                maxHops <= kMaxGroupTransitHops ? maxHops : kMaxGroupTransitHops, clock_),
                            "initialize Group transit fallback");
    // Done once the forwarder and fallback are complete, as the client may use the fallback from
    // here on. The client is remembered next so that the destructor can take the fallback off
    // again.
    w.direct->SetAuthenticatedJSONFallback(std::move(fallback));
    transitClient_ = w.direct;
    transitGuard_ = w.transitGuard ? w.transitGuard : mesh::outbox::MeshTransitGuard::Create({}, clock_);
  }
  return base::Ok();
}

// Returns an empty function when there is no dispatcher to tell, so the caller must test it before
// calling.
std::function<void(const mesh::RelayAdvertisement&)> GroupV2Runtime::PeerReachableObserver() const {
  if (!homeDispatcher_ && !settlementDispatcher_) return nullptr;
  // Weak: the observer lives on in the direct client after the runtime.
  return [home = std::weak_ptr(homeDispatcher_),
          settle = std::weak_ptr(settlementDispatcher_)](const mesh::RelayAdvertisement& ad) {
    // One deadline covers both steps: if the Home dispatcher takes 0.7 s, the settlement
    // dispatcher has about 0.3 s left. This bounds the delay put on the calling thread.
    const base::Context ctx = base::Context::Background().WithTimeout(kPeerReachableStepTimeout);
    if (auto d = home.lock()) d->OnPeerReachable(ctx, ad.nodeId);
    if (auto d = settle.lock()) d->OnPeerReachable(ctx, ad.nodeId);
  };
}

GroupV2Runtime::~GroupV2Runtime() {
  // Has to come before the join, since the dispatchers run until their context ends. The tasks use
  // this object, so they must be finished before its members are destroyed.
  if (running_) running_->Cancel();
  tasks_.clear();  // joins
  // The direct client is shared and may outlive the runtime, so it must not keep the fallback
  // built here.
  if (transitClient_) transitClient_->SetAuthenticatedJSONFallback(nullptr);
}

// A second call changes nothing. running_ is not reset by Close either, so a closed runtime cannot
// be started again.
base::Status GroupV2Runtime::Start() {
  std::lock_guard lock(runMu_);
  if (running_ || (!homeDispatcher_ && !settlementDispatcher_)) return base::Ok();
  running_ = base::Context::Background().WithCancel();
  auto run = [this](const char* name, auto dispatcher) {
    // Counted before the task exists, and under the lock that Start holds throughout. A task that
    // ends at once blocks on that lock, so the count cannot drop to 0 between two launches.
    ++runningTasks_;
    // The task holds its own copies of the dispatcher pointer and the context, so both last as
    // long as Run does.
    tasks_.emplace_back([this, name, dispatcher, ctx = *running_] {
      base::Status st = dispatcher->Run(ctx);
      // Cancellation is the normal way to stop and is not logged; any other error is.
      if (!st && !base::Is(st.error(), base::ErrCanceled)) base::Logf("{} stopped: {}", name, st.error().Text());
      std::lock_guard lock(runMu_);
      if (--runningTasks_ == 0) runDone_.notify_all();
    });
  };
  if (homeDispatcher_) run("Group Home delivery dispatcher", homeDispatcher_);
  if (settlementDispatcher_) run("Group settlement dispatcher", settlementDispatcher_);
  // Wakes the messages that wait for their group's delivery; without it
  // they wait out their bound.
  struct LagWatch {
    // Gives the intake the Run(ctx) shape that the launcher above expects, and keeps it alive
    // while the watch runs. With both dispatchers present the count reaches 3.
    std::shared_ptr<GroupHomeIntake> intake;
    base::Status Run(const base::Context& ctx) const { return intake->RunLagWatch(ctx); }
  };
  if (homeIntake_) run("Group Home intake lag watch", std::make_shared<LagWatch>(LagWatch{homeIntake_}));
  return base::Ok();
}

// Cancels the tasks and waits until the count is 0 or ctx ends. In the latter case it returns the
// error of ctx while tasks may still be stopping; the destructor joins them. Closing a runtime
// that was not started succeeds at once, and calling it again just waits again.
base::Status GroupV2Runtime::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(runMu_);
    if (!running_) return base::Ok();
    running_->Cancel();
  }
  // Registered unlocked: an ended ctx calls it at once.
  base::CancelRegistration reg = ctx.OnCancel([this] {
    // Taking the lock closes a gap: without it the notice could fall between the waiter's look at
    // ctx and its wait, and be lost.
    std::lock_guard lock(runMu_);
    runDone_.notify_all();
  });
  // Declared after reg and so released before it, which lets a callback still blocked on runMu_
  // finish while reg is taken down.
  std::unique_lock lock(runMu_);
  // The count comes first, so if the tasks are done the result is success even when ctx has ended
  // too. A spurious wake just goes round again.
  while (runningTasks_ > 0) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // A context with a deadline limits the wait itself. One without relies on the cancel callback
    // above to end it.
    if (auto left = ctx.Remaining()) {
      runDone_.wait_for(lock, *left);
    } else {
      runDone_.wait(lock);
    }
  }
  return base::Ok();
}

MeshTime GroupV2Runtime::CurrentTime() const {
  const auto& clock = clock_ ? clock_ : base::DefaultClock();
  return mesh::FromUnixMilli(clock->NowMillis());
}

// Stores a group's relay set, confirms what was stored and reports this relay's copy as its
// replication. Failure is told through out.err, while the outcome keeps what was learned up to
// then; an error after the write does not undo the write.
GroupRelaySetPublicationOutcome GroupV2Runtime::PublishGroupRelaySet(const base::Context& ctx,
                                                                     std::string_view ownerPub,
                                                                     std::optional<uint64_t> expectedVersion,
                                                                     MeshTime now,
                                                                     const mesh::dht::GroupRelaySetRecord& set) {
  GroupRelaySetPublicationOutcome out;
  // Moves the outcome out, so it may be used just as a return value.
  auto fail = [&out](Error err) {
    out.err = std::move(err);
    return std::move(out);
  };
  if (!records_) return fail(ErrGroupRouteRecordStoreUnavailable);
  // A default time means "now", read once so that validation and read-back share the same moment.
  if (now == MeshTime{}) now = CurrentTime();

  mesh::dht::DHTRecordPutOptions put;
  put.expectedVersion = expectedVersion;
  put.validation = ValidationAt(now, endpointPolicy_);
  auto written = records_->PutGroupRelaySetWithLeaseState(ctx, set, ownerPub, std::nullopt, put);
  if (!written) return fail(written.error());
  // Kept before the disposition is judged, so a caller that gets a conflict can still see what the
  // store answered.
  out.publication.write = *written;
  switch (written->disposition) {
    case DHTRecordWriteDisposition::kInserted:
    case DHTRecordWriteDisposition::kUpdated:
    // Publishing the same set again is a success and goes through the same read-back as a first
    // write.
    case DHTRecordWriteDisposition::kDuplicate: break;
    default: return fail(ErrGroupRelayRouteConflict);
  }
  auto key = mesh::dht::GroupRelaySetKey(set.groupId);
  if (!key) return fail(key.error());
  auto stored = records_->Get(ctx, mesh::dht::kGroupRelaySetRecordType, *key, now);
  if (!stored) return fail(stored.error().Wrap("read durable Group V2 relay route for replication"));
  // Both hash and version must match what the write reported. If another writer put version 8 in
  // place after this one wrote 7, the call reports a mismatch and does not pass 8 off as its own.
  if (!stored->found || !stored->set.current || stored->set.current->valueHash != written->currentHash ||
      stored->set.current->version != written->currentVersion) {
    return fail(ErrDurableRelayRouteMismatch);
  }
  if (!routeReplicator_) return fail(ErrGroupRouteReplicationUnavailable);
  // The set stays at its Home (HomeOnlyRelaySets): this copy is its one.
  out.publication.replication = localDurable_;
  return out;
}

// Stores an owner's delivery route, confirms it, has the owner's waiting messages planned again,
// and then queues the record or replicates it on the spot. As above, an error can come after the
// route is already durable, so callers should read the publication along with out.err.
GroupDeliveryRoutePublicationOutcome GroupV2Runtime::PublishGroupDeliveryRoute(
    const base::Context& ctx, MeshTime now, const mesh::dht::GroupDeliveryRouteRecord& route) {
  GroupDeliveryRoutePublicationOutcome out;
  auto fail = [&out](Error err) {
    out.err = std::move(err);
    return std::move(out);
  };
  if (!records_) return fail(ErrGroupDeliveryRouteStoreUnavailable);
  if (now == MeshTime{}) now = CurrentTime();
  auto& pub = out.publication;
  auto key = mesh::dht::GroupDeliveryRouteKey(route.ownerPub);
  if (!key) return fail(key.error());

  mesh::dht::DHTRecordPutOptions put;
  put.validation = ValidationAt(now, endpointPolicy_);
  auto written = records_->PutGroupDeliveryRoute(ctx, route, put);
  // The key and time are filled in before the write is checked, so a refused write carries them
  // too. Success must be read from out.err.
  pub.routeKey = *key;
  pub.durableAt = mesh::UnixMilli(now);
  if (!written) return fail(written.error());
  pub.write = *written;
  switch (written->disposition) {
    // A stale route and a conflicting one get errors of their own here, where the relay set method
    // folds both into one.
    case DHTRecordWriteDisposition::kStale: return fail(ErrGroupDeliveryRouteStale);
    case DHTRecordWriteDisposition::kConflict: return fail(ErrGroupDeliveryRouteEpochConflict);
    case DHTRecordWriteDisposition::kInserted:
    case DHTRecordWriteDisposition::kUpdated:
    case DHTRecordWriteDisposition::kDuplicate: break;
    default: return fail(ErrUnexpectedDeliveryRouteWrite);
  }
  auto stored = records_->Get(ctx, mesh::dht::kGroupDeliveryRouteRecordType, *key, now);
  if (!stored) return fail(stored.error().Wrap("read durable Group V2 delivery route for replication"));
  // The version is compared with the epoch of the submitted route, since the epoch serves as the
  // record's version. A newer route stored in the meantime ends here as a mismatch.
  if (!stored->found || !stored->set.current || stored->set.current->version != route.routeEpoch ||
      stored->set.current->valueHash != written->currentHash) {
    return fail(ErrDurableDeliveryRouteMismatch);
  }
  const mesh::dht::DHTRecord record = *stored->set.current;
  pub.recordHash = record.valueHash;
  // A new route may reach recipients the Home could not: plan the owner's
  // pending messages again now, whatever the replication's outcome.
  if (written->disposition != DHTRecordWriteDisposition::kDuplicate && homeDeliveries_) {
    // The store wakes the Home delivery dispatcher once it has committed.
    if (auto st = homeDeliveries_->ScheduleOwnerPlanningNow(ctx, route.ownerPub, now); !st) {
      // Just logged, because the route itself is stored and its replication should still go ahead.
      base::Logf("Group Home route recovery scheduling failed: {}", st.error().Text());
    }
  }
  if (!routeReplicator_) return fail(ErrGroupDeliveryRouteReplicationUnavailable);
  // With a queue, success means that the record is queued and the reported result is the local
  // copy. Without one, the call below waits for the replication itself.
  if (routeQueue_) {
    if (auto st = routeQueue_->Enqueue(ctx, record, now); !st) {
      return fail(
          WrapNamed(ErrGroupDeliveryRouteReplicationUnavailable, "enqueue durable route: " + st.error().Text()));
    }
    pub.replication = localDurable_;
    // Queued, but no relay takes more of this relay's records now: say so
    // rather than promise copies that cannot be made.
    if (routeReplicator_->StorageRefused(now)) {
      // The record has been queued by now and is not withdrawn, so this error speaks of the copies
      // that cannot be made at present.
      return fail(WrapNamed(ErrGroupDeliveryRouteReplicationUnavailable,
                            "the relays that would keep it hold no more of this relay's records"));
    }
    return out;
  }
  auto replicated = routeReplicator_->Replicate(ctx, record, true, now);
  // Set before the checks, so a failed outcome still shows how many relays acknowledged.
  pub.replication = replicated.result;
  if (replicated.err) return fail(WrapNamed(ErrGroupDeliveryRouteReplicationUnavailable, replicated.err->Text()));
  // A replication can end without an error and still fall short: with a quorum of 2 and one
  // acknowledgement, the publication is reported as failed though the local copy stands.
  if (!replicated.result.quorumMet) return fail(ErrGroupDeliveryRouteReplicationUnavailable);
  return out;
}

}  // namespace qel::groupv2
