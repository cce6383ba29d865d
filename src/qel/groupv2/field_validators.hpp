#pragma once

// The small field checks that almost every Group V2 record and store
// applies: device ids, opaque identifiers, SHA-256 hex texts, lifetimes
// and bounded base64url. Pure; each failure is a named error with a fixed
// text (the formatted ones name the field in their text and keep the
// identity of their template).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr size_t kMaxGroupIdentifierBytes = 128;

inline constexpr base::ErrorCode ErrDeviceIDLength{"deviceId must contain 1-128 characters"};
inline constexpr base::ErrorCode ErrDeviceIDCharacters{"deviceId contains unsupported characters"};
// Texts "<field> must contain 1-128 characters" and "<field> contains
// unsupported characters".
inline constexpr base::ErrorCode ErrOpaqueIDLength{"%s must contain 1-128 characters"};
inline constexpr base::ErrorCode ErrOpaqueIDCharacters{"%s contains unsupported characters"};
inline constexpr base::ErrorCode ErrHashLength{"hash must contain 64 hexadecimal characters"};
inline constexpr base::ErrorCode ErrHashNotCanonical{"hash must use canonical lowercase hexadecimal"};
inline constexpr base::ErrorCode ErrLifetimeInterval{"issuedAt and expiresAt must form a positive JSON-safe interval"};
inline constexpr base::ErrorCode ErrLifetimeFuture{"issuedAt is too far in the future"};
inline constexpr base::ErrorCode ErrRecordExpired{"record has expired"};
inline constexpr base::ErrorCode ErrBase64URLUnpadded{"base64url value must be non-empty and unpadded"};
inline constexpr base::ErrorCode ErrBase64URLBound{"base64url value exceeds its decoded size boundary"};
inline constexpr base::ErrorCode ErrBase64URLNotCanonical{"base64url value is not canonical"};

// 1 to 128 bytes of ASCII letters, digits and "._~:-".
base::Status ValidateDeviceID(std::string_view deviceID);
// The same rule with the field's name in the texts.
base::Status ValidateOpaqueID(std::string_view value, std::string_view field);
// Exactly 64 lowercase hex characters.
base::Status ValidateSHA256Hex(std::string_view value);
// 0 <= issuedAt < expiresAt <= 2^53-1, issuedAt at most now plus the skew
// (whole milliseconds, used as given), now before expiresAt.
base::Status ValidateLifetime(int64_t issuedAt, int64_t expiresAt, mesh::MeshTime now, std::chrono::nanoseconds skew);
// Unpadded base64url in canonical form, never trimmed; a bound of zero or
// less is no bound. The result is never empty.
base::Result<std::vector<uint8_t>> DecodeCanonicalBase64URL(std::string_view text, int64_t boundBytes);

}  // namespace qel::groupv2
