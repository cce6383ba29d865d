/*
 * Exercises device acknowledgements against a PostgreSQL database, from the answer to the device
 * down to the rows left behind. The tests accept one or more batches, acknowledge deliveries at
 * chosen times, and then read tombstones, recipient states, settlement times and the body's
 * ciphertext. Times are passed in explicitly, so expiry limits are tested to the millisecond.
 * Several tests clear settlement_due_at after accepting, because acceptance sets it too and would
 * hide what the acknowledgement does.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

class InboxAckPgTest : public InboxPgTest {
 protected:
  // A failed result is recorded as a test failure and gives an empty list, so the comparison in
  // the caller fails too instead of reading a missing value.
  std::vector<std::string> Statuses(const base::Result<GroupDeliveryAckResult>& r) {
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> out;
    if (r) {
      for (const auto& item : r->results) out.push_back(item.status);
    }
    return out;
  }
  std::string RecipientState(int user) {
    return Text("SELECT state FROM group_v2_inbox_recipient_refs WHERE recipient_token = '" +
                Token(static_cast<uint8_t>(user)) + "'");
  }
  // True when exactly one body has lost its ciphertext, so it suits tests that store a single
  // body.
  bool Released() { return Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE ciphertext IS NULL") == 1; }
};

TEST_F(InboxAckPgTest, RepeatIsAnsweredFromTheTombstone) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
  Accept(b);
  auto first = Ack(b, 1, "phone", {AckItem(b, 1, "phone")});
  EXPECT_EQ(Statuses(first), std::vector<std::string>{"processed"});
  EXPECT_EQ(first->acknowledgedAt, kNow);
  // The repeat comes a minute later, yet the tombstone keeps the first terminal time, and the live
  // ref is gone.
  auto again = Ack(b, 1, "phone", {AckItem(b, 1, "phone")}, kNow + kMinute);
  EXPECT_EQ(Statuses(again), std::vector<std::string>{"already_processed"});
  EXPECT_EQ(Text("SELECT terminal_state || ' ' || terminal_at FROM group_v2_inbox_ack_tombstones"),
            "processed " + std::to_string(kNow));
  EXPECT_EQ(Rows("group_v2_inbox_delivery_refs"), 0);
}

// One mismatching item fails the whole acknowledgement, the valid item
// beside it included.
TEST_F(InboxAckPgTest, AnyItemThatMissesItsBindingFailsTheWhole) {
  const GroupDeliveryBatch good = Batch(Envelope(), {Recipient(1, {{"laptop", 1}, {"phone", 1}})});
  // A different message needs its own sequence: at the first one's sequence it would be refused as
  // a group_sequence conflict.
  const GroupDeliveryBatch other = Batch(Envelope("m-2", "mls-2"), {Recipient(1, {{"laptop", 1}, {"phone", 1}})}, 8);
  Accept(good);
  Accept(other);
  struct Case {
    std::string name;
    std::function<void(GroupDeliveryAckItem&)> change;
  };
  // Each case spoils one field of an otherwise valid item for the phone. The first uses the
  // laptop's delivery of the same message, so the device alone is wrong.
  const std::vector<Case> cases = {
      {"another device's delivery", [&](GroupDeliveryAckItem& i) { i.deliveryId = DeliveryID(other, 1, "laptop"); }},
      {"another groupSeq", [](GroupDeliveryAckItem& i) { i.groupSeq = 9; }},
      {"another messageId", [](GroupDeliveryAckItem& i) { i.messageId = "m-3"; }},
      {"another ciphertextHash", [](GroupDeliveryAckItem& i) { i.ciphertextHash = std::string(64, 'a'); }},
      {"no ref and no tombstone", [](GroupDeliveryAckItem& i) { i.deliveryId = std::string(64, 'b'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupDeliveryAckItem bad = AckItem(other, 1, "phone");
    c.change(bad);
    // The valid item comes first, so a tombstone would show up if items were stored as they are
    // read. As nothing is stored, the next case can use the same valid item again.
    auto r = Ack(good, 1, "phone", {AckItem(good, 1, "phone"), bad});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrGroupInboxAckBindingConflict)) << r.error().Text();
    EXPECT_EQ(Rows("group_v2_inbox_ack_tombstones"), 0);
  }
}

TEST_F(InboxAckPgTest, AfterExpiryTheAckIsAnExpiredTombstoneAndLaterTheWindowEnds) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
  Accept(b);
  const int64_t expiry = b.expiresAt;
  // Acknowledging at exactly the expiry time is already too late to count as processed.
  EXPECT_EQ(Statuses(Ack(b, 1, "phone", {AckItem(b, 1, "phone")}, expiry)),
            std::vector<std::string>{"already_expired"});
  EXPECT_EQ(Text("SELECT terminal_state || ' ' || terminal_at || ' ' || expires_at FROM group_v2_inbox_ack_tombstones"),
            "expired " + std::to_string(expiry) + " " + std::to_string(expiry + kHorizon));
  EXPECT_EQ(RecipientState(1), "expired");
  // The tombstone lasts for kHorizon after the ACK: one millisecond before its end it still
  // answers, and at its end the call fails.
  EXPECT_EQ(Statuses(Ack(b, 1, "phone", {AckItem(b, 1, "phone")}, expiry + kHorizon - 1)),
            std::vector<std::string>{"already_expired"});
  auto ended = Ack(b, 1, "phone", {AckItem(b, 1, "phone")}, expiry + kHorizon);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), ErrGroupInboxFeedbackWindowEnded));
}

// Follows one body through three ACKs. The laptop alone leaves recipient 1 pending, the phone
// settles that recipient, and only recipient 2's ACK clears the ciphertext.
TEST_F(InboxAckPgTest, LastDeviceSettlesTheRecipientAndLastRecipientReleasesTheBody) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1, {{"laptop", 1}, {"phone", 1}}), Recipient(2)});
  Accept(b);
  Exec("UPDATE group_v2_inbox_batches SET settlement_due_at = NULL");
  EXPECT_TRUE(Ack(b, 1, "laptop", {AckItem(b, 1, "laptop")}));
  EXPECT_EQ(RecipientState(1), "pending");
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_batches WHERE settlement_due_at IS NULL"), 1);
  EXPECT_TRUE(Ack(b, 1, "phone", {AckItem(b, 1, "phone")}, kNow + 5));
  EXPECT_EQ(RecipientState(1), "processed");
  // Settlement falls due 100 ms after the ACK that settled the recipient, here at kNow + 105.
  EXPECT_EQ(Count("SELECT settlement_due_at FROM group_v2_inbox_batches"), kNow + 5 + 100);
  EXPECT_FALSE(Released());
  // On its own this ACK would make settlement due at kNow + 110, which the last check shows does
  // not replace kNow + 105.
  EXPECT_TRUE(Ack(b, 2, "phone", {AckItem(b, 2, "phone")}, kNow + 10));
  EXPECT_TRUE(Released());
  EXPECT_EQ(Count("SELECT body_cleared_at FROM group_v2_inbox_bodies"), kNow + 10);
  // The earlier due time stays: both changes go in one settlement.
  EXPECT_EQ(Count("SELECT settlement_due_at FROM group_v2_inbox_batches"), kNow + 5 + 100);
}

TEST_F(InboxAckPgTest, OnlyTheBatchesCarryingASettledRecipientBecomeDue) {
  const GroupDeliveryBatch first = Batch(Envelope(), {Recipient(1)});
  // A second batch of the same message, so both share one body while each carries its own
  // recipient.
  const GroupDeliveryBatch second = Batch(Envelope(), {Recipient(2)});
  const GroupInboxAcceptResult a = Accept(first);
  const GroupInboxAcceptResult b = Accept(second);
  ASSERT_EQ(a.bodyID, b.bodyID);
  Exec("UPDATE group_v2_inbox_batches SET settlement_due_at = NULL");
  EXPECT_TRUE(Ack(second, 2, "phone", {AckItem(second, 2, "phone")}, kNow + 5));
  // Aggregates the IDs of all due batches, so a wrongly scheduled first batch would appear in the
  // string and break the match.
  EXPECT_EQ(Text("SELECT string_agg(batch_id, ',') FROM group_v2_inbox_batches WHERE settlement_due_at IS NOT NULL"),
            b.batchID);
  EXPECT_TRUE(Ack(first, 1, "phone", {AckItem(first, 1, "phone")}, kNow + 10));
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_batches WHERE settlement_due_at IS NULL"), 0);
}

TEST_F(InboxAckPgTest, RecipientOfAllTerminalDevicesIsAcceptedAgainFromItsTombstones) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
  Accept(b);
  EXPECT_TRUE(Ack(b, 1, "phone", {AckItem(b, 1, "phone")}));
  // Recipient 1 returns with a higher route epoch after its only device has acknowledged. The
  // tombstone stands in for the delivery, so no new ref is made for that phone.
  const GroupDeliveryBatch later = Batch(Envelope(), {Recipient(1, {{"phone", 1}}, 3), Recipient(2)});
  EXPECT_EQ(Accept(later).disposition, GroupInboxAcceptDisposition::kAccepted);
  EXPECT_EQ(Rows("group_v2_inbox_delivery_refs"), 1);  // user 2's only
}

TEST_F(InboxAckPgTest, ItemListRulesAndOrder) {
  std::vector<GroupDeliveryRecipientDevice> devices;
  // Device names d1000 to d1199 all have the same length, which keeps their text order equal to
  // their numeric order.
  for (int i = 0; i < 200; ++i) devices.push_back({"d" + std::to_string(1000 + i), 0});
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1, devices)});
  Accept(b);
  auto none = Ack(b, 1, "d1000", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Group Inbox ACK must contain 1-200 items");
  // All 201 items are the same, yet the count is what gets reported, because it is checked before
  // duplicates are looked for.
  auto tooMany = Ack(b, 1, "d1000", std::vector<GroupDeliveryAckItem>(201, AckItem(b, 1, "d1000")));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Text(), "Group Inbox ACK must contain 1-200 items");
  GroupDeliveryAckItem spaced = AckItem(b, 1, "d1000");
  // Differs from the first item only in surrounding whitespace, so it is a duplicate once trimmed.
  spaced.deliveryId = " " + spaced.deliveryId + "\t";
  auto dup = Ack(b, 1, "d1000", {AckItem(b, 1, "d1000"), spaced});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "Group Inbox ACK contains a duplicate deliveryId");
  GroupDeliveryAckItem upper = AckItem(b, 1, "d1000");
  // An upper-case hash must match the stored lower-case one, as the item is normalized before the
  // comparison.
  for (char& ch : upper.ciphertextHash) ch = static_cast<char>(std::toupper(ch));
  // Answered in the order sent, whatever the lock order; a repeat of the
  // same device's delivery after the first in one call.
  const GroupDeliveryBatch b2 = Batch(Envelope("m-2", "mls-2"), {Recipient(1, {{"d1000", 0}})}, 8);
  Accept(b2);
  std::vector<GroupDeliveryAckItem> items = {AckItem(b2, 1, "d1000"), upper};
  auto r = Ack(b, 1, "d1000", items);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->results[0].deliveryId, items[0].deliveryId);
  EXPECT_EQ(r->results[1].deliveryId, items[1].deliveryId);
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"processed", "processed"}));
}

// Two hundred is the most one call may carry. Here each item belongs to a different message, so a
// single transaction ends 200 deliveries and finalizes 200 bodies.
TEST_F(InboxAckPgTest, TwoHundredItemsOfOneDeviceAcrossMessages) {
  // 200 messages of one device in one acknowledgement.
  std::vector<GroupDeliveryAckItem> items;
  GroupDeliveryBatch last;
  for (uint64_t s = 1; s <= 200; ++s) {
    // Message ID, content and sequence all change with s, so no batch conflicts with an earlier
    // one.
    last = Batch(Envelope("m-" + std::to_string(s), "mls-" + std::to_string(s)), {Recipient(1)}, s, 4);
    Accept(last);
    items.push_back(AckItem(last, 1, "phone"));
  }
  auto r = Ack(last, 1, "phone", items);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->results.size(), 200u);
  EXPECT_EQ(Rows("group_v2_inbox_ack_tombstones"), 200);
}

}  // namespace
}  // namespace qel::groupv2
