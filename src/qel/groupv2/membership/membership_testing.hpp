#pragma once

// Test helpers of Group V2 device identity and membership (included by
// tests only): builders that sign device credentials, revocations, key
// packages and Welcome envelopes with the fixed keys of the control tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/groupv2/control/control_testing.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/membership/device_credential_revocation.hpp"
#include "qel/groupv2/membership/key_package.hpp"
#include "qel/groupv2/membership/welcome.hpp"

namespace qel::groupv2::membershiptest {

using namespace controltest;
using mesh::dht::dhttest::kDay;

inline constexpr std::string_view kMLSCredentialHash =
    "5f0c8cb3d1dbea25c8cd72e8b8ff7b38bb7e1e0e1b24c1e1ed37a6a7c5b0d4a1";

inline void SignCredential(DeviceCredentialRecord& r, const SigningIdentity& owner) {
  r.signature = owner.Sign(kDeviceCredentialDomain, static_cast<const DeviceCredentialPayload&>(r)).value();
}

// A credential of `device` with the device key `deviceKey`, issued at
// `issuedAt` for a day unless told otherwise, signed by the owner.
inline DeviceCredentialRecord Credential(const SigningIdentity& owner, std::string device, uint64_t epoch,
                                         const SigningIdentity& deviceKey, int64_t issuedAt = kNow - kMinute,
                                         int64_t expiresAt = kNow + kDay) {
  DeviceCredentialRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.deviceId = std::move(device);
  r.credentialEpoch = epoch;
  r.deviceSigningPub = deviceKey.ServerPub();
  r.mlsCredentialHash = std::string(kMLSCredentialHash);
  r.issuedAt = issuedAt;
  r.expiresAt = expiresAt;
  SignCredential(r, owner);
  return r;
}

inline std::string CredentialHash(const DeviceCredentialPayload& c) { return DeviceCredentialRecordHash(c).value(); }

inline void SignRevocation(DeviceCredentialRevocationRecord& r, const SigningIdentity& owner) {
  r.signature =
      owner.Sign(kDeviceCredentialRevocationDomain, static_cast<const DeviceCredentialRevocationPayload&>(r)).value();
}

inline DeviceCredentialRevocationRecord Revocation(const SigningIdentity& owner, const DeviceCredentialRecord& c,
                                                   int64_t revokedAt = kNow - kMinute) {
  DeviceCredentialRevocationRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.deviceId = c.deviceId;
  r.credentialEpoch = c.credentialEpoch;
  r.credentialRecordHash = CredentialHash(c);
  r.revokedAt = revokedAt;
  SignRevocation(r, owner);
  return r;
}

// A key package reference of 16 bytes derived from a tag.
inline std::string Ref(std::string_view tag) {
  auto digest = base::Sha256(std::string("ref:") + std::string(tag));
  return base::Base64URLEncode(std::span<const uint8_t>(digest.data(), 16));
}

inline void SignKeyPackage(GroupKeyPackageRecord& r, const SigningIdentity& owner) {
  r.signature = owner.Sign(kGroupKeyPackageDomain, static_cast<const GroupKeyPackagePayload&>(r)).value();
}

// A key package of `device` bound to the credential hash, holding the bytes
// "kp:<tag>", under Ref(tag).
inline GroupKeyPackageRecord KeyPackage(const SigningIdentity& owner, std::string device, std::string credentialHash,
                                        std::string_view tag, int64_t issuedAt = kNow - kMinute,
                                        int64_t expiresAt = kNow + kDay) {
  const std::string bytes = "kp:" + std::string(tag);
  GroupKeyPackageRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.deviceId = std::move(device);
  r.deviceCredentialHash = std::move(credentialHash);
  r.keyPackageRef = Ref(tag);
  r.keyPackage = base::Base64URLEncode(bytes);
  r.keyPackageHash = base::Sha256Hex(bytes);
  r.issuedAt = issuedAt;
  r.expiresAt = expiresAt;
  SignKeyPackage(r, owner);
  return r;
}

// A Welcome for `device` of `recipient` consuming Ref(tag), bound to the
// control record hash and epoch, holding the bytes "welcome:<tag>".
inline GroupWelcomeEnvelope Welcome(std::string groupID, const SigningIdentity& recipient, std::string device,
                                    std::string_view tag, std::string controlHash, uint64_t epoch,
                                    int64_t createdAt = kNow - kMinute, int64_t expiresAt = kNow + kDay) {
  const std::string bytes = "welcome:" + std::string(tag);
  GroupWelcomeEnvelope e;
  e.version = 1;
  e.groupId = std::move(groupID);
  e.recipientPub = recipient.ServerPub();
  e.recipientDeviceId = std::move(device);
  e.keyPackageRef = Ref(tag);
  e.controlRecordHash = controlHash;
  e.mlsEpoch = epoch;
  e.stateHeadHash = std::move(controlHash);
  e.welcome = base::Base64URLEncode(bytes);
  e.welcomeHash = base::Sha256Hex(bytes);
  e.createdAt = createdAt;
  e.expiresAt = expiresAt;
  return e;
}

}  // namespace qel::groupv2::membershiptest
