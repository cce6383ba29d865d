/*
 * Checks expiry and purge at the exact millisecond where each begins. The tests accept batches at
 * kNow, move time by passing it to the calls, and compare whole result structures, so an extra or
 * missing row in any counted table shows. Between them they cover a ref's two ways out: a
 * tombstone within the horizon, or plain deletion after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

// A limit of 0 in these wrappers selects the store's default.
class InboxRetentionPgTest : public InboxPgTest {
 protected:
  GroupInboxExpiryResult Expire(int64_t at, int limit = 0) {
    auto r = store_.ExpirePending(ctx_, At(at), limit);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(GroupInboxExpiryResult{});
  }
  GroupInboxPurgeResult Purge(int64_t at, int limit = 0) {
    auto r = store_.PurgeExpiredLifecycle(ctx_, At(at), limit);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(GroupInboxPurgeResult{});
  }
};

// Three deliveries, one of them acknowledged in time, leave two to expire.
TEST_F(InboxRetentionPgTest, ExpiryTurnsPendingRefsIntoExpiredTombstonesAtTheBoundary) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1, {{"laptop", 1}, {"phone", 1}}), Recipient(2)});
  Accept(b);
  // User 1's laptop processed the message before it expired.
  ASSERT_TRUE(Ack(b, 1, "laptop", {AckItem(b, 1, "laptop")}));
  // One millisecond before the expiry nothing is due.
  EXPECT_EQ(Expire(b.expiresAt - 1), GroupInboxExpiryResult{});
  const GroupInboxExpiryResult r = Expire(b.expiresAt);
  // Two refs (the phones of users 1 and 2), two recipients finished, one body released and one
  // settlement enqueued.
  EXPECT_EQ(r, (GroupInboxExpiryResult{2, 2, 1, 1}));
  // User 1 counts as processed although the phone's delivery expired: one device that processed
  // the message is enough.
  EXPECT_EQ(Text("SELECT string_agg(state, ',' ORDER BY recipient_token) FROM group_v2_inbox_recipient_refs"),
            "processed,expired");
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_ack_tombstones WHERE terminal_state = 'expired' AND "
                  "terminal_at = " +
                  std::to_string(b.expiresAt)),
            2);
  EXPECT_EQ(Rows("group_v2_inbox_delivery_refs"), 0);
  // The released body keeps its row and loses its ciphertext; the row itself goes at the horizon.
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE ciphertext IS NULL"), 1);
}

TEST_F(InboxRetentionPgTest, RefPastItsHorizonIsLeftForThePurge) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
  Accept(b);
  // At exactly expiry plus horizon the select's strict comparison already excludes the ref.
  EXPECT_EQ(Expire(b.expiresAt + kHorizon), GroupInboxExpiryResult{});
  EXPECT_EQ(Rows("group_v2_inbox_delivery_refs"), 1);
  const GroupInboxPurgeResult p = Purge(b.expiresAt + kHorizon);
  // The pending ref is deleted as it is, so one delivery ref and no tombstone are counted; the
  // trailing 1 is the member Home freed by the same purge.
  EXPECT_EQ(p, (GroupInboxPurgeResult{1, 1, 1, 0, 1, 1, 0, 0, 1}));
  EXPECT_EQ(Rows("group_v2_inbox_bodies"), 0);
}

TEST_F(InboxRetentionPgTest, PurgeTakesEverythingOfTheMessageAtItsHorizon) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1), Recipient(2)});
  Accept(b);
  // A second batch of the same message adds a recipient to the existing body, hence one body but
  // two batches below.
  Accept(Batch(Envelope(), {Recipient(3)}));
  ASSERT_TRUE(Ack(b, 1, "phone", {AckItem(b, 1, "phone")}));
  ASSERT_TRUE(store_.ClaimSettlementOutbox(ctx_, At(kNow + 100), std::chrono::seconds(60), 0));  // one leased row
  ASSERT_TRUE(Ack(b, 2, "phone", {AckItem(b, 2, "phone")}, kNow + 200));
  // The first lease of 60 seconds still runs at kNow + 1000, so the second acknowledgement ends in
  // an outbox row of its own.
  ASSERT_TRUE(store_.ClaimSettlementOutbox(ctx_, At(kNow + 1000), std::chrono::seconds(60), 0));
  ASSERT_EQ(Rows("group_v2_inbox_settlement_outbox"), 2);
  // Conflict evidence of the same day (a whole horizon old at the purge),
  // and one last seen a minute after the message expired.
  Conflict(Batch(Envelope("m-2"), {Recipient(1)}), ErrGroupInboxMessageIdentityConflict);
  Exec(
      "INSERT INTO group_v2_inbox_conflicts (conflict_scope, identity_hash, batch_id, existing_hash, incoming_hash, "
      "first_detected_at, last_detected_at) VALUES ('batch_identity', repeat('a', 64), repeat('b', 64), "
      "repeat('c', 64), repeat('d', 64), 0, " +
      std::to_string(b.expiresAt + kMinute) + ")");

  // A millisecond early: no body, but the evidence of the day goes.
  EXPECT_EQ(Purge(b.expiresAt + kHorizon - 1), (GroupInboxPurgeResult{0, 0, 0, 0, 0, 0, 0, 1}));
  const GroupInboxPurgeResult p = Purge(b.expiresAt + kHorizon);
  // One body, three recipients, user 3's pending ref, the tombstones of users 1 and 2, two batches
  // with three recipient refs, two outbox rows, no conflict and three member Homes.
  EXPECT_EQ(p, (GroupInboxPurgeResult{1, 3, 1, 2, 2, 3, 2, 0, 3}));
  for (const char* t : {"group_v2_inbox_bodies", "group_v2_inbox_recipient_refs", "group_v2_inbox_delivery_refs",
                        "group_v2_inbox_ack_tombstones", "group_v2_inbox_batches",
                        "group_v2_inbox_batch_recipient_refs", "group_v2_inbox_settlement_outbox"}) {
    EXPECT_EQ(Rows(t), 0) << t;
  }
  EXPECT_EQ(Rows("group_v2_inbox_conflicts"), 1);
  // The inserted evidence was last seen a minute after the message expired, so its own horizon
  // ends a minute later.
  EXPECT_EQ(Purge(b.expiresAt + kMinute + kHorizon - 1).conflicts, 0);
  EXPECT_EQ(Purge(b.expiresAt + kMinute + kHorizon).conflicts, 1);
}

TEST_F(InboxRetentionPgTest, RetentionPassExpiresThenPurges) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
  Accept(b);
  auto first = RunGroupInboxRetention(ctx_, store_, At(b.expiresAt));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->expired.expiredDeliveryRefs, 1);
  // A body whose refs have just expired stays for the whole horizon, although the purge runs in
  // the same pass.
  EXPECT_EQ(first->purged.bodies, 0);
  auto second = RunGroupInboxRetention(ctx_, store_, At(b.expiresAt + kHorizon));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->purged.bodies, 1);
  EXPECT_EQ(second->purged.ackTombstones, 1);
}

TEST_F(InboxRetentionPgTest, LimitsOfThePasses) {
  // One above the maximum, and below one value less than the allowed 0; both are refused before
  // the database is touched.
  auto expiry = store_.ExpirePending(ctx_, At(kNow), 501);
  ASSERT_FALSE(expiry);
  EXPECT_EQ(expiry.error().Text(), "Group Inbox expiry limit must be 1-500");
  auto purge = store_.PurgeExpiredLifecycle(ctx_, At(kNow), -1);
  ASSERT_FALSE(purge);
  EXPECT_EQ(purge.error().Text(), "Group Inbox purge limit must be 1-500");
  EXPECT_EQ(Expire(kNow, 500), GroupInboxExpiryResult{});
  EXPECT_EQ(Purge(kNow, 500), GroupInboxPurgeResult{});
}

}  // namespace
}  // namespace qel::groupv2
