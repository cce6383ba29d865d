/*
 * Mints, checks and parses the signed records by which an Inbox publishes an X25519 key. Minting
 * and validation share one normalizer, which canonicalizes the server key and checks the fields:
 * minting signs its output, while validation runs it on a copy and refuses a record that it would
 * change. The check before sealing adds to the general validation the two time limits that matter
 * to a sender.
 */
#include "qel/groupv2/home/inbox_transport_key.hpp"

#include <utility>

#include "qel/base/base64.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_record_rules.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Status;

// Leaves version alone: minting sets it and validation checks it.
Status NormalizeGroupInboxTransportKeyPayload(GroupInboxTransportKeyPayload* p) {
  if (!p) return Fail(ErrTransportKeyPayloadRequired);
  auto server = unsea::CanonicalPublicKey(p->serverPub);
  if (!server) return Fail(ErrTransportKeyServerPub);
  // Written back before the node id is checked, because the id is compared with the canonical key.
  // A later failure leaves this change in place.
  p->serverPub = *server;
  if (auto st = unsea::ValidateNodeID(p->nodeId, p->serverPub); !st) {
    return Fail(WrapCoded(ErrTransportKeyNodeID, st.error()));
  }
  if (!IsCanonicalToken128(p->keyId)) return Fail(ErrTransportKeyID);
  if (p->suite != kGroupDeliveryHPKESuite) return Fail(ErrTransportKeySuite);
  if (!IsCanonicalKey256(p->publicKey)) return Fail(ErrTransportPublicKeyForm);
  auto raw = DecodeCanonicalBase64URL(p->publicKey, base::kX25519KeySize);
  if (!raw || !base::ParseX25519PublicKey(*raw)) return Fail(ErrTransportPublicKeyInvalid);
  if (!IsPositiveJSONSafeUint(p->seq)) return Fail(ErrTransportKeySeq);
  // With acceptUntil at 2000, an issuedAt of 1999 and a decryptUntil of 2000 pass; an issuedAt of
  // 2000 or a decryptUntil of 1999 fails.
  if (!IsJSONSafeMillis(p->issuedAt) || !IsJSONSafeMillis(p->acceptUntil) || !IsJSONSafeMillis(p->decryptUntil) ||
      p->issuedAt >= p->acceptUntil || p->acceptUntil > p->decryptUntil) {
    return Fail(ErrTransportKeyLifetime);
  }
  return base::Ok();
}

base::Result<GroupInboxTransportKeyPair> NewGroupInboxTransportKey(const unsea::SigningIdentity& inbox,
                                                                   std::string keyID, uint64_t seq,
                                                                   mesh::MeshTime issuedAt, mesh::MeshTime acceptUntil,
                                                                   mesh::MeshTime decryptUntil,
                                                                   const base::RandomSource& random) {
  base::X25519PrivateKey priv = QEL_TRY(base::X25519PrivateKey::Generate(random));
  GroupInboxTransportKeyPayload payload;
  payload.version = 1;
  payload.nodeId = inbox.NodeID();
  payload.serverPub = inbox.ServerPub();
  payload.keyId = std::move(keyID);
  payload.suite = std::string(kGroupDeliveryHPKESuite);
  payload.publicKey = base::Base64URLEncode(std::span<const uint8_t>(priv.PublicKey()));
  payload.seq = seq;
  payload.issuedAt = mesh::UnixMilli(issuedAt);
  payload.acceptUntil = mesh::UnixMilli(acceptUntil);
  payload.decryptUntil = mesh::UnixMilli(decryptUntil);
  // Bad caller input, such as a malformed keyID or a reversed window, is refused here, before
  // anything is signed.
  QEL_CHECK(NormalizeGroupInboxTransportKeyPayload(&payload));
  GroupInboxTransportKey record;
  // Sign first, then move, since the move may empty the payload's strings. Assigning through the
  // base type leaves the signature just set untouched.
  record.signature = QEL_TRY(inbox.Sign(kGroupInboxTransportKeyDomain, payload));
  static_cast<GroupInboxTransportKeyPayload&>(record) = std::move(payload);
  return GroupInboxTransportKeyPair{std::move(record), std::move(priv)};
}

Status ValidateGroupInboxTransportKey(const GroupInboxTransportKey& key, mesh::MeshTime now,
                                      std::chrono::nanoseconds clockSkew) {
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  const GroupInboxTransportKeyPayload& payload = key;
  GroupInboxTransportKeyPayload normalized = payload;
  QEL_CHECK(NormalizeGroupInboxTransportKeyPayload(&normalized));
  // The normalizer rewrites serverPub and nothing else, so this catches a server key in a
  // non-canonical spelling.
  if (!(normalized == payload)) return Fail(ErrTransportKeyNotCanonical);
  if (payload.version != 1) return Fail(ErrTransportKeyVersion);
  // With now at 1000000 and a skew of 300000 ms, an issuedAt of 1300000 passes and 1300001 fails.
  // The expiry check below gets no such slack.
  if (payload.issuedAt > nowMs + SkewMillis(GroupClockSkew(clockSkew))) return Fail(ErrTransportKeyFuture);
  if (nowMs >= payload.decryptUntil) return Fail(ErrTransportKeyExpired);
  if (!EncodedWithin(key, kMaxInboxTransportKeyBytes)) return Fail(ErrTransportKeyTooLarge);
  if (!unsea::VerifySignature(kGroupInboxTransportKeyDomain, normalized, key.signature, payload.serverPub)) {
    return Fail(ErrTransportKeySignature);
  }
  return base::Ok();
}

Status ValidateGroupInboxTransportKeyForSeal(const GroupInboxTransportKey& key, mesh::MeshTime now,
                                             std::chrono::nanoseconds clockSkew, int64_t batchExpiresAt) {
  // Resolved once, so that a zero now means the same instant for the validation and for the
  // acceptance test.
  const mesh::MeshTime at = mesh::MeshNowOr(now);
  QEL_CHECK(ValidateGroupInboxTransportKey(key, at, clockSkew));
  if (mesh::UnixMilli(at) >= key.acceptUntil) return Fail(ErrInboxTransportKeyNotAccepting);
  // A batch expiring exactly at decryptUntil still passes; one expiring a millisecond later is
  // refused.
  if (key.decryptUntil < batchExpiresAt) return Fail(ErrInboxTransportKeyExpiresEarly);
  return base::Ok();
}

// Decodes the publicKey field and looks at nothing else in the record, so windows and signature
// must be validated separately.
base::Result<base::X25519PublicKey> ParseGroupInboxTransportPublicKey(const GroupInboxTransportKeyPayload& key) {
  auto raw = DecodeCanonicalBase64URL(key.publicKey, base::kX25519KeySize);
  if (!raw || raw->size() != base::kX25519KeySize) return Fail(ErrTransportPublicKeyLength);
  return base::ParseX25519PublicKey(*raw);
}

// Takes the plain 32 bytes; the sealed form from the database has to go through
// OpenTransportPrivateKey first.
base::Result<base::X25519PrivateKey> ParseGroupInboxTransportPrivateKey(std::span<const uint8_t> stored) {
  if (stored.size() != base::kX25519KeySize) return Fail(ErrTransportPrivateKeyLength);
  return base::X25519PrivateKey::FromBytes(stored);
}

}  // namespace qel::groupv2
