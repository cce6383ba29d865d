#include "qel/groupv2/ingress/group_transit_targets.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/home_durable_receipt.hpp"
#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

constexpr int64_t kExpires = kNow + kHour;

struct FakeApplier final : GroupTransitSettlementApplier {
  base::Result<HomeSettlementApplyResult> ApplySettlement(const base::Context&, const GroupDeliverySettlement& s,
                                                          mesh::MeshTime) override {
    ++calls;
    if (failure) return base::Fail(*failure);
    return HomeSettlementApplyResult{s.batchId, s.inboxNodeId, s.settlementSeq, HomeSettlementDisposition::kApplied,
                                     true,      kNow};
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
    return NewGroupTransitEnvelope(signer, home_.NodeID(), home_.ServerPub(), GroupTransitKind::kDeliverySettlement, p,
                                   4, At(kNow - kMinute), At(kExpires))
        .value();
  }
  GroupTransitTargetAnswer Handle(const GroupTransitEnvelope& e, int64_t nowMs = kNow,
                                  const SigningIdentity* home = nullptr) {
    return HandleGroupTransitSettlementTarget(ctx_, applier_.get(), home ? home : &home_, e, At(nowMs));
  }
  static std::string CodeOf(const GroupTransitTargetAnswer& a) { return a.problem ? a.problem->code : ""; }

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
    ASSERT_FALSE(answer.problem) << answer.problem->message;
    GroupSettlementReceipt receipt;
    ASSERT_TRUE(unsea::DecodeStrictJSON(answer.body, receipt));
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
    std::function<GroupTransitTargetAnswer()> run;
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
      {"no applier", [&] { return HandleGroupTransitSettlementTarget(ctx_, nullptr, &home_, envelope_, At(kNow)); },
       404, "group_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applier_->failure.reset();
    auto answer = c.run();
    ASSERT_TRUE(answer.problem);
    EXPECT_EQ(answer.problem->status, c.status);
    EXPECT_EQ(CodeOf(answer), c.code);
    EXPECT_EQ(answer.problem->retryAfterMs, c.status == 503 ? 1000 : 0);
  }
  EXPECT_EQ(applier_->calls, 1);  // only the storage failure reached the store
}

struct OneRelaySet final : GroupIngressRelaySets {
  base::Result<GroupRelaySetResolution> Resolve(const base::Context&, std::string_view,
                                                const std::optional<mesh::dht::GroupRelaySetRecord>&,
                                                mesh::MeshTime) override {
    if (failure) return base::Fail(*failure);
    return GroupRelaySetResolution{record, mesh::dht::GroupRelaySetHash(record).value(), 0, {}, hint};
  }
  mesh::dht::GroupRelaySetRecord record;
  GroupRelaySetHintStatus hint = GroupRelaySetHintStatus::kCurrent;
  std::optional<base::Error> failure;
};

struct CountingIntake final : GroupIngressHomeIntake {
  base::Result<ApplicationAcceptResult> AcceptAtHome(const base::Context&, const GroupApplicationEnvelope& e,
                                                     std::string_view, uint64_t, mesh::MeshTime) override {
    if (failure) return base::Fail(*failure);
    return ApplicationAcceptResult{
        ++calls == 1 ? ApplicationAcceptDisposition::kAccepted : ApplicationAcceptDisposition::kDuplicate, 5, e,
        kNow - 20};
  }
  std::optional<base::Error> failure;
  int calls = 0;
};

class GroupTransitHomeTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_.version = 1;
    set_.groupId = std::string(kFixedGroupID);
    set_.relayEpoch = 2;
    set_.primary = {home_.NodeID(), home_.ServerPub(), "https://home.example"};
    set_.validUntil = kNow + kDay;
    set_.previousStateHeadHash = base::Sha256Hex("head");
    relaySets_.record = set_;
    GroupTransitPayload p;
    p.homeSubmission = GroupHomeSubmission{1, set_, application_};
    envelope_ = NewGroupTransitEnvelope(origin_, home_.NodeID(), home_.ServerPub(), GroupTransitKind::kHomeSubmission,
                                        p, 4, At(kNow), At(application_.expiresAt))
                    .value();
    target_ = {true, &relaySets_, &intake_, &home_, [this] { ++wakes_; }};
  }
  GroupTransitTargetAnswer Handle() { return HandleGroupTransitHomeTarget(ctx_, target_, envelope_, At(kNow)); }

  base::Context ctx_ = base::Context::Background();
  SigningIdentity home_ = FixedHome();
  SigningIdentity origin_ = IdentityOfByte(0x76);
  GroupApplicationEnvelope application_ = Application(FixedOwner(), FixedDevice());
  mesh::dht::GroupRelaySetRecord set_;
  OneRelaySet relaySets_;
  CountingIntake intake_;
  GroupTransitEnvelope envelope_;
  GroupTransitHomeTarget target_;
  int wakes_ = 0;
};

TEST_F(GroupTransitHomeTargetTest, AcceptedUnderTheCurrentRouteAndAnsweredWithASignedReceipt) {
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay ? "repeat" : "first");
    auto answer = Handle();
    ASSERT_FALSE(answer.problem || answer.failure);
    EXPECT_EQ(answer.status, 200);
    GroupHomeDurableReceipt receipt;
    ASSERT_TRUE(unsea::DecodeStrictJSON(answer.body, receipt));
    auto st =
        ValidateGroupHomeDurableReceipt(receipt, At(kNow), {}, &application_, 2, home_.NodeID(), home_.ServerPub());
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(receipt.idempotentReplay, replay);
    EXPECT_EQ(receipt.groupSeq, 5u);
  }
  EXPECT_EQ(wakes_, 2);
}

TEST_F(GroupTransitHomeTargetTest, OtherOutcomes) {
  auto newer = set_;
  newer.relayEpoch = 3;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;
    std::string code;  // problem code, "409" for the stale route, or the mapper
    GroupTransitFailureMapper mapper = GroupTransitFailureMapper::kNone;
  };
  const std::vector<Case> cases = {
      {"not writable", [&] { target_.writable = false; }, 404, "group_unavailable"},
      {"no signing identity", [&] { target_.home = nullptr; }, 503, "group_home_unavailable"},
      {"invalid hint", [&] { relaySets_.hint = GroupRelaySetHintStatus::kInvalid; }, 422, "invalid_group_relay_set"},
      {"a newer route", [&] { relaySets_.record = newer; }, 409, ""},
      {"resolution failure", [&] { relaySets_.failure = base::Error("dht down"); }, 200, "",
       GroupTransitFailureMapper::kRelayResolution},
      {"intake failure", [&] { intake_.failure = base::Error(ErrApplicationRouteNotWritable); }, 200, "",
       GroupTransitFailureMapper::kApplication},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    relaySets_.failure.reset();
    intake_.failure.reset();
    relaySets_.hint = GroupRelaySetHintStatus::kCurrent;
    c.arrange();
    auto answer = Handle();
    EXPECT_EQ(answer.mapper, c.mapper);
    EXPECT_EQ(answer.failure.has_value(), c.mapper != GroupTransitFailureMapper::kNone);
    if (!c.code.empty()) {
      ASSERT_TRUE(answer.problem);
      EXPECT_EQ(answer.problem->status, c.status);
      EXPECT_EQ(answer.problem->code, c.code);
    } else if (c.status == 409) {
      EXPECT_EQ(answer.status, 409);
      groupRouteStaleResultV1 stale;
      ASSERT_TRUE(unsea::DecodeStrictJSON(answer.body, stale));
      EXPECT_EQ(stale.problem.code, "group_route_stale");
      EXPECT_EQ(stale.currentRelaySet, newer);
    }
  }
  EXPECT_EQ(wakes_, 0);
  EXPECT_EQ(intake_.calls, 0);
}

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
  e.payload.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, inbox.NodeID()};

  auto ok = HandleGroupTransitInboxKeyTarget(ctx, true, &keys, inbox.NodeID(), e, At(kNow));
  ASSERT_FALSE(ok.problem);
  EXPECT_EQ(ok.body, base::EncodeJSON(keys.key).value());

  auto off = HandleGroupTransitInboxKeyTarget(ctx, false, &keys, inbox.NodeID(), e, At(kNow));
  ASSERT_TRUE(off.problem);
  EXPECT_EQ(off.problem->status, 404);
  auto other = HandleGroupTransitInboxKeyTarget(ctx, true, &keys, FixedHome().NodeID(), e, At(kNow));
  ASSERT_TRUE(other.problem);
  EXPECT_EQ(other.problem->code, "group_target_mismatch");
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
  EXPECT_FALSE(CheckGroupTransitClientOperation(e, other.NodeID(), other.ServerPub()));
  e.payload.clientOperation->replyServerPub = other.ServerPub();
  auto st = CheckGroupTransitClientOperation(e, target.NodeID(), target.ServerPub());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Group client operation reply key is not the transit origin");
}

}  // namespace
}  // namespace qel::groupv2
