/*
 * Checks that a device signed a challenge record with the given key. The fields are checked first
 * and the signature last, over a copy of the payload whose two hashes are in normal form. No
 * credential is looked up, so the caller must supply the signing key and credential hash it holds
 * to be current.
 */
#include "qel/groupv2/membership/device_session_proof.hpp"

#include "qel/groupv2/field_validators.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Fail;

bool ValidDeviceSessionChallengeID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    // Spelled-out ranges keep the answer independent of the locale and refuse bytes outside ASCII.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Status ValidateDeviceSessionProof(const DeviceSessionProofPayload& payload, std::string_view proof,
                                        std::string_view deviceSigningPub) {
  if (!mesh::IsCanonicalPublicKey(payload.ownerPub)) return Fail(ErrProofOwnerPub);
  if (!mesh::IsCanonicalPublicKey(deviceSigningPub)) return Fail(ErrProofSigningKey);
  if (payload.version != 1) return Fail(ErrProofVersion);
  QEL_CHECK(ValidateDeviceID(payload.deviceId));
  // Just the two hashes are rewritten in the copy; the owner key and both ids must be spelled
  // exactly as they were signed.
  DeviceSessionProofPayload normalized = payload;
  normalized.credentialHash = mesh::TrimLower(payload.credentialHash);
  if (!ValidateSHA256Hex(normalized.credentialHash)) return Fail(ErrProofCredentialHash);
  if (!ValidDeviceSessionChallengeID(payload.challengeId)) return Fail(ErrProofChallengeID);
  normalized.challengeCodeHash = mesh::TrimLower(payload.challengeCodeHash);
  if (!ValidateSHA256Hex(normalized.challengeCodeHash)) return Fail(ErrProofChallengeCodeHash);
  if (!unsea::VerifySignature(kDeviceSessionProofDomain, normalized, proof, deviceSigningPub)) {
    return Fail(ErrProofSignature);
  }
  return base::Ok();
}

}  // namespace qel::groupv2
