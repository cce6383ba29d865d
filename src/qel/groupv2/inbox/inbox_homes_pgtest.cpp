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
  // The stranger's batch of a message the Home's batch holds already is set
  // aside as a conflict; the Home's message stays.
  Conflict(batch(stranger, 2, "h2", 3), ErrGroupInboxMessageIdentityConflict);
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_conflicts WHERE conflict_scope = 'message_identity'"), 1);
}

}  // namespace
}  // namespace qel::groupv2
