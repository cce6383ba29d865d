/*
 * Decides whether a signed profile may be accepted and derives the content id it goes by. The
 * checks nest: comparing an id computes the document's own id, and computing that id first runs
 * the whole validation, so no id is handed out for an invalid document. The first failing check
 * returns its error, and the order of the checks thus decides which error a caller sees.
 */
#include "qel/mesh/profile_document.hpp"

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/config/env.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;

Status ValidateProfileText(std::string_view text, std::string_view label, size_t limit) {
  if (!base::IsValidUTF8(text)) return Failf("profile {} must be valid UTF-8", label);
  // Counting lead bytes is exact only on well-formed text, hence the UTF-8 check first. F0 9F 98
  // 80 is four bytes but adds one.
  size_t chars = 0;
  for (char c : text) {
    // Every byte but a continuation byte starts a code point.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  if (chars > limit) return Failf("profile {} exceeds {} characters", label, limit);
  return Ok();
}

Status ValidateProfileDocument(const ProfileDocument& d) {
  if (d.version != 1) return Fail(Error("unsupported profile document version"));
  if (!IsCanonicalPublicKey(d.ownerPub)) return Fail(Error("profile ownerPub must be a canonical P-256 public key"));
  if (!IsCanonicalPublicKey(d.encryptionPub)) {
    return Fail(Error("profile encryptionPub must be a canonical P-256 public key"));
  }
  QEL_CHECK(ValidateProfileText(d.name, "name", kMaxProfileNameChars));
  QEL_CHECK(ValidateProfileText(d.link, "link", kMaxProfileLinkChars));
  QEL_CHECK(ValidateProfileText(d.avatar, "avatar", kMaxProfileAvatarChars));
  if (d.updatedAt < 0 || d.updatedAt > unsea::kMaxSafeJSONInteger) {
    return Fail(Error("profile updatedAt must be a non-negative JSON-safe integer"));
  }
  // Viewed as its base, the document loses its signature, so verification covers just the signed
  // members.
  const ProfileDocumentPayload& payload = d;
  if (!unsea::VerifySignature(kProfileDocumentDomain, payload, d.signature, d.ownerPub)) {
    return Fail(ErrProfileDocumentSignature);
  }
  // The text limits do not imply this one: 4096 four-byte characters pass as an avatar yet fill
  // 16384 bytes alone.
  auto canonical = unsea::Canonicalize(d);
  if (!canonical) {
    return Fail(Error::Wrapped("canonicalize profile document: " + canonical.error().Text(), canonical.error()));
  }
  if (canonical->size() > kMaxProfileDocumentBytes) return Fail(ErrProfileDocumentTooLarge);
  return Ok();
}

Result<std::string> ProfileDocumentCID(const ProfileDocument& document) {
  QEL_CHECK(ValidateProfileDocument(document));
  return unsea::DomainHashHex(kProfileDocumentCIDDomain, document);
}

Status ValidateProfileDocumentCID(std::string_view cid, const ProfileDocument& document) {
  std::string_view trimmed = config::TrimSpace(cid);
  // Upper-case hex is refused, not folded, and a malformed id costs no signature check.
  if (!IsLowerHex64(trimmed)) return Fail(ErrProfileCIDFormat);
  std::string want = QEL_TRY(ProfileDocumentCID(document));
  if (trimmed != want) return Fail(ErrProfileCIDMismatch);
  return Ok();
}

}  // namespace qel::mesh
