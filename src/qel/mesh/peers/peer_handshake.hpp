#pragma once

// The wire records of relay peer sessions and the pure rules around them.
//
// Two relays authenticate each other in two signed steps: the initiator
// sends a PeerChallengeRequest, the responder answers with a
// PeerChallengeResponse carrying fresh random values (among them a
// challenge secret), the initiator echoes that answer signed by itself as a
// PeerSessionRequest, and the responder grants a bearer session with a
// PeerSessionResponse. Every later request over the session carries a
// signature over a MeshRequestAuth statement binding the session, method,
// target, body hash, timestamp, a single-use nonce and a request id.
//
// Each signed record is its payload's members followed by `signature`; the
// signature covers SigningDigest(domain, payload) of the payload alone, so
// member order on the wire does not matter to it.
//
// Everything here is a pure function of its arguments: the caller passes
// the time and the random values; nothing is stored. Safe from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

inline constexpr std::string_view kPeerChallengeRequestDomain = "qel:mesh:peer-challenge-request:v1";
inline constexpr std::string_view kPeerChallengeResponseDomain = "qel:mesh:peer-challenge-response:v1";
inline constexpr std::string_view kPeerSessionRequestDomain = "qel:mesh:peer-session-request:v1";
inline constexpr std::string_view kPeerSessionResponseDomain = "qel:mesh:peer-session-response:v1";
inline constexpr std::string_view kMeshRequestAuthDomain = "qel:mesh:request-auth:v1";

// The only protocol ever selected is kMeshProtocolV1 ("qel-mesh/1").
inline constexpr size_t kMaxPeerProtocols = 16;
inline constexpr size_t kMaxPeerProtocolBytes = 64;
inline constexpr size_t kPeerRandomBytes = 32;
inline constexpr size_t kMaxPeerChallengeRequestBytes = 65536;
inline constexpr size_t kMaxPeerSessionRequestBytes = 32768;
inline constexpr size_t kMaxMeshRequestTargetBytes = 8192;
inline constexpr std::string_view kMeshRequestTargetPrefix = "/api/mesh/v1/";

inline constexpr std::chrono::milliseconds kDefaultPeerClockSkew = std::chrono::minutes(2);
// Longest life of a challenge request and of a session request.
inline constexpr std::chrono::milliseconds kDefaultPeerRequestMaxTTL = std::chrono::minutes(2);
// Longest accepted life of a challenge response / session response
// (the responder's default challenge and session lifetimes).
inline constexpr std::chrono::milliseconds kDefaultPeerChallengeMaxTTL = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kDefaultPeerSessionMaxTTL = std::chrono::minutes(15);

// ---- peer error values, recognised by identity through any wrapping ----

inline constexpr base::ErrorCode ErrPeerStateNotFound{"peer state not found"};
inline constexpr base::ErrorCode ErrPeerStateExpired{"peer state expired"};
inline constexpr base::ErrorCode ErrPeerReplay{"peer replay detected"};
inline constexpr base::ErrorCode ErrPeerStateConflict{"peer state conflict"};
inline constexpr base::ErrorCode ErrPeerAuthenticationFailed{"peer authentication failed"};
inline constexpr base::ErrorCode ErrPeerStorageUnavailable{"peer session storage unavailable"};

// Fixed texts of the body readers (decoders here, the handshake routes).
inline constexpr base::ErrorCode ErrPeerRequestBodyEmpty{"peer request body is empty"};
inline constexpr base::ErrorCode ErrPeerRequestTooLarge{"peer request exceeds its encoded body limit"};

// ---- the records ----

// Initiator -> responder. Signed with the initiator's key, verified against
// advertisement.serverPub.
struct PeerChallengeRequestPayload {
  int64_t version = 0;
  RelayAdvertisement advertisement;  // the initiator's own, whole, with its signature
  std::string initiatorNodeId;
  std::string responderNodeId;
  std::vector<std::string> supportedProtocols;
  std::string initiatorNonce;
  int64_t issuedAt = 0;   // Unix ms
  int64_t expiresAt = 0;  // Unix ms
  bool operator==(const PeerChallengeRequestPayload&) const = default;
};
QEL_JSON(PeerChallengeRequestPayload, version, advertisement, initiatorNodeId, responderNodeId, supportedProtocols,
         initiatorNonce, issuedAt, expiresAt)

struct PeerChallengeRequest : PeerChallengeRequestPayload {
  std::string signature;
  bool operator==(const PeerChallengeRequest&) const = default;
};
QEL_JSON_EXTENDS(PeerChallengeRequest, PeerChallengeRequestPayload, signature)

// Responder -> initiator. The responder keeps only the SHA-256 of the
// challenge secret.
struct PeerChallengeResponsePayload {
  int64_t version = 0;
  std::string challengeId;
  std::string initiatorNodeId;
  std::string responderNodeId;
  std::string initiatorNonce;
  std::string responderNonce;
  std::string challengeSecret;
  std::string selectedProtocol;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
  bool operator==(const PeerChallengeResponsePayload&) const = default;
};
QEL_JSON(PeerChallengeResponsePayload, version, challengeId, initiatorNodeId, responderNodeId, initiatorNonce,
         responderNonce, challengeSecret, selectedProtocol, issuedAt, expiresAt)

struct PeerChallengeResponse : PeerChallengeResponsePayload {
  std::string signature;
  bool operator==(const PeerChallengeResponse&) const = default;
};
QEL_JSON_EXTENDS(PeerChallengeResponse, PeerChallengeResponsePayload, signature)

// Initiator -> responder: the seven values challengeId..selectedProtocol of
// the challenge response, with the session request's own times.
struct PeerSessionRequestPayload {
  int64_t version = 0;
  std::string challengeId;
  std::string initiatorNodeId;
  std::string responderNodeId;
  std::string initiatorNonce;
  std::string responderNonce;
  std::string challengeSecret;
  std::string selectedProtocol;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
  bool operator==(const PeerSessionRequestPayload&) const = default;
};
QEL_JSON(PeerSessionRequestPayload, version, challengeId, initiatorNodeId, responderNodeId, initiatorNonce,
         responderNonce, challengeSecret, selectedProtocol, issuedAt, expiresAt)

struct PeerSessionRequest : PeerSessionRequestPayload {
  std::string signature;
  bool operator==(const PeerSessionRequest&) const = default;
};
QEL_JSON_EXTENDS(PeerSessionRequest, PeerSessionRequestPayload, signature)

// Responder -> initiator: the grant. sessionToken is the bearer token; the
// responder keeps only its SHA-256.
struct PeerSessionResponsePayload {
  int64_t version = 0;
  std::string sessionId;
  std::string sessionToken;
  std::string initiatorNodeId;
  std::string responderNodeId;
  std::string selectedProtocol;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
  bool operator==(const PeerSessionResponsePayload&) const = default;
};
QEL_JSON(PeerSessionResponsePayload, version, sessionId, sessionToken, initiatorNodeId, responderNodeId,
         selectedProtocol, issuedAt, expiresAt)

struct PeerSessionResponse : PeerSessionResponsePayload {
  std::string signature;
  bool operator==(const PeerSessionResponse&) const = default;
};
QEL_JSON_EXTENDS(PeerSessionResponse, PeerSessionResponsePayload, signature)

// The statement signed for one request over a session. Never sent: both
// sides rebuild it from the request and its headers, and only the signature
// travels. The bearer token is not part of it (the signature binds the
// session by id; the token is checked against its stored hash).
struct MeshRequestAuth {
  int64_t version = 0;
  std::string sessionId;
  std::string initiatorNodeId;
  std::string responderNodeId;
  std::string method;     // ^[A-Z]{3,16}$
  std::string target;     // escaped path under /api/mesh/v1/, "?" and the raw query
  std::string bodyHash;   // lowercase hex SHA-256 of the exact body bytes
  int64_t timestamp = 0;  // Unix ms
  std::string nonce;
  std::string requestId;  // ^[A-Za-z0-9._~:-]{1,128}$
  bool operator==(const MeshRequestAuth&) const = default;
};
QEL_JSON(MeshRequestAuth, version, sessionId, initiatorNodeId, responderNodeId, method, target, bodyHash, timestamp,
         nonce, requestId)

// What the initiator attaches to one request (as headers; no JSON form).
struct MeshRequestCredentials {
  std::string sessionID;
  std::string sessionToken;
  int64_t timestamp = 0;  // Unix ms
  std::string nonce;
  std::string requestID;
  std::string signature;  // over the request's MeshRequestAuth
  bool operator==(const MeshRequestCredentials&) const = default;
};

// ---- validation options (zero fields take the defaults named) ----

// Responder side.
struct PeerChallengeRequestValidationOptions {
  MeshTime now{};                        // unset: the system clock
  std::chrono::nanoseconds clockSkew{};  // <= 0: 2 minutes
  std::chrono::nanoseconds maxTTL{};     // <= 0: 2 minutes
  std::string localNodeID;               // non-empty: responderNodeId must equal it
  std::vector<std::string> supportedProtocols;
  AdvertisementValidationOptions advertisementOptions;  // its Now is replaced
};

// Initiator side.
struct PeerChallengeResponseValidationOptions {
  MeshTime now{};
  std::chrono::nanoseconds clockSkew{};  // <= 0: 2 minutes
  std::chrono::nanoseconds maxTTL{};     // <= 0: 60 seconds
  PeerChallengeRequest request;          // the request that was sent
  RelayAdvertisement responderAdvertisement;
  AdvertisementValidationOptions advertisementOptions;
};

struct PeerSessionResponseValidationOptions {
  MeshTime now{};
  std::chrono::nanoseconds clockSkew{};  // <= 0: 2 minutes
  std::chrono::nanoseconds maxTTL{};     // <= 0: 15 minutes
  PeerSessionRequest request;            // the request that was sent
  RelayAdvertisement responderAdvertisement;
  AdvertisementValidationOptions advertisementOptions;
};

// ---- builders (initiator side) ----

// The advertisement must be the identity's own. The record holds its own
// copies of every list.
base::Result<PeerChallengeRequest> NewPeerChallengeRequest(const unsea::SigningIdentity& identity,
                                                           std::string_view responderNodeID,
                                                           const RelayAdvertisement& advertisement,
                                                           const std::vector<std::string>& supportedProtocols,
                                                           std::string_view initiatorNonce, MeshTime issuedAt,
                                                           MeshTime expiresAt);

base::Result<PeerSessionRequest> NewPeerSessionRequest(const unsea::SigningIdentity& identity, MeshTime now,
                                                       const PeerChallengeResponse& challenge, MeshTime expiresAt);

// bodyHash and timestamp are derived; the structure check's error is
// returned. The millisecond form keeps a received timestamp exact, also
// when it lies outside the time point's range.
base::Result<MeshRequestAuth> NewMeshRequestAuth(std::string_view sessionID, std::string_view initiatorNodeID,
                                                 std::string_view responderNodeID, std::string_view method,
                                                 std::string_view target, std::string_view body, MeshTime timestamp,
                                                 std::string_view nonce, std::string_view requestID);
base::Result<MeshRequestAuth> NewMeshRequestAuth(std::string_view sessionID, std::string_view initiatorNodeID,
                                                 std::string_view responderNodeID, std::string_view method,
                                                 std::string_view target, std::string_view body, int64_t timestampMs,
                                                 std::string_view nonce, std::string_view requestID);

base::Result<std::string> SignMeshRequestAuth(const unsea::SigningIdentity& identity, const MeshRequestAuth& auth);

// The calling side's counterpart of the responder's per-request check:
// signs one request over the granted session.
base::Result<MeshRequestCredentials> NewMeshRequestCredentials(const unsea::SigningIdentity& identity,
                                                               const PeerSessionResponse& grant,
                                                               std::string_view method, std::string_view target,
                                                               std::string_view body, MeshTime timestamp,
                                                               std::string_view nonce, std::string_view requestID);

// ---- decoders (responder side) ----
// Strict decoding within 65536 / 32768 bytes; a failure reads "decode peer
// challenge request: <cause>" / "decode peer session request: <cause>".
// Nothing beyond the decoding is checked.

base::Result<PeerChallengeRequest> DecodePeerChallengeRequest(std::string_view body);
base::Result<PeerSessionRequest> DecodePeerSessionRequest(std::string_view body);

// ---- validators ----

// Responder: the full check of a challenge request; the selected protocol.
// The context bounds the advertisement's endpoint resolution.
base::Result<std::string> ValidatePeerChallengeRequest(const base::Context& ctx, const PeerChallengeRequest& request,
                                                       const PeerChallengeRequestValidationOptions& options);
// Initiator: the answers to what it sent.
base::Status ValidatePeerChallengeResponse(const base::Context& ctx, const PeerChallengeResponse& response,
                                           const PeerChallengeResponseValidationOptions& options);
base::Status ValidatePeerSessionResponse(const base::Context& ctx, const PeerSessionResponse& response,
                                         const PeerSessionResponseValidationOptions& options);

// ---- inner rules (shared with the session manager) ----

// label: "initiator nonce", "responder nonce", "challenge id", "challenge
// secret", "session id", "session token", "request nonce".
base::Status ValidatePeerRandom(std::string_view value, std::string_view label);
base::Status ValidateCanonicalNodeID(std::string_view value);
base::Status ValidatePeerBindings(std::string_view initiatorNodeID, std::string_view responderNodeID,
                                  std::string_view protocol);
base::Status ValidateCanonicalProtocolList(const std::vector<std::string>& protocols);
base::Result<std::string> SelectPeerProtocol(const std::vector<std::string>& offered,
                                             const std::vector<std::string>& local);

struct PeerTimeSettings {
  MeshTime now;
  std::chrono::nanoseconds clockSkew;
  std::chrono::nanoseconds maxTTL;
};
PeerTimeSettings PeerTimeOptions(MeshTime now, std::chrono::nanoseconds clockSkew, std::chrono::nanoseconds maxTTL,
                                 std::chrono::nanoseconds defaultMaxTTL);

base::Status ValidatePeerTimeWindow(int64_t issuedAt, int64_t expiresAt, MeshTime now,
                                    std::chrono::nanoseconds clockSkew, std::chrono::nanoseconds maxTTL);

base::Status ValidatePeerChallengeRequestStructure(const PeerChallengeRequestPayload& payload);
base::Status ValidatePeerChallengeResponseStructure(const PeerChallengeResponsePayload& payload);
base::Status ValidatePeerSessionRequestStructure(const PeerSessionRequestPayload& payload);
base::Status ValidatePeerSessionResponseStructure(const PeerSessionResponsePayload& payload);
base::Status ValidateMeshRequestAuthStructure(const MeshRequestAuth& auth);

// Empty body, body over the limit, strict decoding, then the compact
// re-encoding must also fit the limit.
template <class T>
base::Status DecodePeerJSON(std::string_view body, size_t limit, T& target) {
  if (body.empty()) return base::Fail(ErrPeerRequestBodyEmpty);
  if (body.size() > limit) return base::Fail(ErrPeerRequestTooLarge);
  QEL_CHECK(unsea::DecodeStrictJSON(body, target));
  std::string encoded = QEL_TRY(base::EncodeJSON(target));
  if (encoded.size() > limit) return base::Fail(ErrPeerRequestTooLarge);
  return base::Ok();
}

}  // namespace qel::mesh
