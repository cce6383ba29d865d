#pragma once

// Injectable cryptographic random source.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qel/base/error.hpp"

namespace qel::base {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Status Fill(std::span<uint8_t> out) const = 0;
};

// The operating system's generator (through OpenSSL), safe from any thread.
class SystemRandom final : public RandomSource {
 public:
  Status Fill(std::span<uint8_t> out) const override;
};

std::shared_ptr<const RandomSource> DefaultRandom();

// n random bytes from the source.
Result<std::vector<uint8_t>> RandomBytes(const RandomSource& src, size_t n);
inline constexpr ErrorCode ErrInvalidRandomLength{"invalid random length"};

// n random bytes as unpadded base64url: the relay's random ids and tokens.
// n of zero or less fails with ErrInvalidRandomLength; a failure of the
// source is returned unchanged.
Result<std::string> RandomToken(const RandomSource& src, int n);
// n random bytes as lower-case hex, with the same failures.
Result<std::string> RandomHex(const RandomSource& src, int n);

}  // namespace qel::base
