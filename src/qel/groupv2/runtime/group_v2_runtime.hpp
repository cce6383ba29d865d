#pragma once

// The server's composition of Group V2: every Group V2 store over the
// server database, the two role switches fixed from this relay's own
// advertisement at construction, the Group V2 clock, and the two DHT
// publications (a group's relay set, a user's group delivery route). The
// runtime decides no group state; handlers reach the stores only through it.
//
// On a relay wired for mesh delivery it also holds the DHT replicator and
// queue and the relay lease manager. It runs no background work, so Start
// and Close have nothing to start or stop.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/control/authority_store.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/control/relay_lease_manager.hpp"
#include "qel/groupv2/control/relay_set_resolver.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/membership/device_credential_revocation_store.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/groupv2/membership/key_package_store.hpp"
#include "qel/groupv2/membership/membership_store.hpp"
#include "qel/groupv2/membership/welcome_store.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/replication_queue.hpp"
#include "qel/mesh/dht/replicator.hpp"
#include "qel/mesh/envelope.hpp"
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
struct groupRelaySetPublicationOutcome {
  groupRelaySetPublication Publication;
  std::optional<base::Error> Err;
};

struct groupDeliveryRoutePublication {
  std::optional<mesh::dht::DHTRecordWriteResult> Write;
  std::optional<mesh::dht::DHTReplicationResult> Replication;
  std::string RouteKey;
  std::string RecordHash;  // of the durable record read back
  int64_t DurableAt = 0;   // Unix ms
};

struct groupDeliveryRoutePublicationOutcome {
  groupDeliveryRoutePublication Publication;
  std::optional<base::Error> Err;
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
    bool groupHome = false;  // capabilities of the own advertisement
    bool groupInbox = false;
    // The DHT runtime's replication (mesh wiring only; either may be null).
    std::shared_ptr<mesh::dht::DHTReplicationExecutor> replicator;
    std::optional<mesh::dht::DHTReplicationResult> localDurable;  // the replicator's LocalDurableResult
    std::shared_ptr<mesh::dht::DHTReplicationQueue> replicationQueue;
    std::shared_ptr<const base::Clock> clock;  // null: the wall clock
  };

  // Null with no error unless "group_v2_enabled" is on and there is a
  // database.
  static base::Result<std::unique_ptr<GroupV2Runtime>> Create(Options options);

  std::string_view Name() const override { return "stop Group V2 runtime"; }

  // The Group V2 "now": UTC truncated to whole milliseconds.
  mesh::MeshTime currentTime() const;

  groupRelaySetPublicationOutcome publishGroupRelaySet(const base::Context& ctx, std::string_view ownerPub,
                                                       std::optional<uint64_t> expectedVersion, mesh::MeshTime now,
                                                       const mesh::dht::GroupRelaySetRecord& set);
  groupDeliveryRoutePublicationOutcome publishGroupDeliveryRoute(const base::Context& ctx, mesh::MeshTime now,
                                                                 const mesh::dht::GroupDeliveryRouteRecord& route);

  const std::string& localNodeID() const { return identity_.NodeID(); }
  const std::string& localServerPub() const { return identity_.ServerPub(); }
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
  const std::shared_ptr<GroupInboxStore>& inbox() const { return inbox_; }
  // Mesh wiring with a node id only.
  const std::shared_ptr<groupRelayLeaseManager>& relayLeaseManager() const { return leases_; }

 private:
  GroupV2Runtime() = default;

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
  std::shared_ptr<GroupInboxStore> inbox_;
  std::shared_ptr<groupRelayLeaseManager> leases_;
};

}  // namespace qel::groupv2
