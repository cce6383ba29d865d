// Published ECDSA and ECDH vectors for P-256 through the primitives behind
// the signature and sealing routines.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <sstream>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::unsea {
namespace {

namespace json = boost::json;
using namespace internal;

// A missing file only records a failure here. The stream then yields empty text and json::parse
// throws, which ends the calling test.
json::object LoadVectors(const std::string& name) {
  std::ifstream in(std::string(QEL_VECTORS_DIR) + "/wycheproof/" + name);
  EXPECT_TRUE(in) << "missing vector file " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str()).as_object();
}

// Malformed hex records a non-fatal failure and yields an empty vector, so callers carry on with
// zero bytes.
std::vector<uint8_t> Hex(const json::value& v) {
  auto r = base::HexDecode(std::string_view(v.as_string()));
  EXPECT_TRUE(r);
  return r ? *r : std::vector<uint8_t>{};
}

// Checks each signature twice: VerifyDigest takes the parsed point and raw r and s, while
// VerifyP256SHA256Digest takes the key and signature as text and must also refuse a high s.
TEST(EcdsaVectors, PlainAndStrictVerification) {
  auto doc = LoadVectors("ecdsa_secp256r1_sha256_p1363_test.json");
  int64_t total = 0, strict_accepted = 0, high_s_refused = 0;
  for (const auto& gv : doc.at("testGroups").as_array()) {
    const auto& g = gv.as_object();
    std::string pub = PubToJWK(Hex(g.at("publicKey").at("uncompressed")));
    auto point = JwkToPoint(pub);
    ASSERT_TRUE(point) << pub;
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      ++total;
      auto id = t.at("tcId").as_int64();
      auto digest = base::Sha256(Hex(t.at("msg")));
      auto sig = Hex(t.at("sig"));
      std::string result(t.at("result").as_string());
      // `valid` below is a plain yes or no, so a third verdict would silently be treated as
      // invalid.
      ASSERT_NE(result, "acceptable") << "tcId " << id;
      bool valid = result == "valid";

      // r is the first 32 bytes and s the last 32. The size test must come first, because
      // first(32) and last(32) are undefined on a shorter span.
      bool plain = sig.size() == 64 && VerifyDigest(*point, digest, std::span(sig).first(32), std::span(sig).last(32));
      EXPECT_EQ(plain, valid) << "tcId " << id;

      bool strict = VerifyP256SHA256Digest(digest, base::Base64URLEncode(sig), pub);
      // Invalid vectors are settled before s is looked at, since their signature may have fewer
      // than the 32 bytes last(32) needs.
      if (!valid) {
        EXPECT_FALSE(strict) << "tcId " << id;
      } else if (ScalarAboveHalfOrder(std::span(sig).last(32))) {
        EXPECT_FALSE(strict) << "tcId " << id;
        ++high_s_refused;
        // The same signature with s replaced by n - s passes the strict check.
        auto low = NegateScalar(std::span(sig).last(32));
        // Overwrites bytes 32 to 63 in place and leaves r alone. Negating s modulo n keeps an
        // ECDSA signature valid: s = n - 5 becomes 5, which is in the lower half.
        std::copy(low.begin(), low.end(), sig.begin() + 32);
        EXPECT_TRUE(VerifyP256SHA256Digest(digest, base::Base64URLEncode(sig), pub)) << "tcId " << id;
      } else {
        EXPECT_TRUE(strict) << "tcId " << id;
        ++strict_accepted;
      }
    }
  }
  EXPECT_EQ(total, doc.at("numberOfTests").as_int64());
  // Both counters must move, otherwise one of the two branches for valid signatures was never
  // exercised.
  EXPECT_GT(strict_accepted, 0);
  EXPECT_GT(high_s_refused, 0);
}

// The peer key as a public key text: uncompressed points directly,
// compressed ones after OpenSSL decompresses them; empty when unreadable.
std::string PeerKeyText(const std::vector<uint8_t>& sec1) {
  // No curve check happens on this path, so JwkToPoint has to refuse a point that is off the
  // curve.
  if (sec1.size() == 65 && sec1[0] == 0x04) return PubToJWK(sec1);
  if (sec1.size() != 33) return {};
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            &EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pt(EC_POINT_new(group.get()), &EC_POINT_free);
  // Fails when no curve point has the given x, or the prefix byte is wrong.
  if (EC_POINT_oct2point(group.get(), pt.get(), sec1.data(), sec1.size(), nullptr) != 1) return {};
  std::array<uint8_t, 65> out{};
  // Returns the number of bytes written, 0 on error; success is 1 prefix byte plus two 32-byte
  // coordinates, 65.
  if (EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
      out.size()) {
    return {};
  }
  return PubToJWK(out);
}

TEST(EcdhVectors, SharedXCoordinate) {
  auto doc = LoadVectors("ecdh_secp256r1_ecpoint_test.json");
  int64_t total = 0, agreed = 0;
  for (const auto& gv : doc.at("testGroups").as_array()) {
    for (const auto& tv : gv.at("tests").as_array()) {
      const auto& t = tv.as_object();
      ++total;
      auto id = t.at("tcId").as_int64();
      // Unlike in the ECDSA test, "acceptable" counts as a success here.
      bool expect_ok = t.at("result").as_string() != "invalid";

      // Scalars are written as big-endian integers of any width.
      auto priv = Hex(t.at("private"));
      while (!priv.empty() && priv.front() == 0) priv.erase(priv.begin());
      // A longer scalar would make 32 - priv.size() wrap around to a huge length.
      ASSERT_LE(priv.size(), 32u) << "tcId " << id;
      // Left-pads to a fixed 32 bytes: a one-byte 03 gets 31 zeros in front, and 00 followed by 32
      // bytes has already lost its 00.
      std::vector<uint8_t> scalar(32 - priv.size(), 0);
      scalar.insert(scalar.end(), priv.begin(), priv.end());

      std::string text = PeerKeyText(Hex(t.at("public")));
      auto peer = JwkToPoint(text);
      // A refused key is right only for an invalid vector, and it is not counted in `agreed`.
      if (!peer) {
        EXPECT_FALSE(expect_ok) << "tcId " << id << ": " << peer.error().Text();
        continue;
      }
      auto shared = EcdhSharedX(scalar, *peer);
      ASSERT_TRUE(shared) << "tcId " << id << ": " << shared.error().Text();
      EXPECT_TRUE(expect_ok) << "tcId " << id;
      EXPECT_EQ(base::HexEncode(*shared), std::string_view(t.at("shared").as_string())) << "tcId " << id;
      // Pins the derivation: the key is the plain SHA-256 of the shared x-coordinate.
      auto key = DeriveKeyMaterial(scalar, *peer);
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, base::Sha256(*shared));
      ++agreed;
    }
  }
  EXPECT_EQ(total, doc.at("numberOfTests").as_int64());
  EXPECT_EQ(agreed, 331);  // 330 valid and the one acceptable compressed point
}

}  // namespace
}  // namespace qel::unsea
