/*
 * Converts bytes to and from unpadded base64url and hexadecimal. The base64 encoder turns three
 * bytes into four characters and writes a shorter tail; the decoder gathers six bits per character
 * and emits three bytes for every four. Its lookup table is built at compile time from the
 * encoder's alphabet, so the two cannot drift apart.
 */
#include "qel/base/base64.hpp"

#include <array>

namespace qel::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  // 0xFF marks characters outside the alphabet; real values stop at 63, so it cannot clash.
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kDecode = MakeDecodeMap();

}  // namespace

std::string Base64URLEncode(std::span<const uint8_t> in) {
  std::string out;
  // Rounds bits up to whole characters: 1 byte gives 13 / 6 = 2, 2 give 3, 3 give 4.
  out.reserve((in.size() * 8 + 5) / 6);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte fills two characters with four spare zero bits; two fill three characters
  // with two spare bits.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 6 / 8);
  uint32_t acc = 0;
  int n = 0;
  size_t last_start = 0;  // index of the first character of the open quantum
  for (size_t si = 0; si < text.size(); ++si) {
    uint8_t c = static_cast<uint8_t>(text[si]);
    if (c == '\r' || c == '\n') continue;
    uint8_t v = kDecode[c];
    if (v == 0xFF) return Failf("illegal base64 data at input byte {}", si);
    if (n == 0) last_start = si;
    acc = (acc << 6) | v;
    if (++n == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
      n = 0;
    }
  }
  // A lone character carries six bits, too few for a byte.
  if (n == 1) {
    (void)last_start;
    return Failf("illegal base64 data at input byte {}", text.size() - 1);
  }
  // Two characters hold 12 bits, so the low four are dropped: "AR" gives acc = 17 and 17 >> 4 = 1,
  // the same byte as "AQ". Three hold 18 bits and drop two.
  if (n == 2) {
    out.push_back(uint8_t(acc >> 4));
  } else if (n == 3) {
    out.push_back(uint8_t(acc >> 10));
    out.push_back(uint8_t(acc >> 2));
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2) return Fail("encoding/hex: odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(text[2 * i]), lo = val(text[2 * i + 1]);
    // Tested before the shift, since val signals a bad digit with -1.
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte");
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

}  // namespace qel::base
