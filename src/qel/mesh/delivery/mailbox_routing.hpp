#pragma once

// Where an envelope goes on this relay: into a mailbox here, by the adapter
// of its kind (the exactly-once store of deliverMeshMailbox), or, with the
// recipient's route, into one outbox row per unexpired mailbox relay (a
// local delivery when this relay is a mailbox), or into a route job when no
// route is at hand. Envelope ingress, the forward endpoint and the outbox
// dispatcher all route through it.
//
// Its parts are fixed when it is built; on a relay that does not route only
// the mesh runtime and the clock are given, and every operation that needs
// the others fails as unavailable. Every part guards itself, so request
// tasks and outbox workers share it freely.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/delivery/destination_delivery.hpp"
#include "qel/mesh/delivery/dm_destination.hpp"
#include "qel/mesh/delivery/mailbox_route.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "qel/mesh/runtime.hpp"

namespace qel::mesh::delivery {

// ---- the outcome of routing an envelope to its mailboxes ----

enum class MeshDMIngressState { kQueued, kDurable };
// "queued", "durable".
std::string_view MeshDMIngressStateToWire(MeshDMIngressState s);

struct MeshDMIngressOutcome {
  MeshDMIngressState state = MeshDMIngressState::kQueued;
  std::string envelopeID;
  uint64_t routeEpoch = 0;
  int64_t targetCount = 0;
  int64_t durableTargets = 0;
  int64_t queuedTargets = 0;
  int64_t failedTargets = 0;
  bool operator==(const MeshDMIngressOutcome&) const = default;
};

// Every counted target ended without being delivered. Text "all <count>
// resolved mailbox targets are terminal"; As<> finds it through wrapping.
struct MeshDMTerminalTargetsError {
  int64_t count = 0;
  base::Error ToError() const;
};

// The five kinds the mailbox routes accept ("dm_ack_hint" is not one).
bool IsMeshMailboxKind(std::string_view kind);

// ---- routing ----

// The configured hop ceiling of the runtime; 32 without one or out of 1..32.
int64_t MeshHopCeiling(const Runtime& mesh);

class MailboxRouting {
 public:
  struct Options {
    Runtime mesh;                                   // absent with the mesh off
    std::shared_ptr<MeshUserRouteReader> routes;    // user routes, DHT read-through when a DHT runs
    std::shared_ptr<dht::DHTRecordReader> records;  // the DHT record store itself
    std::shared_ptr<DestinationDeliveryService> destination;
    std::shared_ptr<MeshMailboxDestination> dm;  // absent without messaging
    std::shared_ptr<MeshMailboxDestination> friends;
    std::shared_ptr<outbox::SQLOutboxRepository> outbox;  // wakes its workers on every enqueue
    std::shared_ptr<const base::Clock> clock;             // null: the process clock
  };

  explicit MailboxRouting(Options options);

  const Runtime& mesh() const { return o_.mesh; }
  // Null on a relay that does not route.
  MeshUserRouteReader* routes() const { return o_.routes.get(); }
  const std::shared_ptr<MeshUserRouteReader>& routeReader() const { return o_.routes; }
  const std::shared_ptr<dht::DHTRecordReader>& records() const { return o_.records; }
  const std::shared_ptr<outbox::SQLOutboxRepository>& outbox() const { return o_.outbox; }
  // Whether envelopes of the kind can be stored in a mailbox here.
  bool StoresKind(std::string_view kind) const;

  MeshTime Now() const;
  int64_t MaxHops() const { return MeshHopCeiling(o_.mesh); }

  // The adapter of the envelope's kind stores it here.
  base::Result<DestinationDeliveryOutcome> DeliverMeshMailbox(const base::Context& ctx,
                                                              const DestinationDeliveryRequest& request) const;

  // Routing of one envelope.
  base::Result<MeshDMIngressOutcome> EnqueueUnresolvedMeshDMWithQuota(const base::Context& ctx, uint64_t knownEpoch,
                                                                      const MeshEnvelopeContent& content,
                                                                      const outbox::OutboxQuotaScope& scope) const;
  base::Result<MeshDMIngressOutcome> EnqueueResolvedMeshDMWithQuota(const base::Context& ctx, MeshTime now,
                                                                    const MeshEnvelopeContent& content,
                                                                    const dht::UserRelayRouteRecord& route,
                                                                    const outbox::OutboxQuotaScope& scope) const;
  // The envelope with a fresh transit block for the mailbox, advanced
  // through this relay.
  base::Result<MeshEnvelope> MeshEnvelopeForMailbox(const MeshEnvelopeContent& content,
                                                    const dht::UserRelayMailbox& mailbox, uint64_t routeEpoch) const;

 private:
  Options o_;
};

}  // namespace qel::mesh::delivery
