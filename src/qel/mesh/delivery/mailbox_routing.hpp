#pragma once

// What envelope ingress and the destination mailboxes read of the server:
// the components the delivery runtime builds (or none, on a relay that does not
// route), and the operations and route handlers over them.
//
// - deliverMeshMailbox: the exactly-once store of an envelope in a mailbox
//   on this relay, by the adapter of its kind.
// - enqueueUnresolvedMeshDMWithQuota / enqueueResolvedMeshDMWithQuota: an
//   envelope and the recipient's route become one outbox row per unexpired
//   mailbox relay, a local delivery when this relay is a mailbox, or a
//   route job when no route is at hand.
// - the client routes "mesh/envelopes" and "mesh/envelopes/status", the
//   friend-control routes, and the peer route of envelope forwarding.
//
// Filled once when the hub is built and read-only afterwards; every component
// guards itself, so request tasks share it freely.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/delivery/destination_delivery.hpp"
#include "qel/mesh/delivery/dm_destination.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"
#include "qel/mesh/delivery/mailbox_route.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/outbox/multihop_forwarder.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "qel/mesh/outbox/transit_guard.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::delivery {

// ---- the outcome of routing an envelope to its mailboxes ----

enum class meshDMIngressState { kQueued, kDurable };
// "queued", "durable".
std::string_view meshDMIngressStateToWire(meshDMIngressState s);

struct meshDMIngressOutcome {
  meshDMIngressState State = meshDMIngressState::kQueued;
  std::string EnvelopeID;
  uint64_t RouteEpoch = 0;
  int64_t TargetCount = 0;
  int64_t DurableTargets = 0;
  int64_t QueuedTargets = 0;
  int64_t FailedTargets = 0;
  bool operator==(const meshDMIngressOutcome&) const = default;
};

// Every counted target ended without being delivered. Text "all <count>
// resolved mailbox targets are terminal"; As<> finds it through wrapping.
struct meshDMTerminalTargetsError {
  int64_t count = 0;
  base::Error ToError() const;
};

// The answer of the client ingress routes.
struct meshDMIngressResponse {
  std::string type = "mesh_ingress";
  std::string state;
  std::string envelopeId;
  uint64_t routeEpoch = 0;
  int64_t targetCount = 0;
  int64_t durableTargets = 0;
  int64_t queuedTargets = 0;
  int64_t failedTargets = 0;
};
QEL_JSON(meshDMIngressResponse, type, state, envelopeId, (routeEpoch, OmitEmpty), targetCount, durableTargets,
         queuedTargets, failedTargets)

// The five kinds the mailbox routes accept ("dm_ack_hint" is not one).
bool isMeshMailboxKind(std::string_view kind);

// ---- the server's view ----

struct MeshDeliveryServer {
  // Always present where the hub runs.
  Runtime mesh;  // absent with the mesh off
  const meshFriendControlStore* meshFriendControls = nullptr;
  base::http::SocialAdmission admit;         // empty: everything admitted
  std::shared_ptr<const base::Clock> clock;  // null: the process clock

  // Present with the delivery runtime (a relay that advertises mesh
  // routing); absent otherwise.
  std::shared_ptr<meshUserRouteReader> meshRecords;  // user routes, DHT read-through when a DHT runs
  std::shared_ptr<dht::DHTRecordReader> records;     // the DHT record store itself
  std::shared_ptr<DestinationDeliveryService> meshDestination;
  std::shared_ptr<meshMailboxDestination> meshDMDestination;
  std::shared_ptr<meshMailboxDestination> meshFriendDestination;
  std::shared_ptr<outbox::SQLOutboxRepository> outbox;
  std::function<void()> wakeOutbox;                            // offers a cycle to both outbox workers
  std::shared_ptr<outbox::BoundedMultihopForwarder> multihop;  // with mesh forwarding
  std::shared_ptr<outbox::meshTransitGuard> meshTransit;       // with multihop or profile provision

  MeshTime now() const;
  // The configured hop ceiling; 32 without a runtime or below 1.
  int64_t maxHops() const;

  // Part of the mailbox dispatch: the adapter of the envelope's kind.
  base::Result<DestinationDeliveryOutcome> deliverMeshMailbox(const base::Context& ctx,
                                                              const DestinationDeliveryRequest& request) const;

  // Routing of one envelope.
  base::Result<meshDMIngressOutcome> enqueueUnresolvedMeshDMWithQuota(const base::Context& ctx, uint64_t knownEpoch,
                                                                      const MeshEnvelopeContent& content,
                                                                      const outbox::OutboxQuotaScope& scope) const;
  base::Result<meshDMIngressOutcome> enqueueResolvedMeshDMWithQuota(const base::Context& ctx, MeshTime now,
                                                                    const MeshEnvelopeContent& content,
                                                                    const dht::UserRelayRouteRecord& route,
                                                                    const outbox::OutboxQuotaScope& scope) const;
  // The envelope with a fresh transit block for the mailbox, advanced
  // through this relay.
  base::Result<MeshEnvelope> meshEnvelopeForMailbox(const MeshEnvelopeContent& content,
                                                    const dht::UserRelayMailbox& mailbox, uint64_t routeEpoch) const;

  // Client ingress.
  base::Result<meshDMIngressOutcome> submitMeshDMWithQuota(const base::Context& ctx, MeshTime now,
                                                           const MeshEnvelopeContent& content,
                                                           const outbox::OutboxQuotaScope& scope) const;
  base::Result<meshDMIngressOutcome> meshDMDeliveryStatus(const base::Context& ctx,
                                                          const MeshEnvelopeContent& content) const;
  // POST mesh/envelopes (status false) and mesh/envelopes/status (true).
  base::http::Response handleMeshDMIngressRequest(base::http::Request& r, std::string_view ownerPub, bool status) const;

  // POST /api/mesh/v1/envelopes/forward, behind the peer wrapper.
  base::http::Response handleMeshEnvelopeForward(base::http::Request& r) const;
  base::http::Response handleMeshEnvelopeTransit(base::http::Request& r, std::string_view body,
                                                 std::string_view peerNodeID, const MeshEnvelope& envelope,
                                                 const RelayAdvertisement& local, MeshTime now) const;

  // GET mesh/friend-controls and POST mesh/friend-controls/acks; rest is
  // what follows "friend-controls".
  base::http::Response handleMeshFriendControls(base::http::Request& r, std::string_view ownerPub,
                                                std::span<const std::string> rest) const;
  base::http::Response handleMeshFriendControlList(base::http::Request& r, std::string_view ownerPub) const;
  base::http::Response handleMeshFriendControlACK(base::http::Request& r, std::string_view ownerPub) const;

  base::Status ingressReady() const;
};

// ---- problem writers of the mesh routes ----

base::http::Response writeMeshTransitAdmissionProblem(const base::Error& err);
base::http::Response writeMeshMultihopProblem(const transport::ForwardResult& result);
base::http::Response writeMeshMailboxRouteProblem(const base::Error& err);
base::http::Response writeMeshDestinationDeliveryProblem(const base::Error& err);
base::http::Response writeMeshDMIngressProblem(const base::Error& err);

}  // namespace qel::mesh::delivery
