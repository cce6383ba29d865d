/*
 * Exercises how a Home signs a Group delivery batch and how the batch is validated for its Inbox.
 * The fixture builds one well-formed payload from fixed identities; the tests sign it through
 * NewGroupDeliveryBatch, change one thing and compare the error text with its exact wording, an
 * empty text meaning acceptance. Since a change also spoils the signature, a changed batch is
 * normally signed again first, so that the rule under test reports and not the signature. The time
 * is passed in, which keeps expiry results independent of the clock.
 */
#include "qel/groupv2/home/delivery_batch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

class DeliveryBatchTest : public ::testing::Test {
 protected:
  SigningIdentity home_ = FixedHome();
  SigningIdentity inbox_ = FixedInbox();
  // Envelope and credential are made for the same owner and device, and the nested sender
  // signature verifies only as such a pair: the table below swaps in a credential for FixedAdmin()
  // and expects the sender check to fail.
  GroupApplicationEnvelope envelope_ = Application(FixedOwner(), FixedDevice());
  DeviceCredentialRecord credential_ = Credential(FixedOwner(), FixedDevice());

  GroupDeliveryBatchPayload Payload() { return BatchPayload(envelope_, credential_, inbox_.NodeID(), FixedAdmin()); }
  // Signs the fields as they stand, without normalising them, so a deliberately malformed value
  // survives into Check. The cast to the payload type keeps homeSignature itself out of the signed
  // content.
  void Resign(GroupDeliveryBatch& b) {
    auto s = home_.Sign(kGroupDeliveryBatchDomain, static_cast<const GroupDeliveryBatchPayload&>(b));
    b.homeSignature = s ? *s : "";
  }
  std::string Check(const GroupDeliveryBatch& b, int64_t nowMs = kNow) {
    return Text(ValidateGroupDeliveryBatch(b, At(nowMs), {}, home_.ServerPub(), inbox_.NodeID()));
  }
  // A recipient owned by a fresh key, token 16 bytes of `b`.
  static GroupDeliveryRecipient Recipient(uint8_t b, size_t devices = 1) {
    GroupDeliveryRecipient r;
    r.recipientToken = Token(b);
    // A new key per call keeps recipients clear of the duplicate-owner rule, whatever tokens they
    // carry.
    r.ownerPub = NewIdentity().ServerPub();
    r.routeEpoch = 1;
    r.routeRecordHash = base::Sha256Hex("r");
    for (size_t i = 0; i < devices; ++i) r.devices.push_back({"d" + std::to_string(i), 0});
    return r;
  }
};

TEST_F(DeliveryBatchTest, SignedBatchValidatesAndItsIdIsTheSignedDigest) {
  GroupDeliveryBatchPayload p = Payload();
  // The signing identity decides the Home key: this text is replaced, or Check, which expects
  // home_'s key, would refuse the batch.
  p.homeServerPub = "ignored";
  auto batch = NewGroupDeliveryBatch(home_, p);
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_EQ(batch->homeNodeId, home_.NodeID());
  EXPECT_EQ(Check(*batch), "");
  EXPECT_EQ(Text(ValidateGroupDeliveryBatch(*batch, At(kNow), {}, "", "")), "");
  // Computed once from the fixed keys and kept; the nested signatures are
  // fixed texts since P-256 signatures differ at every signing.
  GroupDeliveryBatchPayload fixed = *batch;
  fixed.envelope.senderSignature = "envelope-signature";
  fixed.senderCredential.signature = "credential-signature";
  EXPECT_EQ(GroupDeliveryBatchID(fixed).value(), "20c7c4d54fb403ec76f24d24c24fa52d1f229acf2d97ffdf5f32a40990c283b7");
  const auto digest =
      unsea::SigningDigest(kGroupDeliveryBatchDomain, static_cast<const GroupDeliveryBatchPayload&>(*batch));
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(digest.value())), GroupDeliveryBatchID(*batch).value());
  // Strict decoding must give back an equal batch, signature included; a field lost or altered by
  // the JSON binding would show up here.
  GroupDeliveryBatch decoded;
  ASSERT_TRUE(unsea::DecodeStrictJSON(base::EncodeJSON(*batch).value(), decoded));
  EXPECT_EQ(decoded, *batch);
}

TEST_F(DeliveryBatchTest, MutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(GroupDeliveryBatch&)> mutate;
    std::string want;
    // False leaves the old signature in place, for the one case whose subject is the signature.
    bool resign = true;
  };
  const std::string notCanonical = "Group delivery batch is not canonically encoded";
  const auto upper = [](std::string& s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  // Boundary values come in pairs where possible, the last accepted beside the first refused.
  // 9007199254740992 is 2^53, one above the largest JSON-safe integer. A 16-byte token takes 22
  // base64url characters, 132 bits for 128, so the last character has 4 spare bits that must be
  // zero; 'B' is 000001 and sets one. Sixteen characters hold 96 bits, or 12 bytes. The
  // notCanonical cases are values that normalising accepts but rewrites, so the batch no longer
  // equals its normal form.
  const std::vector<Case> cases = {
      {"as signed", [](auto&) {}, ""},
      {"group id", [](auto& b) { b.groupId = "g"; },
       "invalid Group delivery batch groupId: groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
      {"group seq 0", [](auto& b) { b.groupSeq = 0; },
       "Group delivery batch groupSeq must be a positive JSON-safe integer"},
      {"control seq", [](auto& b) { b.controlSeq = 9007199254740992ULL; },
       "Group delivery batch controlSeq must be a JSON-safe integer"},
      {"message id", [](auto& b) { b.messageId = "m/1"; }, "messageId contains unsupported characters"},
      {"home key", [](auto& b) { b.homeServerPub = "k"; }, "invalid Group delivery batch homeServerPub"},
      {"home key with spaces", [](auto& b) { b.homeServerPub += " "; }, notCanonical},
      {"home node of another key", [&](auto& b) { b.homeNodeId = inbox_.NodeID(); },
       "invalid Group delivery batch homeNodeId: nodeId does not match serverPub"},
      {"target upper case", [&](auto& b) { upper(b.targetInboxNodeId); }, notCanonical},
      {"target short", [](auto& b) { b.targetInboxNodeId = "ab"; },
       "Group delivery batch targetInboxNodeId must be lowercase SHA-256 hex"},
      {"no recipients", [](auto& b) { b.recipients.clear(); }, "Group delivery batch must contain 1-100 recipients"},
      {"100 recipients",
       [](auto& b) {
         // Clearing first makes the count exactly 100. Bytes 0 to 99 give distinct tokens, so the
         // duplicate rule stays quiet.
         b.recipients.clear();
         for (int i = 0; i < 100; ++i) b.recipients.push_back(Recipient(static_cast<uint8_t>(i)));
       },
       ""},
      {"101 recipients",
       [](auto& b) {
         b.recipients.clear();
         for (int i = 0; i < 101; ++i) b.recipients.push_back(Recipient(static_cast<uint8_t>(i)));
       },
       "Group delivery batch must contain 1-100 recipients"},
      {"token with spare bits", [](auto& b) { b.recipients[0].recipientToken.back() = 'B'; },
       "Group delivery recipient token must be 128-bit canonical base64url"},
      {"token of 12 bytes", [](auto& b) { b.recipients[0].recipientToken = "AAAAAAAAAAAAAAAA"; },
       "Group delivery recipient token must be 128-bit canonical base64url"},
      {"owner key", [](auto& b) { b.recipients[0].ownerPub = "o"; }, "invalid Group delivery recipient ownerPub"},
      {"owner key with spaces", [](auto& b) { b.recipients[0].ownerPub = " " + b.recipients[0].ownerPub; },
       notCanonical},
      {"route epoch", [](auto& b) { b.recipients[0].routeEpoch = 0; },
       "Group delivery recipient routeEpoch must be a positive JSON-safe integer"},
      {"route hash upper case", [&](auto& b) { upper(b.recipients[0].routeRecordHash); }, notCanonical},
      {"route hash", [](auto& b) { b.recipients[0].routeRecordHash = "r"; },
       "Group delivery recipient routeRecordHash must be lowercase SHA-256 hex"},
      {"no devices", [](auto& b) { b.recipients[0].devices.clear(); },
       "Group delivery recipient must contain 1-256 devices"},
      {"256 devices", [](auto& b) { b.recipients[0] = Recipient(1, 256); }, ""},
      {"257 devices", [](auto& b) { b.recipients[0] = Recipient(1, 257); },
       "Group delivery recipient must contain 1-256 devices"},
      {"device id", [](auto& b) { b.recipients[0].devices[0].deviceId = ""; },
       "deviceId must contain 1-128 characters"},
      {"device added at the batch's control seq", [](auto& b) { b.recipients[0].devices[0].addedControlSeq = 4; }, ""},
      {"device added after it", [](auto& b) { b.recipients[0].devices[0].addedControlSeq = 5; },
       "Group delivery recipient device was added after the batch controlSeq"},
      {"device twice", [](auto& b) { b.recipients[0].devices[1].deviceId = "laptop"; },
       "Group delivery recipient contains a duplicate deviceId"},
      {"token twice (tested before the owner)", [](auto& b) { b.recipients.push_back(b.recipients[0]); },
       "Group delivery batch contains a duplicate recipient token"},
      {"owner twice under two tokens",
       [](auto& b) {
         // The copy shares token and owner with the first recipient. The token is tested first, so
         // it has to change before the repeated owner can be reported.
         b.recipients.push_back(b.recipients[0]);
         b.recipients[1].recipientToken = Token(0x02);
       },
       "Group delivery batch contains a duplicate recipient owner"},
      {"negative expiry",
       [](auto& b) {
         // Both expiries move together, because changing the batch's alone would also break its
         // match with the envelope.
         b.expiresAt = -1;
         b.envelope.expiresAt = -1;
       },
       "Group delivery batch expiresAt must be a JSON-safe Unix timestamp"},
      {"version", [](auto& b) { b.version = 2; }, "unsupported Group delivery batch version"},
      {"expiry a millisecond off the envelope's", [](auto& b) { b.expiresAt += 1; },
       "Group delivery batch does not match its nested application envelope"},
      {"other message", [](auto& b) { b.messageId = "m-2"; },
       "Group delivery batch does not match its nested application envelope"},
      {"credential of another device", [](auto& b) { b.senderCredential = Credential(FixedOwner(), FixedAdmin()); },
       "validate Group delivery batch sender: invalid group application sender signature"},
      {"beyond the encoded size",
       [](auto& b) {
         // Stays inside the other limits so that size alone fails: 8 recipients of at most 100,
         // 256 devices each, and ids of at most 104 characters ("d255" plus 100) where 128 are
         // allowed. The 2048 ids alone add more than 204,800 characters.
         b.recipients.clear();
         for (int i = 0; i < 8; ++i) {
           b.recipients.push_back(Recipient(static_cast<uint8_t>(i), 256));
           for (auto& d : b.recipients.back().devices) d.deviceId += std::string(100, 'x');
         }
       },
       "Group delivery batch exceeds its encoded size boundary"},
      {"signature over another payload", [](auto& b) { b.groupSeq = 8; }, "invalid Group delivery batch Home signature",
       false},
  };
  for (const auto& c : cases) {
    // A fresh batch per case, so no mutation carries over into the next.
    GroupDeliveryBatch b = NewGroupDeliveryBatch(home_, Payload()).value();
    c.mutate(b);
    if (c.resign) Resign(b);
    EXPECT_EQ(Check(b), c.want) << c.name;
  }
}

TEST_F(DeliveryBatchTest, ExpectationsAndExpiry) {
  GroupDeliveryBatch b = NewGroupDeliveryBatch(home_, Payload()).value();
  // These two calls hold the batch fixed and vary the expectation: first the Inbox's key where the
  // Home's belongs, then the Home's node id where the Inbox's belongs. The other expectation is
  // left empty and is not compared.
  EXPECT_EQ(Text(ValidateGroupDeliveryBatch(b, At(kNow), {}, inbox_.ServerPub(), "")),
            "Group delivery batch Home service identity is not the expected primary");
  EXPECT_EQ(Text(ValidateGroupDeliveryBatch(b, At(kNow), {}, "", home_.NodeID())),
            "Group delivery batch targets another Inbox node");
  // The nested envelope ends with the batch, so its expiry is what reports.
  auto expired = ValidateGroupDeliveryBatch(b, At(b.expiresAt), {}, "", "");
  EXPECT_EQ(Text(expired), "validate Group delivery batch sender: Group V2 application envelope has expired");
  // The code stays recognisable under the added "validate ... sender" prefix, so callers can test
  // for expiry without parsing text.
  EXPECT_TRUE(expired.error().Is(ErrApplicationExpired));
  // Expiry is exclusive: at expiresAt the batch is refused, one millisecond earlier it still
  // passes.
  EXPECT_EQ(Check(b, b.expiresAt - 1), "");
}

}  // namespace
}  // namespace qel::groupv2
