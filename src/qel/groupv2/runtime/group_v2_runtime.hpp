#pragma once

// The server's composition of Group V2: every Group V2 store over the
// server database, the two role switches fixed from this relay's own
// advertisement at construction, the Group V2 clock, and the two DHT
// publications (a group's relay set, kept at its Home only; a user's group
// delivery route, replicated). The runtime decides no group state; handlers
// reach the stores only through it.
//
// On a relay wired for mesh delivery it also holds the delivery machinery:
// the DHT replicator and queue, the relay lease manager, the submission
// ingress, the Home delivery dispatcher and the settlement dispatcher.
// Start runs the two dispatchers, and the Home intake's watch of its
// lagging groups, under one cancellable context; Close cancels it and waits
// for them within the caller's deadline.
//
// Inbox transport keys are sealed under a key-encryption key held outside
// the database. Without one the relay takes no Inbox role: the hub keeps
// groupInbox out of the advertisement, and the key store refuses to mint or
// open keys.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/control/authority_store.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/control/member_home_store.hpp"
#include "qel/groupv2/control/relay_lease_manager.hpp"
#include "qel/groupv2/control/relay_set_resolver.hpp"
#include "qel/groupv2/delivery/home_delivery_dispatcher.hpp"
#include "qel/groupv2/delivery/inbox_availability.hpp"
#include "qel/groupv2/delivery/settlement_dispatcher.hpp"
#include "qel/groupv2/forwarded_share_store.hpp"
#include "qel/groupv2/home/application_store.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/home_intake.hpp"
#include "qel/groupv2/home/home_settlement_intake.hpp"
#include "qel/groupv2/home/inbox_transport_key_store.hpp"
#include "qel/groupv2/inbox/inbox_intake.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/ingress/group_ingress_service.hpp"
#include "qel/groupv2/ingress/group_transit.hpp"
#include "qel/groupv2/membership/client_operation_results.hpp"
#include "qel/groupv2/membership/device_credential_revocation_store.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/groupv2/membership/key_package_store.hpp"
#include "qel/groupv2/membership/membership_store.hpp"
#include "qel/groupv2/membership/welcome_store.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/delivery/mailbox_route.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/dht/record_reader.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/replication_queue.hpp"
#include "qel/mesh/dht/replicator.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "qel/mesh/outbox/transit_guard.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/messaging/event_publisher.hpp"
#include "qel/messaging/push_outbox.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

// Failures of the two publications, compared by identity by their callers.
// The relay-set ones are the control plane's ErrGroupRelayRouteConflict and
// ErrGroupRouteReplicationUnavailable.
inline constexpr base::ErrorCode ErrGroupRouteRecordStoreUnavailable{"Group V2 route record store is unavailable"};
inline constexpr base::ErrorCode ErrDurableRelayRouteMismatch{
    "durable Group V2 relay route does not match the accepted publication"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteStoreUnavailable{"Group V2 delivery route store is unavailable"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteReplicationUnavailable{
    "Group V2 delivery route replication is unavailable"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteStale{"a newer Group V2 delivery route is already durable"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteEpochConflict{
    "the Group V2 delivery route epoch conflicts with durable state"};
inline constexpr base::ErrorCode ErrUnexpectedDeliveryRouteWrite{
    "unexpected Group V2 delivery route write disposition"};
inline constexpr base::ErrorCode ErrDurableDeliveryRouteMismatch{
    "durable Group V2 delivery route does not match the accepted publication"};

// publishGroupRelaySet: the publication as far as it got, and its failure.
struct GroupRelaySetPublicationOutcome {
  GroupRelaySetPublication publication;
  std::optional<base::Error> err;
};

struct GroupDeliveryRoutePublication {
  std::optional<mesh::dht::DHTRecordWriteResult> write;
  std::optional<mesh::dht::DHTReplicationResult> replication;
  std::string routeKey;
  std::string recordHash;  // of the durable record read back
  int64_t durableAt = 0;   // Unix ms
};

struct GroupDeliveryRoutePublicationOutcome {
  GroupDeliveryRoutePublication publication;
  std::optional<base::Error> err;
};

// What the delivery machinery is built over; all from the relay's mesh
// delivery runtime, its DHT runtime and its catalog.
struct GroupV2MeshWiring {
  std::shared_ptr<mesh::transport::DirectClient> direct;
  std::shared_ptr<mesh::CatalogStore> catalog;
  std::shared_ptr<mesh::dht::DHTNodeFinder> lookup;  // the DHT's iterative lookup; null: none
  // The DHT's read-through reader, whose Refresh the dispatcher and the
  // ingress use; null: routes are never refreshed.
  std::shared_ptr<mesh::dht::DHTBackedRecordReader> refresher;
  std::shared_ptr<mesh::outbox::OutboxEnqueuer> outbox;  // the delivery runtime's outbox
  base::http::EndpointPolicy advertisementPolicy;        // the mesh runtime's own
  // Group transit, on a relay that forwards: the DHT routing table and the
  // configured hop ceiling (below 1: 32).
  std::shared_ptr<mesh::dht::MultihopRoutingTable> transitRouting;
  int64_t maxHops = 0;
  // The relay's transit admission (shared with mesh forwarding); null: the
  // runtime keeps one of its own for Group transit.
  std::shared_ptr<mesh::outbox::MeshTransitGuard> transitGuard;
  // How transit reaches the next relay; null: the direct client.
  std::shared_ptr<GroupTransitJSONPoster> transitPoster;
};

class GroupV2Runtime final : public base::Component {
 public:
  struct Options {
    std::shared_ptr<base::pg::Pool> db;
    std::map<std::string, bool> features;  // flag id to enabled
    std::string serverPub;                 // the relay's service key pair
    std::string serverPriv;
    base::http::EndpointPolicy endpointPolicy;        // the server's copy
    std::shared_ptr<mesh::dht::RecordStore> records;  // null: one on db
    std::shared_ptr<AuthorityStore> authority;        // absent: no relay-set resolver
    // True when the mesh runtime, peer sessions, the delivery runtime with
    // its clients and the catalog exist and the own advertisement routes.
    bool meshWired = false;
    // True when the relay runs the mesh at all (its advertisement may not
    // route): client operations may run here.
    bool meshRuntime = false;
    bool groupHome = false;  // capabilities of the own advertisement
    bool groupInbox = false;
    // The DHT runtime's replication (mesh wiring only; either may be null).
    std::shared_ptr<mesh::dht::DHTReplicationExecutor> replicator;
    std::optional<mesh::dht::DHTReplicationResult> localDurable;  // the replicator's LocalDurableResult
    std::shared_ptr<mesh::dht::DHTReplicationQueue> replicationQueue;
    // The server's route reader (null: the record store serves).
    std::shared_ptr<mesh::delivery::MeshUserRouteReader> routeReader;
    // Seals the Inbox's transport private keys; none: no Inbox role.
    std::optional<GroupTransportKEK> transportKEK;
    // Read with meshWired; the direct client, the catalog and the hop
    // ceiling also without it, for client operations.
    GroupV2MeshWiring wiring;
    // The availability notification of an Inbox (either may be null).
    std::shared_ptr<messaging::EventPublisher> events;
    std::shared_ptr<messaging::PushOutbox> push;
    std::shared_ptr<const base::Clock> clock;  // null: the wall clock
    // What the Inbox keeps for other relays' Homes.
    GroupInboxBounds inboxBounds;
  };
  ~GroupV2Runtime() override;

  // Null with no error unless "group_v2_enabled" is on and there is a
  // database.
  static base::Result<std::unique_ptr<GroupV2Runtime>> Create(Options options);

  std::string_view Name() const override { return "stop Group V2 runtime"; }
  // Runs the dispatchers that exist, once; nothing without them.
  base::Status Start() override;
  // Cancels the dispatchers and waits for them, or ctx's error first.
  base::Status Close(const base::Context& ctx) override;

  // The Group V2 "now": UTC truncated to whole milliseconds.
  mesh::MeshTime CurrentTime() const;

  GroupRelaySetPublicationOutcome PublishGroupRelaySet(const base::Context& ctx, std::string_view ownerPub,
                                                       std::optional<uint64_t> expectedVersion, mesh::MeshTime now,
                                                       const mesh::dht::GroupRelaySetRecord& set);
  GroupDeliveryRoutePublicationOutcome PublishGroupDeliveryRoute(const base::Context& ctx, mesh::MeshTime now,
                                                                 const mesh::dht::GroupDeliveryRouteRecord& route);

  const std::string& LocalNodeID() const { return identity_.NodeID(); }
  const std::string& LocalServerPub() const { return identity_.ServerPub(); }
  const unsea::SigningIdentity& identity() const { return identity_; }
  bool homeWritesEnabled() const { return homeWritesEnabled_; }
  bool keyPublicationEnabled() const { return keyPublicationEnabled_; }
  const base::http::EndpointPolicy& endpointPolicy() const { return endpointPolicy_; }

  const std::shared_ptr<mesh::dht::RecordStore>& records() const { return records_; }
  const std::shared_ptr<mesh::dht::DHTReplicationExecutor>& routeReplicator() const { return routeReplicator_; }
  const std::shared_ptr<mesh::dht::DHTReplicationQueue>& routeReplicationQueue() const { return routeQueue_; }
  const std::shared_ptr<ControlStore>& controls() const { return controls_; }
  const std::shared_ptr<MembershipStore>& memberships() const { return memberships_; }
  const std::shared_ptr<KeyPackageStore>& keyPackages() const { return keyPackages_; }
  const std::shared_ptr<WelcomeStore>& welcomeStore() const { return welcomes_; }
  const std::shared_ptr<DeviceCredentialStore>& credentialStore() const { return credentials_; }
  const std::shared_ptr<DeviceCredentialRevocationStore>& revocations() const { return revocations_; }
  // Null on a relay without a group authority store: every resolution
  // then fails with ErrResolverNotInitialized (relaySetsResolve).
  const std::shared_ptr<GroupRelaySetResolver>& relaySets() const { return relaySets_; }
  // Each member's Home of a group at this relay (the client operations
  // that a Home answered renew it).
  const std::shared_ptr<GroupMemberHomeStore>& memberHomes() const { return memberHomes_; }
  const std::shared_ptr<GroupInboxStore>& inbox() const { return inbox_; }
  // The Inbox's device sync and acknowledgements: the same store, null on a
  // relay that takes no Inbox role (no transport key-encryption key).
  const std::shared_ptr<GroupInboxStore>& inboxLifecycle() const { return inboxLifecycle_; }
  const std::shared_ptr<mesh::delivery::MeshUserRouteReader>& deliveryRoutes() const { return deliveryRoutes_; }
  const std::shared_ptr<ApplicationStore>& applications() const { return applications_; }
  const std::shared_ptr<HomeDeliveryStore>& homeDeliveries() const { return homeDeliveries_; }
  // The one road of an application message into this Home (the submit
  // route, the transit Home target and this relay's ingress).
  const std::shared_ptr<GroupHomeIntake>& homeIntake() const { return homeIntake_; }
  // The one road of an Inbox's settlement into this Home (the settlements
  // route, the transit settlement target and this relay's own dispatcher).
  const std::shared_ptr<GroupHomeSettlementIntake>& homeSettlementIntake() const { return homeSettlementIntake_; }
  // This relay's own settlements into its Home: homeSettlementIntake, this
  // relay handing them over.
  const std::shared_ptr<GroupHomeSettlementApplier>& settlements() const { return settlements_; }
  const std::shared_ptr<GroupInboxTransportKeyStore>& transportKeys() const { return transportKeys_; }
  const std::shared_ptr<GroupInboxAvailabilityNotifier>& availability() const { return availability_; }
  // The one road of a delivery batch into this Inbox (the deliver route,
  // the transit Inbox target and the Home's local shortcut).
  const std::shared_ptr<GroupInboxIntake>& inboxIntake() const { return inboxIntake_; }
  // Mesh wiring only.
  const std::shared_ptr<GroupIngressService>& ingress() const { return ingress_; }
  const std::shared_ptr<GroupHomeDeliveryDispatcher>& homeDispatcher() const { return homeDispatcher_; }
  const std::shared_ptr<GroupSettlementDispatcher>& settlementDispatcher() const { return settlementDispatcher_; }
  // Told every relay a call of this relay reached (the mesh's observer of
  // successful calls): the dispatchers' rows waiting for a relay that was
  // out of reach come forward. Empty without mesh wiring.
  std::function<void(const mesh::RelayAdvertisement&)> PeerReachableObserver() const;
  // Mesh wiring on a relay that forwards: installed on the direct client.
  const std::shared_ptr<BoundedGroupTransitForwarder>& groupTransit() const { return groupTransit_; }
  // Admission of the Group transit this relay passes on; with groupTransit.
  const std::shared_ptr<mesh::outbox::MeshTransitGuard>& transitGuard() const { return transitGuard_; }
  // Mesh wiring with a node id only.
  const std::shared_ptr<GroupRelayLeaseManager>& relayLeaseManager() const { return leases_; }

  // Client operations: the answers of those run here, and what opens,
  // runs and forwards them (the direct client and the catalog are there
  // whenever the relay has a delivery runtime, wired for Group delivery or
  // not).
  const std::shared_ptr<ClientOperationResultStore>& operationResults() const { return operationResults_; }
  // What this relay's clients hold at other relays' Homes through the
  // operations it forwards for them (caller_share.hpp).
  const std::shared_ptr<ForwardedShareStore>& forwardedShares() const { return forwardedShares_; }
  bool meshWired() const { return meshWired_; }
  bool meshRuntime() const { return meshRuntime_; }
  const std::string& servicePrivateKey() const { return servicePriv_; }
  const std::shared_ptr<mesh::transport::DirectClient>& directClient() const { return direct_; }
  const std::shared_ptr<mesh::CatalogStore>& catalog() const { return catalog_; }
  int64_t meshMaxHops() const { return meshMaxHops_; }

 private:
  GroupV2Runtime() = default;
  base::Status WireMesh(const Options& o);

  std::shared_ptr<const base::Clock> clock_;
  unsea::SigningIdentity identity_;
  bool homeWritesEnabled_ = false;
  bool keyPublicationEnabled_ = false;
  base::http::EndpointPolicy endpointPolicy_;
  std::shared_ptr<mesh::dht::RecordStore> records_;
  std::shared_ptr<mesh::dht::DHTReplicationExecutor> routeReplicator_;
  mesh::dht::DHTReplicationResult localDurable_;
  std::shared_ptr<mesh::dht::DHTReplicationQueue> routeQueue_;
  std::shared_ptr<ControlStore> controls_;
  std::shared_ptr<MembershipStore> memberships_;
  std::shared_ptr<KeyPackageStore> keyPackages_;
  std::shared_ptr<WelcomeStore> welcomes_;
  std::shared_ptr<DeviceCredentialStore> credentials_;
  std::shared_ptr<DeviceCredentialRevocationStore> revocations_;
  std::shared_ptr<GroupRelaySetResolver> relaySets_;
  std::shared_ptr<GroupMemberHomeStore> memberHomes_;
  std::shared_ptr<GroupInboxStore> inbox_;
  std::shared_ptr<GroupInboxStore> inboxLifecycle_;
  std::shared_ptr<GroupRelayLeaseManager> leases_;
  std::shared_ptr<mesh::delivery::MeshUserRouteReader> deliveryRoutes_;
  std::shared_ptr<ApplicationStore> applications_;
  std::shared_ptr<HomeDeliveryStore> homeDeliveries_;
  std::shared_ptr<GroupHomeIntake> homeIntake_;
  std::shared_ptr<GroupHomeSettlementIntake> homeSettlementIntake_;
  std::shared_ptr<GroupHomeSettlementApplier> settlements_;
  std::shared_ptr<GroupInboxTransportKeyStore> transportKeys_;
  std::shared_ptr<GroupInboxAvailabilityNotifier> availability_;
  std::shared_ptr<GroupInboxIntake> inboxIntake_;
  std::shared_ptr<GroupIngressService> ingress_;
  std::shared_ptr<GroupHomeDeliveryDispatcher> homeDispatcher_;
  std::shared_ptr<GroupSettlementDispatcher> settlementDispatcher_;
  // What the stores built before the dispatchers wake after their commits.
  struct DispatcherWakes;
  std::shared_ptr<DispatcherWakes> wakes_;
  std::shared_ptr<BoundedGroupTransitForwarder> groupTransit_;
  std::shared_ptr<mesh::outbox::MeshTransitGuard> transitGuard_;
  std::shared_ptr<mesh::transport::DirectClient> transitClient_;  // where the fallback is installed
  std::shared_ptr<ClientOperationResultStore> operationResults_;
  std::shared_ptr<ForwardedShareStore> forwardedShares_;
  bool meshWired_ = false;
  bool meshRuntime_ = false;
  std::string servicePriv_;
  std::shared_ptr<mesh::transport::DirectClient> direct_;
  std::shared_ptr<mesh::CatalogStore> catalog_;
  int64_t meshMaxHops_ = 0;

  // The dispatchers' life: started once; done when every Run returned.
  std::mutex runMu_;
  std::condition_variable runDone_;
  std::optional<base::Context> running_;
  int runningTasks_ = 0;
  std::vector<std::jthread> tasks_;
};

}  // namespace qel::groupv2
