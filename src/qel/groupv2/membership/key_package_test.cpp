/*
 * Checks the key package record's hash and its validation without a database. Both start from one
 * valid record made with fixed keys and times; the validation table changes one thing at a time,
 * normally signs the record again, and compares the exact error text. Signing after the change
 * matters, since otherwise a stale signature could hide the field rule under test.
 */
#include "qel/groupv2/membership/key_package.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/membership/membership_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;

// Zero does not mean no tolerance: with it, an issuedAt five minutes ahead still passes in the
// cases below.
constexpr auto kSkew = std::chrono::nanoseconds(0);
// A count of milliseconds, unlike the chrono duration of the same name in the database fixture.
constexpr int64_t kFiveMinutes = 5 * kMinute;
// Has the form of a SHA-256 hash, which is enough here: validation is given no store in which to
// look up a credential.
const std::string kHash(64, 'c');

class KeyPackageTest : public ::testing::Test {
 protected:
  // Fixed identities, because the expected hash below depends on the owner's key.
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity other_ = FixedAdmin();

  GroupKeyPackageRecord Valid() { return KeyPackage(owner_, "phone", kHash, "one", kNow, kNow + kDay); }
};

TEST_F(KeyPackageTest, RecordHashMatchesItsGoldenAndIgnoresTheSignature) {
  // Computed once from the fixed key and times, and kept.
  GroupKeyPackageRecord r = Valid();
  // A mismatch means that the hashed form of the record has changed, so hashes already stored
  // would no longer match the same records.
  EXPECT_EQ(GroupKeyPackageRecordHash(r).value(), "ba84c2967f093d20195f2d3770c06d271f0311c347bd724d87bd313083f7b9c4");
  GroupKeyPackageRecord resigned = r;
  SignKeyPackage(resigned, owner_);
  // Shows that signing twice gives different signatures; without this, the equal hashes below
  // would prove nothing about the signature being left out.
  EXPECT_NE(resigned.signature, r.signature);
  EXPECT_EQ(GroupKeyPackageRecordHash(resigned).value(), GroupKeyPackageRecordHash(r).value());
}

TEST_F(KeyPackageTest, KeyPackageMutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(GroupKeyPackageRecord&)> mutate;
    std::string want;
    // Turned off only where the change is the signature itself, since signing again would undo it.
    bool resign = true;
    int64_t nowMs = kNow;
  };
  // 128 characters that decode to exactly 96 bytes.
  const std::string ref96 = base::Base64URLEncode(std::string(96, '\x5a'));
  // Expected texts also fix which check speaks first. A capital or a surrounding space gets past
  // the hex check and is caught by the later canonical comparison. "AB" carries 12 bits for one
  // byte, and its four spare bits are not zero, so it is not canonical. The 131073 characters are
  // one more than 128 * 1024.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"owner that does not parse", [](auto& r) { r.ownerPub = "nope"; }, "invalid group key package ownerPub"},
      {"device id of 129 characters", [](auto& r) { r.deviceId = std::string(129, 'd'); },
       "deviceId must contain 1-128 characters"},
      {"credential hash that is not hex", [](auto& r) { r.deviceCredentialHash = "xyz"; },
       "deviceCredentialHash must be lowercase SHA-256 hex"},
      {"reference of 96 bytes", [&](auto& r) { r.keyPackageRef = ref96; }, ""},
      {"reference of 129 characters", [&](auto& r) { r.keyPackageRef = ref96 + "A"; },
       "keyPackageRef must be bounded canonical base64url"},
      {"padded reference", [](auto& r) { r.keyPackageRef += "="; },
       "keyPackageRef must be bounded canonical base64url"},
      {"key package of one character", [](auto& r) { r.keyPackage = "A"; },
       "keyPackage exceeds its encoded size boundary"},
      {"key package of 131073 characters", [](auto& r) { r.keyPackage = std::string(131073, 'A'); },
       "keyPackage exceeds its encoded size boundary"},
      {"key package hash that is not hex", [](auto& r) { r.keyPackageHash = "g"; },
       "keyPackageHash must be lowercase SHA-256 hex"},
      {"hash with a capital", [](auto& r) { r.keyPackageHash[0] = 'A'; },
       "group key package is not canonically encoded"},
      {"credential hash with a space", [](auto& r) { r.deviceCredentialHash = " " + r.deviceCredentialHash; },
       "group key package is not canonically encoded"},
      {"owner with a trailing space", [](auto& r) { r.ownerPub += " "; },
       "group key package is not canonically encoded"},
      {"version 2", [](auto& r) { r.version = 2; }, "unsupported group key package version"},
      {"expired at now", [](auto&) {}, "group key package has expired", true, kNow + kDay},
      {"issued a millisecond beyond the skew", [](auto& r) { r.issuedAt = kNow + kFiveMinutes + 1; },
       "invalid group key package lifetime: issuedAt is too far in the future"},
      {"issued exactly the skew ahead", [](auto& r) { r.issuedAt = kNow + kFiveMinutes; }, ""},
      {"stray trailing bits", [](auto& r) { r.keyPackage = "AB"; }, "keyPackage must be bounded canonical base64url"},
      {"bytes that do not match the hash", [](auto& r) { r.keyPackage = base::Base64URLEncode("other"); },
       "keyPackageHash does not match the decoded TLS bytes"},
      {"signed by another key", [&](auto& r) { SignKeyPackage(r, other_); }, "invalid group key package signature",
       false},
  };
  for (const Case& c : cases) {
    GroupKeyPackageRecord r = Valid();
    c.mutate(r);
    // Signs with the owner's key even when the case changed ownerPub; those records are refused
    // before the signature matters.
    if (c.resign) SignKeyPackage(r, owner_);
    base::Status st = ValidateGroupKeyPackage(At(c.nowMs), kSkew, r);
    EXPECT_EQ(Text(st), c.want) << c.name;
  }
  // Callers test expiry by identity, not text, so the named error is checked too. A record is
  // already expired when now equals expiresAt.
  EXPECT_TRUE(base::Is(ValidateGroupKeyPackage(At(kNow + kDay), kSkew, Valid()).error(), ErrKeyPackageExpired));
}

}  // namespace
}  // namespace qel::groupv2
