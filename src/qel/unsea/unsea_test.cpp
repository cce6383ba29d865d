/*
 * Exercises key texts, signatures and sealing through the public routines and the internal helpers
 * beneath them. Expected values come from known curve constants, from a second computation of the
 * same result, or from round trips with fresh random keys. A scripted random source replaces the
 * default one where the exact scalar or nonce matters, and a fake clock fixes the timestamp. Error
 * cases compare the full text of the error, so they also pin which check runs first when an input
 * is wrong in more than one way.
 */
#include "qel/unsea/unsea.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "qel/base/base64.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::unsea {
namespace {

using namespace internal;

// Dereferences the decoded result without a check, so it may only be given valid hex literals.
std::vector<uint8_t> Hex(std::string_view h) { return *base::HexDecode(h); }
std::string B64Hex(std::string_view h) { return base::Base64URLEncode(Hex(h)); }

// The field prime of P-256: the smallest value that is too large to be a coordinate.
constexpr std::string_view kP = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// The order of the curve's base point G: private scalars run from 1 to this value minus 1.
constexpr std::string_view kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// X and Y of G, which is also the public key that belongs to the scalar 1.
constexpr std::string_view kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr std::string_view kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kOne = "0000000000000000000000000000000000000000000000000000000000000001";

// Hands out queued byte strings (each must match the size asked for), then
// fails with a fixed error.
class ScriptedRandom final : public base::RandomSource {
 public:
  // The order of pushes is the order of draws, so a test has to know how many draws the code under
  // test makes and of what size.
  void Push(std::vector<uint8_t> b) { queue_.push_back(std::move(b)); }
  // Fill is const in the interface, yet each call takes an item off the queue; that is why the
  // queue and its mutex are mutable.
  base::Status Fill(std::span<uint8_t> out) const override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return base::Fail("random source exhausted");
    auto b = std::move(queue_.front());
    queue_.pop_front();
    // A size mismatch marks the test as failed but does not stop it, so the copy below is limited
    // to the shorter of the two lengths to stay inside both buffers.
    EXPECT_EQ(b.size(), out.size());
    std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
    return base::Ok();
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<std::vector<uint8_t>> queue_;
};

struct Pair {
  std::string pub, priv;
};
// EXPECT is used because ASSERT needs a function that returns void.
Pair FreshPair() {
  auto p = GenerateRandomPair();
  EXPECT_TRUE(p);
  return {p->pub, p->priv};
}

// A failed ASSERT here leaves only this helper; the calling test goes on with its next line.
void ExpectError(const base::Result<std::string>& r, std::string_view text, std::string_view what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().Text(), text) << what;
}

// The order ends in ...fc632551; minus 1 that is ...fc632550, and half of it is ...7e3192a8, the
// ending expected here.
TEST(Constants, HalfOrder) {
  EXPECT_EQ(base::HexEncode(P256HalfOrder()), "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
}

// Four queued strings give two pairs: the first pair uses up three draws because two are refused,
// and the second pair takes the last one.
TEST(GenerateRandomPair, DrawsFromSourceAndRejectsOutOfRange) {
  ScriptedRandom rnd;
  rnd.Push(Hex(kN));                      // d = n: refused, drawn again
  rnd.Push(std::vector<uint8_t>(32, 0));  // d = 0: refused
  rnd.Push(Hex(kOne));                    // d = 1: public key is G
  rnd.Push(std::vector<uint8_t>(32, 0x11));
  auto pair = GenerateRandomPair(rnd);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->pub, B64Hex(kGx) + "." + B64Hex(kGy));
  EXPECT_EQ(pair->priv, B64Hex(kOne));
  EXPECT_EQ(pair->secondPriv, base::Base64URLEncode(std::vector<uint8_t>(32, 0x11)));
  EXPECT_TRUE(ValidateSigningKeyPair(pair->secondPub, pair->secondPriv));
  // Two coordinates of 43 characters each and the dot between them: 43 + 1 + 43 = 87.
  EXPECT_EQ(pair->pub.size(), 87u);

  // A failing source ends the call with its own error.
  ScriptedRandom one;
  // Enough for the first pair only; the draw for the second pair finds the queue empty.
  one.Push(std::vector<uint8_t>(32, 0x22));
  auto failed = GenerateRandomPair(one);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "random source exhausted");

  auto a = GenerateRandomPair(), b = GenerateRandomPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->priv, a->secondPriv);
  EXPECT_NE(a->priv, b->priv);
}

TEST(PublicKeyText, CanonicalFormTrimsAndDropsLineBreaks) {
  auto [pub, priv] = FreshPair();
  auto digest = base::Sha256("payload");
  auto sig = SignP256SHA256Digest(digest, priv);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifyP256SHA256Digest(digest, *sig, pub));

  // Position 20 falls inside X, and position 50 in the list below falls inside Y, since the dot is
  // at index 43. Trimming can't reach these line breaks; the base64 decoder has to skip them.
  std::string inner_lf = pub.substr(0, 20) + "\n" + pub.substr(20);
  for (const std::string& variant : {pub, " " + pub + " ", pub + "\n", "\u3000" + pub + "\u00a0", inner_lf,
                                     pub.substr(0, 50) + "\r\n" + pub.substr(50)}) {
    auto canon = CanonicalPublicKey(variant);
    ASSERT_TRUE(canon) << variant;
    EXPECT_EQ(*canon, pub);
    EXPECT_TRUE(ValidateSigningKeyPair(variant, priv)) << variant;
    // Strict verification wants the canonical text itself.
    EXPECT_EQ(VerifyP256SHA256Digest(digest, *sig, variant), variant == pub) << variant;
  }
}

TEST(PublicKeyText, ParseErrors) {
  auto [pub, priv] = FreshPair();
  // The dot is at index 43, so Y starts at 44.
  std::string x = pub.substr(0, 43), y = pub.substr(44);
  std::string zero = B64Hex(std::string(64, '0'));
  const std::string format = "public key must be in JWK format (x.y)";
  const std::string length = "invalid public key coordinates length for P-256";
  const std::string curve = "public key point is not on curve";
  // The cases follow the order of the checks: two non-empty parts around a single dot, then
  // base64, then 32 bytes per coordinate, then the curve. X cut to 42 characters decodes to 31
  // bytes, Y with one more character to 33, and Y cut to 40 characters to 30. The byte position in
  // a base64 error counts from the start of its own coordinate, so a bad first character of Y is
  // reported as byte 0.
  struct Case {
    std::string text, err;
  } cases[] = {
      {"", format},
      {x + y, format},
      {x + "." + y + "." + y, format},
      {"." + y, format},
      {x + ".", format},
      {x.substr(0, 42) + "." + y, length},
      {x + "." + y + "A", length},
      {x + "." + y.substr(0, 40), length},
      {zero + "." + zero, curve},
      {B64Hex(kP) + "." + y, curve},
      {x + "." + B64Hex(kP), curve},
      {x + "." + B64Hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), curve},
      {x + "." + x, curve},
      {"A$" + x.substr(2) + "." + y, "illegal base64 data at input byte 1"},
      {x + ".=" + y.substr(1), "illegal base64 data at input byte 0"},
      {" " + pub, "illegal base64 data at input byte 0"},  // jwkToPoint does not trim
  };
  for (const auto& c : cases) {
    auto r = JwkToPoint(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.err) << c.text;
  }
  ExpectError(CanonicalPublicKey(x + "." + y + "." + y), format, "canonical");
}

TEST(PublicKeyText, CoordinateAbovePRefusedEvenWhenItReducesToAPoint) {
  // (0, y0) lies on P-256; X written as p is congruent to 0 but is not a
  // field element and must not be read as that point.
  constexpr std::string_view kY0 = "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";
  // The control case: with X written as 0 the same Y is accepted, so the refusal below can only
  // come from X being written as p.
  auto origin = JwkToPoint(B64Hex(std::string(64, '0')) + "." + B64Hex(kY0));
  ASSERT_TRUE(origin) << origin.error().Text();
  auto r = JwkToPoint(B64Hex(kP) + "." + B64Hex(kY0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "public key point is not on curve");
}

TEST(PublicKeyText, PubToJWK) {
  // The filler bytes need not form a point on the curve: PubToJWK only rearranges bytes, and the
  // test compares that layout.
  std::vector<uint8_t> point(65, 7);
  point[0] = 0x04;
  EXPECT_EQ(PubToJWK(point), base::Base64URLEncode(std::span(point).subspan(1, 32)) + "." +
                                 base::Base64URLEncode(std::span(point).subspan(33)));
  // 64 bytes with the right prefix are still one short of 0x04, X and Y.
  EXPECT_EQ(PubToJWK(std::span(point).first(64)), "");
  // 0x02 is a prefix of the compressed point form, which is refused even at the full 65 bytes.
  point[0] = 0x02;
  EXPECT_EQ(PubToJWK(point), "");
}

TEST(PrivateKeyText, ParseForSigning) {
  const std::string scalar = "invalid private key scalar for P-256";
  const std::string length = "invalid private key length for P-256 (expected 32 bytes)";
  std::vector<uint8_t> n_minus_1 = Hex(kN);
  // The last byte goes from 0x51 to 0x50, so nothing has to be borrowed from the bytes before it.
  n_minus_1[31] -= 1;
  struct Case {
    std::string text, err;
  } cases[] = {
      {B64Hex(std::string(64, '0')), scalar},
      {B64Hex(kN), scalar},
      {B64Hex(std::string(64, 'f')), scalar},
      {base::Base64URLEncode(std::vector<uint8_t>(31, 1)), length},
      {base::Base64URLEncode(std::vector<uint8_t>(33, 1)), length},
      {"", length},
      {"AA=A", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto k = ParseSigningPrivateKey(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().Text(), c.err) << c.text;
    // Both signing routines must pass the parser's error on unchanged.
    ExpectError(SignMessage("m", c.text), c.err, c.text);
    ExpectError(SignP256SHA256Digest(base::Sha256("m"), c.text), c.err, c.text);
  }
  // n - 1 is the largest key; white space around the text is trimmed.
  auto top = ParseSigningPrivateKey(" " + base::Base64URLEncode(n_minus_1) + "\n");
  ASSERT_TRUE(top) << top.error().Text();
  // (n-1)G = -G
  EXPECT_EQ(base::HexEncode(top->pub.x), kGx);
  // A point and its negative share X and differ in Y, so X equals that of G while Y must not.
  EXPECT_NE(base::HexEncode(top->pub.y), kGy);
}

TEST(ValidateSigningKeyPair, ComparesCanonicalForms) {
  auto [pub, priv] = FreshPair();
  auto [other_pub, other_priv] = FreshPair();
  EXPECT_TRUE(ValidateSigningKeyPair(pub, priv));
  EXPECT_TRUE(ValidateSigningKeyPair("\t" + pub + "\n", " " + priv + " "));
  auto mismatch = ValidateSigningKeyPair(other_pub, priv);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "public and private signing keys do not match");
  EXPECT_TRUE(base::Is(mismatch.error(), ErrKeyPairMismatch));
  // The public key is looked at first; errors come back unchanged.
  auto bad_pub = ValidateSigningKeyPair("x", "!");
  ASSERT_FALSE(bad_pub);
  EXPECT_EQ(bad_pub.error().Text(), "public key must be in JWK format (x.y)");
  auto bad_priv = ValidateSigningKeyPair(pub, B64Hex(kN));
  ASSERT_FALSE(bad_priv);
  EXPECT_EQ(bad_priv.error().Text(), "invalid private key scalar for P-256");
}

TEST(MessageText, TrimAndNormalize) {
  // White space is trimmed by code point at both ends, and what remains is composed to NFC. Bytes
  // that are not valid UTF-8 pass through unchanged and don't stop later text from being composed:
  // in the case with 0xff, the e and its accent still become one character. The last case gives
  // its length explicitly, because a plain literal would end at the zero byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\ufeffx", "\ufeffx"},
      {"  a b  ", "a b"},
      {"e\u0301", "\u00e9"},
      {"\u1100\u1161", "\uac00"},  // Hangul jamo compose
      {"\u212b", "\u00c5"},        // singleton decomposition
      {" \xff e\u0301 ", "\xff \u00e9"},
      {"e\xc3", "e\xc3"},                 // truncated sequence kept, nothing trimmed past it
      {"\xed\xa0\x80 ", "\xed\xa0\x80"},  // encoded surrogate is ill-formed
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeMessage(c.in), c.want) << c.in;
}

TEST(MessageSignature, CoversNormalisedText) {
  auto [pub, priv] = FreshPair();
  // Outer white space and a separate accent: after trimming and composing, this is the same text
  // as the precomposed form below, so a signature over either one must verify for the other.
  std::string decomposed = "  Cafe\u0301 \n";
  std::string precomposed = "Caf\u00e9";
  auto s1 = SignMessage(decomposed, priv);
  auto s2 = SignMessage(precomposed, priv);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 86u);
  EXPECT_TRUE(VerifyMessage(precomposed, *s1, pub));
  EXPECT_TRUE(VerifyMessage(decomposed, *s2, pub));
  EXPECT_TRUE(VerifyMessage(precomposed, " " + *s1 + "\n", pub));  // signature text is trimmed
  EXPECT_FALSE(VerifyMessage(precomposed, *s1, " " + pub));        // key text is not
  EXPECT_FALSE(VerifyMessage("Cafe", *s1, pub));
  // Without its first character the signature has 85 characters, too few to hold 64 bytes.
  EXPECT_FALSE(VerifyMessage(precomposed, s1->substr(1), pub));
  EXPECT_FALSE(VerifyMessage(precomposed, *s1, FreshPair().pub));
}

// Signature text of (r, s).
std::string SigText(std::span<const uint8_t> r, std::span<const uint8_t> s) {
  // Lengths are not checked, so a caller can build texts with out-of-range or odd values and leave
  // the refusal to the verifier.
  std::vector<uint8_t> b(r.begin(), r.end());
  b.insert(b.end(), s.begin(), s.end());
  return base::Base64URLEncode(b);
}

TEST(MessageSignature, HighSAcceptedByVerifyMessageOnly) {
  auto [pub, priv] = FreshPair();
  const std::string msg = "push notify";
  auto digest = base::Sha256(NormalizeMessage(msg));
  // About half of all signatures come out with a high s.
  std::vector<uint8_t> raw;
  // Stops at the first signature with a high s. With about half of them high, the chance that 200
  // tries give none is about 1 in 2 to the power 200.
  for (int i = 0; i < 200 && raw.empty(); ++i) {
    auto sig = SignMessage(msg, priv);
    ASSERT_TRUE(sig);
    auto b = *base::Base64URLDecode(*sig);
    if (ScalarAboveHalfOrder(std::span(b).last(32))) raw = b;
  }
  ASSERT_FALSE(raw.empty());
  auto r = std::span<const uint8_t>(raw).first(32), s = std::span<const uint8_t>(raw).last(32);
  std::string high = SigText(r, s);
  EXPECT_TRUE(VerifyMessage(msg, high, pub));
  EXPECT_FALSE(VerifyP256SHA256Digest(digest, high, pub));
  // Negating s turns the high value into a low one without a new signature, and the pair (r, n -
  // s) verifies under the same key and digest.
  std::string low = SigText(r, NegateScalar(s));
  EXPECT_TRUE(VerifyMessage(msg, low, pub));
  EXPECT_TRUE(VerifyP256SHA256Digest(digest, low, pub));
}

TEST(DigestSignature, AlwaysLowSAndFixedLength) {
  auto [pub, priv] = FreshPair();
  auto digest = base::Sha256("record");
  bool leading_zero = false;
  // Looks for an r or s whose first byte is zero, where an encoder that drops leading zeros would
  // give a shorter text. r starts with a zero byte about once in 256 signatures and a low s about
  // once in 128, so 4096 tries are expected to hit dozens of times.
  for (int i = 0; i < 4096 && !leading_zero; ++i) {
    auto sig = SignP256SHA256Digest(digest, priv);
    ASSERT_TRUE(sig) << sig.error().Text();
    ASSERT_EQ(sig->size(), 86u);
    auto b = *base::Base64URLDecode(*sig);
    ASSERT_FALSE(ScalarAboveHalfOrder(std::span(b).last(32)));
    leading_zero = b[0] == 0 || b[32] == 0;
    // The first eight signatures and the one with the leading zero are verified; the others are
    // only checked for length and low s.
    if (leading_zero || i < 8) {
      ASSERT_TRUE(VerifyP256SHA256Digest(digest, *sig, pub));
    }
  }
  EXPECT_TRUE(leading_zero);

  // The key text is invalid as well, so the digest error shows that the length is checked before
  // the key is parsed.
  auto short_digest = SignP256SHA256Digest(std::span(digest).first(31), "not even a key");
  ASSERT_FALSE(short_digest);
  EXPECT_EQ(short_digest.error().Text(), "P-256 SHA-256 signing requires a 32-byte digest");
}

TEST(DigestSignature, StrictVerificationRefusals) {
  auto [pub, priv] = FreshPair();
  auto digest = base::Sha256("record");
  std::string sig = *SignP256SHA256Digest(digest, priv);
  ASSERT_TRUE(VerifyP256SHA256Digest(digest, sig, pub));
  auto raw = *base::Base64URLDecode(sig);
  auto r = std::span<const uint8_t>(raw).first(32), s = std::span<const uint8_t>(raw).last(32);

  // Non-zero spare bits in the last character: same bytes, other text.
  std::string spare = sig;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The last of 86 characters carries 2 bits of data and 4 spare bits, which are zero in the
  // canonical text, so it is one of A, Q, g or w. Setting the lowest bit turns these into B, R, h
  // or x. The decoder ignores the spare bits, which the next line confirms.
  spare.back() = alphabet[alphabet.find(sig.back()) | 1];
  ASSERT_EQ(*base::Base64URLDecode(spare), raw);

  std::vector<uint8_t> zero(32, 0), n = Hex(kN);
  // The first seven cases change the text or its length: 85 characters are too few, and 88 decode
  // to 66 bytes. The rest are well-formed texts of 64 bytes whose values must be refused: r or s
  // at 0 or n, just outside the range; a high s, made by negating the low one; and an r that does
  // not belong to the signature.
  struct Case {
    std::string name, sig;
  } cases[] = {
      {"empty", ""},
      {"trailing line feed", sig + "\n"},
      {"inner line feed", sig.substr(0, 40) + "\n" + sig.substr(40)},
      {"leading space", " " + sig},
      {"spare bits", spare},
      {"short", sig.substr(0, 85)},
      {"long", sig + "AA"},
      {"r = 0", SigText(zero, s)},
      {"s = 0", SigText(r, zero)},
      {"r = n", SigText(n, s)},
      {"s = n", SigText(r, n)},
      {"high s", SigText(r, NegateScalar(s))},
      {"other r", SigText(s, s)},
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifyP256SHA256Digest(digest, c.sig, pub)) << c.name;
  // The plain path accepts the relaxed text forms.
  EXPECT_TRUE(VerifyDigest(*JwkToPoint(pub), digest, r, s));
  EXPECT_FALSE(VerifyP256SHA256Digest(std::span(digest).first(31), sig, pub));
  auto other_digest = base::Sha256("record2");
  EXPECT_FALSE(VerifyP256SHA256Digest(other_digest, sig, pub));
  EXPECT_FALSE(VerifyP256SHA256Digest(digest, sig, FreshPair().pub));
  EXPECT_FALSE(VerifyP256SHA256Digest(digest, sig, "garbage"));
}

TEST(KeyDerivation, SymmetricAndRangeChecked) {
  auto a = *GenerateKeypair(*base::DefaultRandom());
  auto b = *GenerateKeypair(*base::DefaultRandom());
  auto pa = *JwkToPoint(PubToJWK(a.point));
  auto pb = *JwkToPoint(PubToJWK(b.point));
  // Each side combines its own scalar with the other's point. a times bG and b times aG are the
  // same point, so both must derive the same key.
  auto k1 = DeriveKeyMaterial(a.scalar, pb);
  auto k2 = DeriveKeyMaterial(b.scalar, pa);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  EXPECT_EQ(*k1, base::Sha256(*EcdhSharedX(a.scalar, pb)));

  // A scalar of n + 1 is 1: the shared point is the peer itself.
  auto g = *JwkToPoint(B64Hex(kGx) + "." + B64Hex(kGy));
  std::vector<uint8_t> n_plus_1 = Hex(kN);
  // The last byte goes from 0x51 to 0x52, with no carry into the bytes before it.
  n_plus_1[31] += 1;
  auto x = EcdhSharedX(n_plus_1, g);
  ASSERT_TRUE(x);
  EXPECT_EQ(base::HexEncode(*x), kGx);

  // Both 0 and n multiply any point of this curve to the point at infinity, which has no X
  // coordinate to derive a key from.
  for (const auto& scalar : {std::vector<uint8_t>(32, 0), Hex(kN)}) {
    auto r = DeriveKeyMaterial(scalar, g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "failed to compute shared secret");
  }
  auto short_key = DeriveKeyMaterial(std::vector<uint8_t>(31, 1), g);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Text(), "invalid private key length for P-256 (expected 32 bytes)");
}

TEST(Sealing, RoundTripAndShape) {
  auto [pub, priv] = FreshPair();
  base::FakeClock clock(1'700'000'123'456);
  auto empty = EncryptMessageWithMeta("", pub, *base::DefaultRandom(), clock);
  ASSERT_TRUE(empty) << empty.error().Text();
  // An empty text still yields the 16-byte tag, which is 22 characters in unpadded base64url; the
  // 12-byte nonce below takes 16.
  EXPECT_EQ(empty->ciphertext.size(), 22u);
  EXPECT_EQ(empty->iv.size(), 16u);
  EXPECT_EQ(empty->timestamp, 1'700'000'123'456);
  EXPECT_EQ(*CanonicalPublicKey(empty->sender), empty->sender);
  // The sender is the one-time key made for this message, never the recipient's own key.
  EXPECT_NE(empty->sender, pub);
  auto opened = DecryptMessageWithMeta(*empty, priv);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "");

  // Bytes as given: no trimming or normalisation.
  std::string msg = "  e\u0301 \xff\n";
  auto a = EncryptMessageWithMeta(msg, pub);
  auto b = EncryptMessageWithMeta(msg, pub);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(a->iv, b->iv);
  EXPECT_NE(a->sender, b->sender);
  // GCM adds no padding, so the sealed size is the message size plus the 16-byte tag.
  EXPECT_EQ(base::Base64URLDecode(a->ciphertext)->size(), msg.size() + 16);
  EXPECT_EQ(*DecryptMessageWithMeta(*a, priv), msg);
  EXPECT_EQ(*DecryptMessageWithMeta(*b, priv), msg);
}

TEST(Sealing, UsesInjectedRandomness) {
  auto [pub, priv] = FreshPair();
  ScriptedRandom rnd;
  // The draws must be queued in this order: the key pair is generated before the nonce is filled.
  rnd.Push(Hex(kOne));                       // one-time scalar 1: sender is G
  rnd.Push(std::vector<uint8_t>(12, 0xAB));  // nonce
  auto sealed = EncryptMessageWithMeta("hi", pub, rnd);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealed->sender, B64Hex(kGx) + "." + B64Hex(kGy));
  EXPECT_EQ(sealed->iv, base::Base64URLEncode(std::vector<uint8_t>(12, 0xAB)));
  // The AES key is SHA-256 of the shared X alone.
  auto key = base::Sha256(*EcdhSharedX(Hex(kOne), *JwkToPoint(pub)));
  auto expect = base::AesGcmSeal(key, std::vector<uint8_t>(12, 0xAB), base::AsBytes("hi"));
  EXPECT_EQ(sealed->ciphertext, base::Base64URLEncode(*expect));
  EXPECT_EQ(*DecryptMessageWithMeta(*sealed, priv), "hi");

  ScriptedRandom no_nonce;
  // The key pair uses up the only entry, so the nonce draw is the one that fails.
  no_nonce.Push(Hex(kOne));
  auto failed = EncryptMessageWithMeta("hi", pub, no_nonce);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "random source exhausted");

  // The recipient text is parsed as given.
  auto spaced = EncryptMessageWithMeta("hi", pub + " ");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().Text(), "illegal base64 data at input byte 43");
}

TEST(Sealing, OpeningErrors) {
  auto [pub, priv] = FreshPair();
  auto [other_pub, other_priv] = FreshPair();
  auto sealed = *EncryptMessageWithMeta("secret", pub);
  const std::string incomplete = "payload must contain ciphertext, iv, and sender";
  const std::string auth = "cipher: message authentication failed";

  // Emptiness is checked before anything is decoded.
  for (int field = 0; field < 3; ++field) {
    // None of these fields can be decoded, nor can the key text, so the incomplete-payload error
    // shows that the emptiness check came first.
    EncryptedMessageWithMeta p{"!!", "!!", "!!", 0};
    (field == 0 ? p.ciphertext : field == 1 ? p.iv : p.sender).clear();
    ExpectError(DecryptMessageWithMeta(p, "!!"), incomplete, "empty field");
  }

  ExpectError(DecryptMessageWithMeta(sealed, other_priv), auth, "other key");
  auto tampered = sealed;
  // The fourth character holds the low 6 bits of the third byte, so replacing it with a different
  // letter is certain to change the decoded ciphertext.
  tampered.ciphertext[3] = tampered.ciphertext[3] == 'A' ? 'B' : 'A';
  ExpectError(DecryptMessageWithMeta(tampered, priv), auth, "tampered");
  auto other_iv = sealed;
  other_iv.iv = base::Base64URLEncode(std::vector<uint8_t>(12, 0));
  ExpectError(DecryptMessageWithMeta(other_iv, priv), auth, "other iv");
  auto other_sender = sealed;
  // A valid key from another pair, so it parses without error; the derived AES key is then wrong,
  // and the failure appears only at authentication.
  other_sender.sender = other_pub;
  ExpectError(DecryptMessageWithMeta(other_sender, priv), auth, "other sender");
  auto truncated = sealed;
  // Ten bytes can't even hold the 16-byte tag; this is reported as an authentication failure, with
  // no separate length error.
  truncated.ciphertext = base::Base64URLEncode(std::vector<uint8_t>(10, 0));
  ExpectError(DecryptMessageWithMeta(truncated, priv), auth, "shorter than the tag");

  auto short_iv = sealed;
  short_iv.iv = base::Base64URLEncode(std::vector<uint8_t>(11, 0));
  ExpectError(DecryptMessageWithMeta(short_iv, priv), "invalid iv length for AES-GCM (expected 12 bytes)", "iv");

  auto bad_sender = sealed;
  bad_sender.sender = "abc";
  ExpectError(DecryptMessageWithMeta(bad_sender, priv), "public key must be in JWK format (x.y)", "sender");
  auto bad_ct = sealed;
  // The plus sign belongs to the standard base64 alphabet but not to the URL one, so decoding
  // stops at byte 2.
  bad_ct.ciphertext = "ab+c";
  ExpectError(DecryptMessageWithMeta(bad_ct, priv), "illegal base64 data at input byte 2", "ciphertext");

  // The private key text is not trimmed here, and only its length is checked.
  ExpectError(DecryptMessageWithMeta(sealed, " " + priv), "illegal base64 data at input byte 0", "spaced key");
  // 42 characters decode to 31 bytes, so the base64 step succeeds and the length check refuses the
  // key.
  ExpectError(DecryptMessageWithMeta(sealed, priv.substr(0, 42)),
              "invalid private key length for P-256 (expected 32 bytes)", "short key");
  // 32 zero bytes have the right length, so this key fails only when the shared point is computed.
  ExpectError(DecryptMessageWithMeta(sealed, B64Hex(std::string(64, '0'))), "failed to compute shared secret",
              "zero key");
}

TEST(Concurrency, SignAndVerifyFromManyThreads) {
  auto [pub, priv] = FreshPair();
  // The threads count failures here instead of asserting, and the total is checked once they are
  // done.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it, and ends its life, while the threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // i stays below 20, so t * 100 + i is different for each thread and round: thread 3 signs
        // 300 to 319.
        auto digest = base::Sha256(std::to_string(t * 100 + i));
        auto sig = SignP256SHA256Digest(digest, priv);
        if (!sig || !VerifyP256SHA256Digest(digest, *sig, pub)) ++failures;
        auto sealed = EncryptMessageWithMeta("m", pub);
        // A failed opening turns into an empty string, which differs from "m" and is counted like
        // a wrong text.
        if (!sealed || DecryptMessageWithMeta(*sealed, priv).value_or("") != "m") ++failures;
      }
    });
  }
  // Joining first makes the count final, and keeps the keys and the counter alive for as long as a
  // thread uses them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qel::unsea
