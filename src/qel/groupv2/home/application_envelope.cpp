/*
 * Checks group application envelopes and hashes their wire form. The light, full and historical
 * checks share one routine and differ in whether they pass a credential and at what time it is
 * judged. That routine normalizes a copy of the payload and refuses the envelope if the copy
 * differs, so a caller's envelope is never rewritten. The replay check stands apart and looks at
 * the sender binding and the signature alone.
 */
#include "qel/groupv2/home/application_envelope.hpp"

#include <optional>
#include <span>
#include <vector>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Status;

namespace {

bool IsCanonicalKey(std::string_view key) {
  auto canonical = unsea::CanonicalPublicKey(key);
  return canonical && *canonical == key;
}

// Steps shared by the light and the full check. With no credential only
// the checks that need none run (the light check); times are Unix ms.
Status CheckApplicationEnvelope(int64_t nowMs, std::optional<int64_t> credentialAtMs, std::chrono::nanoseconds skew,
                                const GroupApplicationEnvelope& envelope, const DeviceCredentialRecord* credential) {
  const GroupApplicationPayload& payload = envelope;
  // The copy takes the rewrites. Upper-case hex in stateHeadHash is lowered there, so the copy no
  // longer equals the payload and the envelope is refused rather than repaired.
  GroupApplicationPayload normalized = payload;
  QEL_CHECK(NormalizeGroupApplicationPayload(&normalized));
  if (!(normalized == payload)) return Fail(ErrApplicationNotCanonical);
  QEL_CHECK(NormalizeEncryptedNotificationPreviews(envelope.encryptedPreviews));
  if (payload.version != 2) return Fail(ErrApplicationVersion);
  // An envelope whose expiresAt equals now has already expired. A negative expiry skips this test
  // so that the lifetime check below reports it as a malformed interval.
  if (payload.expiresAt >= 0 && nowMs >= payload.expiresAt) return Fail(ErrApplicationExpired);
  if (auto st = ValidateLifetime(payload.createdAt, payload.expiresAt, mesh::FromUnixMilli(nowMs), skew); !st) {
    return Fail(WrapCoded(ErrApplicationLifetime, st.error()));
  }
  if (payload.expiresAt - payload.createdAt > kMaxApplicationLifetimeMs) return Fail(ErrApplicationLifetimeTooLong);
  if (credential) {
    // With no separate credential time the credential is judged at the same now as the envelope.
    const int64_t at = credentialAtMs.value_or(nowMs);
    if (auto st = ValidateDeviceCredential(*credential, mesh::FromUnixMilli(at), skew); !st) {
      return Fail(WrapCoded(ErrApplicationCredential, st.error()));
    }
    // A valid credential proves nothing about this message until its owner and device are those
    // the payload names; the signature below is checked with this credential's key.
    if (credential->ownerPub != payload.senderPub || credential->deviceId != payload.senderDeviceId) {
      return Fail(ErrApplicationCredentialSender);
    }
  }
  // The size is that of the whole JSON, previews included. The largest ciphertext, 65536 bytes,
  // takes 87382 base64url characters, which leaves 43690 of the 131072 bytes for everything else.
  auto encoded = base::EncodeJSON(envelope);
  if (!encoded || encoded->size() > kMaxApplicationEnvelopeBytes) return Fail(ErrApplicationTooLarge);
  // The copy equals the received payload by now, so either would verify alike. Previews are not
  // payload members and stay outside the signature.
  if (credential && !unsea::VerifySignature(kGroupApplicationEnvelopeDomain, normalized, envelope.senderSignature,
                                            credential->deviceSigningPub)) {
    return Fail(ErrApplicationSignature);
  }
  return base::Ok();
}

}  // namespace

// Works in place and stops at the first bad member, so after a failure *p may keep earlier
// rewrites such as a canonical senderPub. The version and the two times are not looked at here.
Status NormalizeGroupApplicationPayload(GroupApplicationPayload* p) {
  if (!p) return Fail(ErrApplicationPayloadRequired);
  if (auto st = mesh::dht::GroupRelaySetKey(p->groupId); !st) {
    return Fail(WrapCoded(ErrApplicationGroupID, st.error()));
  }
  QEL_CHECK(ValidateOpaqueID(p->messageId, "messageId"));
  auto sender = unsea::CanonicalPublicKey(p->senderPub);
  if (!sender) return Fail(ErrApplicationSenderPub);
  p->senderPub = *sender;
  QEL_CHECK(ValidateDeviceID(p->senderDeviceId));
  if (!IsJSONSafeUint(p->mlsEpoch)) return Fail(ErrApplicationMLSEpoch);
  p->stateHeadHash = mesh::TrimLower(p->stateHeadHash);
  if (!ValidateSHA256Hex(p->stateHeadHash)) return Fail(ErrApplicationStateHeadHash);
  if (p->contentType != kApplicationContentType) return Fail(ErrApplicationContentType);
  auto mls = DecodeCanonicalBase64URL(p->ciphertext, kMaxApplicationCiphertextBytes);
  if (!mls || mls->empty()) return Fail(ErrApplicationCiphertext);
  p->ciphertextHash = mesh::TrimLower(p->ciphertextHash);
  if (!ValidateSHA256Hex(p->ciphertextHash)) return Fail(ErrApplicationCiphertextHash);
  // The hash is taken over the decoded MLS bytes, not over the base64url text. Both sides are
  // lowercase hex by now, so a plain comparison is enough.
  if (base::HexEncode(std::span<const uint8_t>(base::Sha256(*mls))) != p->ciphertextHash) {
    return Fail(ErrApplicationCiphertextMismatch);
  }
  return base::Ok();
}

Status NormalizeEncryptedNotificationPreviews(const EncryptedNotificationPreviews& previews) {
  for (const auto& [recipient, preview] : previews) {
    if (!IsCanonicalKey(recipient)) return Fail(ErrPreviewRecipient);
    if (preview.version != 1) return Fail(ErrPreviewVersion);
    // Lengths count base64url characters: 22 of them carry 16 bytes and 4096 carry 3072.
    if (preview.ciphertext.size() < kMinPreviewCiphertextChars ||
        preview.ciphertext.size() > kMaxPreviewCiphertextChars) {
      return Fail(ErrPreviewCiphertextLength);
    }
    // The 0 does not cap the preview at zero bytes; the character bounds above do the limiting.
    if (!DecodeCanonicalBase64URL(preview.ciphertext, 0)) return Fail(ErrPreviewCiphertext);
    if (!DecodeCanonicalBase64URL(preview.iv, kMaxPreviewIVBytes)) return Fail(ErrPreviewIV);
    if (!IsCanonicalKey(preview.sender)) return Fail(ErrPreviewSender);
  }
  return base::Ok();
}

Status NormalizeAndCheckApplicationEnvelope(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                            const GroupApplicationEnvelope& envelope) {
  // The null credential turns off the credential, sender binding and signature checks, so a pass
  // here says nothing about who sent the envelope.
  return CheckApplicationEnvelope(mesh::UnixMilli(mesh::MeshNowOr(now)), std::nullopt, GroupClockSkew(clockSkew),
                                  envelope, nullptr);
}

Status ValidateGroupApplicationEnvelope(mesh::MeshTime now, mesh::MeshTime credentialTime,
                                        std::chrono::nanoseconds clockSkew, const GroupApplicationEnvelope& envelope,
                                        const DeviceCredentialRecord& senderCredential) {
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  std::optional<int64_t> credentialAt;
  // A zero credentialTime leaves the optional empty, which the shared check reads as now.
  if (credentialTime != mesh::MeshTime{}) credentialAt = mesh::UnixMilli(credentialTime);
  return CheckApplicationEnvelope(nowMs, credentialAt, GroupClockSkew(clockSkew), envelope, &senderCredential);
}

Status ValidateHistoricalGroupApplicationEnvelope(const GroupApplicationEnvelope& envelope,
                                                  const DeviceCredentialRecord& senderCredential, mesh::MeshTime now,
                                                  std::chrono::nanoseconds clockSkew) {
  // createdAt is passed as a set value, so even 0 would not be taken for now. The envelope's own
  // expiry is still judged at the real now.
  return CheckApplicationEnvelope(mesh::UnixMilli(mesh::MeshNowOr(now)), envelope.createdAt, GroupClockSkew(clockSkew),
                                  envelope, &senderCredential);
}

Status ValidateApplicationReplaySignature(const GroupApplicationEnvelope& envelope,
                                          const DeviceCredentialRecord& storedCredential) {
  // The stored credential must name the same owner and device before its key is used on the
  // signature.
  if (envelope.senderPub != storedCredential.ownerPub || envelope.senderDeviceId != storedCredential.deviceId) {
    return Fail(ErrApplicationSenderInactive);
  }
  const GroupApplicationPayload& payload = envelope;
  if (!unsea::VerifySignature(kGroupApplicationEnvelopeDomain, payload, envelope.senderSignature,
                              storedCredential.deviceSigningPub)) {
    return Fail(ErrApplicationReplaySignature);
  }
  return base::Ok();
}

base::Result<std::string> GroupApplicationEnvelopeHash(const GroupApplicationEnvelope& envelope) {
  // Hashes the envelope as it stands, without checking it, under a domain other than the one used
  // for signing.
  return unsea::DomainHashHex(kGroupApplicationEnvelopeWireDomain, envelope);
}

}  // namespace qel::groupv2
