/*
 * Tests the single-shot HPKE seal and open and the X25519 key types, first against a published RFC
 * 9180 vector and then by round trips. The vector test walks the steps in order, key derivation,
 * encapsulation, key schedule and then the whole seal, so a mismatch shows at the step that caused
 * it. HpkeRoundTrip seals one message before each of its tests, which mostly change one input at a
 * time and expect the open to refuse it. The X25519 tests cover bad lengths, small-order points
 * and failing random sources. Random bytes come from DefaultRandom, or from ScriptedRandom where
 * the result must be fixed.
 */
#include "qel/base/crypto/hpke.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "qel/base/base64.hpp"
#include "support/test_env.hpp"

namespace qel::base {
namespace {

namespace json = boost::json;

// Hands out the given bytes once, then fails.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Fails on a second call, or on a request of another size than the script. An empty script thus
  // fails at once for a nonempty request, which the tests use as a broken source.
  Status Fill(std::span<uint8_t> out) const override {
    if (used_ || out.size() != bytes_.size()) return Fail("random source exhausted");
    used_ = true;
    std::copy(bytes_.begin(), bytes_.end(), out.begin());
    return Ok();
  }

 private:
  std::vector<uint8_t> bytes_;
  // Fill is const in RandomSource, so the used mark has to be mutable.
  mutable bool used_ = false;
};

// Text that does not decode records a failure and gives an empty vector, so the test runs on; the
// ASSERT_ macros cannot be used in a function that returns a value.
std::vector<uint8_t> Hex(std::string_view text) {
  auto r = HexDecode(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : std::vector<uint8_t>{};
}

std::vector<uint8_t> Hex(const json::value& v) { return Hex(std::string_view(v.as_string())); }

std::string HexOf(std::span<const uint8_t> b) { return HexEncode(b); }

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The file holds an array of one vector, which is returned as a copy because the parsed document
// ends with this function.
json::object RfcVector() {
  std::ifstream in(testsupport::VectorsDir() / "hpke" / "rfc9180-base-x25519-sha256-aes128gcm.json");
  EXPECT_TRUE(in) << "missing HPKE vector file";
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::parse(ss.str()).as_array();
  EXPECT_EQ(doc.size(), 1u);
  return doc.at(0).as_object();
}

TEST(Hpke, Rfc9180BaseX25519Sha256Aes128Gcm) {
  auto v = RfcVector();
  // The ids must name the suite in the test's name; with the file of another suite the comparisons
  // below would fail without saying why. The file's kem_id is a plain number, 0x20 being 32.
  ASSERT_EQ(v.at("mode").as_int64(), 0);
  ASSERT_EQ(v.at("kem_id").as_int64(), 0x20);
  ASSERT_EQ(v.at("kdf_id").as_int64(), 1);
  ASSERT_EQ(v.at("aead_id").as_int64(), 1);
  auto info = Hex(v.at("info"));
  auto enc = Hex(v.at("enc"));
  const auto& first = v.at("encryptions").as_array().at(0).as_object();
  ASSERT_EQ(first.at("sequence_number").as_int64(), 0);
  auto aad = Hex(first.at("aad"));
  auto pt = Hex(first.at("pt"));
  auto ct = Hex(first.at("ct"));

  // DeriveKeyPair of both key pairs.
  auto skE = hpke_internal::DeriveKeyPair(Hex(v.at("ikmE")));
  auto skR = hpke_internal::DeriveKeyPair(Hex(v.at("ikmR")));
  ASSERT_TRUE(skE && skR);
  EXPECT_EQ(HexOf(skE->Bytes()), v.at("skEm").as_string());
  EXPECT_EQ(HexOf(skE->PublicKey()), v.at("pkEm").as_string());
  EXPECT_EQ(HexOf(skR->Bytes()), v.at("skRm").as_string());
  EXPECT_EQ(HexOf(skR->PublicKey()), v.at("pkRm").as_string());

  // The KEM from both sides.
  auto pkR = Hex(v.at("pkRm"));
  // Encap takes the ephemeral key as a parameter here, so its output is fixed and can be compared
  // with the vector.
  auto encap = hpke_internal::Encap(pkR, *skE);
  ASSERT_TRUE(encap) << encap.error().Text();
  EXPECT_EQ(HexOf(encap->enc), HexOf(enc));
  EXPECT_EQ(HexOf(encap->secret.bytes), v.at("shared_secret").as_string());
  auto decap = hpke_internal::Decap(enc, *skR);
  ASSERT_TRUE(decap) << decap.error().Text();
  EXPECT_EQ(HexOf(decap->bytes), v.at("shared_secret").as_string());

  auto schedule = hpke_internal::KeyScheduleBase(decap->bytes, info);
  ASSERT_TRUE(schedule);
  EXPECT_EQ(HexOf(schedule->key), v.at("key").as_string());
  EXPECT_EQ(HexOf(schedule->baseNonce), v.at("base_nonce").as_string());
  // A message's nonce is the base nonce XORed with its sequence number, so for number 0 the two
  // are equal.
  EXPECT_EQ(HexOf(schedule->baseNonce), first.at("nonce").as_string());

  // The whole seal, with the ephemeral key drawn from ikmE, gives the
  // published encapsulated key and ciphertext; the open takes them back.
  ScriptedRandom random(Hex(v.at("ikmE")));
  // HpkeSeal gets the raw ikmE as its random draw and must ask for exactly that many bytes, else
  // ScriptedRandom fails and the seal with it.
  auto sealed = HpkeSeal(pkR, info, aad, pt, random);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(HexOf(sealed->enc), HexOf(enc));
  EXPECT_EQ(HexOf(sealed->ciphertext), HexOf(ct));
  auto opened = HpkeOpen(*skR, enc, info, aad, ct);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, pt);

  // A later message of the context uses another nonce: a single-shot open
  // must refuse it.
  const auto& second = v.at("encryptions").as_array().at(1).as_object();
  auto later = HpkeOpen(*skR, enc, info, Hex(second.at("aad")), Hex(second.at("ct")));
  ASSERT_FALSE(later);
  EXPECT_TRUE(Is(later.error(), ErrAuthenticationFailed));
}

// The associated data of a sealed delivery batch: the canonical JSON of its
// outer fields, one of them replaced where a test alters it.
struct OuterFields {
  std::string batchID = std::string(64, 'a');
  int64_t createdAt = 1700000000000;
  int64_t expiresAt = 1700000600000;
  std::string suite = "HPKE_X25519_HKDF_SHA256_AES128GCM";
  std::string targetInbox = std::string(64, 'b');
  std::string transportKeyID = "AAECAwQFBgcICQoLDA0ODw";
  int version = 1;

  // The doubled braces are fmt escapes for literal ones. Values go in without JSON escaping, so a
  // field must not contain quotes or backslashes. Seal and open need identical bytes, so field
  // order and spacing count too.
  std::vector<uint8_t> AAD() const {
    return Bytes(fmt::format(
        R"({{"batchId":"{}","createdAt":{},"expiresAt":{},"suite":"{}","targetInboxNodeId":"{}","transportKeyId":"{}","version":{}}})",
        batchID, createdAt, expiresAt, suite, targetInbox, transportKeyID, version));
  }
};

const std::vector<uint8_t> kInfo = Bytes("qel:group:delivery-sealed:v1");

class HpkeRoundTrip : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests may dereference
  // recipient_ unchecked.
  void SetUp() override {
    auto key = X25519PrivateKey::Generate(*DefaultRandom());
    ASSERT_TRUE(key);
    recipient_.emplace(*key);
    aad_ = OuterFields{}.AAD();
    auto sealed = HpkeSeal(recipient_->PublicKey(), kInfo, aad_, plaintext_, *DefaultRandom());
    ASSERT_TRUE(sealed) << sealed.error().Text();
    sealed_ = *sealed;
    // The 31 plaintext bytes become 47: GCM keeps the length and adds the 16-byte tag.
    ASSERT_EQ(sealed_.ciphertext.size(), plaintext_.size() + kHpkeOverhead);
  }

  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> enc, std::span<const uint8_t> info,
                                    std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) const {
    return HpkeOpen(*recipient_, enc, info, aad, ciphertext);
  }

  std::optional<X25519PrivateKey> recipient_;
  std::vector<uint8_t> plaintext_ = Bytes(R"({"batchId":"x","items":[1,2,3]})");
  std::vector<uint8_t> aad_;
  HpkeSealed sealed_;
};

TEST_F(HpkeRoundTrip, OpensWhatWasSealed) {
  auto opened = Open(sealed_.enc, kInfo, aad_, sealed_.ciphertext);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, plaintext_);

  // A fresh ephemeral key per seal.
  auto again = HpkeSeal(recipient_->PublicKey(), kInfo, aad_, plaintext_, *DefaultRandom());
  ASSERT_TRUE(again);
  // The inputs are the same as in SetUp, so only the ephemeral key can make the two results
  // differ.
  EXPECT_NE(again->enc, sealed_.enc);
  EXPECT_NE(again->ciphertext, sealed_.ciphertext);

  // An empty plaintext is the tag alone; the stored key bytes reopen it.
  auto empty = HpkeSeal(recipient_->PublicKey(), kInfo, {}, {}, *DefaultRandom());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ciphertext.size(), kHpkeOverhead);
  auto restored = X25519PrivateKey::FromBytes(recipient_->Bytes());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->PublicKey(), recipient_->PublicKey());
  auto reopened = HpkeOpen(*restored, empty->enc, kInfo, {}, empty->ciphertext);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_TRUE(reopened->empty());
}

TEST_F(HpkeRoundTrip, EveryAlteredByteOfEncOrCiphertextIsRefused) {
  // For enc only the refusal is checked, not its kind. Each flip hits a fresh copy, so one byte
  // differs at a time.
  for (size_t i = 0; i < sealed_.enc.size(); ++i) {
    auto enc = sealed_.enc;
    enc[i] ^= 0x01;
    auto opened = Open(enc, kInfo, aad_, sealed_.ciphertext);
    EXPECT_FALSE(opened) << "enc byte " << i;
  }
  // The body and the 16-byte tag at its end.
  for (size_t i = 0; i < sealed_.ciphertext.size(); ++i) {
    auto ct = sealed_.ciphertext;
    ct[i] ^= 0x80;
    auto opened = Open(sealed_.enc, kInfo, aad_, ct);
    ASSERT_FALSE(opened) << "ciphertext byte " << i;
    EXPECT_TRUE(Is(opened.error(), ErrAuthenticationFailed)) << opened.error().Text();
  }
  // Without its last byte the ciphertext has its final 16 bytes shifted, so the tag no longer
  // matches; the 15 bytes of the next check are too few to hold a tag at all.
  auto truncated = std::span<const uint8_t>(sealed_.ciphertext).first(sealed_.ciphertext.size() - 1);
  EXPECT_FALSE(Open(sealed_.enc, kInfo, aad_, truncated));
  EXPECT_FALSE(Open(sealed_.enc, kInfo, aad_, std::span<const uint8_t>(sealed_.ciphertext).first(kHpkeOverhead - 1)));
  // 31 bytes fail as a key, which the error kind shows, not at authentication.
  auto shortEnc = Open(std::span<const uint8_t>(sealed_.enc).first(31), kInfo, aad_, sealed_.ciphertext);
  ASSERT_FALSE(shortEnc);
  EXPECT_TRUE(Is(shortEnc.error(), ErrInvalidX25519PublicKey));
}

TEST_F(HpkeRoundTrip, EveryAlteredAssociatedFieldIsRefused) {
  const std::vector<std::pair<const char*, void (*)(OuterFields&)>> cases = {
      {"batchId", [](OuterFields& f) { f.batchID.back() = 'b'; }},
      {"createdAt", [](OuterFields& f) { f.createdAt += 1; }},
      {"expiresAt", [](OuterFields& f) { f.expiresAt -= 1; }},
      {"suite", [](OuterFields& f) { f.suite = "hpke_x25519_hkdf_sha256_aes128gcm"; }},
      {"targetInboxNodeId", [](OuterFields& f) { f.targetInbox.front() = 'c'; }},
      {"transportKeyId", [](OuterFields& f) { f.transportKeyID.back() = 'A'; }},
      {"version", [](OuterFields& f) { f.version = 2; }},
  };
  for (const auto& [name, alter] : cases) {
    // Each case starts from the default fields that SetUp sealed, so exactly one field differs.
    OuterFields fields;
    alter(fields);
    auto opened = Open(sealed_.enc, kInfo, fields.AAD(), sealed_.ciphertext);
    ASSERT_FALSE(opened) << name;
    EXPECT_TRUE(Is(opened.error(), ErrAuthenticationFailed)) << name;
  }
  EXPECT_FALSE(Open(sealed_.enc, kInfo, {}, sealed_.ciphertext));
}

TEST_F(HpkeRoundTrip, OtherInfoOrRecipientIsRefused) {
  // Info goes into the key schedule, so another value yields another key and nonce and the tag
  // check fails; the last value differs only by a trailing space.
  for (const auto& info : {Bytes("qel:group:delivery-sealed:v2"), Bytes(""), Bytes("qel:group:delivery-sealed:v1 ")}) {
    auto opened = Open(sealed_.enc, info, aad_, sealed_.ciphertext);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), ErrAuthenticationFailed));
  }
  // The other key is valid, so the open gets as far as decrypting with a wrong secret and fails
  // there.
  auto other = X25519PrivateKey::Generate(*DefaultRandom());
  ASSERT_TRUE(other);
  auto opened = HpkeOpen(*other, sealed_.enc, kInfo, aad_, sealed_.ciphertext);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(Is(opened.error(), ErrAuthenticationFailed));
}

// Points of order 1, 2, 4 and 8 on the curve or its twist, canonical and
// not (u + p, and with the ignored top bit set): X25519 with any of them
// gives the all-zero shared secret.
const char* const kSmallOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "0100000000000000000000000000000000000000000000000000000000000080",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
};

// X25519 clamping makes the scalar a multiple of 8, so a point whose order divides 8 gives zero
// whatever the private key is, and the shared secret would depend on no secret at all.
TEST(X25519, SmallOrderPublicKeysAreRefused) {
  auto recipient = X25519PrivateKey::Generate(*DefaultRandom());
  ASSERT_TRUE(recipient);
  for (const char* hex : kSmallOrderPoints) {
    auto point = Hex(std::string_view(hex));
    auto parsed = ParseX25519PublicKey(point);
    ASSERT_FALSE(parsed) << hex;
    EXPECT_TRUE(Is(parsed.error(), ErrInvalidX25519PublicKey)) << hex;

    // The raw point goes in unparsed, so HpkeSeal has to check it on its own.
    auto sealed = HpkeSeal(point, kInfo, {}, Bytes("x"), *DefaultRandom());
    ASSERT_FALSE(sealed) << hex;
    EXPECT_TRUE(Is(sealed.error(), ErrInvalidX25519PublicKey)) << hex;

    // As the encapsulated key it is refused before any decryption.
    auto opened = HpkeOpen(*recipient, point, kInfo, {}, std::vector<uint8_t>(kHpkeOverhead));
    // The ciphertext has the length of a bare tag, so its size is not what gets it refused.
    ASSERT_FALSE(opened) << hex;
    EXPECT_TRUE(Is(opened.error(), ErrInvalidX25519PublicKey)) << hex;
  }
}

TEST(X25519, KeysParseAndGenerate) {
  auto v = RfcVector();
  auto pkR = ParseX25519PublicKey(Hex(v.at("pkRm")));
  ASSERT_TRUE(pkR);
  EXPECT_EQ(HexOf(*pkR), v.at("pkRm").as_string());
  // The lengths are the empty input and one byte to either side of the valid 32.
  for (size_t n : {size_t{0}, size_t{31}, size_t{33}}) {
    auto pub = ParseX25519PublicKey(std::vector<uint8_t>(n, 9));
    ASSERT_FALSE(pub) << n;
    EXPECT_TRUE(Is(pub.error(), ErrInvalidX25519PublicKey));
    auto priv = X25519PrivateKey::FromBytes(std::vector<uint8_t>(n, 9));
    ASSERT_FALSE(priv) << n;
    EXPECT_TRUE(Is(priv.error(), ErrInvalidX25519PrivateKey));
  }

  auto skR = X25519PrivateKey::FromBytes(Hex(v.at("skRm")));
  ASSERT_TRUE(skR);
  EXPECT_EQ(HexOf(skR->PublicKey()), v.at("pkRm").as_string());

  auto a = X25519PrivateKey::Generate(*DefaultRandom());
  auto b = X25519PrivateKey::Generate(*DefaultRandom());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PublicKey(), b->PublicKey());
  EXPECT_TRUE(ParseX25519PublicKey(a->PublicKey()));

  // Generation is DeriveKeyPair of the drawn bytes; a failing source is
  // reported as it failed.
  auto fromIkm = X25519PrivateKey::Generate(ScriptedRandom(Hex(v.at("ikmR"))));
  ASSERT_TRUE(fromIkm);
  EXPECT_EQ(HexOf(fromIkm->Bytes()), v.at("skRm").as_string());
  auto failed = X25519PrivateKey::Generate(ScriptedRandom({}));
  ASSERT_FALSE(failed);
  // Generate passes the source's text on unchanged, while HpkeSeal puts its own step in front of
  // it.
  EXPECT_EQ(failed.error().Text(), "random source exhausted");
  auto noEphemeral = HpkeSeal(a->PublicKey(), kInfo, {}, {}, ScriptedRandom({}));
  ASSERT_FALSE(noEphemeral);
  EXPECT_EQ(noEphemeral.error().Text(), "generate HPKE ephemeral key: random source exhausted");
}

}  // namespace
}  // namespace qel::base
