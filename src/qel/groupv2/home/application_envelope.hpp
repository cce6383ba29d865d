#pragma once

// The application envelope: the one record in which a member's device
// sends an end-to-end encrypted MLS application message into a group,
// signed with the signing key of the device's credential. Relays never
// open the ciphertext; they check the record's normal form, lifetime,
// size, its binding to the sender's device credential and the signature.
//
// Encrypted notification previews ride beside the signed payload and are
// NOT covered by the sender's signature: any relay on the path can add,
// drop or replace them. They are opaque sealed blobs for the recipients'
// notification path and must never be treated as coming from the sender.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupApplicationEnvelopeDomain = "qel:group:application-envelope:v1";
inline constexpr std::string_view kGroupApplicationEnvelopeWireDomain = "qel:group:application-envelope-wire:v1";
inline constexpr std::string_view kApplicationContentType = "application/mls";
inline constexpr int64_t kMaxApplicationCiphertextBytes = 65536;
inline constexpr size_t kMaxApplicationEnvelopeBytes = 131072;
inline constexpr int64_t kMaxApplicationLifetimeMs = 2592000000;  // 30 days
inline constexpr size_t kMinPreviewCiphertextChars = 22;
inline constexpr size_t kMaxPreviewCiphertextChars = 4096;
inline constexpr int64_t kMaxPreviewIVBytes = 12;

inline constexpr base::ErrorCode ErrApplicationPayloadRequired{"group application payload required"};
// "invalid group application groupId: <the group id check's error>"
inline constexpr base::ErrorCode ErrApplicationGroupID{"invalid group application groupId"};
inline constexpr base::ErrorCode ErrApplicationSenderPub{"invalid group application senderPub"};
inline constexpr base::ErrorCode ErrApplicationMLSEpoch{
    "group application MLS epoch exceeds the JSON-safe integer range"};
inline constexpr base::ErrorCode ErrApplicationStateHeadHash{
    "group application stateHeadHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrApplicationContentType{"group application contentType must be application/mls"};
inline constexpr base::ErrorCode ErrApplicationCiphertext{
    "group application ciphertext must be bounded canonical base64url"};
inline constexpr base::ErrorCode ErrApplicationCiphertextHash{
    "group application ciphertextHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrApplicationCiphertextMismatch{
    "group application ciphertextHash does not match the decoded MLS bytes"};

inline constexpr base::ErrorCode ErrPreviewRecipient{"invalid Group V2 encrypted notification preview recipient"};
inline constexpr base::ErrorCode ErrPreviewVersion{"unsupported Group V2 encrypted notification preview version"};
inline constexpr base::ErrorCode ErrPreviewCiphertextLength{
    "Group V2 encrypted notification preview ciphertext length is invalid"};
inline constexpr base::ErrorCode ErrPreviewCiphertext{"Group V2 encrypted notification preview ciphertext is invalid"};
inline constexpr base::ErrorCode ErrPreviewIV{"Group V2 encrypted notification preview iv is invalid"};
inline constexpr base::ErrorCode ErrPreviewSender{"invalid Group V2 encrypted notification preview sender"};

inline constexpr base::ErrorCode ErrApplicationNotCanonical{"group application envelope is not canonically encoded"};
inline constexpr base::ErrorCode ErrApplicationVersion{"unsupported group application envelope version"};
inline constexpr base::ErrorCode ErrApplicationExpired{"Group V2 application envelope has expired"};
// "invalid group application lifetime: <the lifetime check's error>"
inline constexpr base::ErrorCode ErrApplicationLifetime{"invalid group application lifetime"};
inline constexpr base::ErrorCode ErrApplicationLifetimeTooLong{"group application lifetime exceeds 30 days"};
// "validate group application device credential: <the credential's error>"
inline constexpr base::ErrorCode ErrApplicationCredential{"validate group application device credential"};
inline constexpr base::ErrorCode ErrApplicationCredentialSender{
    "group application device credential does not match the sender"};
inline constexpr base::ErrorCode ErrApplicationTooLarge{"group application envelope exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrApplicationSignature{"invalid group application sender signature"};
inline constexpr base::ErrorCode ErrApplicationSenderInactive{
    "Group V2 application sender is not an active group device"};
inline constexpr base::ErrorCode ErrApplicationReplaySignature{"invalid Group V2 application replay signature"};

// A preview sealed by the sending client for one recipient user; relays
// store and forward it without opening it.
struct EncryptedNotificationPreviewV1 {
  int64_t version = 0;  // 1
  std::string ciphertext;
  std::string iv;
  std::string sender;
  bool operator==(const EncryptedNotificationPreviewV1&) const = default;
};
QEL_JSON(EncryptedNotificationPreviewV1, version, ciphertext, iv, sender)

// The signed part.
struct GroupApplicationPayload {
  int64_t version = 0;  // 2
  std::string groupId;
  std::string messageId;
  std::string senderPub;
  std::string senderDeviceId;
  uint64_t mlsEpoch = 0;
  std::string stateHeadHash;
  std::string contentType;
  std::string ciphertext;  // unpadded base64url of the MLS message
  std::string ciphertextHash;
  int64_t createdAt = 0;  // Unix ms
  int64_t expiresAt = 0;  // Unix ms
  bool operator==(const GroupApplicationPayload&) const = default;
};
QEL_JSON(GroupApplicationPayload, version, groupId, messageId, senderPub, senderDeviceId, mlsEpoch, stateHeadHash,
         contentType, ciphertext, ciphertextHash, createdAt, expiresAt)

// Recipient user's canonical key -> that user's preview.
using EncryptedNotificationPreviews = std::map<std::string, EncryptedNotificationPreviewV1>;

struct GroupApplicationEnvelope : GroupApplicationPayload {
  std::string senderSignature;
  // Unauthenticated: outside senderSignature (see the file comment). Part
  // of the wire hash only, so two envelopes that differ here are two wire
  // forms of one signed message.
  EncryptedNotificationPreviews encryptedPreviews;
  bool operator==(const GroupApplicationEnvelope&) const = default;
};
QEL_JSON_EXTENDS(GroupApplicationEnvelope, GroupApplicationPayload, senderSignature, (encryptedPreviews, OmitEmpty))

// Checks every payload member and writes the canonical forms into the
// given copy; a null payload is refused.
base::Status NormalizeGroupApplicationPayload(GroupApplicationPayload* payload);
// Checks every preview entry; an empty map passes. Rewrites nothing.
base::Status NormalizeEncryptedNotificationPreviews(const EncryptedNotificationPreviews& previews);

// Every check that needs no device credential, for the Home before it
// opens its transaction.
base::Status NormalizeAndCheckApplicationEnvelope(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                                  const GroupApplicationEnvelope& envelope);
// The full check, the sender's credential judged at credentialTime. A zero
// now is the current time, a zero credential time is now, a skew of zero or
// less is 5 minutes.
base::Status ValidateGroupApplicationEnvelope(mesh::MeshTime now, mesh::MeshTime credentialTime,
                                              std::chrono::nanoseconds clockSkew,
                                              const GroupApplicationEnvelope& envelope,
                                              const DeviceCredentialRecord& senderCredential);
// The full check with the credential judged at the envelope's createdAt:
// it must have been valid when the message was made, even if it expired
// or was replaced since.
base::Status ValidateHistoricalGroupApplicationEnvelope(const GroupApplicationEnvelope& envelope,
                                                        const DeviceCredentialRecord& senderCredential,
                                                        mesh::MeshTime now, std::chrono::nanoseconds clockSkew);
// A resubmitted envelope against the credential stored with its first
// acceptance; the credential's lifetime is not tested again.
base::Status ValidateApplicationReplaySignature(const GroupApplicationEnvelope& envelope,
                                                const DeviceCredentialRecord& storedCredential);

// DomainHashHex of the whole envelope (previews included) in
// "qel:group:application-envelope-wire:v1": the name of one exact wire form.
base::Result<std::string> GroupApplicationEnvelopeHash(const GroupApplicationEnvelope& envelope);

}  // namespace qel::groupv2
