/*
 * Turns P-256 key texts into sealing, opening, signing and verifying of data. Each routine parses
 * its texts first, hands fixed-size bytes to the helpers in the internal namespace, and encodes
 * the result as base64url. Sealing makes a one-time key pair, derives an AES key from it and the
 * recipient's point, and sends the one-time public key along, so that opening can derive the same
 * key from the other side. Message signatures hash normalised text and accept either s; digest
 * signatures take the 32 bytes as given and insist on one exact text and a low s.
 */
#include "qel/unsea/unsea.hpp"
#include "qel/base/text.hpp"

#include <openssl/crypto.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::unsea {

using base::Fail;
using base::Result;
using base::Status;
using namespace internal;

Result<RandomPair> GenerateRandomPair(const base::RandomSource& rnd) {
  Keypair first = QEL_TRY(GenerateKeypair(rnd));
  Keypair second = QEL_TRY(GenerateKeypair(rnd));
  return RandomPair{
      .pub = PubToJWK(first.point),
      .priv = base::Base64URLEncode(first.scalar),
      .secondPub = PubToJWK(second.point),
      .secondPriv = base::Base64URLEncode(second.scalar),
  };
}

Result<EncryptedMessageWithMeta> EncryptMessageWithMeta(std::string_view message, std::string_view recipient_pub,
                                                        const base::RandomSource& rnd, const base::Clock& clock) {
  P256Point recipient = QEL_TRY(JwkToPoint(recipient_pub));
  Keypair ephemeral = QEL_TRY(GenerateKeypair(rnd));
  Bytes32 key = QEL_TRY(DeriveKeyMaterial(ephemeral.scalar, recipient));
  std::array<uint8_t, base::kGcmNonceSize> nonce{};
  // The key is a plain array with no destructor to clear it, so this early return has to wipe it
  // by hand.
  if (auto st = rnd.Fill(nonce); !st) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(st.error());
  }
  // The result is held rather than unwrapped at once, so the key is wiped on both the success and
  // the failure path.
  auto sealed = base::AesGcmSeal(key, nonce, base::AsBytes(message));
  OPENSSL_cleanse(key.data(), key.size());
  if (!sealed) return Fail(sealed.error());
  return EncryptedMessageWithMeta{
      .ciphertext = base::Base64URLEncode(*sealed),
      .iv = base::Base64URLEncode(nonce),
      .sender = PubToJWK(ephemeral.point),
      .timestamp = clock.NowMillis(),
  };
}

Result<std::string> DecryptMessageWithMeta(const EncryptedMessageWithMeta& payload, std::string_view recipient_priv) {
  if (payload.ciphertext.empty() || payload.iv.empty() || payload.sender.empty()) {
    return Fail(ErrPayloadIncomplete);
  }
  P256Point sender = QEL_TRY(JwkToPoint(payload.sender));
  auto scalar = QEL_TRY(base::Base64URLDecode(recipient_priv));
  // Declared after scalar, so it is destroyed first and wipes the buffer while it still exists, on
  // each return below, including the wrong-length one.
  struct Wipe {
    std::vector<uint8_t>& v;
    ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
  } wipe{scalar};
  // Only the length is checked here. A zero scalar gets past this line and fails in
  // DeriveKeyMaterial with ErrSharedSecret.
  if (scalar.size() != 32) return Fail(ErrPrivateKeyLength);
  Bytes32 key = QEL_TRY(DeriveKeyMaterial(scalar, sender));
  struct WipeKey {
    Bytes32& k;
    ~WipeKey() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe_key{key};
  auto nonce = QEL_TRY(base::Base64URLDecode(payload.iv));
  auto sealed = QEL_TRY(base::Base64URLDecode(payload.ciphertext));
  if (nonce.size() != base::kGcmNonceSize) return Fail(ErrNonceLength);
  auto plain = QEL_TRY(base::AesGcmOpen(key, nonce, sealed));
  return std::string(plain.begin(), plain.end());
}

Result<std::string> SignMessage(std::string_view message, std::string_view priv) {
  SigningKey key = QEL_TRY(ParseSigningPrivateKey(priv));
  // VerifyMessage must apply the same normalisation and hash, or signatures made here stop
  // verifying.
  auto digest = base::Sha256(NormalizeMessage(message));
  auto sig = QEL_TRY(SignDigest(key, digest));
  return base::Base64URLEncode(sig);
}

bool VerifyMessage(std::string_view message, std::string_view signature, std::string_view pub) {
  auto sig = base::Base64URLDecode(base::TrimSpace(signature));
  if (!sig || sig->size() != 64) return false;
  auto point = JwkToPoint(pub);
  if (!point) return false;
  auto digest = base::Sha256(NormalizeMessage(message));
  auto bytes = std::span<const uint8_t>(*sig);
  return VerifyDigest(*point, digest, bytes.first(32), bytes.last(32));
}

Result<std::string> CanonicalPublicKey(std::string_view pub) {
  P256Point point = QEL_TRY(JwkToPoint(base::TrimSpace(pub)));
  return PointToJWK(point);
}

Status ValidateSigningKeyPair(std::string_view pub, std::string_view priv) {
  std::string canonical = QEL_TRY(CanonicalPublicKey(pub));
  SigningKey key = QEL_TRY(ParseSigningPrivateKey(priv));
  if (PointToJWK(key.pub) != canonical) return Fail(ErrKeyPairMismatch);
  return base::Ok();
}

Result<std::string> SignP256SHA256Digest(std::span<const uint8_t> digest, std::string_view priv) {
  // Checked before the key is parsed, so a digest of the wrong length is reported even when the
  // key text is bad too.
  if (digest.size() != 32) return Fail(ErrDigestLength);
  SigningKey key = QEL_TRY(ParseSigningPrivateKey(priv));
  auto sig = QEL_TRY(SignDigest(key, digest));
  // A view into sig, not a copy: writing the negated value through it changes the signature that
  // is encoded below. If (r, s) verifies, so does (r, n - s); s = n - 1, for example, becomes 1.
  auto s = std::span<uint8_t>(sig).last(32);
  if (ScalarAboveHalfOrder(s)) {
    Bytes32 low = NegateScalar(s);
    std::copy(low.begin(), low.end(), s.begin());
  }
  return base::Base64URLEncode(sig);
}

bool VerifyP256SHA256Digest(std::span<const uint8_t> digest, std::string_view signature, std::string_view pub) {
  if (digest.size() != 32 || signature.empty()) return false;
  if (base::TrimSpace(signature) != signature) return false;
  // Canonical key text only: parsing the text as given and re-encoding it
  // must give the same text (which also rules out surrounding space).
  auto point = JwkToPoint(pub);
  if (!point || PointToJWK(*point) != pub) return false;
  auto sig = base::Base64URLDecode(signature);
  // 86 characters hold 516 bits but 64 bytes need only 512, so several texts can decode to the
  // same signature. Encoding again and comparing leaves one accepted text.
  if (!sig || sig->size() != 64 || base::Base64URLEncode(*sig) != signature) return false;
  auto bytes = std::span<const uint8_t>(*sig);
  auto r = bytes.first(32), s = bytes.last(32);
  // verifyDigest checks 1 <= r, s < n; the low-s rule is ours.
  if (ScalarAboveHalfOrder(s)) return false;
  return VerifyDigest(*point, digest, r, s);
}

}  // namespace qel::unsea
