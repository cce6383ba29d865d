/*
 * Exercises the envelope checks against one fixed, valid envelope and its credential. Most tests
 * change a copy, sign it again where the signature is not the point, and compare the error text,
 * with an empty text meaning success. The others pin the hashes to stored values and show what
 * previews, a missing credential, an old credential and a resubmission do to the outcome.
 */
#include "qel/groupv2/home/application_envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

// Zero stands for the default skew of 5 minutes, which is why the limits below are written as 5 *
// kMinute.
constexpr auto kSkew = std::chrono::nanoseconds(0);

// The credential and the envelope are built from owner_ and device_, so the two identities must
// stay declared before them: members are initialized in declaration order.
class ApplicationEnvelopeTest : public ::testing::Test {
 protected:
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity device_ = FixedDevice();
  DeviceCredentialRecord credential_ = Credential(owner_, device_);
  GroupApplicationEnvelope envelope_ = Application(owner_, device_);

  // Runs the full check and returns its error text, empty on success. The zero credential time
  // makes the credential be judged at nowMs too.
  std::string Check(const GroupApplicationEnvelope& e, int64_t nowMs = kNow) {
    return Text(ValidateGroupApplicationEnvelope(At(nowMs), {}, kSkew, e, credential_));
  }
  static EncryptedNotificationPreviewV1 Preview(const SigningIdentity& sender) {
    // Both strings sit on a limit: 22 characters is the shortest ciphertext allowed, and 16
    // characters decode to 12 bytes, the longest iv.
    return EncryptedNotificationPreviewV1{1, std::string(22, 'A'), "AAAAAAAAAAAAAAAA", sender.ServerPub()};
  }
};

// A changed domain string, member name or encoding moves these hashes, and with them what existing
// signatures and wire names stand for.
TEST_F(ApplicationEnvelopeTest, SignedEnvelopeValidatesAndHashesToItsGoldens) {
  ASSERT_EQ(Check(envelope_), "");
  // Computed once from the fixed keys and kept.
  EXPECT_EQ(
      unsea::DomainHashHex(kGroupApplicationEnvelopeDomain, static_cast<const GroupApplicationPayload&>(envelope_))
          .value(),
      "d10a5e99814065b60e39c1b73cb71fe26cdb05680b94d9c509e26b6338821e23");
  GroupApplicationEnvelope unsigned_ = envelope_;
  // The wire hash takes in the signature text but does not verify it, so a fixed text keeps this
  // golden independent of the signing step.
  unsigned_.senderSignature = "fixed-signature";
  EXPECT_EQ(GroupApplicationEnvelopeHash(unsigned_).value(),
            "6ba72c823cd0c1ffa6e6472e83249ac0ef4ac3c690201c50f5e78372fae2ccbb");
  GroupApplicationEnvelope decoded;
  ASSERT_TRUE(unsea::DecodeStrictJSON(base::EncodeJSON(envelope_).value(), decoded));
  EXPECT_EQ(decoded, envelope_);
  // An empty preview map is left out of the JSON altogether, so an envelope without previews has a
  // single wire form.
  EXPECT_EQ(base::EncodeJSON(envelope_).value().find("encryptedPreviews"), std::string::npos);
}

TEST_F(ApplicationEnvelopeTest, MutationsAndTheirTexts) {
  // An empty want means the envelope must pass. With resign left true the mutated envelope gets a
  // fresh signature, so the case fails for its own reason or not at all.
  struct Case {
    std::string name;
    std::function<void(GroupApplicationEnvelope&)> mutate;
    std::string want;
    bool resign = true;
  };
  // Sets the hash along with the ciphertext; otherwise the 65536-byte case would fail on the hash
  // mismatch instead of showing that its size is allowed.
  const auto setMLS = [](GroupApplicationEnvelope& e, const std::string& mls) {
    e.ciphertext = base::Base64URLEncode(base::AsBytes(mls));
    e.ciphertextHash = base::Sha256Hex(mls);
  };
  // Expected where a value has a valid canonical form but was not written in it, such as a key
  // with spaces around it or a hash in upper case.
  const std::string notCanonical = "group application envelope is not canonically encoded";
  // Limits are tested from both sides where they have two, such as 65536 and 65537 bytes. The
  // epoch 9007199254740992 is 2^53, one past the JSON-safe range. "AAF" holds 18 bits for 2 bytes,
  // and F ends in 01, so a spare bit is set; "AAE=" has clear spare bits and is refused for its
  // padding.
  const std::vector<Case> cases = {
      {"as signed", [](auto&) {}, ""},
      {"group id", [](auto& e) { e.groupId = "g"; },
       "invalid group application groupId: groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
      {"empty message id", [](auto& e) { e.messageId = ""; }, "messageId must contain 1-128 characters"},
      {"sender key", [](auto& e) { e.senderPub = "x.y"; }, "invalid group application senderPub"},
      {"sender key with spaces", [](auto& e) { e.senderPub = " " + e.senderPub + " "; }, notCanonical},
      {"device id", [](auto& e) { e.senderDeviceId = "a/b"; }, "deviceId contains unsupported characters"},
      {"MLS epoch", [](auto& e) { e.mlsEpoch = 9007199254740992ULL; },
       "group application MLS epoch exceeds the JSON-safe integer range"},
      {"state head upper case",
       [](auto& e) {
         // std::toupper takes an int that must be representable as unsigned char, hence the inner
         // cast.
         for (char& c : e.stateHeadHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       notCanonical},
      {"state head short", [](auto& e) { e.stateHeadHash = "abc"; },
       "group application stateHeadHash must be lowercase SHA-256 hex"},
      {"content type", [](auto& e) { e.contentType = "application/json"; },
       "group application contentType must be application/mls"},
      {"empty ciphertext", [](auto& e) { e.ciphertext = ""; },
       "group application ciphertext must be bounded canonical base64url"},
      {"padded ciphertext", [&](auto& e) { e.ciphertext = "AAE="; },
       "group application ciphertext must be bounded canonical base64url"},
      {"ciphertext with spare bits", [&](auto& e) { e.ciphertext = "AAF"; },
       "group application ciphertext must be bounded canonical base64url"},
      {"ciphertext of 65536 bytes", [&](auto& e) { setMLS(e, std::string(65536, 'x')); }, ""},
      {"ciphertext of 65537 bytes", [&](auto& e) { setMLS(e, std::string(65537, 'x')); },
       "group application ciphertext must be bounded canonical base64url"},
      {"ciphertext hash upper case",
       [](auto& e) {
         for (char& c : e.ciphertextHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       notCanonical},
      {"ciphertext hash short", [](auto& e) { e.ciphertextHash = "0"; },
       "group application ciphertextHash must be lowercase SHA-256 hex"},
      {"ciphertext hash of other bytes", [](auto& e) { e.ciphertextHash = base::Sha256Hex("other"); },
       "group application ciphertextHash does not match the decoded MLS bytes"},
      {"version", [](auto& e) { e.version = 1; }, "unsupported group application envelope version"},
      {"expires now", [](auto& e) { e.expiresAt = kNow; }, "Group V2 application envelope has expired"},
      {"expires a millisecond later", [](auto& e) { e.expiresAt = kNow + 1; }, ""},
      {"negative expiry", [](auto& e) { e.expiresAt = -1; },
       "invalid group application lifetime: issuedAt and expiresAt must form a positive JSON-safe interval"},
      {"created at the skew", [](auto& e) { e.createdAt = kNow + 5 * kMinute; }, ""},
      {"created beyond the skew", [](auto& e) { e.createdAt = kNow + 5 * kMinute + 1; },
       "invalid group application lifetime: issuedAt is too far in the future"},
      {"lifetime of 30 days",
       [](auto& e) {
         // createdAt moves first because expiresAt is computed from it; the span is then exactly
         // 30 days, which is still allowed.
         e.createdAt = kNow - kMinute;
         e.expiresAt = e.createdAt + 2592000000;
       },
       ""},
      {"lifetime of 30 days and 1 ms",
       [](auto& e) {
         // One millisecond more than the case above, with the same start, so the length alone
         // decides.
         e.createdAt = kNow - kMinute;
         e.expiresAt = e.createdAt + 2592000001;
       },
       "group application lifetime exceeds 30 days"},
      {"other device", [](auto& e) { e.senderDeviceId = "tablet"; },
       "group application device credential does not match the sender"},
      {"signature over another payload", [](auto& e) { e.messageId = "m-2"; },
       "invalid group application sender signature", false},
      {"preview keyed by a key with a space",
       [&](auto& e) { e.encryptedPreviews[" " + owner_.ServerPub()] = Preview(owner_); },
       "invalid Group V2 encrypted notification preview recipient"},
      {"preview version", [&](auto& e) { e.encryptedPreviews[owner_.ServerPub()].version = 2; },
       "unsupported Group V2 encrypted notification preview version"},
      {"preview ciphertext of 21 characters",
       [&](auto& e) {
         // Dropping one of the 22 characters falls just under the minimum, and the length is
         // tested before any decoding.
         auto p = Preview(owner_);
         p.ciphertext.pop_back();
         e.encryptedPreviews[owner_.ServerPub()] = p;
       },
       "Group V2 encrypted notification preview ciphertext length is invalid"},
      {"preview ciphertext not canonical",
       [&](auto& e) {
         // 22 characters hold 132 bits for 16 bytes, leaving 4 spare. The final B sets one of
         // them, so the length passes and canonical decoding refuses it.
         auto p = Preview(owner_);
         p.ciphertext = std::string(21, 'A') + "B";
         e.encryptedPreviews[owner_.ServerPub()] = p;
       },
       "Group V2 encrypted notification preview ciphertext is invalid"},
      {"preview iv of 16 bytes",
       [&](auto& e) {
         // 22 characters decode cleanly to 16 bytes, so it is the 12-byte limit that refuses this
         // iv.
         auto p = Preview(owner_);
         p.iv = std::string(22, 'A');
         e.encryptedPreviews[owner_.ServerPub()] = p;
       },
       "Group V2 encrypted notification preview iv is invalid"},
      {"preview sender",
       [&](auto& e) {
         auto p = Preview(owner_);
         p.sender = "x";
         e.encryptedPreviews[owner_.ServerPub()] = p;
       },
       "invalid Group V2 encrypted notification preview sender"},
      {"previews beyond the encoded size",
       [&](auto& e) {
         // Each preview is valid by itself, but 40 * 4096 = 163840 ciphertext characters exceed
         // the 131072 bytes allowed for the envelope. The bytes 0x70 to 0x97 give separate
         // recipients, so entries add up instead of replacing one another.
         for (int i = 0; i < 40; ++i) {
           auto p = Preview(owner_);
           p.ciphertext = std::string(4096, 'A');
           e.encryptedPreviews[IdentityOfByte(static_cast<uint8_t>(0x70 + i)).ServerPub()] = p;
         }
       },
       "group application envelope exceeds its encoded size boundary"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps mutations from adding up.
    GroupApplicationEnvelope e = envelope_;
    c.mutate(e);
    // Signing has to follow the mutation, since the signature covers the payload as changed. The
    // case that sets resign to false keeps the old signature to show that it no longer fits.
    if (c.resign) SignApplication(e, device_);
    EXPECT_EQ(Check(e), c.want) << c.name;
  }
}

TEST_F(ApplicationEnvelopeTest, PreviewsAreOutsideTheSignatureButInsideTheWireHash) {
  GroupApplicationEnvelope with = envelope_;
  // The preview is added after signing and the envelope is not signed again, yet the check below
  // passes.
  with.encryptedPreviews[owner_.ServerPub()] = Preview(owner_);
  EXPECT_EQ(Check(with), "");
  EXPECT_NE(GroupApplicationEnvelopeHash(with).value(), GroupApplicationEnvelopeHash(envelope_).value());
  GroupApplicationEnvelope other = with;
  // 16 characters encode exactly 12 bytes with no spare bits, so the final B is canonical here and
  // changes the last byte.
  other.encryptedPreviews[owner_.ServerPub()].iv = "AAAAAAAAAAAAAAAB";
  EXPECT_EQ(Check(other), "");
  EXPECT_NE(GroupApplicationEnvelopeHash(other).value(), GroupApplicationEnvelopeHash(with).value());
}

TEST_F(ApplicationEnvelopeTest, TheLightCheckNeedsNoCredential) {
  GroupApplicationEnvelope e = envelope_;
  // A signature that could never verify still passes, because without a credential there is no key
  // to check it with.
  e.senderSignature = "not-a-signature";
  EXPECT_EQ(Text(NormalizeAndCheckApplicationEnvelope(At(kNow), kSkew, e)), "");
  // Expiry needs no credential, so the light check still refuses an envelope that ends exactly
  // now.
  e.expiresAt = kNow;
  EXPECT_EQ(Text(NormalizeAndCheckApplicationEnvelope(At(kNow), kSkew, e)),
            "Group V2 application envelope has expired");
  EXPECT_TRUE(NormalizeAndCheckApplicationEnvelope(At(kNow), kSkew, e).error().Is(ErrApplicationExpired));
}

TEST_F(ApplicationEnvelopeTest, HistoricalCheckJudgesTheCredentialAtCreation) {
  // The credential ended after the message was made and before now.
  credential_ = Credential(owner_, device_, "phone", kNow - 2 * kDay, kNow - kHour);
  // The message dates from a day ago, inside the credential's span from two days ago to one hour
  // ago, and is itself still valid for another day.
  GroupApplicationEnvelope e = Application(owner_, device_, "old", kNow - kDay, kNow + kDay);
  EXPECT_EQ(Text(ValidateHistoricalGroupApplicationEnvelope(e, credential_, At(kNow), kSkew)), "");
  // The same envelope and credential fail when the credential is judged now. The wrapped error
  // still answers Is for the credential's own code.
  auto current = ValidateGroupApplicationEnvelope(At(kNow), {}, kSkew, e, credential_);
  EXPECT_EQ(Text(current), "validate group application device credential: device credential has expired");
  EXPECT_TRUE(current.error().Is(ErrDeviceCredentialExpired));
  // A credential issued after the message was made does not cover it.
  credential_ = Credential(owner_, device_, "phone", kNow - kHour, kNow + kDay);
  // Judged a day ago, a credential issued one hour ago lies 23 hours in the future, far beyond the
  // 5 minutes of skew.
  EXPECT_EQ(Text(ValidateHistoricalGroupApplicationEnvelope(e, credential_, At(kNow), kSkew)),
            "validate group application device credential: invalid device credential lifetime: issuedAt is too far in "
            "the future");
}

TEST_F(ApplicationEnvelopeTest, ReplaySignatureAgainstTheStoredCredential) {
  EXPECT_EQ(Text(ValidateApplicationReplaySignature(envelope_, credential_)), "");
  // An expired stored credential still checks a resubmission.
  DeviceCredentialRecord expired = Credential(owner_, device_, "phone", kNow - 2 * kDay, kNow - kDay);
  EXPECT_EQ(Text(ValidateApplicationReplaySignature(envelope_, expired)), "");
  // The signing key is unchanged here; the stored credential names another device, and that
  // mismatch is reported before the signature is tried.
  auto other = ValidateApplicationReplaySignature(envelope_, Credential(owner_, device_, "tablet"));
  EXPECT_EQ(Text(other), "Group V2 application sender is not an active group device");
  EXPECT_TRUE(other.error().Is(ErrApplicationSenderInactive));
  GroupApplicationEnvelope resigned = envelope_;
  // The sender fields stay as they were and still match the credential, so the foreign signature
  // is what gets refused.
  SignApplication(resigned, FixedAdmin());
  EXPECT_EQ(Text(ValidateApplicationReplaySignature(resigned, credential_)),
            "invalid Group V2 application replay signature");
}

}  // namespace
}  // namespace qel::groupv2
