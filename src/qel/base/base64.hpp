#pragma once

// Unpadded base64url (RFC 4648 URL alphabet, no "="), as every binary value
// of the system is written. Decoding skips CR and LF and ignores the spare
// low bits of the last character; checks of canonical form re-encode.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"

namespace qel::base {

std::string Base64URLEncode(std::span<const uint8_t> bytes);
inline std::string Base64URLEncode(std::string_view bytes) {
  return Base64URLEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Errors: "illegal base64 data at input byte N" (N zero-based).
Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace qel::base
