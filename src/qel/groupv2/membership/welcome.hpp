#pragma once

// The Welcome envelope: an MLS Welcome for one device that a join added,
// unsigned and bound by hashes to the accepted control record that added
// the device, to the MLS epoch and state head that record produced, to the
// key package it consumes and to its own bytes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr int64_t kMaxWelcomeBytes = 4'194'304;
inline constexpr size_t kMaxWelcomeEnvelopeBytes = 6'291'456;
inline constexpr int64_t kMaxWelcomeLifetimeMs = 2'592'000'000;  // 30 days

inline constexpr base::ErrorCode ErrWelcomeEnvelopeRequired{"group Welcome envelope required"};
// "invalid group Welcome groupId: <the group id check's error>"
inline constexpr base::ErrorCode ErrWelcomeGroupID{"invalid group Welcome groupId"};
inline constexpr base::ErrorCode ErrWelcomeRecipientPub{"invalid group Welcome recipientPub"};
inline constexpr base::ErrorCode ErrWelcomeKeyPackageRef{"group Welcome keyPackageRef must be canonical base64url"};
// "group Welcome <JSON key> must be lowercase SHA-256 hex"
inline constexpr base::ErrorCode ErrWelcomeFieldHash{"group Welcome %s must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrWelcomeMLSEpoch{"group Welcome MLS epoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrWelcomeBytesForm{"group Welcome bytes must be bounded canonical base64url"};
inline constexpr base::ErrorCode ErrWelcomeHashMismatch{"group Welcome hash does not match the decoded TLS bytes"};
inline constexpr base::ErrorCode ErrWelcomeNotCanonical{"group Welcome envelope is not canonically encoded"};
inline constexpr base::ErrorCode ErrWelcomeVersion{"unsupported group Welcome envelope version"};
// "invalid group Welcome lifetime: <the lifetime rule's error>"
inline constexpr base::ErrorCode ErrWelcomeLifetime{"invalid group Welcome lifetime"};
inline constexpr base::ErrorCode ErrWelcomeLifetimeTooLong{"group Welcome lifetime exceeds 30 days"};
inline constexpr base::ErrorCode ErrWelcomeTooLarge{"group Welcome envelope exceeds its encoded size boundary"};

struct GroupWelcomeEnvelope {
  int64_t version = 0;  // 1
  std::string groupId;
  std::string recipientPub;
  std::string recipientDeviceId;
  std::string keyPackageRef;
  std::string controlRecordHash;
  uint64_t mlsEpoch = 0;
  std::string stateHeadHash;  // equal to controlRecordHash for every stored Welcome
  std::string welcome;        // base64url of the TLS bytes; empty once no longer pending
  std::string welcomeHash;    // SHA-256 of the bytes
  int64_t createdAt = 0;      // Unix ms
  int64_t expiresAt = 0;      // Unix ms
  bool operator==(const GroupWelcomeEnvelope&) const = default;
};
QEL_JSON(GroupWelcomeEnvelope, version, groupId, recipientPub, recipientDeviceId, keyPackageRef, controlRecordHash,
         mlsEpoch, stateHeadHash, welcome, welcomeHash, createdAt, expiresAt)

enum class WelcomeState { kPending, kAcknowledged, kExpired };
std::string_view WelcomeStateToWire(WelcomeState s);
std::optional<WelcomeState> WelcomeStateFromWire(std::string_view text);

struct StoredWelcome {
  GroupWelcomeEnvelope envelope;  // version 1; welcome only while pending
  WelcomeState state = WelcomeState::kPending;
  int64_t acknowledgedAt = 0;
  bool operator==(const StoredWelcome&) const = default;

  // Same group, recipient, device, key package, control record, MLS epoch,
  // state head and Welcome hash; version, bytes and times take no part.
  bool MatchesEnvelopeIdentity(const GroupWelcomeEnvelope& envelope) const;
};

base::Status NormalizeGroupWelcomeEnvelope(GroupWelcomeEnvelope* envelope);

// Nothing when the envelope is in normal form, of version 1, inside a
// lifetime of at most 30 days and within its size. A zero now is the
// current time; a skew of zero or less is 5 minutes. An envelope past its
// expiry is ErrWelcomeExpired.
base::Status ValidateGroupWelcomeEnvelope(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                          const GroupWelcomeEnvelope& envelope);

}  // namespace qel::groupv2
