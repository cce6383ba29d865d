/*
 * Checks the catalog cursor codec without a database: its creation limits, the exact token text,
 * expiry, and the refusals on both the encoding and the decoding side. A token is a base64url JSON
 * payload, a dot and a base64url MAC, and comes in two kinds, page cursor and snapshot version.
 * Most tests build a codec through Codec(), encode at the fixed time kSnap and decode at a time
 * they choose, so no result depends on the clock. The last test signs payloads itself to reach
 * checks that the public encoders would otherwise stop.
 */
#include "qel/mesh/catalog/catalog_cursor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"

namespace qel::mesh {
namespace {

using namespace std::chrono_literals;

// Node ids are 64 lowercase hexadecimal characters and instance ids here are 32, so the repeated
// letters must stay within a to f.
const std::string kNode(64, 'a');
const std::string kOtherNode(64, 'b');
const std::string kInstance(32, 'c');
const std::string kOtherInstance(32, 'd');
const std::string kSecret = "QmZpMRC2CPByB3DqtyI3C3ShowokSUwwmJUwwOOrAoX";  // key-like text
constexpr int64_t kSnap = 1'700'000'000'000;

// The span only views the string, which must outlive its use. A temporary lasts until the end of
// the full expression, long enough for a direct call.
std::span<const uint8_t> Bytes(const std::string& s) { return base::AsBytes(s); }

// Dereferences the result unchecked, so it suits valid arguments; tests of refused arguments call
// Create themselves.
CatalogCursorCodec Codec(const std::string& node = kNode, const std::string& instance = kInstance,
                         const std::string& secret = kSecret) {
  return *CatalogCursorCodec::Create(node, instance, Bytes(secret), 300s, 35 * 24h);
}

MeshTime at(int64_t ms) { return FromUnixMilli(ms); }

// Decodes the part before the first dot and leaves the MAC unchecked, so tests can compare the raw
// JSON.
std::string PayloadOf(const std::string& token) {
  auto raw = *base::Base64URLDecode(token.substr(0, token.find('.')));
  return std::string(raw.begin(), raw.end());
}

TEST(CatalogCursorTest, CreateChecksInOrder) {
  struct Case {
    std::string node, instance;
    size_t secretLen;
    std::chrono::nanoseconds page, version;
    const char* want;
  };
  // The first four rows also carry faults that a later check would catch, so the expected text
  // proves the order. Row one is wrong in all five values and must report the node id.
  const Case cases[] = {
      {"AA", "x", 1, 0ns, 0h, "nodeId must contain 64 lowercase hexadecimal characters"},
      {kNode, std::string(32, 'C'), 1, 0ns, 0h, "invalid catalog instance ID"},
      {kNode, kInstance, 15, 0ns, 0h, "catalog cursor secret must contain at least 16 bytes"},
      {kNode, kInstance, 16, 0ns, 0h, "catalog page cursor TTL must be between 1ns and 1h"},
      {kNode, kInstance, 16, 1h + 1ns, 24h, "catalog page cursor TTL must be between 1ns and 1h"},
      {kNode, kInstance, 16, 1h, 24h - 1ns, "catalog version TTL must be between 24h and 90d"},
      {kNode, kInstance, 16, 1h, 2160h + 1ns, "catalog version TTL must be between 24h and 90d"},
  };
  for (const auto& c : cases) {
    std::string secret(c.secretLen, 's');
    auto r = CatalogCursorCodec::Create(c.node, c.instance, Bytes(secret), c.page, c.version);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Both ends of each range are allowed: a page lifetime of 1ns or 1h, a version lifetime of 24h
  // or 2160h (90 days), and a secret of exactly 16 bytes.
  std::string secret(16, 's');
  EXPECT_TRUE(CatalogCursorCodec::Create(kNode, kInstance, Bytes(secret), 1h, 24h));
  EXPECT_TRUE(CatalogCursorCodec::Create(kNode, kInstance, Bytes(secret), 1ns, 2160h));
}

TEST(CatalogCursorTest, PageRoundTripAndWireForm) {
  auto c = Codec();
  CatalogPageCursor first{"full", 7, 0, kSnap, ""};
  auto t1 = *c.EncodePage(first);
  // Comparing the whole string fixes the member order too. A base generation of 0 and an empty
  // last node id are left out of the JSON, and expiresAt is snapshotAt plus the 300 s lifetime,
  // 300,000 ms.
  EXPECT_EQ(PayloadOf(t1), "{\"version\":1,\"kind\":\"page\",\"mode\":\"full\",\"nodeId\":\"" + kNode +
                               "\",\"instanceId\":\"" + kInstance + "\",\"snapshotGeneration\":7,\"snapshotAt\":" +
                               std::to_string(kSnap) + ",\"expiresAt\":" + std::to_string(kSnap + 300'000) + "}");
  // The MAC has 32 bytes, or 256 bits; at 6 bits a character without padding that takes 43
  // characters.
  EXPECT_EQ(t1.substr(t1.find('.') + 1).size(), 43u);
  EXPECT_EQ(*c.DecodePage(t1, at(kSnap)), first);

  CatalogPageCursor next{"delta", 9, 9, kSnap, kOtherNode};  // equal generations are fine
  auto t2 = *c.EncodePage(next);
  EXPECT_NE(PayloadOf(t2).find("\"sinceGeneration\":9"), std::string::npos);
  EXPECT_NE(PayloadOf(t2).find("\"afterNodeId\":\"" + kOtherNode + "\""), std::string::npos);
  EXPECT_EQ(*c.DecodePage(t2, at(kSnap)), next);

  // The same inputs make the same key: tokens survive a restart.
  EXPECT_EQ(*Codec().DecodePage(t2, at(kSnap)), next);
  // Surrounding white space is ignored.
  EXPECT_EQ(*c.DecodePage("  " + t2 + "\n", at(kSnap)), next);
}

// The lifetime runs from the snapshot time inside the token, not from the moment of encoding, so
// later pages of one walk gain no extra time. The expiry instant itself is already too late:
// 299,999 ms passes and 300,000 ms does not.
TEST(CatalogCursorTest, PageLifetimeCountsFromSnapshotTime) {
  auto c = Codec();
  auto token = *c.EncodePage({"full", 1, 0, kSnap, ""});
  EXPECT_TRUE(c.DecodePage(token, at(kSnap + 299'000)));
  EXPECT_TRUE(c.DecodePage(token, at(kSnap + 299'999)));
  EXPECT_EQ(c.DecodePage(token, at(kSnap + 300'000)).error().Text(), "catalog token expired");
  EXPECT_EQ(c.DecodePage(token, at(kSnap + 301'000)).error().Text(), "catalog token expired");

  // A version token lives 35 days after its snapshot time.
  auto v = *c.EncodeVersion(12, at(kSnap));
  // The product is 3,024,000,000, more than a 32-bit int holds, so the first factor is a long long
  // to make the whole multiplication 64-bit.
  const int64_t ttl = 35LL * 24 * 3600 * 1000;
  EXPECT_EQ(*c.DecodeVersion(v, at(kSnap + ttl - 1)), 12);
  EXPECT_EQ(c.DecodeVersion(v, at(kSnap + ttl)).error().Text(), "catalog token expired");
  // A version token carries no mode, base generation or last node id.
  EXPECT_EQ(PayloadOf(v), "{\"version\":1,\"kind\":\"version\",\"nodeId\":\"" + kNode + "\",\"instanceId\":\"" +
                              kInstance + "\",\"snapshotGeneration\":12,\"snapshotAt\":" + std::to_string(kSnap) +
                              ",\"expiresAt\":" + std::to_string(kSnap + ttl) + "}");
}

TEST(CatalogCursorTest, EncodeRefusals) {
  auto c = Codec();
  struct Case {
    CatalogPageCursor cur;
    const char* want;
  };
  // A delta's base may not exceed its target, so 1 with base 2 fails the generation check. The
  // full cursor 2 with base 1 passes that check and is refused by the separate rule that a full
  // walk has no base.
  const Case cases[] = {
      {{"", 1, 0, kSnap, ""}, "unsupported catalog cursor mode"},
      {{"FULL", 1, 0, kSnap, ""}, "unsupported catalog cursor mode"},
      {{"full", -1, 0, kSnap, ""}, "invalid catalog cursor generation"},
      {{"delta", 1, 2, kSnap, ""}, "invalid catalog cursor generation"},
      {{"delta", 3, -1, kSnap, ""}, "invalid catalog cursor generation"},
      {{"full", 1, 0, 0, ""}, "catalog cursor snapshot time required"},
      {{"full", 1, 0, kSnap, std::string(64, 'A')}, "nodeId must contain 64 lowercase hexadecimal characters"},
      {{"full", 2, 1, kSnap, ""}, "full catalog cursor cannot contain a base generation"},
  };
  for (const auto& cs : cases) EXPECT_EQ(c.EncodePage(cs.cur).error().Text(), cs.want);
  EXPECT_EQ(c.EncodeVersion(-1, at(kSnap)).error().Text(), "catalog generation cannot be negative");
  // A default-constructed time counts as missing, as the snapshot time 0 does for a page cursor
  // above.
  EXPECT_EQ(c.EncodeVersion(1, MeshTime{}).error().Text(), "catalog snapshot time required");

  // A default-constructed codec holds no key. Its four public calls must report that before they
  // look at their arguments, which is why a token as crude as a.b still gets the nil message.
  CatalogCursorCodec nil;
  EXPECT_EQ(nil.EncodePage({"full", 1, 0, kSnap, ""}).error().Text(), "catalog cursor codec is nil");
  EXPECT_EQ(nil.DecodePage("a.b", at(kSnap)).error().Text(), "catalog cursor codec is nil");
  EXPECT_EQ(nil.EncodeVersion(1, at(kSnap)).error().Text(), "catalog cursor codec is nil");
  EXPECT_EQ(nil.DecodeVersion("a.b", at(kSnap)).error().Text(), "catalog cursor codec is nil");
}

TEST(CatalogCursorTest, TamperedMalformedAndForeignTokens) {
  auto c = Codec();
  auto token = *c.EncodePage({"delta", 5, 2, kSnap, kOtherNode});
  const size_t dot = token.find('.');
  const auto now = at(kSnap);
  // Decodes at the token's own snapshot time, so expiry cannot be the cause of a refusal.
  auto err = [&](const std::string& t) { return c.DecodePage(t, now).error().Text(); };

  // Every single-character change of the payload part is refused.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Each character moves to the next one in the alphabet, with the last wrapping to A: (63 + 1) %
  // 64 = 0. The result is a different but valid character. Normally that alters the payload and
  // breaks the MAC; in the final character it may instead set leftover bits that belong to no
  // byte, so a base64url refusal is accepted as well.
  for (size_t i = 0; i < dot; ++i) {
    std::string t = token;
    t[i] = alphabet[(alphabet.find(t[i]) + 1) % alphabet.size()];
    std::string e = err(t);
    EXPECT_TRUE(e == "invalid catalog token signature" || e == "invalid catalog token base64url") << i << " " << e;
  }
  std::string badMac = token;
  badMac[dot + 1] = badMac[dot + 1] == 'A' ? 'B' : 'A';
  EXPECT_EQ(err(badMac), "invalid catalog token signature");
  // A MAC of 31 bytes is valid base64url but one byte short, and is refused as a bad signature.
  EXPECT_EQ(err(token.substr(0, dot) + "." + base::Base64URLEncode(std::string(31, 'x'))),
            "invalid catalog token signature");

  EXPECT_EQ(err(""), "invalid catalog token length");
  // White space is trimmed before the length is measured, so a blank token counts as empty.
  EXPECT_EQ(err("   \n"), "invalid catalog token length");
  // This text has no dot either, yet the length is reported, so the size check comes before the
  // split.
  EXPECT_EQ(err(std::string(8193, 'A')), "invalid catalog token length");
  // A token needs exactly two parts, neither of them empty: the cases are a third part, no payload
  // and no MAC.
  EXPECT_EQ(err(token + ".x"), "invalid catalog token encoding");
  EXPECT_EQ(err("." + token.substr(dot + 1)), "invalid catalog token encoding");
  EXPECT_EQ(err(token.substr(0, dot + 1)), "invalid catalog token encoding");
  EXPECT_EQ(err(token.substr(0, dot) + "=." + token.substr(dot + 1)), "catalog token must use unpadded base64url");
  EXPECT_EQ(err(token + "="), "catalog token must use unpadded base64url");
  // Trimming covers just the two ends; a line break inside the token is a decoding error. The plus
  // sign below belongs to the standard base64 alphabet, not to the URL one.
  EXPECT_EQ(err(token.substr(0, 10) + "\n" + token.substr(10)), "invalid catalog token base64url");
  EXPECT_EQ(err(token.substr(0, 10) + "+" + token.substr(11)), "invalid catalog token base64url");

  // Another relay, another catalog instance, another secret.
  auto sameKeyOtherInstance = *CatalogCursorCodec::Create(kNode, kOtherInstance, Bytes(kSecret), 300s, 35 * 24h);
  // Node id and instance id are not part of the MAC key, so these foreign tokens pass the
  // signature and fail on the payload. A different secret, tested below, fails at the signature.
  EXPECT_EQ(sameKeyOtherInstance.DecodePage(token, now).error().Text(),
            "catalog token belongs to another server or version");
  auto sameKeyOtherNode = *CatalogCursorCodec::Create(kOtherNode, kInstance, Bytes(kSecret), 300s, 35 * 24h);
  EXPECT_EQ(sameKeyOtherNode.DecodePage(token, now).error().Text(),
            "catalog token belongs to another server or version");
  EXPECT_EQ(Codec(kNode, kInstance, kSecret + "x").DecodePage(token, now).error().Text(),
            "invalid catalog token signature");

  // Kinds do not cross.
  auto version = *c.EncodeVersion(3, now);
  // Both kinds are signed with the same key, so the kind member in the payload is what keeps them
  // apart.
  EXPECT_EQ(c.DecodePage(version, now).error().Text(), "catalog token is not a page cursor");
  EXPECT_EQ(c.DecodeVersion(token, now).error().Text(), "catalog token is not a snapshot version");
}

TEST(CatalogCursorTest, SignedButInvalidPayloads) {
  // Payloads this codec would never issue, correctly MACed, are still
  // checked field by field.
  auto c = Codec();
  // A token that decodes as it stands, so each case below changes one field and the refusal can be
  // put down to that field.
  auto base = [&] {
    catalogCursorToken t;
    t.version = 1;
    t.kind = "page";
    t.mode = "full";
    t.nodeId = kNode;
    t.instanceId = kInstance;
    t.snapshotGeneration = 4;
    t.snapshotAt = kSnap;
    t.expiresAt = kSnap + 1000;
    return t;
  };
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mutate)(catalogCursorToken&);
    const char* want;
  };
  // The base token has generation 4 and mode full. A base generation of 5 exceeds 4 and fails the
  // range check, while 1 lies within the range and reaches the rule against a base in a full
  // cursor.
  const Case cases[] = {
      {[](catalogCursorToken& t) { t.version = 2; }, "catalog token belongs to another server or version"},
      {[](catalogCursorToken& t) { t.snapshotGeneration = -1; }, "invalid catalog token generation"},
      {[](catalogCursorToken& t) { t.sinceGeneration = 5; }, "invalid catalog token generation"},
      {[](catalogCursorToken& t) { t.expiresAt = t.snapshotAt; }, "invalid catalog token lifetime"},
      {[](catalogCursorToken& t) { t.snapshotAt = -5; }, "invalid catalog token lifetime"},
      {[](catalogCursorToken& t) { t.afterNodeId = "x"; }, "nodeId must contain 64 lowercase hexadecimal characters"},
      {[](catalogCursorToken& t) { t.mode = "other"; }, "catalog token is not a page cursor"},
      {[](catalogCursorToken& t) { t.sinceGeneration = 1; }, "full catalog cursor contains a base generation"},
  };
  for (const auto& cs : cases) {
    auto t = base();
    cs.mutate(t);
    // Encode signs the token without the field checks of EncodePage, which lets these payloads
    // reach DecodePage with a valid MAC.
    EXPECT_EQ(c.DecodePage(*c.Encode(t), at(kSnap)).error().Text(), cs.want);
  }
  // The kind now says version, but the mode is still full. A version token with a page mode is
  // refused.
  auto v = base();
  v.kind = "version";
  EXPECT_EQ(c.DecodeVersion(*c.Encode(v), at(kSnap)).error().Text(), "catalog token is not a snapshot version");

  // The MAC key is HKDF-SHA-256 of the secret under the cursor label, never
  // the secret itself: tokens sealed by hand with that key pass the MAC, and
  // then the payload decoder refuses what the codec never writes.
  auto prk = base::HkdfSha256Extract({}, Bytes(kSecret));
  auto key = *base::HkdfSha256Expand(prk, base::AsBytes(kCatalogCursorDomain), 32);
  // The MAC covers the JSON bytes themselves, not their base64url text.
  auto seal = [&](const std::string& json, std::span<const uint8_t> k) {
    auto mac = base::HmacSha256(k, base::AsBytes(json));
    return base::Base64URLEncode(json) + "." + base::Base64URLEncode(std::span<const uint8_t>(mac));
  };
  std::string good = *base::EncodeJSON(base());
  EXPECT_TRUE(c.DecodePage(seal(good, key), at(kSnap)));
  EXPECT_EQ(c.DecodePage(seal(good, Bytes(kSecret)), at(kSnap)).error().Text(), "invalid catalog token signature");
  // In turn: an unknown member, a second value after the object, an array in place of an object,
  // and a version given as a string. All four carry a valid MAC, so it is the strict payload
  // decoder that refuses them.
  for (std::string bad : {good.substr(0, good.size() - 1) + ",\"extra\":1}", good + " {}", std::string("[]"),
                          std::string("{\"version\":\"1\"}")}) {
    EXPECT_EQ(c.DecodePage(seal(bad, key), at(kSnap)).error().Text(), "invalid catalog token payload") << bad;
  }
  // Encode does limit the payload size, though it does not look at the form of the node id.
  auto big = base();
  big.afterNodeId = std::string(5000, 'a');
  EXPECT_EQ(c.Encode(big).error().Text(), "catalog cursor payload is too large");
}

}  // namespace
}  // namespace qel::mesh
