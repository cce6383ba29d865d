#include "qel/groupv2/ingress/group_transit_targets.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

constexpr int64_t kExpires = kNow + kHour;

struct FakeApplier final : groupTransitSettlementApplier {
  base::Result<HomeSettlementApplyResult> ApplySettlement(const base::Context&, const GroupDeliverySettlement& s,
                                                          mesh::MeshTime) override {
    ++calls;
    if (failure) return base::Fail(*failure);
    return HomeSettlementApplyResult{s.batchId, s.inboxNodeId, s.settlementSeq, HomeSettlementDisposition::kApplied,
                                     true, kNow};
  }
  std::optional<base::Error> failure;
  int calls = 0;
};

class GroupTransitSettlementTargetTest : public ::testing::Test {
 protected:
  GroupTransitEnvelope Envelope(const SigningIdentity& signer) {
    GroupDeliverySettlementPayload s;
    s.batchId = base::Sha256Hex("batch");
    s.homeNodeId = home_.NodeID();
    s.settlementSeq = 3;
    s.settledAt = kNow - kMinute;
    s.expiresAt = kExpires;
    GroupTransitPayload p;
    p.settlement = NewGroupDeliverySettlement(signer, s).value();
    return NewGroupTransitEnvelope(signer, home_.NodeID(), home_.ServerPub(), GroupTransitKind::kDeliverySettlement,
                                   p, 4, At(kNow - kMinute), At(kExpires))
        .value();
  }
  groupTransitTargetAnswer Handle(const GroupTransitEnvelope& e, int64_t nowMs = kNow,
                                  const SigningIdentity* home = nullptr) {
    return handleGroupTransitSettlementTarget(ctx_, applier_.get(), home ? home : &home_, e, At(nowMs));
  }
  static std::string CodeOf(const groupTransitTargetAnswer& a) { return a.Problem ? a.Problem->Code : ""; }

  base::Context ctx_ = base::Context::Background();
  SigningIdentity inbox_ = FixedInbox();
  SigningIdentity home_ = FixedHome();
  std::shared_ptr<FakeApplier> applier_ = std::make_shared<FakeApplier>();
  GroupTransitEnvelope envelope_ = Envelope(inbox_);
};

TEST_F(GroupTransitSettlementTargetTest, AppliedAndStaleSettlementsGetSignedReceipts) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale" : "applied");
    if (stale) applier_->failure = base::Error(ErrSettlementStale).Wrap("apply");
    auto answer = Handle(envelope_);
    ASSERT_FALSE(answer.Problem) << answer.Problem->Message;
    GroupSettlementReceipt receipt;
    ASSERT_TRUE(unsea::decodeStrictJSON(answer.Body, receipt));
    EXPECT_TRUE(ValidateGroupSettlementReceipt(receipt, envelope_, At(kNow)));
    EXPECT_EQ(receipt.disposition, stale ? "duplicate" : "applied");
    EXPECT_EQ(receipt.settlementSeq, 3u);
  }
}

// The checks of the direct settlements route run here too; the carrier
// relay never stands in for the Inbox.
TEST_F(GroupTransitSettlementTargetTest, SettlementsThatTheDirectRouteRefusesAreRefused) {
  auto otherHome = IdentityOfByte(0x71);
  auto stranger = IdentityOfByte(0x72);
  GroupTransitEnvelope carried = envelope_;  // origin replaced by a relay on the way
  carried.originNodeId = stranger.NodeID();
  carried.originServerPub = stranger.ServerPub();
  struct Case {
    std::string name;
    std::function<groupTransitTargetAnswer()> run;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"expired", [&] { return Handle(envelope_, kExpires); }, 410, "group_object_expired"},
      {"another Home", [&] { return Handle(envelope_, kNow, &otherHome); }, 422, "group_target_mismatch"},
      {"origin is not the signing Inbox", [&] { return Handle(carried); }, 422, "group_inbox_peer_mismatch"},
      {"not valid now", [&] { return Handle(envelope_, kNow - kHour); }, 422, "invalid_group_settlement"},
      {"storage failure",
       [&] {
         applier_->failure = base::Error("connection refused");
         return Handle(envelope_);
       },
       503, "group_settlement_unavailable"},
      {"no applier", [&] { return handleGroupTransitSettlementTarget(ctx_, nullptr, &home_, envelope_, At(kNow)); },
       404, "group_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applier_->failure.reset();
    auto answer = c.run();
    ASSERT_TRUE(answer.Problem);
    EXPECT_EQ(answer.Problem->Status, c.status);
    EXPECT_EQ(CodeOf(answer), c.code);
    EXPECT_EQ(answer.Problem->RetryAfterMs, c.status == 503 ? 1000 : 0);
  }
  EXPECT_EQ(applier_->calls, 1);  // only the storage failure reached the store
}

TEST(GroupTransitClientOperationTest, TheAnswerIsSealedForTheOrigin) {
  auto origin = IdentityOfByte(0x73);
  auto target = IdentityOfByte(0x74);
  auto other = IdentityOfByte(0x75);
  GroupTransitEnvelope e;
  e.originNodeId = origin.NodeID();
  e.originServerPub = origin.ServerPub();
  e.payload.clientOperation =
      SealedClientOperation{std::string(64, 'a'), target.NodeID(), target.ServerPub(), origin.ServerPub(), kNow, {}};
  EXPECT_TRUE(checkGroupTransitClientOperation(e, target.NodeID(), target.ServerPub()));
  EXPECT_FALSE(checkGroupTransitClientOperation(e, other.NodeID(), other.ServerPub()));
  e.payload.clientOperation->replyServerPub = other.ServerPub();
  auto st = checkGroupTransitClientOperation(e, target.NodeID(), target.ServerPub());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Group client operation reply key is not the transit origin");
}

}  // namespace
}  // namespace qel::groupv2
