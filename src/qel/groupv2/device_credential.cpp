/*
 * Brings a device credential payload to one normal form, checks a signed record against that form,
 * its lifetime and its owner's signature, and hashes the payload. Validation normalizes a copy and
 * compares it with the original, so a record that is merely repairable is refused.
 */
#include "qel/groupv2/device_credential.hpp"

#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Status;

// Works field by field and stops at the first failure, so the fields before it may already be
// rewritten when an error comes back.
Status NormalizeDeviceCredential(DeviceCredentialPayload* p) {
  auto owner = unsea::CanonicalPublicKey(p->ownerPub);
  if (!owner) return Fail(ErrDeviceCredentialOwnerPub);
  p->ownerPub = *owner;
  auto device = unsea::CanonicalPublicKey(p->deviceSigningPub);
  if (!device) return Fail(ErrDeviceCredentialSigningPub);
  p->deviceSigningPub = *device;
  QEL_CHECK(ValidateDeviceID(p->deviceId));
  p->mlsCredentialHash = mesh::TrimLower(p->mlsCredentialHash);
  if (!ValidateSHA256Hex(p->mlsCredentialHash)) return Fail(ErrDeviceCredentialMLSHash);
  return base::Ok();
}

Status ValidateDeviceCredential(const DeviceCredentialRecord& record, mesh::MeshTime now,
                                std::chrono::nanoseconds clockSkew) {
  // Seen as its base type, the record loses its signature for the comparison and the signature
  // check below.
  const DeviceCredentialPayload& payload = record;
  DeviceCredentialPayload normalized = payload;
  QEL_CHECK(NormalizeDeviceCredential(&normalized));
  if (!(normalized == payload)) return Fail(ErrDeviceCredentialNotCanonical);
  if (payload.version != 1) return Fail(ErrDeviceCredentialVersion);
  if (!IsPositiveJSONSafeUint(payload.credentialEpoch)) return Fail(ErrDeviceCredentialEpoch);
  const mesh::MeshTime at = mesh::MeshNowOr(now);
  if (auto st = ValidateLifetime(payload.issuedAt, payload.expiresAt, at, GroupClockSkew(clockSkew)); !st) {
    // ValidateLifetime tests the interval before expiry; asking again here lets expiry win when
    // both are wrong.
    if (mesh::UnixMilli(at) >= payload.expiresAt) return Fail(ErrDeviceCredentialExpired);
    return Fail(WrapCoded(ErrDeviceCredentialLifetime, st.error()));
  }
  if (!unsea::VerifySignature(kDeviceCredentialDomain, payload, record.signature, payload.ownerPub)) {
    return Fail(ErrDeviceCredentialSignature);
  }
  return base::Ok();
}

base::Result<std::string> DeviceCredentialRecordHash(const DeviceCredentialPayload& payload) {
  return unsea::DomainHashHex(kDeviceCredentialDomain, payload);
}

}  // namespace qel::groupv2
