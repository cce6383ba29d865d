/*
 * Checks the rules for credential and revocation records on their own, without a database: their
 * hashes, the bytes that are signed, and the exact text each refused record gets. Fixed keys and
 * times make the hashes repeatable, so they can be compared with kept values. The two table tests
 * take a valid record, change it, sign it again where the case asks for that, and validate it at a
 * chosen time. Changing a rule, its text or the order of the checks shows up as a failed case
 * under its name.
 */
#include "qel/groupv2/device_credential.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/membership/device_credential_revocation.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/groupv2/membership/key_package_store.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/membership/membership_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;

// A zero skew stands for the validators' default of five minutes: the cases below accept a time
// kFiveMinutes ahead and refuse one a millisecond later.
constexpr auto kSkew = std::chrono::nanoseconds(0);
constexpr int64_t kFiveMinutes = 5 * kMinute;

// Uses fixed identities because the expected hashes depend on the keys. The device's key is a
// different one from the owner's, so it also serves as the wrong signer.
class DeviceCredentialTest : public ::testing::Test {
 protected:
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity device_ = FixedAdmin();

  // Starts at kNow and ends one day later, so it is valid at the tables' default time and expired
  // at kNow + kDay.
  DeviceCredentialRecord Valid() { return Credential(owner_, "phone", 3, device_, kNow, kNow + kDay); }
  DeviceCredentialRevocationRecord ValidRevocation() { return Revocation(owner_, Valid(), kNow); }
};

TEST_F(DeviceCredentialTest, HashesAndSigningInputsMatchTheirGoldens) {
  // Computed once from the fixed keys and times, and kept.
  DeviceCredentialRecord c = Valid();
  EXPECT_EQ(DeviceCredentialRecordHash(c).value(), "e1928e411758244eea428b7ece1d0647f238e769d6ce138685c33e2f3e23760b");
  // The record hash is the hex of the digest that gets signed, taken over the payload part alone.
  // Signing the same payload again therefore leaves the credential's hash unchanged.
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(
                unsea::SigningDigest(kDeviceCredentialDomain, static_cast<const DeviceCredentialPayload&>(c)).value())),
            DeviceCredentialRecordHash(c).value());
  DeviceCredentialRevocationRecord r = ValidRevocation();
  EXPECT_EQ(DeviceCredentialRevocationHash(r).value(),
            "12f9605316699bd5ed38785a412fcdeb39177bd94853937ad9e4fe3e0be31521");
  // The transaction lock keys of one device's credential and of one key
  // package reference.
  EXPECT_EQ(base::pg::HashLockKey(kDeviceCredentialLockDomain, {owner_.ServerPub(), "phone"}), -5573465560134551164);
  // Writers on one database exclude each other only if they derive the same key, so a changed
  // number would let two builds running side by side write at once.
  EXPECT_EQ(base::pg::HashLockKey(kKeyPackageLockDomain, {"AAECAwQFBgcICQoLDA0ODw"}), -1667173205975559704);
  // The record as it travels: the signature beside the payload members.
  DeviceCredentialRecord decoded;
  // Equality covers the signature too, so a member lost or renamed on the way through JSON fails
  // here.
  ASSERT_TRUE(unsea::DecodeStrictJSON(base::EncodeJSON(c).value(), decoded));
  EXPECT_EQ(decoded, c);
}

// Each case names the text of the first check that fails, so the table also fixes the order of the
// checks.
TEST_F(DeviceCredentialTest, CredentialMutationsAndTheirTexts) {
  // resign is false where a new owner signature would hide the fault or, as for epoch 2^53, cannot
  // be made. nowMs differs from kNow only in the expiry cases.
  struct Case {
    std::string name;
    std::function<void(DeviceCredentialRecord&)> mutate;
    std::string want;
    bool resign = true;
    int64_t nowMs = kNow;
  };
  // A capital or surrounding space gives the "not canonically encoded" text and not the field's
  // own, so a field is judged in its normalised form before the record is compared with that form.
  // Expiry comes before the interval check: a record both expired and reversed is reported as
  // expired. With expiresAt at kNow + kDay, validation at that very millisecond already counts as
  // expired.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"owner that does not parse", [](auto& r) { r.ownerPub = "nope"; }, "invalid device credential ownerPub"},
      {"device key that does not parse", [](auto& r) { r.deviceSigningPub = "x.y"; },
       "invalid device credential deviceSigningPub"},
      {"device id of 129 characters", [](auto& r) { r.deviceId = std::string(129, 'a'); },
       "deviceId must contain 1-128 characters"},
      {"device id with a slash", [](auto& r) { r.deviceId = "a/b"; }, "deviceId contains unsupported characters"},
      {"device id with a non-ASCII letter", [](auto& r) { r.deviceId = "t\xc3\xa9l"; },
       "deviceId contains unsupported characters"},
      {"MLS hash that is not hex", [](auto& r) { r.mlsCredentialHash = std::string(64, 'z'); },
       "mlsCredentialHash must be lowercase SHA-256 hex"},
      {"MLS hash with a capital", [](auto& r) { r.mlsCredentialHash[0] = 'F'; },
       "device credential is not canonically encoded"},
      {"MLS hash with a trailing space", [](auto& r) { r.mlsCredentialHash += " "; },
       "device credential is not canonically encoded"},
      {"owner with surrounding space", [](auto& r) { r.ownerPub = " " + r.ownerPub; },
       "device credential is not canonically encoded"},
      {"version 2", [](auto& r) { r.version = 2; }, "unsupported device credential version"},
      {"epoch 0", [](auto& r) { r.credentialEpoch = 0; },
       "device credential epoch must be a positive JSON-safe integer"},
      // Beyond canonical JSON: the record cannot be signed at all.
      {"epoch 2^53", [](auto& r) { r.credentialEpoch = 9007199254740992ULL; },
       "device credential epoch must be a positive JSON-safe integer", false},
      {"expired at now", [](auto&) {}, "device credential has expired", true, kNow + kDay},
      {"expired with a reversed interval", [](auto& r) { r.issuedAt = r.expiresAt + 1; },
       "device credential has expired", true, kNow + kDay},
      {"reversed interval", [](auto& r) { r.issuedAt = r.expiresAt; },
       "invalid device credential lifetime: issuedAt and expiresAt must form a positive JSON-safe interval"},
      {"issued a millisecond beyond the skew", [](auto& r) { r.issuedAt = kNow + kFiveMinutes + 1; },
       "invalid device credential lifetime: issuedAt is too far in the future"},
      {"issued exactly the skew ahead", [](auto& r) { r.issuedAt = kNow + kFiveMinutes; }, ""},
      {"signed by the device instead of the owner", [&](auto& r) { SignCredential(r, device_); },
       "invalid device credential signature", false},
      {"changed after signing", [](auto& r) { r.expiresAt -= 1; }, "invalid device credential signature", false},
  };
  for (const Case& c : cases) {
    DeviceCredentialRecord r = Valid();
    c.mutate(r);
    // Signing after the change keeps the signature valid, so a case such as "issued exactly the
    // skew ahead" can pass and a refusal comes from the rule under test.
    if (c.resign) SignCredential(r, owner_);
    base::Status st = ValidateDeviceCredential(r, At(c.nowMs), kSkew);
    EXPECT_EQ(Text(st), c.want) << c.name;
    // Callers tell expiry by its error code, so these cases check the code as well as the text.
    if (c.want == "device credential has expired") {
      EXPECT_TRUE(base::Is(st.error(), ErrDeviceCredentialExpired));
    }
  }
}

// Works as the credential table does, but always at kNow, because a revocation has no expiry: one
// dated 0 is still accepted.
TEST_F(DeviceCredentialTest, RevocationMutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(DeviceCredentialRevocationRecord&)> mutate;
    std::string want;
    bool resign = true;
  };
  // Only the future side of revokedAt is bounded by the skew; on the past side -1 is refused and 0
  // is the lowest value shown to pass. The 40000-character signature gets the size error and not
  // the signature error, so the size is checked before the signature is verified.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"owner that does not parse", [](auto& r) { r.ownerPub = "nope"; },
       "invalid device credential revocation ownerPub"},
      {"device id with a space", [](auto& r) { r.deviceId = "a b"; }, "deviceId contains unsupported characters"},
      {"epoch 0", [](auto& r) { r.credentialEpoch = 0; },
       "device credential revocation epoch must be a positive JSON-safe integer"},
      {"hash of 63 characters", [](auto& r) { r.credentialRecordHash.pop_back(); },
       "credentialRecordHash must be lowercase SHA-256 hex"},
      {"hash with capitals", [](auto& r) { r.credentialRecordHash[0] = 'A'; },
       "device credential revocation is not canonically encoded"},
      {"revokedAt -1", [](auto& r) { r.revokedAt = -1; },
       "device credential revocation revokedAt must be a JSON-safe Unix timestamp"},
      {"version 0", [](auto& r) { r.version = 0; }, "unsupported device credential revocation version"},
      {"revoked a millisecond beyond the skew", [](auto& r) { r.revokedAt = kNow + kFiveMinutes + 1; },
       "device credential revocation revokedAt is too far in the future"},
      {"revoked exactly the skew ahead", [](auto& r) { r.revokedAt = kNow + kFiveMinutes; }, ""},
      {"revoked long ago", [](auto& r) { r.revokedAt = 0; }, ""},
      {"a very long signature", [](auto& r) { r.signature = std::string(40000, 'A'); },
       "device credential revocation exceeds its encoded size boundary", false},
      {"signed by another key", [&](auto& r) { SignRevocation(r, device_); },
       "invalid device credential revocation signature", false},
  };
  for (const Case& c : cases) {
    DeviceCredentialRevocationRecord r = ValidRevocation();
    c.mutate(r);
    // The signer is the owner named in the record; the case signed with device_ skips this step,
    // which would otherwise replace the wrong signature with a good one.
    if (c.resign) SignRevocation(r, owner_);
    EXPECT_EQ(Text(ValidateDeviceCredentialRevocation(r, At(kNow), kSkew)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qel::groupv2
