/*
 * Brings a key package's fields into their one accepted form, checks a signed record at a given
 * time and computes its hash. The check normalizes a copy and demands that nothing changed, then
 * goes on to the version, the lifetime, the content hash and last the owner's signature. Signature
 * and record hash use the same domain and payload.
 */
#include "qel/groupv2/membership/key_package.hpp"

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Status;

// Rewrites the payload in place, field by field, so after an error it may be half changed and
// should not be used. Version, lifetime and signature are left to ValidateGroupKeyPackage.
Status NormalizeGroupKeyPackage(GroupKeyPackagePayload* p) {
  if (!p) return Fail(ErrKeyPackagePayloadRequired);
  auto owner = unsea::CanonicalPublicKey(p->ownerPub);
  if (!owner) return Fail(ErrKeyPackageOwnerPub);
  p->ownerPub = std::move(*owner);
  QEL_CHECK(ValidateDeviceID(p->deviceId));
  p->deviceCredentialHash = mesh::TrimLower(p->deviceCredentialHash);
  if (!ValidateSHA256Hex(p->deviceCredentialHash)) return Fail(ErrKeyPackageCredentialHash);
  if (!DecodeCanonicalBase64URL(p->keyPackageRef, kMaxKeyPackageRefBytes)) return Fail(ErrKeyPackageRefForm);
  // Sizes here are of the encoded text; two characters are the least that base64url needs for one
  // byte.
  if (p->keyPackage.size() < 2 || p->keyPackage.size() > kMaxKeyPackageTextLength) {
    return Fail(ErrKeyPackageTextSize);
  }
  p->keyPackageHash = mesh::TrimLower(p->keyPackageHash);
  if (!ValidateSHA256Hex(p->keyPackageHash)) return Fail(ErrKeyPackageHashForm);
  return base::Ok();
}

Status ValidateGroupKeyPackage(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                               const GroupKeyPackageRecord& record) {
  const GroupKeyPackagePayload& payload = record;
  GroupKeyPackagePayload normalized = payload;
  QEL_CHECK(NormalizeGroupKeyPackage(&normalized));
  // A hash in capitals, for example, is refused rather than repaired, because the signature is
  // checked over the payload as received.
  if (!(normalized == payload)) return Fail(ErrKeyPackageNotCanonical);
  if (payload.version != 1) return Fail(ErrKeyPackageVersion);
  const mesh::MeshTime at = mesh::MeshNowOr(now);
  if (auto st = ValidateLifetime(payload.issuedAt, payload.expiresAt, at, GroupClockSkew(clockSkew)); !st) {
    // Once the lifetime check has failed, reaching expiresAt takes precedence: the caller hears
    // "expired" even if another lifetime rule was broken too.
    if (mesh::UnixMilli(at) >= payload.expiresAt) return Fail(ErrKeyPackageExpired);
    return Fail(WrapCoded(ErrKeyPackageLifetime, st.error()));
  }
  auto bytes = DecodeCanonicalBase64URL(payload.keyPackage, kMaxKeyPackageBytes);
  if (!bytes) return Fail(ErrKeyPackageBytesForm);
  // The hash is over the decoded bytes, not over their base64url text.
  if (base::HexEncode(std::span<const uint8_t>(base::Sha256(std::span<const uint8_t>(*bytes)))) !=
      payload.keyPackageHash) {
    return Fail(ErrKeyPackageHashMismatch);
  }
  if (!unsea::VerifySignature(kGroupKeyPackageDomain, payload, record.signature, payload.ownerPub)) {
    return Fail(ErrKeyPackageSignature);
  }
  return base::Ok();
}

// The signature is not part of the hash, so signing the same payload again leaves the hash as it
// was.
base::Result<std::string> GroupKeyPackageRecordHash(const GroupKeyPackagePayload& payload) {
  return unsea::DomainHashHex(kGroupKeyPackageDomain, payload);
}

}  // namespace qel::groupv2
