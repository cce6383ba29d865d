// Catalog page and version tokens that clients carry between pages. First
// byte 0: the rest is a token as a client sends it. Otherwise the rest is a
// token payload, sealed here with the codec's own key so that the payload
// reader behind the MAC is reached too.

#include "qel/mesh/catalog/catalog_cursor.hpp"
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace {

using namespace qel;

constexpr std::string_view kInstanceID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSecret = "fuzz cursor secret, not a real one";

const mesh::CatalogCursorCodec& Codec() {
  static const mesh::CatalogCursorCodec c = [] {
    auto made = mesh::CatalogCursorCodec::Create(fuzz::FixtureIdentity().NodeID(), kInstanceID, base::AsBytes(kSecret),
                                                 std::chrono::minutes(10), std::chrono::hours(24 * 30));
    if (!made) fuzz::Violation("cursor codec", made.error().Text());
    return *made;
  }();
  return c;
}

// The codec's MAC key, derived as the codec derives it.
const std::vector<uint8_t>& MacKey() {
  static const std::vector<uint8_t> key = [] {
    auto prk = base::HkdfSha256Extract({}, base::AsBytes(kSecret));
    auto k = base::HkdfSha256Expand(prk, base::AsBytes(mesh::kCatalogCursorDomain), 32);
    if (!k) fuzz::Violation("cursor key", k.error().Text());
    return *k;
  }();
  return key;
}

// The token sealing of the codec, for any payload bytes.
std::string Seal(std::string_view payload) {
  auto mac = base::HmacSha256(std::span<const uint8_t>(MacKey()), base::AsBytes(payload));
  return base::Base64URLEncode(payload) + "." + base::Base64URLEncode(std::span<const uint8_t>(mac));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  std::string token = data[0] == 0 ? std::string(rest) : Seal(rest);

  if (auto page = Codec().DecodePage(token, fuzz::Now()); fuzz::Note("decode page", page)) {
    // A page cursor that was accepted encodes again.
    QEL_FUZZ_ASSERT(Codec().EncodePage(*page).has_value(), token);
  }
  fuzz::Note("decode version", Codec().DecodeVersion(token, fuzz::Now()));
  (void)mesh::DecodeCatalogTokenPart(rest, mesh::kMaxCatalogCursorPayloadBytes);
  return 0;
}
