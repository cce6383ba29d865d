#pragma once

// The key package record: an MLS KeyPackage published by one of a user's
// devices, held by the relay as opaque bytes under the owner's signature
// and bound to the device's current credential. The relay never parses the
// MLS content; it checks the form, the hash of the bytes and the signature.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupKeyPackageDomain = "qel:group:key-package-record:v1";
inline constexpr int64_t kMaxKeyPackageRefBytes = 96;
inline constexpr int64_t kMaxKeyPackageBytes = 98304;
inline constexpr size_t kMaxKeyPackageTextLength = 131072;
inline constexpr int64_t kMaxKeyPackageLifetimeMs = 2'592'000'000;  // 30 days

inline constexpr base::ErrorCode ErrKeyPackagePayloadRequired{"group key package payload required"};
inline constexpr base::ErrorCode ErrKeyPackageOwnerPub{"invalid group key package ownerPub"};
inline constexpr base::ErrorCode ErrKeyPackageCredentialHash{"deviceCredentialHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrKeyPackageRefForm{"keyPackageRef must be bounded canonical base64url"};
inline constexpr base::ErrorCode ErrKeyPackageTextSize{"keyPackage exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrKeyPackageHashForm{"keyPackageHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrKeyPackageNotCanonical{"group key package is not canonically encoded"};
inline constexpr base::ErrorCode ErrKeyPackageVersion{"unsupported group key package version"};
// "invalid group key package lifetime: <the lifetime rule's error>"
inline constexpr base::ErrorCode ErrKeyPackageLifetime{"invalid group key package lifetime"};
inline constexpr base::ErrorCode ErrKeyPackageBytesForm{"keyPackage must be bounded canonical base64url"};
inline constexpr base::ErrorCode ErrKeyPackageHashMismatch{"keyPackageHash does not match the decoded TLS bytes"};
inline constexpr base::ErrorCode ErrKeyPackageSignature{"invalid group key package signature"};

struct GroupKeyPackagePayload {
  int64_t version = 0;  // 1
  std::string ownerPub;
  std::string deviceId;
  std::string deviceCredentialHash;
  std::string keyPackageRef;   // base64url of 1-96 bytes, opaque
  std::string keyPackage;      // base64url of the TLS-encoded MLS KeyPackage
  std::string keyPackageHash;  // SHA-256 of the decoded bytes
  int64_t issuedAt = 0;        // Unix ms
  int64_t expiresAt = 0;       // Unix ms
  bool operator==(const GroupKeyPackagePayload&) const = default;
};
QEL_JSON(GroupKeyPackagePayload, version, ownerPub, deviceId, deviceCredentialHash, keyPackageRef, keyPackage,
         keyPackageHash, issuedAt, expiresAt)

struct GroupKeyPackageRecord : GroupKeyPackagePayload {
  std::string signature;  // the owner's
  bool operator==(const GroupKeyPackageRecord&) const = default;
};
QEL_JSON_EXTENDS(GroupKeyPackageRecord, GroupKeyPackagePayload, signature)

base::Status NormalizeGroupKeyPackage(GroupKeyPackagePayload* payload);

// Nothing when the record is in normal form, of version 1, inside its
// lifetime, its bytes match their hash and the owner signed it. A zero now
// is the current time; a skew of zero or less is 5 minutes. A record past
// its expiry is ErrKeyPackageExpired.
base::Status ValidateGroupKeyPackage(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                     const GroupKeyPackageRecord& record);

// DomainHashHex of the payload in "qel:group:key-package-record:v1"; the
// signature takes no part.
base::Result<std::string> GroupKeyPackageRecordHash(const GroupKeyPackagePayload& payload);

}  // namespace qel::groupv2
