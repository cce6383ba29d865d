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

constexpr std::string_view kCiphertextSigAlg = "p256-sha256-ciphertext-v1";

Response noStore(Response r) {
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

double millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

EnvelopeIngress::EnvelopeIngress(std::shared_ptr<const MailboxRouting> routing, base::http::SocialAdmission admit)
    : routing_(std::move(routing)), admit_(std::move(admit)) {}

base::Status EnvelopeIngress::ingressReady() const {
  if (!routing_ || !routing_->mesh() || !routing_->outbox() || !routing_->routes()) {
    return Fail(Error("mesh ingress is not initialized"));
  }
  return base::Ok();
}

Result<MeshDMIngressOutcome> EnvelopeIngress::submitMeshDMWithQuota(const Context& ctx, MeshTime at,
                                                                    const MeshEnvelopeContent& content,
                                                                    const outbox::OutboxQuotaScope& scope) const {
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(ingressReady());
  const base::MessageStageFunc timing = base::BeginMessageTiming("submit", content.envelopeId, content.messageId);
  const base::http::EndpointPolicy policy = routing_->mesh().EndpointPolicy();

  // Only a route this relay resolved from the DHT within the last 10 s; no
  // lookup is made during the request.
  auto route = loadResolvedMeshUserRoute(ctx, routing_->routes(), content.toPub, at, policy);
  timing("local_route", base::DiagnosticFields{{"found", route.has_value()}});
  if (route) {
    auto routed = routing_->enqueueResolvedMeshDMWithQuota(ctx, at, content, *route, scope);
    timing("targets_durable", base::DiagnosticFields{{"ok", routed.has_value()}});
    if (routed) return routed;
    const MeshMailboxRouteError* stale = findMeshMailboxRouteError(routed.error());
    if (stale == nullptr || !stale->Retryable) return routed;
    return routing_->enqueueUnresolvedMeshDMWithQuota(ctx, stale->KnownEpoch, content, scope);
  }
  const MeshMailboxRouteError* missing = findMeshMailboxRouteError(route.error());
  if (missing == nullptr || !missing->Retryable) return Fail(route.error());
  auto job = routing_->enqueueUnresolvedMeshDMWithQuota(ctx, missing->KnownEpoch, content, scope);
  timing("route_job_durable", base::DiagnosticFields{{"ok", job.has_value()}});
  if (!job) return job;

  // The route job stands; a valid route stored here, whatever its age,
  // carries the envelope at once as well.
  if (!routing_->records()) return job;
  StoreUserRouteReader stored(routing_->records());
  auto cached = loadCurrentMeshUserRoute(ctx, &stored, content.toPub, at, policy);
  if (!cached) return job;
  auto routed = routing_->enqueueResolvedMeshDMWithQuota(ctx, at, content, *cached, scope);
  timing(
      "cached_targets",
      base::DiagnosticFields{{"routeEpoch", cached->routeEpoch},
                             {"ok", routed.has_value()},
                             {"state", routed ? std::string(meshDMIngressStateToWire(routed->State)) : std::string()}});
  return routed ? routed : job;
}

Result<MeshDMIngressOutcome> EnvelopeIngress::meshDMDeliveryStatus(const Context& ctx,
                                                                   const MeshEnvelopeContent& content) const {
  QEL_CHECK(ingressReady());
  outbox::MailboxDeliveryStatus st = QEL_TRY(routing_->outbox()->MailboxDeliveryStatus(ctx, content.envelopeId));
  MeshDMIngressOutcome out;
  out.EnvelopeID = content.envelopeId;
  out.DurableTargets = st.DurableTargets;
  out.QueuedTargets = st.QueuedTargets;
  out.FailedTargets = st.FailedTargets;
  out.TargetCount = st.DurableTargets + st.QueuedTargets + st.FailedTargets;
  if (st.DurableTargets > 0) {
    out.State = MeshDMIngressState::kDurable;
    return out;
  }
  if (content.expiresAt <= unixMilli(routing_->now()))
    return Fail(MeshDMTerminalTargetsError{st.FailedTargets}.ToError());
  if (!st.RoutePending && st.QueuedTargets == 0) {
    if (st.Found) return Fail(MeshDMTerminalTargetsError{st.FailedTargets}.ToError());
    return Fail(newMeshMailboxRouteError("delivery_status_unavailable", true, 0,
                                         Error("no retained delivery evidence is available")));
  }
  if (st.RoutePending && st.QueuedTargets == 0) {
    out.TargetCount = 0;
    out.FailedTargets = 0;
  }
  return out;
}

Response EnvelopeIngress::handleMeshDMIngressRequest(Request& r, std::string_view ownerPub, bool status) const {
  const Steady::time_point started = Steady::now();
  if (r.method != "POST") return noStore(base::http::methodNotAllowed());
  const base::http::Identity* caller = base::http::identityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) return noStore(base::http::unauthorized("owner_pub_mismatch"));
  if (!ingressReady()) {
    return noStore(base::http::problemReply(404, "mesh_ingress_unavailable",
                                            "Mesh ingress delivery is not enabled on this server."));
  }
  if (auto st = requireMeshForwardJSON(r); !st) {
    return noStore(base::http::problemReply(400, "invalid_content_type", st.error().Text()));
  }
  auto body = readMeshForwardBody(&r);
  if (!body) {
    if (body.error().Is(base::http::ErrRequestBodyTooLarge)) {
      return noStore(base::http::problemReply(413, "payload_too_large",
                                              "The mesh envelope content exceeds the protocol body limit."));
    }
    return noStore(
        base::http::problemReply(400, "invalid_mesh_envelope_content", "The mesh envelope content body is invalid."));
  }
  auto content = DecodeMeshEnvelopeContent(*body);
  if (!content) {
    return noStore(
        base::http::problemReply(400, "invalid_mesh_envelope_content", "The mesh envelope content JSON is invalid."));
  }
  if (!status && content->payload.sigAlg != kCiphertextSigAlg) {
    return noStore(base::http::problemReply(426, "encrypted_payload_upgrade_required",
                                            "New deliveries require ciphertext signatures. Upgrade the client."));
  }
  const base::MessageStageFunc timing =
      base::BeginMessageTiming(status ? "delivery_status" : "ingress", content->envelopeId, content->messageId);
  const auto auth = base::http::authDurationFromContext(r.ctx);
  timing("body_read", base::DiagnosticFields{{"requestAgeMs", millis(Steady::now() - started)},
                                             {"authMs", auth ? millis(*auth) : 0.0}});

  const MeshTime at = routing_->now();
  // An expired envelope can still be asked about.
  MeshTime validation = at;
  if (status && content->expiresAt > 0 && content->expiresAt <= unixMilli(at)) {
    validation = fromUnixMilli(content->expiresAt - 1);
  }
  if (!ValidateMeshEnvelopeContent(validation, {}, {}, 0, *content)) {
    return noStore(base::http::problemReply(400, "invalid_mesh_envelope_content",
                                            "The mesh envelope content signature or semantic fields are invalid."));
  }
  if (content->fromPub != ownerPub) {
    return noStore(base::http::problemReply(401, "sender_identity_mismatch",
                                            "The authenticated user does not own this mesh envelope."));
  }
  if (admit_) {
    if (auto refused = admit_(r, status ? "mesh-ingress-status" : "mesh-ingress", static_cast<int64_t>(body->size()),
                              {"sender:" + std::string(ownerPub), "target:" + content->toPub})) {
      return noStore(std::move(*refused));
    }
  }
  if (!isMeshMailboxKind(content->kind)) {
    return noStore(
        base::http::problemReply(422, "unsupported_envelope_kind",
                                 "This ingress accepts dm, friend_request, friend_receipt, friend_reject, and "
                                 "friend_cancel mesh envelopes."));
  }
  timing("validated");
  auto scope = outbox::NewOutboxQuotaScope(ownerPub, content->toPub, base::http::remoteAddressIP(&r));
  if (!scope) {
    return noStore(
        writeRetryableMeshForwardProblem(503, "mesh_ingress_unavailable", "Mesh ingress quota state is unavailable."));
  }
  auto outcome = status ? meshDMDeliveryStatus(r.ctx, *content) : submitMeshDMWithQuota(r.ctx, at, *content, *scope);
  timing("accepted", base::DiagnosticFields{
                         {"ok", outcome.has_value()},
                         {"state", outcome ? std::string(meshDMIngressStateToWire(outcome->State)) : std::string()},
                         {"routeEpoch", outcome ? outcome->RouteEpoch : 0}});
  if (!outcome) return noStore(writeMeshDMIngressProblem(outcome.error()));

  meshDMIngressResponse answer;
  answer.state = std::string(meshDMIngressStateToWire(outcome->State));
  answer.envelopeId = outcome->EnvelopeID;
  answer.routeEpoch = outcome->RouteEpoch;
  answer.targetCount = outcome->TargetCount;
  answer.durableTargets = outcome->DurableTargets;
  answer.queuedTargets = outcome->QueuedTargets;
  answer.failedTargets = outcome->FailedTargets;
  const bool durable = outcome->State == MeshDMIngressState::kDurable;
  Response resp = base::http::writeJSON(durable ? 200 : 202, answer);
  if (!durable) resp.headers.Set("Retry-After", "1");
  return noStore(std::move(resp));
}

}  // namespace qel::mesh::delivery
