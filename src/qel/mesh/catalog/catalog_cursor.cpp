/*
 * Turns catalog positions into signed text tokens and back. EncodePage and EncodeVersion check
 * their input, fill one common payload and pass it to Encode, which writes JSON and appends a MAC;
 * DecodePage and DecodeVersion go through decode, which verifies the MAC before it parses, and
 * then check that the token is of their own kind. All methods read one shared state that is fixed
 * at creation, and a codec without it refuses every operation. A change to the payload's rules has
 * to be made on both the encoding and the decoding side.
 */
#include "qel/mesh/catalog/catalog_cursor.hpp"

#include <limits>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/env.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

namespace {

constexpr std::string_view kKindPage = "page";
constexpr std::string_view kKindVersion = "version";

// An addition can overflow only when both operands have the same sign, so the sign of b alone
// tells which limit was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// (t + d) in Unix ms, saturating instead of overflowing the clock's range.
int64_t UnixMilliAfter(MeshTime t, std::chrono::nanoseconds d) {
  // The sum is formed in nanoseconds and saturates there, so the latest possible result is
  // 9223372036854 ms. Floor keeps times before 1970 rounding downwards too.
  int64_t tns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sum = SaturatingAdd(tns, d.count());
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::nanoseconds(sum)).count();
}

bool IsModeText(std::string_view mode) { return mode == kCatalogCursorModeFull || mode == kCatalogCursorModeDelta; }

}  // namespace

base::Result<std::vector<uint8_t>> DecodeCatalogTokenPart(std::string_view part, size_t maxBytes) {
  // Tested first so that padding gets its own error, which decode passes on even for the MAC part.
  if (part.find('=') != std::string_view::npos) return base::Fail(ErrCatalogTokenPadded);
  // Enough characters for maxBytes and no more; spares the decode of junk.
  if (part.size() > (maxBytes * 4 + 2) / 3) return base::Fail(ErrCatalogTokenBase64URL);
  // For a 32-byte MAC the limit above is (32 * 4 + 2) / 3 = 43 characters, exactly the unpadded
  // length of 32 bytes.
  auto bytes = base::Base64URLDecode(part);
  if (!bytes || bytes->size() > maxBytes) return base::Fail(ErrCatalogTokenBase64URL);
  // Re-encoding refuses line breaks and non-zero spare bits.
  if (base::Base64URLEncode(std::span<const uint8_t>(*bytes)) != part) return base::Fail(ErrCatalogTokenBase64URL);
  return std::move(*bytes);
}

base::Result<CatalogCursorCodec> CatalogCursorCodec::Create(std::string_view nodeID, std::string_view instanceID,
                                                            std::span<const uint8_t> secret,
                                                            std::chrono::nanoseconds pageTTL,
                                                            std::chrono::nanoseconds versionTTL) {
  // Every argument is checked before a key is derived, so a failure leaves no half-built codec
  // behind.
  QEL_CHECK(DecodeNodeID(nodeID));
  if (!unsea::IsCatalogInstanceID(instanceID)) return base::Fail(ErrCatalogCursorInstanceID);
  if (secret.size() < 16) return base::Fail(ErrCatalogCursorSecret);
  if (pageTTL < std::chrono::nanoseconds(1) || pageTTL > std::chrono::hours(1)) {
    return base::Fail(ErrCatalogCursorPageTTL);
  }
  if (versionTTL < std::chrono::hours(24) || versionTTL > std::chrono::hours(2160)) {
    return base::Fail(ErrCatalogCursorVersionTTL);
  }
  auto state = std::make_shared<State>();
  state->nodeID = std::string(nodeID);
  state->instanceID = std::string(instanceID);
  state->pageTTL = pageTTL;
  state->versionTTL = versionTTL;
  // HKDF under the cursor label: the hub's secret is the service private
  // key, which must never double as a MAC key.
  auto prk = base::HkdfSha256Extract({}, secret);
  auto okm = QEL_TRY(base::HkdfSha256Expand(prk, base::AsBytes(kCatalogCursorDomain), state->key.size()));
  std::copy(okm.begin(), okm.end(), state->key.begin());
  CatalogCursorCodec codec;
  // From here on the state is reachable only through a pointer to const; copies of the codec share
  // it.
  codec.state_ = std::move(state);
  return codec;
}

base::Result<std::string> CatalogCursorCodec::Encode(const catalogCursorToken& token) const {
  if (!state_) return base::Fail(ErrCatalogCursorCodecNil);
  std::string payload = QEL_TRY(base::EncodeJSON(token));
  // The largest payload, 4096 bytes, becomes 5462 characters, and with the dot and the 43
  // characters of the MAC the token has 5506. That is below the 8192 that decode accepts, so
  // raising the payload limit must keep this margin.
  if (payload.size() > kMaxCatalogCursorPayloadBytes) return base::Fail(ErrCatalogCursorPayloadTooLarge);
  // The MAC covers the JSON bytes, not their base64 text; decode recomputes it over the decoded
  // bytes.
  auto mac = base::HmacSha256(std::span<const uint8_t>(state_->key), base::AsBytes(payload));
  return base::Base64URLEncode(payload) + "." + base::Base64URLEncode(std::span<const uint8_t>(mac));
}

base::Result<catalogCursorToken> CatalogCursorCodec::decode(std::string_view text, MeshTime now) const {
  if (!state_) return base::Fail(ErrCatalogCursorCodecNil);
  // Surrounding white space is dropped before the length is measured; white space inside a part
  // still fails the base64url check.
  text = config::TrimSpace(text);
  if (text.empty() || text.size() > kMaxCatalogCursorTokenBytes) return base::Fail(ErrCatalogTokenLength);
  size_t dot = text.find('.');
  // Exactly one dot is allowed, since it alone separates payload and MAC.
  if (dot == std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos) {
    return base::Fail(ErrCatalogTokenEncoding);
  }
  std::string_view payloadText = text.substr(0, dot);
  std::string_view macText = text.substr(dot + 1);
  if (payloadText.empty() || macText.empty()) return base::Fail(ErrCatalogTokenEncoding);

  auto payload = QEL_TRY(DecodeCatalogTokenPart(payloadText, kMaxCatalogCursorPayloadBytes));
  // The error is kept here instead of returned at once, because all but one of the possible errors
  // are renamed below.
  auto mac = DecodeCatalogTokenPart(macText, base::kSha256Size);
  // Padding is named as such on either part; any other flaw of the MAC part
  // reads as a bad signature.
  if (!mac && base::Is(mac.error(), ErrCatalogTokenPadded)) return base::Fail(mac.error());
  if (!mac || mac->size() != base::kSha256Size) return base::Fail(ErrCatalogTokenSignature);
  auto want = base::HmacSha256(std::span<const uint8_t>(state_->key), std::span<const uint8_t>(payload));
  // The comparison takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guessed MAC was right.
  if (!base::ConstantTimeEqual(std::span<const uint8_t>(want), std::span<const uint8_t>(*mac))) {
    return base::Fail(ErrCatalogTokenSignature);
  }

  catalogCursorToken token;
  std::string_view json(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Parsing waits until the MAC has matched, so the JSON reader sees only bytes sealed under this
  // key.
  if (!base::DecodeJSONStrict(json, token)) return base::Fail(ErrCatalogTokenPayload);
  // The key depends on the secret alone. A token issued before the catalog was recreated therefore
  // still has a valid MAC, and it is this comparison of ids that refuses it.
  if (token.version != 1 || token.nodeId != state_->nodeID || token.instanceId != state_->instanceID) {
    return base::Fail(ErrCatalogTokenForeign);
  }
  // Equal generations are allowed: a delta from 7 to 7 is valid, one from 8 to 7 is not.
  if (token.snapshotGeneration < 0 || token.sinceGeneration < 0 || token.snapshotGeneration < token.sinceGeneration) {
    return base::Fail(ErrCatalogTokenGeneration);
  }
  if (token.snapshotAt <= 0 || token.expiresAt <= token.snapshotAt) return base::Fail(ErrCatalogTokenLifetime);
  if (!token.afterNodeId.empty()) QEL_CHECK(DecodeNodeID(token.afterNodeId));
  // The expiry is exclusive: a token with expiresAt 1000 is good at 999 ms and refused at 1000 ms.
  // It is tested last, so a malformed token is reported as such even when it is also old.
  if (UnixMilli(MeshNowOr(now)) >= token.expiresAt) return base::Fail(ErrCatalogTokenExpired);
  return token;
}

base::Result<std::string> CatalogCursorCodec::EncodePage(const CatalogPageCursor& cursor) const {
  if (!state_) return base::Fail(ErrCatalogCursorCodecNil);
  if (!IsModeText(cursor.mode)) return base::Fail(ErrCatalogCursorMode);
  if (cursor.snapshotGeneration < 0 || cursor.sinceGeneration < 0 ||
      cursor.snapshotGeneration < cursor.sinceGeneration) {
    return base::Fail(ErrCatalogCursorGeneration);
  }
  if (cursor.snapshotAt <= 0) return base::Fail(ErrCatalogCursorSnapshotTime);
  if (!cursor.afterNodeID.empty()) QEL_CHECK(DecodeNodeID(cursor.afterNodeID));
  // A full walk has no base generation. DecodePage applies the same rule to what it reads.
  if (cursor.mode == kCatalogCursorModeFull && cursor.sinceGeneration != 0) {
    return base::Fail(ErrCatalogCursorFullWithBase);
  }
  catalogCursorToken token;
  token.version = 1;
  token.kind = std::string(kKindPage);
  token.mode = cursor.mode;
  token.nodeId = state_->nodeID;
  token.instanceId = state_->instanceID;
  token.snapshotGeneration = cursor.snapshotGeneration;
  token.sinceGeneration = cursor.sinceGeneration;
  token.snapshotAt = cursor.snapshotAt;
  token.afterNodeId = cursor.afterNodeID;
  // Counted from the snapshot time, so every page of one walk expires
  // together.
  token.expiresAt =
      SaturatingAdd(cursor.snapshotAt, std::chrono::duration_cast<std::chrono::milliseconds>(state_->pageTTL).count());
  return Encode(token);
}

base::Result<CatalogPageCursor> CatalogCursorCodec::DecodePage(std::string_view text, MeshTime now) const {
  catalogCursorToken token = QEL_TRY(decode(text, now));
  // Page and version tokens share key and payload type, so a version token gets through decode and
  // is turned away only here.
  if (token.kind != kKindPage || !IsModeText(token.mode)) return base::Fail(ErrCatalogTokenNotPage);
  if (token.mode == kCatalogCursorModeFull && token.sinceGeneration != 0) {
    return base::Fail(ErrCatalogTokenFullWithBase);
  }
  return CatalogPageCursor{token.mode, token.snapshotGeneration, token.sinceGeneration, token.snapshotAt,
                           token.afterNodeId};
}

base::Result<std::string> CatalogCursorCodec::EncodeVersion(int64_t generation, MeshTime snapshotTime) const {
  if (!state_) return base::Fail(ErrCatalogCursorCodecNil);
  if (generation < 0) return base::Fail(ErrCatalogGenerationNegative);
  // A default-constructed time counts as missing.
  if (snapshotTime == MeshTime{}) return base::Fail(ErrCatalogSnapshotTimeRequired);
  catalogCursorToken token;
  token.version = 1;
  token.kind = std::string(kKindVersion);
  token.nodeId = state_->nodeID;
  token.instanceId = state_->instanceID;
  token.snapshotGeneration = generation;
  token.snapshotAt = UnixMilli(snapshotTime);
  // The lifetime runs from the snapshot, not from the moment of encoding; with a TTL of 35 days
  // expiresAt is snapshotAt plus 3024000000 ms.
  token.expiresAt = UnixMilliAfter(snapshotTime, state_->versionTTL);
  return Encode(token);
}

base::Result<int64_t> CatalogCursorCodec::DecodeVersion(std::string_view text, MeshTime now) const {
  catalogCursorToken token = QEL_TRY(decode(text, now));
  // EncodeVersion leaves mode, base generation and node id unset, so a value in one of them means
  // the token is not one of its own.
  if (token.kind != kKindVersion || !token.mode.empty() || token.sinceGeneration != 0 || !token.afterNodeId.empty()) {
    return base::Fail(ErrCatalogTokenNotVersion);
  }
  return token.snapshotGeneration;
}

}  // namespace qel::mesh
