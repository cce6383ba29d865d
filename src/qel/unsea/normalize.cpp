// White-space trimming and NFC of texts that message signatures cover.

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "qel/unsea/unsea.hpp"

namespace qel::unsea::internal {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// One code point of well-formed UTF-8 at s[i] (no overlongs, no surrogates,
// at most U+10FFFF); kInvalid with length 1 otherwise.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  len = 1;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (i + n > s.size()) return kInvalid;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  len = n;
  return cp;
}

// The last code point of s, or kInvalid when s does not end in a
// well-formed one.
char32_t DecodeLastRune(std::string_view s, size_t& len) {
  len = 1;
  size_t end = s.size();
  size_t start = end - 1;
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  size_t n = 0;
  char32_t cp = DecodeRune(s, start, n);
  if (cp == kInvalid || start + n != end) return kInvalid;
  len = n;
  return cp;
}

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void AppendNFC(std::string& out, std::string_view valid) {
  if (valid.empty()) return;
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &dst, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(dst, &std::free);
  if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  if (n < 0) {
    // Not reached for well-formed input; keep the text as it is.
    out.append(valid);
    return;
  }
  out.append(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t len = 0;
  while (!text.empty()) {
    char32_t c = DecodeRune(text, 0, len);
    if (c == kInvalid || !IsWhiteSpace(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    char32_t c = DecodeLastRune(text, len);
    if (c == kInvalid || !IsWhiteSpace(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string normalizeMessage(std::string_view message) {
  std::string_view text = trimSpace(message);
  std::string out;
  out.reserve(text.size());
  // Ill-formed bytes pass through unchanged and separate the well-formed
  // runs, each of which is put into NFC on its own.
  size_t run = 0, i = 0, len = 0;
  while (i < text.size()) {
    if (DecodeRune(text, i, len) != kInvalid) {
      i += len;
      continue;
    }
    AppendNFC(out, text.substr(run, i - run));
    out.push_back(text[i]);
    run = ++i;
  }
  AppendNFC(out, text.substr(run));
  return out;
}

}  // namespace qel::unsea::internal
