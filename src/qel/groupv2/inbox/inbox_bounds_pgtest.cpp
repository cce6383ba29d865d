// What other relays' Homes can make this Inbox keep: bounded by the address
// that calls whatever node ids sign, and within it per group and member;
// per member and in all; counted while kept and given back as deliveries
// end. And a delivery id another Home carried first never refuses the
// member's own Home.

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "qel/base/http/caller.hpp"
#include "qel/groupv2/control/member_home_store.hpp"
#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

constexpr std::string_view kA = "192.0.2.1", kB = "198.51.100.7", kC = "203.0.113.9";

class InboxBoundsPgTest : public InboxPgTest {
 protected:
  static SigningIdentity Stranger(int i = 0) { return IdentityOfByte(static_cast<uint8_t>(0x7a + i)); }
  static std::string Group(int i) { return std::string(64, "0123456789abcdef"[i % 16]); }

  base::Context From(std::string_view address) const {
    return address.empty() ? ctx_ : ctx_.WithValue(base::http::kRemoteAddressContextKey, std::string(address));
  }

  // A new message of `home` in the group for the users (each with
  // `devices` devices), handed over from `address` at `at`.
  struct Sent {
    base::Result<GroupInboxAcceptResult> result;
    GroupDeliveryBatch batch;
  };
  Sent Deliver(GroupInboxStore& store, const SigningIdentity& home, std::string_view address, std::vector<int> users,
               int group = 0, int devices = 1, int64_t at = kNow, std::string_view mls = "mls") {
    const int n = ++next_;
    GroupApplicationEnvelope e = Application(FixedOwner(), FixedDevice(), mls, at - kMinute, at + kDay);
    e.groupId = Group(group);
    e.messageId = "m" + std::to_string(n);
    SignApplication(e, FixedDevice());
    GroupDeliveryBatchPayload p =
        BatchPayload(e, Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
                     FixedInbox().NodeID(), User(1));
    p.groupSeq = static_cast<uint64_t>(n);
    p.controlSeq = 0;
    p.recipients.clear();
    for (int u : users) {
      std::vector<GroupDeliveryRecipientDevice> ds;
      for (int d = 0; d < devices; ++d) ds.push_back({"d" + std::to_string(d), 0});
      p.recipients.push_back(Recipient(u, ds));
    }
    GroupDeliveryBatch batch = NewGroupDeliveryBatch(home, p).value();
    return {store.AcceptBatch(From(address), batch, At(at)), batch};
  }

  // How many of `tries` deliveries were taken; each refusal is the bound's.
  int Taken(int tries, const std::function<Sent()>& send) {
    int taken = 0;
    for (int i = 0; i < tries; ++i) {
      Sent s = send();
      if (s.result) {
        ++taken;
      } else {
        EXPECT_TRUE(base::Is(s.result.error(), ErrGroupInboxShareFull)) << s.result.error().Text();
      }
    }
    return taken;
  }

  std::vector<int64_t> Kept() {
    return {Rows("group_v2_inbox_bodies"),
            Rows("group_v2_inbox_recipient_refs"),
            Rows("group_v2_inbox_delivery_refs"),
            Rows("group_v2_inbox_batches"),
            Rows("group_v2_inbox_batch_recipient_refs"),
            Rows("group_v2_member_homes")};
  }

  GroupInboxStore Small(GroupInboxBounds bounds) {
    return GroupInboxStore::Create(PoolPtr(), FixedInbox(), {}, {.clock = clock_, .bounds = bounds}).value();
  }

  GroupMemberHomeStore homes_{PoolPtr(), FixedInbox().NodeID(), FixedInbox().ServerPub()};
  int next_ = 0;
};

constexpr GroupInboxBounds kSmall{.activeEntries = 12,
                                  .activeBytes = 1 << 20,
                                  .sourceEntries = 6,
                                  .sourceBytes = 1 << 20,
                                  .groupEntries = 4,
                                  .groupBytes = 1 << 20,
                                  .sourceMemberEntries = 3,
                                  .memberEntries = 5};

TEST_F(InboxBoundsPgTest, EachBoundHoldsWhateverNodeIdsSign) {
  GroupInboxStore store = Small(kSmall);
  struct Case {
    std::string name;
    std::function<void()> before;
    std::function<Sent(int)> send;  // the i-th try
    int taken;                      // of eight tries
  };
  auto homeOf = [](int i) { return Stranger(i % 3); };
  const std::vector<Case> cases = {
      {"one address under three node ids, new groups and members: its bound", [] {},
       [&](int i) { return Deliver(store, homeOf(i), kA, {1 + i % 4}, i); }, 6},
      {"one group of one address", [] {}, [&](int i) { return Deliver(store, homeOf(i), kA, {1 + i % 4}, 0); }, 4},
      {"one member of one address", [] {}, [&](int i) { return Deliver(store, homeOf(i), kA, {1}, i); }, 3},
      {"one member from three addresses: its own bound", [] {},
       [&](int i) {
         return Deliver(store, homeOf(i), std::array{kA, kB, kC}[i % 3], {1}, i);
       },
       5},
      {"a member past its bound holds back no other recipient",
       [&] { ASSERT_EQ(Taken(3, [&] { return Deliver(store, Stranger(), kA, {1}, next_); }), 3); },
       [&](int i) {
         return Deliver(store, Stranger(), kA, {1, 2}, 10 + i);
       },
       1},  // 3 + 2 of the address's 6, then the address is full
      {"a batch whose every new recipient is past a bound",
       [&] { ASSERT_EQ(Taken(3, [&] { return Deliver(store, Stranger(), kA, {1}, next_); }), 3); },
       [&](int i) { return Deliver(store, Stranger(1), kA, {1}, 10 + i); }, 0},
      {"another address is not held by a full one",
       [&] { ASSERT_EQ(Taken(8, [&] { return Deliver(store, Stranger(), kA, {1 + next_ % 4}, next_); }), 6); },
       [&](int i) { return Deliver(store, Stranger(), kB, {1 + i % 4}, i); }, 6},
      {"all other Homes together",
       [&] {
         for (auto a : {kA, kB}) {
           ASSERT_EQ(Taken(6, [&] { return Deliver(store, Stranger(), a, {1 + next_ % 4}, next_); }), 6);
         }
       },
       [&](int i) { return Deliver(store, Stranger(), kC, {5}, i); }, 0},
      {"a caller without a counted address: the member and the whole", [] {},
       [&](int i) { return Deliver(store, Stranger(), "", {1}, i); }, 5},
      {"this relay's own Home is not counted", [] {}, [&](int) { return Deliver(store, FixedInbox(), kA, {1}, 0, 3); },
       8},
      {"devices count", [] {}, [&](int i) { return Deliver(store, Stranger(), kA, {1 + i}, i, 2); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    next_ = 0;
    c.before();
    ASSERT_FALSE(HasFatalFailure());
    int taken = 0;
    for (int i = 0; i < 8; ++i) {
      const auto before = Kept();
      Sent s = c.send(i);
      if (s.result) {
        ++taken;
        continue;
      }
      EXPECT_TRUE(base::Is(s.result.error(), ErrGroupInboxShareFull)) << s.result.error().Text();
      EXPECT_EQ(Kept(), before) << "a refused batch keeps nothing";
    }
    EXPECT_EQ(taken, c.taken);
  }
}

// An address at its bound, or the whole at its own, is known before a
// batch is opened: the Inbox's door refuses it first.
TEST_F(InboxBoundsPgTest, AFullAddressIsKnownBeforeItsBatchIsOpened) {
  GroupInboxStore store = Small(kSmall);
  auto room = [&](std::string_view address) {
    auto r = store.HasRoom(From(address));
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(false);
  };
  EXPECT_TRUE(room(kA));
  ASSERT_EQ(Taken(6, [&] { return Deliver(store, Stranger(), kA, {1 + next_ % 4}, next_); }), 6);
  EXPECT_FALSE(room(kA));
  EXPECT_TRUE(room(kB));
  ASSERT_EQ(Taken(6, [&] { return Deliver(store, Stranger(), kB, {1 + next_ % 4}, next_); }), 6);
  EXPECT_FALSE(room(kC));
  EXPECT_FALSE(room(""));
}

// The member's binding decides nothing of what it may be made to keep; what
// it keeps is given back as its deliveries are acknowledged or expire.
TEST_F(InboxBoundsPgTest, BoundsCountWhatIsKept) {
  GroupInboxStore store = Small(kSmall);
  using Bind = std::function<void()>;
  const std::vector<std::pair<std::string, Bind>> bindings = {
      {"bound by its own word",
       [&] {
         ASSERT_TRUE(homes_.BindMember(ctx_, Group(0), User(1).ServerPub(),
                                       {Stranger().NodeID(), Stranger().ServerPub(), ""}, std::nullopt, kNow));
       }},
      {"bound by delivery", [&] { ASSERT_TRUE(Deliver(store, Stranger(), kB, {1}, 0).result); }},
      {"unbound", [] {}},
  };
  for (const auto& [name, bind] : bindings) {
    SCOPED_TRACE(name);
    SetUp();
    next_ = 0;
    bind();
    ASSERT_FALSE(HasFatalFailure());
    // Within and past the member's bound at one address.
    std::vector<GroupDeliveryBatch> kept;
    for (int i = 0; i < 3; ++i) {
      Sent s = Deliver(store, Stranger(), kA, {1}, 0);
      ASSERT_TRUE(s.result) << s.result.error().Text();
      kept.push_back(s.batch);
    }
    EXPECT_FALSE(Deliver(store, Stranger(), kA, {1}, 0).result);
    // An acknowledgement gives its delivery back at once.
    auto acked =
        store.AcknowledgeDevice(ctx_, User(1).ServerPub(), "d0", Group(0), {AckItem(kept[0], 1, "d0")}, At(kNow));
    ASSERT_TRUE(acked) << acked.error().Text();
    EXPECT_TRUE(Deliver(store, Stranger(), kA, {1}, 0).result);
    EXPECT_FALSE(Deliver(store, Stranger(), kA, {1}, 0).result);
    // Expiry gives back the rest, long before the purge.
    auto expired = store.ExpirePending(ctx_, At(kNow + kDay), 0);
    ASSERT_TRUE(expired) << expired.error().Text();
    EXPECT_GE(expired->expiredDeliveryRefs, 3);
    EXPECT_EQ(Count("SELECT COALESCE(sum(entries), 0) FROM group_v2_inbox_usage"), 0);
    EXPECT_EQ(Count("SELECT COALESCE(sum(bytes), 0) FROM group_v2_inbox_usage"), 0);
    EXPECT_EQ(Rows("group_v2_inbox_usage_log"), 0);
    EXPECT_EQ(Taken(3, [&] { return Deliver(store, Stranger(), kA, {1}, 0, 1, kNow + kDay); }), 3);
  }
}

// Bytes are those of the bodies held: given back when a body is released,
// charged again when a later batch brings it back.
TEST_F(InboxBoundsPgTest, BodyBytesCountWhileHeld) {
  const std::string mls(1000, 'x');
  GroupInboxBounds bounds = kSmall;
  bounds.groupBytes = 2500;
  GroupInboxStore store = Small(bounds);
  Sent first = Deliver(store, Stranger(), kA, {1}, 0, 1, kNow, mls);
  ASSERT_TRUE(first.result) << first.result.error().Text();
  ASSERT_TRUE(Deliver(store, Stranger(), kA, {2}, 0, 1, kNow, mls).result);
  EXPECT_FALSE(Deliver(store, Stranger(), kA, {3}, 0, 1, kNow, mls).result);
  // Another group of the address has bytes of its own.
  EXPECT_TRUE(Deliver(store, Stranger(), kA, {3}, 1, 1, kNow, mls).result);
  auto acked =
      store.AcknowledgeDevice(ctx_, User(1).ServerPub(), "d0", Group(0), {AckItem(first.batch, 1, "d0")}, At(kNow));
  ASSERT_TRUE(acked) << acked.error().Text();
  ASSERT_TRUE(store.FoldUsage(ctx_));
  EXPECT_EQ(Count("SELECT bytes FROM group_v2_inbox_usage WHERE scope = 'group' AND principal = '" + std::string(kA) +
                  " " + Group(0) + "'"),
            1000);
  EXPECT_TRUE(Deliver(store, Stranger(), kA, {4}, 0, 1, kNow, mls).result);
}

// bob's route names two Inboxes, so the other Inbox's relay holds his
// recipient token and can bring the genuine message here under its own Home
// first. His own Home's batch is taken all the same, under the delivery id
// he knows; whichever came first and whatever became of it, nothing is
// refused and nothing is in conflict.
TEST_F(InboxBoundsPgTest, ADeliveryIdAnotherHomeHoldsNeverRefusesTheMembersHome) {
  auto batch = [&](const SigningIdentity& home, uint64_t seq) {
    GroupDeliveryBatchPayload p =
        BatchPayload(Envelope("m1"), Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
                     FixedInbox().NodeID(), User(1));
    p.groupSeq = seq;
    p.controlSeq = seq - 1;
    p.recipients = {Recipient(1, {{"phone", 0}})};
    return NewGroupDeliveryBatch(home, p).value();
  };
  const GroupDeliveryBatch theirs = batch(Stranger(), 40), ours = batch(FixedHome(), 1);
  auto claim = [&] {
    ASSERT_TRUE(homes_.BindMember(ctx_, kFixedGroupID, User(1).ServerPub(),
                                  {FixedHome().NodeID(), FixedHome().ServerPub(), ""}, std::nullopt, kNow));
  };
  auto accept = [&](const GroupDeliveryBatch& b) {
    for (auto want : {GroupInboxAcceptDisposition::kAccepted, GroupInboxAcceptDisposition::kDuplicate}) {
      auto r = store_.AcceptBatch(From(kA), b, At(kNow));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->disposition, want);
    }
  };
  auto sees = [&](const GroupDeliveryBatch& b) {
    auto page = store_.SyncDevice(ctx_, User(1).ServerPub(), "phone", kFixedGroupID, 0, 50, At(kNow));
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].groupSeq, b.groupSeq);
    EXPECT_EQ(page->items[0].deliveryId, DeliveryID(b, 1, "phone"));
  };
  auto acks = [&](const GroupDeliveryBatch& b) {
    auto acked = Ack(b, 1, "phone", {AckItem(b, 1, "phone")});
    ASSERT_TRUE(acked) << acked.error().Text();
    EXPECT_EQ(acked->results[0].status, "processed");
  };
  using Step = std::function<void()>;
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the stranger first, bob bound to his Home",
       {claim, [&] { accept(theirs); }, [&] { accept(ours); }, [&] { sees(ours); }, [&] { acks(ours); }}},
      {"his Home first", {claim, [&] { accept(ours); }, [&] { accept(theirs); }, [&] { sees(ours); }}},
      // Bound by that delivery alone, bob sees the stranger's; his Home's
      // waits apart under its own key until he names his Home.
      {"the stranger first and acknowledged, then bob names his Home",
       {[&] { accept(theirs); }, [&] { sees(theirs); }, [&] { acks(theirs); }, claim, [&] { accept(ours); },
        [&] { sees(ours); }, [&] { acks(ours); }}},
      {"the stranger first, bob bound by nothing but that delivery",
       {[&] { accept(theirs); }, [&] { accept(ours); }, [&] { sees(theirs); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const Step& step : c.steps) {
      step();
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(Rows("group_v2_inbox_conflicts"), 0);
    EXPECT_EQ(Count("SELECT count(DISTINCT delivery_id) FROM (SELECT delivery_id FROM group_v2_inbox_delivery_refs "
                    "UNION ALL SELECT delivery_id FROM group_v2_inbox_ack_tombstones) AS d"),
              2);
  }
}

}  // namespace
}  // namespace qel::groupv2
