#pragma once

// The Inbox transport key: an Inbox relay's signed publication of one
// short-lived X25519 key to which Home relays seal delivery batches, with
// its id, its sequence at the Inbox and two windows: Homes may seal to it
// before acceptUntil, and the Inbox keeps the private half and opens with
// it until decryptUntil. The private half is never part of the record.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/crypto/hpke.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupInboxTransportKeyDomain = "qel:group:inbox-transport-key:v1";
// The one HPKE suite of Group delivery: DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256, AES-128-GCM.
inline constexpr std::string_view kGroupDeliveryHPKESuite = "HPKE_X25519_HKDF_SHA256_AES128GCM";
inline constexpr size_t kMaxInboxTransportKeyBytes = 32768;

inline constexpr base::ErrorCode ErrTransportKeyPayloadRequired{"Group Inbox transport key payload required"};
inline constexpr base::ErrorCode ErrTransportKeyServerPub{"invalid Group Inbox transport key serverPub"};
// "invalid Group Inbox transport key nodeId: <ValidateNodeID's error>"
inline constexpr base::ErrorCode ErrTransportKeyNodeID{"invalid Group Inbox transport key nodeId"};
inline constexpr base::ErrorCode ErrTransportKeyID{
    "Group Inbox transport key keyId must be 128-bit canonical base64url"};
inline constexpr base::ErrorCode ErrTransportKeySuite{"unsupported Group Inbox transport key suite"};
inline constexpr base::ErrorCode ErrTransportPublicKeyForm{
    "Group Inbox transport public key must be 32-byte canonical base64url"};
inline constexpr base::ErrorCode ErrTransportPublicKeyInvalid{"invalid Group Inbox X25519 public key"};
inline constexpr base::ErrorCode ErrTransportKeySeq{
    "Group Inbox transport key seq must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrTransportKeyLifetime{
    "Group Inbox transport key lifetime must satisfy issuedAt < acceptUntil <= decryptUntil"};
inline constexpr base::ErrorCode ErrTransportKeyNotCanonical{"Group Inbox transport key is not canonically encoded"};
inline constexpr base::ErrorCode ErrTransportKeyVersion{"unsupported Group Inbox transport key version"};
inline constexpr base::ErrorCode ErrTransportKeyFuture{"Group Inbox transport key issuedAt is too far in the future"};
inline constexpr base::ErrorCode ErrTransportKeyExpired{"Group Inbox transport key has expired"};
inline constexpr base::ErrorCode ErrTransportKeyTooLarge{"Group Inbox transport key exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrTransportKeySignature{"invalid Group Inbox transport key signature"};
inline constexpr base::ErrorCode ErrInboxTransportKeyNotAccepting{
    "Group Inbox transport key is outside its acceptance window"};
inline constexpr base::ErrorCode ErrInboxTransportKeyExpiresEarly{
    "Group Inbox transport key will not remain decryptable through batch expiry"};
inline constexpr base::ErrorCode ErrTransportPublicKeyLength{
    "Group Inbox transport public key must contain exactly 32 bytes"};
inline constexpr base::ErrorCode ErrTransportPrivateKeyLength{
    "Group Inbox transport private key must contain exactly 32 bytes"};

struct GroupInboxTransportKeyPayload {
  int64_t version = 0;  // 1
  std::string nodeId;
  std::string serverPub;  // the signer
  std::string keyId;      // 16 random bytes, 22 characters
  std::string suite;
  std::string publicKey;  // 32 bytes, 43 characters
  uint64_t seq = 0;       // per Inbox, from 1
  int64_t issuedAt = 0;
  int64_t acceptUntil = 0;   // seal only before this
  int64_t decryptUntil = 0;  // no batch expiring later may be sealed to it
  bool operator==(const GroupInboxTransportKeyPayload&) const = default;
};
QEL_JSON(GroupInboxTransportKeyPayload, version, nodeId, serverPub, keyId, suite, publicKey, seq, issuedAt, acceptUntil,
         decryptUntil)

struct GroupInboxTransportKey : GroupInboxTransportKeyPayload {
  std::string signature;
  bool operator==(const GroupInboxTransportKey&) const = default;
};
QEL_JSON_EXTENDS(GroupInboxTransportKey, GroupInboxTransportKeyPayload, signature)

// A freshly minted key: the signed record and its private half, which
// only the Inbox's key store may keep (sealed at rest).
struct GroupInboxTransportKeyPair {
  GroupInboxTransportKey record;
  base::X25519PrivateKey privateKey;
};

// Normal form in place, first failure wins; a null payload is refused.
base::Status NormalizeGroupInboxTransportKeyPayload(GroupInboxTransportKeyPayload* payload);

// A fresh X25519 key pair from `random`, the record (version 1, the suite,
// the identity's node id and key) signed by the Inbox.
base::Result<GroupInboxTransportKeyPair> NewGroupInboxTransportKey(const unsea::SigningIdentity& inbox,
                                                                   std::string keyID, uint64_t seq,
                                                                   mesh::MeshTime issuedAt, mesh::MeshTime acceptUntil,
                                                                   mesh::MeshTime decryptUntil,
                                                                   const base::RandomSource& random);

// A zero now is the current time; a skew of zero or less is 5 minutes. A
// key past acceptUntil but before decryptUntil still passes: it can open.
base::Status ValidateGroupInboxTransportKey(const GroupInboxTransportKey& key, mesh::MeshTime now,
                                            std::chrono::nanoseconds clockSkew);
// ValidateGroupInboxTransportKey, then now before acceptUntil and
// decryptUntil not before the batch's expiry (Unix ms).
base::Status ValidateGroupInboxTransportKeyForSeal(const GroupInboxTransportKey& key, mesh::MeshTime now,
                                                   std::chrono::nanoseconds clockSkew, int64_t batchExpiresAt);

base::Result<base::X25519PublicKey> ParseGroupInboxTransportPublicKey(const GroupInboxTransportKeyPayload& key);
base::Result<base::X25519PrivateKey> ParseGroupInboxTransportPrivateKey(std::span<const uint8_t> stored);

}  // namespace qel::groupv2
