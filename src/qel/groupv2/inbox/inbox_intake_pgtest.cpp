// The Inbox's one door on the real store: whose batch it takes, what it
// stores and whom it tells. The deliver route, the transit Inbox target and
// the Home's local shortcut each call it; their tests show the same
// refusals through each road.

#include "qel/groupv2/inbox/inbox_intake.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

class InboxIntakePgTest : public InboxPgTest {
 protected:
  // The envelope's batch for user 1, signed by `home`, at group sequence 3.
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

  std::optional<base::Error> routeRefusal_;
  std::vector<std::vector<std::string>> told_;  // the owners told, per batch
  GroupInboxIntake intake_{
      GroupInboxIntakeOptions{std::make_shared<GroupInboxStore>(
                                  GroupInboxStore::Create(PoolPtr(), FixedInbox(), {}, {clock_, nullptr}).value()),
                              nullptr,
                              [this](const base::Context&, const GroupDeliveryBatch&, mesh::MeshTime) -> base::Status {
                                if (routeRefusal_) return base::Fail(*routeRefusal_);
                                return base::Ok();
                              },
                              [this](const GroupDeliveryBatch& batch, const GroupInboxAcceptResult&) {
                                std::vector<std::string> owners;
                                for (const auto& r : batch.recipients) owners.push_back(r.ownerPub);
                                told_.push_back(std::move(owners));
                              },
                              FixedInbox().NodeID(), FixedInbox().ServerPub()}};
};

// A Home's batch is taken once and its recipient told once.
TEST_F(InboxIntakePgTest, AHomesBatchIsTakenOnce) {
  const GroupDeliveryBatch batch = SignedBy(FixedHome(), Envelope());
  auto first = Deliver(batch, From(FixedHome()));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->result.disposition, GroupInboxAcceptDisposition::kAccepted);
  EXPECT_TRUE(ValidateGroupInboxDurableReceipt(first->result.receipt, At(kNow), {}, first->result.batchID,
                                               FixedHome().NodeID(), FixedInbox().NodeID(), 1));
  auto again = Deliver(batch, From(FixedHome()));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->result.disposition, GroupInboxAcceptDisposition::kDuplicate);
  EXPECT_EQ(told_, (std::vector<std::vector<std::string>>{{User(1).ServerPub()}}));
}

// Another relay signing its own batches for the same group id, at the same
// sequence, is its own Home: taken and kept apart, neither blocking nor
// blocked; the recipient, whose Home here is the first that delivered to
// it, is told of that Home's batch only.
TEST_F(InboxIntakePgTest, AnotherHomeUnderTheSameIdIsKeptApart) {
  const SigningIdentity stranger = IdentityOfByte(0x7a);
  GroupApplicationEnvelope theirs = Envelope("m-stranger");
  ASSERT_TRUE(Deliver(SignedBy(FixedHome(), Envelope()), From(FixedHome())));
  auto other = Deliver(SignedBy(stranger, theirs), From(stranger));
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->result.disposition, GroupInboxAcceptDisposition::kAccepted);
  EXPECT_TRUE(other->result.homeRecipients.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE group_seq = 3"), 2);
  EXPECT_EQ(told_, (std::vector<std::vector<std::string>>{{User(1).ServerPub()}}));
}

// Every refusal comes before anything is stored or anyone told.
TEST_F(InboxIntakePgTest, RefusalsStoreNothing) {
  const SigningIdentity stranger = IdentityOfByte(0x7a);
  auto handed = Deliver(SignedBy(FixedHome(), Envelope()), From(stranger));
  ASSERT_FALSE(handed);
  EXPECT_TRUE(handed.error().Is(ErrGroupInboxHomeNotSender)) << handed.error().Text();
  routeRefusal_ = base::Error("current Group delivery route does not authorize this Inbox relay");
  auto unrouted = Deliver(SignedBy(FixedHome(), Envelope()), From(FixedHome()));
  ASSERT_FALSE(unrouted);
  EXPECT_EQ(unrouted.error().Text(),
            "authorize Group delivery recipient routes: current Group delivery route does not authorize this Inbox "
            "relay");
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(Rows("group_v2_member_homes"), 0);
  EXPECT_TRUE(told_.empty());

  routeRefusal_.reset();
  EXPECT_TRUE(Deliver(SignedBy(FixedHome(), Envelope()), From(FixedHome())));
}

}  // namespace
}  // namespace qel::groupv2
