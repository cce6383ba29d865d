#pragma once

// User identities in the mesh on a relay that is a mailbox and profile
// provider: publication of a user's signed profile document and signed
// relay route (route authority decides whether this relay may accept the
// route at all), and exact resolution of other users: the route from the
// local DHT record store or the network, the profile from the local store,
// the route's mailbox relays directly or a signed multi-hop profile query.
//
// Nothing runs in the background. Resolutions are bounded by 32 slots; a
// resolution waiting for a route from the network is woken at once when
// that route is published here. routeWaitMu guards the waiter map only and
// is never held while waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/replication_queue.hpp"
#include "qel/mesh/dht/replicator.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/identity/profile_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::mesh::identity {

// ---- named errors ----

inline constexpr base::ErrorCode errMeshIdentityRuntimeUnavailable{"mesh identity runtime is unavailable"};
inline constexpr base::ErrorCode errInvalidResolvedIdentity{"the resolved user route or profile is invalid"};
inline constexpr base::ErrorCode errRouteProfileNotDurable{"the route profileCid is not durable on this mailbox"};
inline constexpr base::ErrorCode errRouteMailboxUnauthorized{"the route does not authorize this mailbox relay"};
inline constexpr base::ErrorCode errRouteRevocationUnauthorized{
    "the previous route did not authorize this mailbox relay"};
inline constexpr base::ErrorCode errNewerUserRouteDurable{"a newer user route is already durable"};
inline constexpr base::ErrorCode errUserRouteEpochConflict{
    "the user route epoch conflicts with different immutable content"};
inline constexpr base::ErrorCode errRouteReplicationQuorum{
    "the user route did not reach the required DHT replication quorum"};
inline constexpr base::ErrorCode errUnexpectedRouteWrite{"unexpected user route write disposition"};
inline constexpr base::ErrorCode errDurableRouteMismatch{"durable user route does not match the accepted publication"};
inline constexpr base::ErrorCode errIdentityRuntimeDependencies{
    "mesh identity runtime requires DHT, peer transport, and profile provider dependencies"};

inline constexpr base::ErrorCode errNoCurrentUserRoute{"no current user route was found"};
inline constexpr base::ErrorCode errRouteWithoutProfileCID{"the current user route does not publish a profileCid"};
inline constexpr base::ErrorCode errUserRouteTemporarilyUnavailable{
    "the current user route is temporarily unavailable"};
inline constexpr base::ErrorCode errProfileOwnerMismatch{"profile owner does not match the requested identity"};
inline constexpr base::ErrorCode errNoAuthorizedProfileProvider{
    "no authorized profile provider returned the exact profile"};
inline constexpr base::ErrorCode errAuthorizedProviderConflict{
    "an authorized provider returned a profile that conflicts with the signed route"};
inline constexpr base::ErrorCode errProviderResponseMismatch{
    "profile provider response does not match the signed user route"};

// The sentinel's text, ": ", the cause's text; both in the chain.
base::Error WrapSentinel(const base::ErrorCode& sentinel, const base::Error& cause);

inline constexpr int kMaxConcurrentResolutions = 32;
inline constexpr std::chrono::milliseconds kRouteWaitPoll{250};
inline constexpr std::chrono::seconds kProviderReadTimeout{2};
inline constexpr int64_t kMaxProfileAnswerBytes = 16384;
inline constexpr std::string_view kProfileReadPath = "/api/mesh/v1/profiles/";

// ---- records ----

// A provider's answer on both profile routes between relays.
struct ProfileReadResponse {
  int64_t version = 0;
  std::string profileCid;
  ProfileDocument profile;
  bool operator==(const ProfileReadResponse&) const = default;
};
QEL_JSON(ProfileReadResponse, version, profileCid, profile)

inline constexpr base::ErrorCode errProfileResponseMismatch{
    "profile response does not match the requested owner and CID"};
// Version 1, the asked content id, a profile of ownerPub that reproduces it.
base::Status ValidateProfileReadResponse(std::string_view ownerPub, std::string_view profileCid,
                                         const ProfileReadResponse& answer);

struct MeshRoutePublication {
  std::optional<dht::DHTRecordWriteResult> write;
  dht::DHTReplicationResult replication;
  std::string routeKey;
  std::string recordHash;  // set once the stored record was re-read and matched
  int64_t durableAt = 0;   // Unix ms
};

// The result of an exact resolution, as the resolution routes answer it.
struct meshUserResolutionResponseV1 {
  int64_t version = 1;
  std::string ownerPub;
  std::string routeKey;
  std::string routeRecordHash;  // value hash of the DHT record the route came from
  dht::UserRelayRouteRecord route;
  std::string profileCid;
  ProfileDocument profile;
  int64_t resolvedAt = 0;  // Unix ms
};
QEL_JSON(meshUserResolutionResponseV1, version, ownerPub, routeKey, routeRecordHash, route, profileCid, profile,
         resolvedAt)
using MeshUserResolution = meshUserResolutionResponseV1;

struct MeshUserRouteRead {
  std::string ownerPub;
  std::string routeKey;
  std::string recordHash;
  dht::UserRelayRouteRecord route;
  int64_t resolvedAt = 0;
};

// ---- what the runtime is built from ----

// The local record store as publication uses it.
class MeshUserRouteWriter {
 public:
  virtual ~MeshUserRouteWriter() = default;
  virtual base::Result<dht::DHTRecordRead> Get(const base::Context& ctx, std::string_view recordType,
                                               std::string_view key, MeshTime now) = 0;
  virtual base::Result<dht::DHTRecordWriteResult> PutUserRelayRoute(const base::Context& ctx,
                                                                    const dht::UserRelayRouteRecord& route,
                                                                    const dht::DHTRecordPutOptions& options) = 0;
};
std::shared_ptr<MeshUserRouteWriter> RecordStoreRouteWriter(std::shared_ptr<dht::RecordStore> store);

using MeshRouteRefresher = std::function<base::Result<dht::DHTRecordRead>(
    const base::Context& ctx, std::string_view recordType, std::string_view key, MeshTime now)>;
using MeshProfilePeerClient = std::function<transport::AuthenticatedJSONOutcome(
    const base::Context& ctx, const transport::ForwardTarget& target, std::string_view path, int64_t limit)>;
using MeshCatalogAdvertisementLookup = std::function<base::Result<std::optional<RelayAdvertisement>>(
    const base::Context& ctx, std::string_view nodeID, MeshTime now)>;
using MeshProfileFallback =
    std::function<base::Result<ProfileReadResponse>(const base::Context& ctx, std::string_view ownerPub,
                                                    std::string_view profileCid, const dht::UserRelayMailbox& mailbox)>;

struct MeshIdentityRuntimeDeps {
  std::shared_ptr<MeshProfileDocumentRepository> profiles;
  std::shared_ptr<MeshUserRouteWriter> records;
  std::shared_ptr<dht::DHTRecordReader> routes;  // the local store, never the network
  MeshRouteRefresher refresh;                    // empty: no network lookup
  std::shared_ptr<dht::DHTReplicationExecutor> replicator;
  std::shared_ptr<dht::DHTReplicationQueue> replicationQueue;  // may be absent
  MeshProfilePeerClient direct;
  std::shared_ptr<const transport::RelayIdentityVerifier> identity;
  MeshCatalogAdvertisementLookup catalog;  // may be empty
  base::http::EndpointPolicy endpointPolicy;
  std::string localNodeID;
  std::string localServerPub;
  std::function<RelayAdvertisement()> localAdvert;
  std::shared_ptr<const base::Clock> clock;  // null: the process clock
  MeshProfileFallback profileFallback;       // empty without a multi-hop forwarder
};

// ---- Server-Timing stages ----

// The stage observer a request context may carry; an empty function masks
// an outer one.
using IdentityTimingObserver = std::function<void(std::string_view stage, std::chrono::nanoseconds duration)>;
extern const base::ContextKey identityTimingContextKey;
base::Context WithIdentityTimingObserver(const base::Context& ctx, IdentityTimingObserver observer);
void ObserveIdentityTiming(const base::Context& ctx, std::string_view stage,
                           std::chrono::steady_clock::time_point start);

// ---- the runtime ----

class MeshIdentityRuntime {
 public:
  explicit MeshIdentityRuntime(MeshIdentityRuntimeDeps deps);

  // Publication.
  struct ProfilePublication {
    MeshProfileWriteResult write;
    int64_t durableAt = 0;
  };
  base::Result<ProfilePublication> PublishProfile(const base::Context& ctx, const ProfileDocument& profile);
  struct IdentityPublication {
    std::optional<ProfilePublication> profile;  // absent when the profile step failed
    MeshRoutePublication route;
    std::optional<base::Error> err;
  };
  IdentityPublication PublishIdentityLocal(const base::Context& ctx, const ProfileDocument& profile,
                                           const dht::UserRelayRouteRecord& route);
  struct RoutePublicationOutcome {
    MeshRoutePublication publication;
    std::optional<base::Error> err;
  };
  RoutePublicationOutcome PublishRouteWithReplication(const base::Context& ctx, bool replicate,
                                                      const dht::UserRelayRouteRecord& route);

  // Route authority: nothing when this relay may accept the route.
  base::Status ValidateLocalRouteAuthority(const dht::DHTRecordRead& current, MeshTime now,
                                           const dht::UserRelayRouteRecord& route) const;
  base::http::EndpointPolicy IdentityValidationPolicy(const base::Context& ctx) const;

  // Resolution.
  base::Result<MeshUserResolution> ResolveUser(const base::Context& ctx, std::string_view target);
  base::Result<MeshUserRouteRead> ReadUserRoute(const base::Context& ctx, std::string_view owner);
  base::Result<dht::DHTRecordRead> ReadCurrentRoute(const base::Context& ctx, const std::string& routeKey, MeshTime t);
  base::Result<ProfileDocument> ResolveProfile(const base::Context& ctx, MeshTime t,
                                               const dht::UserRelayRouteRecord& route);
  base::Result<ProfileReadResponse> ReadProviderProfile(const base::Context& ctx, std::string_view owner,
                                                        std::string_view cid, const dht::UserRelayMailbox& mailbox);

  // Route waiters.
  struct RouteWaiter {
    std::mutex mu;
    std::condition_variable cv;
    bool signaled = false;
  };
  std::shared_ptr<RouteWaiter> SubscribeRoutePublication(const std::string& routeKey);
  void UnsubscribeRoutePublication(const std::string& routeKey, const std::shared_ptr<RouteWaiter>& waiter);
  void NotifyRoutePublication(const std::string& routeKey);
  size_t RouteWaiterCount() const;

  const std::shared_ptr<MeshProfileDocumentRepository>& profiles() const { return d_.profiles; }
  const std::shared_ptr<dht::DHTRecordReader>& routes() const { return d_.routes; }
  const base::http::EndpointPolicy& endpointPolicy() const { return d_.endpointPolicy; }
  const std::string& localNodeID() const { return d_.localNodeID; }
  const std::string& localServerPub() const { return d_.localServerPub; }
  RelayAdvertisement LocalAdvertisement() const { return d_.localAdvert ? d_.localAdvert() : RelayAdvertisement{}; }
  MeshTime Now() const;  // the clock, truncated to the millisecond
  int ActiveResolutions() const;

 private:
  base::Status AcquireSlot(const base::Context& ctx);
  void ReleaseSlot();
  // The route's profile; when it cannot be had, the one of a newer route a
  // network refresh brings, which then replaces record and route.
  base::Result<ProfileDocument> ResolveProfileOrRefresh(const base::Context& ctx, const std::string& routeKey,
                                                        const std::string& owner, MeshTime at, dht::DHTRecord& record,
                                                        dht::UserRelayRouteRecord& route);

  MeshIdentityRuntimeDeps d_;

  mutable std::mutex slotMu_;
  std::condition_variable slotCv_;
  int slotsInUse_ = 0;

  mutable std::mutex routeWaitMu_;
  std::map<std::string, std::set<std::shared_ptr<RouteWaiter>>> routeWaiters_;
};

// Holds for the first mailbox naming this relay's node id and key whose
// validUntil is after now and, when a base URL is given, whose baseUrl is
// exactly it.
bool RouteAuthorizesLocalMailbox(std::string_view localNodeID, std::string_view localServerPub,
                                 std::string_view baseURL, MeshTime now, const dht::UserRelayRouteRecord& route);

// The route a stored record carries, checked against its key, owner,
// signature, hash and metadata; failures wrap errInvalidResolvedIdentity.
base::Result<dht::UserRelayRouteRecord> ValidateStoredUserRoute(const base::Context& ctx, std::string_view routeKey,
                                                                std::string_view ownerPub, MeshTime now,
                                                                const dht::DHTRecord& record,
                                                                const base::http::EndpointPolicy& policy);

// The replication result of a route stored without immediate replication.
dht::DHTReplicationResult LocalOnlyReplicationResult();

}  // namespace qel::mesh::identity
