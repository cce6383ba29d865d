#pragma once

// The layer every signed or hashed mesh and group record rests on: the
// canonical JSON of a value, SHA-256 digests of it under a domain string,
// their hex form (record hash, record id, content id, ETag), this relay's
// signing identity and node id, P-256 signatures over digests, the strict
// wire decoder, strict unpadded base64url and the fixed text patterns.
//
// Everything here is a pure function of its arguments (Sign draws a fresh
// nonce) and safe from any number of threads.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"

namespace qel::unsea {

inline constexpr base::ErrorCode ErrDomainNotNormalized{"signature domain must be non-empty and already normalized"};
inline constexpr base::ErrorCode ErrDomainNotPrintable{"signature domain must contain printable ASCII only"};
inline constexpr base::ErrorCode ErrNodeIDMismatch{"nodeId does not match serverPub"};
inline constexpr base::ErrorCode ErrNoPrivateKey{"signing identity has no private key"};
inline constexpr base::ErrorCode ErrBase64URLNotNormalized{
    "base64url value must be non-empty, unpadded, and normalized"};
inline constexpr base::ErrorCode ErrBase64URLLength{"base64url encoded length is invalid"};
inline constexpr base::ErrorCode ErrBase64URLTooLong{"base64url value exceeds its encoded length limit"};
inline constexpr base::ErrorCode ErrBase64URLInvalid{"base64url value is invalid"};
inline constexpr base::ErrorCode ErrBase64URLNotCanonical{"base64url value is not canonical"};
inline constexpr base::ErrorCode ErrSignatureScalar{"P-256 signature scalar is out of range or high-S"};

// Largest magnitude of an integer in canonical JSON (2^53 - 1).
inline constexpr int64_t kMaxSafeJSONInteger = 9007199254740991;
// Longest text decodeCanonicalBase64URL accepts.
inline constexpr size_t kMaxBase64URLTextLength = 786432;

// ---- canonical JSON and digests ----

// Steps 2 and 3 of Canonicalize on JSON text the encoder produced: exactly
// one value whose numbers are all integers within +-(2^53 - 1), then
// RFC 8785 (on failure "canonicalize JSON: <cause>").
base::Result<std::string> CanonicalizeEncodedJSON(std::string_view encoded);

// The canonical JSON of any bound value (record, map, list, text, integer,
// boolean, RawJSON). An absent list (null) and an empty one ([]) differ.
template <class T>
base::Result<std::string> Canonicalize(const T& value) {
  std::string encoded = QEL_TRY(base::EncodeJSON(value));
  return CanonicalizeEncodedJSON(encoded);
}

// Refuses an empty domain, one with surrounding white space, and any
// character outside 0x21..0x7E.
base::Status ValidateDomain(std::string_view domain);

// Exactly one value (ensureJSONEOF) whose numbers are all plain integers
// within +-(2^53 - 1).
base::Status ValidateIntegerOnlyJSON(std::string_view text);

// SHA-256 over the domain, one zero byte and the canonical bytes.
base::Result<base::Sha256Digest> SigningDigestOfCanonical(std::string_view domain, std::string_view canonical);

template <class T>
base::Result<base::Sha256Digest> SigningDigest(std::string_view domain, const T& value) {
  QEL_CHECK(ValidateDomain(domain));
  std::string canonical = QEL_TRY(Canonicalize(value));
  return SigningDigestOfCanonical(domain, canonical);
}

// The digest as 64 lowercase hex characters: record hash, record id,
// content id and ETag of the whole mesh and Group V2.
template <class T>
base::Result<std::string> DomainHashHex(std::string_view domain, const T& value) {
  base::Sha256Digest digest = QEL_TRY(SigningDigest(domain, value));
  return base::HexEncode(std::span<const uint8_t>(digest));
}

// ---- keys and signatures ----

// Lowercase hex SHA-256 of the canonical public key text. A parseable but
// non-canonical key gives the node id of its canonical form.
base::Result<std::string> NodeIDFromServerPub(std::string_view server_pub);

// The node id must equal NodeIDFromServerPub byte for byte.
base::Status ValidateNodeID(std::string_view node_id, std::string_view server_pub);

// Signature over a ready digest with the private key text.
base::Result<std::string> SignDigest(const base::Sha256Digest& digest, std::string_view server_priv);
bool VerifyDigest(const base::Sha256Digest& digest, std::string_view signature, std::string_view server_pub);

// This relay's signing key: immutable after creation, cheap to copy, safe
// to share. A default-constructed identity has no keys and cannot sign.
class SigningIdentity {
 public:
  SigningIdentity() = default;

  // The public key must parse (it is kept in canonical form) and belong to
  // the private key (kept trimmed).
  static base::Result<SigningIdentity> Create(std::string_view server_pub, std::string_view server_priv);

  const std::string& ServerPub() const;
  const std::string& NodeID() const;

  // ECDSA P-256 over SigningDigest(domain, value), low S, as 86 characters.
  template <class T>
  base::Result<std::string> Sign(std::string_view domain, const T& value) const {
    if (!CanSign()) return base::Fail(ErrNoPrivateKey);
    base::Sha256Digest digest = QEL_TRY(SigningDigest(domain, value));
    return SignDigest(digest, PrivateKey());
  }

 private:
  struct Keys;
  bool CanSign() const;
  const std::string& PrivateKey() const;

  std::shared_ptr<const Keys> keys_;
};

// True only when the value canonicalizes under a valid domain and the
// signature is canonical, low-S and valid for the canonical key text.
// Never says why.
template <class T>
bool VerifySignature(std::string_view domain, const T& value, std::string_view signature, std::string_view server_pub) {
  auto digest = SigningDigest(domain, value);
  if (!digest) return false;
  return VerifyDigest(*digest, signature, server_pub);
}

// ---- strict decoders ----

// The decoder of every mesh and group wire record (see base::DecodeJSONStrict):
// non-empty valid UTF-8 without a byte-order mark, at most 16 levels of
// nesting, no repeated key, one value, no unknown members, exact types.
template <class T>
base::Status DecodeStrictJSON(std::string_view body, T& target) {
  return base::DecodeJSONStrict(body, target);
}

// Unpadded base64url in canonical form only; want < 0 accepts any length.
base::Result<std::vector<uint8_t>> DecodeCanonicalBase64URL(std::string_view text, int64_t want);

// Form of a compact signature: 64 canonical bytes, 0 < r < n and
// 0 < s <= floor(n/2). Verifies nothing.
base::Status ValidateCompactP256Signature(std::string_view signature);

// ---- fixed text patterns ----
// Each must match the whole text; a trailing line feed never matches.

bool IsRelayProtocolID(std::string_view text);          // ^[a-z0-9][a-z0-9._-]*/[1-9][0-9]*$
bool IsCatalogSourceLabel(std::string_view text);       // ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
bool IsCatalogInstanceID(std::string_view text);        // ^[0-9a-f]{32}$
bool IsDestinationTargetType(std::string_view text);    // ^[a-z][a-z0-9._-]{0,63}$
bool IsDHTReplicationWorkerID(std::string_view text);   // ^[A-Za-z0-9._~:-]{1,128}$
bool IsEnvelopeMessageID(std::string_view text);        // same; also signed peer request ids
bool IsOutboxTargetType(std::string_view text);         // ^[a-z][a-z0-9._-]{0,63}$
bool IsOutboxWorkerID(std::string_view text);           // ^[A-Za-z0-9._~:-]{1,128}$
bool IsFailureCode(std::string_view text);              // ^[a-z][a-z0-9._-]{0,127}$ (DHT replication, outbox)
bool IsOutboxDeliveryErrorCode(std::string_view text);  // ^[a-z][a-z0-9._-]{0,127}$
bool IsSignedRequestMethod(std::string_view text);      // ^[A-Z]{3,16}$

}  // namespace qel::unsea
