/*
 * Checks canonical JSON, digests, identities, signatures, strict base64url and the text patterns,
 * often down to the exact error text. Small bound records feed the JSON and digest tests, while
 * the Keys fixture makes a random key pair for each of its tests, which therefore compare
 * relations between results and not fixed signatures. The other cases are mostly tables that sit
 * on both sides of a limit, where an empty expected error or a true flag marks valid input.
 */
#include "qel/unsea/signing.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "qel/base/base64.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::unsea {
namespace {

// Members are declared out of alphabetical order, so sorted output can't come from declaration
// order. The optional list lets tests tell an absent list from an empty one.
struct Sample {
  std::string zeta;
  int64_t count = 0;
  std::optional<std::vector<std::string>> list;
  std::string alpha;
};
// Only alpha is left out when empty; an absent list is still written, as null.
QEL_JSON(Sample, zeta, count, list, (alpha, OmitEmpty))

struct Wide {
  // Unsigned, so it can hold values that do not fit int64_t and reach the "invalid" branch of the
  // integer check.
  uint64_t seq = 0;
};
QEL_JSON(Wide, seq)

struct WithRaw {
  // Raw text lets a test choose spellings the typed members can't produce, such as 1e3 or a
  // repeated key.
  base::RawJSON body;
};
QEL_JSON(WithRaw, body)

// Concatenation without `"lit" + std::string`, which trips GCC 12's
// -Wrestrict false positive at -O3.
template <class... Parts>
std::string Cat(const Parts&... parts) {
  // The comma fold appends the parts from left to right. Each passes through string_view, so a
  // literal ends at its first zero byte.
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

std::string Text(const base::Error& e) { return e.Text(); }

TEST(Canonicalize, SortsMembersAndDropsEncoderEscapes) {
  // The count is the lowest integer allowed, one step above the value refused in NumberRules.
  Sample s{"<&>", -9007199254740991, std::nullopt, "a"};
  auto c = Canonicalize(s);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(c.has_value()) << Text(c.error());
  EXPECT_EQ(*c, R"({"alpha":"a","count":-9007199254740991,"list":null,"zeta":"<&>"})");

  // Member order on the wire does not matter.
  boost::json::value a, b;
  ASSERT_TRUE(DecodeStrictJSON(R"({"b":1,"a":{"y":[2],"x":"\u003c"}})", a).has_value());
  ASSERT_TRUE(DecodeStrictJSON(R"({"a":{"x":"<","y":[2]},"b":1})", b).has_value());
  EXPECT_EQ(*Canonicalize(a), *Canonicalize(b));
  // Equality alone would also hold if both results were wrong in the same way, so the exact text
  // is pinned too.
  EXPECT_EQ(*Canonicalize(a), R"({"a":{"x":"<","y":[2]},"b":1})");

  // Raw members are canonicalized with the rest.
  WithRaw r{{R"( {"b": [ ], "a": "\u0041" } )"}};
  EXPECT_EQ(*Canonicalize(r), R"({"body":{"a":"A","b":[]}})");
}

TEST(Canonicalize, NumberRules) {
  struct Case {
    base::Result<std::string> got;
    std::string wantError;
  };
  std::map<std::string, double> floats{{"x", 1.5}};
  // 2^53 is one past the limit on either side and gets the range error, while the largest uint64_t
  // overflows the integer parse first and is called invalid. The repeated key is found while the
  // canonical text is written, hence its prefix; the unfinished array fails before that step and
  // has none.
  Case cases[] = {
      {Canonicalize(Sample{"", 9007199254740992, {}, ""}),
       R"(integer "9007199254740992" exceeds the JSON safe integer range)"},
      {Canonicalize(Sample{"", -9007199254740992, {}, ""}),
       R"(integer "-9007199254740992" exceeds the JSON safe integer range)"},
      {Canonicalize(floats), R"(floating-point number "1.5" is not allowed in signed mesh JSON)"},
      {Canonicalize(Wide{std::numeric_limits<uint64_t>::max()}),
       R"(invalid signed mesh integer "18446744073709551615")"},
      {Canonicalize(WithRaw{{R"({"v":1e3})"}}), R"(floating-point number "1e3" is not allowed in signed mesh JSON)"},
      {Canonicalize(WithRaw{{R"({"v":2.0})"}}), R"(floating-point number "2.0" is not allowed in signed mesh JSON)"},
      {Canonicalize(WithRaw{{R"({"a":1,"a":2})"}}), R"(canonicalize JSON: duplicate object key "a")"},
      {Canonicalize(WithRaw{{"[1"}}), "json: invalid raw JSON value: unexpected end of JSON input"},
  };
  for (auto& c : cases) {
    // Must be fatal: the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(c.got.has_value()) << *c.got;
    EXPECT_EQ(Text(c.got.error()), c.wantError);
  }
  EXPECT_EQ(*Canonicalize(Wide{9007199254740991}), R"({"seq":9007199254740991})");
  // Integers have no negative zero, so this passes plain 0 and shows that a bare scalar
  // canonicalizes without an object around it.
  EXPECT_EQ(*Canonicalize(int64_t{-0}), "0");
  EXPECT_EQ(Text(ValidateIntegerOnlyJSON("1 2").error()), "multiple JSON values are not allowed");
  EXPECT_TRUE(ValidateIntegerOnlyJSON(R"({"a":[-1,0,9007199254740991]})").has_value());
}

TEST(SigningDigest, DomainRules) {
  struct Case {
    // A std::string and not a char pointer, so that the row with an embedded zero byte keeps all
    // six bytes.
    std::string domain;
    std::string want;  // empty: valid
  };
  // White space at either end fails the trim test, even the multi-byte kinds C2 A0 and E3 80 80,
  // which would also fail the printable test if that ran first. A space inside the text gets past
  // trimming and is caught as unprintable. The row "!~" holds both ends of the allowed range, 0x21
  // and 0x7E.
  const Case cases[] = {
      {"", "signature domain must be non-empty and already normalized"},
      {"qel:mesh:x:v1 ", "signature domain must be non-empty and already normalized"},
      {"\tqel:mesh:x:v1", "signature domain must be non-empty and already normalized"},
      {"\xC2\xA0qel", "signature domain must be non-empty and already normalized"},
      {"qel:mesh:x:v1\xE3\x80\x80", "signature domain must be non-empty and already normalized"},
      {"qel mesh:v1", "signature domain must contain printable ASCII only"},
      {"qel:m\xC3\xA9sh:v1", "signature domain must contain printable ASCII only"},
      {std::string("qel\0v1", 6), "signature domain must contain printable ASCII only"},
      {"qel:mesh:relay-advertisement:v1", ""},
      {"!~", ""},
  };
  for (const auto& c : cases) {
    // An empty Sample canonicalizes without error, so a failure here comes from the domain.
    auto d = SigningDigest(c.domain, Sample{});
    if (c.want.empty()) {
      EXPECT_TRUE(d.has_value()) << c.domain;
    } else {
      ASSERT_FALSE(d.has_value()) << c.domain;
      EXPECT_EQ(Text(d.error()), c.want) << c.domain;
    }
  }
  // A domain error comes before a value error.
  EXPECT_EQ(Text(SigningDigest("", Wide{std::numeric_limits<uint64_t>::max()}).error()),
            "signature domain must be non-empty and already normalized");
}

TEST(SigningDigest, LayoutAndHashes) {
  // The list is present but empty and alpha is empty, so the hashed text has "list":[] and no
  // alpha member.
  Sample s{"z", 1, std::vector<std::string>{}, ""};
  auto digest = SigningDigest("qel:mesh:test:v1", s);
  ASSERT_TRUE(digest.has_value());
  std::string canonical = *Canonicalize(s);
  // Rebuilds the hashed bytes by hand. The separator is added as a char, which appends one zero
  // byte; a "\0" literal would append nothing.
  EXPECT_EQ(*digest, base::Sha256(std::string("qel:mesh:test:v1") + '\0' + canonical));

  auto h1 = DomainHashHex("qel:mesh:test:v1", s);
  auto h2 = DomainHashHex("qel:mesh:other:v1", s);
  ASSERT_TRUE(h1.has_value() && h2.has_value());
  // DomainHashHex must be the hex of the same digest, so 32 bytes give 64 characters.
  EXPECT_EQ(*h1, base::HexEncode(std::span<const uint8_t>(*digest)));
  EXPECT_EQ(h1->size(), 64u);
  EXPECT_NE(*h1, *h2);
  // A separately built equal value must give the same hash, since records are identified by it.
  EXPECT_EQ(*h1, *DomainHashHex("qel:mesh:test:v1", Sample{"z", 1, std::vector<std::string>{}, ""}));
  // An absent list and an empty list are different records.
  EXPECT_NE(*h1, *DomainHashHex("qel:mesh:test:v1", Sample{"z", 1, std::nullopt, ""}));
}

// Supplies a random key pair and an identity built from its first key. GoogleTest creates a new
// fixture object for each test, so no keys are shared between them, and a fatal failure in SetUp
// keeps the test body from running with an empty identity.
class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = unsea::GenerateRandomPair();
    ASSERT_TRUE(pair.has_value());
    pair_ = *pair;
    auto id = SigningIdentity::Create(pair_.pub, pair_.priv);
    ASSERT_TRUE(id.has_value()) << Text(id.error());
    id_ = *id;
  }
  unsea::RandomPair pair_;
  SigningIdentity id_;
};

// n - s for a signature text: the high-S twin of a valid signature.
std::string FlipS(const std::string& sig) {
  static constexpr std::array<uint8_t, 32> kN = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  // The first 32 bytes are r and stay as they are; s fills the next 32.
  auto raw = *base::Base64URLDecode(sig);
  int borrow = 0;
  // Subtracts byte by byte from the least significant end, carrying the borrow upward. With 0x60
  // as the last byte of s, 0x51 - 0x60 is -15, so 241 is stored and 1 is borrowed from the next
  // byte. The lowest possible v, 0 - 255 - 1 = -256, still becomes 0 with a borrow.
  for (int i = 31; i >= 0; --i) {
    int v = kN[i] - raw[32 + i] - borrow;
    borrow = v < 0;
    raw[32 + i] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
  }
  return base::Base64URLEncode(raw);
}

TEST_F(Keys, IdentityHoldsCanonicalKeyAndNodeID) {
  EXPECT_EQ(id_.ServerPub(), pair_.pub);
  EXPECT_EQ(id_.NodeID(), base::Sha256Hex(pair_.pub));
  // The key is brought to canonical form before hashing, so white space around it does not change
  // the node id.
  auto node = NodeIDFromServerPub(Cat(" ", pair_.pub, "\n"));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(*node, id_.NodeID());

  // The private key text may carry surrounding white space.
  auto spaced = SigningIdentity::Create(pair_.pub, Cat("  ", pair_.priv, "\n"));
  ASSERT_TRUE(spaced.has_value());
  // Signing, and not just creating, shows that the kept private key text is usable after trimming.
  auto sig = spaced->Sign("qel:mesh:test:v1", Sample{});
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(VerifySignature("qel:mesh:test:v1", Sample{}, *sig, pair_.pub));

  // The second private key belongs to another pair, so the failure is about the match and not
  // about parsing. It is identified by error code, independent of the message text.
  auto mismatch = SigningIdentity::Create(pair_.pub, pair_.secondPriv);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(base::Is(mismatch.error(), unsea::ErrKeyPairMismatch));
  EXPECT_FALSE(SigningIdentity::Create("not-a-key", pair_.priv).has_value());

  // A default identity is refused before the value is hashed.
  auto none = SigningIdentity().Sign("qel:mesh:test:v1", Sample{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(Text(none.error()), "signing identity has no private key");
}

TEST_F(Keys, ValidateNodeID) {
  EXPECT_TRUE(ValidateNodeID(id_.NodeID(), pair_.pub).has_value());
  std::string upper = id_.NodeID();
  // The cast matters because toupper is undefined for negative values other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Makes sure the case really changed; a hash made of decimal digits alone would leave the next
  // check without meaning.
  ASSERT_NE(upper, id_.NodeID());
  EXPECT_EQ(Text(ValidateNodeID(upper, pair_.pub).error()), "nodeId does not match serverPub");
  EXPECT_EQ(Text(ValidateNodeID(Cat(" ", id_.NodeID()), pair_.pub).error()), "nodeId does not match serverPub");
  // A key that does not parse must report its own error and not pass for a mismatch.
  auto bad = ValidateNodeID(id_.NodeID(), "x.y");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(Text(bad.error()), "nodeId does not match serverPub");
}

TEST_F(Keys, SignAndVerify) {
  const std::string domain = "qel:mesh:test:v1";
  Sample value{"v", 42, std::vector<std::string>{"a"}, ""};
  auto sig = id_.Sign(domain, value);
  ASSERT_TRUE(sig.has_value()) << Text(sig.error());
  EXPECT_EQ(sig->size(), 86u);
  // Signatures made here must already meet the low-S rule that ValidateCompactP256Signature
  // enforces.
  EXPECT_TRUE(ValidateCompactP256Signature(*sig).has_value());
  EXPECT_TRUE(VerifySignature(domain, value, *sig, pair_.pub));

  Sample changed = value;
  // Goes from one element to none, so only the list differs between the signed and the checked
  // value.
  changed.list = std::vector<std::string>{};
  EXPECT_FALSE(VerifySignature(domain, changed, *sig, pair_.pub));
  EXPECT_FALSE(VerifySignature("qel:mesh:other:v1", value, *sig, pair_.pub));
  // The trailing space makes the domain invalid, so the digest step fails and the answer is false
  // with no error to read.
  EXPECT_FALSE(VerifySignature(domain + " ", value, *sig, pair_.pub));
  EXPECT_FALSE(VerifySignature(domain, value, *sig, pair_.secondPub));
  EXPECT_FALSE(VerifySignature(domain, value, *sig + "\n", pair_.pub));
  EXPECT_FALSE(VerifySignature(domain, value, Cat(" ", *sig), pair_.pub));
  // Stricter than Create and NodeIDFromServerPub, which take a key with white space around it:
  // verification wants the canonical text.
  EXPECT_FALSE(VerifySignature(domain, value, *sig, Cat(" ", pair_.pub)));
  EXPECT_FALSE(VerifySignature(domain, value, "", pair_.pub));
  // A value that can't be canonicalized also gives plain false.
  EXPECT_FALSE(VerifySignature(domain, Wide{std::numeric_limits<uint64_t>::max()}, *sig, pair_.pub));
  // The high-S twin verifies under plain ECDSA but is refused here.
  std::string high = FlipS(*sig);
  EXPECT_FALSE(VerifySignature(domain, value, high, pair_.pub));
  EXPECT_EQ(Text(ValidateCompactP256Signature(high).error()), "P-256 signature scalar is out of range or high-S");
}

TEST(Base64URL, CanonicalDecoding) {
  std::string k32 = base::Base64URLEncode(std::string(32, '\x5a'));
  ASSERT_EQ(k32.size(), 43u);
  std::string spare_bits = k32;
  // 43 characters carry 258 bits for 256 bits of data, so the last one has two spare bits. 'o' is
  // 40, or 101000, and 'p' sets the lowest of them, which decodes to the same bytes.
  spare_bits.back() = static_cast<char>(spare_bits.back() + 1);  // 'o' -> 'p': a non-zero unused bit
  struct Case {
    std::string text;
    int64_t want;
    std::string error;  // empty: valid
  };
  // The expected error shows which check stops each row. A CR inside the 43 characters leaves too
  // few bytes for want = 32 and is called invalid, while the CR LF row has no wanted size,
  // decodes, and fails only on re-encoding. A lone "A" carries 6 bits, less than one byte. The
  // rows of 786433 and 786432 characters stand just over and exactly at the length limit.
  const Case cases[] = {
      {"", 32, "base64url value must be non-empty, unpadded, and normalized"},
      {"", -1, "base64url value must be non-empty, unpadded, and normalized"},
      {k32 + "=", 32, "base64url value must be non-empty, unpadded, and normalized"},
      {"ab=c", -1, "base64url value must be non-empty, unpadded, and normalized"},
      {Cat(" ", k32), 32, "base64url value must be non-empty, unpadded, and normalized"},
      {k32 + "\n", 32, "base64url value must be non-empty, unpadded, and normalized"},
      {k32 + "A", 32, "base64url encoded length is invalid"},
      {k32.substr(1), 32, "base64url encoded length is invalid"},
      {std::string(786433, 'A'), -1, "base64url value exceeds its encoded length limit"},
      {k32.substr(0, 20) + "+" + k32.substr(21), 32, "base64url value is invalid"},
      {"A", -1, "base64url value is invalid"},
      {k32.substr(0, 20) + "\r" + k32.substr(21), 32, "base64url value is invalid"},
      {"AAAA\r\nAAAA", -1, "base64url value is not canonical"},
      {spare_bits, 32, "base64url value is not canonical"},
      {k32, 32, ""},
      {k32, -1, ""},
      {"AAAAAAAAAAAAAAAA", 12, ""},
      {std::string(786432, 'A'), -1, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeCanonicalBase64URL(c.text, c.want);
    if (c.error.empty()) {
      // Only the first 50 characters are printed, since one row is 786432 characters long.
      ASSERT_TRUE(got.has_value()) << c.text.substr(0, 50) << ": " << Text(got.error());
      EXPECT_EQ(base::Base64URLEncode(*got), c.text);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text.substr(0, 50);
      EXPECT_EQ(Text(got.error()), c.error) << c.text.substr(0, 50);
    }
  }
}

TEST(CompactSignature, ScalarRanges) {
  // Gives raw bytes as a string, so that r and s can be joined with + before encoding.
  auto hex = [](const char* h) {
    auto v = *base::HexDecode(h);
    return std::string(v.begin(), v.end());
  };
  const std::string n = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  const std::string n1 = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
  // n is odd, so twice this value plus one is n; half1 is the smallest s that counts as high.
  const std::string half = hex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
  const std::string half1 = hex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a9");
  const std::string zero(32, '\0');
  const std::string one = std::string(31, '\0') + "\x01";
  struct Case {
    std::string r, s;
    bool ok;
  };
  // The accepted rows touch the limits: s may equal half, and r may reach n - 1, because the
  // low-half rule binds s alone. Zero and n are refused in either place.
  const Case cases[] = {
      {one, half, true}, {n1, one, true},    {one, half1, false}, {zero, one, false},
      {n, one, false},   {one, zero, false}, {one, n, false},
  };
  for (const auto& c : cases) {
    std::string text = base::Base64URLEncode(c.r + c.s);
    auto st = ValidateCompactP256Signature(text);
    EXPECT_EQ(st.has_value(), c.ok) << text;
    if (!c.ok) {
      EXPECT_EQ(Text(st.error()), "P-256 signature scalar is out of range or high-S");
    }
  }
  // Three characters can't encode 64 bytes, so the length check answers before a scalar is looked
  // at.
  EXPECT_EQ(Text(ValidateCompactP256Signature("abc").error()), "base64url encoded length is invalid");
}

TEST(DecodeStrictJSON, RefusesRepeatsAndTrailingValues) {
  // One target serves all the calls, so the final checks read only members that the accepted
  // document itself sets.
  Sample s;
  EXPECT_EQ(Text(DecodeStrictJSON(R"({"zeta":"a","zeta":"b"})", s).error()), R"(duplicate JSON object key "zeta")");
  EXPECT_EQ(Text(DecodeStrictJSON(R"({"zeta":"a"}{"zeta":"b"})", s).error()), "multiple JSON values are not allowed");
  EXPECT_EQ(Text(DecodeStrictJSON("\xEF\xBB\xBF{}", s).error()), "JSON body must not contain a byte-order mark");
  // White space after the value is allowed, unlike a second value, and the members left out of the
  // document cause no error.
  ASSERT_TRUE(DecodeStrictJSON("{\"zeta\":\"a\",\"list\":[]} \n", s).has_value());
  EXPECT_EQ(s.zeta, "a");
  // An empty array must arrive as a present list, or decoding and hashing again would turn [] into
  // null and change the digest.
  EXPECT_TRUE(s.list.has_value());
}

TEST(TextPatterns, WholeTextOnly) {
  struct Case {
    // A plain function pointer lets one table mix all the patterns.
    bool (*match)(std::string_view);
    std::string text;
    bool ok;
  };
  const std::string id128(128, 'a');
  // Lengths are tested on both sides of each limit: "A" plus 127 colons is 128 characters and
  // passes, one more fails. Rows ending in a line feed guard the whole-text rule, which regex
  // engines often relax at the end with $. Others try a character that a sibling pattern allows,
  // such as '~' in a source label or ':' in an error code.
  const Case cases[] = {
      {IsRelayProtocolID, "qel-mesh/1", true},
      {IsRelayProtocolID, "a.b_c-d/10", true},
      {IsRelayProtocolID, "0/9", true},
      {IsRelayProtocolID, "qel-mesh/1\n", false},
      {IsRelayProtocolID, "qel-mesh/0", false},
      {IsRelayProtocolID, "qel-mesh/01", false},
      {IsRelayProtocolID, "Qel/1", false},
      {IsRelayProtocolID, "-a/1", false},
      {IsRelayProtocolID, "/1", false},
      {IsRelayProtocolID, "a/1/2", false},
      {IsRelayProtocolID, "a/", false},
      {IsCatalogSourceLabel, "gossip:abc", true},
      {IsCatalogSourceLabel, Cat("A", std::string(127, ':')), true},
      {IsCatalogSourceLabel, Cat("A", std::string(128, ':')), false},
      {IsCatalogSourceLabel, ":a", false},
      {IsCatalogSourceLabel, "a~", false},
      {IsCatalogInstanceID, std::string(32, 'f'), true},
      {IsCatalogInstanceID, std::string(31, 'f'), false},
      {IsCatalogInstanceID, std::string(32, 'F'), false},
      {IsDestinationTargetType, "user", true},
      {IsDestinationTargetType, Cat("a", std::string(63, '_')), true},
      {IsDestinationTargetType, Cat("a", std::string(64, '_')), false},
      {IsDestinationTargetType, "1a", false},
      {IsDestinationTargetType, "", false},
      {IsDHTReplicationWorkerID, id128, true},
      {IsDHTReplicationWorkerID, id128 + "a", false},
      {IsEnvelopeMessageID, "~._:-Az9", true},
      {IsEnvelopeMessageID, "", false},
      {IsEnvelopeMessageID, "a b", false},
      {IsEnvelopeMessageID, "a\n", false},
      {IsOutboxTargetType, "group_inbox", true},
      {IsOutboxTargetType, "Group", false},
      {IsOutboxWorkerID, "worker-1", true},
      {IsOutboxWorkerID, "worker/1", false},
      {IsFailureCode, Cat("a", std::string(127, '.')), true},
      {IsFailureCode, Cat("a", std::string(128, '.')), false},
      {IsOutboxDeliveryErrorCode, "cas_mismatch", true},
      {IsOutboxDeliveryErrorCode, "cas:mismatch", false},
      {IsSignedRequestMethod, "GET", true},
      {IsSignedRequestMethod, std::string(16, 'A'), true},
      {IsSignedRequestMethod, std::string(17, 'A'), false},
      {IsSignedRequestMethod, "GE", false},
      {IsSignedRequestMethod, "get", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace qel::unsea
