#pragma once

// The device credential revocation: the owner's signed withdrawal of one
// device credential, named by its epoch and record hash. A revoked
// credential stays revoked; the earliest signed revocation time wins.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kDeviceCredentialRevocationDomain = "qel:group:device-credential-revocation:v1";
inline constexpr size_t kMaxDeviceCredentialRevocationBytes = 32768;

inline constexpr base::ErrorCode ErrRevocationOwnerPub{"invalid device credential revocation ownerPub"};
inline constexpr base::ErrorCode ErrRevocationEpoch{
    "device credential revocation epoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrRevocationCredentialHash{"credentialRecordHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrRevocationRevokedAt{
    "device credential revocation revokedAt must be a JSON-safe Unix timestamp"};
inline constexpr base::ErrorCode ErrRevocationNotCanonical{"device credential revocation is not canonically encoded"};
inline constexpr base::ErrorCode ErrRevocationVersion{"unsupported device credential revocation version"};
inline constexpr base::ErrorCode ErrRevocationFuture{"device credential revocation revokedAt is too far in the future"};
inline constexpr base::ErrorCode ErrRevocationTooLarge{
    "device credential revocation exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrRevocationSignature{"invalid device credential revocation signature"};

struct DeviceCredentialRevocationPayload {
  int64_t version = 0;  // 1
  std::string ownerPub;
  std::string deviceId;
  uint64_t credentialEpoch = 0;
  std::string credentialRecordHash;
  int64_t revokedAt = 0;  // Unix ms
  bool operator==(const DeviceCredentialRevocationPayload&) const = default;
};
QEL_JSON(DeviceCredentialRevocationPayload, version, ownerPub, deviceId, credentialEpoch, credentialRecordHash,
         revokedAt)

struct DeviceCredentialRevocationRecord : DeviceCredentialRevocationPayload {
  std::string signature;  // the owner's
  bool operator==(const DeviceCredentialRevocationRecord&) const = default;
};
QEL_JSON_EXTENDS(DeviceCredentialRevocationRecord, DeviceCredentialRevocationPayload, signature)

base::Status NormalizeDeviceCredentialRevocationPayload(DeviceCredentialRevocationPayload* payload);

// Nothing when the record is in normal form, of version 1, not signed ahead
// of now by more than the skew, within its size and signed by its owner.
// How old revokedAt may be has no limit. A zero now is the current time; a
// skew of zero or less is 5 minutes.
base::Status ValidateDeviceCredentialRevocation(const DeviceCredentialRevocationRecord& record, mesh::MeshTime now,
                                                std::chrono::nanoseconds clockSkew);

// DomainHashHex of the payload in "qel:group:device-credential-revocation:v1".
base::Result<std::string> DeviceCredentialRevocationHash(const DeviceCredentialRevocationPayload& payload);

// A validated revocation with its hash and JSON, ready for the writers.
struct PreparedDeviceCredentialRevocation {
  DeviceCredentialRevocationRecord record;
  std::string revocationHash;
  std::string recordJSON;
};

base::Result<PreparedDeviceCredentialRevocation> PrepareDeviceCredentialRevocation(
    const DeviceCredentialRevocationRecord& record, mesh::MeshTime now, std::chrono::nanoseconds clockSkew);

}  // namespace qel::groupv2
