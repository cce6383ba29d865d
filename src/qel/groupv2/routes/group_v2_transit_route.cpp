// POST /api/mesh/v1/groups/transit: a Group peer request carried inside an
// origin-signed envelope. An intermediate relay admits it through the
// transit guard and passes it on; the target handles it as its direct
// route would, the envelope's signed origin standing for the calling peer.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "qel/base/http/problem.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/delivery/inbox_route_check.hpp"
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/groupv2/ingress/group_ingress_adapters.hpp"
#include "qel/groupv2/ingress/group_transit_targets.hpp"
#include "qel/groupv2/routes/group_v2_application_problems.hpp"
#include "qel/groupv2/routes/group_v2_inbox_open_problem.hpp"
#include "qel/groupv2/routes/group_v2_peer_support.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/mesh/delivery/forward_endpoint.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/outbox/transit_guard.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::http::problemReply;
using base::http::Request;
using base::http::Response;
using mesh::MeshTime;
using mesh::transport::ForwardError;

namespace {

constexpr size_t kTransitBodyLimit = 24 * kMiB;
constexpr size_t kHomeReceiptLimit = 64 * kKiB;
constexpr size_t kInboxReceiptLimit = 32 * kKiB;
constexpr size_t kTransportKeyLimit = 32 * kKiB;
constexpr size_t kSettlementReceiptLimit = 16 * kKiB;

Response writeRawGroupTransitReceipt(std::string bytes) { return writeGroupV2Bytes(200, std::move(bytes)); }

bool oneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

Response writeGroupTransitForwardProblem(const base::Error& err) {
  const ForwardError* fe = err.As<ForwardError>();
  if (fe == nullptr) {
    return problemReply(503, "multihop_route_unavailable", "No bounded Group transit route completed durably.", 1000);
  }
  const int64_t retry =
      std::max<int64_t>(1000, std::chrono::duration_cast<std::chrono::milliseconds>(fe->RetryAfter).count());
  const std::string& code = fe->Code;
  if (oneOf(code, {"route_stale", "route_conflict", "group_route_stale", "group_target_mismatch"})) {
    return problemReply(409, code, "The final Group route must be refreshed.", retry);
  }
  if (oneOf(code, {"rate_limited", "transit_rate_limited", "transit_byte_quota_exceeded", "transit_concurrency_limited",
                   "transit_failure_rate_limited"})) {
    return problemReply(429, code, "The next Group transit relay is temporarily rate limited.", retry);
  }
  if (oneOf(code, {"invalid_transit_path", "invalid_group_transit", "group_batch_conflict", "group_message_conflict",
                   "target_receipt_invalid"})) {
    return problemReply(422, code, "The Group transit envelope or final receipt is invalid.");
  }
  if (oneOf(code, {"group_object_expired", "group_application_expired"})) {
    return problemReply(410, code, "The Group application envelope has expired.");
  }
  if (code == "group_relay_set_expired") {
    return problemReply(410, code, "The current Group Home route has no active owner-authorized lease.");
  }
  return problemReply(503, code, "No bounded Group transit route completed durably.", retry);
}

Response handleGroupV2TransitForward(const GroupV2Routes& s, Request& r, const mesh::AuthenticatedMeshPeer& peer,
                                     const GroupTransitEnvelope& envelope, MeshTime at) {
  GroupV2Runtime* rt = s.options().runtime;
  const auto& forwarder = rt->groupTransit();
  const auto& guard = rt->transitGuard();
  if (!forwarder || !guard) {
    return problemReply(404, "group_transit_unavailable", "Bounded Group transit is not enabled on this relay.");
  }
  auto advanced = AdvanceGroupTransitEnvelope(rt->localNodeID(), envelope);
  if (!advanced) {
    return problemReply(422, "invalid_transit_path", "The Group transit envelope cannot advance through this relay.");
  }
  auto canonical = unsea::Canonicalize(*advanced);
  if (!canonical) {
    return problemReply(422, "invalid_group_transit", "The Group transit envelope cannot be encoded canonically.");
  }
  mesh::outbox::MeshTransitAdmissionRequest admission;
  admission.PeerNodeID = peer.NodeID;
  admission.TargetNodeID = envelope.targetNodeId;
  admission.PayloadType = "group_" + envelope.kind;
  admission.EnvelopeID = envelope.envelopeId;
  admission.WireHash = mesh::outbox::OutboxPayloadHash(*canonical);
  admission.PayloadBytes = static_cast<int64_t>(canonical->size());
  admission.ExpiresAt = mesh::fromUnixMilli(envelope.expiresAt);
  auto admitted = guard->Acquire(admission, at);
  if (!admitted) return mesh::delivery::writeMeshTransitAdmissionProblem(admitted.error());
  if (admitted->CachedReceipt) return writeRawGroupTransitReceipt(std::move(*admitted->CachedReceipt));

  // Finished once on every way out; one left unfinished counts as failed.
  mesh::outbox::MeshTransitLease lease = std::move(admitted->Lease);
  auto forwarded = forwarder->Forward(r.ctx, *advanced);
  if (!forwarded) {
    lease.Finish("", false, s.now());
    return writeGroupTransitForwardProblem(forwarded.error());
  }
  // A client operation is run again rather than answered from memory.
  const bool replayable = envelope.kind != GroupTransitKindToWire(GroupTransitKind::kClientOperation);
  lease.Finish(replayable ? std::string_view(forwarded->Body) : std::string_view(), true, s.now());
  return writeRawGroupTransitReceipt(std::move(forwarded->Body));
}

// The Inbox store's acceptance failures, as the deliver route answers them
// (an expired batch was refused when it was opened).
Response writeGroupTransitInboxAcceptProblem(const base::Error& err) {
  if (groupInboxBatchConflict(err)) {
    return problemReply(409, "group_batch_conflict", "The Group delivery batch conflicts with durable Inbox state.");
  }
  return problemReply(503, "group_inbox_unavailable", "The Group Inbox could not durably accept the transit batch.",
                      1000);
}

Response transitTargetAnswer(const GroupV2Routes& s, const Request& r, GroupTransitTargetAnswer a, size_t limit,
                             MeshTime at) {
  if (a.Problem) return problemReply(a.Problem->Status, a.Problem->Code, a.Problem->Message, a.Problem->RetryAfterMs);
  if (a.Failure) {
    switch (a.Mapper) {
      case GroupTransitFailureMapper::kRelayResolution: return writeGroupRelayResolutionProblem(*a.Failure);
      case GroupTransitFailureMapper::kApplication: return writeGroupApplicationProblem(*a.Failure);
      case GroupTransitFailureMapper::kInboxOpen: return writeGroupInboxOpenProblem(s, r, *a.Failure, at);
      case GroupTransitFailureMapper::kInboxRoutes: return mesh::delivery::writeMeshMailboxRouteProblem(*a.Failure);
      case GroupTransitFailureMapper::kInboxAccept: return writeGroupTransitInboxAcceptProblem(*a.Failure);
      default: break;
    }
    return problemReply(503, "group_transit_unavailable", "The Group transit target failed.", 1000);
  }
  if (a.Body.size() > limit) return groupV2ResponseTooLarge();
  return writeGroupV2Bytes(a.Status, std::move(a.Body));
}

Response handleGroupV2TransitInboxTarget(const GroupV2Routes& s, Request& r, const GroupTransitEnvelope& envelope,
                                         MeshTime at) {
  GroupV2Runtime* rt = s.options().runtime;
  GroupTransitInboxTarget target;
  target.available = rt->keyPublicationEnabled() && groupV2DeliveryFlagsOn(s) && rt->transportKeys() && rt->inbox();
  if (target.available) {
    target.open = [keys = rt->transportKeys()](const base::Context& ctx, const SealedGroupDeliveryBatch& sealed,
                                               MeshTime now) { return keys->Open(ctx, sealed, now); };
    target.authorizeRoutes = [rt](const base::Context& ctx, const GroupDeliveryBatch& batch, MeshTime now) {
      return authorizeGroupInboxDeliveryRoutes(ctx, rt->deliveryRoutes().get(), nullptr, rt->localNodeID(),
                                               rt->localServerPub(), batch, rt->endpointPolicy(), now);
    };
    target.accept = [rt](const base::Context& ctx, const GroupDeliveryBatch& batch,
                         MeshTime now) -> base::Result<GroupTransitInboxAcceptance> {
      auto accepted = QEL_TRY(rt->inbox()->AcceptBatch(ctx, batch, now));
      GroupTransitInboxAcceptance out;
      out.supported = accepted.Disposition == GroupInboxAcceptDisposition::kAccepted ||
                      accepted.Disposition == GroupInboxAcceptDisposition::kDuplicate;
      if (out.supported) {
        rt->availability()->notifyGroupInboxDurable(batch, accepted);
        out.Receipt = std::move(accepted.Receipt);
      }
      return out;
    };
  }
  return transitTargetAnswer(s, r, handleGroupTransitInboxTarget(r.ctx, target, envelope, at), kInboxReceiptLimit, at);
}

Response handleGroupV2TransitTarget(const GroupV2Routes& s, Request& r, const GroupTransitEnvelope& envelope,
                                    MeshTime at) {
  GroupV2Runtime* rt = s.options().runtime;
  auto kind = GroupTransitKindFromWire(envelope.kind);
  if (!kind) return problemReply(422, "invalid_group_transit", "The Group transit kind is unsupported.");
  switch (*kind) {
    case GroupTransitKind::kInboxDelivery: return handleGroupV2TransitInboxTarget(s, r, envelope, at);
    case GroupTransitKind::kInboxTransportKey: {
      const bool available = rt->keyPublicationEnabled() && groupV2DeliveryFlagsOn(s) && rt->transportKeys();
      GroupTransitStoreTransportKeys keys(rt->transportKeys());
      return transitTargetAnswer(
          s, r, handleGroupTransitInboxKeyTarget(r.ctx, available, &keys, rt->localNodeID(), envelope, at),
          kTransportKeyLimit, at);
    }
    case GroupTransitKind::kDeliverySettlement: {
      std::unique_ptr<GroupTransitHomeSettlements> applier;
      if (rt->settlements() && rt->homeDeliveries()) {
        applier = std::make_unique<GroupTransitHomeSettlements>(rt->homeDeliveries());
      }
      return transitTargetAnswer(
          s, r, handleGroupTransitSettlementTarget(r.ctx, applier.get(), &rt->identity(), envelope, at),
          kSettlementReceiptLimit, at);
    }
    case GroupTransitKind::kClientOperation: return s.handleGroupV2TransitClientOperation(r, envelope);
    case GroupTransitKind::kHomeSubmission: {
      GroupTransitHomeTarget target;
      target.writable = rt->homeWritesEnabled() && groupV2DeliveryFlagsOn(s) && rt->applications() && rt->relaySets();
      std::unique_ptr<GroupIngressResolverRelaySets> relaySets;
      std::unique_ptr<GroupIngressApplicationIntake> applications;
      if (target.writable) {
        relaySets = std::make_unique<GroupIngressResolverRelaySets>(rt->relaySets());
        applications = std::make_unique<GroupIngressApplicationIntake>(rt->applications());
        target.relaySets = relaySets.get();
        target.applications = applications.get();
      }
      target.home = &rt->identity();
      target.wake = [dispatcher = rt->homeDispatcher()] {
        if (dispatcher) dispatcher->Wake();
      };
      return transitTargetAnswer(s, r, handleGroupTransitHomeTarget(r.ctx, target, envelope, at), kHomeReceiptLimit,
                                 at);
    }
  }
  return problemReply(422, "invalid_group_transit", "The Group transit kind is unsupported.");
}

}  // namespace

Response GroupV2Routes::handleGroupV2Transit(Request& r) const {
  Response w = [&]() -> Response {
    auto peer = openGroupV2PeerRoute(r, "POST");
    if (!peer) return std::move(peer.error());
    GroupV2Runtime* rt = o_.runtime;
    if (!rt || !enabled(config::FlagGroupV2Enabled)) {
      return problemReply(404, "group_unavailable", "Group V2 is disabled on this relay.");
    }
    // The forwarder exists exactly on a relay that routes and forwards.
    if (!rt->groupTransit()) {
      return problemReply(404, "group_transit_unavailable", "Group mesh transit is not enabled on this relay.");
    }
    GroupTransitEnvelope envelope;
    if (auto problem = decodeGroupV2Request(r, kTransitBodyLimit, envelope)) return std::move(*problem);
    const MeshTime at = now();
    if (!ValidateGroupTransitEnvelope(envelope, at, {}, {}, rt->groupTransit()->maxHops())) {
      return problemReply(400, "invalid_group_transit", "The Group transit signature or semantic fields are invalid.");
    }
    const auto& visited = envelope.transit.visited;
    if (visited.empty() || visited.back() != (*peer)->NodeID) {
      return problemReply(400, "invalid_transit_path",
                          "The authenticated peer must be the last visited Group transit relay.");
    }
    if (std::find(visited.begin(), visited.end(), rt->localNodeID()) != visited.end()) {
      return problemReply(400, "routing_loop_detected", "The Group transit envelope has already visited this relay.");
    }
    if (envelope.targetNodeId != rt->localNodeID()) {
      return handleGroupV2TransitForward(*this, r, **peer, envelope, at);
    }
    if (envelope.targetServerPub != rt->localServerPub()) {
      return problemReply(422, "group_target_mismatch",
                          "The signed Group transit target identity does not match this relay.");
    }
    return handleGroupV2TransitTarget(*this, r, envelope, at);
  }();
  prepareGroupV2Response(w);
  return w;
}

}  // namespace qel::groupv2
