// Which Home a member sees at this Inbox, and where its submissions go,
// whoever spoke first: a stranger (mallory, user 2) with her own claim or
// her own relay's batches, the member (bob, user 1) through its own
// requests, this relay as the group's Home, and the group's real Home.

#include <gtest/gtest.h>

#include "qel/groupv2/control/member_home_store.hpp"
#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

class InboxHomesPgTest : public InboxPgTest {
 protected:
  void SetUp() override {
    InboxPgTest::SetUp();
    for (const char* table : {"group_v2_members", "group_v2_descriptors"}) Exec(std::string("DELETE FROM ") + table);
  }

  static SigningIdentity Stranger() { return IdentityOfByte(0x7a); }
  static SigningIdentity Bob() { return User(1); }
  static SigningIdentity Mallory() { return User(2); }
  static mesh::dht::RelayLocation Location(const SigningIdentity& relay) {
    return {relay.NodeID(), relay.ServerPub(), "https://" + relay.NodeID().substr(0, 8) + ".example"};
  }

  // `home`'s batch of `messageId` for bob, its group's first message.
  void Delivered(const SigningIdentity& home, const std::string& messageId) {
    GroupDeliveryBatchPayload p = BatchPayload(
        Envelope(messageId), Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
        FixedInbox().NodeID(), Bob());
    p.groupSeq = 1;
    p.controlSeq = 0;
    p.recipients = {Recipient(1, {{"phone", 0}})};
    auto r = store_.AcceptBatch(ctx_, NewGroupDeliveryBatch(home, p).value(), At(kNow));
    ASSERT_TRUE(r) << r.error().Text();
  }
  void Claimed(const SigningIdentity& member, const SigningIdentity& home, bool withSet) {
    std::optional<mesh::dht::GroupRelaySetRecord> set;
    if (withSet) set = mesh::dht::dhttest::RelaySet(FixedOwner(), std::string(kFixedGroupID), 1, home);
    auto st = homes_.BindMember(ctx_, kFixedGroupID, member.ServerPub(), Location(home), set, kNow);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // This relay holds the group's chain, bob a member of it.
  void OwnGroup() {
    Exec(
        "INSERT INTO group_v2_descriptors (group_id, control_epoch, owner_pub, state_head_hash, relay_epoch, "
        "record_hash, record_json, created_at, updated_at) VALUES ('" +
        std::string(kFixedGroupID) + "', 0, '" + FixedOwner().ServerPub() +
        "', repeat('0', 64), 1, repeat('a', 64), "
        "'{}', 1, 1)");
    Exec("INSERT INTO group_v2_members (group_id, user_pub, role, active, joined_control_seq, updated_at) VALUES ('" +
         std::string(kFixedGroupID) + "', '" + Bob().ServerPub() + "', 'member', TRUE, 0, 1)");
  }

  std::vector<std::string> BobSees() {
    auto page = store_.SyncDevice(ctx_, Bob().ServerPub(), "phone", kFixedGroupID, 0, 50, At(kNow));
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> ids;
    if (page) {
      for (const auto& d : page->items) ids.push_back(d.envelope.messageId);
    }
    return ids;
  }
  // Bob's Home here: its node id and source, "" when none.
  std::pair<std::string, std::string> BobsHome() {
    auto h = homes_.Get(ctx_, kFixedGroupID, Bob().ServerPub());
    EXPECT_TRUE(h) << h.error().Text();
    if (!h || !*h) return {"", ""};
    return {(*h)->home.nodeId, std::string(GroupMemberHomeSourceToWire((*h)->source))};
  }

  GroupMemberHomeStore homes_{PoolPtr(), FixedInbox().NodeID(), FixedInbox().ServerPub()};
};

TEST_F(InboxHomesPgTest, WhoSpokeFirst) {
  using Step = std::function<void()>;
  const Step strangersClaim = [this] { Claimed(Mallory(), Stranger(), true); };
  const Step strangersBatch = [this] { Delivered(Stranger(), "from-stranger"); };
  const Step membersOp = [this] { Claimed(Bob(), FixedHome(), false); };
  const Step membersHints = [this] { Claimed(Bob(), FixedHome(), true); };
  const Step ownGroup = [this] { OwnGroup(); };
  const Step ownBatch = [this] { Delivered(FixedInbox(), "from-here"); };
  const Step homesBatch = [this] { Delivered(FixedHome(), "from-home"); };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string home;    // bob's Home node id, "" for none
    std::string source;  // its source
    std::vector<std::string> sees;
  };
  const std::string h = FixedHome().NodeID(), s = Stranger().NodeID(), here = FixedInbox().NodeID();
  const std::vector<Case> cases = {
      {"a stranger's claim binds only her", {strangersClaim, homesBatch}, h, "delivery", {"from-home"}},
      {"the member's op outranks a stranger's earlier batch",
       {strangersBatch, membersOp, homesBatch},
       h,
       "member",
       {"from-home"}},
      {"the member's hints, then a stranger's batch",
       {membersHints, strangersBatch, homesBatch},
       h,
       "member",
       {"from-home"}},
      {"the Home delivers first, the stranger after", {homesBatch, strangersBatch}, h, "delivery", {"from-home"}},
      // Nothing of bob's own: the first Home that delivered to him here.
      {"without its own traffic the first delivery decides",
       {strangersBatch, homesBatch},
       s,
       "delivery",
       {"from-stranger"}},
      {"this relay's own member", {ownGroup, strangersBatch, ownBatch}, here, "local", {"from-here"}},
      {"the member's claim outranks this relay's own group",
       {ownGroup, ownBatch, membersOp, homesBatch},
       h,
       "member",
       {"from-home"}},
      {"nobody spoke", {strangersClaim}, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const Step& step : c.steps) {
      step();
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(BobsHome(), std::make_pair(c.home, c.source));
    EXPECT_EQ(BobSees(), c.sees);
  }
  // A stranger's claim stays hers.
  auto hers = homes_.Get(ctx_, kFixedGroupID, Mallory().ServerPub());
  ASSERT_TRUE(hers && *hers);
  EXPECT_EQ((*hers)->home.nodeId, s);
}

// Two Homes under one group id at the same sequences: each member's cursor
// and gaps follow its own Home's numbering.
TEST_F(InboxHomesPgTest, EachHomesSequenceStandsApart) {
  const SigningIdentity stranger = Stranger();
  auto batch = [&](const SigningIdentity& home, int user, std::string id, uint64_t seq) {
    GroupDeliveryBatchPayload p =
        BatchPayload(Envelope(id), Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
                     FixedInbox().NodeID(), User(user));
    p.groupSeq = seq;
    p.controlSeq = 0;
    p.recipients = {Recipient(user, {{"phone", 0}})};
    return NewGroupDeliveryBatch(home, p).value();
  };
  // bob's Home is FixedHome, mallory's the stranger: both number 1 and 2.
  Claimed(Bob(), FixedHome(), false);
  Claimed(Mallory(), stranger, false);
  for (auto [home, user, prefix] : {std::tuple{FixedHome(), 1, "h"}, std::tuple{stranger, 2, "s"}}) {
    for (uint64_t seq : {1, 2}) {
      auto r = store_.AcceptBatch(ctx_, batch(home, user, std::string(prefix) + std::to_string(seq), seq), At(kNow));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->homeRecipients, std::vector<std::string>{User(user).ServerPub()});
    }
  }
  // Bob after his cursor 1: his Home's 2, no gap; the stranger's 1 and 2
  // neither fill nor open one.
  auto page = store_.SyncDevice(ctx_, Bob().ServerPub(), "phone", kFixedGroupID, 1, 50, At(kNow));
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].envelope.messageId, "h2");
  EXPECT_TRUE(page->gaps.empty());
  auto hers = store_.SyncDevice(ctx_, Mallory().ServerPub(), "phone", kFixedGroupID, 0, 50, At(kNow));
  ASSERT_TRUE(hers);
  ASSERT_EQ(hers->items.size(), 2u);
  EXPECT_EQ(hers->items[0].envelope.messageId, "s1");
  // The stranger's batch of a message the Home's batch holds already is a
  // body of the stranger's own: no conflict, and bob still sees his Home's.
  GroupDeliveryBatchPayload p =
      BatchPayload(Envelope("h2"), Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
                   FixedInbox().NodeID(), Bob());
  p.groupSeq = 3;
  p.controlSeq = 0;
  p.recipients = {Recipient(1, {{"phone", 0}})};
  p.recipients[0].recipientToken = Token(9);
  auto copy = store_.AcceptBatch(ctx_, NewGroupDeliveryBatch(stranger, p).value(), At(kNow));
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_TRUE(copy->homeRecipients.empty());
  EXPECT_EQ(Rows("group_v2_inbox_conflicts"), 0);
  page = store_.SyncDevice(ctx_, Bob().ServerPub(), "phone", kFixedGroupID, 1, 50, At(kNow));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].envelope.messageId, "h2");
}

// A relay on a message's path (the Inbox of another member, a transit hop)
// holds the sender's genuine envelope and delivers it here under its own
// Home before the real Home does: the Home's batch is still taken, as a
// body of its own, under the delivery ids its member sees for it.
TEST_F(InboxHomesPgTest, AnotherHomesCopyOfAMessageNeverBlocksTheMembersHome) {
  Claimed(Bob(), FixedHome(), false);
  auto batch = [&](const SigningIdentity& home, const std::string& id, uint64_t seq, uint8_t token) {
    GroupDeliveryBatchPayload p =
        BatchPayload(Envelope(id), Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
                     FixedInbox().NodeID(), Bob());
    p.groupSeq = seq;
    p.controlSeq = 0;
    p.recipients = {Recipient(1, {{"phone", 0}})};
    p.recipients[0].recipientToken = Token(token);
    return NewGroupDeliveryBatch(home, p).value();
  };
  // The stranger first, with the very same envelopes, numbering them its
  // own way (its tokens are its own: the Home's are sealed to this Inbox).
  for (uint64_t seq : {1, 2}) {
    auto r = store_.AcceptBatch(ctx_, batch(Stranger(), "m" + std::to_string(seq), seq + 5, 9), At(kNow));
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::vector<GroupDeliveryBatch> homes;
  for (uint64_t seq : {1, 2}) {
    homes.push_back(batch(FixedHome(), "m" + std::to_string(seq), seq, 1));
    auto r = store_.AcceptBatch(ctx_, homes.back(), At(kNow));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->disposition, GroupInboxAcceptDisposition::kAccepted);
    EXPECT_EQ(r->homeRecipients, std::vector<std::string>{Bob().ServerPub()});
    auto again = store_.AcceptBatch(ctx_, homes.back(), At(kNow));
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->disposition, GroupInboxAcceptDisposition::kDuplicate);
  }
  EXPECT_EQ(Rows("group_v2_inbox_conflicts"), 0);
  EXPECT_EQ(Rows("group_v2_inbox_bodies"), 4);
  // Bob sees his Home's two messages, once each, with no gap, under the
  // delivery ids of his Home's batches, and acknowledges them.
  auto page = store_.SyncDevice(ctx_, Bob().ServerPub(), "phone", kFixedGroupID, 0, 50, At(kNow));
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_TRUE(page->gaps.empty());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(page->items[i].groupSeq, i + 1);
    EXPECT_EQ(page->items[i].deliveryId, DeliveryID(homes[i], 1, "phone"));
  }
  auto acked = Ack(homes[0], 1, "phone", {AckItem(homes[0], 1, "phone"), AckItem(homes[1], 1, "phone")});
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(acked->results[0].status, "processed");
  EXPECT_EQ(acked->results[1].status, "processed");
  // The Home's batches are settled as processed; the stranger's copies wait.
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_recipient_refs r JOIN group_v2_inbox_bodies b "
                  "ON b.body_id = r.body_id WHERE r.state = 'processed' AND b.home_node_id = '" +
                  FixedHome().NodeID() + "'"),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_recipient_refs WHERE state = 'pending'"), 2);
}

// Another relay's batches for a member bound to it by delivery only may
// contradict themselves: the member's sync answers with what it may see and
// a gap to take from its Home, never an error.
TEST_F(InboxHomesPgTest, AStrangersSequenceNeverFailsAMembersSync) {
  auto batch = [&](const std::string& id, uint64_t seq, uint64_t controlSeq) {
    GroupDeliveryBatchPayload p =
        BatchPayload(Envelope(id), Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
                     FixedInbox().NodeID(), Bob());
    p.groupSeq = seq;
    p.controlSeq = controlSeq;
    p.recipients = {Recipient(1, {{"phone", 0}})};
    return NewGroupDeliveryBatch(Stranger(), p).value();
  };
  // groupSeq 1 cannot follow any control record; 3 steps back in control.
  for (auto [id, seq, control] : {std::tuple{"s1", 1, 4}, std::tuple{"s2", 2, 4}, std::tuple{"s3", 3, 2}}) {
    auto r = store_.AcceptBatch(ctx_, batch(id, seq, control), At(kNow));
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(BobsHome(), std::make_pair(Stranger().NodeID(), std::string("delivery")));
  struct Case {
    uint64_t afterSeq;
    std::vector<std::string> items;
    std::vector<GroupSequenceGap> gaps;
  };
  for (const Case& c : std::vector<Case>{{0, {}, {{1, 1}}}, {1, {"s2"}, {{3, 3}}}, {3, {}, {}}}) {
    SCOPED_TRACE(c.afterSeq);
    auto page = store_.SyncDevice(ctx_, Bob().ServerPub(), "phone", kFixedGroupID, c.afterSeq, 50, At(kNow));
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<std::string> items;
    for (const auto& d : page->items) items.push_back(d.envelope.messageId);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(page->gaps, c.gaps);
    EXPECT_EQ(page->homeBackfillPending, !c.gaps.empty());
  }
}

}  // namespace
}  // namespace qel::groupv2
