#pragma once

// The owner-signed device credential: one of the owner's devices, by its
// device id, holds this signing key and this MLS credential from a
// credential epoch on and for a lifetime. Every record a device signs
// (application envelopes, session proofs, client operations, key packages)
// is checked against it, and its record hash names it everywhere else.
//
// Only the record lives here, shared by the membership store and Home
// delivery; the store of current credentials belongs to membership.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kDeviceCredentialDomain = "qel:group:device-credential:v1";

inline constexpr base::ErrorCode ErrDeviceCredentialOwnerPub{"invalid device credential ownerPub"};
inline constexpr base::ErrorCode ErrDeviceCredentialSigningPub{"invalid device credential deviceSigningPub"};
inline constexpr base::ErrorCode ErrDeviceCredentialMLSHash{"mlsCredentialHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrDeviceCredentialNotCanonical{"device credential is not canonically encoded"};
inline constexpr base::ErrorCode ErrDeviceCredentialVersion{"unsupported device credential version"};
inline constexpr base::ErrorCode ErrDeviceCredentialEpoch{
    "device credential epoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrDeviceCredentialExpired{"device credential has expired"};
// "invalid device credential lifetime: <the lifetime check's error>"
inline constexpr base::ErrorCode ErrDeviceCredentialLifetime{"invalid device credential lifetime"};
inline constexpr base::ErrorCode ErrDeviceCredentialSignature{"invalid device credential signature"};

struct DeviceCredentialPayload {
  int64_t version = 0;  // 1
  std::string ownerPub;
  std::string deviceId;
  uint64_t credentialEpoch = 0;
  std::string deviceSigningPub;
  std::string mlsCredentialHash;
  int64_t issuedAt = 0;   // Unix ms
  int64_t expiresAt = 0;  // Unix ms, exclusive
  bool operator==(const DeviceCredentialPayload&) const = default;
};
QEL_JSON(DeviceCredentialPayload, version, ownerPub, deviceId, credentialEpoch, deviceSigningPub, mlsCredentialHash,
         issuedAt, expiresAt)

struct DeviceCredentialRecord : DeviceCredentialPayload {
  std::string signature;  // the owner's
  bool operator==(const DeviceCredentialRecord&) const = default;
};
QEL_JSON_EXTENDS(DeviceCredentialRecord, DeviceCredentialPayload, signature)

// Normal form in place: both keys canonical, the device id checked, the
// MLS credential hash trimmed and lower-cased.
base::Status NormalizeDeviceCredential(DeviceCredentialPayload* payload);

// Nothing when the record is in normal form, version 1, live at now (zero:
// the current time) within the skew (zero or less: 5 minutes) and signed by
// its owner. A record past its expiresAt is ErrDeviceCredentialExpired
// whatever else is wrong with its lifetime.
base::Status ValidateDeviceCredential(const DeviceCredentialRecord& record, mesh::MeshTime now,
                                      std::chrono::nanoseconds clockSkew);

// DomainHashHex of the payload in "qel:group:device-credential:v1".
base::Result<std::string> DeviceCredentialRecordHash(const DeviceCredentialPayload& payload);

}  // namespace qel::groupv2
