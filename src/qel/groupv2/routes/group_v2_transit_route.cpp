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
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/groupv2/ingress/group_ingress_adapters.hpp"
#include "qel/groupv2/ingress/group_transit_targets.hpp"
#include "qel/groupv2/routes/group_v2_home_problems.hpp"
#include "qel/groupv2/routes/group_v2_home_wait.hpp"
#include "qel/groupv2/routes/group_v2_inbox_open_problem.hpp"
#include "qel/groupv2/routes/group_v2_peer_support.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/mesh/delivery/forward_endpoint.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/outbox/transit_guard.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::http::ProblemReply;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using mesh::MeshTime;
using mesh::transport::ForwardError;

namespace {

// Bounds the incoming request body, while the four limits below bound the answers of the target
// kinds that pass through TransitTargetAnswer. They are checked at different ends: this one while
// the body is decoded, the others after a target handler has produced its bytes.
constexpr size_t kTransitBodyLimit = 24 * kMiB;
constexpr size_t kHomeReceiptLimit = 64 * kKiB;
constexpr size_t kInboxReceiptLimit = 32 * kKiB;
constexpr size_t kTransportKeyLimit = 32 * kKiB;
constexpr size_t kSettlementReceiptLimit = 16 * kKiB;

// Both the cached receipt and a freshly forwarded one leave through here, so a replay gets the
// same 200 and the same bytes as the first answer. The receipt is not parsed on the relay.
Response WriteRawGroupTransitReceipt(std::string bytes) { return WriteGroupV2Bytes(200, std::move(bytes)); }

bool OneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Turns a failed forward into the answer for the previous hop. The forwarder's code is passed on
// unchanged in every branch that has one, and the branch decides the status: 409 and 429 carry a
// retry delay, while 422 and 410 carry none because the same envelope would fail again.
Response WriteGroupTransitForwardProblem(const base::Error& err) {
  const ForwardError* fe = err.As<ForwardError>();
  // An error that is not a ForwardError has neither a code nor a delay to pass on, so it gets a
  // fixed 503 with a one-second retry.
  if (fe == nullptr) {
    return ProblemReply(503, "multihop_route_unavailable", "No bounded Group transit route completed durably.", 1000);
  }
  // Raises the delay to at least one second, so a zero or very short value cannot invite an
  // immediate retry. A retryAfter of 250 ms becomes 1000, and one of 4500 ms stays 4500.
  const int64_t retry =
      std::max<int64_t>(1000, std::chrono::duration_cast<std::chrono::milliseconds>(fe->retryAfter).count());
  const std::string& code = fe->code;
  if (OneOf(code, {"route_stale", "route_conflict", "group_route_stale", "group_target_mismatch"})) {
    return ProblemReply(409, code, "The final Group route must be refreshed.", retry);
  }
  if (OneOf(code, {"rate_limited", "transit_rate_limited", "transit_byte_quota_exceeded", "transit_concurrency_limited",
                   "transit_failure_rate_limited"})) {
    return ProblemReply(429, code, "The next Group transit relay is temporarily rate limited.", retry);
  }
  if (OneOf(code, {"invalid_transit_path", "invalid_group_transit", "group_batch_conflict", "group_message_conflict",
                   "target_receipt_invalid"})) {
    return ProblemReply(422, code, "The Group transit envelope or final receipt is invalid.");
  }
  if (OneOf(code, {"group_object_expired", "group_application_expired"})) {
    return ProblemReply(410, code, "The Group application envelope has expired.");
  }
  if (code == "group_relay_set_expired") {
    return ProblemReply(410, code, "The current Group Home route has no active owner-authorized lease.");
  }
  // A code in none of the lists above lands here and still reaches the caller by name. A new
  // forwarder code therefore reads as a retryable 503 until it is added to a list.
  return ProblemReply(503, code, "No bounded Group transit route completed durably.", retry);
}

// The relay's half of the route: advance the envelope, ask the guard for admission, forward, then
// settle the lease with the outcome. Nothing is sent before the guard has admitted the envelope.
Response HandleGroupV2TransitForward(const GroupV2Routes& s, Request& r, const mesh::AuthenticatedMeshPeer& peer,
                                     const GroupTransitEnvelope& envelope, MeshTime at) {
  GroupV2Runtime* rt = s.options().runtime;
  const auto& forwarder = rt->groupTransit();
  const auto& guard = rt->transitGuard();
  // The route has already checked the forwarder, but the guard is checked nowhere else before it
  // is used below.
  if (!forwarder || !guard) {
    return ProblemReply(404, "group_transit_unavailable", "Bounded Group transit is not enabled on this relay.");
  }
  // Works on a separate advanced envelope and leaves the received one untouched. The admission
  // fields below that identify the request are read from the received envelope, while the hash,
  // the size and the forwarded message come from the advanced one.
  auto advanced = AdvanceGroupTransitEnvelope(rt->LocalNodeID(), envelope);
  if (!advanced) {
    return ProblemReply(422, "invalid_transit_path", "The Group transit envelope cannot advance through this relay.");
  }
  auto canonical = unsea::Canonicalize(*advanced);
  if (!canonical) {
    return ProblemReply(422, "invalid_group_transit", "The Group transit envelope cannot be encoded canonically.");
  }
  mesh::outbox::MeshTransitAdmissionRequest admission;
  admission.peerNodeID = peer.nodeID;
  admission.targetNodeID = envelope.targetNodeId;
  admission.payloadType = "group_" + envelope.kind;
  admission.envelopeID = envelope.envelopeId;
  // Hash and size are taken over the canonical encoding, so two arrivals of an equal envelope give
  // the same hash whatever the formatting of the received JSON.
  admission.wireHash = mesh::outbox::OutboxPayloadHash(*canonical);
  admission.payloadBytes = static_cast<int64_t>(canonical->size());
  admission.expiresAt = mesh::FromUnixMilli(envelope.expiresAt);
  // Acquire has three outcomes: a refusal, a receipt kept from an earlier pass, or a lease. With a
  // kept receipt the forwarder is not called at all.
  auto admitted = guard->Acquire(admission, at);
  if (!admitted) return mesh::delivery::WriteMeshTransitAdmissionProblem(admitted.error());
  if (admitted->cachedReceipt) return WriteRawGroupTransitReceipt(std::move(*admitted->cachedReceipt));

  // Finished once on every way out; one left unfinished counts as failed.
  mesh::outbox::MeshTransitLease lease = std::move(admitted->lease);
  auto forwarded = forwarder->Forward(r.ctx, *advanced);
  if (!forwarded) {
    // The failure is recorded before the error is mapped, with an empty receipt so that there is
    // nothing to replay.
    lease.Finish("", false, s.Now());
    return WriteGroupTransitForwardProblem(forwarded.error());
  }
  // A client operation is run again rather than answered from memory.
  const bool replayable = envelope.kind != GroupTransitKindToWire(GroupTransitKind::kClientOperation);
  // The body is only viewed here, so Finish has to come before the move into the response on the
  // next line. For a client operation the lease still ends as a success, but with an empty
  // receipt.
  lease.Finish(replayable ? std::string_view(forwarded->body) : std::string_view(), true, s.Now());
  return WriteRawGroupTransitReceipt(std::move(forwarded->body));
}

// The Inbox store's acceptance failures, as the deliver route answers them
// (an expired batch was refused when it was opened).
Response WriteGroupTransitInboxAcceptProblem(const base::Error& err) {
  if (GroupInboxBatchConflict(err)) {
    return ProblemReply(409, "group_batch_conflict", "The Group delivery batch conflicts with durable Inbox state.");
  }
  if (err.Is(ErrGroupInboxShareFull)) return GroupInboxShareFullProblem();
  return ProblemReply(503, "group_inbox_unavailable", "The Group Inbox could not durably accept the transit batch.",
                      1000);
}

// The shared last step for target handlers. A ready-made problem wins over a failure, and a
// failure wins over a body. The mapper tells which subsystem the failure came from, so that its
// own problem writer can be used.
Response TransitTargetAnswer(const GroupV2Routes& s, const Request& r, GroupTransitTargetAnswer a, size_t limit,
                             MeshTime at) {
  if (a.problem) return ProblemReply(a.problem->status, a.problem->code, a.problem->message, a.problem->retryAfterMs);
  if (a.failure) {
    switch (a.mapper) {
      case GroupTransitFailureMapper::kHomeIntake:
        return WriteGroupHomeIntakeProblem(*a.failure, GroupHomeRoad::kTransit);
      case GroupTransitFailureMapper::kSettlement:
        return WriteGroupSettlementProblem(*a.failure, GroupHomeRoad::kTransit);
      case GroupTransitFailureMapper::kInboxOpen: return WriteGroupInboxOpenProblem(s, r, *a.failure, at);
      case GroupTransitFailureMapper::kInboxRoutes: return mesh::delivery::WriteMeshMailboxRouteProblem(*a.failure);
      case GroupTransitFailureMapper::kInboxAccept: return WriteGroupTransitInboxAcceptProblem(*a.failure);
      default: break;
    }
    // Reached when the failure names no mapper listed above, so it still ends in a retryable
    // answer instead of falling through to the body.
    return ProblemReply(503, "group_transit_unavailable", "The Group transit target failed.", 1000);
  }
  // The limit is inclusive: with the 32 KiB Inbox limit, 32768 bytes pass and 32769 are refused.
  // The handler has already run by this point, so a refusal here concerns the answer and does not
  // undo its work.
  if (a.body.size() > limit) return GroupV2ResponseTooLarge();
  return WriteGroupV2Bytes(a.status, std::move(a.body));
}

Response HandleGroupV2TransitInboxTarget(const GroupV2Routes& s, Request& r, const GroupTransitEnvelope& envelope,
                                         MeshTime at) {
  GroupV2Runtime* rt = s.options().runtime;
  GroupTransitInboxTarget target;
  // The last operand also guards the lambda below, which dereferences the intake. When any of the
  // three is off, deliver stays empty and the handler learns of it through available.
  target.available = rt->keyPublicationEnabled() && GroupV2DeliveryFlagsOn(s) && rt->inboxIntake();
  if (target.available) {
    target.deliver = [rt](const base::Context& ctx, const SealedGroupDeliveryBatch& sealed,
                          std::string_view originNodeID, std::string_view originServerPub,
                          MeshTime now) -> base::Result<GroupTransitInboxAcceptance> {
      auto delivered = QEL_TRY(
          rt->inboxIntake()->AcceptSealed(ctx, sealed, {std::string(originNodeID), std::string(originServerPub)}, now));
      GroupTransitInboxAcceptance out;
      // A duplicate counts as success and returns its receipt, so a sender that lost the first
      // answer can deliver the same batch again. Any other disposition comes back as a normal
      // result with supported false and no receipt, not as an error.
      out.supported = delivered.result.disposition == GroupInboxAcceptDisposition::kAccepted ||
                      delivered.result.disposition == GroupInboxAcceptDisposition::kDuplicate;
      if (out.supported) out.receipt = std::move(delivered.result.receipt);
      return out;
    };
  }
  return TransitTargetAnswer(s, r, HandleGroupTransitInboxTarget(r.ctx, target, envelope, at), kInboxReceiptLimit, at);
}

Response HandleGroupV2TransitTarget(const GroupV2Routes& s, Request& r, const GroupTransitEnvelope& envelope,
                                    MeshTime at) {
  GroupV2Runtime* rt = s.options().runtime;
  // The kind is still wire text here, and text that maps to no known kind is answered with 422
  // before any handler is chosen.
  auto kind = GroupTransitKindFromWire(envelope.kind);
  if (!kind) return ProblemReply(422, "invalid_group_transit", "The Group transit kind is unsupported.");
  switch (*kind) {
    case GroupTransitKind::kInboxDelivery: return HandleGroupV2TransitInboxTarget(s, r, envelope, at);
    case GroupTransitKind::kInboxTransportKey: {
      const bool available = rt->keyPublicationEnabled() && GroupV2DeliveryFlagsOn(s) && rt->transportKeys();
      GroupTransitStoreTransportKeys keys(rt->transportKeys());
      return TransitTargetAnswer(
          s, r, HandleGroupTransitInboxKeyTarget(r.ctx, available, &keys, rt->LocalNodeID(), envelope, at),
          kTransportKeyLimit, at);
    }
    case GroupTransitKind::kDeliverySettlement: {
      GroupTransitSettle settle;
      // Without a settlement intake the function stays empty and is passed on that way. This case
      // does not look at the delivery flags, unlike the Inbox and Home submission cases.
      if (const auto& door = rt->homeSettlementIntake()) {
        // Capturing door by value copies the handle itself, even though the name is a reference,
        // so the function does not depend on the runtime's own variable.
        settle = [door](const base::Context& ctx, const GroupDeliverySettlement& settlement,
                        std::string_view originNodeID, std::string_view originServerPub, MeshTime now) {
          return door->Apply(ctx, settlement, {std::string(originNodeID), std::string(originServerPub)}, now);
        };
      }
      return TransitTargetAnswer(s, r, HandleGroupTransitSettlementTarget(r.ctx, settle, &rt->identity(), envelope, at),
                                 kSettlementReceiptLimit, at);
    }
    // This handler builds its whole response, so neither TransitTargetAnswer nor a size limit from
    // this file applies to it.
    case GroupTransitKind::kClientOperation: return s.HandleGroupV2TransitClientOperation(r, envelope);
    case GroupTransitKind::kHomeSubmission: {
      GroupTransitHomeTarget target;
      // The presence check must come first, since Writable is called through the same handle. A
      // Home that is present but not writable leaves accept empty, as a missing one does.
      target.writable = rt->homeIntake() && rt->homeIntake()->Writable() && GroupV2DeliveryFlagsOn(s);
      if (target.writable) {
        target.accept = [door = rt->homeIntake()](const base::Context& ctx, const GroupHomeSubmission& submission,
                                                  MeshTime now) {
          // Marks the submission as having come by transit, matching the road that
          // TransitTargetAnswer gives the problem writer for Home intake failures.
          return door->AcceptSubmitted(ctx, submission, GroupHomeRoad::kTransit, now);
        };
      }
      target.home = &rt->identity();
      return TransitTargetAnswer(s, r, HandleGroupTransitHomeTarget(r.ctx, target, envelope, at), kHomeReceiptLimit,
                                 at);
    }
  }
  return ProblemReply(422, "invalid_group_transit", "The Group transit kind is unsupported.");
}

}  // namespace

// Checks run from cheap to costly: peer, feature switches, body, signature, path, then target. The
// result is one of three: forward, handle now, or handle after the group's wait.
Reply GroupV2Routes::HandleGroupV2Transit(Request& r) const {
  // A Home submission that ends here, taken after its group's wait.
  std::shared_ptr<GroupTransitEnvelope> submission;
  // The lambda gives the early returns one common exit, so refusals and results alike pass through
  // PrepareGroupV2Response below.
  Response w = [&]() -> Response {
    auto peer = OpenGroupV2PeerRoute(r, "POST");
    if (!peer) return std::move(peer.error());
    GroupV2Runtime* rt = o_.runtime;
    if (!rt || !Enabled(config::FlagGroupV2Enabled)) {
      return ProblemReply(404, "group_unavailable", "Group V2 is disabled on this relay.");
    }
    // The forwarder exists exactly on a relay that routes and forwards.
    if (!rt->groupTransit()) {
      return ProblemReply(404, "group_transit_unavailable", "Group mesh transit is not enabled on this relay.");
    }
    GroupTransitEnvelope envelope;
    if (auto problem = DecodeGroupV2Request(r, kTransitBodyLimit, envelope)) return std::move(*problem);
    const MeshTime at = Now();
    // The hop limit comes from the forwarder, which is why its absence is ruled out first. Path
    // and target are read only after this validation has passed.
    if (!ValidateGroupTransitEnvelope(envelope, at, {}, {}, rt->groupTransit()->maxHops())) {
      return ProblemReply(400, "invalid_group_transit", "The Group transit signature or semantic fields are invalid.");
    }
    const auto& visited = envelope.transit.visited;
    // Ties the signed envelope to the connection it arrived on. With visited A, B the request must
    // come from B; the same envelope sent by A is refused, and so is one with an empty path.
    if (visited.empty() || visited.back() != (*peer)->nodeID) {
      return ProblemReply(400, "invalid_transit_path",
                          "The authenticated peer must be the last visited Group transit relay.");
    }
    // Must run before the target test, so that an envelope which has been here before is refused
    // whether it would be forwarded or handled.
    if (std::find(visited.begin(), visited.end(), rt->LocalNodeID()) != visited.end()) {
      return ProblemReply(400, "routing_loop_detected", "The Group transit envelope has already visited this relay.");
    }
    if (envelope.targetNodeId != rt->LocalNodeID()) {
      return HandleGroupV2TransitForward(*this, r, **peer, envelope, at);
    }
    // Checked at the target only: a relay in between has just the node ID to compare with its own.
    // A matching node ID with another server key means the sender's route names a different
    // identity.
    if (envelope.targetServerPub != rt->LocalServerPub()) {
      return ProblemReply(422, "group_target_mismatch",
                          "The signed Group transit target identity does not match this relay.");
    }
    if (envelope.kind == GroupTransitKindToWire(GroupTransitKind::kHomeSubmission) && envelope.payload.homeSubmission) {
      // Moved to shared ownership because the continuation may run after this function has
      // returned. The empty response on the next line is a placeholder that is dropped once
      // submission is set.
      submission = std::make_shared<GroupTransitEnvelope>(std::move(envelope));
      return {};
    }
    return HandleGroupV2TransitTarget(*this, r, envelope, at);
  }();
  if (submission) {
    GroupV2Runtime* rt = o_.runtime;
    return AfterGroupDeliveryWait(rt->homeIntake(), r, submission->payload.homeSubmission->envelope.groupId,
                                  [this, submission](Request& r) {
                                    // Reads the clock again, so the target judges the submission
                                    // by the time after the wait and not by the time it arrived.
                                    Response w = HandleGroupV2TransitTarget(*this, r, *submission, Now());
                                    // This path returns before the common PrepareGroupV2Response
                                    // call below, so the continuation has to make its own.
                                    PrepareGroupV2Response(w);
                                    return w;
                                  });
  }
  PrepareGroupV2Response(w);
  return w;
}

}  // namespace qel::groupv2
