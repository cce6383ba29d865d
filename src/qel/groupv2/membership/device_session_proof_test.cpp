/*
 * Pins what a device signs and how the check answers when one thing about a proof is wrong. The
 * first test compares the code hash and the signing input with stored values. The second starts
 * from one good payload, changes a single field, key or signature per case, and compares the
 * resulting error text. Both build on the fixture's two fixed identities, so their inputs are the
 * same on each run.
 */
#include "qel/groupv2/membership/device_session_proof.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/membership/membership_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;

class DeviceSessionProofTest : public ::testing::Test {
 protected:
  SigningIdentity owner_ = FixedOwner();
  // The device signs with this key; the owner's key serves as the wrong signer in one case.
  SigningIdentity device_ = FixedAdmin();

  // Both hashes are already lowercase and unpadded, so normalization leaves this payload as it is
  // and a signature over it verifies directly.
  DeviceSessionProofPayload Payload() {
    return DeviceSessionProofPayload{1,
                                     owner_.ServerPub(),
                                     "phone",
                                     std::string(64, 'a'),
                                     "challenge_1-A",
                                     DeviceSessionChallengeCodeHash("123456")};
  }
  std::string Proof(const DeviceSessionProofPayload& p, const SigningIdentity& signer) {
    return signer.Sign(kDeviceSessionProofDomain, p).value();
  }
};

TEST_F(DeviceSessionProofTest, SigningInputAndCodeHashMatchTheirGoldens) {
  // Computed once and kept.
  EXPECT_EQ(DeviceSessionChallengeCodeHash("123456"),
            "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92");
  // The code is hashed exactly as given.
  EXPECT_NE(DeviceSessionChallengeCodeHash(" 123456"), DeviceSessionChallengeCodeHash("123456"));
  // Covers the domain string and the payload's signed form together, so a change to either shows
  // up here.
  EXPECT_EQ(unsea::DomainHashHex(kDeviceSessionProofDomain, Payload()).value(),
            "11a900efebcb6c82464ecb56226455bc619a9f61788e661f4bafdd8f198d72c9");
}

TEST_F(DeviceSessionProofTest, MutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(DeviceSessionProofPayload&)> mutate;
    // An empty text stands for success.
    std::string want;
    // When unset, the device signs the payload after its mutation. A case sets this to sign
    // something else or with another key.
    std::function<std::string(const DeviceSessionProofPayload&)> proof = nullptr;
    // Empty means the device's own public key.
    std::string key = "";
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"credential hash with capitals and spaces, signed lowercase",
       [](auto& p) { p.credentialHash = "  " + std::string(64, 'A') + " "; }, "",
       [&](const auto&) { return Proof(Payload(), device_); }},
      {"owner with a leading space", [](auto& p) { p.ownerPub = " " + p.ownerPub; },
       "device session proof ownerPub is invalid"},
      {"signing key that does not parse", [](auto&) {}, "device session proof signing key is invalid", nullptr, "nope"},
      {"version 2", [](auto& p) { p.version = 2; }, "unsupported device session proof version"},
      {"device id of 129 characters", [](auto& p) { p.deviceId = std::string(129, 'x'); },
       "deviceId must contain 1-128 characters"},
      {"credential hash that is not hex", [](auto& p) { p.credentialHash = "abc"; },
       "device session proof credentialHash is invalid"},
      {"challenge id of 129 characters", [](auto& p) { p.challengeId = std::string(129, 'c'); },
       "device session proof challengeId is invalid"},
      {"challenge id with a full stop", [](auto& p) { p.challengeId = "a.b"; },
       "device session proof challengeId is invalid"},
      {"challenge id with a colon", [](auto& p) { p.challengeId = "a:b"; },
       "device session proof challengeId is invalid"},
      {"challenge id with a space", [](auto& p) { p.challengeId = "a b"; },
       "device session proof challengeId is invalid"},
      {"challenge code hash that is not hex", [](auto& p) { p.challengeCodeHash = std::string(64, 'z'); },
       "device session proof challengeCodeHash is invalid"},
      {"signed with the owner's key", [](auto&) {}, "device session proof signature is invalid",
       [&](const auto& p) { return Proof(p, owner_); }},
      {"another challenge", [](auto& p) { p.challengeId = "other"; }, "device session proof signature is invalid",
       [&](const auto&) { return Proof(Payload(), device_); }},
  };
  for (const Case& c : cases) {
    DeviceSessionProofPayload p = Payload();
    c.mutate(p);
    // Signing the mutated payload by default keeps the signature good, so a refusal must come from
    // the field's own check: "version 2" is properly signed and still fails on its version.
    // "another challenge" does the reverse: its fields are all well formed, but the signature was
    // made over "challenge_1-A" while the payload says "other".
    const std::string proof = c.proof ? c.proof(p) : Proof(p, device_);
    const std::string key = c.key.empty() ? device_.ServerPub() : c.key;
    EXPECT_EQ(Text(ValidateDeviceSessionProof(p, proof, key)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qel::groupv2
