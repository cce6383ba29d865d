#pragma once

// Text helpers that every layer shares: UTF-8 decoding, white space
// trimming and the reading of decimal integers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::base {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// The code point of well-formed UTF-8 at s[i] and its length in `len`:
// no overlong forms, no surrogates, at most U+10FFFF. Anything else is
// kInvalidRune with a length of 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);

// Removes leading and trailing white space: ASCII and Unicode spaces, as
// Unicode's White_Space property has them. Bytes that are not well-formed
// UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// Removes the optional white space of HTTP (spaces and tabs) at both ends.
std::string_view TrimOWS(std::string_view s);

// A copy with A-Z as a-z; every other byte as it is.
std::string ToLowerASCII(std::string_view s);

enum class ParseIntError { kSyntax, kRange };

// A base-10 integer with an optional sign ("+" or "-") and nothing else: no
// white space, no second sign, at least one digit. kRange when it does not
// fit in 64 bits.
std::expected<int64_t, ParseIntError> ParseInt64(std::string_view s);

// Decimal digits only (no sign, no white space, at least one digit) that fit
// in 64 bits unsigned, as a declared length or a port is written.
std::optional<uint64_t> ParseUint64(std::string_view s);

}  // namespace qel::base
