/*
 * Brings Welcome envelopes into normal form, validates them and maps Welcome states to and from
 * their wire text. ValidateGroupWelcomeEnvelope normalizes a copy and demands that nothing
 * changed, so the normalizer defines what canonical means. It then checks version, lifetime and
 * encoded size, which the normalizer leaves alone.
 */
#include "qel/groupv2/membership/welcome.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/membership/key_package.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Error;
using base::Fail;
using base::Status;

namespace {

// Both conversions search this one table, so they cannot disagree. The same texts are written to
// the state column by the store's SQL, and a changed text would make existing rows unreadable.
constexpr std::array<std::pair<WelcomeState, std::string_view>, 3> kStates = {{
    {WelcomeState::kPending, "pending"},
    {WelcomeState::kAcknowledged, "acknowledged"},
    {WelcomeState::kExpired, "expired"},
}};

Status NormalizeHash(std::string& value, std::string_view key) {
  value = mesh::TrimLower(value);
  if (!ValidateSHA256Hex(value)) {
    return Fail(Error::Coded(ErrWelcomeFieldHash, fmt::format("group Welcome {} must be lowercase SHA-256 hex", key)));
  }
  return base::Ok();
}

}  // namespace

// A value outside the table gives an empty text, not an error.
std::string_view WelcomeStateToWire(WelcomeState s) {
  for (const auto& [state, wire] : kStates) {
    if (state == s) return wire;
  }
  return "";
}

std::optional<WelcomeState> WelcomeStateFromWire(std::string_view text) {
  for (const auto& [state, wire] : kStates) {
    if (wire == text) return state;
  }
  return std::nullopt;
}

// Bytes are left out because a stored Welcome drops them once it is acknowledged or expired;
// welcomeHash stands in for them, so a repeat is still recognized then.
bool StoredWelcome::MatchesEnvelopeIdentity(const GroupWelcomeEnvelope& e) const {
  const GroupWelcomeEnvelope& s = envelope;
  return s.groupId == e.groupId && s.recipientPub == e.recipientPub && s.recipientDeviceId == e.recipientDeviceId &&
         s.keyPackageRef == e.keyPackageRef && s.controlRecordHash == e.controlRecordHash && s.mlsEpoch == e.mlsEpoch &&
         s.stateHeadHash == e.stateHeadHash && s.welcomeHash == e.welcomeHash;
}

// Rewrites the envelope in place and stops at the first bad field, so after a failure the earlier
// fields may already be changed.
Status NormalizeGroupWelcomeEnvelope(GroupWelcomeEnvelope* e) {
  if (!e) return Fail(ErrWelcomeEnvelopeRequired);
  // The resulting key is dropped; the call serves as the check of the group id.
  if (auto key = mesh::dht::GroupRelaySetKey(e->groupId); !key) return Fail(WrapCoded(ErrWelcomeGroupID, key.error()));
  auto recipient = unsea::CanonicalPublicKey(e->recipientPub);
  if (!recipient) return Fail(ErrWelcomeRecipientPub);
  e->recipientPub = std::move(*recipient);
  QEL_CHECK(ValidateDeviceID(e->recipientDeviceId));
  if (!DecodeCanonicalBase64URL(e->keyPackageRef, kMaxKeyPackageRefBytes)) return Fail(ErrWelcomeKeyPackageRef);
  QEL_CHECK(NormalizeHash(e->controlRecordHash, "controlRecordHash"));
  QEL_CHECK(NormalizeHash(e->stateHeadHash, "stateHeadHash"));
  QEL_CHECK(NormalizeHash(e->welcomeHash, "welcomeHash"));
  if (!IsPositiveJSONSafeUint(e->mlsEpoch)) return Fail(ErrWelcomeMLSEpoch);
  auto bytes = DecodeCanonicalBase64URL(e->welcome, kMaxWelcomeBytes);
  if (!bytes) return Fail(ErrWelcomeBytesForm);
  // The hash covers the decoded bytes, not their base64url text.
  if (base::HexEncode(std::span<const uint8_t>(base::Sha256(std::span<const uint8_t>(*bytes)))) != e->welcomeHash) {
    return Fail(ErrWelcomeHashMismatch);
  }
  return base::Ok();
}

Status ValidateGroupWelcomeEnvelope(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                    const GroupWelcomeEnvelope& envelope) {
  GroupWelcomeEnvelope normalized = envelope;
  QEL_CHECK(NormalizeGroupWelcomeEnvelope(&normalized));
  // An uppercase hash, for example, passes normalization as lowercase and is refused here because
  // it differs from what was sent.
  if (!(normalized == envelope)) return Fail(ErrWelcomeNotCanonical);
  if (envelope.version != 1) return Fail(ErrWelcomeVersion);
  const mesh::MeshTime at = mesh::MeshNowOr(now);
  if (auto st = ValidateLifetime(envelope.createdAt, envelope.expiresAt, at, GroupClockSkew(clockSkew)); !st) {
    // Any lifetime failure at or after expiresAt is reported as expiry, which callers can tell
    // apart from a malformed lifetime.
    if (mesh::UnixMilli(at) >= envelope.expiresAt) return Fail(ErrWelcomeExpired);
    return Fail(WrapCoded(ErrWelcomeLifetime, st.error()));
  }
  if (envelope.expiresAt - envelope.createdAt > kMaxWelcomeLifetimeMs) return Fail(ErrWelcomeLifetimeTooLong);
  // The limit applies to the whole JSON text. A Welcome of the full 4,194,304 bytes takes about
  // 5.59 million base64url characters, which leaves room for the other fields.
  auto encoded = base::EncodeJSON(envelope);
  if (!encoded) return Fail(encoded.error());
  if (encoded->size() > kMaxWelcomeEnvelopeBytes) return Fail(ErrWelcomeTooLarge);
  return base::Ok();
}

}  // namespace qel::groupv2
