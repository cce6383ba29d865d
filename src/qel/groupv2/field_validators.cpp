/*
 * Checks single fields: identifiers against a length and an ASCII set, hash and base64url texts by
 * decoding and re-encoding, lifetimes by comparing milliseconds. Input is judged as received,
 * without trimming or case folding, so callers that accept looser text must normalize it first.
 * When several rules are broken, the order of the tests decides the error.
 */
#include "qel/groupv2/field_validators.hpp"

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

bool IdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == ':' || c == '-';
}

// 0: valid, 1: length, 2: characters.
int IdentifierShape(std::string_view value) {
  // Length comes first: 129 slashes are a length error, not a character error.
  if (value.empty() || value.size() > kMaxGroupIdentifierBytes) return 1;
  for (char c : value) {
    if (!IdentifierChar(c)) return 2;
  }
  return 0;
}

}  // namespace

Status ValidateDeviceID(std::string_view deviceID) {
  switch (IdentifierShape(deviceID)) {
    case 1: return Fail(ErrDeviceIDLength);
    case 2: return Fail(ErrDeviceIDCharacters);
    default: return base::Ok();
  }
}

Status ValidateOpaqueID(std::string_view value, std::string_view field) {
  switch (IdentifierShape(value)) {
    case 1: return Fail(Error::Coded(ErrOpaqueIDLength, fmt::format("{} must contain 1-128 characters", field)));
    case 2: return Fail(Error::Coded(ErrOpaqueIDCharacters, fmt::format("{} contains unsupported characters", field)));
    default: return base::Ok();
  }
}

Status ValidateSHA256Hex(std::string_view value) {
  if (value.size() != 64) return Fail(ErrHashLength);
  auto bytes = base::HexDecode(value);
  // HexEncode writes lowercase, so 64 times 'A' decodes but does not come back the same.
  if (!bytes || base::HexEncode(std::span<const uint8_t>(*bytes)) != value) return Fail(ErrHashNotCanonical);
  return base::Ok();
}

Status ValidateLifetime(int64_t issuedAt, int64_t expiresAt, mesh::MeshTime now, std::chrono::nanoseconds skew) {
  // An interval that is malformed is reported as such even if it has also expired.
  if (issuedAt < 0 || issuedAt >= expiresAt || expiresAt > unsea::kMaxSafeJSONInteger) {
    return Fail(ErrLifetimeInterval);
  }
  const int64_t nowMs = mesh::UnixMilli(now);
  // The cast drops fractions: 1999 microseconds count as 1 ms.
  const int64_t skewMs = std::chrono::duration_cast<std::chrono::milliseconds>(skew).count();
  // issuedAt exactly at now plus the skew still passes.
  if (issuedAt > nowMs + skewMs) return Fail(ErrLifetimeFuture);
  if (nowMs >= expiresAt) return Fail(ErrRecordExpired);
  return base::Ok();
}

Result<std::vector<uint8_t>> DecodeCanonicalBase64URL(std::string_view text, int64_t boundBytes) {
  if (text.empty() || text.find('=') != std::string_view::npos) return Fail(ErrBase64URLUnpadded);
  // Beyond 2^50 bytes no text can reach the bound; avoids overflow.
  const bool bounded = boundBytes > 0 && boundBytes < (int64_t{1} << 50);
  // The most characters that boundBytes can need, rounded up, so oversized text is refused before
  // decoding. For 12 bytes (96 + 5) / 6 gives 16; for 1 byte 13 / 6 gives 2.
  if (bounded && text.size() > static_cast<size_t>((8 * boundBytes + 5) / 6)) return Fail(ErrBase64URLBound);
  auto decoded = base::Base64URLDecode(text);
  // The decoder skips line breaks and ignores spare bits: only the
  // re-encoding tells the canonical text.
  if (!decoded || base::Base64URLEncode(std::span<const uint8_t>(*decoded)) != text) {
    return Fail(ErrBase64URLNotCanonical);
  }
  if (bounded && decoded->size() > static_cast<size_t>(boundBytes)) return Fail(ErrBase64URLBound);
  return std::move(*decoded);
}

}  // namespace qel::groupv2
