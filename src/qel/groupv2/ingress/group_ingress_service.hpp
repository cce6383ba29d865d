#pragma once

// Submission ingress: takes a client-signed Group V2 application message at
// the sender's relay to the group's Home, once, and gives the client one
// stable answer per message however often it is submitted. A stored durable
// result is replayed; otherwise one attempt is made at the Home (in process
// when this relay is the Home, else an authenticated peer call); a
// retryable failure queues the work in the mesh outbox ("group_home_route")
// and answers queued, and the outbox hands the row back to DeliverOutbox
// until the Home's result is durable.
//
// Which Home a message goes to is the sender's own word at this relay,
// never a group-wide fact learnt from whoever spoke first: the hints of
// this submission when they hold together (they also renew the member's
// Home here), else the Home the member's own requests named before, else
// this relay when it is the group's Home. A remote Home is sent the relay
// set known for it; when none is known, or the Home answers that the set
// is stale, the Home itself is asked for its current set (a DHT record
// lookup at that relay), which is believed for this member only and only
// when it names that Home. The Home checks the set itself.
//
// The service keeps no state of its own; client requests and outbox workers
// call it at the same time. Its neighbours are seen through one-operation
// interfaces so that the runtime passes the real stores and tests pass
// fakes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/groupv2/control/member_home_store.hpp"
#include "qel/groupv2/control/relay_set_resolver.hpp"
#include "qel/groupv2/home/application_store.hpp"
#include "qel/groupv2/home/home_intake.hpp"
#include "qel/groupv2/ingress/group_json_poster.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "qel/groupv2/ingress/ingress_result_repository.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/mesh/dht/record_reader.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/outbox/advertisement_resolver.hpp"
#include "qel/mesh/outbox/outbox_worker.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::groupv2 {

// ---- what the service uses of its neighbours ----

class GroupIngressRelaySets {
 public:
  virtual ~GroupIngressRelaySets() = default;
  virtual base::Result<GroupRelaySetResolution> Resolve(const base::Context& ctx, std::string_view groupID,
                                                        const std::optional<mesh::dht::GroupRelaySetRecord>& hint,
                                                        mesh::MeshTime now) = 0;
};

class GroupIngressCredentials {
 public:
  virtual ~GroupIngressCredentials() = default;
  virtual base::Result<CurrentDeviceCredentialRecord> GetCurrent(const base::Context& ctx, std::string_view ownerPub,
                                                                 std::string_view deviceID, mesh::MeshTime now) = 0;
};

// This relay's Home, when the group's relay set names it: the Home's one
// door (GroupHomeIntake::Accept), which wakes the Home's dispatcher itself.
class GroupIngressHomeIntake {
 public:
  virtual ~GroupIngressHomeIntake() = default;
  virtual base::Result<GroupHomeAcceptance> Accept(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                                   const GroupRelaySetResolution& resolved, mesh::MeshTime now) = 0;
};

// The authenticated call to a remote Home.
using GroupIngressHomePeer = GroupTransitJSONPoster;

// An exact DHT refresh of one record; its result is not used.
using GroupIngressRouteRefresh = std::function<base::Result<mesh::dht::DHTRecordRead>(
    const base::Context& ctx, std::string_view recordType, std::string_view key, mesh::MeshTime now)>;

struct GroupIngressServiceOptions {
  std::shared_ptr<mesh::outbox::OutboxEnqueuer> outbox;
  std::shared_ptr<GroupIngressResultRepository> results;
  std::shared_ptr<GroupIngressRelaySets> relaySets;
  std::shared_ptr<mesh::outbox::AdvertisementResolver> advertisements;
  std::shared_ptr<GroupIngressHomePeer> client;
  GroupIngressRouteRefresh routeRefresh;  // optional
  std::shared_ptr<GroupIngressCredentials> credentials;
  std::shared_ptr<GroupIngressHomeIntake> applications;
  // Each member's Home of a group at this relay, which the member's own
  // hints renew; null: hints name the Home of their own submission only.
  std::shared_ptr<GroupMemberHomes> memberHomes;
  // This relay's endpoint policy; the time is set on each call.
  mesh::dht::RouteValidationOptions routeValidation;
  std::string localNodeID;
  std::string localServerPub;
  std::shared_ptr<const base::Clock> now;  // null: the system clock
};

class GroupIngressService final : public mesh::outbox::OutboxDeliverer {
 public:
  static base::Result<std::shared_ptr<GroupIngressService>> Create(GroupIngressServiceOptions options);

  // ownerPub is the authenticated owner of the path, groupID the path's group.
  base::Result<GroupIngressSubmissionResult> Submit(const base::Context& ctx, std::string_view ownerPub,
                                                    std::string_view groupID,
                                                    const groupClientSubmissionV1& submission);

  // One attempt for an outbox row of target type "group_home_route";
  // nothing when the work's result is durable, else a failure carrying an
  // OutboxDeliveryError.
  base::Status DeliverOutbox(const base::Context& ctx, const mesh::outbox::OutboxEntry& entry);
  base::Status Deliver(const base::Context& ctx, const mesh::outbox::OutboxEntry& entry) override {
    return DeliverOutbox(ctx, entry);
  }

 private:
  explicit GroupIngressService(GroupIngressServiceOptions options) : o_(std::move(options)) {}

  struct Prepared {
    groupIngressWorkV1 work;
    GroupIngressWorkBinding binding;
  };
  struct Attempt {
    std::optional<groupHomeDurableResultV1> result;
    std::optional<GroupRelaySetResolution> resolution;
    std::optional<base::Error> failure;
  };
  // Where the member's message goes: this relay's own Home (with its
  // resolution), or a remote Home with the relay set known for it, if any.
  struct HomeChoice {
    mesh::dht::RelayLocation home;
    std::optional<mesh::dht::GroupRelaySetRecord> relaySet;
    std::optional<GroupRelaySetResolution> local;
  };

  mesh::MeshTime Now() const;
  base::Result<Prepared> PrepareSubmission(const base::Context& ctx, std::string_view ownerPub,
                                           std::string_view groupID, const groupClientSubmissionV1& submission,
                                           mesh::MeshTime now);
  base::Result<std::optional<groupHomeDurableResultV1>> LoadDurableResult(const base::Context& ctx,
                                                                          const GroupIngressWorkBinding& binding,
                                                                          const GroupApplicationEnvelope& envelope,
                                                                          mesh::MeshTime now);
  // `fromClient`: the work's hints are the member's submission of now, not
  // an older one carried in the queue.
  Attempt AttemptHome(const base::Context& ctx, mesh::MeshTime now, const groupIngressWorkV1& work, bool fromClient);
  base::Result<HomeChoice> ChooseHome(const base::Context& ctx, mesh::MeshTime now, const groupIngressWorkV1& work,
                                      bool fromClient);
  base::Status CheckAuthorityHints(const base::Context& ctx, mesh::MeshTime now, const groupIngressWorkV1& work);
  base::Result<mesh::RelayAdvertisement> ResolveHomeAdvertisement(const base::Context& ctx, mesh::MeshTime now,
                                                                  const mesh::dht::RelayLocation& home,
                                                                  uint64_t relayEpoch);
  base::Result<mesh::dht::GroupRelaySetRecord> FetchHomeRelaySet(const base::Context& ctx, mesh::MeshTime now,
                                                                 std::string_view groupID,
                                                                 const mesh::dht::RelayLocation& home);
  base::Result<groupHomeDurableResultV1> PostToRemoteHome(const base::Context& ctx, mesh::MeshTime now,
                                                          const groupIngressWorkV1& work,
                                                          const GroupRelaySetResolution& resolution);
  base::Status StoreDurableResult(const base::Context& ctx, const GroupIngressWorkBinding& binding,
                                  const GroupApplicationEnvelope& envelope, const groupHomeDurableResultV1& result,
                                  mesh::MeshTime now);
  void RefreshRoute(const base::Context& ctx, std::string_view groupID, mesh::MeshTime now);

  GroupIngressServiceOptions o_;
};

// ---- failure classification (exposed for the tests and the problem
// mapper) ----

// Whether a failed attempt is worth queuing for another one.
bool GroupIngressAttemptRetryable(const base::Error& failure);
// Whether the group's relay set should be refreshed through the DHT.
bool GroupIngressNeedsRouteRefresh(const base::Error& failure);
// "home_unresolved", "peer_session_unavailable", "route_refresh" or
// "home_unreachable".
std::string GroupIngressQueueReason(const base::Error& failure);
// The outbox failure of an attempt: permanent exactly when not retryable.
base::Error ClassifyGroupIngressOutboxError(const base::Error& failure);

// The Home's answer for a message its intake holds: the submit route's
// body, and what the ingress stores for a Home in this process.
groupHomeDurableResultV1 GroupHomeDurableResultOf(const GroupApplicationEnvelope& envelope,
                                                  const GroupHomeAcceptance& acceptance, std::string_view homeNodeID);

// Checks a remote Home's answer against the envelope and the relay set.
base::Status ValidateGroupHomeDurableResult(const groupHomeDurableResultV1& result,
                                            const GroupApplicationEnvelope& envelope,
                                            const mesh::dht::GroupRelaySetRecord& relaySet);

}  // namespace qel::groupv2
