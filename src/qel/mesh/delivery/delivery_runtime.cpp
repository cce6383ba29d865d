/*
 * Builds the envelope delivery graph in one pass, then starts and stops the two outbox workers
 * that drive it. Create wires bottom up: repositories and destination service, the state behind
 * the peer-success observer, route readers and resolver, deliverers, mailbox routing, and last the
 * dispatcher both workers share. Nothing delivers until Start, and Close stops the workers before
 * it drops idle connections. The observer's state is a separate shared object, so a callback from
 * the direct client can outlive the runtime; it shares the pacer with the workers, so a successful
 * call to a relay also reaches their view of it.
 */
#include "qel/mesh/delivery/delivery_runtime.hpp"

#include <utility>

#include "qel/base/log.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/delivery/friend_control_destination.hpp"
#include "qel/mesh/delivery/sql_destination_repository.hpp"
#include "qel/mesh/outbox/advertisement_resolver.hpp"
#include "qel/mesh/outbox/direct_deliverer.hpp"
#include "qel/mesh/outbox/direct_first_deliverer.hpp"
#include "qel/mesh/outbox/route_aware_resolver.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr std::chrono::seconds kIdentityClientTimeout{10};
constexpr size_t kWorkerNodeIDChars = 12;

// Values outside 1 to 32 become 32, so an unset 0 gives the widest limit, not none: 0 and 40 both
// yield 32, while 5 stays 5.
int64_t HopCeiling(int64_t configured) { return configured < 1 || configured > 32 ? 32 : configured; }

}  // namespace

void MeshDeliveryRuntime::PeerSuccessState::Observe(const RelayAdvertisement& ad) const {
  // Every failure here is swallowed: the call that reached the relay has
  // succeeded whatever becomes of these updates.
  if (pacer) pacer->Reachable(ad.nodeId);
  // RecordSuccess runs whenever a tracker is present, even without an outbox; its result only
  // decides whether waiting rows are brought forward. That update gets its own timeout, apart from
  // the catalog steps below.
  if (peerHealth && peerHealth->RecordSuccess(ad.nodeId, ad.seq) && outbox) {
    // The relay is reachable again: its waiting rows need not sit out their
    // back-off.
    (void)outbox->RetryReachableTarget(Context::Background().WithTimeout(kPeerSuccessStepTimeout), ad.nodeId);
  }
  // Without a DHT routing table the catalog is left alone too, since both updates sit in this one
  // branch.
  if (routing && catalog) {
    auto hash = CatalogRecordHash(ad);
    if (hash) {
      const MeshTime now = FromUnixMilli(clock->NowMillis());
      // One deadline covers the lookup, the write and the second lookup together, which bounds how
      // long they can hold up the call that reported the success.
      const Context ctx = Context::Background().WithTimeout(kPeerSuccessStepTimeout);
      auto held = catalog->GetValid(ctx, ad.nodeId, now);
      // A failed lookup skips the write. With sequence 5 arriving, a held 4 or no entry leads to a
      // write, a held 6 does not, and a held 5 does only when its record hash differs.
      if (held && (!*held || (*held)->advertisement.seq < ad.seq ||
                   ((*held)->advertisement.seq == ad.seq && (*held)->recordHash != *hash))) {
        AdvertisementValidationOptions options;
        options.now = now;
        options.endpointPolicy = policy;
        if (catalog->UpsertAdvertisement(ctx, ad, kAuthenticatedPeerCatalogSource, options, now)) {
          // Read back instead of assuming the write won: the check below must see what the catalog
          // really holds. If the write fails, the earlier lookup stands and its mismatch keeps the
          // peer out of the routing table.
          held = catalog->GetValid(ctx, ad.nodeId, now);
        }
      }
      // Only what the catalog holds as this very advertisement enters the
      // routing table.
      if (held && *held && (*held)->advertisement.seq == ad.seq && (*held)->recordHash == *hash) {
        (void)routing->AddAt(dht::RoutingPeer{ad.nodeId, *hash, ad.seq, ad.expiresAt, UnixMilli(now), true, ""}, now);
      }
    }
  }
  // Runs whatever became of the steps above, and without their timeout.
  if (next) next(ad);
}

void MeshDeliveryRuntime::OnPeerSuccess(const RelayAdvertisement& advertisement) const {
  if (peerSuccess_) peerSuccess_->Observe(advertisement);
}

std::function<void(const RelayAdvertisement&)> MeshDeliveryRuntime::PeerSuccessObserver() const {
  // Copied out as a strong reference so that the back-off can still be cleared once the observer
  // state is gone.
  std::shared_ptr<transport::MeshPeerBackoffTracker> health = peerSuccess_ ? peerSuccess_->peerHealth : nullptr;
  // Holding the state weakly lets its outbox, pacer and catalog references go with the runtime. A
  // successful lock keeps them alive until that one Observe returns, even if the runtime is
  // destroyed meanwhile.
  return [state = std::weak_ptr(peerSuccess_), health](const RelayAdvertisement& ad) {
    if (auto observer = state.lock()) {
      observer->Observe(ad);
    } else if (health) {
      health->RecordSuccess(ad.nodeId, ad.seq);
    }
  };
}

Result<std::unique_ptr<MeshDeliveryRuntime>> MeshDeliveryRuntime::Create(MeshDeliveryRuntimeOptions o) {
  // A null pointer here is a success, so callers must test the pointer as well as the result.
  if (!o.mesh) return std::unique_ptr<MeshDeliveryRuntime>();
  if (!o.mesh.Advertisement().capabilities.meshRouting) return std::unique_ptr<MeshDeliveryRuntime>();
  const auto clock = o.clock ? o.clock : base::DefaultClock();
  unsea::SigningIdentity identity =
      QEL_TRY(unsea::SigningIdentity::Create(o.serverPub, o.serverPriv), "initialize mesh delivery identity");
  // Later steps use the component and its record store without checking again. Its runtime, by
  // contrast, may be null and is tested where it is needed.
  if (o.dht == nullptr || !o.dht->records()) {
    return Fail(Error(db::ErrDBNotInitialized).Wrap("initialize mesh record store"));
  }
  if (!o.db) return Fail(Error(db::ErrDBNotInitialized).Wrap("initialize mesh destination repository"));
  auto repository = QEL_TRY(SQLDestinationDeliveryRepository::Create(o.db), "initialize mesh destination repository");

  if (!o.direct) return Fail(Error("initialize mesh direct client: the relay has none"));

  std::unique_ptr<MeshDeliveryRuntime> rt(new MeshDeliveryRuntime());
  rt->destination_ =
      QEL_TRY(DestinationDeliveryService::Create(repository, identity, clock), "initialize mesh destination delivery");
  outbox::OutboxRuntimeOptions outboxOptions;
  outboxOptions.quota = o.meshConfig.outboxQuota;
  rt->outbox_ = QEL_TRY(outbox::SQLOutboxRepository::Create(o.db, outboxOptions), "initialize mesh ingress outbox");

  // Stays null without messaging, and the mailbox routing is then built with no direct-message
  // destination.
  std::shared_ptr<MeshMailboxDestination> dm;
  if (o.messaging != nullptr) {
    dm = std::make_shared<MeshDMDestinationAdapter>(o.db, o.messaging->Dms(), o.messaging->Events(),
                                                    o.messaging->pushOutbox());
  }
  auto friends = std::make_shared<MeshFriendControlDestinationAdapter>(o.friendControls);

  dht::MeshDHTRuntime* dhtRuntime = o.dht->runtime();

  // The observer's components. Both workers share one view of the target relays: a relay that does not
  // answer holds one of their slots at most, and each relay is sent no more
  // than the budget a receiver grants one peer.
  outbox::OutboxTargetPacerOptions pacing;
  pacing.clock = clock;
  pacing.peerBackoff = o.peerHealth;
  auto pacer = std::make_shared<outbox::OutboxTargetPacer>(pacing);
  auto observer = std::make_shared<PeerSuccessState>();
  observer->peerHealth = o.peerHealth;
  observer->pacer = pacer;
  observer->outbox = rt->outbox_;
  observer->catalog = o.catalog;
  observer->routing = dhtRuntime ? dhtRuntime->routing() : nullptr;
  observer->policy = o.mesh.EndpointPolicy();
  observer->next = o.peerObserver;
  observer->clock = clock;
  rt->peerSuccess_ = observer;

  // The client is moved out of the options, so everything below must reach it through the runtime.
  rt->direct_ = std::move(o.direct);

  std::shared_ptr<MeshUserRouteReader> routeReader;
  std::shared_ptr<dht::DHTRecordReader> resolverRoutes;
  // Both readers come from the same source, so mailbox routing and advertisement lookup do not
  // work from different sets of routes. Without a DHT reader both fall back to the local record
  // store.
  if (dhtRuntime && dhtRuntime->reader()) {
    routeReader = std::make_shared<DhtUserRouteReader>(dhtRuntime->reader());
    resolverRoutes = dhtRuntime->reader();
  } else {
    routeReader = std::make_shared<StoreUserRouteReader>(o.dht->records());
    resolverRoutes = o.dht->records();
  }

  const base::http::EndpointPolicy policy = o.mesh.EndpointPolicy();
  rt->identity_ = RelayIdentityClient(policy, kIdentityClientTimeout);
  // The direct client's own connect bound, so an identity check of a silent
  // relay gives up as soon as a call to it would.
  rt->identity_.SetConnectTimeout(rt->direct_->connectTimeout());
  auto resolver = QEL_TRY(outbox::RouteAwareAdvertisementResolver::Create(
                              o.catalog, resolverRoutes, transport::relayIdentityVerifier(rt->identity_), policy, {},
                              {}, o.catalog, std::string(outbox::kRouteIdentityCatalogSource)),
                          "initialize mesh advertisement resolver");
  auto forwarder = std::make_shared<outbox::DirectClientEnvelopeForwarder>(rt->direct_);
  auto direct = std::make_shared<outbox::DirectOutboxDeliverer>();
  direct->resolver = resolver;
  direct->forwarder = forwarder;
  direct->now = clock;
  direct->maxHops = HopCeiling(o.meshConfig.maxHops);

  // Direct delivery alone unless forwarding is advertised, in which case the direct-first
  // deliverer wraps this same object. All of them get the same hop ceiling.
  std::shared_ptr<outbox::OutboxDeliverer> mailboxDeliverer = direct;
  if (o.mesh.Advertisement().capabilities.meshForwarding) {
    // Advertising forwarding without a routing table or a catalog fails the whole creation; it
    // does not fall back to direct delivery.
    if (!dhtRuntime || !dhtRuntime->routing() || !o.catalog) {
      return Fail(Error("mesh multihop requires DHT routing and DiscoveryCatalog"));
    }
    outbox::BoundedMultihopForwarderOptions mo;
    mo.now = clock;
    mo.maxHops = HopCeiling(o.meshConfig.maxHops);
    rt->multihop_ = QEL_TRY(outbox::BoundedMultihopForwarder::Create(
                                identity.NodeID(), dhtRuntime->routing(),
                                std::make_shared<outbox::CatalogAdvertisementResolver>(o.catalog), forwarder, mo),
                            "initialize bounded multihop forwarder");
    // No Group V2 runtime is composed, so there is no Group transit
    // forwarder to build here yet.
    mailboxDeliverer = QEL_TRY(
        outbox::DirectFirstOutboxDeliverer::Create(direct, rt->multihop_, clock, HopCeiling(o.meshConfig.maxHops), {}),
        "initialize direct-first mesh deliverer");
  }

  if (rt->multihop_ || o.mesh.Advertisement().capabilities.profileProvider) {
    rt->transit_ = outbox::MeshTransitGuard::Create({}, clock);
  }
  // The outbox wakes both workers on every committed enqueue: each one
  // joins when it is created below.
  MailboxRouting::Options routing;
  routing.mesh = o.mesh;
  routing.routes = routeReader;
  routing.records = o.dht->records();
  routing.destination = rt->destination_;
  routing.dm = dm;
  routing.friends = friends;
  routing.outbox = rt->outbox_;
  routing.clock = clock;
  rt->routing_ = std::make_shared<const MailboxRouting>(std::move(routing));
  rt->dispatcher_ = std::make_shared<MeshOutboxDispatcher>(rt->routing_, mailboxDeliverer, clock);

  // A node ID beginning abcdef0123456789 gives "mesh-outbox:abcdef012345"; the second worker adds
  // ":initial", so the two IDs differ.
  const std::string name = "mesh-outbox:" + identity.NodeID().substr(0, kWorkerNodeIDChars);
  outbox::OutboxWorkerOptions retry;
  retry.workerID = name;
  retry.maxConcurrent = kOutboxWorkerConcurrency;
  retry.pacer = pacer;
  retry.onError = [](const Error& err) { base::Logf("mesh outbox delivery cycle failed: {}", err.Text()); };
  // False selects rows already attempted and true, below, those never attempted. With separate
  // workers, a backlog of retries cannot use up the slots for new envelopes.
  rt->worker_ = QEL_TRY(outbox::OutboxWorker::Create(rt->outbox_->ForAttempts(false), rt->dispatcher_, retry),
                        "initialize mesh outbox worker");
  // Copied after the concurrency and pacer are set, so this worker has the same limit but shares
  // the one pacer.
  outbox::OutboxWorkerOptions initial = retry;
  initial.workerID = name + ":initial";
  initial.onError = [](const Error& err) { base::Logf("mesh initial outbox delivery cycle failed: {}", err.Text()); };
  rt->firstAttempts_ = QEL_TRY(outbox::OutboxWorker::Create(rt->outbox_->ForAttempts(true), rt->dispatcher_, initial),
                               "initialize mesh initial outbox worker");
  return rt;
}

MeshDeliveryRuntime::~MeshDeliveryRuntime() = default;

void MeshDeliveryRuntime::Start() {
  // The flag is not reset by Close, so a later Start does nothing.
  if (started_ || !worker_) return;
  started_ = true;
  running_ = std::make_unique<outbox::OutboxWorkerSet>(
      std::vector<std::shared_ptr<outbox::OutboxWorker>>{worker_, firstAttempts_},
      [](const Error& err) { base::Logf("mesh outbox worker stopped: {}", err.Text()); });
  running_->Start();
}

// Workers stop first because their deliveries use the connections closed afterwards. An error from
// stopping them is held back until those are closed, then returned. If Start never ran, only the
// connections are closed.
Status MeshDeliveryRuntime::Close(const Context& ctx) {
  std::optional<Error> err;
  if (running_) {
    if (auto st = running_->Close(ctx); !st) err = st.error();
  }
  if (direct_) direct_->CloseIdleConnections();
  identity_.CloseIdleConnections();
  if (err) return Fail(*err);
  return base::Ok();
}

}  // namespace qel::mesh::delivery
