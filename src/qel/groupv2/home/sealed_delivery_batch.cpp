/*
 * Seals a delivery batch to an Inbox's transport key with HPKE and opens it again at the Inbox.
 * Sealing validates key and batch, encrypts the canonical JSON of the batch, and binds the
 * readable header to the ciphertext as additional authenticated data (AAD). Opening checks the
 * header and key first, decrypts, and then checks that the batch inside is canonical, valid and
 * the one the header describes. Both directions share the header validation and the AAD builder,
 * so a change to either affects sender and receiver together.
 */
#include "qel/groupv2/home/sealed_delivery_batch.hpp"

#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/crypto/hpke.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_record_rules.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// A zero now is the current time, a skew of zero or less 5 minutes.
struct DeliveryClock {
  mesh::MeshTime now;
  std::chrono::nanoseconds skew;
  int64_t NowMs() const { return mesh::UnixMilli(now); }
};

DeliveryClock GroupDeliveryValidationClock(mesh::MeshTime now, std::chrono::nanoseconds clockSkew) {
  return {mesh::MeshNowOr(now), GroupClockSkew(clockSkew)};
}

}  // namespace

// Covers the seven header fields and leaves out the encapsulated key and ciphertext, which exist
// only after sealing. Sealer and opener must produce identical bytes here, so changing a field or
// its encoding makes batches already sealed impossible to open.
Result<std::string> SealedGroupDeliveryAAD(const SealedGroupDeliveryBatch& s) {
  return unsea::Canonicalize(sealedGroupDeliveryBatchAAD{s.version, s.batchId, s.targetInboxNodeId, s.transportKeyId,
                                                         s.suite, s.createdAt, s.expiresAt});
}

// Checks the shape of each field but rewrites only the target node id, which is trimmed and
// lower-cased in place. That rewrite stays even when a later check fails. The version is not
// looked at here; ValidateSealedGroupDeliveryBatch does that.
Status NormalizeSealedGroupDeliveryBatch(SealedGroupDeliveryBatch* s) {
  if (!s) return Fail(ErrSealedBatchRequired);
  // Refused rather than lower-cased: the id names the exact batch signed.
  if (!mesh::IsLowerHex64(s->batchId)) return Fail(ErrSealedBatchID);
  s->targetInboxNodeId = mesh::TrimLower(s->targetInboxNodeId);
  if (!mesh::IsLowerHex64(s->targetInboxNodeId)) return Fail(ErrSealedBatchTarget);
  if (!IsCanonicalToken128(s->transportKeyId)) return Fail(ErrSealedBatchKeyID);
  if (s->suite != kGroupDeliveryHPKESuite) return Fail(ErrSealedBatchSuite);
  if (!IsCanonicalKey256(s->encapsulatedKey)) return Fail(ErrSealedBatchEncapsulatedKey);
  // The text length is bounded first so that oversized input is refused before it is decoded.
  if (s->ciphertext.size() > kMaxSealedCiphertextChars) return Fail(ErrSealedBatchCiphertext);
  auto ciphertext = DecodeCanonicalBase64URL(s->ciphertext, kMaxSealedCiphertextBytes);
  // HPKE output is the plaintext plus a fixed overhead, so anything shorter cannot be a
  // ciphertext. Exactly the overhead, an empty plaintext, passes here and fails later when opening
  // decodes the JSON.
  if (!ciphertext || ciphertext->size() < base::kHpkeOverhead) return Fail(ErrSealedBatchCiphertext);
  if (!IsJSONSafeMillis(s->createdAt) || !IsJSONSafeMillis(s->expiresAt) || s->createdAt >= s->expiresAt) {
    return Fail(ErrSealedBatchLifetime);
  }
  return base::Ok();
}

Result<SealedGroupDeliveryBatch> SealGroupDeliveryBatch(const GroupInboxTransportKey& key,
                                                        const GroupDeliveryBatch& batch, mesh::MeshTime now,
                                                        std::chrono::nanoseconds clockSkew,
                                                        const base::RandomSource& random) {
  // The time is resolved once and handed to the nested checks, so they and createdAt all use the
  // same instant even when the caller passed zero.
  const DeliveryClock clock = GroupDeliveryValidationClock(now, clockSkew);
  // The batch's expiry is passed along because the key must stay decryptable until then, not
  // merely be valid now.
  if (auto st = ValidateGroupInboxTransportKeyForSeal(key, clock.now, clock.skew, batch.expiresAt); !st) {
    return Fail(WrapCoded(ErrSealKeyInvalid, st.error()));
  }
  if (auto st = ValidateGroupDeliveryBatch(batch, clock.now, clock.skew, "", key.nodeId); !st) {
    return Fail(WrapCoded(ErrSealBatchInvalid, st.error()));
  }
  std::string plaintext = QEL_TRY(unsea::Canonicalize(batch), "canonicalize Group delivery batch");
  // The limit applies to the canonical bytes, which are what gets encrypted; opening applies the
  // same limit to the decrypted bytes.
  if (plaintext.size() > kMaxSealedPlaintextBytes) return Fail(ErrSealBatchTooLarge);
  SealedGroupDeliveryBatch sealed;
  sealed.batchId = QEL_TRY(GroupDeliveryBatchID(batch), "compute Group delivery batchId");
  sealed.version = 1;
  sealed.targetInboxNodeId = key.nodeId;
  sealed.transportKeyId = key.keyId;
  sealed.suite = std::string(kGroupDeliveryHPKESuite);
  // This is the time of sealing, not of the batch's making, and it is the time later compared with
  // the key's acceptance window.
  sealed.createdAt = clock.NowMs();
  sealed.expiresAt = batch.expiresAt;
  // Every header field must be set before this point. One changed afterwards would differ from the
  // AAD the receiver rebuilds, and opening would fail.
  const std::string aad = QEL_TRY(SealedGroupDeliveryAAD(sealed));
  auto recipient = DecodeCanonicalBase64URL(key.publicKey, base::kX25519KeySize);
  if (!recipient) return Fail(ErrSealDecodePublicKey);
  base::HpkeSealed out = QEL_TRY(base::HpkeSeal(*recipient, base::AsBytes(kGroupDeliverySealedInfo), base::AsBytes(aad),
                                                base::AsBytes(plaintext), random),
                                 "seal Group delivery batch with HPKE");
  sealed.encapsulatedKey = base::Base64URLEncode(std::span<const uint8_t>(out.enc));
  sealed.ciphertext = base::Base64URLEncode(std::span<const uint8_t>(out.ciphertext));
  // Runs the check the receiver will run on the finished result, so a batch that would be refused
  // there, such as one whose encoding is too large, fails here instead.
  QEL_CHECK(ValidateSealedGroupDeliveryBatch(sealed, key, clock.now, clock.skew));
  return sealed;
}

// Checks the header against the clock and the key record without needing the private key. It
// decrypts nothing, so success says nothing about the contents.
Status ValidateSealedGroupDeliveryBatch(const SealedGroupDeliveryBatch& sealed, const GroupInboxTransportKey& key,
                                        mesh::MeshTime now, std::chrono::nanoseconds clockSkew) {
  const DeliveryClock clock = GroupDeliveryValidationClock(now, clockSkew);
  SealedGroupDeliveryBatch normalized = sealed;
  QEL_CHECK(NormalizeSealedGroupDeliveryBatch(&normalized));
  // Normalization serves here only as a test: a target id in upper case would normalize well but
  // differ from what was sent, and is refused.
  if (!(normalized == sealed)) return Fail(ErrSealedBatchNotCanonical);
  if (sealed.version != 1) return Fail(ErrSealedBatchVersion);
  const int64_t skewMs = SkewMillis(clock.skew);
  // With a skew of 5 minutes, a createdAt 300000 ms ahead passes and 300001 ms ahead fails. Expiry
  // gets no such allowance: at expiresAt itself the batch has expired.
  if (sealed.createdAt > clock.NowMs() + skewMs) return Fail(ErrSealedBatchFuture);
  if (clock.NowMs() >= sealed.expiresAt) return Fail(ErrSealedBatchExpired);
  if (auto st = ValidateGroupInboxTransportKey(key, clock.now, clock.skew); !st) {
    return Fail(WrapCoded(ErrOpenKeyInvalid, st.error()));
  }
  if (sealed.targetInboxNodeId != key.nodeId || sealed.transportKeyId != key.keyId || sealed.suite != key.suite) {
    return Fail(ErrSealedBatchKeyMismatch);
  }
  // The acceptance window is compared with the sealing time, not with now, so a batch sealed one
  // millisecond before acceptUntil can still be opened long afterwards. Skew is allowed only at
  // the start; a createdAt equal to acceptUntil is refused.
  if (sealed.createdAt < key.issuedAt - skewMs || sealed.createdAt >= key.acceptUntil) {
    return Fail(ErrSealedBatchOutsideAcceptance);
  }
  if (key.decryptUntil < sealed.expiresAt) return Fail(ErrInboxTransportKeyExpiresEarly);
  if (!EncodedWithin(sealed, kMaxSealedDeliveryBatchBytes)) return Fail(ErrSealedBatchTooLarge);
  return base::Ok();
}

// The key record and private key come from the caller and must belong together. An empty
// expectedInboxNodeID skips the first comparison, while the header must still match the key's
// node.
Result<GroupDeliveryBatch> OpenSealedGroupDeliveryBatch(std::span<const uint8_t> privateKey,
                                                        const SealedGroupDeliveryBatch& sealed,
                                                        const GroupInboxTransportKey& key, mesh::MeshTime now,
                                                        std::chrono::nanoseconds clockSkew,
                                                        std::string_view expectedInboxNodeID,
                                                        std::string_view expectedHomeServerPub) {
  const DeliveryClock clock = GroupDeliveryValidationClock(now, clockSkew);
  if (!expectedInboxNodeID.empty() && sealed.targetInboxNodeId != expectedInboxNodeID) {
    return Fail(ErrSealedBatchOtherInbox);
  }
  QEL_CHECK(ValidateSealedGroupDeliveryBatch(sealed, key, clock.now, clock.skew));
  base::X25519PrivateKey priv = QEL_TRY(ParseGroupInboxTransportPrivateKey(privateKey));
  base::X25519PublicKey pub = QEL_TRY(ParseGroupInboxTransportPublicKey(key));
  // Derives the public key from the private one and compares it with the record. A wrong pairing
  // is thus reported as a key mismatch and not as a failed decryption.
  if (!base::ConstantTimeEqual(std::span<const uint8_t>(priv.PublicKey()), std::span<const uint8_t>(pub))) {
    return Fail(ErrSealedBatchKeyMismatch);
  }
  auto enc = DecodeCanonicalBase64URL(sealed.encapsulatedKey, base::kHpkeEncSize);
  if (!enc) return Fail(ErrOpenDecodeEncapsulatedKey);
  auto ciphertext = DecodeCanonicalBase64URL(sealed.ciphertext, kMaxSealedCiphertextBytes);
  if (!ciphertext) return Fail(ErrOpenDecodeCiphertext);
  const std::string aad = QEL_TRY(SealedGroupDeliveryAAD(sealed));
  // Fails if the key, encapsulated key, info, AAD or ciphertext differs from what was sealed, so
  // altering any header field in transit ends here at the latest.
  auto opened = base::HpkeOpen(priv, *enc, base::AsBytes(kGroupDeliverySealedInfo), base::AsBytes(aad), *ciphertext);
  if (!opened) return Fail(WrapCoded(ErrSealedBatchOpenFailed, opened.error()));
  if (opened->size() > kMaxSealedPlaintextBytes) return Fail(ErrOpenedBatchTooLarge);
  // A view into the decrypted buffer, valid only while opened is alive and unchanged.
  const std::string_view plaintext(reinterpret_cast<const char*>(opened->data()), opened->size());
  GroupDeliveryBatch batch;
  QEL_CHECK(unsea::DecodeStrictJSON(plaintext, batch), "decode opened Group delivery batch");
  const std::string canonical = QEL_TRY(unsea::Canonicalize(batch), "canonicalize opened Group delivery batch");
  // Strict decoding still accepts JSON with other spacing or key order. Encoding the batch again
  // and comparing bytes leaves one accepted form for each batch.
  if (canonical != plaintext) return Fail(ErrOpenedBatchNotJCS);
  if (auto st = ValidateGroupDeliveryBatch(batch, clock.now, clock.skew, expectedHomeServerPub, key.nodeId); !st) {
    return Fail(WrapCoded(ErrOpenedBatchInvalid, st.error()));
  }
  // Decryption proves that the header is the one the sealer used, not that it describes the batch
  // inside. The id is therefore recomputed from the contents, and the expiry compared as well,
  // before the batch is returned.
  const std::string batchID = QEL_TRY(GroupDeliveryBatchID(batch), "compute opened Group delivery batchId");
  if (batchID != sealed.batchId) return Fail(ErrOpenedBatchIDMismatch);
  if (batch.expiresAt != sealed.expiresAt) return Fail(ErrOpenedBatchExpiryMismatch);
  return batch;
}

}  // namespace qel::groupv2
