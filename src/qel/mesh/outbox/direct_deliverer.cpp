#include "qel/mesh/outbox/direct_deliverer.hpp"

#include "qel/base/diagnostics.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::outbox {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using transport::ForwardClassification;
using Steady = std::chrono::steady_clock;

transport::ForwardOutcome DirectClientEnvelopeForwarder::Forward(const Context& ctx,
                                                                 const transport::ForwardTarget& target,
                                                                 std::string_view payload) {
  if (!client_) {
    transport::ForwardError err = transport::forwardFailure(ForwardClassification::kRetryable, "direct_forward_failed",
                                                            "mesh direct client is not initialized");
    return {transport::forwardFailureResult(err, target.Advertisement), err.ToError()};
  }
  return client_->Forward(ctx, target, payload);
}

// ---- the row check ----

Result<OutboxDeliveryCheck> validateOutboxDeliveryEntry(MeshTime now, int64_t maxHops, const OutboxEntry& entry) {
  auto permanent = [](std::string code, std::optional<Error> cause) {
    return Fail(NewOutboxDeliveryError(std::move(code), true, std::move(cause)));
  };
  if (entry.Payload.empty()) return permanent("outbox_payload_invalid", Error("queued mesh envelope is empty"));
  if (static_cast<int64_t>(entry.Payload.size()) != entry.PayloadBytes) {
    return permanent("outbox_payload_size_mismatch", Error("queued payload length does not match payloadBytes"));
  }
  if (OutboxPayloadHash(entry.Payload) != entry.WireHash) {
    return permanent("outbox_wire_hash_mismatch", Error("queued payload bytes do not match wireHash"));
  }
  auto envelope = DecodeMeshEnvelope(entry.Payload);
  if (!envelope) return permanent("outbox_envelope_invalid", envelope.error());
  // The bytes are the ones this relay validated and queued (wire hash
  // above): signatures and id are not checked again.
  if (auto st = RecheckMeshEnvelope(now, maxHops, *envelope); !st) {
    return permanent("outbox_envelope_invalid", st.error());
  }
  if (envelope->transit.targetNodeId != entry.TargetNodeID) {
    return permanent("outbox_target_mismatch",
                     Error("mesh envelope transit target does not match the queued target nodeId"));
  }
  auto request = NewDestinationDeliveryRequest(*envelope, entry.TargetType, entry.TargetNodeID);
  if (!request) return permanent("outbox_delivery_binding_invalid", request.error());
  if (entry.EnvelopeID != request->Identity.EnvelopeID || entry.PayloadHash != request->PayloadHash) {
    return permanent("outbox_delivery_binding_mismatch",
                     Error("queued identity or immutable payload hash does not match the mesh envelope"));
  }
  if (normalizeOutboxTime(entry.ExpiresAt) != request->ExpiresAt) {
    return permanent("outbox_expiry_mismatch", Error("queued expiry does not match the mesh envelope expiry"));
  }
  return OutboxDeliveryCheck{std::move(*request), std::move(*envelope)};
}

// ---- delivery ----

Status DirectOutboxDeliverer::Deliver(const Context& ctx, const OutboxEntry& entry) {
  if (!base::DiagnosticsEnabled()) return deliver(ctx, entry);
  const Steady::time_point started = Steady::now();
  const Context traced =
      base::DiagnosticTraceID(ctx).empty() ? base::WithDiagnosticTraceID(ctx, "envelope-" + entry.EnvelopeID) : ctx;
  Status st = deliver(traced, entry);
  base::DiagnosticFields f;
  f["envelopeId"] = entry.EnvelopeID;
  f["durable"] = st.has_value();
  transport::transportDiagnosticError(f, st ? std::nullopt : std::optional<Error>(st.error()));
  transport::transportDiagnostic(traced, "transport_outbox_delivery_complete", entry.TargetNodeID, started,
                                 std::move(f));
  return st;
}

Status DirectOutboxDeliverer::deliver(const Context& ctx, const OutboxEntry& entry) {
  auto retryable = [](std::string code, std::optional<Error> cause) {
    return Fail(NewOutboxDeliveryError(std::move(code), false, std::move(cause)));
  };
  if (!resolver || !forwarder || !now) {
    return retryable("direct_deliverer_unavailable", Error("direct outbox deliverer is not initialized"));
  }
  if (auto err = ctx.Err()) return Fail(*err);
  const MeshTime at = fromUnixMilli(now->NowMillis());
  OutboxDeliveryCheck check = QEL_TRY(validateOutboxDeliveryEntry(at, maxHops, entry));

  const Steady::time_point resolveStarted = Steady::now();
  auto resolved = resolver->ResolveAdvertisement(
      ctx, {entry.TargetNodeID, entry.TargetType, check.Envelope.toPub, check.Envelope.transit.routeEpoch, at});
  if (base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["envelopeId"] = entry.EnvelopeID;
    f["found"] = resolved && resolved->has_value();
    transport::transportDiagnosticError(f, resolved ? std::nullopt : std::optional<Error>(resolved.error()));
    transport::transportDiagnostic(ctx, "transport_outbox_target_resolved", entry.TargetNodeID, resolveStarted,
                                   std::move(f));
  }
  if (!resolved) {
    if (const auto* coded = resolved.error().As<AdvertisementResolutionError>()) {
      return retryable(coded->Code, resolved.error());
    }
    return retryable("target_resolution_failed", resolved.error());
  }
  if (!resolved->has_value()) return retryable("target_unresolved", Error("target relay advertisement is unavailable"));
  const RelayAdvertisement& target = **resolved;
  if (target.nodeId != entry.TargetNodeID) {
    return retryable("target_advertisement_mismatch",
                     Error("resolved relay advertisement does not match the queued target nodeId"));
  }
  if (auto st = unsea::ValidateNodeID(target.nodeId, target.serverPub); !st) {
    return retryable("target_advertisement_invalid", st.error());
  }

  transport::ForwardOutcome out = forwarder->Forward(ctx, {target, ""}, entry.Payload);
  const transport::ForwardResult& result = out.Result;
  if (result.Classification != ForwardClassification::kDurable) {
    std::optional<Error> cause = out.Err;
    if (!cause) {
      cause = Error("direct forward returned " +
                    std::string(transport::forwardClassificationToWire(result.Classification)));
    }
    if (result.Code.empty()) return retryable("direct_forward_failed", cause);
    return Fail(NewOutboxDeliveryError(result.Code, result.Classification == ForwardClassification::kPermanent,
                                       std::move(cause)));
  }
  if (out.Err) return retryable("direct_forward_failed", out.Err);
  if (result.HTTPStatus != 200 && result.HTTPStatus != 201) {
    return retryable("target_response_invalid", Error("direct forward did not return a durable 200 or 201 response"));
  }
  if (result.Advertisement.nodeId != target.nodeId || result.Advertisement.serverPub != target.serverPub) {
    return retryable("target_response_identity_mismatch",
                     Error("direct forward response is bound to a different relay advertisement"));
  }
  auto receipt = DecodeDeliveryReceipt(result.Receipt);
  if (!receipt) return retryable("target_receipt_invalid", receipt.error());
  DeliveryReceiptExpectation expect;
  expect.Identity = check.Request.Identity;
  expect.PayloadHash = check.Request.PayloadHash;
  expect.ResponderNodeID = entry.TargetNodeID;
  expect.ExpiresAt = check.Request.ExpiresAt;
  expect.Now = at;
  expect.ClockSkew = clockSkew;
  if (auto st = ValidateDeliveryReceipt(*receipt, expect); !st) return retryable("target_receipt_invalid", st.error());
  if (receipt->responderServerPub != target.serverPub) {
    return retryable("target_receipt_identity_mismatch",
                     Error("delivery receipt signer does not match the resolved relay advertisement"));
  }
  return Ok();
}

}  // namespace qel::mesh::outbox
