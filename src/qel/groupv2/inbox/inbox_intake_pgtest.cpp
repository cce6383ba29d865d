// The Inbox's one door on the real store, relay-set resolver and authority
// projections: whose batch it takes, what it stores and whom it tells. The
// deliver route, the transit Inbox target and the Home's local shortcut
// each call it; their tests show the same refusals through each road.

#include "qel/groupv2/inbox/inbox_intake.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/control/authority_store.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"
#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

class InboxIntakePgTest : public InboxPgTest {
 protected:
  void SetUp() override {
    InboxPgTest::SetUp();
    // The fixed group is owned by FixedOwner() and homed at FixedHome(), as
    // this Inbox's projection and stored relay set say.
    auto projected = authority_->PutConfirmed(
        ctx_, {std::string(kFixedGroupID), 0, FixedOwner().ServerPub(), std::string(64, '0'), 1, false}, std::nullopt);
    ASSERT_TRUE(projected) << projected.error().Text();
    auto set = mesh::dht::dhttest::RelaySet(FixedOwner(), std::string(kFixedGroupID), 1, FixedHome());
    auto stored = records_->PutGroupRelaySet(ctx_, set, FixedOwner().ServerPub(),
                                             {std::nullopt, mesh::dht::dhttest::RouteOptions()});
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // The envelope's batch for user 1, signed by `home`.
  static GroupDeliveryBatch SignedBy(const SigningIdentity& home, const GroupApplicationEnvelope& e) {
    GroupDeliveryBatchPayload p =
        BatchPayload(e, Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
                     FixedInbox().NodeID(), User(1));
    p.groupSeq = 3;
    p.recipients = {Recipient(1)};
    return NewGroupDeliveryBatch(home, p).value();
  }
  static GroupInboxSender From(const SigningIdentity& relay) { return {relay.NodeID(), relay.ServerPub()}; }

  base::Result<GroupInboxDelivery> Deliver(const GroupDeliveryBatch& batch, const GroupInboxSender& sender) {
    return intake_.Accept(ctx_, batch, sender, At(kNow));
  }
  int64_t Stored() { return Rows("group_v2_inbox_bodies") + Rows("group_v2_inbox_batches"); }

  std::shared_ptr<mesh::dht::RecordStore> records_ = std::make_shared<mesh::dht::RecordStore>(PoolPtr(), clock_);
  std::shared_ptr<AuthorityStore> authority_ = std::make_shared<AuthorityStore>(PoolPtr());
  std::optional<base::Error> routeRefusal_;
  int told_ = 0;
  GroupInboxIntake intake_{GroupInboxIntakeOptions{
      std::make_shared<GroupInboxStore>(
          GroupInboxStore::Create(PoolPtr(), FixedInbox(), {}, {clock_, nullptr}).value()),
      nullptr,
      std::make_shared<GroupRelaySetResolver>(records_, records_, authority_, mesh::dht::dhttest::RouteOptions()),
      [this](const base::Context&, const GroupDeliveryBatch&, mesh::MeshTime) -> base::Status {
        if (routeRefusal_) return base::Fail(*routeRefusal_);
        return base::Ok();
      },
      [this](const GroupDeliveryBatch&, const GroupInboxAcceptResult&) { ++told_; }, FixedInbox().NodeID(),
      FixedInbox().ServerPub()}};
};

// The group's Home is the one relay whose batches are taken: stored once,
// told once.
TEST_F(InboxIntakePgTest, TheGroupsHomeIsTakenOnce) {
  const GroupDeliveryBatch batch = SignedBy(FixedHome(), Envelope());
  auto first = Deliver(batch, From(FixedHome()));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->result.disposition, GroupInboxAcceptDisposition::kAccepted);
  EXPECT_TRUE(ValidateGroupInboxDurableReceipt(first->result.receipt, At(kNow), {}, first->result.batchID,
                                               FixedHome().NodeID(), FixedInbox().NodeID(), 1));
  auto again = Deliver(batch, From(FixedHome()));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->result.disposition, GroupInboxAcceptDisposition::kDuplicate);
  EXPECT_EQ(told_, 1);
}

// Every refusal comes before anything is stored or anyone told.
TEST_F(InboxIntakePgTest, RefusalsStoreNothing) {
  const SigningIdentity stranger = IdentityOfByte(0x7a);
  GroupApplicationEnvelope elsewhere = Envelope("m-elsewhere");
  elsewhere.groupId = mesh::dht::dhttest::RandomGroupID();
  SignApplication(elsewhere, FixedDevice());
  struct Case {
    std::string name;
    GroupDeliveryBatch batch;
    GroupInboxSender sender;
    const base::ErrorCode& want;
  };
  const std::vector<Case> cases = {
      // A relay other than the group's Home, signing and handing over its
      // own batch for the group: the seal and the signature are fine.
      {"another relay as Home", SignedBy(stranger, Envelope()), From(stranger), ErrGroupInboxHomeMismatch},
      {"handed over by another relay", SignedBy(FixedHome(), Envelope()), From(stranger), ErrGroupInboxHomeNotSender},
      // No relay set of the group here: refused until it resolves.
      {"a group whose Home is unknown", SignedBy(FixedHome(), elsewhere), From(FixedHome()),
       ErrGroupInboxHomeUnresolved},
  };
  for (const Case& c : cases) {
    auto r = Deliver(c.batch, c.sender);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
  }
  EXPECT_TRUE(Deliver(SignedBy(FixedHome(), elsewhere), From(FixedHome())).error().Is(ErrGroupRelaySetNotFound));
  routeRefusal_ = base::Error("current Group delivery route does not authorize this Inbox relay");
  auto unrouted = Deliver(SignedBy(FixedHome(), Envelope()), From(FixedHome()));
  ASSERT_FALSE(unrouted);
  EXPECT_EQ(unrouted.error().Text(),
            "authorize Group delivery recipient routes: current Group delivery route does not authorize this Inbox "
            "relay");
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(told_, 0);

  // The group's next sequence is still free for its Home.
  routeRefusal_.reset();
  EXPECT_TRUE(Deliver(SignedBy(FixedHome(), Envelope()), From(FixedHome())));
}

// This relay's own Home hands its batches over without a relay set: it
// signed them itself.
TEST_F(InboxIntakePgTest, OwnHomesBatchNeedsNoRelaySet) {
  GroupApplicationEnvelope own = Envelope("m-own");
  own.groupId = mesh::dht::dhttest::RandomGroupID();
  SignApplication(own, FixedDevice());
  auto r = Deliver(SignedBy(FixedInbox(), own), From(FixedInbox()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->result.disposition, GroupInboxAcceptDisposition::kAccepted);
}

}  // namespace
}  // namespace qel::groupv2
