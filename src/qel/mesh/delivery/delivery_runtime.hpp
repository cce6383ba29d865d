#pragma once

// The composition of envelope delivery on a relay that advertises mesh
// routing: the destination delivery service and its repository, the SQL
// outbox, the direct-message and friend-control destination adapters, the
// route-aware resolver and the direct deliverer, and on a relay that also
// offers forwarding the bounded multi-hop forwarder and the direct-first
// deliverer; then the outbox dispatcher and two outbox workers (rows
// already attempted, and rows never attempted). It decides nothing about
// envelopes: it fixes which component talks to which.
//
// It also provides the observer of every successful call the relay's direct
// client makes to another relay, which the hub installs on the transport
// component: the relay's back-off is cleared (and its waiting outbox rows
// brought forward when it had one), its advertisement is written into the
// catalog when the catalog lacks it or holds an older one, and it is added
// to the DHT routing table as healthy.
//
// The DHT runtime is built by the DHT component and the direct client by the
// transport component before this runtime; the hub stops the DHT with its
// own step.

#include <functional>
#include <memory>
#include <string>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"
#include "qel/mesh/delivery/mailbox_routing.hpp"
#include "qel/mesh/delivery/outbox_dispatcher.hpp"
#include "qel/mesh/dht/dht_component.hpp"
#include "qel/mesh/outbox/multihop_forwarder.hpp"
#include "qel/mesh/outbox/outbox_worker.hpp"
#include "qel/mesh/outbox/outbox_worker_set.hpp"
#include "qel/mesh/outbox/transit_guard.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"
#include "qel/messaging/messaging_component.hpp"

namespace qel::mesh::delivery {

inline constexpr std::string_view kAuthenticatedPeerCatalogSource = "authenticated-peer";
inline constexpr std::chrono::seconds kPeerSuccessStepTimeout{1};
// Per worker. With the pacer a relay that does not answer holds one of
// them, so a few silent relays and slow route jobs leave room for the rest.
inline constexpr int kOutboxWorkerConcurrency = 4;

struct MeshDeliveryRuntimeOptions {
  Runtime mesh;
  std::shared_ptr<base::pg::Pool> db;
  std::string serverPub;  // this relay's service key pair
  std::string serverPriv;
  config::Config meshConfig;  // MaxHops and the outbox quota
  std::shared_ptr<CatalogStore> catalog;
  std::shared_ptr<transport::MeshPeerBackoffTracker> peerHealth;
  dht::DHTComponent* dht = nullptr;                 // the record store and the DHT runtime
  std::shared_ptr<transport::DirectClient> direct;  // the relay's one
  const messaging::MessagingComponent* messaging = nullptr;
  const MeshFriendControlStore* friendControls = nullptr;
  // Told every reached relay's advertisement after the runtime's own steps.
  std::function<void(const RelayAdvertisement&)> peerObserver;
  std::shared_ptr<const base::Clock> clock;  // null: the process clock
};

class MeshDeliveryRuntime {
 public:
  // newMeshDeliveryRuntime: null and no error without a mesh runtime or
  // when this relay does not advertise mesh routing.
  static base::Result<std::unique_ptr<MeshDeliveryRuntime>> Create(MeshDeliveryRuntimeOptions options);
  ~MeshDeliveryRuntime();
  MeshDeliveryRuntime(const MeshDeliveryRuntime&) = delete;
  MeshDeliveryRuntime& operator=(const MeshDeliveryRuntime&) = delete;

  // Runs both workers once.
  void Start();
  // Stops both workers and waits for them, or ctx's error first; then
  // closes idle connections.
  base::Status Close(const base::Context& ctx);

  // The observer of successful relay calls.
  void OnPeerSuccess(const RelayAdvertisement& advertisement) const;
  // The same observer for the direct client, which may call it after the
  // runtime is gone: from then on it only clears the relay's back-off.
  std::function<void(const RelayAdvertisement&)> PeerSuccessObserver() const;

  // What the observer updates; shared with the direct client's callback,
  // which may still be running while the runtime goes.
  struct PeerSuccessState {
    std::shared_ptr<transport::MeshPeerBackoffTracker> peerHealth;
    std::shared_ptr<outbox::SQLOutboxRepository> outbox;
    std::shared_ptr<outbox::OutboxTargetPacer> pacer;  // the outbox workers' view of target relays
    std::shared_ptr<CatalogStore> catalog;
    std::shared_ptr<dht::RoutingTable> routing;  // absent without a DHT
    base::http::EndpointPolicy policy;
    std::function<void(const RelayAdvertisement&)> next;
    std::shared_ptr<const base::Clock> clock;
    void Observe(const RelayAdvertisement& advertisement) const;
  };

  const std::shared_ptr<const MailboxRouting>& routing() const { return routing_; }
  const std::shared_ptr<outbox::SQLOutboxRepository>& outbox() const { return outbox_; }
  const std::shared_ptr<transport::DirectClient>& direct() const { return direct_; }
  // With mesh forwarding.
  const std::shared_ptr<outbox::BoundedMultihopForwarder>& multihop() const { return multihop_; }
  // With multihop or profile provision; mesh and Group transit share it.
  const std::shared_ptr<outbox::MeshTransitGuard>& transit() const { return transit_; }
  const std::shared_ptr<MeshOutboxDispatcher>& dispatcher() const { return dispatcher_; }
  const std::shared_ptr<outbox::OutboxWorker>& worker() const { return worker_; }
  const std::shared_ptr<outbox::OutboxWorker>& firstAttempts() const { return firstAttempts_; }

 private:
  MeshDeliveryRuntime() = default;

  std::shared_ptr<PeerSuccessState> peerSuccess_;

  std::shared_ptr<DestinationDeliveryService> destination_;
  std::shared_ptr<outbox::SQLOutboxRepository> outbox_;
  std::shared_ptr<transport::DirectClient> direct_;
  std::shared_ptr<outbox::BoundedMultihopForwarder> multihop_;
  std::shared_ptr<outbox::MeshTransitGuard> transit_;
  std::shared_ptr<const MailboxRouting> routing_;
  RelayIdentityClient identity_;
  std::shared_ptr<MeshOutboxDispatcher> dispatcher_;
  std::shared_ptr<outbox::OutboxWorker> worker_;
  std::shared_ptr<outbox::OutboxWorker> firstAttempts_;
  std::unique_ptr<outbox::OutboxWorkerSet> running_;  // both workers, once started
  bool started_ = false;
};

}  // namespace qel::mesh::delivery
