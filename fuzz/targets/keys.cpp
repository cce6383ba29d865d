// Key, signature and sealed-message texts from clients and relays. Fields
// (one per line): public key, private key, signature, message, ciphertext,
// nonce. Canonical key text is a fixed point, and the node id of a key
// validates against it.

#include "fuzz/fuzz_support.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace unsea = qel::unsea;
  qel::fuzz::Fields f(qel::fuzz::AsText(data, size));
  std::string_view pub = f.at(0), priv = f.at(1), sig = f.at(2), message = f.at(3);

  if (auto canonical = unsea::CanonicalPublicKey(pub)) {
    auto again = unsea::CanonicalPublicKey(*canonical);
    QEL_FUZZ_ASSERT(again && *again == *canonical, *canonical);
    auto point = unsea::internal::JwkToPoint(*canonical);
    QEL_FUZZ_ASSERT(point && unsea::internal::PointToJWK(*point) == *canonical, *canonical);
    auto node = qel::unsea::NodeIDFromServerPub(*canonical);
    QEL_FUZZ_ASSERT(node.has_value(), *canonical);
    QEL_FUZZ_ASSERT(qel::unsea::ValidateNodeID(*node, *canonical).has_value(), *node);
  }
  (void)unsea::internal::JwkToPoint(pub);
  (void)unsea::ValidateSigningKeyPair(pub, priv);
  if (auto key = unsea::internal::ParseSigningPrivateKey(priv)) {
    // A private key that parses signs, and its own public key verifies it.
    auto digest = qel::base::Sha256(message);
    auto signature = unsea::SignP256SHA256Digest(std::span<const uint8_t>(digest), priv);
    QEL_FUZZ_ASSERT(signature.has_value(), priv);
    std::string own = unsea::internal::PointToJWK(key->pub);
    QEL_FUZZ_ASSERT(unsea::VerifyP256SHA256Digest(std::span<const uint8_t>(digest), *signature, own), *signature);
  }

  auto digest = qel::base::Sha256(message);
  (void)unsea::VerifyP256SHA256Digest(std::span<const uint8_t>(digest), sig, pub);
  (void)unsea::VerifyMessage(message, sig, pub);
  (void)qel::unsea::VerifyDigest(digest, sig, pub);
  (void)unsea::internal::NormalizeMessage(message);
  (void)qel::unsea::ValidateCompactP256Signature(sig);
  (void)qel::unsea::DecodeCanonicalBase64URL(sig, 64);

  unsea::EncryptedMessageWithMeta sealed;
  sealed.ciphertext = std::string(f.at(4));
  sealed.iv = std::string(f.at(5));
  sealed.sender = std::string(pub);
  (void)unsea::DecryptMessageWithMeta(sealed, qel::fuzz::FixturePrivateKey());
  return 0;
}
