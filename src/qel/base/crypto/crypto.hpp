#pragma once

// Symmetric primitives over OpenSSL 3 EVP: SHA-256, HMAC-SHA-256,
// HKDF-SHA-256, AES-GCM (128/256-bit keys, 12-byte nonce, 16-byte tag
// appended) and constant-time comparison. Algorithms are fetched once and
// shared; every function is safe from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "qel/base/error.hpp"

namespace qel::base {

using Sha256Digest = std::array<uint8_t, 32>;

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// AES-GCM open of altered data, wrong key, nonce or tag.
inline constexpr ErrorCode ErrAuthenticationFailed{"cipher: message authentication failed"};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Sha256Digest Sha256(std::span<const uint8_t> data);
inline Sha256Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }
// Lower-case hex of the SHA-256 of a text.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256. Finish may be called once; the hasher is then reset.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;

  Sha256Hasher& Update(std::span<const uint8_t> data);
  Sha256Hasher& Update(std::string_view data) { return Update(AsBytes(data)); }
  Sha256Digest Finish();

 private:
  EVP_MD_CTX* ctx_;
};

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
inline Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256(AsBytes(key), AsBytes(data));
}

// RFC 5869. An empty salt stands for 32 zero bytes.
Sha256Digest HkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// length may be 0 .. 255 * 32; beyond that it fails.
Result<std::vector<uint8_t>> HkdfSha256Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                              size_t length);

// Ciphertext followed by the 16-byte tag. key is 16 or 32 bytes, nonce 12.
Result<std::vector<uint8_t>> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {});
// Opens ciphertext || tag; fails with ErrAuthenticationFailed when it does
// not authenticate.
Result<std::vector<uint8_t>> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> sealed, std::span<const uint8_t> aad = {});

// Equal length and contents, in time independent of the contents.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

}  // namespace qel::base
