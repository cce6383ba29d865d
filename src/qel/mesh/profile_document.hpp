#pragma once

// A user's signed public profile. Relays store, publish, query and resolve
// it by its content id: the hash of the whole signed document, signature
// included, so any change to any member gives another id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"

namespace qel::mesh {

inline constexpr std::string_view kProfileDocumentDomain = "qel:mesh:profile-document:v1";
inline constexpr std::string_view kProfileDocumentCIDDomain = "qel:mesh:profile-document-cid:v1";
inline constexpr size_t kMaxProfileDocumentBytes = 16384;
inline constexpr size_t kMaxProfileNameChars = 256;
inline constexpr size_t kMaxProfileLinkChars = 2048;
inline constexpr size_t kMaxProfileAvatarChars = 4096;

inline constexpr base::ErrorCode ErrProfileDocumentSignature{"invalid profile document signature"};
inline constexpr base::ErrorCode ErrProfileDocumentTooLarge{"profile document exceeds its encoded body limit"};
inline constexpr base::ErrorCode ErrProfileCIDFormat{"profileCid must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrProfileCIDMismatch{"profile document CID does not match its content"};

// The signed part: every member but the signature.
struct ProfileDocumentPayload {
  int64_t version = 0;
  std::string ownerPub;
  std::string encryptionPub;
  std::string name;
  std::string link;
  std::string avatar;
  int64_t updatedAt = 0;  // Unix ms
  bool operator==(const ProfileDocumentPayload&) const = default;
};
QEL_JSON(ProfileDocumentPayload, version, ownerPub, encryptionPub, name, link, avatar, updatedAt)

struct ProfileDocument : ProfileDocumentPayload {
  std::string signature;
  bool operator==(const ProfileDocument&) const = default;
};
QEL_JSON_EXTENDS(ProfileDocument, ProfileDocumentPayload, signature)

base::Status ValidateProfileDocument(const ProfileDocument& document);
// ValidateProfileDocument, then the content id.
base::Result<std::string> ProfileDocumentCID(const ProfileDocument& document);
// The given id may carry surrounding white space.
base::Status ValidateProfileDocumentCID(std::string_view cid, const ProfileDocument& document);

// Valid UTF-8 of at most limit code points.
base::Status ValidateProfileText(std::string_view text, std::string_view label, size_t limit);

}  // namespace qel::mesh
