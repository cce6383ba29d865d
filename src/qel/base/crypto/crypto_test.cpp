/*
 * Checks the symmetric primitives against fixed digests, Wycheproof vector files and hand-made
 * edge cases. The vector tests load a JSON file, walk its groups and decode the hex fields, then
 * compare each outcome with the recorded result. They also count the cases they visit and match
 * that against the file's own total, so a loop that skips entries fails. AES-GCM vectors with
 * parameters the API lacks are still used, to show that they are refused.
 */
#include "qel/base/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "qel/base/base64.hpp"

namespace qel::base {
namespace {

namespace json = boost::json;

json::object LoadVectors(const std::string& name) {
  std::ifstream in(std::string(QEL_VECTORS_DIR) + "/wycheproof/" + name);
  // This check does not stop the test; with a missing file the parse below then throws on the
  // empty text.
  EXPECT_TRUE(in) << "missing vector file " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str()).as_object();
}

// Undecodable hex records a failure and yields an empty vector, so the calling test carries on
// with empty input.
std::vector<uint8_t> Hex(const json::value& v) {
  auto r = HexDecode(std::string_view(v.as_string()));
  EXPECT_TRUE(r);
  return r ? *r : std::vector<uint8_t>{};
}

std::string HexOf(std::span<const uint8_t> b) { return HexEncode(b); }

TEST(Sha256, KnownAnswersAndIncremental) {
  EXPECT_EQ(HexOf(Sha256(std::string_view())), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOf(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 31));
  Sha256Hasher h;
  // Steps of 7 do not divide the 64-byte SHA-256 block, so updates straddle block boundaries. The
  // last one starts at 994 and substr cuts it to 6 bytes.
  for (size_t i = 0; i < data.size(); i += 7) h.Update(std::string_view(data).substr(i, 7));
  EXPECT_EQ(h.Finish(), Sha256(data));
  // Finish starts a fresh hash.
  h.Update("abc");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
  // The move hands over a context that Finish has already reset, so the new owner can hash
  // straight away.
  Sha256Hasher moved = std::move(h);
  moved.Update("abc");
  EXPECT_EQ(moved.Finish(), Sha256("abc"));
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  EXPECT_EQ(HexOf(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacSha256, Wycheproof) {
  auto doc = LoadVectors("hmac_sha256_test.json");
  int64_t run = 0;
  for (const auto& gv : doc.at("testGroups").as_array()) {
    const auto& g = gv.as_object();
    // The file gives tag sizes in bits: 128 means that only the first 16 of the 32 MAC bytes are
    // compared.
    size_t tag_bytes = static_cast<size_t>(g.at("tagSize").as_int64()) / 8;
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      ++run;
      auto mac = HmacSha256(Hex(t.at("key")), Hex(t.at("msg")));
      auto want = Hex(t.at("tag"));
      bool match = ConstantTimeEqual(std::span<const uint8_t>(mac).first(tag_bytes), want);
      // Invalid vectors must not match, so the comparison result itself is checked against the
      // expected verdict.
      EXPECT_EQ(match, t.at("result").as_string() == "valid") << "tcId " << t.at("tcId").as_int64();
    }
  }
  EXPECT_EQ(run, doc.at("numberOfTests").as_int64());
}

TEST(HkdfSha256, Wycheproof) {
  auto doc = LoadVectors("hkdf_sha256_test.json");
  int64_t run = 0;
  for (const auto& gv : doc.at("testGroups").as_array()) {
    for (const auto& tv : gv.at("tests").as_array()) {
      const auto& t = tv.as_object();
      ++run;
      auto prk = HkdfSha256Extract(Hex(t.at("salt")), Hex(t.at("ikm")));
      auto okm = HkdfSha256Expand(prk, Hex(t.at("info")), static_cast<size_t>(t.at("size").as_int64()));
      if (t.at("result").as_string() == "valid") {
        ASSERT_TRUE(okm) << "tcId " << t.at("tcId").as_int64();
        EXPECT_EQ(*okm, Hex(t.at("okm"))) << "tcId " << t.at("tcId").as_int64();
      } else {
        // Expand refuses nothing but excessive lengths, so an invalid vector has to ask for more
        // than 8160 bytes.
        EXPECT_FALSE(okm) << "tcId " << t.at("tcId").as_int64();
      }
    }
  }
  EXPECT_EQ(run, doc.at("numberOfTests").as_int64());
}

TEST(HkdfSha256, ZeroLengthOutput) {
  // Zero length is a success with no output, since the block loop never runs.
  auto okm = HkdfSha256Expand(Sha256("k"), {}, 0);
  ASSERT_TRUE(okm);
  EXPECT_TRUE(okm->empty());
}

TEST(AesGcm, Wycheproof) {
  auto doc = LoadVectors("aes_gcm_test.json");
  int64_t run = 0, skipped = 0, total = 0;
  for (const auto& gv : doc.at("testGroups").as_array()) {
    const auto& g = gv.as_object();
    int64_t key_bits = g.at("keySize").as_int64();
    int64_t iv_bits = g.at("ivSize").as_int64();
    int64_t tag_bits = g.at("tagSize").as_int64();
    bool supported = (key_bits == 128 || key_bits == 256) && iv_bits == 96 && tag_bits == 128;
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      ++total;
      auto key = Hex(t.at("key"));
      auto iv = Hex(t.at("iv"));
      if (!supported) {
        ++skipped;
        // Parameters outside the API are refused, never silently used.
        EXPECT_FALSE(AesGcmSeal(key, iv, {}));
        continue;
      }
      ++run;
      auto id = t.at("tcId").as_int64();
      auto aad = Hex(t.at("aad"));
      auto msg = Hex(t.at("msg"));
      auto sealed = Hex(t.at("ct"));
      auto tag = Hex(t.at("tag"));
      // The file keeps ciphertext and tag apart, while AesGcmOpen expects them joined with the tag
      // last.
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      auto opened = AesGcmOpen(key, iv, sealed, aad);
      if (t.at("result").as_string() == "valid") {
        ASSERT_TRUE(opened) << "tcId " << id << ": " << opened.error().Text();
        EXPECT_EQ(*opened, msg) << "tcId " << id;
        // GCM is deterministic for a fixed key, nonce and additional data, so sealing again must
        // reproduce the vector byte for byte.
        auto again = AesGcmSeal(key, iv, msg, aad);
        ASSERT_TRUE(again) << "tcId " << id;
        EXPECT_EQ(*again, sealed) << "tcId " << id;
      } else {
        ASSERT_FALSE(opened) << "tcId " << id;
        EXPECT_EQ(opened.error().Text(), "cipher: message authentication failed") << "tcId " << id;
        EXPECT_TRUE(Is(opened.error(), ErrAuthenticationFailed));
      }
    }
  }
  EXPECT_EQ(total, doc.at("numberOfTests").as_int64());
  // 67 + 66 tests with 128- and 256-bit keys and 96-bit nonces.
  EXPECT_EQ(run, 133);
  EXPECT_EQ(skipped, total - run);
}

TEST(AesGcm, ParameterErrorsAndShortInput) {
  std::vector<uint8_t> key16(16, 1), key24(24, 1), key32(32, 1), nonce(12, 2), nonce8(8, 2);
  // The key size is checked before the nonce, and 24 bytes is a valid AES key length that this API
  // does not offer.
  auto bad_key = AesGcmSeal(key24, nonce, {});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().Text(), "crypto/aes: invalid key size 24");
  // The nonce error must come first even though the 16 zero bytes are long enough to hold a tag.
  auto bad_nonce = AesGcmOpen(key32, nonce8, std::vector<uint8_t>(16));
  ASSERT_FALSE(bad_nonce);
  EXPECT_EQ(bad_nonce.error().Text(), "cipher: incorrect nonce length given to GCM");

  // All three lengths fall short of the 16-byte tag and must give the same error as a forged
  // message.
  for (size_t n : {0, 1, 15}) {
    auto r = AesGcmOpen(key16, nonce, std::vector<uint8_t>(n));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrAuthenticationFailed));
  }
  // Empty plaintext: the tag alone, which opens to nothing; AAD is bound.
  auto sealed = AesGcmSeal(key32, nonce, {}, AsBytes("aad"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kGcmTagSize);
  auto opened = AesGcmOpen(key32, nonce, *sealed, AsBytes("aad"));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // Changing one byte of the additional data, or leaving it out as in the next check, must break
  // authentication.
  EXPECT_FALSE(AesGcmOpen(key32, nonce, *sealed, AsBytes("aae")));
  EXPECT_FALSE(AesGcmOpen(key32, nonce, *sealed));
}

TEST(ConstantTimeEqual, ComparesLengthAndContent) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // An empty side must not match a non-empty one; the length test decides this before any bytes
  // are compared.
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

}  // namespace
}  // namespace qel::base
