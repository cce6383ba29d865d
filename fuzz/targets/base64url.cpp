// The text forms of bytes every record uses: unpadded base64url and hex,
// and the quoting of texts in messages. Decoded bytes re-encode to a text
// that decodes to the same bytes.

#include "fuzz/fuzz_support.hpp"
#include "qel/base/base64.hpp"
#include "qel/base/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qel::fuzz::AsText(data, size);

  if (auto bytes = qel::base::Base64URLDecode(text)) {
    std::string encoded = qel::base::Base64URLEncode(std::span<const uint8_t>(*bytes));
    auto back = qel::base::Base64URLDecode(encoded);
    QEL_FUZZ_ASSERT(back && *back == *bytes, encoded);
    QEL_FUZZ_ASSERT(encoded.size() <= text.size(), encoded);
  }
  if (auto bytes = qel::base::HexDecode(text)) {
    std::string encoded = qel::base::HexEncode(std::span<const uint8_t>(*bytes));
    auto back = qel::base::HexDecode(encoded);
    QEL_FUZZ_ASSERT(back && *back == *bytes, encoded);
  }
  std::string quoted = qel::base::QuoteText(text);
  QEL_FUZZ_ASSERT(qel::base::IsValidUTF8(quoted), quoted);
  std::string json = qel::base::JSONString(text);
  QEL_FUZZ_ASSERT(qel::base::IsValidUTF8(json), json);
  return 0;
}
