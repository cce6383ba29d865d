/*
 * Runs joins through MembershipStore::ApplyJoin against a real database and checks the returned
 * dispositions, the stored rows and the readiness of devices. SetUp gives each test its own group;
 * a test then publishes devices, builds a signed submission with its Welcomes and applies it.
 * Refusals are judged by comparing Snapshot() from before and after the call, so a test fails on a
 * partial write as well as on a wrong error. Time comes from the shared clock_, which tests move
 * to reach later moments and lapsed reservations.
 */
#include "qel/groupv2/membership/membership_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/membership/membership_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;
using WD = WelcomeWriteDisposition;

// Adds a fresh group to the membership fixture. The base SetUp has to run first, since CreateGroup
// works with what it prepares.
class MembershipStorePgTest : public MembershipPgTest {
 protected:
  void SetUp() override {
    MembershipPgTest::SetUp();
    group_ = CreateGroup();
  }

  // Passes a zero time, so moving clock_ moves the time at which the join happens.
  base::Result<MembershipJoinResult> Apply(const MembershipJoinSubmission& join) {
    return membership_.ApplyJoin(ctx_, join, {});
  }

  std::string group_;
};

// Follows one join through its life: stored with both devices unready, acknowledged by one device,
// then submitted again.
TEST_F(MembershipStorePgTest, JoinedDevicesBecomeReadyOneByOneOnAcknowledgement) {
  const auto devices = PublishDevices(member_, {"m-phone", "m-laptop"});
  const MembershipJoinSubmission join = Join(group_, "member_add", owner_, member_, devices);
  // Sets the join a minute after kNow, so the consumed_at check below shows that the store's clock
  // is used and not a time taken from the signed records.
  clock_->Advance(kMinute);
  auto joined = Apply(join);
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->control.disposition, ControlApplyDisposition::kAccepted);
  EXPECT_EQ(joined->welcomeDispositions, (std::vector<WD>{WD::kStored, WD::kStored}));
  ASSERT_EQ(joined->welcomes.size(), 2u);
  EXPECT_EQ(joined->welcomes[1].envelope, join.welcomes[1].envelope);
  EXPECT_FALSE(DeviceReady(group_, member_, "m-phone"));
  EXPECT_FALSE(DeviceReady(group_, member_, "m-laptop"));
  // With no ready device the member is not ready either.
  EXPECT_FALSE(controls_->GetMemberProjection(ctx_, group_, member_.ServerPub()).value().ready);
  EXPECT_EQ(StateOf(Ref("m-phone-kp")), KeyPackageState::kConsumed);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_key_packages WHERE consumed_group_id = $1 AND "
                   "consumed_control_record_hash = $2 AND consumed_at = $3",
                   {group_, joined->control.recordHash, kNow + kMinute}),
            2);

  // The acknowledgement names the Welcome by key package reference and proves receipt with the
  // hash of its bytes.
  const GroupWelcomeEnvelope& phone = join.welcomes[0].envelope;
  auto ack = welcomes_->Acknowledge(ctx_, member_.ServerPub(), "m-phone", phone.keyPackageRef, phone.welcomeHash, {});
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(*ack, WelcomeAcknowledgeDisposition::kAcknowledged);
  EXPECT_TRUE(DeviceReady(group_, member_, "m-phone"));
  EXPECT_FALSE(DeviceReady(group_, member_, "m-laptop"));
  // One ready device out of two is enough to make the member ready, while m-laptop still waits for
  // its own acknowledgement.
  EXPECT_TRUE(controls_->GetMemberProjection(ctx_, group_, member_.ServerPub()).value().ready);

  // The same join again changes nothing it stored.
  const std::string before = Snapshot();
  // By now the phone's stored Welcome has lost its bytes and its key package is consumed. The
  // repeat still counts as a duplicate, because stored Welcomes are matched by identity fields and
  // hash before the reservation is looked at.
  auto again = Apply(join);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->control.disposition, ControlApplyDisposition::kDuplicate);
  EXPECT_EQ(again->control.groupSeq, joined->control.groupSeq);
  EXPECT_EQ(again->welcomeDispositions, (std::vector<WD>{WD::kDuplicate, WD::kDuplicate}));
  EXPECT_EQ(again->welcomes[0].state, WelcomeState::kAcknowledged);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(MembershipStorePgTest, WelcomesThatDoNotMatchTheAddedDevicesTouchNoTable) {
  const auto devices = PublishDevices(member_, {"a", "b", "c"});
  PublishDevices(admin_, {"x"});
  struct Case {
    std::string name;
    std::function<void(MembershipJoinSubmission&)> mutate;
  };
  // Each case breaks one link between the Welcomes and the record. Renaming the third recipient to
  // "a" keeps the count at three but leaves "a" with two Welcomes and "c" with none, so comparing
  // counts would not catch it.
  const std::vector<Case> cases = {
      {"three devices and two Welcomes", [](auto& j) { j.welcomes.pop_back(); }},
      {"two Welcomes for one device", [](auto& j) { j.welcomes[2].envelope.recipientDeviceId = "a"; }},
      {"two Welcomes naming one key package",
       [](auto& j) { j.welcomes[2].envelope.keyPackageRef = j.welcomes[0].envelope.keyPackageRef; }},
      {"a Welcome for another user", [&](auto& j) { j.welcomes[1].envelope.recipientPub = admin_.ServerPub(); }},
      {"a Welcome for another state head",
       [](auto& j) { j.welcomes[0].envelope.stateHeadHash = std::string(64, 'd'); }},
      {"a Welcome for another control record",
       [](auto& j) {
         // Both hashes move together, so they still equal each other and the mismatch lies purely
         // with the submitted record.
         j.welcomes[0].envelope.controlRecordHash = std::string(64, 'd');
         j.welcomes[0].envelope.stateHeadHash = std::string(64, 'd');
       }},
      {"a Welcome of another MLS epoch", [](auto& j) { j.welcomes[2].envelope.mlsEpoch += 1; }},
      {"a Welcome of another group", [](auto& j) { j.welcomes[0].envelope.groupId = std::string(64, 'f'); }},
  };
  const MembershipJoinSubmission join = Join(group_, "member_add", owner_, member_, devices);
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    // Works on a copy, so one case's change does not carry over into the next.
    MembershipJoinSubmission j = join;
    c.mutate(j);
    EXPECT_TRUE(Failed(Apply(j), ErrJoinWelcomesMismatch)) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

// The control record here is valid and would be accepted alone; the key package of a Welcome is
// what fails, and the whole join must be undone with it.
TEST_F(MembershipStorePgTest, AWelcomeThatCannotBeStoredRefusesTheControlRecordToo) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const base::ErrorCode& want;
  };
  auto devices = PublishDevices(member_, {"a", "b"});
  const std::string head = Head(group_).stateHeadHash;
  // Each arrange step runs after Join has reserved the packages. At exactly kNow plus five minutes
  // the first case counts as lapsed, since a reservation ends when the time reaches reservedUntil.
  const std::vector<Case> cases = {
      {"a lapsed reservation", [&] { clock_->Advance(5 * kMinute); }, ErrKeyPackageReservationExpired},
      {"a reservation under another id",
       [&] {
         ASSERT_TRUE(keyPackages_.Release(ctx_, Ref("b-kp"), owner_.ServerPub(), "join:" + Ref("b-kp"), {}));
         // Same device and same reserver as before, so the reservation id is the one difference
         // left to refuse.
         ASSERT_TRUE(keyPackages_.Reserve(ctx_, member_.ServerPub(), "b", Ref("b-kp"), owner_.ServerPub(), "other", {},
                                          kFiveMinutes));
       },
       ErrKeyPackageReserved},
      {"no reservation",
       [&] { ASSERT_TRUE(keyPackages_.Release(ctx_, Ref("b-kp"), owner_.ServerPub(), "join:" + Ref("b-kp"), {})); },
       ErrKeyPackageReservationRequired},
  };
  for (const Case& c : cases) {
    // The first case moves the clock and every case leaves reservations behind, so both are reset
    // before Join reserves the same packages again.
    clock_->Set(kNow);
    ASSERT_TRUE(pool().Exec(ctx_,
                            "UPDATE group_v2_key_packages SET state = 'available', reservation_id = NULL, "
                            "reserved_by = NULL, reserved_until = NULL"));
    const MembershipJoinSubmission join = Join(group_, "member_add", owner_, member_, devices);
    c.arrange();
    // Taken after arrange, which itself changes key package rows; an earlier snapshot would differ
    // even when the join wrote nothing.
    const std::string before = Snapshot();
    EXPECT_TRUE(Failed(Apply(join), c.want)) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name;
    EXPECT_EQ(Head(group_).stateHeadHash, head) << c.name;
  }
}

// A parked join is an error that still commits one row, the pending record, while everything
// belonging to its Welcomes stays unwritten.
TEST_F(MembershipStorePgTest, AJoinAheadOfTheChainIsParkedWithoutItsWelcomes) {
  const auto devices = PublishDevices(member_, {"a"});
  const GroupHomeHead head = Head(group_);
  MembershipJoinSubmission join;
  // With the head at sequence 5, for instance, this record is number 7 and number 6 is missing.
  join.control = Membership(group_, head.controlSeq + 2, std::string(64, 'e'), "member_add", owner_,
                            member_.ServerPub(), {"a"}, head.mlsEpoch + 2);
  const std::string hash = GroupControlRecordHash(join.control.record).value();
  join.welcomes.push_back({Welcome(group_, member_, "a", "a-kp", hash, head.mlsEpoch + 2), "r"});
  // The package is properly reserved, so the gap in the chain is the reason that no Welcome is
  // stored.
  ASSERT_TRUE(
      keyPackages_.Reserve(ctx_, member_.ServerPub(), "a", Ref("a-kp"), owner_.ServerPub(), "r", {}, kFiveMinutes));

  auto parked = Apply(join);
  ASSERT_TRUE(Failed(parked, ErrControlSequenceGap));
  ASSERT_NE(parked.error().As<ControlApplyResult>(), nullptr);
  EXPECT_EQ(parked.error().As<ControlApplyResult>()->disposition, ControlApplyDisposition::kPendingGap);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_control_pending WHERE record_hash = $1", {hash}), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_welcomes"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_member_devices WHERE user_pub = $1", {member_.ServerPub()}), 0);
  EXPECT_EQ(StateOf(Ref("a-kp")), KeyPackageState::kReserved);
  GroupHomeHead after = Head(group_);
  EXPECT_EQ(after.pendingCount, 1);
  // The pending count is the one head field that parking may change; once it is set back, the
  // heads must be equal.
  after.pendingCount = 0;
  EXPECT_EQ(after, head);
}

TEST_F(MembershipStorePgTest, ConstructionNeedsBothStoresOnOnePool) {
  EXPECT_EQ(Text(MembershipStore::Create(nullptr, welcomes_)),
            "Group V2 membership store requires control and Welcome stores");
  // A closed pool will do, because WelcomeStore::Create refuses only a null one and opens no
  // connection.
  auto otherPool = std::make_shared<WelcomeStore>(WelcomeStore::Create(testsupport::ClosedPool(), clock_).value());
  EXPECT_EQ(Text(MembershipStore::Create(controls_, otherPool)),
            "Group V2 membership stores must share one database transaction boundary");
  // The target "x" has no Welcome either, yet the action error is expected, so the action is
  // judged before the Welcomes are matched.
  MembershipJoinSubmission removal;
  removal.control = NextMembership(group_, "member_remove", owner_, admin_, {"x"});
  EXPECT_EQ(Text(Apply(removal)), "Group V2 membership join requires member_add or device_add");
}

}  // namespace
}  // namespace qel::groupv2
