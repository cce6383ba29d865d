#include "qel/mesh/delivery_receipt.hpp"

#include <fmt/format.h>

#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/config/env.hpp"

namespace qel::mesh {

using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr int64_t kDefaultSkewMs = 5 * 60 * 1000;

Error WrapAs(std::string_view text, const Error& cause) {
  return Error::Wrapped(std::string(text) + ": " + cause.Text(), cause);
}

Status CheckEncodedSize(const DeliveryReceipt& receipt) {
  std::string encoded = QEL_TRY(base::EncodeJSON(receipt));
  if (encoded.size() > kMaxDeliveryReceiptBytes) return Fail(ErrDeliveryReceiptTooLarge);
  return Ok();
}

}  // namespace

// ---- what a receipt binds ----

Status validateDeliveryHash(std::string_view value, std::string_view label) {
  if (!isLowerHex64(value)) return Failf("{} must be lowercase SHA-256 hex", label);
  return Ok();
}

Status validateDeliveryIdentity(std::string_view envelopeID, std::string_view targetType,
                                std::string_view targetNodeID) {
  QEL_CHECK(validateDeliveryHash(envelopeID, "destination envelopeId"));
  if (config::TrimSpace(targetType) != targetType || !unsea::IsDestinationTargetType(targetType)) {
    return Fail(Error("destination targetType is invalid"));
  }
  if (trimLower(targetNodeID) != targetNodeID) {
    return Fail(Error("destination targetNodeId must be canonical lowercase SHA-256 hex"));
  }
  if (!isLowerHex64(targetNodeID)) return Fail(Error("destination targetNodeId must be lowercase SHA-256 hex"));
  return Ok();
}

Result<MeshTime> normalizeDeliveryTimestamp(MeshTime t) {
  if (t == MeshTime{}) return Fail(ErrDeliveryTimestamp);
  int64_t ms = unixMilli(t);
  if (ms < 1 || ms > unsea::kMaxSafeJSONInteger) return Fail(ErrDeliveryTimestamp);
  return fromUnixMilli(ms);
}

Status validateDestinationDeliveryRequest(const DestinationDeliveryRequest& request) {
  const DeliveryIdentity& id = request.Identity;
  QEL_CHECK(validateDeliveryIdentity(id.EnvelopeID, id.TargetType, id.TargetNodeID));
  QEL_CHECK(validateDeliveryHash(request.PayloadHash, "destination payloadHash"));
  // The id was checked against the envelope's signed projection where the
  // envelope entered this relay; here it only has to be the one bound.
  if (id.EnvelopeID != request.Envelope.envelopeId || request.PayloadHash != request.Envelope.envelopeId) {
    return Fail(Error("destination payloadHash must match the mesh envelope immutable signing projection"));
  }
  auto expires = normalizeDeliveryTimestamp(request.ExpiresAt);
  if (!expires) return Fail(WrapAs("invalid destination expiresAt", expires.error()));
  if (unixMilli(*expires) != request.Envelope.expiresAt) {
    return Fail(Error("destination expiresAt must match the mesh envelope expiry"));
  }
  return Ok();
}

Result<DestinationDeliveryRequest> NewDestinationDeliveryRequest(const MeshEnvelope& envelope,
                                                                 std::string_view targetType,
                                                                 std::string_view targetNodeID) {
  DestinationDeliveryRequest request;
  request.Identity = {envelope.envelopeId, std::string(targetType), std::string(targetNodeID)};
  request.Envelope = envelope;
  request.PayloadHash = envelope.envelopeId;
  request.ExpiresAt = fromUnixMilli(envelope.expiresAt);
  QEL_CHECK(validateDestinationDeliveryRequest(request));
  return request;
}

// ---- the record ----

Status validateDeliveryReceiptPayload(const DeliveryReceiptPayload& p) {
  if (p.version != 1) return Fail(Error("unsupported delivery receipt version"));
  if (p.schema != kDeliveryReceiptSchema) return Fail(Error("unsupported delivery receipt schema"));
  if (p.status != kDeliveryReceiptStatusDurable) return Fail(Error("delivery receipt status must be durable"));
  QEL_CHECK(validateDeliveryIdentity(p.envelopeId, p.targetType, p.targetNodeId));
  QEL_CHECK(validateDeliveryHash(p.payloadHash, "delivery receipt payloadHash"));
  QEL_CHECK(validateDeliveryHash(p.resultHash, "delivery receipt resultHash"));
  if (p.durableAt < 1 || p.durableAt > unsea::kMaxSafeJSONInteger || p.expiresAt < 1 ||
      p.expiresAt > unsea::kMaxSafeJSONInteger || p.durableAt >= p.expiresAt) {
    return Fail(Error("delivery receipt lifetime must be positive, JSON-safe, and end after durableAt"));
  }
  if (!isCanonicalPublicKey(p.responderServerPub)) {
    return Fail(Error("delivery receipt responderServerPub must be a canonical P-256 public key"));
  }
  auto node = unsea::ValidateNodeID(p.responderNodeId, p.responderServerPub);
  if (!node) return Fail(WrapAs("invalid delivery receipt responder identity", node.error()));
  if (p.targetNodeId != p.responderNodeId) {
    return Fail(Error("delivery receipt responder nodeId must equal the destination target nodeId"));
  }
  return Ok();
}

Status validateDeliveryReceiptAuthenticity(const DeliveryReceipt& receipt) {
  const DeliveryReceiptPayload& payload = receipt;
  QEL_CHECK(validateDeliveryReceiptPayload(payload));
  auto form = unsea::validateCompactP256Signature(receipt.signature);
  if (!form) return Fail(WrapAs("delivery receipt signature is invalid", form.error()));
  if (!unsea::VerifySignature(kDeliveryReceiptDomain, payload, receipt.signature, payload.responderServerPub)) {
    return Fail(ErrDeliveryReceiptServiceSignature);
  }
  return CheckEncodedSize(receipt);
}

Result<DeliveryReceipt> DecodeDeliveryReceipt(std::string_view body) {
  if (body.empty()) return Fail(Error("delivery receipt body is empty"));
  if (body.size() > kMaxDeliveryReceiptBytes) return Fail(ErrDeliveryReceiptTooLarge);
  DeliveryReceipt receipt;
  auto st = unsea::decodeStrictJSON(body, receipt);
  if (!st) return Fail(st.error().Wrap("decode delivery receipt"));
  QEL_CHECK(validateDeliveryReceiptAuthenticity(receipt));
  return receipt;
}

Result<std::string> EncodeDeliveryReceipt(const DeliveryReceipt& receipt) {
  QEL_CHECK(validateDeliveryReceiptAuthenticity(receipt));
  std::string canonical = QEL_TRY(unsea::Canonicalize(receipt));
  if (canonical.size() > kMaxDeliveryReceiptBytes) return Fail(ErrDeliveryReceiptTooLarge);
  return canonical;
}

Result<DeliveryReceipt> newDeliveryReceipt(const unsea::SigningIdentity& signer, std::string_view resultHash,
                                           const DestinationDeliveryRequest& request, MeshTime durableAt) {
  QEL_CHECK(validateDestinationDeliveryRequest(request));
  if (request.Identity.TargetNodeID != signer.NodeID()) {
    return Fail(Error("delivery receipt target nodeId does not match its signer"));
  }
  QEL_CHECK(validateDeliveryHash(resultHash, "destination resultHash"));
  MeshTime durable = QEL_TRY(normalizeDeliveryTimestamp(durableAt));

  DeliveryReceipt receipt;
  DeliveryReceiptPayload& p = receipt;
  p.version = 1;
  p.schema = kDeliveryReceiptSchema;
  p.status = kDeliveryReceiptStatusDurable;
  p.envelopeId = request.Identity.EnvelopeID;
  p.payloadHash = request.PayloadHash;
  p.targetType = request.Identity.TargetType;
  p.targetNodeId = request.Identity.TargetNodeID;
  p.durableAt = unixMilli(durable);
  p.expiresAt = unixMilli(request.ExpiresAt);
  p.resultHash = resultHash;
  p.responderNodeId = signer.NodeID();
  p.responderServerPub = signer.ServerPub();
  QEL_CHECK(validateDeliveryReceiptPayload(p));
  receipt.signature = QEL_TRY(signer.Sign(kDeliveryReceiptDomain, p));
  QEL_CHECK(validateDeliveryReceiptAuthenticity(receipt));
  return receipt;
}

Status ValidateDeliveryReceipt(const DeliveryReceipt& receipt, const DeliveryReceiptExpectation& want) {
  const DeliveryIdentity& id = want.Identity;
  auto identity = validateDeliveryIdentity(id.EnvelopeID, id.TargetType, id.TargetNodeID);
  if (!identity) return Fail(WrapAs("invalid expected delivery identity", identity.error()));
  QEL_CHECK(validateDeliveryHash(want.PayloadHash, "expected delivery payloadHash"));
  if (want.ResponderNodeID != id.TargetNodeID) {
    return Fail(Error("expected receipt responder must equal the destination target nodeId"));
  }
  QEL_CHECK(validateDeliveryHash(want.ResponderNodeID, "expected receipt responder nodeId"));
  auto expires = normalizeDeliveryTimestamp(want.ExpiresAt);
  if (!expires) return Fail(WrapAs("invalid expected receipt expiresAt", expires.error()));

  QEL_CHECK(validateDeliveryReceiptAuthenticity(receipt));
  if (receipt.envelopeId != id.EnvelopeID || receipt.targetType != id.TargetType ||
      receipt.targetNodeId != id.TargetNodeID || receipt.payloadHash != want.PayloadHash ||
      receipt.responderNodeId != want.ResponderNodeID || receipt.expiresAt != unixMilli(*expires)) {
    return Fail(ErrDeliveryReceiptMismatch);
  }
  int64_t nowMs = unixMilli(meshNowOr(want.Now));
  int64_t skewMs = want.ClockSkew.count() > 0
                       ? std::chrono::duration_cast<std::chrono::milliseconds>(want.ClockSkew).count()
                       : kDefaultSkewMs;
  if (receipt.durableAt > nowMs + skewMs) return Fail(ErrDeliveryReceiptFuture);
  if (receipt.expiresAt <= nowMs) return Fail(ErrDeliveryReceiptExpired);
  return Ok();
}

}  // namespace qel::mesh
