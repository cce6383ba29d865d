#pragma once

// Small rules that several delivery records share: a 128-bit token or key
// id in its one 22-character writing, a 32-byte key in its 43-character
// writing, a node id field in normal form, and the bound on a record's
// plain JSON encoding.

#include <cstddef>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"

namespace qel::groupv2 {

// Exactly 22 characters of canonical unpadded base64url decoding to 16
// bytes (recipient tokens, transport key ids).
bool IsCanonicalToken128(std::string_view text);
// Exactly 43 characters of canonical unpadded base64url decoding to 32
// bytes (X25519 keys).
bool IsCanonicalKey256(std::string_view text);

// The field trimmed and lower-cased in place, then 64 lowercase hex;
// otherwise `code` with its "%s" replaced by the field's JSON key.
base::Status NormalizeHexField(std::string& value, std::string_view key, const base::ErrorCode& code);

// True when the plain JSON encoding of the record fits in `limit` bytes.
template <class T>
bool EncodedWithin(const T& record, size_t limit) {
  auto encoded = base::EncodeJSON(record);
  return encoded && encoded->size() <= limit;
}

}  // namespace qel::groupv2
