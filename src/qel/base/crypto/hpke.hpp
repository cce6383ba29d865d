#pragma once

// HPKE (RFC 9180) in base mode with one suite: DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256 and AES-128-GCM, sealing a single message (sequence number 0).
// Built on the primitives of crypto.hpp and OpenSSL's X25519; every function
// is safe from any thread. Secrets never appear in error texts and are wiped
// when the objects holding them go away.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/error.hpp"
#include "qel/base/random.hpp"

namespace qel::base {

inline constexpr size_t kX25519KeySize = 32;
// The encapsulated key of the suite: the sender's ephemeral public key.
inline constexpr size_t kHpkeEncSize = kX25519KeySize;
// A sealed message is the plaintext plus the AES-GCM tag.
inline constexpr size_t kHpkeOverhead = kGcmTagSize;

// Wrong length, or a point of small order: Diffie-Hellman with it would give
// the all-zero shared secret for every private key.
inline constexpr ErrorCode ErrInvalidX25519PublicKey{"invalid X25519 public key"};
inline constexpr ErrorCode ErrInvalidX25519PrivateKey{"X25519 private key must contain exactly 32 bytes"};

using X25519PublicKey = std::array<uint8_t, kX25519KeySize>;

// The 32 bytes must not encode a point of small order; any other 32 bytes
// are a public key (RFC 7748 takes non-canonical encodings as they are).
Result<X25519PublicKey> ParseX25519PublicKey(std::span<const uint8_t> bytes);

// An X25519 private key with its public key. Every copy wipes its key bytes
// when it goes away.
class X25519PrivateKey {
 public:
  // Exactly 32 bytes; every value is a key (X25519 clamps it).
  static Result<X25519PrivateKey> FromBytes(std::span<const uint8_t> bytes);
  // A fresh key: DeriveKeyPair of 32 bytes drawn from the source. A failure
  // of the source is returned unchanged.
  static Result<X25519PrivateKey> Generate(const RandomSource& random);

  X25519PrivateKey(const X25519PrivateKey&) = default;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = default;
  X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
  X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept = default;
  ~X25519PrivateKey();

  // The key as stored; keep it only in memory that is wiped or sealed.
  std::span<const uint8_t, kX25519KeySize> Bytes() const { return bytes_; }
  const X25519PublicKey& PublicKey() const { return public_; }

 private:
  friend struct X25519Access;
  X25519PrivateKey() = default;

  std::array<uint8_t, kX25519KeySize> bytes_{};
  X25519PublicKey public_{};
  std::shared_ptr<EVP_PKEY> pkey_;
};

struct HpkeSealed {
  X25519PublicKey enc{};
  // Ciphertext followed by the 16-byte tag.
  std::vector<uint8_t> ciphertext;
};

// SetupBaseS with info, then the first Seal of plaintext with aad. The
// ephemeral key is drawn from random; a recipient key of small order is
// refused with ErrInvalidX25519PublicKey.
Result<HpkeSealed> HpkeSeal(std::span<const uint8_t> recipient, std::span<const uint8_t> info,
                            std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                            const RandomSource& random);
// SetupBaseR with enc and info, then the first Open of ciphertext with aad.
// Anything altered fails: an enc of small order with ErrInvalidX25519PublicKey,
// everything else with ErrAuthenticationFailed.
Result<std::vector<uint8_t>> HpkeOpen(const X25519PrivateKey& recipient, std::span<const uint8_t> enc,
                                      std::span<const uint8_t> info, std::span<const uint8_t> aad,
                                      std::span<const uint8_t> ciphertext);

// The steps of the seal and open above, exposed for the published vectors.
namespace hpke_internal {

// HPKE's shared secret (after ExtractAndExpand), wiped on destruction.
struct SharedSecret {
  std::array<uint8_t, kSha256Size> bytes{};
  SharedSecret() = default;
  SharedSecret(const SharedSecret&) = default;
  SharedSecret& operator=(const SharedSecret&) = default;
  ~SharedSecret();
};

struct Encapsulation {
  X25519PublicKey enc{};
  SharedSecret secret;
};

// The AEAD key and base nonce of a base-mode context, wiped on destruction.
struct KeySchedule {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, kGcmNonceSize> baseNonce{};
  KeySchedule() = default;
  KeySchedule(const KeySchedule&) = default;
  KeySchedule& operator=(const KeySchedule&) = default;
  ~KeySchedule();
};

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256).
Result<X25519PrivateKey> DeriveKeyPair(std::span<const uint8_t> ikm);
// Encap with the given ephemeral key.
Result<Encapsulation> Encap(std::span<const uint8_t> recipient, const X25519PrivateKey& ephemeral);
Result<SharedSecret> Decap(std::span<const uint8_t> enc, const X25519PrivateKey& recipient);
// KeySchedule for mode_base (no PSK).
Result<KeySchedule> KeyScheduleBase(std::span<const uint8_t> sharedSecret, std::span<const uint8_t> info);

}  // namespace hpke_internal
}  // namespace qel::base
