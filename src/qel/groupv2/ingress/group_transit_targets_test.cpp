/*
 * Runs the transit target handlers for a settlement, a Home submission, an Inbox transport key and
 * a client operation against small in-memory doors. The settlement and Home fixtures build a
 * signed envelope, pass it to the handler together with a door, and look at which form the answer
 * takes: a JSON body, a problem, or a failure with its mapper. Success bodies are decoded and
 * given to the receipt validators, so an answer must also fit the envelope or application that
 * asked for it. The doors keep counters that outlive a call, which lets a test show how far a
 * handler went.
 */
#include "qel/groupv2/ingress/group_transit_targets.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/home_durable_receipt.hpp"
#include "qel/groupv2/home/home_settlement_intake.hpp"
#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

// Ends both the settlement and the envelope that carries it, one hour after the kNow at which the
// handlers run.
constexpr int64_t kExpires = kNow + kHour;

// The Home's settlement door, as the transit route hands it over.
struct FakeSettlementDoor {
  // Counts the call before it looks at failure, so refused calls are counted too. An applied
  // result repeats the batch, Inbox and sequence of the settlement it was given.
  base::Result<HomeSettlementApplyResult> operator()(const base::Context&, const GroupDeliverySettlement& s,
                                                     std::string_view originNodeID, std::string_view, mesh::MeshTime) {
    ++calls;
    // The argument is only a view, so the ID is copied to stay valid when the test reads it after
    // the call.
    lastOrigin = std::string(originNodeID);
    if (failure) return base::Fail(*failure);
    return HomeSettlementApplyResult{s.batchId, s.inboxNodeId, s.settlementSeq, HomeSettlementDisposition::kApplied,
                                     true,      kNow};
  }
  // While set, each call is refused with a copy of this error; it stays until a test clears it.
  std::optional<base::Error> failure;
  std::string lastOrigin;
  int calls = 0;
};

class GroupTransitSettlementTargetTest : public ::testing::Test {
 protected:
  // The same signer signs the settlement and the envelope, so the envelope's origin is the Inbox
  // that settled the batch.
  GroupTransitEnvelope Envelope(const SigningIdentity& signer) {
    GroupDeliverySettlementPayload s;
    s.batchId = base::Sha256Hex("batch");
    s.homeNodeId = home_.NodeID();
    s.settlementSeq = 3;
    s.settledAt = kNow - kMinute;
    s.expiresAt = kExpires;
    GroupTransitPayload p;
    p.settlement = NewGroupDeliverySettlement(signer, s).value();
    return NewGroupTransitEnvelope(signer, home_.NodeID(), home_.ServerPub(), GroupTransitKind::kDeliverySettlement, p,
                                   4, At(kNow - kMinute), At(kExpires))
        .value();
  }
  // A null home stands for the fixture's home_, so this helper cannot show what happens without an
  // identity; that case calls the handler directly.
  GroupTransitTargetAnswer Handle(const GroupTransitEnvelope& e, const SigningIdentity* home = nullptr) {
    // The lambda reaches door_ through this. Putting door_ itself into the std::function would
    // copy it, and calls and lastOrigin would then change only in the copy.
    GroupTransitSettle settle = [this](auto&&... args) { return door_(args...); };
    return HandleGroupTransitSettlementTarget(ctx_, settle, home ? home : &home_, e, At(kNow));
  }

  base::Context ctx_ = base::Context::Background();
  SigningIdentity inbox_ = FixedInbox();
  SigningIdentity home_ = FixedHome();
  FakeSettlementDoor door_;
  // Must stay below inbox_ and home_: members are initialised in declaration order, and Envelope()
  // reads home_ and signs with inbox_.
  GroupTransitEnvelope envelope_ = Envelope(inbox_);
};

// The envelope's signed origin hands the settlement to the door; applied
// and stale settlements are answered with signed receipts.
TEST_F(GroupTransitSettlementTargetTest, AppliedAndStaleSettlementsGetSignedReceipts) {
  // The applied round has to come first, because the failure set for the stale round is not
  // cleared again. The door remembers no batches; the same envelope is stale the second time only
  // because of that failure.
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale" : "applied");
    // The stale error is wrapped, so the handler has to recognise it below the added context and
    // not only when it arrives bare.
    if (stale) door_.failure = base::Error(ErrSettlementStale).Wrap("apply");
    auto answer = Handle(envelope_);
    ASSERT_FALSE(answer.problem || answer.failure);
    GroupSettlementReceipt receipt;
    ASSERT_TRUE(unsea::DecodeStrictJSON(answer.body, receipt));
    EXPECT_TRUE(ValidateGroupSettlementReceipt(receipt, envelope_, At(kNow)));
    EXPECT_EQ(receipt.disposition, stale ? "duplicate" : "applied");
    // In the stale round the door returns an error and no result, so the 3 can only come from the
    // settlement inside the envelope.
    EXPECT_EQ(receipt.settlementSeq, 3u);
    EXPECT_EQ(door_.lastOrigin, inbox_.NodeID());
  }
}

TEST_F(GroupTransitSettlementTargetTest, OtherOutcomes) {
  // A refusal other than stale must not turn into a receipt. It has to come back as the door's own
  // error, still recognisable by Is, with the mapper that the route is to use.
  door_.failure = base::Error(ErrGroupSettlementSenderNotInbox);
  auto refused = Handle(envelope_);
  EXPECT_FALSE(refused.problem);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.mapper, GroupTransitFailureMapper::kSettlement);
  EXPECT_TRUE(refused.failure->Is(ErrGroupSettlementSenderNotInbox));

  // nullptr becomes an empty std::function here, which is how a relay without a settlement door
  // looks to the handler.
  auto unavailable = HandleGroupTransitSettlementTarget(ctx_, nullptr, &home_, envelope_, At(kNow));
  ASSERT_TRUE(unavailable.problem);
  EXPECT_EQ(unavailable.problem->status, 404);
  // Without its key the Home applies nothing it cannot answer for.
  const int before = door_.calls;
  GroupTransitSettle settle = [this](auto&&... args) { return door_(args...); };
  auto keyless = HandleGroupTransitSettlementTarget(ctx_, settle, nullptr, envelope_, At(kNow));
  ASSERT_TRUE(keyless.problem);
  EXPECT_EQ(keyless.problem->status, 503);
  EXPECT_EQ(keyless.problem->retryAfterMs, 1000);
  // The count is 1 from the refused call at the top, since the call without a door could not raise
  // it. It must still be 1: the identity is checked before the door is called, or a settlement
  // could be applied with no receipt to show for it.
  EXPECT_EQ(door_.calls, before);
}

// The Home's door, as the transit route hands it over.
struct FakeHomeDoor {
  // Returns a set failure before counting, so calls holds acceptances only. The first acceptance
  // is new and later ones are duplicates, both with sequence 5 and the same durable time, as for a
  // message that was stored once.
  base::Result<GroupHomeAcceptance> operator()(const base::Context&, const GroupHomeSubmission& s, mesh::MeshTime) {
    if (failure) return base::Fail(*failure);
    return GroupHomeAcceptance{
        {++calls == 1 ? ApplicationAcceptDisposition::kAccepted : ApplicationAcceptDisposition::kDuplicate, 5,
         s.envelope, kNow - 20},
        s.relaySet};
  }
  std::optional<base::Error> failure;
  int calls = 0;
};

class GroupTransitHomeTargetTest : public ::testing::Test {
 protected:
  // OtherOutcomes calls this again before each case, so it has to set each field of target_ that a
  // case may take away. It does not touch door_, whose failure and count carry over.
  void SetUp() override {
    set_.version = 1;
    set_.groupId = std::string(kFixedGroupID);
    set_.relayEpoch = 2;
    set_.primary = {home_.NodeID(), home_.ServerPub(), "https://home.example"};
    set_.validUntil = kNow + kDay;
    set_.previousStateHeadHash = base::Sha256Hex("head");
    GroupTransitPayload p;
    // The submission takes a copy of set_, so the relay set must be complete by this point; later
    // changes to set_ do not reach the envelope.
    p.homeSubmission = GroupHomeSubmission{1, set_, application_};
    envelope_ = NewGroupTransitEnvelope(origin_, home_.NodeID(), home_.ServerPub(), GroupTransitKind::kHomeSubmission,
                                        p, 4, At(kNow), At(application_.expiresAt))
                    .value();
    target_.writable = true;
    target_.accept = [this](auto&&... args) { return door_(args...); };
    target_.home = &home_;
  }
  GroupTransitTargetAnswer Handle() { return HandleGroupTransitHomeTarget(ctx_, target_, envelope_, At(kNow)); }

  base::Context ctx_ = base::Context::Background();
  SigningIdentity home_ = FixedHome();
  SigningIdentity origin_ = IdentityOfByte(0x76);
  GroupApplicationEnvelope application_ = Application(FixedOwner(), FixedDevice());
  mesh::dht::GroupRelaySetRecord set_;
  FakeHomeDoor door_;
  GroupTransitEnvelope envelope_;
  GroupTransitHomeTarget target_;
};

TEST_F(GroupTransitHomeTargetTest, AcceptedUnderTheCurrentRouteAndAnsweredWithASignedReceipt) {
  // Both rounds send the same envelope to the same door. Its count goes to 1 and then 2, so the
  // second acceptance is a duplicate and the receipt must say idempotentReplay.
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay ? "repeat" : "first");
    auto answer = Handle();
    ASSERT_FALSE(answer.problem || answer.failure);
    EXPECT_EQ(answer.status, 200);
    GroupHomeDurableReceipt receipt;
    ASSERT_TRUE(unsea::DecodeStrictJSON(answer.body, receipt));
    // The receipt must be for this application, under epoch 2 as set in SetUp, and signed by the
    // Home and not by the relay that signed the envelope.
    auto st =
        ValidateGroupHomeDurableReceipt(receipt, At(kNow), {}, &application_, 2, home_.NodeID(), home_.ServerPub());
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(receipt.idempotentReplay, replay);
    EXPECT_EQ(receipt.groupSeq, 5u);
  }
}

TEST_F(GroupTransitHomeTargetTest, OtherOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;  // 0: the door's refusal for the kHomeIntake mapper
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not writable", [&] { target_.writable = false; }, 404, "group_unavailable"},
      {"no door", [&] { target_.accept = nullptr; }, 404, "group_unavailable"},
      {"no signing identity", [&] { target_.home = nullptr; }, 503, "group_home_unavailable"},
      {"refused by the door", [&] { door_.failure = GroupHomeRouteStale(set_); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what the case before took away. Without it the null door of the second case would
    // still be there in the third, which would then answer 404 and not 503.
    SetUp();
    door_.failure.reset();
    c.arrange();
    auto answer = Handle();
    if (c.status == 0) {
      EXPECT_FALSE(answer.problem);
      ASSERT_TRUE(answer.failure);
      EXPECT_EQ(answer.mapper, GroupTransitFailureMapper::kHomeIntake);
      // The refusal must still hold the current relay set when it leaves the handler, because the
      // mapper has only this error to take the route from.
      EXPECT_NE(CurrentGroupHomeRoute(*answer.failure), nullptr);
    } else {
      ASSERT_TRUE(answer.problem);
      EXPECT_EQ(answer.problem->status, c.status);
      EXPECT_EQ(answer.problem->code, c.code);
    }
  }
  // The first three cases stop before the door, and the fourth is refused before the door counts.
  // Zero therefore means that nothing was accepted, not that the door was never called.
  EXPECT_EQ(door_.calls, 0);
}

// Gives the same key at any time, or the failure while one is set.
struct OneKey final : GroupTransitTransportKeys {
  base::Result<GroupInboxTransportKey> Current(const base::Context&, mesh::MeshTime) override {
    if (failure) return base::Fail(*failure);
    return key;
  }
  GroupInboxTransportKey key;
  std::optional<base::Error> failure;
};

TEST(GroupTransitInboxKeyTargetTest, Outcomes) {
  auto ctx = base::Context::Background();
  auto inbox = FixedInbox();
  OneKey keys;
  keys.key = TransportKey(inbox).record;
  GroupTransitEnvelope e;
  // Only the payload is filled in and nothing is signed: the handler gets envelopes that were
  // validated earlier and is not expected to check them again.
  e.payload.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, inbox.NodeID()};

  auto ok = HandleGroupTransitInboxKeyTarget(ctx, true, &keys, inbox.NodeID(), e, At(kNow));
  ASSERT_FALSE(ok.problem);
  EXPECT_EQ(ok.body, base::EncodeJSON(keys.key).value());

  auto off = HandleGroupTransitInboxKeyTarget(ctx, false, &keys, inbox.NodeID(), e, At(kNow));
  ASSERT_TRUE(off.problem);
  EXPECT_EQ(off.problem->status, 404);
  // The request names the Inbox while the local relay is the Home, so the key must not be given
  // out although the key source has one.
  auto other = HandleGroupTransitInboxKeyTarget(ctx, true, &keys, FixedHome().NodeID(), e, At(kNow));
  ASSERT_TRUE(other.problem);
  EXPECT_EQ(other.problem->code, "group_target_mismatch");
  // The failure stays set from here on, so calls that need a key have to come before this line.
  keys.failure = base::Error("store down");
  auto down = HandleGroupTransitInboxKeyTarget(ctx, true, &keys, inbox.NodeID(), e, At(kNow));
  ASSERT_TRUE(down.problem);
  EXPECT_EQ(down.problem->code, "group_transport_key_unavailable");
  EXPECT_EQ(down.problem->retryAfterMs, 1000);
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
  EXPECT_TRUE(CheckGroupTransitClientOperation(e, target.NodeID(), target.ServerPub()));
  // The node ID and the server key are both wrong here, so this line alone does not tell which of
  // the two was compared.
  EXPECT_FALSE(CheckGroupTransitClientOperation(e, other.NodeID(), other.ServerPub()));
  // Changes only the reply key; the target still matches. The check must fail, or the answer would
  // be sealed for a relay that did not sign the envelope.
  e.payload.clientOperation->replyServerPub = other.ServerPub();
  auto st = CheckGroupTransitClientOperation(e, target.NodeID(), target.ServerPub());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Group client operation reply key is not the transit origin");
}

}  // namespace
}  // namespace qel::groupv2
