/*
 * Takes a client's signed envelope over HTTP, has MailboxRouting store or queue it, and later
 * answers what became of it. The handler checks method, identity, readiness, body, signature,
 * sender, admission and kind in that order, then calls the submit path or, for a status request, a
 * path that only reads outbox counts. Submit prefers a recently resolved route and otherwise falls
 * back to a route job, to which the targets of a stored route may be added. The methods are const
 * and share only the routing object and the admission function. Their errors become replies in
 * WriteMeshDMIngressProblem, which lives with the forward endpoint.
 */
#include "qel/mesh/delivery/envelope_ingress.hpp"

#include <chrono>
#include <utility>

#include "qel/base/diagnostics.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/mesh/delivery/forward_endpoint.hpp"
#include "qel/mesh/mesh_request.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::http::Request;
using base::http::Response;

namespace {

using Steady = std::chrono::steady_clock;

// The one signature scheme accepted for a new submission. A status request skips the comparison,
// so an envelope signed another way can still be asked about.
constexpr std::string_view kCiphertextSigAlg = "p256-sha256-ciphertext-v1";

Response NoStore(Response r) {
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

// Keeps the fraction: 1,500,000 ns gives 1.5, where a cast to whole milliseconds would give 1.
double Millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

EnvelopeIngress::EnvelopeIngress(std::shared_ptr<const MailboxRouting> routing, base::http::SocialAdmission admit)
    : routing_(std::move(routing)), admit_(std::move(admit)) {}

// The routing pointer is tested first because the other tests go through it. records() is not
// required: submit does without the stored route when it is null.
base::Status EnvelopeIngress::IngressReady() const {
  if (!routing_ || !routing_->mesh() || !routing_->outbox() || !routing_->routes()) {
    return Fail(Error("mesh ingress is not initialized"));
  }
  return base::Ok();
}

// A missing route is not a refusal: when the route error is retryable, the envelope is kept under
// a route job and the outcome is a queued one. The epoch named by the error goes with the job, so
// a route known at epoch 4 with no valid mailbox left is answered with routeEpoch 4. The content
// must already be validated, since neither signature nor expiry is checked here.
Result<MeshDMIngressOutcome> EnvelopeIngress::SubmitMeshDMWithQuota(const Context& ctx, MeshTime at,
                                                                    const MeshEnvelopeContent& content,
                                                                    const outbox::OutboxQuotaScope& scope) const {
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(IngressReady());
  const base::MessageStageFunc timing = base::BeginMessageTiming("submit", content.envelopeId, content.messageId);
  const base::http::EndpointPolicy policy = routing_->mesh().EndpointPolicy();

  // Only a route this relay resolved from the DHT within the last 10 s; no
  // lookup is made during the request.
  auto route = LoadResolvedMeshUserRoute(ctx, routing_->routes(), content.toPub, at, policy);
  timing("local_route", base::DiagnosticFields{{"found", route.has_value()}});
  if (route) {
    auto routed = routing_->EnqueueResolvedMeshDMWithQuota(ctx, at, content, *route, scope);
    timing("targets_durable", base::DiagnosticFields{{"ok", routed.has_value()}});
    if (routed) return routed;
    // The route can still be refused after it was loaded. Only a retryable route error becomes a
    // route job; any other error goes back unchanged, so that a job does not hide it.
    const MeshMailboxRouteError* stale = FindMeshMailboxRouteError(routed.error());
    if (stale == nullptr || !stale->retryable) return routed;
    return routing_->EnqueueUnresolvedMeshDMWithQuota(ctx, stale->knownEpoch, content, scope);
  }
  const MeshMailboxRouteError* missing = FindMeshMailboxRouteError(route.error());
  if (missing == nullptr || !missing->retryable) return Fail(route.error());
  auto job = routing_->EnqueueUnresolvedMeshDMWithQuota(ctx, missing->knownEpoch, content, scope);
  timing("route_job_durable", base::DiagnosticFields{{"ok", job.has_value()}});
  if (!job) return job;

  // The route job stands; a valid route stored here, whatever its age,
  // carries the envelope at once as well.
  if (!routing_->records()) return job;
  StoreUserRouteReader stored(routing_->records());
  auto cached = LoadCurrentMeshUserRoute(ctx, &stored, content.toPub, at, policy);
  if (!cached) return job;
  auto routed = routing_->EnqueueResolvedMeshDMWithQuota(ctx, at, content, *cached, scope);
  timing(
      "cached_targets",
      base::DiagnosticFields{{"routeEpoch", cached->routeEpoch},
                             {"ok", routed.has_value()},
                             {"state", routed ? std::string(MeshDMIngressStateToWire(routed->state)) : std::string()}});
  // A failure of the extra step shows only in the timing line, because the job already holds the
  // envelope. With two mailboxes queued the caller sees a target count of 2, and with this step
  // failed the job's own outcome.
  return routed ? routed : job;
}

// Reads the outbox and never enqueues. The order of the tests decides the answer: a durable target
// outranks expiry, expiry outranks anything still queued, and an unexpired envelope with work left
// keeps the outcome's default state, which the handler answers with 202.
Result<MeshDMIngressOutcome> EnvelopeIngress::MeshDMDeliveryStatus(const Context& ctx,
                                                                   const MeshEnvelopeContent& content) const {
  QEL_CHECK(IngressReady());
  outbox::MailboxDeliveryStatus st = QEL_TRY(routing_->outbox()->MailboxDeliveryStatus(ctx, content.envelopeId));
  MeshDMIngressOutcome out;
  out.envelopeID = content.envelopeId;
  out.durableTargets = st.durableTargets;
  out.queuedTargets = st.queuedTargets;
  out.failedTargets = st.failedTargets;
  out.targetCount = st.durableTargets + st.queuedTargets + st.failedTargets;
  // One stored copy is enough, whatever happened to the other targets: 1 durable, 1 queued and 0
  // failed gives a target count of 2 and the durable state.
  if (st.durableTargets > 0) {
    out.state = MeshDMIngressState::kDurable;
    return out;
  }
  // The millisecond of expiresAt itself counts as expired. An envelope the outbox has no record of
  // ends here too, as terminal and not as unknown.
  if (content.expiresAt <= UnixMilli(routing_->Now()))
    return Fail(MeshDMTerminalTargetsError{st.failedTargets}.ToError());
  // With nothing pending, found separates attempts that have all ended from an envelope without
  // any record.
  if (!st.routePending && st.queuedTargets == 0) {
    if (st.found) return Fail(MeshDMTerminalTargetsError{st.failedTargets}.ToError());
    return Fail(NewMeshMailboxRouteError("delivery_status_unavailable", true, 0,
                                         Error("no retained delivery evidence is available")));
  }
  // The work left is a route job, so no mailbox is chosen yet. Failures of earlier targets are
  // taken out of the answer: 3 failed with a job pending reads as 0 targets, 0 failed.
  if (st.routePending && st.queuedTargets == 0) {
    out.targetCount = 0;
    out.failedTargets = 0;
  }
  return out;
}

Response EnvelopeIngress::HandleMeshDMIngressRequest(Request& r, std::string_view ownerPub, bool status) const {
  const Steady::time_point started = Steady::now();
  if (r.method != "POST") return NoStore(base::http::MethodNotAllowed());
  const base::http::Identity* caller = base::http::IdentityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) return NoStore(base::http::Unauthorized("owner_pub_mismatch"));
  if (!IngressReady()) {
    return NoStore(base::http::ProblemReply(404, "mesh_ingress_unavailable",
                                            "Mesh ingress delivery is not enabled on this server."));
  }
  if (auto st = RequireMeshForwardJSON(r); !st) {
    return NoStore(base::http::ProblemReply(400, "invalid_content_type", st.error().Text()));
  }
  auto body = ReadMeshForwardBody(&r);
  if (!body) {
    if (body.error().Is(base::http::ErrRequestBodyTooLarge)) {
      return NoStore(base::http::ProblemReply(413, "payload_too_large",
                                              "The mesh envelope content exceeds the protocol body limit."));
    }
    return NoStore(
        base::http::ProblemReply(400, "invalid_mesh_envelope_content", "The mesh envelope content body is invalid."));
  }
  auto content = DecodeMeshEnvelopeContent(*body);
  if (!content) {
    return NoStore(
        base::http::ProblemReply(400, "invalid_mesh_envelope_content", "The mesh envelope content JSON is invalid."));
  }
  // Validation further down lets the older scheme pass, as a status request for such an envelope
  // shows, so without this test a new one would go on to the submit path.
  if (!status && content->payload.sigAlg != kCiphertextSigAlg) {
    return NoStore(base::http::ProblemReply(426, "encrypted_payload_upgrade_required",
                                            "New deliveries require ciphertext signatures. Upgrade the client."));
  }
  const base::MessageStageFunc timing =
      base::BeginMessageTiming(status ? "delivery_status" : "ingress", content->envelopeId, content->messageId);
  const auto auth = base::http::AuthDurationFromContext(r.ctx);
  // A missing authentication time is recorded as 0, so 0 can also mean that none was measured.
  timing("body_read", base::DiagnosticFields{{"requestAgeMs", Millis(Steady::now() - started)},
                                             {"authMs", auth ? Millis(*auth) : 0.0}});

  const MeshTime at = routing_->Now();
  // An expired envelope can still be asked about.
  MeshTime validation = at;
  // Validates as of one millisecond before expiry: an expiresAt of 5000 asked about at 9000 is
  // checked as of 4999. Only the expiry is forgiven, not a bad signature or field, and the status
  // query reads the clock anew, so it still sees the envelope as expired.
  if (status && content->expiresAt > 0 && content->expiresAt <= UnixMilli(at)) {
    validation = FromUnixMilli(content->expiresAt - 1);
  }
  if (!ValidateMeshEnvelopeContent(validation, {}, {}, 0, *content)) {
    return NoStore(base::http::ProblemReply(400, "invalid_mesh_envelope_content",
                                            "The mesh envelope content signature or semantic fields are invalid."));
  }
  // Compared after validation, because fromPub proves nothing until the signature holds.
  if (content->fromPub != ownerPub) {
    return NoStore(base::http::ProblemReply(401, "sender_identity_mismatch",
                                            "The authenticated user does not own this mesh envelope."));
  }
  if (admit_) {
    if (auto refused = admit_(r, status ? "mesh-ingress-status" : "mesh-ingress", static_cast<int64_t>(body->size()),
                              {"sender:" + std::string(ownerPub), "target:" + content->toPub})) {
      return NoStore(std::move(*refused));
    }
  }
  if (!IsMeshMailboxKind(content->kind)) {
    return NoStore(
        base::http::ProblemReply(422, "unsupported_envelope_kind",
                                 "This ingress accepts dm, friend_request, friend_receipt, friend_reject, and "
                                 "friend_cancel mesh envelopes."));
  }
  timing("validated");
  auto scope = outbox::NewOutboxQuotaScope(ownerPub, content->toPub, base::http::RemoteAddressIP(&r));
  if (!scope) {
    return NoStore(
        WriteRetryableMeshForwardProblem(503, "mesh_ingress_unavailable", "Mesh ingress quota state is unavailable."));
  }
  auto outcome = status ? MeshDMDeliveryStatus(r.ctx, *content) : SubmitMeshDMWithQuota(r.ctx, at, *content, *scope);
  timing("accepted", base::DiagnosticFields{
                         {"ok", outcome.has_value()},
                         {"state", outcome ? std::string(MeshDMIngressStateToWire(outcome->state)) : std::string()},
                         {"routeEpoch", outcome ? outcome->routeEpoch : 0}});
  if (!outcome) return NoStore(WriteMeshDMIngressProblem(outcome.error()));

  meshDMIngressResponse answer;
  answer.state = std::string(MeshDMIngressStateToWire(outcome->state));
  answer.envelopeId = outcome->envelopeID;
  answer.routeEpoch = outcome->routeEpoch;
  answer.targetCount = outcome->targetCount;
  answer.durableTargets = outcome->durableTargets;
  answer.queuedTargets = outcome->queuedTargets;
  answer.failedTargets = outcome->failedTargets;
  // 200 means that at least one mailbox holds the envelope. Any other accepted outcome is a 202
  // that asks the client to wait a second before it comes back.
  const bool durable = outcome->state == MeshDMIngressState::kDurable;
  Response resp = base::http::WriteJSON(durable ? 200 : 202, answer);
  if (!durable) resp.headers.Set("Retry-After", "1");
  return NoStore(std::move(resp));
}

}  // namespace qel::mesh::delivery
