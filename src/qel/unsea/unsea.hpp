#pragma once

// Every routine that touches a P-256 key directly: the text forms of keys and
// signatures, key generation, sealing a short text to a public key
// (ephemeral ECDH + AES-256-GCM), signatures over normalised message text,
// and signatures over a ready-made SHA-256 digest with strict verification.
//
// Text forms (all unpadded base64url):
//   public key  X "." Y, each coordinate 32 bytes big-endian (87 characters)
//   private key the 32-byte scalar d (43 characters)
//   signature   r || s, 32 bytes each (86 characters)
//
// Nothing here keeps mutable state; every routine is safe from any thread.
// Randomness for key generation and nonces comes from the given source; the
// per-signature ECDSA nonce is drawn by OpenSSL from its own OS-seeded
// generator (its signer does not accept an outside nonce source).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/error.hpp"
#include "qel/base/random.hpp"

namespace qel::unsea {

// Fixed failure texts.
inline constexpr base::ErrorCode ErrPublicKeyFormat{"public key must be in JWK format (x.y)"};
inline constexpr base::ErrorCode ErrPublicKeyLength{"invalid public key coordinates length for P-256"};
inline constexpr base::ErrorCode ErrPointNotOnCurve{"public key point is not on curve"};
inline constexpr base::ErrorCode ErrPrivateKeyLength{"invalid private key length for P-256 (expected 32 bytes)"};
inline constexpr base::ErrorCode ErrPrivateKeyScalar{"invalid private key scalar for P-256"};
inline constexpr base::ErrorCode ErrDerivePublicKey{"failed to derive public key"};
inline constexpr base::ErrorCode ErrKeyPairMismatch{"public and private signing keys do not match"};
inline constexpr base::ErrorCode ErrDigestLength{"P-256 SHA-256 signing requires a 32-byte digest"};
inline constexpr base::ErrorCode ErrSharedSecret{"failed to compute shared secret"};
inline constexpr base::ErrorCode ErrPayloadIncomplete{"payload must contain ciphertext, iv, and sender"};
// Our own wording: a nonce that is not 12 bytes is refused before opening.
inline constexpr base::ErrorCode ErrNonceLength{"invalid iv length for AES-GCM (expected 12 bytes)"};

// A sealed message. "sender" is the public key text of the one-time key pair
// made for this sealing; it names no user. "timestamp" (Unix ms at sealing)
// is carried, never checked when opening.
struct EncryptedMessageWithMeta {
  std::string ciphertext;  // AES-256-GCM output with the 16-byte tag appended
  std::string iv;          // 12-byte nonce
  std::string sender;
  int64_t timestamp = 0;

  bool operator==(const EncryptedMessageWithMeta&) const = default;
};

// Two independent fresh key pairs, as texts.
struct RandomPair {
  std::string pub;
  std::string priv;
  std::string secondPub;
  std::string secondPriv;
};

base::Result<RandomPair> GenerateRandomPair(const base::RandomSource& rnd = *base::DefaultRandom());

// Seals message (bytes as given) to the recipient public key text (parsed
// as given: no trimming, no canonical check).
base::Result<EncryptedMessageWithMeta> EncryptMessageWithMeta(std::string_view message, std::string_view recipient_pub,
                                                              const base::RandomSource& rnd = *base::DefaultRandom(),
                                                              const base::Clock& clock = *base::DefaultClock());

// Opens a sealed message with the recipient's private key text (not trimmed).
// A wrong key or altered data fails with base::ErrAuthenticationFailed.
base::Result<std::string> DecryptMessageWithMeta(const EncryptedMessageWithMeta& payload,
                                                 std::string_view recipient_priv);

// ECDSA over SHA-256 of normalizeMessage(message); s is left as produced.
base::Result<std::string> SignMessage(std::string_view message, std::string_view priv);
// True when the trimmed signature decodes to 64 bytes, the key text parses
// (as given) and ECDSA verifies; high s is accepted. Never an error.
bool VerifyMessage(std::string_view message, std::string_view signature, std::string_view pub);

// Trims white space, parses, and re-encodes; canonical input comes back
// unchanged.
base::Result<std::string> CanonicalPublicKey(std::string_view pub);

// OK when priv's public point, as text, equals the canonical form of pub.
base::Status ValidateSigningKeyPair(std::string_view pub, std::string_view priv);

// Signs a 32-byte digest as it is (no further hashing); s is made low.
base::Result<std::string> SignP256SHA256Digest(std::span<const uint8_t> digest, std::string_view priv);
// Strict: canonical key text, canonical 86-character signature text,
// 1 <= r < n, 1 <= s <= (n-1)/2, then ECDSA. Never an error.
bool VerifyP256SHA256Digest(std::span<const uint8_t> digest, std::string_view signature, std::string_view pub);

// Building blocks of the routines above; exposed for tests and for callers
// inside this module only.
namespace internal {

using Bytes32 = std::array<uint8_t, 32>;

// An affine point of P-256, checked to lie on the curve.
struct P256Point {
  Bytes32 x{};
  Bytes32 y{};
  bool operator==(const P256Point&) const = default;
};

// A parsed signing key: 1 <= d < n and its public point. Wipes d on destruction.
struct SigningKey {
  Bytes32 d{};
  P256Point pub;
  SigningKey() = default;
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();
};

// A fresh key pair: the scalar and the uncompressed point (0x04, X, Y).
struct Keypair {
  Bytes32 scalar{};
  std::array<uint8_t, 65> point{};
  ~Keypair();
};

base::Result<SigningKey> ParseSigningPrivateKey(std::string_view priv);
// (n - 1) / 2, big-endian.
const Bytes32& P256HalfOrder();
base::Result<Keypair> GenerateKeypair(const base::RandomSource& rnd);
// Empty unless given 65 bytes beginning with 0x04.
std::string PubToJWK(std::span<const uint8_t> uncompressed);
std::string PointToJWK(const P256Point& point);
// Parses a public key text as given (no trimming).
base::Result<P256Point> JwkToPoint(std::string_view pub);
// X coordinate of scalar * peer, 32 bytes big-endian.
base::Result<Bytes32> EcdhSharedX(std::span<const uint8_t> scalar, const P256Point& peer);
// SHA-256 of the ECDH shared X coordinate: the AES-256 key.
base::Result<Bytes32> DeriveKeyMaterial(std::span<const uint8_t> scalar, const P256Point& peer);
// Trimmed, then NFC.
std::string NormalizeMessage(std::string_view message);

// Plain ECDSA P-256 verification of (r, s) over a 32-byte digest: requires
// 1 <= r, s < n and nothing else (no low-s rule).
bool VerifyDigest(const P256Point& pub, std::span<const uint8_t> digest, std::span<const uint8_t> r,
                  std::span<const uint8_t> s);
// ECDSA signature (r || s) over the 32 digest bytes as they are; s as produced.
base::Result<std::array<uint8_t, 64>> SignDigest(const SigningKey& key, std::span<const uint8_t> digest);
// s > (n - 1) / 2 for a 32-byte big-endian s.
bool ScalarAboveHalfOrder(std::span<const uint8_t> s);
// n - s for a 32-byte big-endian 0 < s < n.
Bytes32 NegateScalar(std::span<const uint8_t> s);

}  // namespace internal

}  // namespace qel::unsea
