/*
 * Carries one queued row through a fixed chain: row check, target resolution, forward, receipt
 * check. The row check yields the delivery that the receipt must later prove, so the expectation
 * comes from the queued bytes and not from the answer. The first step that fails ends the attempt
 * with its own code. Deliver is the outer layer that adds timing and tracing, and the private
 * deliver does the work. Nothing is kept between attempts.
 */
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
    // The failure goes into both halves of the outcome, because deliver takes the class and code
    // from the result and the cause from the error.
    transport::ForwardError err = transport::ForwardFailure(ForwardClassification::kRetryable, "direct_forward_failed",
                                                            "mesh direct client is not initialized");
    return {transport::ForwardFailureResult(err, target.advertisement), err.ToError()};
  }
  return client_->Forward(ctx, target, payload);
}

// ---- the row check ----

Result<OutboxDeliveryCheck> ValidateOutboxDeliveryEntry(MeshTime now, int64_t maxHops, const OutboxEntry& entry) {
  auto permanent = [](std::string code, std::optional<Error> cause) {
    return Fail(NewOutboxDeliveryError(std::move(code), true, std::move(cause)));
  };
  if (entry.payload.empty()) return permanent("outbox_payload_invalid", Error("queued mesh envelope is empty"));
  // The checks run from cheap to costly and each relies on those before it: length, then hash,
  // then decoding. A test that aims at a later check must therefore keep the earlier ones
  // satisfied.
  if (static_cast<int64_t>(entry.payload.size()) != entry.payloadBytes) {
    return permanent("outbox_payload_size_mismatch", Error("queued payload length does not match payloadBytes"));
  }
  if (OutboxPayloadHash(entry.payload) != entry.wireHash) {
    return permanent("outbox_wire_hash_mismatch", Error("queued payload bytes do not match wireHash"));
  }
  auto envelope = DecodeMeshEnvelope(entry.payload);
  if (!envelope) return permanent("outbox_envelope_invalid", envelope.error());
  // The bytes are the ones this relay validated and queued (wire hash
  // above): signatures and id are not checked again.
  if (auto st = RecheckMeshEnvelope(now, maxHops, *envelope); !st) {
    return permanent("outbox_envelope_invalid", st.error());
  }
  if (envelope->transit.targetNodeId != entry.targetNodeID) {
    return permanent("outbox_target_mismatch",
                     Error("mesh envelope transit target does not match the queued target nodeId"));
  }
  // Derives identity, payload hash and expiry from the envelope itself, so that the row's own
  // columns can be compared with them. The row supplies only the target type and node id, the
  // latter already matched above.
  auto request = NewDestinationDeliveryRequest(*envelope, entry.targetType, entry.targetNodeID);
  if (!request) return permanent("outbox_delivery_binding_invalid", request.error());
  if (entry.envelopeID != request->identity.envelopeID || entry.payloadHash != request->payloadHash) {
    return permanent("outbox_delivery_binding_mismatch",
                     Error("queued identity or immutable payload hash does not match the mesh envelope"));
  }
  // The row's time is normalized first: 700 microseconds extra still match, one whole millisecond
  // does not.
  if (NormalizeOutboxTime(entry.expiresAt) != request->expiresAt) {
    return permanent("outbox_expiry_mismatch", Error("queued expiry does not match the mesh envelope expiry"));
  }
  return OutboxDeliveryCheck{std::move(*request), std::move(*envelope)};
}

// ---- delivery ----

Status DirectOutboxDeliverer::Deliver(const Context& ctx, const OutboxEntry& entry) {
  if (!base::DiagnosticsEnabled()) return deliver(ctx, entry);
  const Steady::time_point started = Steady::now();
  // A trace id the caller set is kept; otherwise the envelope id serves, so that the events of
  // this attempt can be tied together.
  const Context traced =
      base::DiagnosticTraceID(ctx).empty() ? base::WithDiagnosticTraceID(ctx, "envelope-" + entry.envelopeID) : ctx;
  Status st = deliver(traced, entry);
  base::DiagnosticFields f;
  f["envelopeId"] = entry.envelopeID;
  f["durable"] = st.has_value();
  transport::TransportDiagnosticError(f, st ? std::nullopt : std::optional<Error>(st.error()));
  transport::TransportDiagnostic(traced, "transport_outbox_delivery_complete", entry.targetNodeID, started,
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
  // Returned as it is, without an outbox code, so a caller can tell an ended context from a failed
  // delivery.
  if (auto err = ctx.Err()) return Fail(*err);
  // Read once: the row check, the resolver and the receipt check all judge by this same instant.
  const MeshTime at = FromUnixMilli(now->NowMillis());
  // A bad row leaves here with its permanent error, before the resolver or the network is touched.
  OutboxDeliveryCheck check = QEL_TRY(ValidateOutboxDeliveryEntry(at, maxHops, entry));

  const Steady::time_point resolveStarted = Steady::now();
  auto resolved = resolver->ResolveAdvertisement(
      ctx, {entry.targetNodeID, entry.targetType, check.envelope.toPub, check.envelope.transit.routeEpoch, at});
  if (base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["envelopeId"] = entry.envelopeID;
    f["found"] = resolved && resolved->has_value();
    transport::TransportDiagnosticError(f, resolved ? std::nullopt : std::optional<Error>(resolved.error()));
    transport::TransportDiagnostic(ctx, "transport_outbox_target_resolved", entry.targetNodeID, resolveStarted,
                                   std::move(f));
  }
  if (!resolved) {
    // The resolver's own code is kept, even under further wrapping, but the failure stays
    // retryable whatever the code says, since a later lookup may succeed.
    if (const auto* coded = resolved.error().As<AdvertisementResolutionError>()) {
      return retryable(coded->code, resolved.error());
    }
    return retryable("target_resolution_failed", resolved.error());
  }
  if (!resolved->has_value()) return retryable("target_unresolved", Error("target relay advertisement is unavailable"));
  const RelayAdvertisement& target = **resolved;
  if (target.nodeId != entry.targetNodeID) {
    return retryable("target_advertisement_mismatch",
                     Error("resolved relay advertisement does not match the queued target nodeId"));
  }
  // The comparison above looks only at the id. This ties the id to the key, so an advertisement
  // with the right id and another relay's key gets no bytes.
  if (auto st = unsea::ValidateNodeID(target.nodeId, target.serverPub); !st) {
    return retryable("target_advertisement_invalid", st.error());
  }

  transport::ForwardOutcome out = forwarder->Forward(ctx, {target, ""}, entry.payload);
  const transport::ForwardResult& result = out.result;
  if (result.classification != ForwardClassification::kDurable) {
    std::optional<Error> cause = out.err;
    if (!cause) {
      cause = Error("direct forward returned " +
                    std::string(transport::ForwardClassificationToWire(result.classification)));
    }
    // Without a code the failure is retried whatever its class. Past the row check, only a
    // kPermanent result that has a code makes a failure permanent.
    if (result.code.empty()) return retryable("direct_forward_failed", cause);
    return Fail(NewOutboxDeliveryError(result.code, result.classification == ForwardClassification::kPermanent,
                                       std::move(cause)));
  }
  // A durable class with an error beside it is not believed; the row stays undelivered and is
  // tried again.
  if (out.err) return retryable("direct_forward_failed", out.err);
  if (result.httpStatus != 200 && result.httpStatus != 201) {
    return retryable("target_response_invalid", Error("direct forward did not return a durable 200 or 201 response"));
  }
  // The result names the relay that answered; both id and key must be those of the relay resolved
  // above.
  if (result.advertisement.nodeId != target.nodeId || result.advertisement.serverPub != target.serverPub) {
    return retryable("target_response_identity_mismatch",
                     Error("direct forward response is bound to a different relay advertisement"));
  }
  auto receipt = DecodeDeliveryReceipt(result.receipt);
  if (!receipt) return retryable("target_receipt_invalid", receipt.error());
  DeliveryReceiptExpectation expect;
  // Every expected value comes from the row check or the row, so a genuine receipt for another
  // envelope, target type or relay does not pass.
  expect.identity = check.request.identity;
  expect.payloadHash = check.request.payloadHash;
  expect.responderNodeID = entry.targetNodeID;
  expect.expiresAt = check.request.expiresAt;
  expect.now = at;
  expect.clockSkew = clockSkew;
  if (auto st = ValidateDeliveryReceipt(*receipt, expect); !st) return retryable("target_receipt_invalid", st.error());
  // Compares the keys as exact strings. A key written with an extra space can agree on the node id
  // and still differ here.
  if (receipt->responderServerPub != target.serverPub) {
    return retryable("target_receipt_identity_mismatch",
                     Error("delivery receipt signer does not match the resolved relay advertisement"));
  }
  return Ok();
}

}  // namespace qel::mesh::outbox
