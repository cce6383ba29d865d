/*
 * Checks that a settlement receipt is accepted only for the envelope it answers, before expiry and
 * with the Home's signature. The fixture makes an Inbox-signed settlement, wraps it in an envelope
 * to the Home and supplies a matching apply result. Tests create a receipt from these, change
 * something and compare the error text, where an empty text means success.
 */
#include "qel/groupv2/home/settlement_receipt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

constexpr int64_t kExpires = kNow + kHour;

class SettlementReceiptTest : public ::testing::Test {
 protected:
  SigningIdentity inbox_ = FixedInbox();
  SigningIdentity home_ = FixedHome();
  // Envelope() reads both identities, so inbox_ and home_ have to be declared, and thus
  // initialised, above this member.
  GroupTransitEnvelope envelope_ = Envelope();

  GroupTransitEnvelope Envelope() {
    GroupDeliverySettlementPayload s;
    s.batchId = base::Sha256Hex("batch");
    s.homeNodeId = home_.NodeID();
    s.settlementSeq = 3;
    s.settledAt = kNow - kMinute;
    s.expiresAt = kExpires;
    GroupTransitPayload p;
    p.settlement = NewGroupDeliverySettlement(inbox_, s).value();
    return NewGroupTransitEnvelope(inbox_, home_.NodeID(), home_.ServerPub(), GroupTransitKind::kDeliverySettlement, p,
                                   4, At(kNow - kMinute), At(kExpires))
        .value();
  }
  HomeSettlementApplyResult Result(HomeSettlementDisposition d = HomeSettlementDisposition::kApplied) {
    // Batch id, Inbox node and sequence 3 repeat what Envelope() put in the settlement; another
    // value would make the new receipt fail its own check. bodyReleased is true here, but no
    // receipt field carries it.
    return HomeSettlementApplyResult{envelope_.payload.settlement->batchId, inbox_.NodeID(), 3, d, true, kNow};
  }
  // Signs the changed payload with the Home's key, so a refusal is not merely due to a stale
  // signature.
  void Resign(GroupSettlementReceipt& r) {
    r.signature =
        home_.Sign(kGroupSettlementReceiptDomain, static_cast<const GroupSettlementReceiptPayload&>(r)).value();
  }
};

TEST_F(SettlementReceiptTest, SignedReceiptAnswersItsEnvelope) {
  for (auto d : {HomeSettlementDisposition::kApplied, HomeSettlementDisposition::kDuplicate}) {
    auto r = NewGroupSettlementReceipt(home_, At(kNow), envelope_, Result(d));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->disposition, HomeSettlementDispositionToWire(d));
    EXPECT_EQ(r->envelopeId, envelope_.envelopeId);
    EXPECT_EQ(r->expiresAt, kExpires);
    EXPECT_EQ(Text(ValidateGroupSettlementReceipt(*r, envelope_, At(kNow))), "");
  }
  // Computed once from fixed values and kept.
  GroupSettlementReceiptPayload fixed{1,
                                      std::string(64, 'e'),
                                      std::string(64, 'b'),
                                      inbox_.NodeID(),
                                      home_.NodeID(),
                                      home_.ServerPub(),
                                      3,
                                      "applied",
                                      kNow,
                                      kExpires};
  // Pins the hash for this domain and payload, so a change to the domain string or to how the
  // payload is encoded shows up here.
  EXPECT_EQ(unsea::DomainHashHex(kGroupSettlementReceiptDomain, fixed).value(),
            "911ce355f154950b1b6a2528589597b4c3ea4c732575729e7dc91facd755f1a6");
}

TEST_F(SettlementReceiptTest, EveryBindingMustHold) {
  struct Case {
    std::string name;
    std::function<void(GroupSettlementReceipt&)> mutate;
    int64_t nowMs = kNow;
  };
  // Only the last case moves the clock: at kExpires itself, nowMs < expiresAt is false. The others
  // alter one field and are checked at kNow.
  const std::vector<Case> cases = {
      {"version", [](auto& r) { r.version = 2; }},
      {"envelope id", [](auto& r) { r.envelopeId = std::string(64, 'e'); }},
      {"batch id", [](auto& r) { r.batchId = std::string(64, 'b'); }},
      {"Inbox node", [&](auto& r) { r.inboxNodeId = home_.NodeID(); }},
      {"settlement seq", [](auto& r) { r.settlementSeq = 2; }},
      {"Home node", [&](auto& r) { r.homeNodeId = inbox_.NodeID(); }},
      {"Home key", [&](auto& r) { r.homeServerPub = inbox_.ServerPub(); }},
      {"expiry", [](auto& r) { r.expiresAt += 1; }},
      {"disposition", [](auto& r) { r.disposition = "stale"; }},
      {"negative application time", [](auto& r) { r.appliedAt = -1; }},
      {"applied 5 minutes and 1 ms ahead", [](auto& r) { r.appliedAt = kNow + 5 * kMinute + 1; }},
      {"the envelope has expired", [](auto&) {}, kExpires},
  };
  const GroupSettlementReceipt good = NewGroupSettlementReceipt(home_, At(kNow), envelope_, Result()).value();
  for (const auto& c : cases) {
    GroupSettlementReceipt r = good;
    c.mutate(r);
    Resign(r);
    // The Home key case would fail the signature check too, but the comparison with the envelope
    // runs first, so it gives the same error as the rest.
    EXPECT_EQ(Text(ValidateGroupSettlementReceipt(r, envelope_, At(c.nowMs))),
              "Group settlement receipt does not match the target-bound request")
        << c.name;
  }
  GroupSettlementReceipt ahead = good;
  // Exactly 5 minutes ahead is the last accepted value, one millisecond less than the refused case
  // above.
  ahead.appliedAt = kNow + 5 * kMinute;
  Resign(ahead);
  EXPECT_EQ(Text(ValidateGroupSettlementReceipt(ahead, envelope_, At(kNow))), "");
  GroupSettlementReceipt forged = good;
  // The fields still match the envelope, so this receipt reaches the signature check, which uses
  // the Home's key and not the Inbox's.
  forged.signature =
      inbox_.Sign(kGroupSettlementReceiptDomain, static_cast<const GroupSettlementReceiptPayload&>(good)).value();
  EXPECT_EQ(Text(ValidateGroupSettlementReceipt(forged, envelope_, At(kNow))),
            "invalid Group Home settlement receipt signature");
  // A receipt never answers an envelope of another kind.
  GroupTransitPayload keyRequest;
  // This payload has no settlement to compare with, so the receipt has to be refused before a
  // settlement field is read.
  keyRequest.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, home_.NodeID()};
  GroupTransitEnvelope other =
      NewGroupTransitEnvelope(inbox_, home_.NodeID(), home_.ServerPub(), GroupTransitKind::kInboxTransportKey,
                              keyRequest, 4, At(kNow - kMinute), At(kExpires))
          .value();
  EXPECT_EQ(Text(ValidateGroupSettlementReceipt(good, other, At(kNow))),
            "Group settlement receipt does not match the target-bound request");
}

TEST_F(SettlementReceiptTest, AReceiptThatFailsItsOwnCheckIsNotForSending) {
  HomeSettlementApplyResult late = Result();
  // An hour ahead is beyond the 5-minute allowance, so the receipt is built and signed but fails
  // the final check.
  late.appliedAt = kNow + kHour;
  auto r = NewGroupSettlementReceipt(home_, At(kNow), envelope_, late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Group settlement receipt does not match the target-bound request");
  // The error's detail is the refused receipt itself, with appliedAt as the apply result gave it.
  const auto* receipt = r.error().As<GroupSettlementReceipt>();
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->appliedAt, kNow + kHour);
}

}  // namespace
}  // namespace qel::groupv2
