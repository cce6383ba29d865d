/*
 * Decodes, hashes, validates and forwards signed mesh envelopes. A body is size-checked and
 * strictly decoded; validation then goes from simple field checks to the content hash and
 * signatures, and after that to the transit part. Hash and sender signature leave transit out, so
 * a relay can advance it at each hop without touching the sender's signature. The recheck
 * functions repeat version, kind, expiry and, for whole envelopes, transit checks, but no
 * cryptography.
 */
#include "qel/mesh/envelope.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "qel/base/clock.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/env.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr int64_t kDefaultSkewMs = 5 * 60 * 1000;
// int64_t{30} makes the whole product 64-bit: 2,592,000,000 would not fit a 32-bit int.
constexpr int64_t kDefaultRetentionMs = int64_t{30} * 24 * 60 * 60 * 1000;
// Two base64url characters are the fewest that can encode a byte.
constexpr size_t kMinCiphertextChars = 2;
// 22 unpadded characters carry 132 bits, the shortest text that holds 16 bytes.
constexpr size_t kMinPreviewCiphertextChars = 22;
constexpr size_t kMaxPreviewCiphertextChars = 4096;

// Fractions are dropped, so 1.9 ms becomes 1 and a duration below a millisecond becomes 0.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Sums that saturate instead of overflowing: every bound compared against
// lies far inside int64, so a clamped sum decides the same way.
int64_t AddClamped(int64_t a, int64_t b) {
  int64_t out = 0;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

// ---- shared by the mesh records ----

MeshTime MeshNowOr(MeshTime t) {
  // The zero time stands for "now". A given time is cut to whole milliseconds, the unit of the
  // envelope's own timestamps.
  if (t == MeshTime{}) return FromUnixMilli(base::DefaultClock()->NowMillis());
  return FromUnixMilli(UnixMilli(t));
}

// Lowercases code point by code point, not just ASCII. Validators compare the result with the
// input to detect text that is not already trimmed and lowercase.
std::string TrimLower(std::string_view text) {
  std::string_view s = config::TrimSpace(text);
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that does not start valid UTF-8 becomes U+FFFD and only that byte is consumed, so the
    // loop always advances. The bytes FF 41 become EF BF BD 61, and malformed text therefore never
    // equals its own result.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    } else {
      cp = utf8proc_tolower(cp);
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    i += static_cast<size_t>(n);
  }
  return out;
}

bool IsLowerHex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A key that parses but is spelled differently from its canonical form is refused, so accepted
// keys can be compared as plain strings.
bool IsCanonicalPublicKey(std::string_view text) {
  auto canonical = unsea::CanonicalPublicKey(text);
  return canonical && *canonical == text;
}

// ---- kinds ----

namespace {
// Both directions read this table, so a new kind needs one row. Without it, encoding gives an
// empty string and validation rejects the kind.
constexpr std::pair<MeshEnvelopeKind, std::string_view> kKinds[] = {
    {MeshEnvelopeKind::kDM, "dm"},
    {MeshEnvelopeKind::kDMAckHint, "dm_ack_hint"},
    {MeshEnvelopeKind::kFriendRequest, "friend_request"},
    {MeshEnvelopeKind::kFriendCancel, "friend_cancel"},
    {MeshEnvelopeKind::kFriendReject, "friend_reject"},
    {MeshEnvelopeKind::kFriendReceipt, "friend_receipt"},
};
}  // namespace

std::string_view MeshEnvelopeKindToWire(MeshEnvelopeKind kind) {
  for (const auto& [k, wire] : kKinds) {
    if (k == kind) return wire;
  }
  return "";
}

std::optional<MeshEnvelopeKind> MeshEnvelopeKindFromWire(std::string_view text) {
  for (const auto& [k, wire] : kKinds) {
    if (wire == text) return k;
  }
  return std::nullopt;
}

// ---- projections ----

meshEnvelopeSigningProjection MeshEnvelopeSigningProjectionOf(const MeshEnvelopeContent& c) {
  // envelopeId and senderSignature are left out because they are computed from this value and
  // cannot cover themselves. Adding, dropping or reordering fields here would change the signed
  // data and break existing ids and signatures.
  return meshEnvelopeSigningProjection{c.version,   c.kind,      c.fromPub, c.toPub,           c.createdAt,
                                       c.expiresAt, c.messageId, c.payload, c.encryptedPreview};
}

meshCiphertextSignatureDocument MeshCiphertextSignatureDocumentOf(const MeshEnvelopeContent& c) {
  // Ties the ciphertext to both keys, the iv and the payload's own sender, timestamp and
  // messageId. The envelope's kind and lifetime are not part of it. The leading 1 is signed as
  // well.
  return meshCiphertextSignatureDocument{1,
                                         c.fromPub,
                                         c.toPub,
                                         c.payload.ciphertext,
                                         c.payload.iv,
                                         c.payload.sender,
                                         c.payload.timestamp,
                                         c.payload.messageId};
}

// ---- decoding and ids ----

namespace {
template <class T>
Result<T> DecodeBody(std::string_view body, std::string_view what) {
  if (body.empty()) return Fail(Error(std::string(what) + " body is empty"));
  // Tested before parsing, so an oversized body costs no decoding work.
  if (body.size() > kMaxMeshEnvelopeBodyBytes) {
    return Fail(Error(std::string(what) + " exceeds its encoded body limit"));
  }
  T out;
  auto st = unsea::DecodeStrictJSON(body, out);
  if (!st) return Fail(st.error().Wrap("decode " + std::string(what)));
  return out;
}
}  // namespace

Result<MeshEnvelope> DecodeMeshEnvelope(std::string_view body) {
  return DecodeBody<MeshEnvelope>(body, "mesh envelope");
}

Result<MeshEnvelopeContent> DecodeMeshEnvelopeContent(std::string_view body) {
  return DecodeBody<MeshEnvelopeContent>(body, "mesh envelope content");
}

Result<std::string> MeshEnvelopeContentRecordHash(const MeshEnvelopeContent& content) {
  return unsea::DomainHashHex(kMeshEnvelopeDomain, MeshEnvelopeSigningProjectionOf(content));
}

Result<std::string> MeshEnvelopeRecordHash(const MeshEnvelope& envelope) {
  // The envelope is passed on as its content, so transit does not enter the hash and the id stays
  // the same from hop to hop.
  return MeshEnvelopeContentRecordHash(envelope);
}

// ---- validation ----

Status ValidateMeshEnvelopeTimes(int64_t nowMs, int64_t skewMs, int64_t retentionMs, const MeshEnvelopeContent& c) {
  // This has to come first: with both values non-negative and bounded, the subtraction below
  // cannot overflow.
  if (c.createdAt < 0 || c.createdAt > unsea::kMaxSafeJSONInteger || c.expiresAt < 0 ||
      c.expiresAt > unsea::kMaxSafeJSONInteger) {
    return Fail(Error("mesh envelope timestamps exceed the JSON safe integer range"));
  }
  if (c.expiresAt <= c.createdAt) return Fail(Error("mesh envelope expiresAt must be later than createdAt"));
  if (c.expiresAt - c.createdAt > retentionMs) {
    return Fail(Error("mesh envelope lifetime exceeds the configured retention limit"));
  }
  // With now = 1,000,000 and a skew of 300,000, a createdAt of 1,300,000 passes and 1,300,001
  // fails.
  if (c.createdAt > AddClamped(nowMs, skewMs)) return Fail(Error("mesh envelope was created too far in the future"));
  // Expiry gets no skew allowance, and expiresAt equal to now is already expired. Being the last
  // test, this error means the other time rules held.
  if (c.expiresAt <= nowMs) return Fail(ErrMeshEnvelopeExpired);
  return Ok();
}

Status ValidateMeshEncryptedPayload(int64_t nowMs, int64_t skewMs, const MeshEnvelopeContent& c) {
  const MeshEncryptedPayload& p = c.payload;
  // The length limit comes before decoding, so overlong text is not decoded at all.
  if (p.ciphertext.size() < kMinCiphertextChars || p.ciphertext.size() > unsea::kMaxBase64URLTextLength) {
    return Fail(Error("mesh envelope ciphertext length is invalid"));
  }
  if (!unsea::DecodeCanonicalBase64URL(p.ciphertext, -1)) {
    return Fail(Error("mesh envelope ciphertext must be canonical unpadded base64url"));
  }
  // 12 demands an exact decoded length, which makes the iv 16 characters long; the ciphertext call
  // above passes -1 and relies on the length limits instead.
  if (!unsea::DecodeCanonicalBase64URL(p.iv, 12))
    return Fail(Error("mesh envelope iv must be canonical 12-byte base64url"));
  if (!IsCanonicalPublicKey(p.sender)) {
    return Fail(Error("mesh envelope payload sender must be a canonical P-256 public key"));
  }
  // An earlier timestamp than createdAt is fine: sealing precedes wrapping.
  if (p.timestamp < 0 || p.timestamp > unsea::kMaxSafeJSONInteger || p.timestamp > AddClamped(nowMs, skewMs) ||
      p.timestamp > AddClamped(c.createdAt, skewMs)) {
    return Fail(Error("mesh envelope payload timestamp is invalid"));
  }
  // The id appears both inside and outside the payload; requiring equality keeps a payload from
  // being wrapped under another message's id.
  if (p.messageId != c.messageId)
    return Fail(Error("mesh envelope payload messageId does not match the outer messageId"));
  if (p.sigAlg != "p256-sha256" && p.sigAlg != "p256-sha256-ciphertext-v1") {
    return Fail(Error("mesh envelope payload signature algorithm is unsupported"));
  }
  // Looks only at the form of the signature. ValidateMeshEnvelopeContent verifies it against the
  // key when the algorithm is the ciphertext one.
  auto sig = unsea::ValidateCompactP256Signature(p.signature);
  if (!sig)
    return Fail(Error::Wrapped("mesh envelope payload signature is invalid: " + sig.error().Text(), sig.error()));
  return Ok();
}

// Follows the payload's pattern of length, canonical encoding, iv and sender key, but with tighter
// length limits and no signature of its own; the sender signature covers the preview through the
// signing projection.
Status ValidateMeshEncryptedPreview(const MeshEncryptedPreview& preview) {
  if (preview.version != 1) return Fail(Error("encrypted notification preview version is unsupported"));
  if (preview.ciphertext.size() < kMinPreviewCiphertextChars ||
      preview.ciphertext.size() > kMaxPreviewCiphertextChars) {
    return Fail(Error("encrypted notification preview ciphertext length is invalid"));
  }
  if (!unsea::DecodeCanonicalBase64URL(preview.ciphertext, -1)) {
    return Fail(Error("encrypted notification preview ciphertext is invalid"));
  }
  if (!unsea::DecodeCanonicalBase64URL(preview.iv, 12))
    return Fail(Error("encrypted notification preview iv is invalid"));
  if (!IsCanonicalPublicKey(preview.sender)) return Fail(Error("encrypted notification preview sender is invalid"));
  return Ok();
}

// Checks run from cheap to costly, so malformed input is turned away before any hashing or
// signature work. The hop limit plays no part here, as it concerns transit alone.
Status ValidateMeshEnvelopeContent(MeshTime now, std::chrono::nanoseconds skew, std::chrono::nanoseconds retention,
                                   int64_t /*hopLimit*/, const MeshEnvelopeContent& c) {
  int64_t nowMs = UnixMilli(MeshNowOr(now));
  // Zero or negative selects the default. The test is on nanoseconds, so a skew of 500 µs is not
  // replaced by the default but becomes 0 ms.
  int64_t skewMs = skew.count() > 0 ? WholeMillis(skew) : kDefaultSkewMs;
  int64_t retentionMs = retention.count() > 0 ? WholeMillis(retention) : kDefaultRetentionMs;

  if (c.version != 1) return Fail(Error("unsupported mesh envelope version"));
  if (!MeshEnvelopeKindFromWire(c.kind)) return Fail(Error("unsupported mesh envelope kind"));
  if (!IsCanonicalPublicKey(c.fromPub))
    return Fail(Error("mesh envelope fromPub must be a canonical P-256 public key"));
  if (!IsCanonicalPublicKey(c.toPub)) return Fail(Error("mesh envelope toPub must be a canonical P-256 public key"));
  QEL_CHECK(ValidateMeshEnvelopeTimes(nowMs, skewMs, retentionMs, c));
  if (!unsea::IsEnvelopeMessageID(c.messageId)) return Fail(Error("mesh envelope messageId is invalid"));
  QEL_CHECK(ValidateMeshEncryptedPayload(nowMs, skewMs, c));
  if (c.encryptedPreview) {
    if (c.kind != "dm") return Fail(Error("encrypted notification preview is only valid for dm envelopes"));
    QEL_CHECK(ValidateMeshEncryptedPreview(*c.encryptedPreview));
  }
  // The id is recomputed from the content and the claimed one is only compared with it, so
  // changing a signed field shows up as an id mismatch before the signature is tried.
  std::string id = QEL_TRY(MeshEnvelopeContentRecordHash(c));
  if (id != c.envelopeId) return Fail(ErrMeshEnvelopeIDMismatch);
  if (!unsea::VerifySignature(kMeshEnvelopeDomain, MeshEnvelopeSigningProjectionOf(c), c.senderSignature, c.fromPub)) {
    return Fail(ErrMeshEnvelopeSenderSignature);
  }
  // Under plain "p256-sha256" only the form of the payload signature is
  // checked (above); the recipient verifies it end to end.
  if (c.payload.sigAlg == "p256-sha256-ciphertext-v1" &&
      !unsea::VerifySignature(kMeshCiphertextDomain, MeshCiphertextSignatureDocumentOf(c), c.payload.signature,
                              c.fromPub)) {
    return Fail(ErrMeshCiphertextSignature);
  }
  // Measures the content as it would be encoded again, so the limit also holds for content that
  // was built in memory and never went through DecodeBody.
  std::string encoded = QEL_TRY(base::EncodeJSON(c));
  if (encoded.size() > kMaxMeshEnvelopeBodyBytes) return Fail(ErrMeshEnvelopeContentTooLarge);
  return Ok();
}

Status ValidateMeshEnvelopeTransit(std::string_view targetNodeId, uint64_t routeEpoch, int64_t hopLimit,
                                   int64_t remainingHops, const std::vector<std::string>& visited, int64_t maxHops) {
  // Tested ahead of the hex check so that uppercase letters or surrounding spaces get an error of
  // their own.
  if (TrimLower(targetNodeId) != targetNodeId) {
    return Fail(Error("mesh envelope targetNodeId must be canonical lowercase SHA-256 hex"));
  }
  if (!IsLowerHex64(targetNodeId)) return Fail(Error("mesh envelope targetNodeId must be lowercase SHA-256 hex"));
  if (routeEpoch == 0 || routeEpoch > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) {
    return Fail(Error("mesh envelope routeEpoch must be a positive JSON-safe integer"));
  }
  if (hopLimit < 1 || hopLimit > maxHops) return Fail(Error("mesh envelope hopLimit exceeds the negotiated limit"));
  if (remainingHops < 0 || remainingHops > hopLimit) {
    return Fail(Error("mesh envelope remainingHops exceeds the negotiated limit"));
  }
  auto count = static_cast<int64_t>(visited.size());
  // Keeps the list short before the duplicate search below, which compares each entry with all
  // earlier ones.
  if (count > kMaxMeshEnvelopeHops || count > hopLimit)
    return Fail(Error("mesh envelope visited list exceeds its limit"));
  // Each hop moves one unit from remainingHops to the visited list, so the sum stays equal to
  // hopLimit. With a hopLimit of 4 and one visited node, 3 must remain.
  if (hopLimit != remainingHops + count) return Fail(Error("mesh envelope hop budget does not match its visited path"));
  for (size_t i = 0; i < visited.size(); ++i) {
    const std::string& v = visited[i];
    if (TrimLower(v) != v) return Fail(Error("mesh envelope visited nodeId must be canonical lowercase SHA-256 hex"));
    if (!IsLowerHex64(v)) return Fail(Error("mesh envelope visited nodeId must be lowercase SHA-256 hex"));
    // Searches only the entries before i, so an entry is not matched with itself.
    if (std::find(visited.begin(), visited.begin() + static_cast<std::ptrdiff_t>(i), v) !=
        visited.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Fail(Error("mesh envelope visited list contains a duplicate nodeId"));
    }
  }
  return Ok();
}

Status ValidateMeshEnvelope(MeshTime now, std::chrono::nanoseconds skew, std::chrono::nanoseconds retention,
                            int64_t hopLimit, const MeshEnvelope& envelope) {
  QEL_CHECK(ValidateMeshEnvelopeContent(now, skew, retention, hopLimit, envelope));
  // A limit outside 1..kMaxMeshEnvelopeHops, such as 0, falls back to the maximum and is not an
  // error.
  int64_t maxHops = hopLimit >= 1 && hopLimit <= kMaxMeshEnvelopeHops ? hopLimit : kMaxMeshEnvelopeHops;
  const MeshEnvelopeTransit& t = envelope.transit;
  QEL_CHECK(ValidateMeshEnvelopeTransit(t.targetNodeId, t.routeEpoch, t.hopLimit, t.remainingHops, t.visited, maxHops));
  // Content and transit together must fit the same limit, so an envelope can fail here although
  // its content passed alone.
  std::string encoded = QEL_TRY(base::EncodeJSON(envelope));
  if (encoded.size() > kMaxMeshEnvelopeBodyBytes) return Fail(ErrMeshEnvelopeTooLarge);
  return Ok();
}

// Meant for content that has passed full validation before: neither the id nor a signature is
// looked at, so this alone does not show that the content is genuine.
Status RecheckMeshEnvelopeContent(MeshTime now, const MeshEnvelopeContent& c) {
  if (c.version != 1) return Fail(Error("unsupported mesh envelope version"));
  if (!MeshEnvelopeKindFromWire(c.kind)) return Fail(Error("unsupported mesh envelope kind"));
  if (c.expiresAt <= UnixMilli(MeshNowOr(now))) return Fail(ErrMeshEnvelopeExpired);
  return Ok();
}

Status RecheckMeshEnvelope(MeshTime now, int64_t hopLimit, const MeshEnvelope& envelope) {
  QEL_CHECK(RecheckMeshEnvelopeContent(now, envelope));
  int64_t maxHops = hopLimit >= 1 && hopLimit <= kMaxMeshEnvelopeHops ? hopLimit : kMaxMeshEnvelopeHops;
  const MeshEnvelopeTransit& t = envelope.transit;
  // Transit is checked in full again, since it changes at each hop and no signature checked here
  // covers it.
  return ValidateMeshEnvelopeTransit(t.targetNodeId, t.routeEpoch, t.hopLimit, t.remainingHops, t.visited, maxHops);
}

Result<MeshEnvelope> AdvanceMeshEnvelopeTransit(const MeshEnvelope& envelope, std::string_view currentNodeID) {
  // The relay's own id is normalised, whereas ids inside the envelope must already be canonical.
  std::string current = TrimLower(currentNodeID);
  if (!IsLowerHex64(current)) return Fail(Error("current relay nodeId must be lowercase SHA-256 hex"));
  const MeshEnvelopeTransit& t = envelope.transit;
  // Checks the incoming state against the protocol maximum, so the step below starts from a
  // balanced hop budget.
  QEL_CHECK(ValidateMeshEnvelopeTransit(t.targetNodeId, t.routeEpoch, t.hopLimit, t.remainingHops, t.visited,
                                        kMaxMeshEnvelopeHops));
  if (t.remainingHops < 1) return Fail(ErrMeshEnvelopeHopsExhausted);
  // A relay that already appears in the path refuses the envelope, which also keeps the visited
  // list free of duplicates.
  if (std::find(t.visited.begin(), t.visited.end(), current) != t.visited.end()) return Fail(ErrMeshEnvelopeLoop);
  // Works on a copy, so the caller's envelope is unchanged whether this succeeds or fails.
  MeshEnvelope out = envelope;
  out.transit.visited.push_back(std::move(current));
  // Has to go together with the push above to keep the budget balanced: hopLimit 3 with 1 visited
  // and 2 remaining becomes 2 visited and 1 remaining.
  out.transit.remainingHops -= 1;
  return out;
}

}  // namespace qel::mesh
