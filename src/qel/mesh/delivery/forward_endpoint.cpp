/*
 * Receives an envelope from an authenticated peer relay and either stores it in a mailbox here or
 * passes it on towards its target, answering with a delivery receipt in both cases. The handler
 * validates the envelope and the path it has taken, then splits on the target node. The
 * destination branch authorizes the route before it delivers and checks the receipt before it
 * answers; the transit branch takes a lease from the guard before it forwards and finishes it
 * afterwards. The writers ahead of the handler turn the errors of each stage into replies, using a
 * retryable form for conditions that may pass. Client ingress uses one of these writers as well.
 */
#include "qel/mesh/delivery/forward_endpoint.hpp"

#include <algorithm>
#include <utility>

#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"
#include "qel/mesh/mesh_request.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/mailbox_quota.hpp"

namespace qel::mesh::delivery {

using base::Error;
using base::http::Request;
using base::http::Response;

namespace {

// The public handler wraps each of its returns in this, and the transit branch returns through
// that handler, so its replies are covered too.
Response NoStore(Response r) {
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

Response Problem(int status, std::string_view code, std::string_view message) {
  return base::http::ProblemReply(status, code, message);
}

// Compares whole strings exactly, so a code that is not in a list falls through to the default
// answer of the writer that asked.
bool OneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The receipt bytes as the whole body, without a newline after them.
Response ReceiptAnswer(int status, std::string body) {
  // Not built with WriteJSON, which ends its body with a newline: a receipt has to pass from relay
  // to relay unchanged.
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", base::http::kJSONContentType);
  r.body = std::move(body);
  return r;
}

// Each of the three errors means that an identity is already taken by different content. Testing
// them in one place lets the destination and ingress writers give the same 409.
bool IsDeliveryConflict(const Error& err) {
  return err.Is(ErrDestinationDeliveryIdentityConflict) || err.Is(messaging::ErrMessageIDConflict) ||
         err.Is(ErrMeshFriendControlIdentity);
}

}  // namespace

// The guard's own code is passed on, so a peer can tell a replay still in flight from a spent byte
// quota although both are a retryable 429. A code outside the list is answered as a plain 400.
Response WriteMeshTransitAdmissionProblem(const Error& err) {
  const auto* refusal = err.As<outbox::MeshTransitAdmissionError>();
  const std::string code = refusal && !refusal->code.empty() ? refusal->code : "transit_guard_unavailable";
  if (OneOf(code,
            {"transit_rate_limited", "transit_replay_in_flight", "transit_byte_quota_exceeded",
             "transit_concurrency_limited", "transit_failure_rate_limited", "transit_replay_capacity_exceeded"})) {
    return WriteRetryableMeshForwardProblem(429, code, "The relay transit quota is temporarily unavailable.");
  }
  return Problem(400, code, "The relay transit request is invalid.");
}

// The status follows from the code in the forward result, not from a status received from another
// relay. A delivery_conflict, which a destination here answers with 409, therefore leaves a
// transit relay as 422. Codes that are not listed count as temporary and become a retryable 503,
// as does an empty code, which is first given a name so that the reply carries one.
Response WriteMeshMultihopProblem(const transport::ForwardResult& result) {
  const std::string code = result.code.empty() ? "multihop_route_unavailable" : result.code;
  if (OneOf(code, {"route_stale", "route_conflict", "route_unresolved"})) {
    return WriteRetryableMeshForwardProblem(409, code, "The final destination route must be refreshed.");
  }
  if (OneOf(code, {"rate_limited", "transit_rate_limited", "transit_replay_in_flight", "transit_byte_quota_exceeded",
                   "transit_concurrency_limited", "transit_failure_rate_limited"})) {
    return WriteRetryableMeshForwardProblem(429, code, "The next relay is temporarily rate limited.");
  }
  if (OneOf(code, {"delivery_conflict", "invalid_transit_path", "invalid_mesh_envelope"})) {
    return Problem(422, code, "The mesh envelope cannot be forwarded.");
  }
  return WriteRetryableMeshForwardProblem(503, code, "No bounded multihop route completed durably.");
}

// The code alone picks the reply; the retryable field of the error is not read. The four codes
// named below get a retryable reply. Any other code, such as the delivery_status_unavailable of a
// status query, is sent with 422.
Response WriteMeshMailboxRouteProblem(const Error& err) {
  const MeshMailboxRouteError* route = FindMeshMailboxRouteError(err);
  if (route == nullptr) return Problem(422, "route_invalid", "The destination route is invalid.");
  // Refers into err, which stays alive until the reply has been built.
  const std::string& code = route->code;
  if (code == "route_stale") {
    return WriteRetryableMeshForwardProblem(409, code, "The destination route is no longer current for this relay.");
  }
  if (code == "route_conflict") {
    return WriteRetryableMeshForwardProblem(409, code, "The current destination route has unresolved conflicts.");
  }
  if (code == "route_unresolved") {
    return WriteRetryableMeshForwardProblem(409, code, "No current destination route is available.");
  }
  if (code == "route_store_unavailable") {
    return WriteRetryableMeshForwardProblem(503, code, "Destination route state is temporarily unavailable.");
  }
  return Problem(422, code, "The destination route is invalid.");
}

// A conflict is final, because sending the same envelope again would meet the same stored content.
// A full mailbox and any error not recognized here may pass, so both invite the peer to try again.
Response WriteMeshDestinationDeliveryProblem(const Error& err) {
  if (IsDeliveryConflict(err)) {
    return Problem(409, "delivery_conflict", "The stable delivery identity conflicts with existing immutable content.");
  }
  if (err.Is(messaging::ErrDestinationMailboxQuotaExceeded)) {
    return WriteRetryableMeshForwardProblem(429, "mailbox_quota_exceeded",
                                            "The destination mailbox is temporarily full.");
  }
  return WriteRetryableMeshForwardProblem(503, "destination_delivery_unavailable",
                                          "Destination mailbox storage is temporarily unavailable.");
}

// Client ingress sends its submit and status errors through here. Recognized errors are matched
// from the specific to the general, and what is left counts as a storage failure that may pass.
Response WriteMeshDMIngressProblem(const Error& err) {
  if (err.Is(outbox::ErrIngressOutboxIdentityConflict) || IsDeliveryConflict(err)) {
    return Problem(409, "delivery_conflict", "The stable delivery identity conflicts with existing immutable content.");
  }
  // A full outbox and a full mailbox are both 429 but keep separate codes, so the client can tell
  // which of the two has no room.
  if (err.Is(outbox::ErrIngressOutboxQuotaExceeded)) {
    return WriteRetryableMeshForwardProblem(429, "mesh_outbox_quota_exceeded",
                                            "The mesh ingress queue is temporarily full.");
  }
  if (err.Is(messaging::ErrDestinationMailboxQuotaExceeded)) {
    return WriteRetryableMeshForwardProblem(429, "mailbox_quota_exceeded",
                                            "The destination mailbox is temporarily full.");
  }
  if (err.As<MeshDMTerminalTargetsError>() != nullptr) {
    return Problem(409, "mesh_delivery_terminal",
                   "All resolved mailbox delivery attempts are terminal and will not be retried.");
  }
  // From here the route writer always finds its route error, so its route_invalid fallback for a
  // missing one does not come into play.
  if (FindMeshMailboxRouteError(err) != nullptr) return WriteMeshMailboxRouteProblem(err);
  // The request may have stopped at any point. Repeating it is harmless, since the same envelope
  // submitted twice does not add a second row or message.
  if (err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) {
    return WriteRetryableMeshForwardProblem(503, "mesh_ingress_canceled", "The mesh ingress request did not complete.");
  }
  return WriteRetryableMeshForwardProblem(503, "mesh_ingress_unavailable",
                                          "Mesh ingress storage is temporarily unavailable.");
}

// multihop and transit may be null: the relay then still serves its own mailboxes and refuses
// transit with 404. routing must be set, because the handler uses it without a test. An empty
// admission skips that step.
ForwardEndpoint::ForwardEndpoint(std::shared_ptr<const MailboxRouting> routing,
                                 std::shared_ptr<outbox::BoundedMultihopForwarder> multihop,
                                 std::shared_ptr<outbox::MeshTransitGuard> transit, base::http::SocialAdmission admit)
    : routing_(std::move(routing)),
      multihop_(std::move(multihop)),
      transit_(std::move(transit)),
      admit_(std::move(admit)) {}

// The peer session is checked before the body is read, and the envelope is fully validated before
// its target is looked at, so both branches can rely on a valid envelope whose last hop is known.
Response ForwardEndpoint::HandleMeshEnvelopeForward(Request& r) const {
  if (r.method != "POST") return NoStore(base::http::MethodNotAllowed());
  const AuthenticatedMeshPeer* peer = MeshPeerFromContext(r);
  if (peer == nullptr) {
    return NoStore(Problem(401, "peer_unauthorized", "An authenticated mesh peer session is required."));
  }
  const Runtime& mesh = routing_->mesh();
  if (!mesh || !mesh.Advertisement().capabilities.meshRouting) {
    return NoStore(
        Problem(404, "mesh_delivery_unavailable", "Mesh destination delivery is not enabled on this server."));
  }
  // One reading of the clock serves envelope validation, route authorization, transit admission
  // and the receipt check, so these cannot disagree about an envelope that expires while the
  // request runs.
  const MeshTime at = routing_->Now();
  if (auto st = RequireMeshForwardJSON(r); !st) return NoStore(Problem(400, "invalid_content_type", st.error().Text()));
  auto body = ReadMeshForwardBody(&r);
  if (!body) {
    if (body.error().Is(base::http::ErrRequestBodyTooLarge)) {
      return NoStore(Problem(413, "payload_too_large", "The mesh envelope exceeds the protocol body limit."));
    }
    return NoStore(Problem(400, "invalid_mesh_envelope", "The mesh envelope body is invalid."));
  }
  auto envelope = DecodeMeshEnvelope(*body);
  if (!envelope) return NoStore(Problem(400, "invalid_mesh_envelope", "The mesh envelope JSON is invalid."));
  // Unlike the client ingress, which passes 0 for content without transit data, this check is
  // given the relay's own hop limit.
  if (!ValidateMeshEnvelope(at, {}, {}, routing_->MaxHops(), *envelope)) {
    return NoStore(
        Problem(400, "invalid_mesh_envelope", "The mesh envelope signature or semantic fields are invalid."));
  }
  if (!IsMeshMailboxKind(envelope->kind)) {
    return NoStore(Problem(422, "unsupported_envelope_kind",
                           "This destination accepts dm, friend_request, friend_receipt, friend_reject, and "
                           "friend_cancel mesh envelopes."));
  }
  const std::vector<std::string>& visited = envelope->transit.visited;
  // Ties the claimed path to the session. An envelope that went from A through B must arrive from
  // B with visited [A, B]; the same list sent by A is refused. An empty list is refused too, since
  // a sending relay enters itself before it sends.
  if (visited.empty() || visited.back() != peer->nodeID) {
    return NoStore(Problem(400, "invalid_transit_path", "The authenticated peer must be the last visited relay."));
  }
  // Takes a copy, so that the loop, target, route and receipt checks below all use the same node
  // identity.
  const RelayAdvertisement local = mesh.Advertisement();
  // Tested before the target, so an envelope that comes back is refused even when this relay is
  // its destination.
  if (std::find(visited.begin(), visited.end(), local.nodeId) != visited.end()) {
    return NoStore(Problem(400, "routing_loop_detected", "The mesh envelope has already visited this relay."));
  }
  // The raw body goes along with the decoded envelope, because transit admission hashes and counts
  // the bytes as they were received.
  if (envelope->transit.targetNodeId != local.nodeId) {
    return NoStore(HandleMeshEnvelopeTransit(r, *body, peer->nodeID, *envelope, local, at));
  }

  // This relay is the destination.
  if (!routing_->StoresKind(envelope->kind)) {
    return NoStore(
        Problem(404, "mesh_delivery_unavailable", "Mesh destination delivery is not available on this server."));
  }
  // Applies to the destination branch only; transit traffic has already left for its own guard.
  if (admit_) {
    // Per calling relay and per recipient (and the caller's address): one
    // relay cannot take every relay's share, and one mailbox's budget is
    // shared by whoever delivers to it.
    if (auto refused = admit_(r, "mesh-destination", static_cast<int64_t>(body->size()),
                              {"peer:" + peer->nodeID, "target:" + envelope->toPub})) {
      return NoStore(std::move(*refused));
    }
  }
  // Nothing is stored until the route is accepted. A refusal such as route_stale goes back as a
  // retryable 409, which tells the sender to refresh its route.
  auto route = AuthorizeMeshMailboxRoute(r.ctx, routing_->routes(), local.nodeId, local.serverPub, *envelope,
                                         mesh.EndpointPolicy(), at);
  if (!route) return NoStore(WriteMeshMailboxRouteProblem(route.error()));
  // Fixes the identity, payload hash and expiry once; the delivery and the check of its receipt
  // below both work from this request.
  auto request = NewDestinationDeliveryRequest(*envelope, kMailboxTargetType, local.nodeId);
  if (!request) {
    return NoStore(
        Problem(422, "invalid_destination", "The mesh envelope cannot be bound to this destination mailbox."));
  }
  auto outcome = routing_->DeliverMeshMailbox(r.ctx, *request);
  if (!outcome) return NoStore(WriteMeshDestinationDeliveryProblem(outcome.error()));
  // 201 only when this request inserted the delivery; any other successful outcome is 200, and
  // both carry the receipt of the record.
  const int status = outcome->disposition == DestinationDeliveryDisposition::kInserted ? 201 : 200;

  DeliveryReceiptExpectation expect;
  expect.identity = request->identity;
  expect.payloadHash = request->payloadHash;
  expect.responderNodeID = local.nodeId;
  expect.expiresAt = request->expiresAt;
  expect.now = at;
  // Starts out as a failure, so a receipt that does not match the expectation and one that cannot
  // be encoded leave by the same exit. This text does not appear in the reply.
  base::Result<std::string> encoded = base::Fail(Error("receipt not checked"));
  if (ValidateDeliveryReceipt(outcome->record.receipt, expect))
    encoded = EncodeDeliveryReceipt(outcome->record.receipt);
  // The envelope is already stored at this point, but the peer has no receipt to show for it, so
  // it is asked to try again and not told that delivery failed for good.
  if (!encoded) {
    return NoStore(WriteRetryableMeshForwardProblem(503, "destination_receipt_unavailable",
                                                    "The durable delivery receipt is temporarily unavailable."));
  }
  return NoStore(ReceiptAnswer(status, std::move(*encoded)));
}

// Steps that can fail without side effects come before the lease is taken, so the early returns
// have none to finish. The cache header is added by the caller.
Response ForwardEndpoint::HandleMeshEnvelopeTransit(Request& r, std::string_view body, std::string_view peerNodeID,
                                                    const MeshEnvelope& envelope, const RelayAdvertisement& local,
                                                    MeshTime at) const {
  if (!local.capabilities.meshForwarding || !multihop_ || !transit_) {
    return Problem(404, "mesh_forwarding_unavailable", "Bounded mesh forwarding is not enabled on this relay.");
  }
  // Produces a separate envelope with this relay added to visited and one hop spent; the one
  // received stays as it was. A path that cannot take this step is a final 422, as trying again
  // would not change it.
  auto advanced = AdvanceMeshEnvelopeTransit(envelope, local.nodeId);
  if (!advanced) return Problem(422, "invalid_transit_path", "The mesh envelope cannot advance through this relay.");

  outbox::MeshTransitAdmissionRequest admission;
  admission.peerNodeID = std::string(peerNodeID);
  admission.targetNodeID = advanced->transit.targetNodeId;
  admission.payloadType = envelope.kind;
  admission.envelopeID = envelope.envelopeId;
  // Hash and size describe what the peer sent, not the advanced envelope, so the same bytes sent
  // again give the same hash.
  admission.wireHash = outbox::OutboxPayloadHash(body);
  admission.payloadBytes = static_cast<int64_t>(body.size());
  admission.expiresAt = FromUnixMilli(envelope.expiresAt);
  auto admitted = transit_->Acquire(admission, at);
  if (!admitted) return WriteMeshTransitAdmissionProblem(admitted.error());
  // A receipt kept from an earlier transit is returned without contacting the next relay again.
  if (admitted->cachedReceipt) return ReceiptAnswer(200, std::move(*admitted->cachedReceipt));

  // Finished exactly once on every way out; an early one counts as failed.
  outbox::MeshTransitLease lease = std::move(admitted->lease);
  transport::ForwardOutcome out = multihop_->forward(r.ctx, kMailboxTargetType, "", *advanced);
  // Both tests are needed: the forward can fail with an error, or return without one and still not
  // be durable. Only a durable result may produce a receipt.
  if (out.err || out.result.classification != transport::ForwardClassification::kDurable) {
    // Reads the clock again because the forward may have taken a while, and the time taken at the
    // start of the request would be too early.
    lease.Finish("", false, routing_->Now());
    return WriteMeshMultihopProblem(out.result);
  }
  // The next relay's bytes exactly as they came; 200 even when the final
  // relay stored the envelope for the first time.
  std::string receipt = out.result.receipt;
  // The lease gets the receipt before it is moved into the reply; in the other order the guard
  // could be handed an emptied string.
  lease.Finish(receipt, true, routing_->Now());
  return ReceiptAnswer(200, std::move(receipt));
}

}  // namespace qel::mesh::delivery
