#pragma once

// The sealed delivery batch: a Home-signed batch never travels between
// relays in the clear. The Home seals the batch's canonical JSON with HPKE
// (base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM) to the
// target Inbox's transport key. The outer record is unsigned: every outer
// field but the encapsulated key and the ciphertext is bound to the
// ciphertext as associated data, and the batch inside carries the Home's
// signature.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/inbox_transport_key.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupDeliverySealedInfo = "qel:group:delivery-sealed:v1";
inline constexpr int64_t kMaxSealedCiphertextBytes = 262144;
inline constexpr size_t kMaxSealedCiphertextChars = 349526;
inline constexpr size_t kMaxSealedPlaintextBytes = 262128;
inline constexpr size_t kMaxSealedDeliveryBatchBytes = 393216;

inline constexpr base::ErrorCode ErrSealedBatchRequired{"sealed Group delivery batch required"};
inline constexpr base::ErrorCode ErrSealedBatchID{"sealed Group delivery batchId must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrSealedBatchTarget{
    "sealed Group delivery targetInboxNodeId must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrSealedBatchKeyID{
    "sealed Group delivery transportKeyId must be 128-bit canonical base64url"};
inline constexpr base::ErrorCode ErrSealedBatchSuite{"unsupported sealed Group delivery HPKE suite"};
inline constexpr base::ErrorCode ErrSealedBatchEncapsulatedKey{
    "sealed Group delivery encapsulatedKey must be 32-byte canonical base64url"};
inline constexpr base::ErrorCode ErrSealedBatchCiphertext{"invalid sealed Group delivery HPKE ciphertext"};
inline constexpr base::ErrorCode ErrSealedBatchLifetime{
    "sealed Group delivery lifetime must satisfy createdAt < expiresAt"};
// "validate Group Inbox transport key for seal: <the key check's error>"
inline constexpr base::ErrorCode ErrSealKeyInvalid{"validate Group Inbox transport key for seal"};
// "validate Group delivery batch for seal: <the batch check's error>"
inline constexpr base::ErrorCode ErrSealBatchInvalid{"validate Group delivery batch for seal"};
inline constexpr base::ErrorCode ErrSealBatchTooLarge{"Group delivery batch is too large for the sealed wire contract"};
inline constexpr base::ErrorCode ErrSealDecodePublicKey{"decode Group Inbox transport public key"};
inline constexpr base::ErrorCode ErrSealedBatchNotCanonical{"sealed Group delivery batch is not canonically encoded"};
inline constexpr base::ErrorCode ErrSealedBatchVersion{"unsupported sealed Group delivery batch version"};
inline constexpr base::ErrorCode ErrSealedBatchFuture{"sealed Group delivery batch createdAt is too far in the future"};
inline constexpr base::ErrorCode ErrSealedBatchExpired{"sealed Group delivery batch has expired"};
// "validate Group Inbox transport key for open: <the key check's error>"
inline constexpr base::ErrorCode ErrOpenKeyInvalid{"validate Group Inbox transport key for open"};
inline constexpr base::ErrorCode ErrSealedBatchKeyMismatch{"sealed Group delivery batch transport key does not match"};
inline constexpr base::ErrorCode ErrSealedBatchOutsideAcceptance{
    "sealed Group delivery batch was created outside the transport key acceptance window"};
inline constexpr base::ErrorCode ErrSealedBatchTooLarge{
    "sealed Group delivery batch exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrSealedBatchOtherInbox{"sealed Group delivery batch targets another Inbox node"};
inline constexpr base::ErrorCode ErrOpenDecodeEncapsulatedKey{"decode Group delivery HPKE encapsulated key"};
inline constexpr base::ErrorCode ErrOpenDecodeCiphertext{"decode Group delivery HPKE ciphertext"};
// "sealed Group delivery batch could not be opened: <the HPKE failure>"
inline constexpr base::ErrorCode ErrSealedBatchOpenFailed{"sealed Group delivery batch could not be opened"};
inline constexpr base::ErrorCode ErrOpenedBatchTooLarge{
    "opened Group delivery batch exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrOpenedBatchNotJCS{"opened Group delivery batch is not JCS encoded"};
// "validate opened Group delivery batch: <the batch check's error>"
inline constexpr base::ErrorCode ErrOpenedBatchInvalid{"validate opened Group delivery batch"};
inline constexpr base::ErrorCode ErrOpenedBatchIDMismatch{
    "opened Group delivery batchId does not match sealed outer batchId"};
inline constexpr base::ErrorCode ErrOpenedBatchExpiryMismatch{
    "opened Group delivery batch expiry does not match sealed outer expiry"};

struct SealedGroupDeliveryBatch {
  int64_t version = 0;  // 1
  std::string batchId;
  std::string targetInboxNodeId;  // the transport key's nodeId
  std::string transportKeyId;
  std::string suite;
  std::string encapsulatedKey;  // 32 bytes, 43 characters
  std::string ciphertext;       // 16 to 262144 bytes
  int64_t createdAt = 0;        // Unix ms of sealing
  int64_t expiresAt = 0;        // the inner batch's
  bool operator==(const SealedGroupDeliveryBatch&) const = default;
};
QEL_JSON(SealedGroupDeliveryBatch, version, batchId, targetInboxNodeId, transportKeyId, suite, encapsulatedKey,
         ciphertext, createdAt, expiresAt)

// The outer fields bound as HPKE associated data, as canonical JSON.
struct sealedGroupDeliveryBatchAAD {
  int64_t version = 0;
  std::string batchId;
  std::string targetInboxNodeId;
  std::string transportKeyId;
  std::string suite;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
};
QEL_JSON(sealedGroupDeliveryBatchAAD, version, batchId, targetInboxNodeId, transportKeyId, suite, createdAt, expiresAt)

// The associated data of a sealed record: the canonical JSON of its outer
// fields without encapsulatedKey and ciphertext.
base::Result<std::string> SealedGroupDeliveryAAD(const SealedGroupDeliveryBatch& sealed);

// Normal form in place of the outer record only, first failure wins; a
// null record is refused.
base::Status NormalizeSealedGroupDeliveryBatch(SealedGroupDeliveryBatch* sealed);

// Seals the batch to the key. A zero now is the current time; a skew of
// zero or less is 5 minutes; the ephemeral key is drawn from `random`.
base::Result<SealedGroupDeliveryBatch> SealGroupDeliveryBatch(const GroupInboxTransportKey& key,
                                                              const GroupDeliveryBatch& batch, mesh::MeshTime now,
                                                              std::chrono::nanoseconds clockSkew,
                                                              const base::RandomSource& random);

// The outer record against the key it claims; opens nothing.
base::Status ValidateSealedGroupDeliveryBatch(const SealedGroupDeliveryBatch& sealed, const GroupInboxTransportKey& key,
                                              mesh::MeshTime now, std::chrono::nanoseconds clockSkew);

// Opens with the stored private key and gives the verified, Home-signed
// batch. Empty expectations impose nothing; the inner batch must still
// target the key's node.
base::Result<GroupDeliveryBatch> OpenSealedGroupDeliveryBatch(std::span<const uint8_t> privateKey,
                                                              const SealedGroupDeliveryBatch& sealed,
                                                              const GroupInboxTransportKey& key, mesh::MeshTime now,
                                                              std::chrono::nanoseconds clockSkew,
                                                              std::string_view expectedInboxNodeID,
                                                              std::string_view expectedHomeServerPub);

}  // namespace qel::groupv2
