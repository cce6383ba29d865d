/*
 * Checks that an Inbox's settlement is signed, hashed and validated as the Home expects, down to
 * the wording of each refusal. The fixture supplies a valid payload from fixed identities and
 * times; the tests sign it, alter the result, usually sign again, and compare the error text,
 * empty for success. Signing again matters because the signature is the last thing validated and
 * would otherwise fail for any altered payload that passes the earlier rules.
 */
#include "qel/groupv2/home/delivery_settlement.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

class DeliverySettlementTest : public ::testing::Test {
 protected:
  SigningIdentity inbox_ = FixedInbox();
  SigningIdentity home_ = FixedHome();
  const std::string batch_ = base::Sha256Hex("batch");

  // Leaves version, inboxNodeId and inboxServerPub unset, since NewGroupDeliverySettlement fills
  // them from the signing identity. Settled one minute before kNow and expiring a day after it,
  // the payload leaves room to move either time in a test.
  GroupDeliverySettlementPayload Payload() {
    GroupDeliverySettlementPayload p;
    p.batchId = batch_;
    p.homeNodeId = home_.NodeID();
    p.settlementSeq = 2;
    p.terminalRecipients = {{Token(0x01), "processed"}, {Token(0x02), "revoked"}};
    p.settledAt = kNow - kMinute;
    p.expiresAt = kNow + kDay;
    return p;
  }
  // Signs the altered fields without normalising them, which is how a settlement that creation
  // would refuse can still reach validation.
  void Resign(GroupDeliverySettlement& s) {
    auto sig = inbox_.Sign(kGroupDeliverySettlementDomain, static_cast<const GroupDeliverySettlementPayload&>(s));
    s.signature = sig ? *sig : "";
  }
  // Passes all three expectations, so a change to the batch or Home id is caught even under a
  // valid signature.
  std::string Check(const GroupDeliverySettlement& s, int64_t nowMs = kNow) {
    return Text(ValidateGroupDeliverySettlement(s, At(nowMs), {}, batch_, home_.NodeID(), inbox_.NodeID()));
  }
};

TEST_F(DeliverySettlementTest, SignedSettlementValidatesAndHashesToItsGolden) {
  auto s = NewGroupDeliverySettlement(inbox_, Payload());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->inboxNodeId, inbox_.NodeID());
  EXPECT_EQ(s->inboxServerPub, inbox_.ServerPub());
  EXPECT_EQ(Check(*s), "");
  // The hash can be a constant because the payload is built from fixed keys and times and the
  // signature is not part of it.
  EXPECT_EQ(GroupDeliverySettlementHash(*s).value(),
            "c7221d0ae969a10eae52400d7fef6c6edf5b3d147a12f4d7ea486cbabb275dfb");
  // Re-read long after: valid as of its own settledAt while that is before
  // its expiry.
  EXPECT_EQ(Check(*s, kNow + 2 * kDay), "Group delivery settlement has expired");
  EXPECT_EQ(Check(*s, s->settledAt), "");
  // Creation applies the same field rules as validation: a capital letter in the status stops it
  // before anything is signed.
  GroupDeliverySettlementPayload bad = Payload();
  bad.terminalRecipients[0].status = "Processed";
  EXPECT_EQ(Text(NewGroupDeliverySettlement(inbox_, bad)),
            "Group delivery settlement contains an unsupported terminal status");
}

TEST_F(DeliverySettlementTest, MutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(GroupDeliverySettlement&)> mutate;
    std::string want;
    bool resign = true;
  };
  // Tokens come from one byte, so they are distinct for n up to 256; beyond that the cast would
  // wrap and repeat them.
  const auto recipients = [](int n) {
    std::vector<GroupDeliveryTerminalRecipient> out;
    for (int i = 0; i < n; ++i) out.push_back({Token(static_cast<uint8_t>(i)), "expired"});
    return out;
  };
  const std::string notCanonical = "Group delivery settlement is not canonically encoded";
  // Some cases depend on the order of checks. The key of another relay is well formed, so it
  // passes the key check and fails at the node binding. Twenty base64url characters hold 120 bits,
  // or 15 bytes, one short of a token. Version 0 is reported only once the fields have passed
  // normalising. The skew pair shows that exactly 5 minutes ahead is accepted and one millisecond
  // more is not, and expiry at kNow counts as expired.
  const std::vector<Case> cases = {
      {"as signed", [](auto&) {}, ""},
      {"no terminal recipients", [](auto& s) { s.terminalRecipients.clear(); }, ""},
      {"100 terminal recipients", [&](auto& s) { s.terminalRecipients = recipients(100); }, ""},
      {"101 terminal recipients", [&](auto& s) { s.terminalRecipients = recipients(101); },
       "Group delivery settlement contains more than 100 terminal recipients"},
      {"batch id upper case", [](auto& s) { s.batchId[0] = 'A'; }, notCanonical},
      {"batch id short", [](auto& s) { s.batchId = "b"; },
       "Group delivery settlement batchId must be lowercase SHA-256 hex"},
      {"home node", [](auto& s) { s.homeNodeId = "h"; },
       "Group delivery settlement homeNodeId must be lowercase SHA-256 hex"},
      {"inbox node", [](auto& s) { s.inboxNodeId = "i"; },
       "Group delivery settlement inboxNodeId must be lowercase SHA-256 hex"},
      {"inbox key", [](auto& s) { s.inboxServerPub = "k"; }, "invalid Group delivery settlement inboxServerPub"},
      {"inbox key of another relay", [&](auto& s) { s.inboxServerPub = home_.ServerPub(); },
       "invalid Group delivery settlement node binding: nodeId does not match serverPub"},
      {"sequence 0", [](auto& s) { s.settlementSeq = 0; },
       "Group delivery settlement sequence must be a positive JSON-safe integer"},
      {"token of 15 bytes", [](auto& s) { s.terminalRecipients[0].recipientToken = "AAAAAAAAAAAAAAAAAAAA"; },
       "Group delivery settlement recipient token must be 128-bit canonical base64url"},
      {"token twice", [](auto& s) { s.terminalRecipients[1].recipientToken = s.terminalRecipients[0].recipientToken; },
       "Group delivery settlement contains a duplicate recipient token"},
      {"status in capitals", [](auto& s) { s.terminalRecipients[0].status = "EXPIRED"; },
       "Group delivery settlement contains an unsupported terminal status"},
      {"settled at expiry", [](auto& s) { s.settledAt = s.expiresAt; },
       "Group delivery settlement lifetime is invalid"},
      {"version", [](auto& s) { s.version = 0; }, "unsupported Group delivery settlement version"},
      {"other batch", [](auto& s) { s.batchId = base::Sha256Hex("other"); },
       "Group delivery settlement batchId mismatch"},
      {"other home", [&](auto& s) { s.homeNodeId = inbox_.NodeID(); }, "Group delivery settlement Home node mismatch"},
      {"settled at the skew", [](auto& s) { s.settledAt = kNow + 5 * kMinute; }, ""},
      {"settled beyond the skew", [](auto& s) { s.settledAt = kNow + 5 * kMinute + 1; },
       "Group delivery settlement settledAt is too far in the future"},
      {"expires now", [](auto& s) { s.expiresAt = kNow; }, "Group delivery settlement has expired"},
      {"signature over another payload", [](auto& s) { s.settlementSeq = 3; },
       "invalid Group delivery settlement signature", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a newly signed valid settlement, so its mutation is the single
    // difference.
    GroupDeliverySettlement s = NewGroupDeliverySettlement(inbox_, Payload()).value();
    c.mutate(s);
    if (c.resign) Resign(s);
    EXPECT_EQ(Check(s), c.want) << c.name;
  }
  // Kept out of the table because changing inboxNodeId in the settlement would fail the node
  // binding first. Here the settlement stays valid and the expectation is wrong instead; the two
  // empty expectations are skipped.
  GroupDeliverySettlement s = NewGroupDeliverySettlement(inbox_, Payload()).value();
  EXPECT_EQ(Text(ValidateGroupDeliverySettlement(s, At(kNow), {}, "", "", home_.NodeID())),
            "Group delivery settlement Inbox node mismatch");
}

}  // namespace
}  // namespace qel::groupv2
