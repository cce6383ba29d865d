/*
 * Format checks for fixed-size base64url values and hex id fields, used by record validators that
 * pass in their own error code.
 */
#include "qel/groupv2/home/home_record_rules.hpp"

#include "qel/groupv2/field_validators.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

namespace {

// The length test comes first, so text of another length is refused without decoding.
bool CanonicalBytes(std::string_view text, size_t chars, int64_t bytes) {
  if (text.size() != chars) return false;
  auto decoded = DecodeCanonicalBase64URL(text, bytes);
  return decoded && decoded->size() == static_cast<size_t>(bytes);
}

}  // namespace

bool IsCanonicalToken128(std::string_view text) { return CanonicalBytes(text, 22, 16); }

bool IsCanonicalKey256(std::string_view text) { return CanonicalBytes(text, 43, 32); }

// `code` must contain "%s", because replace throws when find returns npos. A refused value stays
// trimmed and lower-cased.
base::Status NormalizeHexField(std::string& value, std::string_view key, const base::ErrorCode& code) {
  value = mesh::TrimLower(value);
  if (!mesh::IsLowerHex64(value)) {
    std::string text(code.text);
    text.replace(text.find("%s"), 2, key);
    return base::Fail(base::Error::Coded(code, std::move(text)));
  }
  return base::Ok();
}

}  // namespace qel::groupv2
