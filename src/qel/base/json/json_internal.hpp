#pragma once

// Helpers shared by the JSON source files only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::base::json_internal {

struct Rune {
  int32_t cp;   // -1 for an invalid sequence
  size_t size;  // bytes consumed; 1 for an invalid sequence
};

// One UTF-8 sequence at text[i] (i < size): overlong forms, surrogates and
// values above U+10FFFF are invalid and consume one byte.
inline Rune DecodeRune(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  size_t n = text.size() - i;
  auto cont = [&](size_t k, uint8_t lo, uint8_t hi) { return k < n && b(i + k) >= lo && b(i + k) <= hi; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1, 0x80, 0xBF)) return {((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    uint8_t lo = c0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      return {((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    uint8_t lo = c0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      return {((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F), 4};
    }
  }
  return {-1, 1};
}

inline void AppendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A JSON number literal as the nearest double. Underflow gives zero;
// overflow fails.
bool ParseDoubleLiteral(std::string_view literal, double& out);

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline void AppendU4(std::string& out, uint32_t v) {
  out += "\\u";
  out.push_back(kHexDigits[(v >> 12) & 15]);
  out.push_back(kHexDigits[(v >> 8) & 15]);
  out.push_back(kHexDigits[(v >> 4) & 15]);
  out.push_back(kHexDigits[v & 15]);
}

}  // namespace qel::base::json_internal
