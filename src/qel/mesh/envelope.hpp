#pragma once

// The mesh envelope: a client's end-to-end encrypted direct message,
// acknowledgement hint or friend control on its way from the sender's relay
// to the recipient's mailbox relay. Its content is fixed and signed by the
// sender; its id is the hash of the signed projection, so it stays the same
// at every hop; only the transit block changes, one step per relay.
//
// Everything here is a pure function on copies.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"

namespace qel::mesh {

// ---- shared by the mesh records ----

// Points in time of the mesh records. The zero value (the epoch) stands
// for "unset": a validation clock that is unset reads the current time.
using MeshTime = std::chrono::system_clock::time_point;

// Unix milliseconds (rounded down) and back (saturating).
using base::FromUnixMilli;
using base::UnixMilli;
// t truncated to the millisecond, or the current time when t is unset.
MeshTime MeshNowOr(MeshTime t);

// Surrounding white space removed and lower-cased (Unicode simple case
// mapping; invalid UTF-8 bytes become U+FFFD), the form that every
// normalising step of the mesh records compares against.
std::string TrimLower(std::string_view text);

// Exactly 64 characters of 0-9 and a-f, nothing around them.
bool IsLowerHex64(std::string_view text);

// A P-256 public key text that parses and is already in canonical form.
bool IsCanonicalPublicKey(std::string_view text);

// ---- the record ----

inline constexpr std::string_view kMeshEnvelopeDomain = "qel:mesh:envelope:v1";
inline constexpr std::string_view kMeshCiphertextDomain = "qel:mesh:ciphertext:v1";
inline constexpr int64_t kMaxMeshEnvelopeHops = 32;
inline constexpr size_t kMaxMeshEnvelopeBodyBytes = 1048576;

inline constexpr base::ErrorCode ErrMeshEnvelopeExpired{"mesh envelope has expired"};
inline constexpr base::ErrorCode ErrMeshEnvelopeIDMismatch{
    "mesh envelopeId does not match its immutable signed projection"};
inline constexpr base::ErrorCode ErrMeshEnvelopeSenderSignature{"mesh envelope sender signature is invalid"};
inline constexpr base::ErrorCode ErrMeshCiphertextSignature{"mesh ciphertext signature is invalid"};
inline constexpr base::ErrorCode ErrMeshEnvelopeTooLarge{"mesh envelope exceeds its encoded body limit"};
inline constexpr base::ErrorCode ErrMeshEnvelopeContentTooLarge{"mesh envelope content exceeds its encoded body limit"};
inline constexpr base::ErrorCode ErrMeshEnvelopeHopsExhausted{"mesh envelope hop budget is exhausted"};
inline constexpr base::ErrorCode ErrMeshEnvelopeLoop{"mesh envelope routing loop detected"};

enum class MeshEnvelopeKind { kDM, kDMAckHint, kFriendRequest, kFriendCancel, kFriendReject, kFriendReceipt };

std::string_view MeshEnvelopeKindToWire(MeshEnvelopeKind kind);
// Exact, case-sensitive.
std::optional<MeshEnvelopeKind> MeshEnvelopeKindFromWire(std::string_view text);

struct MeshEncryptedPayload {
  std::string ciphertext;
  std::string iv;
  std::string sender;
  int64_t timestamp = 0;
  std::string messageId;
  std::string signature;
  std::string sigAlg;
  bool operator==(const MeshEncryptedPayload&) const = default;
};
QEL_JSON(MeshEncryptedPayload, ciphertext, iv, sender, timestamp, messageId, signature, sigAlg)

struct MeshEncryptedPreview {
  int64_t version = 0;
  std::string ciphertext;
  std::string iv;
  std::string sender;
  bool operator==(const MeshEncryptedPreview&) const = default;
};
QEL_JSON(MeshEncryptedPreview, version, ciphertext, iv, sender)

struct MeshEnvelopeTransit {
  std::string targetNodeId;
  uint64_t routeEpoch = 0;
  int64_t hopLimit = 0;
  int64_t remainingHops = 0;
  std::vector<std::string> visited;
  bool operator==(const MeshEnvelopeTransit&) const = default;
};
QEL_JSON(MeshEnvelopeTransit, targetNodeId, routeEpoch, hopLimit, remainingHops, visited)

// What a client submits and what the sender signed.
struct MeshEnvelopeContent {
  int64_t version = 0;
  std::string envelopeId;
  std::string kind;  // wire text of MeshEnvelopeKind, checked by validation
  std::string fromPub;
  std::string toPub;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  std::string messageId;
  MeshEncryptedPayload payload;
  std::optional<MeshEncryptedPreview> encryptedPreview;
  std::string senderSignature;
  bool operator==(const MeshEnvelopeContent&) const = default;
};
QEL_JSON(MeshEnvelopeContent, version, envelopeId, kind, fromPub, toPub, createdAt, expiresAt, messageId, payload,
         (encryptedPreview, OmitEmpty), senderSignature)

struct MeshEnvelope : MeshEnvelopeContent {
  MeshEnvelopeTransit transit;
  bool operator==(const MeshEnvelope&) const = default;
};
QEL_JSON_EXTENDS(MeshEnvelope, MeshEnvelopeContent, transit)

// The content without envelopeId and senderSignature: what the sender
// signs and what the envelope id hashes. Transit is covered by neither.
struct meshEnvelopeSigningProjection {
  int64_t version = 0;
  std::string kind;
  std::string fromPub;
  std::string toPub;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  std::string messageId;
  MeshEncryptedPayload payload;
  std::optional<MeshEncryptedPreview> encryptedPreview;
};
QEL_JSON(meshEnvelopeSigningProjection, version, kind, fromPub, toPub, createdAt, expiresAt, messageId, payload,
         (encryptedPreview, OmitEmpty))

meshEnvelopeSigningProjection MeshEnvelopeSigningProjectionOf(const MeshEnvelopeContent& content);

// The document a "p256-sha256-ciphertext-v1" payload signature covers.
struct meshCiphertextSignatureDocument {
  int64_t version = 1;
  std::string fromPub;
  std::string toPub;
  std::string ciphertext;
  std::string iv;
  std::string sender;
  int64_t timestamp = 0;
  std::string messageId;
};
QEL_JSON(meshCiphertextSignatureDocument, version, fromPub, toPub, ciphertext, iv, sender, timestamp, messageId)

meshCiphertextSignatureDocument MeshCiphertextSignatureDocumentOf(const MeshEnvelopeContent& content);

// ---- operations ----

// Body limits are checked before parsing; member values are left to
// validation.
base::Result<MeshEnvelope> DecodeMeshEnvelope(std::string_view body);
base::Result<MeshEnvelopeContent> DecodeMeshEnvelopeContent(std::string_view body);

// DomainHashHex of the signing projection: the envelope id.
base::Result<std::string> MeshEnvelopeContentRecordHash(const MeshEnvelopeContent& content);
base::Result<std::string> MeshEnvelopeRecordHash(const MeshEnvelope& envelope);

// now unset: the current time; skew <= 0: 5 minutes; retention <= 0:
// 30 days. The hop limit plays no part in content validation.
base::Status ValidateMeshEnvelopeContent(MeshTime now, std::chrono::nanoseconds skew,
                                         std::chrono::nanoseconds retention, int64_t hopLimit,
                                         const MeshEnvelopeContent& content);
// The content, then the transit under a maximum of hopLimit when it lies in
// 1..32 (else 32), then the encoded size of the whole envelope.
base::Status ValidateMeshEnvelope(MeshTime now, std::chrono::nanoseconds skew, std::chrono::nanoseconds retention,
                                  int64_t hopLimit, const MeshEnvelope& envelope);

// What still needs checking when an envelope this relay validated as it
// entered (above) is read back from the outbox: its version and kind, that
// it has not expired since, and the transit block under a maximum of
// hopLimit as above. The signatures and the id projection are not checked
// again: they cannot change. The encoded size is the stored bytes' and is
// bounded by DecodeMeshEnvelope.
base::Status RecheckMeshEnvelopeContent(MeshTime now, const MeshEnvelopeContent& content);
base::Status RecheckMeshEnvelope(MeshTime now, int64_t hopLimit, const MeshEnvelope& envelope);

// A copy with the current relay appended to visited and one hop fewer
// remaining. The input is not changed.
base::Result<MeshEnvelope> AdvanceMeshEnvelopeTransit(const MeshEnvelope& envelope, std::string_view currentNodeID);

// ---- inner steps ----

// The clock arguments here are already resolved: now and skew in Unix
// milliseconds, the retention limit in whole milliseconds.
base::Status ValidateMeshEnvelopeTimes(int64_t nowMs, int64_t skewMs, int64_t retentionMs,
                                       const MeshEnvelopeContent& content);
base::Status ValidateMeshEncryptedPayload(int64_t nowMs, int64_t skewMs, const MeshEnvelopeContent& content);
base::Status ValidateMeshEncryptedPreview(const MeshEncryptedPreview& preview);
base::Status ValidateMeshEnvelopeTransit(std::string_view targetNodeId, uint64_t routeEpoch, int64_t hopLimit,
                                         int64_t remainingHops, const std::vector<std::string>& visited,
                                         int64_t maxHops);

}  // namespace qel::mesh
