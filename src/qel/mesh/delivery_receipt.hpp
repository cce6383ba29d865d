#pragma once

// The delivery receipt: a destination relay's signed statement that one
// delivery (an envelope for one target) is stored durably. The destination
// signs it when it commits the delivery and keeps it to answer repeats; the
// sending side checks it against what it sent before it marks the delivery
// done.
//
// The delivery identity and request that a receipt binds are defined here
// too, with their checks, so that the destination and the senders share one
// definition.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

inline constexpr std::string_view kDeliveryReceiptDomain = "qel:mesh:delivery-receipt:v1";
inline constexpr std::string_view kDeliveryReceiptSchema = "qel.mesh.delivery-receipt.v1";
inline constexpr std::string_view kDeliveryReceiptStatusDurable = "durable";
inline constexpr size_t kMaxDeliveryReceiptBytes = 16384;

inline constexpr base::ErrorCode ErrDeliveryReceiptTooLarge{"delivery receipt exceeds its encoded body limit"};
inline constexpr base::ErrorCode ErrDeliveryReceiptServiceSignature{"delivery receipt service signature is invalid"};
inline constexpr base::ErrorCode ErrDeliveryReceiptMismatch{
    "delivery receipt does not match its expected delivery bindings"};
inline constexpr base::ErrorCode ErrDeliveryReceiptFuture{"delivery receipt durableAt is too far in the future"};
inline constexpr base::ErrorCode ErrDeliveryReceiptExpired{"delivery receipt has expired"};
inline constexpr base::ErrorCode ErrDeliveryTimestamp{
    "destination durable timestamp must be a positive JSON-safe Unix millisecond"};

// ---- what a receipt binds ----

// One delivery at a destination relay.
struct DeliveryIdentity {
  std::string envelopeID;
  std::string targetType;
  std::string targetNodeID;
  bool operator==(const DeliveryIdentity&) const = default;
};

// One durable delivery at a destination relay; also what a sender expects
// a receipt to bind.
struct DestinationDeliveryRequest {
  DeliveryIdentity identity;
  MeshEnvelope envelope;
  std::string payloadHash;
  MeshTime expiresAt{};
};

// "<label> must be lowercase SHA-256 hex" unless exactly 64
// characters of 0-9 and a-f.
base::Status ValidateDeliveryHash(std::string_view value, std::string_view label);
base::Status ValidateDeliveryIdentity(std::string_view envelopeID, std::string_view targetType,
                                      std::string_view targetNodeID);
// The request's own form and its binding to the envelope: the identity's
// envelope id and the payload hash are the envelope's id, the expiry its
// expiry. The envelope itself is taken as validated (ValidateMeshEnvelope),
// so its id stands for the hash of its signed projection.
base::Status ValidateDestinationDeliveryRequest(const DestinationDeliveryRequest& request);
// The request of one validated envelope at one destination ("mailbox" and
// the mailbox relay's node id); also a sender's expected receipt binding.
base::Result<DestinationDeliveryRequest> NewDestinationDeliveryRequest(const MeshEnvelope& envelope,
                                                                       std::string_view targetType,
                                                                       std::string_view targetNodeID);
// The time truncated to the millisecond; unset or outside 1..2^53-1 ms is
// refused.
base::Result<MeshTime> NormalizeDeliveryTimestamp(MeshTime t);

// ---- the record ----

struct DeliveryReceiptPayload {
  int64_t version = 0;
  std::string schema;
  std::string status;
  std::string envelopeId;
  std::string payloadHash;
  std::string targetType;
  std::string targetNodeId;
  int64_t durableAt = 0;  // Unix ms
  int64_t expiresAt = 0;  // Unix ms
  std::string resultHash;
  std::string responderNodeId;
  std::string responderServerPub;
  bool operator==(const DeliveryReceiptPayload&) const = default;
};
QEL_JSON(DeliveryReceiptPayload, version, schema, status, envelopeId, payloadHash, targetType, targetNodeId, durableAt,
         expiresAt, resultHash, responderNodeId, responderServerPub)

struct DeliveryReceipt : DeliveryReceiptPayload {
  std::string signature;
  bool operator==(const DeliveryReceipt&) const = default;
};
QEL_JSON_EXTENDS(DeliveryReceipt, DeliveryReceiptPayload, signature)

// What a sender expects a receipt to say.
struct DeliveryReceiptExpectation {
  DeliveryIdentity identity;
  std::string payloadHash;
  std::string responderNodeID;  // must equal Identity.TargetNodeID
  MeshTime expiresAt{};
  MeshTime now{};                        // unset: the current time
  std::chrono::nanoseconds clockSkew{};  // <= 0: 5 minutes
};

// At most 16384 bytes; strict decoding, then every check that needs no
// expectation.
base::Result<DeliveryReceipt> DecodeDeliveryReceipt(std::string_view body);
// The receipt's canonical JSON, signature included: the stored and
// transmitted form.
base::Result<std::string> EncodeDeliveryReceipt(const DeliveryReceipt& receipt);
base::Status ValidateDeliveryReceipt(const DeliveryReceipt& receipt, const DeliveryReceiptExpectation& expectation);

// Signs the receipt of a delivery this relay has just stored. The signer
// must be the request's target relay.
base::Result<DeliveryReceipt> NewDeliveryReceipt(const unsea::SigningIdentity& signer, std::string_view resultHash,
                                                 const DestinationDeliveryRequest& request, MeshTime durableAt);

// Every check that needs no expectation and no clock; also for receipts
// read back from the destination's store.
base::Status ValidateDeliveryReceiptAuthenticity(const DeliveryReceipt& receipt);
base::Status ValidateDeliveryReceiptPayload(const DeliveryReceiptPayload& payload);

}  // namespace qel::mesh
