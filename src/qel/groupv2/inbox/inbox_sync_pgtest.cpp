/*
 * Runs device sync against a real inbox store: messages are accepted as delivery batches with
 * chosen group and control sequences, then read back through SyncDevice. The tests cover the
 * rebuilt envelope, gap detection, paging, expiry, argument checks and damaged bodies. Some of
 * them change stored rows with plain SQL to reach states that acceptance alone would not give. The
 * fixture's helpers fix the owner, device and group, so a test mostly varies sequences, cursor and
 * time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

class InboxSyncPgTest : public InboxPgTest {
 protected:
  // Message "m-<groupSeq>" at (groupSeq, controlSeq) for user 1's phone.
  GroupDeliveryBatch Message(uint64_t groupSeq, uint64_t controlSeq, int64_t expiresAt = kNow + kDay) {
    GroupDeliveryBatch b =
        Batch(Envelope("m-" + std::to_string(groupSeq), "mls-" + std::to_string(groupSeq), {}, expiresAt),
              {Recipient(1, {{"phone", 0}})}, groupSeq, controlSeq);
    Accept(b);
    return b;
  }

  // The device id is padded with spaces on purpose, so each call through here also goes through
  // the trimming. A failed sync is recorded and an empty result returned, which lets the test run
  // on.
  GroupInboxSyncResult Sync(uint64_t afterSeq, int limit = 0, int64_t at = kNow) {
    auto r =
        store_.SyncDevice(ctx_, User(1).ServerPub(), " phone ", std::string(kFixedGroupID), afterSeq, limit, At(at));
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(GroupInboxSyncResult{});
  }

  static std::vector<uint64_t> Seqs(const std::vector<GroupInboxApplicationDelivery>& items) {
    std::vector<uint64_t> out;
    for (const auto& i : items) out.push_back(i.groupSeq);
    return out;
  }
};

TEST_F(InboxSyncPgTest, PageRebuildsTheEnvelopeAsSent) {
  // Two previews are sent although only user 1 receives the batch, so the comparison below also
  // shows that the whole preview map survives storage.
  const GroupDeliveryBatch b =
      Batch(Envelope("m-1", "mls", {{User(1).ServerPub(), Preview('a')}, {User(2).ServerPub(), Preview('b')}}),
            {Recipient(1, {{"phone", 0}})}, 1, 0);
  Accept(b);
  const GroupInboxSyncResult r = Sync(0);
  EXPECT_EQ(r.deviceId, "phone");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].deliveryId, DeliveryID(b, 1, "phone"));
  EXPECT_EQ(r.items[0].envelope, b.envelope);
  EXPECT_EQ(r.nextAfterSeq, 1u);
  EXPECT_FALSE(r.hasMore);
  EXPECT_TRUE(r.gaps.empty());
  EXPECT_EQ(r.generatedAt, kNow);
  // An empty list of earlier deliveries is left out of the JSON altogether.
  EXPECT_EQ(base::EncodeJSON(r).value().find("pendingBeforeCursor"), std::string::npos);
}

// Holes between the cursor and a message are explained only by control
// records: groupSeq - running = controlSeq - runningControl + 1.
TEST_F(InboxSyncPgTest, GapsAreThoseControlRecordsDoNotExplain) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> stored;  // (groupSeq, controlSeq)
    uint64_t afterSeq;
    std::vector<uint64_t> items;
    std::vector<GroupSequenceGap> gaps;
  };
  // In the first two cases the cursor is 0 with control sequence 0. A message at (5, 4) gives 5 =
  // 4 - 0 + 1 and is served; at (5, 3) the right side is 4, so 1 to 4 is a gap.
  const std::vector<Case> cases = {
      {"first message after control records", {{5, 4}}, 0, {5}, {}},
      {"first message with a hole", {{5, 3}}, 0, {}, {{1, 4}}},
      {"two control records between", {{2, 1}, {5, 3}}, 2, {5}, {}},
      {"one control record between", {{2, 1}, {5, 2}}, 2, {}, {{3, 4}}},
      {"cursor without a body here: next one flows", {{4, 3}}, 3, {4}, {}},
      {"cursor without a body here: a jump is a gap", {{6, 3}}, 3, {}, {{4, 5}}},
      {"items before the hole are served", {{1, 0}, {2, 0}, {4, 0}}, 0, {1, 2}, {{3, 3}}},
      // Control sequences that contradict the cursor's: the message is
      // taken from the Home, and the page after it flows again.
      {"a first message at 1 after a control record", {{1, 1}}, 0, {}, {{1, 1}}},
      {"the next message under another control sequence", {{1, 0}, {2, 1}, {3, 1}}, 0, {1}, {{2, 2}}},
      {"a control sequence that goes back", {{2, 1}, {4, 0}}, 2, {}, {{3, 4}}},
      {"and after it", {{2, 1}, {4, 0}, {5, 0}}, 4, {5}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same group sequences and message ids, so the setup is run again for each
    // one.
    SetUp();
    for (auto [seq, control] : c.stored) Message(seq, control);
    const GroupInboxSyncResult r = Sync(c.afterSeq);
    EXPECT_EQ(Seqs(r.items), c.items);
    EXPECT_EQ(r.gaps, c.gaps);
    // The flag has to be set exactly when a gap is listed.
    EXPECT_EQ(r.homeBackfillPending, !c.gaps.empty());
    EXPECT_FALSE(r.hasMore);
  }
}

TEST_F(InboxSyncPgTest, PagesAndPendingBeforeTheCursor) {
  // One control sequence for all five: consecutive messages with no control record between them
  // keep the same value.
  for (uint64_t s = 1; s <= 5; ++s) Message(s, 0);
  GroupInboxSyncResult r = Sync(0, 2);
  EXPECT_EQ(Seqs(r.items), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(r.hasMore);
  EXPECT_EQ(r.nextAfterSeq, 2u);
  // Messages 1 to 4 lie at or before the cursor. Three are fetched for limit 2 and the third is
  // dropped; hasMore stays false because it speaks only of messages after the cursor.
  r = Sync(4, 2);
  // Unacknowledged deliveries at or before the cursor come back, oldest
  // first, at most the limit.
  EXPECT_EQ(Seqs(r.pendingBeforeCursor), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Seqs(r.items), (std::vector<uint64_t>{5}));
  EXPECT_FALSE(r.hasMore);
  EXPECT_EQ(r.nextAfterSeq, 5u);
}

// The sync runs at the very millisecond message 1 expires, and the query wants a later expiry, so
// equality already hides it. No gap is reported, since no later row is left to reveal a hole.
TEST_F(InboxSyncPgTest, ExpiredRefsAndReleasedBodiesAreNotListed) {
  Message(1, 0, kNow + kHour);
  Message(2, 0);
  Exec("UPDATE group_v2_inbox_bodies SET ciphertext = NULL, body_cleared_at = first_durable_at WHERE group_seq = 2");
  const GroupInboxSyncResult r = Sync(0, 0, kNow + kHour);
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.gaps.empty());
}

TEST_F(InboxSyncPgTest, ArgumentsOutsideTheirRanges) {
  const std::string owner = User(1).ServerPub(), group(kFixedGroupID);
  struct Case {
    std::string name;
    base::Result<GroupInboxSyncResult> result;
    std::string text;
  };
  // The calls run while the table is built; the loop only compares their outcomes. 51 is one above
  // the largest limit, 9007199254740992 is 2^53, one above the largest integer JSON numbers carry
  // exactly, and the space inside "ph one" survives trimming.
  const std::vector<Case> cases = {
      {"limit 51", store_.SyncDevice(ctx_, owner, "phone", group, 0, 51, At(kNow)),
       "Group Inbox sync limit must be 1-50"},
      {"limit -1", store_.SyncDevice(ctx_, owner, "phone", group, 0, -1, At(kNow)),
       "Group Inbox sync limit must be 1-50"},
      {"afterSeq", store_.SyncDevice(ctx_, owner, "phone", group, 9007199254740992ull, 0, At(kNow)),
       "Group Inbox sync afterSeq must be JSON-safe"},
      {"owner", store_.SyncDevice(ctx_, "not-a-key", "phone", group, 0, 0, At(kNow)), "invalid Group Inbox ownerPub"},
      {"device", store_.SyncDevice(ctx_, owner, "ph one", group, 0, 0, At(kNow)),
       "deviceId contains unsupported characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().Text(), c.text);
  }
}

// A stored body that no longer matches its hashes is set aside once and
// reported as a gap to take from the Home; the rest of the device's
// deliveries keep flowing.
TEST_F(InboxSyncPgTest, BodyThatFailsReverificationIsQuarantinedNotFatal) {
  Message(1, 0);
  Message(2, 0);
  Message(3, 0);
  // Only the bytes change; the stored hash stays, so the rebuild of message 2 fails on the
  // ciphertext check.
  Exec("UPDATE group_v2_inbox_bodies SET ciphertext = 'tampered'::bytea WHERE group_seq = 2");
  GroupInboxSyncResult r = Sync(0);
  EXPECT_EQ(Seqs(r.items), (std::vector<uint64_t>{1}));
  EXPECT_EQ(r.gaps, (std::vector<GroupSequenceGap>{{2, 2}}));
  EXPECT_TRUE(r.homeBackfillPending);
  // Steps over the gap. The damaged body still supplies the cursor's control sequence, so message
  // 3 follows on from it, while message 2 is left out of the earlier deliveries and the quarantine
  // count stays at one.
  r = Sync(2);
  EXPECT_EQ(Seqs(r.pendingBeforeCursor), (std::vector<uint64_t>{1}));
  EXPECT_EQ(Seqs(r.items), (std::vector<uint64_t>{3}));
  EXPECT_EQ(store_.QuarantinedRows(), 1);
}

}  // namespace
}  // namespace qel::groupv2
