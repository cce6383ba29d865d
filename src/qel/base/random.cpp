#include "qel/base/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "qel/base/base64.hpp"

namespace qel::base {

Status SystemRandom::Fill(std::span<uint8_t> out) const {
  if (out.empty()) return Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return Ok();
}

std::shared_ptr<const RandomSource> DefaultRandom() {
  static const std::shared_ptr<const RandomSource> r = std::make_shared<SystemRandom>();
  return r;
}

Result<std::vector<uint8_t>> RandomBytes(const RandomSource& src, size_t n) {
  std::vector<uint8_t> out(n);
  QEL_CHECK(src.Fill(out));
  return out;
}

Result<std::string> RandomToken(const RandomSource& src, int n) {
  if (n <= 0) return Fail(ErrInvalidRandomLength);
  auto bytes = QEL_TRY(RandomBytes(src, static_cast<size_t>(n)));
  return Base64URLEncode(bytes);
}

Result<std::string> RandomHex(const RandomSource& src, int n) {
  if (n <= 0) return Fail(ErrInvalidRandomLength);
  auto bytes = QEL_TRY(RandomBytes(src, static_cast<size_t>(n)));
  return HexEncode(bytes);
}

}  // namespace qel::base
