#include "qel/base/text.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace qel::base {
namespace {

// The Unicode White_Space property.
bool IsSpaceRune(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  len = 1;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c0 = b(0);
  if (c0 < 0x80) return c0;
  size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return kInvalidRune;
  }
  if (i + n > s.size()) return kInvalidRune;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kInvalidRune;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalidRune;
  len = n;
  return cp;
}

std::string_view TrimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty()) {
    const char32_t c = DecodeRune(s, 0, len);
    if (c == kInvalidRune || !IsSpaceRune(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The last code point: back over at most three continuation bytes.
    size_t start = s.size() - 1;
    const size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > lim && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const char32_t c = DecodeRune(s, start, len);
    if (c == kInvalidRune || start + len != s.size() || !IsSpaceRune(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<int64_t, ParseIntError> ParseInt64(std::string_view s) {
  // from_chars takes a "-" but not a "+"; a sign must be followed by a digit.
  std::string_view digits = s;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-')) {
    return std::unexpected(ParseIntError::kSyntax);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(ParseIntError::kSyntax);
  }
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseIntError::kRange);
  return v;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
  uint64_t v = 0;
  // from_chars takes no sign for an unsigned type.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qel::base
