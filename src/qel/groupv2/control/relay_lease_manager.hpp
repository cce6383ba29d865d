#pragma once

// The Home's side of a group relay set's lease: reports a group's lease
// status, accepts the owner's lease credential for a set that names this
// relay as Home, signs a renewal that extends the set's validity, stores
// the set with its new lease state and replicates it. The periodic renewal
// pass (Run) exists but the server does not start it: renewals happen when
// the owner sends a credential.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/groupv2/control/relay_set_projection.hpp"
#include "qel/groupv2/control/relay_set_resolver.hpp"
#include "qel/mesh/dht/group_relay_lease.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/replicator.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr int64_t kLeaseRenewalReachMs = 7LL * 24 * 3600 * 1000;  // 7 days
inline constexpr int64_t kLeaseRenewalWindowMs = 48LL * 3600 * 1000;     // 48 hours
inline constexpr int kLeaseRenewalPage = 128;
inline constexpr std::chrono::seconds kLeaseRenewalInterval{60};

// The zero status (all empty, Active false): the group has no live set.
struct GroupRelayLeaseStatus {
  std::string recordHash;
  uint64_t relayEpoch = 0;
  std::string homeNodeID;
  int64_t effectiveValidUntil = 0;
  int64_t authorizationValidUntil = 0;
  // False once the set's validity, as live renewals extend it, has passed.
  bool active = false;
  bool operator==(const GroupRelayLeaseStatus&) const = default;
};

struct GroupRelaySetPublication {
  std::optional<mesh::dht::DHTRecordWriteResult> write;
  std::optional<mesh::dht::DHTReplicationResult> replication;
};

// What Authorize and renewAndPublish give: the status and publication
// together with an error; a set stored locally whose replication failed
// carries both a status and the replication error.
struct GroupRelayLeaseOutcome {
  GroupRelayLeaseStatus status;
  GroupRelaySetPublication publication;
  std::optional<base::Error> err;
};

class GroupRelayLeaseManager {
 public:
  // `replicator` may be null (a relay without a DHT runtime); a null clock
  // is the system clock.
  GroupRelayLeaseManager(std::shared_ptr<mesh::dht::RecordStore> records,
                         std::shared_ptr<GroupRelaySetResolver> resolver,
                         std::shared_ptr<mesh::dht::DHTReplicationExecutor> replicator, unsea::SigningIdentity identity,
                         base::http::EndpointPolicy endpointPolicy, std::shared_ptr<const base::Clock> now = nullptr);

  // A zero now is currentTime(). A failed read of the stored record comes
  // with the resolved status as the error's detail.
  base::Result<GroupRelayLeaseStatus> Status(const base::Context& ctx, std::string_view groupID, mesh::MeshTime now);
  // ownerPub is the group's current owner; expected is the Home head's
  // relay set.
  GroupRelayLeaseOutcome Authorize(const base::Context& ctx, std::string_view ownerPub,
                                   const mesh::dht::GroupRelaySetRecord& set,
                                   const mesh::dht::GroupRelayLeaseCredential& credential,
                                   const RelaySetProjection& expected, mesh::MeshTime now);
  GroupRelayLeaseOutcome RenewAndPublish(const base::Context& ctx, std::string_view ownerPub,
                                         const mesh::dht::GroupRelaySetRecord& set,
                                         const mesh::dht::GroupRelayLeaseCredential& credential, mesh::MeshTime now);

  // The renewal loop: a pass at once and then every 60 s until the context
  // ends; returns the context's error.
  base::Status Run(const base::Context& ctx);
  base::Status RenewBatch(const base::Context& ctx);
  base::Status RenewKey(const base::Context& ctx, std::string_view key, mesh::MeshTime now);

  mesh::MeshTime CurrentTime() const;

 private:
  mesh::MeshTime NowOr(mesh::MeshTime now) const;

  std::shared_ptr<mesh::dht::RecordStore> records_;
  std::shared_ptr<GroupRelaySetResolver> resolver_;
  std::shared_ptr<mesh::dht::DHTReplicationExecutor> replicator_;
  unsea::SigningIdentity identity_;
  base::http::EndpointPolicy endpointPolicy_;
  std::shared_ptr<const base::Clock> now_;
  std::mutex mu_;
  std::string scanAfter_;
};

// Among unrevoked proofs whose credential expires after nowMs, the one
// with the greatest maxValidUntil (the earlier on a tie).
std::optional<mesh::dht::GroupRelayLeaseCredential> NewestActiveGroupRelayCredential(
    const std::vector<mesh::dht::GroupRelayLeaseProof>& proofs, int64_t nowMs);

}  // namespace qel::groupv2
