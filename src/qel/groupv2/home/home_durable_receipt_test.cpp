/*
 * Pins which durable receipts of a Home validate and which are refused, down to the error texts.
 * The fixture builds one payload that matches its envelope, NewGroupHomeDurableReceipt signs it,
 * and the tests then alter the receipt, the expectations or the time and validate again. Times are
 * counted from kNow and handed in, not read from a clock.
 */
#include "qel/groupv2/home/home_durable_receipt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

class HomeDurableReceiptTest : public ::testing::Test {
 protected:
  SigningIdentity home_ = FixedHome();
  GroupApplicationEnvelope envelope_ = Application(FixedOwner(), FixedDevice());

  // Leaves version, homeNodeId and homeServerPub unset, since NewGroupHomeDurableReceipt fills
  // them from the identity. The fields copied from envelope_ must stay equal to it, or Check fails
  // on the message binding.
  GroupHomeDurableReceiptPayload Payload() {
    GroupHomeDurableReceiptPayload p;
    p.groupId = envelope_.groupId;
    p.senderDeviceId = envelope_.senderDeviceId;
    p.messageId = envelope_.messageId;
    p.ciphertextHash = envelope_.ciphertextHash;
    p.groupSeq = 9;
    p.relayEpoch = 2;
    p.durableAt = kNow - kMinute;
    p.expiresAt = envelope_.expiresAt;
    return p;
  }
  // Signs the payload base alone, because a signature cannot cover itself. A failed signing leaves
  // the signature empty.
  void Sign(GroupHomeDurableReceipt& r, const SigningIdentity& by) {
    auto s = by.Sign(kGroupHomeDurableReceiptDomain, static_cast<const GroupHomeDurableReceiptPayload&>(r));
    r.signature = s ? *s : "";
  }
  // Passes every expectation at once; the empty skew selects the 5 minute default, which the skew
  // cases below count on. An empty string means the receipt passed.
  std::string Check(const GroupHomeDurableReceipt& r, uint64_t relayEpoch = 2, int64_t nowMs = kNow) {
    return Text(
        ValidateGroupHomeDurableReceipt(r, At(nowMs), {}, &envelope_, relayEpoch, home_.NodeID(), home_.ServerPub()));
  }
};

TEST_F(HomeDurableReceiptTest, SignedReceiptValidatesAndHashesToItsGolden) {
  GroupHomeDurableReceiptPayload p = Payload();
  // Must not survive: the identity's own node id replaces it.
  p.homeNodeId = "ignored";
  auto receipt = NewGroupHomeDurableReceipt(home_, p);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->version, 1);
  EXPECT_EQ(receipt->homeNodeId, home_.NodeID());
  EXPECT_EQ(Check(*receipt), "");
  // No expectations at all.
  EXPECT_EQ(Text(ValidateGroupHomeDurableReceipt(*receipt, At(kNow), {}, nullptr, 0, "", "")), "");
  // The digest covers the domain and the payload without its signature, so a change to the signed
  // encoding or to the fixture's values shows here.
  EXPECT_EQ(
      unsea::DomainHashHex(kGroupHomeDurableReceiptDomain, static_cast<const GroupHomeDurableReceiptPayload&>(*receipt))
          .value(),
      "b7905762c4d802e24b14a4af6d34181ff9db928b745be9dfb2903cb9db4f2950");
  p.groupSeq = 0;
  EXPECT_EQ(Text(NewGroupHomeDurableReceipt(home_, p)),
            "Group Home durable receipt sequence values must be positive JSON-safe integers");
}

TEST_F(HomeDurableReceiptTest, MutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(GroupHomeDurableReceipt&)> mutate;
    std::string want;
    // What Check expects, not what the receipt holds; 0 switches the comparison off.
    uint64_t relayEpoch = 2;
    // Signs again after the mutation, so that a case meets its own rule and not a stale signature:
    // "duplicate replay" has to pass, which the signature over the old payload would prevent.
    bool resign = true;
  };
  const std::string notCanonical = "Group Home durable receipt is not canonically encoded";
  // Some entries sit on both sides of a limit: durableAt at kNow plus 5 minutes passes, one
  // millisecond more is refused. Others show that a wrong spelling is refused, not repaired, even
  // under a valid signature, like the leading space in the hash.
  const std::vector<Case> cases = {
      {"as signed", [](auto&) {}, ""},
      {"duplicate replay", [](auto& r) { r.idempotentReplay = true; }, ""},
      {"group id", [](auto& r) { r.groupId = "x"; },
       "invalid Group Home durable receipt groupId: groupId must be canonical 32-byte base64url or lowercase "
       "hexadecimal"},
      {"device id", [](auto& r) { r.senderDeviceId = "a b"; }, "senderDeviceId contains unsupported characters"},
      {"message id", [](auto& r) { r.messageId = std::string(129, 'm'); }, "messageId must contain 1-128 characters"},
      {"ciphertext hash with spaces", [](auto& r) { r.ciphertextHash = " " + r.ciphertextHash; }, notCanonical},
      {"ciphertext hash", [](auto& r) { r.ciphertextHash = "zz"; },
       "Group Home durable receipt ciphertextHash must be lowercase SHA-256 hex"},
      {"relay epoch 0", [](auto& r) { r.relayEpoch = 0; },
       "Group Home durable receipt sequence values must be positive JSON-safe integers"},
      {"home node upper case",
       [](auto& r) {
         for (char& c : r.homeNodeId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       notCanonical},
      {"home key", [](auto& r) { r.homeServerPub = "k"; }, "invalid Group Home durable receipt homeServerPub"},
      {"home key of another relay", [](auto& r) { r.homeServerPub = FixedInbox().ServerPub(); },
       "invalid Group Home durable receipt node binding: nodeId does not match serverPub"},
      {"durable at expiry", [](auto& r) { r.durableAt = r.expiresAt; },
       "Group Home durable receipt lifetime is invalid"},
      {"version", [](auto& r) { r.version = 2; }, "unsupported Group Home durable receipt version"},
      {"expiry a millisecond off", [](auto& r) { r.expiresAt += 1; },
       "Group Home durable receipt message binding mismatch"},
      {"other message", [](auto& r) { r.messageId = "m-2"; }, "Group Home durable receipt message binding mismatch"},
      {"other relay epoch", [](auto& r) { r.relayEpoch = 3; }, "Group Home durable receipt relayEpoch mismatch"},
      {"any relay epoch when none is expected", [](auto& r) { r.relayEpoch = 3; }, "", 0},
      {"durable at the skew", [](auto& r) { r.durableAt = kNow + 5 * kMinute; }, ""},
      {"durable beyond the skew", [](auto& r) { r.durableAt = kNow + 5 * kMinute + 1; },
       "Group Home durable receipt durableAt is too far in the future"},
      {"signed by another key", [&](auto& r) { Sign(r, FixedOwner()); }, "invalid Group Home durable receipt signature",
       2, false},
  };
  for (const auto& c : cases) {
    GroupHomeDurableReceipt r = NewGroupHomeDurableReceipt(home_, Payload()).value();
    c.mutate(r);
    if (c.resign) Sign(r, home_);
    EXPECT_EQ(Check(r, c.relayEpoch), c.want) << c.name;
  }
}

// Gives one expectation at a time and leaves the others absent, so that the mismatch can only come
// from that one.
TEST_F(HomeDurableReceiptTest, ExpectationsAndTime) {
  GroupHomeDurableReceipt r = NewGroupHomeDurableReceipt(home_, Payload()).value();
  EXPECT_EQ(Text(ValidateGroupHomeDurableReceipt(r, At(kNow), {}, nullptr, 0, FixedInbox().NodeID(), "")),
            "Group Home durable receipt Home node mismatch");
  EXPECT_EQ(Text(ValidateGroupHomeDurableReceipt(r, At(kNow), {}, nullptr, 0, "", FixedInbox().ServerPub())),
            "Group Home durable receipt Home service identity mismatch");
  // The receipt has already expired at expiresAt itself; one millisecond earlier it still
  // validates.
  EXPECT_EQ(Check(r, 2, r.expiresAt), "Group Home durable receipt has expired");
  EXPECT_EQ(Check(r, 2, r.expiresAt - 1), "");
}

}  // namespace
}  // namespace qel::groupv2
