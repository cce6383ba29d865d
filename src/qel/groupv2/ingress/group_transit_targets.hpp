#pragma once

// What the target relay of a Group transit envelope does with the requests
// it ends, as plain answers for the transit route to write. The envelope
// has passed ValidateGroupTransitEnvelope and names this relay as target.
// A batch, a submission or a settlement goes through the same door as on
// its direct route, with the envelope's signed origin in the place of the
// authenticated peer, because the relay that handed the envelope over is
// only a carrier.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/delivery_settlement.hpp"
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/groupv2/home/home_intake.hpp"
#include "qel/groupv2/home/inbox_durable_receipt.hpp"
#include "qel/groupv2/home/inbox_transport_key.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/groupv2/home/settlement_receipt.hpp"
#include "qel/groupv2/ingress/group_ingress_service.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

struct GroupTransitProblem {
  int status = 0;
  std::string code;
  std::string message;
  int64_t retryAfterMs = 0;  // 0: left out
  bool operator==(const GroupTransitProblem&) const = default;
};

// Which problem mapper of the Group V2 routes a Failure goes to.
enum class GroupTransitFailureMapper {
  kNone,
  kHomeIntake,   // the Home's intake refused the submission
  kSettlement,   // the Home's settlement intake refused the settlement
  kInboxOpen,    // the sealed batch did not open
  kInboxRoutes,  // a recipient's delivery route refused the batch
  kInboxAccept,  // the Inbox store did not accept the batch
};

// One of three: a problem; a failure for the route's mapper; or Body,
// written as JSON with Status.
struct GroupTransitTargetAnswer {
  std::string body;
  std::optional<GroupTransitProblem> problem;
  int status = 200;
  std::optional<base::Error> failure;
  GroupTransitFailureMapper mapper = GroupTransitFailureMapper::kNone;
};

// The problem record inside a 409 answer that carries the current route.
struct groupTransitProblemRecord {
  std::string code;
  std::string message;
  int64_t retryAfterMs = 0;
};
QEL_JSON(groupTransitProblemRecord, code, message, (retryAfterMs, OmitEmpty))

struct groupRouteStaleResultV1 {
  groupTransitProblemRecord problem;
  mesh::dht::GroupRelaySetRecord currentRelaySet;
};
QEL_JSON(groupRouteStaleResultV1, problem, currentRelaySet)

// What the "home_submission" target uses; writable is false unless both
// Group V2 flags are on and the door takes writes (GroupHomeIntake::Writable).
struct GroupTransitHomeTarget {
  bool writable = false;
  // The Home's one door (GroupHomeIntake::AcceptSubmitted on the transit
  // road). Its refusals carry the named errors of home_intake.hpp.
  std::function<base::Result<GroupHomeAcceptance>(const base::Context&, const GroupHomeSubmission&, mesh::MeshTime)>
      accept;
  const unsea::SigningIdentity* home = nullptr;
};

// "home_submission" at the Home: taken as the door takes it, and answered
// with the Home's signed durable receipt; the door's refusals go to the
// kHomeIntake mapper.
GroupTransitTargetAnswer HandleGroupTransitHomeTarget(const base::Context& ctx, const GroupTransitHomeTarget& target,
                                                      const GroupTransitEnvelope& envelope, mesh::MeshTime now);

// The Home's one settlement door (GroupHomeSettlementIntake::Apply), the
// envelope's signed origin standing for the relay that hands the
// settlement over.
using GroupTransitSettle = std::function<base::Result<HomeSettlementApplyResult>(
    const base::Context&, const GroupDeliverySettlement&, std::string_view originNodeID,
    std::string_view originServerPub, mesh::MeshTime)>;

// "delivery_settlement" at the Home: applied as the door applies it; a
// stale one is answered as a duplicate with a signed receipt, the door's
// other refusals go to the kSettlement mapper. No door or no identity
// answers as unavailable.
GroupTransitTargetAnswer HandleGroupTransitSettlementTarget(const base::Context& ctx, const GroupTransitSettle& settle,
                                                            const unsea::SigningIdentity* home,
                                                            const GroupTransitEnvelope& envelope, mesh::MeshTime now);

// The Inbox's current transport key.
class GroupTransitTransportKeys {
 public:
  virtual ~GroupTransitTransportKeys() = default;
  virtual base::Result<GroupInboxTransportKey> Current(const base::Context& ctx, mesh::MeshTime now) = 0;
};

// "inbox_transport_key" at the Inbox; available is false unless this relay
// advertises groupInbox, both Group V2 flags are on and it publishes keys.
GroupTransitTargetAnswer HandleGroupTransitInboxKeyTarget(const base::Context& ctx, bool available,
                                                          GroupTransitTransportKeys* keys, std::string_view localNodeID,
                                                          const GroupTransitEnvelope& envelope, mesh::MeshTime now);

// What the "inbox_delivery" target uses; available is false unless this
// relay advertises groupInbox, both Group V2 flags are on and it publishes
// transport keys.
struct GroupTransitInboxAcceptance {
  bool supported = false;  // the store answered "accepted" or "duplicate"
  GroupInboxDurableReceipt receipt;
};
struct GroupTransitInboxTarget {
  bool available = false;
  // The Inbox's one door (GroupInboxIntake::AcceptSealed), the envelope's
  // signed origin standing for the relay that hands the batch over. Its
  // refusals carry the named errors of group_errors.hpp.
  std::function<base::Result<GroupTransitInboxAcceptance>(const base::Context&, const SealedGroupDeliveryBatch&,
                                                          std::string_view originNodeID,
                                                          std::string_view originServerPub, mesh::MeshTime)>
      deliver;
};

// "inbox_delivery" at the Inbox: accepted only as the door accepts it;
// answered with this Inbox's durable receipt.
GroupTransitTargetAnswer HandleGroupTransitInboxTarget(const base::Context& ctx, const GroupTransitInboxTarget& target,
                                                       const GroupTransitEnvelope& envelope, mesh::MeshTime now);

// "client_operation" at its target: the sealed operation is addressed to
// this relay and its answer sealed for the relay that signed the envelope.
base::Status CheckGroupTransitClientOperation(const GroupTransitEnvelope& envelope, std::string_view localNodeID,
                                              std::string_view localServerPub);

}  // namespace qel::groupv2
