/*
 * Builds, signs, encodes, decodes and checks delivery receipts, together with the identity and
 * request they bind. A new receipt is filled from a validated request, checked, signed, and then
 * checked again as a reader would. Decoding and encoding both pass through
 * ValidateDeliveryReceiptAuthenticity, so neither yields a receipt whose rules or signature fail.
 * The sender's check adds what needs outside knowledge: the expected bindings and the clock. The
 * functions keep no state, and the first failed rule decides the error, so the order of the checks
 * shows in the messages callers see.
 */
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

// 300,000 ms, used when an expectation gives no positive skew.
constexpr int64_t kDefaultSkewMs = 5 * 60 * 1000;

// Puts the cause's text behind the new one and hands the cause on as well, not just its wording.
Error WrapAs(std::string_view text, const Error& cause) {
  return Error::Wrapped(std::string(text) + ": " + cause.Text(), cause);
}

// Measures the member-order JSON with the signature included. EncodeDeliveryReceipt measures the
// canonical form separately, so both encodings have to fit.
Status CheckEncodedSize(const DeliveryReceipt& receipt) {
  std::string encoded = QEL_TRY(base::EncodeJSON(receipt));
  if (encoded.size() > kMaxDeliveryReceiptBytes) return Fail(ErrDeliveryReceiptTooLarge);
  return Ok();
}

}  // namespace

// ---- what a receipt binds ----

Status ValidateDeliveryHash(std::string_view value, std::string_view label) {
  if (!IsLowerHex64(value)) return Failf("{} must be lowercase SHA-256 hex", label);
  return Ok();
}

// Values are compared with their normalised form and refused when they differ, never quietly
// corrected, because the same strings are signed and compared byte for byte later.
Status ValidateDeliveryIdentity(std::string_view envelopeID, std::string_view targetType,
                                std::string_view targetNodeID) {
  QEL_CHECK(ValidateDeliveryHash(envelopeID, "destination envelopeId"));
  if (config::TrimSpace(targetType) != targetType || !unsea::IsDestinationTargetType(targetType)) {
    return Fail(Error("destination targetType is invalid"));
  }
  // Runs before the hex check so that an id that is merely upper case or padded gets its own
  // message; one of the wrong length falls through to the next check.
  if (TrimLower(targetNodeID) != targetNodeID) {
    return Fail(Error("destination targetNodeId must be canonical lowercase SHA-256 hex"));
  }
  if (!IsLowerHex64(targetNodeID)) return Fail(Error("destination targetNodeId must be lowercase SHA-256 hex"));
  return Ok();
}

Result<MeshTime> NormalizeDeliveryTimestamp(MeshTime t) {
  if (t == MeshTime{}) return Fail(ErrDeliveryTimestamp);
  // Whole milliseconds are all a receipt can carry, so 5 ms and 999 µs becomes 5 ms. A time of 600
  // µs becomes 0 and is refused below.
  int64_t ms = UnixMilli(t);
  if (ms < 1 || ms > unsea::kMaxSafeJSONInteger) return Fail(ErrDeliveryTimestamp);
  return FromUnixMilli(ms);
}

Status ValidateDestinationDeliveryRequest(const DestinationDeliveryRequest& request) {
  const DeliveryIdentity& id = request.identity;
  QEL_CHECK(ValidateDeliveryIdentity(id.envelopeID, id.targetType, id.targetNodeID));
  QEL_CHECK(ValidateDeliveryHash(request.payloadHash, "destination payloadHash"));
  // The id was checked against the envelope's signed projection where the
  // envelope entered this relay; here it only has to be the one bound.
  if (id.envelopeID != request.envelope.envelopeId || request.payloadHash != request.envelope.envelopeId) {
    return Fail(Error("destination payloadHash must match the mesh envelope immutable signing projection"));
  }
  auto expires = NormalizeDeliveryTimestamp(request.expiresAt);
  if (!expires) return Fail(WrapAs("invalid destination expiresAt", expires.error()));
  // Compared in milliseconds, so a sub-millisecond remainder in the request's expiry does not
  // count as a difference.
  if (UnixMilli(*expires) != request.envelope.expiresAt) {
    return Fail(Error("destination expiresAt must match the mesh envelope expiry"));
  }
  return Ok();
}

Result<DestinationDeliveryRequest> NewDestinationDeliveryRequest(const MeshEnvelope& envelope,
                                                                 std::string_view targetType,
                                                                 std::string_view targetNodeID) {
  DestinationDeliveryRequest request;
  request.identity = {envelope.envelopeId, std::string(targetType), std::string(targetNodeID)};
  request.envelope = envelope;
  request.payloadHash = envelope.envelopeId;
  request.expiresAt = FromUnixMilli(envelope.expiresAt);
  // Hash and expiry are copied from the envelope and agree with it by construction; this mainly
  // catches a malformed target or an envelope with an unusable id or expiry.
  QEL_CHECK(ValidateDestinationDeliveryRequest(request));
  return request;
}

// ---- the record ----

Status ValidateDeliveryReceiptPayload(const DeliveryReceiptPayload& p) {
  if (p.version != 1) return Fail(Error("unsupported delivery receipt version"));
  if (p.schema != kDeliveryReceiptSchema) return Fail(Error("unsupported delivery receipt schema"));
  if (p.status != kDeliveryReceiptStatusDurable) return Fail(Error("delivery receipt status must be durable"));
  QEL_CHECK(ValidateDeliveryIdentity(p.envelopeId, p.targetType, p.targetNodeId));
  QEL_CHECK(ValidateDeliveryHash(p.payloadHash, "delivery receipt payloadHash"));
  QEL_CHECK(ValidateDeliveryHash(p.resultHash, "delivery receipt resultHash"));
  // The lifetime is at least 1 ms, since durableAt equal to expiresAt is refused. The upper bound
  // keeps both numbers exact for JSON readers that hold them as doubles.
  if (p.durableAt < 1 || p.durableAt > unsea::kMaxSafeJSONInteger || p.expiresAt < 1 ||
      p.expiresAt > unsea::kMaxSafeJSONInteger || p.durableAt >= p.expiresAt) {
    return Fail(Error("delivery receipt lifetime must be positive, JSON-safe, and end after durableAt"));
  }
  if (!IsCanonicalPublicKey(p.responderServerPub)) {
    return Fail(Error("delivery receipt responderServerPub must be a canonical P-256 public key"));
  }
  // Ties the node id to the public key. With the equality below, the key in the receipt must
  // belong to the target relay, which is why the signature can be checked with the receipt's own
  // key.
  auto node = unsea::ValidateNodeID(p.responderNodeId, p.responderServerPub);
  if (!node) return Fail(WrapAs("invalid delivery receipt responder identity", node.error()));
  if (p.targetNodeId != p.responderNodeId) {
    return Fail(Error("delivery receipt responder nodeId must equal the destination target nodeId"));
  }
  return Ok();
}

Status ValidateDeliveryReceiptAuthenticity(const DeliveryReceipt& receipt) {
  // Viewed as its base type, the receipt has no signature member, so the signature is not part of
  // the bytes it signs.
  const DeliveryReceiptPayload& payload = receipt;
  QEL_CHECK(ValidateDeliveryReceiptPayload(payload));
  // Checked apart from the verification, so that a malformed or high-S signature is told from one
  // that does not match.
  auto form = unsea::ValidateCompactP256Signature(receipt.signature);
  if (!form) return Fail(WrapAs("delivery receipt signature is invalid", form.error()));
  if (!unsea::VerifySignature(kDeliveryReceiptDomain, payload, receipt.signature, payload.responderServerPub)) {
    return Fail(ErrDeliveryReceiptServiceSignature);
  }
  return CheckEncodedSize(receipt);
}

Result<DeliveryReceipt> DecodeDeliveryReceipt(std::string_view body) {
  if (body.empty()) return Fail(Error("delivery receipt body is empty"));
  // Refuses an oversized body before any parsing. A body of exactly the limit passes, and white
  // space counts towards it.
  if (body.size() > kMaxDeliveryReceiptBytes) return Fail(ErrDeliveryReceiptTooLarge);
  DeliveryReceipt receipt;
  auto st = unsea::DecodeStrictJSON(body, receipt);
  if (!st) return Fail(st.error().Wrap("decode delivery receipt"));
  QEL_CHECK(ValidateDeliveryReceiptAuthenticity(receipt));
  return receipt;
}

Result<std::string> EncodeDeliveryReceipt(const DeliveryReceipt& receipt) {
  // A receipt changed after signing fails here and so cannot be stored or sent.
  QEL_CHECK(ValidateDeliveryReceiptAuthenticity(receipt));
  std::string canonical = QEL_TRY(unsea::Canonicalize(receipt));
  if (canonical.size() > kMaxDeliveryReceiptBytes) return Fail(ErrDeliveryReceiptTooLarge);
  return canonical;
}

Result<DeliveryReceipt> NewDeliveryReceipt(const unsea::SigningIdentity& signer, std::string_view resultHash,
                                           const DestinationDeliveryRequest& request, MeshTime durableAt) {
  QEL_CHECK(ValidateDestinationDeliveryRequest(request));
  // Without this match the receipt would name one relay as target and another as responder, which
  // the payload rules refuse.
  if (request.identity.targetNodeID != signer.NodeID()) {
    return Fail(Error("delivery receipt target nodeId does not match its signer"));
  }
  QEL_CHECK(ValidateDeliveryHash(resultHash, "destination resultHash"));
  MeshTime durable = QEL_TRY(NormalizeDeliveryTimestamp(durableAt));

  DeliveryReceipt receipt;
  // A reference into the receipt, so filling p fills the receipt that is returned.
  DeliveryReceiptPayload& p = receipt;
  p.version = 1;
  p.schema = kDeliveryReceiptSchema;
  p.status = kDeliveryReceiptStatusDurable;
  p.envelopeId = request.identity.envelopeID;
  p.payloadHash = request.payloadHash;
  p.targetType = request.identity.targetType;
  p.targetNodeId = request.identity.targetNodeID;
  p.durableAt = UnixMilli(durable);
  p.expiresAt = UnixMilli(request.expiresAt);
  p.resultHash = resultHash;
  p.responderNodeId = signer.NodeID();
  p.responderServerPub = signer.ServerPub();
  // Before signing, so that no signature is ever made over a payload that breaks a rule, such as a
  // durableAt at or after the expiry.
  QEL_CHECK(ValidateDeliveryReceiptPayload(p));
  receipt.signature = QEL_TRY(signer.Sign(kDeliveryReceiptDomain, p));
  // Verifies the fresh signature with the public key just written into the payload, and checks the
  // encoded size, before the receipt leaves.
  QEL_CHECK(ValidateDeliveryReceiptAuthenticity(receipt));
  return receipt;
}

// The expectation is checked first, so a mistake on the caller's side is reported as such and not
// as a bad receipt.
Status ValidateDeliveryReceipt(const DeliveryReceipt& receipt, const DeliveryReceiptExpectation& want) {
  const DeliveryIdentity& id = want.identity;
  auto identity = ValidateDeliveryIdentity(id.envelopeID, id.targetType, id.targetNodeID);
  if (!identity) return Fail(WrapAs("invalid expected delivery identity", identity.error()));
  QEL_CHECK(ValidateDeliveryHash(want.payloadHash, "expected delivery payloadHash"));
  if (want.responderNodeID != id.targetNodeID) {
    return Fail(Error("expected receipt responder must equal the destination target nodeId"));
  }
  QEL_CHECK(ValidateDeliveryHash(want.responderNodeID, "expected receipt responder nodeId"));
  auto expires = NormalizeDeliveryTimestamp(want.expiresAt);
  if (!expires) return Fail(WrapAs("invalid expected receipt expiresAt", expires.error()));

  QEL_CHECK(ValidateDeliveryReceiptAuthenticity(receipt));
  // The receipt's result hash and durableAt have no counterpart in the expectation; only the
  // second is tested further, against the clock.
  if (receipt.envelopeId != id.envelopeID || receipt.targetType != id.targetType ||
      receipt.targetNodeId != id.targetNodeID || receipt.payloadHash != want.payloadHash ||
      receipt.responderNodeId != want.responderNodeID || receipt.expiresAt != UnixMilli(*expires)) {
    return Fail(ErrDeliveryReceiptMismatch);
  }
  int64_t nowMs = UnixMilli(MeshNowOr(want.now));
  // A positive skew below one millisecond is cut to 0 here and does not fall back to the default.
  int64_t skewMs = want.clockSkew.count() > 0
                       ? std::chrono::duration_cast<std::chrono::milliseconds>(want.clockSkew).count()
                       : kDefaultSkewMs;
  // With the default skew, a receipt durable 300,000 ms ahead of now passes and one 300,001 ms
  // ahead does not.
  if (receipt.durableAt > nowMs + skewMs) return Fail(ErrDeliveryReceiptFuture);
  // The skew is not applied to the expiry: a receipt expiring at this very millisecond is refused.
  if (receipt.expiresAt <= nowMs) return Fail(ErrDeliveryReceiptExpired);
  return Ok();
}

}  // namespace qel::mesh
