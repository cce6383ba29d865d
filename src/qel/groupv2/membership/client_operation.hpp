#pragma once

// Client operations: one Group V2 client route run on a group's Home (the
// target) on behalf of a user who talks only to a relay of its choice (the
// ingress). The user signs the operation; the ingress checks it and seals
// it to the target's key; the target opens it, runs the route and answers
// with a result it signs, whose response is sealed back to the ingress.
//
// An operation lives at most two minutes and anyone who holds a sealed
// operation can present it again within that time, so the target runs it
// at most once per request hash (requestHash of the sealed operation,
// ClientOperationRequestHash of the payload) and answers a repetition with
// the stored result (ClientOperationResultStore).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/sealed_client_operation.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kClientOperationDomain = "qel:group:client-operation:v1";
inline constexpr std::string_view kClientOperationResultDomain = "qel:group:client-operation-result:v1";
inline constexpr int64_t kMaxClientOperationLifetimeMs = 120'000;
inline constexpr int64_t kClientOperationIssueSkewMs = 30'000;
inline constexpr size_t kMaxClientOperationPathBytes = 8192;
inline constexpr size_t kMaxClientOperationBodyBytes = 8'388'608;

inline constexpr base::ErrorCode ErrInvalidClientOperation{"invalid Group client operation"};
inline constexpr base::ErrorCode ErrClientOperationIngress{"invalid Group operation ingress identity"};
inline constexpr base::ErrorCode ErrClientOperationPath{"invalid Group operation path"};
inline constexpr base::ErrorCode ErrClientOperationUnsupported{"unsupported Group operation"};
inline constexpr base::ErrorCode ErrClientOperationDeviceBinding{"invalid device operation binding"};
inline constexpr base::ErrorCode ErrClientOperationUnexpectedProof{"unexpected device proof"};
inline constexpr base::ErrorCode ErrClientOperationSignature{"invalid Group operation user signature"};
inline constexpr base::ErrorCode ErrClientOperationIngressMismatch{"Group operation ingress mismatch"};
inline constexpr base::ErrorCode ErrClientOperationResult{"invalid Group operation result signature or binding"};

// Every member is always written.
struct ClientOperationPayload {
  int64_t version = 0;  // 1
  std::string ownerPub;
  std::string ingressServerPub;
  mesh::dht::RelayLocation target;
  std::string requestId;
  std::string method;  // "GET", "PUT" or "POST"
  std::string path;    // below /api/pub/{ownerPub}/groups/v2/, optionally with a query
  std::string body;    // empty or one JSON value
  std::string deviceId;
  std::string credentialHash;
  int64_t issuedAt = 0;   // Unix ms
  int64_t expiresAt = 0;  // Unix ms, exclusive
  bool operator==(const ClientOperationPayload&) const = default;
};
QEL_JSON(ClientOperationPayload, version, ownerPub, ingressServerPub, target, requestId, method, path, body, deviceId,
         credentialHash, issuedAt, expiresAt)

struct ClientOperation {
  ClientOperationPayload payload;
  std::string signature;    // the user's, over the payload
  std::string deviceProof;  // a device session proof when payload.deviceId is set
  bool operator==(const ClientOperation&) const = default;
};
QEL_JSON(ClientOperation, payload, signature, deviceProof)

struct ClientOperationResultPayload {
  std::string requestHash;
  std::string targetNodeId;
  std::string replyServerPub;
  int64_t expiresAt = 0;
  unsea::EncryptedMessageWithMeta encrypted;  // a ClientOperationResponse, sealed to the ingress
  bool operator==(const ClientOperationResultPayload&) const = default;
};
QEL_JSON(ClientOperationResultPayload, requestHash, targetNodeId, replyServerPub, expiresAt, encrypted)

struct ClientOperationResult {
  ClientOperationResultPayload payload;
  std::string signature;  // the target relay's
  bool operator==(const ClientOperationResult&) const = default;
};
QEL_JSON(ClientOperationResult, payload, signature)

struct ClientOperationResponse {
  int64_t status = 0;  // the inner route's HTTP status
  std::string body;
  bool operator==(const ClientOperationResponse&) const = default;
};
QEL_JSON(ClientOperationResponse, status, body)

// DomainHashHex of the payload in "qel:group:client-operation:v1": the
// operation's name on both relays and the challenge of its device proof.
base::Result<std::string> ClientOperationRequestHash(const ClientOperationPayload& payload);

// Form, lifetime, target, ingress key, route, device binding and the
// user's signature. The device proof itself is checked only at the target.
// A zero now is the current time.
base::Status ValidateClientOperation(mesh::MeshTime now, const ClientOperation& operation);

// The segments of an allowed method and path.
base::Result<std::vector<std::string>> ClientOperationRoute(const ClientOperationPayload& payload);

// At the ingress: the operation sealed to its target, the reply key being
// the ingress relay's own (which must be the payload's ingressServerPub).
base::Result<SealedClientOperation> SealClientOperation(std::string_view replyServerPub,
                                                        const ClientOperation& operation);

// At the target: the operation opened with the target's private key and
// decoded strictly. Validation and the binding to the sealed record are
// the caller's.
base::Result<ClientOperation> OpenSealedClientOperation(const SealedClientOperation& sealed,
                                                        std::string_view targetPrivateKey);

// At the target: the response sealed to the ingress and signed by the
// target, bound to the sealed operation it answers.
base::Result<ClientOperationResult> NewClientOperationResult(const unsea::SigningIdentity& target,
                                                             const SealedClientOperation& sealed,
                                                             const ClientOperationResponse& response);

// At the ingress: the result must echo the sealed operation, be unexpired
// and carry the target's signature. A zero now is the current time.
base::Status ValidateClientOperationResult(const ClientOperationResult& result, const SealedClientOperation& sealed,
                                           mesh::MeshTime now);

// At the ingress: the response opened with the ingress relay's private key.
base::Result<ClientOperationResponse> OpenClientOperationResult(const ClientOperationResult& result,
                                                                std::string_view ingressPrivateKey);

}  // namespace qel::groupv2
