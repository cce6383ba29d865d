/*
 * Turns encoded JSON into one canonical text, hashes it under a domain string, and signs or checks
 * the digest with P-256 keys. Text goes through CanonicalizeEncodedJSON, then
 * SigningDigestOfCanonical, and the digest on to SignDigest or VerifyDigest; SigningIdentity holds
 * the checked key pair and node id that the header's Sign template uses. The remaining functions
 * are strict text checks: base64url that must re-encode to itself, compact signatures with scalars
 * in range, and whole-text patterns built on one shape test.
 */
#include "qel/unsea/signing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <openssl/crypto.h>

#include "qel/base/text.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::unsea {

using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// Judges the spelling of a number, not its value, so 2.0 and 1e3 are refused although both are
// whole.
Status CheckSignedInteger(std::string_view literal) {
  if (literal.find_first_of(".eE") != std::string_view::npos) {
    return Failf("floating-point number {} is not allowed in signed mesh JSON", base::QuoteText(literal));
  }
  int64_t v = 0;
  // from_chars takes no leading plus or white space, and the end check refuses leftovers. A value
  // beyond int64_t, such as 18446744073709551615, fails here and so gets the "invalid" error, not
  // the range one.
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || end != literal.data() + literal.size()) {
    return Failf("invalid signed mesh integer {}", base::QuoteText(literal));
  }
  // Past 2^53 - 1 a double no longer tells neighbours apart (2^53 + 1 rounds to 2^53), and RFC
  // 8785 treats numbers as doubles.
  if (v < -kMaxSafeJSONInteger || v > kMaxSafeJSONInteger) {
    return Failf("integer {} exceeds the JSON safe integer range", base::QuoteText(literal));
  }
  return Ok();
}

using Scalar = std::array<uint8_t, 32>;

// Order n of the P-256 group and floor(n / 2), big-endian.
constexpr Scalar kP256Order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                               0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr Scalar kP256HalfOrder = {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B,
                                   0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

// Big-endian comparison of a 32-byte scalar: <0, 0, >0.
int Compare(const uint8_t* a, const Scalar& b) { return std::memcmp(a, b.data(), b.size()); }
// Reads exactly 32 bytes, so the pointer must have that many behind it.
bool IsZero(const uint8_t* a) {
  return std::all_of(a, a + 32, [](uint8_t x) { return x == 0; });
}

// Explicit ASCII ranges do not depend on the locale, and bytes above 0x7F fall outside them
// whether char is signed or not.
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alnum(char c) { return Lower(c) || Upper(c) || Digit(c); }

// One leading character of the first class, then min..max characters of the
// second (a total length of 1 + min .. 1 + max).
template <class First, class Rest>
bool Shape(std::string_view s, First first, Rest rest, size_t min_rest, size_t max_rest) {
  // The empty test must come first: s[0] needs a character, and size() - 1 would wrap around.
  if (s.empty() || !first(s[0])) return false;
  size_t n = s.size() - 1;
  if (n < min_rest || n > max_rest) return false;
  return std::all_of(s.begin() + 1, s.end(), rest);
}

bool IdChar(char c) { return Alnum(c) || c == '.' || c == '_' || c == '~' || c == ':' || c == '-'; }
bool CodeChar(char c) { return Lower(c) || Digit(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

// ---- canonical JSON and digests ----

Status ValidateIntegerOnlyJSON(std::string_view text) {
  base::JsonNode tree = QEL_TRY(base::ParseJSONTree(text));
  return base::WalkJSONNumbers(tree, CheckSignedInteger);
}

Result<std::string> CanonicalizeEncodedJSON(std::string_view encoded) {
  // One parse serves both the integer check and the transformation.
  base::JsonNode tree = QEL_TRY(base::ParseJSONTree(encoded));
  // Runs on the source literals, because RFC 8785 writes 2.0 as 2 and the difference would be lost
  // in the output.
  QEL_CHECK(base::WalkJSONNumbers(tree, CheckSignedInteger));
  auto canonical = base::WriteCanonicalJSON(tree);
  // Repeated object keys are reported here and not by the parse, so their error carries this
  // prefix.
  if (!canonical) return Fail(canonical.error().Wrap("canonicalize JSON"));
  return canonical;
}

Status ValidateDomain(std::string_view domain) {
  if (domain.empty() || base::TrimSpace(domain) != domain) return Fail(ErrDomainNotNormalized);
  for (char c : domain) {
    // Bytes above 0x7F are refused either way: negative where char is signed, above 0x7E where it
    // is not.
    if (c < 0x21 || c > 0x7E) return Fail(ErrDomainNotPrintable);
  }
  return Ok();
}

Result<base::Sha256Digest> SigningDigestOfCanonical(std::string_view domain, std::string_view canonical) {
  QEL_CHECK(ValidateDomain(domain));
  base::Sha256Hasher h;
  static constexpr char kZero = 0;
  // ValidateDomain lets no zero byte through, so the first zero ends the domain: "a" with "bc" and
  // "ab" with "c" hash different bytes.
  h.Update(domain).Update(std::string_view(&kZero, 1)).Update(canonical);
  return h.Finish();
}

// ---- keys and signatures ----

Result<std::string> NodeIDFromServerPub(std::string_view server_pub) {
  std::string canonical = QEL_TRY(unsea::CanonicalPublicKey(server_pub));
  base::Sha256Digest digest = base::Sha256(canonical);
  return base::HexEncode(std::span<const uint8_t>(digest));
}

Status ValidateNodeID(std::string_view node_id, std::string_view server_pub) {
  std::string want = QEL_TRY(NodeIDFromServerPub(server_pub));
  if (node_id != want) return Fail(ErrNodeIDMismatch);
  return Ok();
}

Result<std::string> SignDigest(const base::Sha256Digest& digest, std::string_view server_priv) {
  return unsea::SignP256SHA256Digest(std::span<const uint8_t>(digest), server_priv);
}

bool VerifyDigest(const base::Sha256Digest& digest, std::string_view signature, std::string_view server_pub) {
  return unsea::VerifyP256SHA256Digest(std::span<const uint8_t>(digest), signature, server_pub);
}

struct SigningIdentity::Keys {
  std::string serverPub;
  std::string serverPriv;
  std::string nodeId;
  // Copies of an identity share one Keys, so the private text is wiped when the last copy goes.
  // OPENSSL_cleanse is used since a plain memset before the free may be optimized away.
  ~Keys() { OPENSSL_cleanse(serverPriv.data(), serverPriv.size()); }
};

Result<SigningIdentity> SigningIdentity::Create(std::string_view server_pub, std::string_view server_priv) {
  std::string canonical = QEL_TRY(unsea::CanonicalPublicKey(server_pub));
  QEL_CHECK(unsea::ValidateSigningKeyPair(canonical, server_priv));
  std::string node_id = QEL_TRY(NodeIDFromServerPub(canonical));
  auto keys = std::make_shared<Keys>();
  keys->serverPub = std::move(canonical);
  // Trimmed here so that SignDigest later gets the bare key text.
  keys->serverPriv = std::string(base::TrimSpace(server_priv));
  keys->nodeId = std::move(node_id);
  SigningIdentity id;
  id.keys_ = std::move(keys);
  return id;
}

namespace {
// The accessors return references, so an identity without keys needs a lasting string to refer to.
const std::string kNoText;
}  // namespace

const std::string& SigningIdentity::ServerPub() const { return keys_ ? keys_->serverPub : kNoText; }
const std::string& SigningIdentity::NodeID() const { return keys_ ? keys_->nodeId : kNoText; }
bool SigningIdentity::CanSign() const { return keys_ && !keys_->serverPriv.empty(); }
const std::string& SigningIdentity::PrivateKey() const { return keys_ ? keys_->serverPriv : kNoText; }

// ---- strict decoders ----

Result<std::vector<uint8_t>> DecodeCanonicalBase64URL(std::string_view text, int64_t want) {
  if (text.empty() || base::TrimSpace(text) != text || text.find('=') != std::string_view::npos) {
    return Fail(ErrBase64URLNotNormalized);
  }
  // The formula rounds want * 8 / 6 up: 32 bytes need 261 / 6 = 43 characters, 64 bytes 517 / 6 =
  // 86.
  if (want >= 0) {
    // Beyond 2^50 bytes no text can have the length; avoids overflow.
    if (want > (int64_t{1} << 50) || text.size() != static_cast<size_t>((want * 8 + 5) / 6)) {
      return Fail(ErrBase64URLLength);
    }
  }
  if (text.size() > kMaxBase64URLTextLength) return Fail(ErrBase64URLTooLong);
  auto decoded = base::Base64URLDecode(text);
  // A CR in place of one of 43 characters passes the length test but leaves 42 for the decoder,
  // which make 31 bytes, so the size is compared again.
  if (!decoded || (want >= 0 && decoded->size() != static_cast<size_t>(want))) return Fail(ErrBase64URLInvalid);
  // The decoder skips CR and LF and ignores spare low bits; only the
  // re-encoding tells the canonical text.
  if (base::Base64URLEncode(*decoded) != text) return Fail(ErrBase64URLNotCanonical);
  return std::move(*decoded);
}

Status ValidateCompactP256Signature(std::string_view signature) {
  // Asking for 64 bytes keeps both 32-byte halves below in bounds.
  std::vector<uint8_t> raw = QEL_TRY(DecodeCanonicalBase64URL(signature, 64));
  const uint8_t* r = raw.data();
  const uint8_t* s = raw.data() + 32;
  // Whenever (r, s) verifies, (r, n - s) does too; capping s at half the order leaves one accepted
  // form. The bound itself is allowed for s, while r must stay below n.
  if (IsZero(r) || Compare(r, kP256Order) >= 0 || IsZero(s) || Compare(s, kP256HalfOrder) > 0) {
    return Fail(ErrSignatureScalar);
  }
  return Ok();
}

// ---- fixed text patterns ----

bool IsRelayProtocolID(std::string_view text) {
  // Splits at the first slash; a second one, as in "a/1/2", lands in the version and fails Digit.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view name = text.substr(0, slash);
  std::string_view version = text.substr(slash + 1);
  auto name_first = [](char c) { return Lower(c) || Digit(c); };
  auto version_first = [](char c) { return c >= '1' && c <= '9'; };
  // Passing the full size as the maximum sets no upper limit, since the rest is one shorter.
  return Shape(name, name_first, CodeChar, 0, name.size()) && Shape(version, version_first, Digit, 0, version.size());
}

bool IsCatalogSourceLabel(std::string_view text) {
  return Shape(
      text, Alnum, [](char c) { return Alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; }, 0, 127);
}

bool IsCatalogInstanceID(std::string_view text) {
  auto hex = [](char c) { return Digit(c) || (c >= 'a' && c <= 'f'); };
  // One first character plus exactly 31 more makes 32.
  return Shape(text, hex, hex, 31, 31);
}

bool IsDestinationTargetType(std::string_view text) { return Shape(text, Lower, CodeChar, 0, 63); }
bool IsDHTReplicationWorkerID(std::string_view text) { return Shape(text, IdChar, IdChar, 0, 127); }
bool IsEnvelopeMessageID(std::string_view text) { return Shape(text, IdChar, IdChar, 0, 127); }
bool IsOutboxTargetType(std::string_view text) { return Shape(text, Lower, CodeChar, 0, 63); }
bool IsOutboxWorkerID(std::string_view text) { return Shape(text, IdChar, IdChar, 0, 127); }
bool IsFailureCode(std::string_view text) { return Shape(text, Lower, CodeChar, 0, 127); }
bool IsOutboxDeliveryErrorCode(std::string_view text) { return Shape(text, Lower, CodeChar, 0, 127); }
bool IsSignedRequestMethod(std::string_view text) { return Shape(text, Upper, Upper, 2, 15); }

}  // namespace qel::unsea
