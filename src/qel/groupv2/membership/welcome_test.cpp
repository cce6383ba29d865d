/*
 * Checks which changes to a well-formed group Welcome envelope make ValidateGroupWelcomeEnvelope
 * refuse it, with the exact text expected, and which fields a stored Welcome compares when it is
 * matched with another envelope. The tests take fresh envelopes from the fixture and alter them in
 * place, so one case cannot affect the next. The current time is passed in as a value, which lets
 * the lifetime limits be tested to the millisecond without a real clock.
 */
#include "qel/groupv2/membership/welcome.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/membership/membership_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;

constexpr auto kSkew = std::chrono::nanoseconds(0);
constexpr int64_t kFiveMinutes = 5 * kMinute;
// 64 lowercase hex characters, the shape of a SHA-256 digest in hex; no real content hashes to it
// here.
const std::string kHash(64, 'c');

class WelcomeTest : public ::testing::Test {
 protected:
  SigningIdentity owner_ = FixedOwner();

  GroupWelcomeEnvelope ValidWelcome() {
    return Welcome(std::string(kFixedGroupID), owner_, "phone", "one", kHash, 4, kNow, kNow + kDay);
  }
};

TEST_F(WelcomeTest, EnvelopeMutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(GroupWelcomeEnvelope&)> mutate;
    std::string want;
    // Overridden only by the expiry row, with kNow + kDay. That equals the fixture's expiresAt, so
    // an envelope counts as expired from that very millisecond on.
    int64_t nowMs = kNow;
  };
  // Rows compare whole messages, so rewording one in the validator breaks its row. The 30-day
  // limit is inclusive: 30 * 86,400,000 = 2,592,000,000 ms passes, and one more is refused.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"valid with a hex group id", [](auto& r) { r.groupId = std::string(64, 'a'); }, ""},
      {"group id of 42 characters", [](auto& r) { r.groupId.pop_back(); },
       "invalid group Welcome groupId: groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
      {"recipient that does not parse", [](auto& r) { r.recipientPub = "x"; }, "invalid group Welcome recipientPub"},
      {"device id with a slash", [](auto& r) { r.recipientDeviceId = "a/b"; },
       "deviceId contains unsupported characters"},
      {"reference with white space", [](auto& r) { r.keyPackageRef += " "; },
       "group Welcome keyPackageRef must be canonical base64url"},
      {"control hash that is not hex", [](auto& r) { r.controlRecordHash = "q"; },
       "group Welcome controlRecordHash must be lowercase SHA-256 hex"},
      {"Welcome hash of 63 characters", [](auto& r) { r.welcomeHash.pop_back(); },
       "group Welcome welcomeHash must be lowercase SHA-256 hex"},
      {"state head hash with capitals", [](auto& r) { r.stateHeadHash = std::string(64, 'C'); },
       "group Welcome envelope is not canonically encoded"},
      {"MLS epoch 0", [](auto& r) { r.mlsEpoch = 0; }, "group Welcome MLS epoch must be a positive JSON-safe integer"},
      {"no Welcome bytes", [](auto& r) { r.welcome.clear(); },
       "group Welcome bytes must be bounded canonical base64url"},
      {"bytes that do not match the hash", [](auto& r) { r.welcome = base::Base64URLEncode("other"); },
       "group Welcome hash does not match the decoded TLS bytes"},
      {"version 2", [](auto& r) { r.version = 2; }, "unsupported group Welcome envelope version"},
      {"expired at now", [](auto&) {}, "Group V2 Welcome has expired", kNow + kDay},
      {"created a millisecond beyond the skew", [](auto& r) { r.createdAt = kNow + kFiveMinutes + 1; },
       "invalid group Welcome lifetime: issuedAt is too far in the future"},
      {"lifetime of exactly 30 days", [](auto& r) { r.expiresAt = r.createdAt + 2'592'000'000; }, ""},
      {"lifetime of 30 days and a millisecond", [](auto& r) { r.expiresAt = r.createdAt + 2'592'000'001; },
       "group Welcome lifetime exceeds 30 days"},
  };
  for (const Case& c : cases) {
    GroupWelcomeEnvelope e = ValidWelcome();
    c.mutate(e);
    EXPECT_EQ(Text(ValidateGroupWelcomeEnvelope(At(c.nowMs), kSkew, e)), c.want) << c.name;
  }
}

TEST_F(WelcomeTest, IdentityLeavesOutBytesAndTimes) {
  // The stored copy has lost its Welcome bytes while the other envelope still has them, and the
  // two must match all the same.
  StoredWelcome stored{ValidWelcome(), WelcomeState::kAcknowledged, kNow};
  stored.envelope.welcome.clear();
  GroupWelcomeEnvelope again = ValidWelcome();
  again.createdAt += 1;
  again.expiresAt += 1;
  EXPECT_TRUE(stored.MatchesEnvelopeIdentity(again));
  // A well-formed but different hash, so the mismatch comes from comparing values and not from a
  // format check.
  again.welcomeHash = std::string(64, 'e');
  EXPECT_FALSE(stored.MatchesEnvelopeIdentity(again));
}

}  // namespace
}  // namespace qel::groupv2
