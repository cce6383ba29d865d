/*
 * Normalises, validates and prepares signed device credential revocations. Preparation validates
 * first and then derives the hash and JSON that the store writes. Validation normalises a copy and
 * compares, so a record in another spelling is refused, not repaired.
 */
#include "qel/groupv2/membership/device_credential_revocation.hpp"

#include "qel/base/json/json.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Result;
using base::Status;

// Rewrites only the owner key and the record hash; the other fields are checked as they stand. On
// failure the payload may already be partly rewritten.
Status NormalizeDeviceCredentialRevocationPayload(DeviceCredentialRevocationPayload* p) {
  auto owner = unsea::CanonicalPublicKey(p->ownerPub);
  if (!owner) return Fail(ErrRevocationOwnerPub);
  p->ownerPub = std::move(*owner);
  QEL_CHECK(ValidateDeviceID(p->deviceId));
  if (!IsPositiveJSONSafeUint(p->credentialEpoch)) return Fail(ErrRevocationEpoch);
  p->credentialRecordHash = mesh::TrimLower(p->credentialRecordHash);
  if (!ValidateSHA256Hex(p->credentialRecordHash)) return Fail(ErrRevocationCredentialHash);
  if (!IsJSONSafeMillis(p->revokedAt)) return Fail(ErrRevocationRevokedAt);
  return base::Ok();
}

Status ValidateDeviceCredentialRevocation(const DeviceCredentialRevocationRecord& record, mesh::MeshTime now,
                                          std::chrono::nanoseconds clockSkew) {
  const DeviceCredentialRevocationPayload& payload = record;
  DeviceCredentialRevocationPayload normalized = payload;
  QEL_CHECK(NormalizeDeviceCredentialRevocationPayload(&normalized));
  if (!(normalized == payload)) return Fail(ErrRevocationNotCanonical);
  if (payload.version != 1) return Fail(ErrRevocationVersion);
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  // With a skew of 5 minutes, 300,000 ms ahead passes and 300,001 is refused.
  if (payload.revokedAt > nowMs + SkewMillis(GroupClockSkew(clockSkew))) return Fail(ErrRevocationFuture);
  // The size counts the whole record, signature included.
  std::string encoded = QEL_TRY(base::EncodeJSON(record));
  if (encoded.size() > kMaxDeviceCredentialRevocationBytes) return Fail(ErrRevocationTooLarge);
  // The signature covers the payload part alone, since it cannot cover itself.
  if (!unsea::VerifySignature(kDeviceCredentialRevocationDomain, payload, record.signature, payload.ownerPub)) {
    return Fail(ErrRevocationSignature);
  }
  return base::Ok();
}

Result<std::string> DeviceCredentialRevocationHash(const DeviceCredentialRevocationPayload& payload) {
  return unsea::DomainHashHex(kDeviceCredentialRevocationDomain, payload);
}

Result<PreparedDeviceCredentialRevocation> PrepareDeviceCredentialRevocation(
    const DeviceCredentialRevocationRecord& record, mesh::MeshTime now, std::chrono::nanoseconds clockSkew) {
  QEL_CHECK(ValidateDeviceCredentialRevocation(record, now, clockSkew));
  PreparedDeviceCredentialRevocation p;
  p.record = record;
  // The record is passed as its payload base, so the signature does not enter the hash.
  p.revocationHash = QEL_TRY(DeviceCredentialRevocationHash(record));
  p.recordJSON = QEL_TRY(base::EncodeJSON(record));
  return p;
}

}  // namespace qel::groupv2
