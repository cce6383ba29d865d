/*
 * Tests the settlement outbox against a real database, from acknowledged batch to delivered
 * settlement. They accept batches, acknowledge recipients and claim at chosen offsets from kNow,
 * so due times, leases and back-offs are checked to the millisecond without waiting. Since a claim
 * also builds the settlements that are due, an empty claim can mean that nothing was built or that
 * a row is still leased or backing off; the row counts tell these apart. The last test runs claims
 * from several threads at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class InboxSettlementPgTest : public InboxPgTest {
 protected:
  // The default limit of 0 asks the store for its own default, and a failed claim is reported here
  // and then read as empty.
  std::vector<GroupSettlementOutboxItem> Claim(int64_t at, std::chrono::nanoseconds lease = seconds(120),
                                               int limit = 0) {
    auto r = store_.ClaimSettlementOutbox(ctx_, At(at), lease, limit);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(std::vector<GroupSettlementOutboxItem>{});
  }
  // "token:status" of each terminal recipient.
  static std::vector<std::string> Terminals(const GroupSettlementOutboxItem& item) {
    std::vector<std::string> out;
    for (const auto& t : item.settlement.terminalRecipients) out.push_back(t.recipientToken + ":" + t.status);
    return out;
  }
  // One device's acknowledgement is enough to make the user's recipient terminal, and the batch
  // falls due 100 ms later.
  void AckAll(const GroupDeliveryBatch& b, int user, int64_t at) {
    auto r = Ack(b, user, "phone", {AckItem(b, user, "phone")}, at);
    ASSERT_TRUE(r) << r.error().Text();
  }
};

TEST_F(InboxSettlementPgTest, SettlementsAreCumulativeAndBuiltOnlyOnChange) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1), Recipient(2), Recipient(3)});
  Accept(b);
  // All recipients pending: the marker is cleared, nothing is built.
  EXPECT_TRUE(Claim(kNow + 100).empty());
  // The claim cleared the marker although it built nothing, so the batch is not looked at again
  // until something changes.
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_batches WHERE settlement_due_at IS NULL"), 1);

  // Two acknowledgements within 100 ms: one settlement lists both.
  AckAll(b, 2, kNow + 1000);
  AckAll(b, 1, kNow + 1050);
  // The delay runs from the first acknowledgement: 1000 + 100 = 1100. The second one at 1050 does
  // not push it to 1150.
  EXPECT_TRUE(Claim(kNow + 1099).empty());
  std::vector<GroupSettlementOutboxItem> items = Claim(kNow + 1100);
  ASSERT_EQ(items.size(), 1u);
  const GroupSettlementOutboxItem first = items[0];
  EXPECT_EQ(first.settlement.settlementSeq, 1u);
  // User 2 acknowledged first, yet the list is in token order.
  EXPECT_EQ(Terminals(first), (std::vector<std::string>{Token(1) + ":processed", Token(2) + ":processed"}));
  EXPECT_EQ(first.attemptCount, 1);
  EXPECT_EQ(first.leaseUntil, kNow + 1100 + 120000);
  EXPECT_EQ(first.homeNodeID, FixedHome().NodeID());
  EXPECT_EQ(first.settlement.expiresAt, b.expiresAt + kHorizon);
  EXPECT_TRUE(ValidateGroupDeliverySettlement(first.settlement, At(kNow + 1100), {}, first.batchID,
                                              FixedHome().NodeID(), FixedInbox().NodeID()));

  // A duplicate of the batch asks again; the list did not change.
  Accept(b, kNow + 2000);
  // The repeat at 2000 makes the batch due at 2100, where the list equals the stored one.
  // Settlement 1 is still leased, so the claim has nothing to return; the row count below shows
  // that nothing was added.
  EXPECT_TRUE(Claim(kNow + 2100).empty());
  EXPECT_EQ(Rows("group_v2_inbox_settlement_outbox"), 1);

  // A third recipient: settlement 2 lists all three by token, settlement 1
  // stays until delivered.
  AckAll(b, 3, kNow + 3000);
  items = Claim(kNow + 3100);
  // Settlement 1 is leased until kNow + 121100, so only the new one comes back.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].settlement.settlementSeq, 2u);
  EXPECT_EQ(Terminals(items[0]),
            (std::vector<std::string>{Token(1) + ":processed", Token(2) + ":processed", Token(3) + ":processed"}));
  EXPECT_EQ(Rows("group_v2_inbox_settlement_outbox"), 2);
}

TEST_F(InboxSettlementPgTest, LeasesAreFencedByTheirToken) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
  Accept(b);
  AckAll(b, 1, kNow);
  const auto first = Claim(kNow + 100);
  ASSERT_EQ(first.size(), 1u);
  // The lease ends at kNow + 120100: one millisecond earlier the row is still held, and at that
  // moment it is free again.
  EXPECT_TRUE(Claim(kNow + 100 + 119999).empty());
  const auto second = Claim(kNow + 100 + 120000);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].attemptCount, 2);
  EXPECT_NE(second[0].leaseToken, first[0].leaseToken);
  // Row and batch are right and only the token is old, so the refusal comes from the fence alone.
  auto lost = store_.MarkClaimedSettlementDelivered(ctx_, first[0].batchID, 1, first[0].leaseToken, At(kNow + 130000));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrGroupInboxSettlementLeaseLost));

  // Retry with a capitalised code stores it lowered; then deliver.
  ASSERT_TRUE(store_.RetryClaimedSettlement(ctx_, " " + second[0].batchID, 1, second[0].leaseToken,
                                            "Target_Unreachable", At(kNow + 200000), At(kNow + 130000)));
  // The retry keeps the count at 2, as only a lease raises it.
  EXPECT_EQ(
      Text("SELECT state || ' ' || last_error_code || ' ' || attempt_count FROM group_v2_inbox_settlement_outbox"),
      "pending target_unreachable 2");
  // The back-off ends at exactly kNow + 200000, so a claim one millisecond earlier finds nothing.
  EXPECT_TRUE(Claim(kNow + 199999).empty());
  const auto third = Claim(kNow + 200000);
  ASSERT_EQ(third.size(), 1u);
  ASSERT_TRUE(store_.MarkClaimedSettlementDelivered(ctx_, third[0].batchID, 1, third[0].leaseToken, At(kNow + 200001)));
  // A delivered row is never claimed again, whatever its lease time.
  EXPECT_TRUE(Claim(kNow + kDay).empty());
  // Delivery empties the error code left by the retry, hence the two spaces in a row in the
  // expected text.
  EXPECT_EQ(Text("SELECT state || ' ' || last_error_code || ' ' || delivered_at FROM group_v2_inbox_settlement_outbox"),
            "delivered  " + std::to_string(kNow + 200001));
}

// The Home answers again: its settlements waiting out a back-off are due
// at once; another Home's keep their time.
TEST_F(InboxSettlementPgTest, SettlementsWaitingForAHomeAreDueOnceItIsReachedAgain) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
  Accept(b);
  AckAll(b, 1, kNow);
  const auto claimed = Claim(kNow + 100);
  ASSERT_EQ(claimed.size(), 1u);
  // The 512 second back-off lies far beyond the later claims, so only RetryReachableHome can make
  // the row due.
  ASSERT_TRUE(store_.RetryClaimedSettlement(ctx_, claimed[0].batchID, 1, claimed[0].leaseToken, "target_unreachable",
                                            At(kNow + 512'000), At(kNow + 200)));
  // The Inbox's own node id serves as a Home that has no settlements here.
  EXPECT_EQ(store_.RetryReachableHome(ctx_, FixedInbox().NodeID(), At(kNow + 300)).value(), 0);
  EXPECT_TRUE(Claim(kNow + 300).empty());
  EXPECT_EQ(store_.RetryReachableHome(ctx_, FixedHome().NodeID(), At(kNow + 300)).value(), 1);
  // The row was made due at the very instant of this claim, which is enough because the comparison
  // includes the present.
  EXPECT_EQ(Claim(kNow + 300).size(), 1u);
}

TEST_F(InboxSettlementPgTest, ClaimAndFinishArguments) {
  // Fifteen minutes is the longest lease accepted; the case below adds one nanosecond and is
  // refused.
  EXPECT_TRUE(store_.ClaimSettlementOutbox(ctx_, At(kNow), minutes(15), 0));
  // The status is computed while the table is being filled, so the calls have all run before the
  // loop checks the first result.
  struct Case {
    std::string name;
    base::Status status;
    const base::ErrorCode* err;
  };
  const std::string batch(64, 'a');
  // Drops the claimed items so that claims fit the same table as the finishing calls.
  auto claim = [&](std::chrono::nanoseconds lease, int limit) -> base::Status {
    auto r = store_.ClaimSettlementOutbox(ctx_, At(kNow), lease, limit);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  // Most cases stop at an argument check. The last passes them all, with the retry time equal to
  // now, and fails only because no such row is leased.
  const std::vector<Case> cases = {
      {"limit 101", claim(seconds(1), 101), &ErrGroupSettlementClaimLimit},
      {"limit -1", claim(seconds(1), -1), &ErrGroupSettlementClaimLimit},
      {"lease 15 min + 1 ns", claim(minutes(15) + std::chrono::nanoseconds(1), 1), &ErrGroupSettlementLease},
      {"lease 0", claim(std::chrono::nanoseconds(0), 1), &ErrGroupSettlementLease},
      {"lease under a millisecond", claim(std::chrono::microseconds(10), 1), &ErrGroupSettlementLeaseTime},
      {"batch id", store_.MarkClaimedSettlementDelivered(ctx_, "xyz", 1, "t", At(kNow)),
       &ErrGroupSettlementLeaseIdentity},
      {"empty token", store_.MarkClaimedSettlementDelivered(ctx_, batch, 1, "  ", At(kNow)),
       &ErrGroupSettlementLeaseIdentity},
      {"retry before now", store_.RetryClaimedSettlement(ctx_, batch, 1, "t", "code", At(kNow - 1), At(kNow)),
       &ErrGroupSettlementRetryBeforeDecision},
      {"code starts with a digit", store_.RetryClaimedSettlement(ctx_, batch, 1, "t", "1code", At(kNow), At(kNow)),
       &ErrGroupSettlementRetryCode},
      {"code of 129", store_.RetryClaimedSettlement(ctx_, batch, 1, "t", std::string(129, 'a'), At(kNow), At(kNow)),
       &ErrGroupSettlementRetryCode},
      {"retry at now is no argument error",
       store_.RetryClaimedSettlement(ctx_, batch, 1, "t", "code", At(kNow), At(kNow)),
       &ErrGroupInboxSettlementLeaseLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status);
    EXPECT_TRUE(base::Is(c.status.error(), *c.err)) << c.status.error().Text();
  }
}

TEST_F(InboxSettlementPgTest, NothingIsBuiltPastTheHorizonAndExpiryIsCapped) {
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
  Accept(b);
  AckAll(b, 1, kNow);
  // The claim falls exactly on the settlement's expiry, the first moment at which nothing is built
  // any more.
  EXPECT_TRUE(Claim(b.expiresAt + kHorizon).empty());
  EXPECT_EQ(Rows("group_v2_inbox_settlement_outbox"), 0);
  // The marker is cleared even so, otherwise this batch would come up in every claim.
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_batches WHERE settlement_due_at IS NULL"), 1);

  // A batch expiry within 35 days of the largest JSON-safe time.
  Exec("UPDATE group_v2_inbox_batches SET expires_at = 9007199254740000, settlement_due_at = 0");
  // Adding 35 days, 3024000000 ms, to this expiry would pass the largest JSON-safe integer, only
  // 991 above it, so the settlement's expiry stops there.
  const auto items = Claim(kNow);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].settlement.expiresAt, 9007199254740991);
}

// One stored settlement that no longer verifies is set aside; the other
// rows are still claimed.
TEST_F(InboxSettlementPgTest, StoredRowThatFailsReverificationIsQuarantined) {
  const GroupDeliveryBatch a = Batch(Envelope(), {Recipient(1)});
  const GroupDeliveryBatch b = Batch(Envelope("m-2", "mls-2"), {Recipient(1)}, 8);
  Accept(a);
  Accept(b);
  AckAll(a, 1, kNow);
  AckAll(b, 1, kNow);
  // Build both, then give them back and spoil one.
  ASSERT_EQ(Claim(kNow + 100, milliseconds(1)).size(), 2u);
  const std::string spoiled = PrepareGroupInboxBatch(a).value().batchID;
  Exec(
      "UPDATE group_v2_inbox_settlement_outbox SET settlement_json = jsonb_set(settlement_json, '{settledAt}', '1') "
      "WHERE batch_id = '" +
      spoiled + "'");
  // The leases of 1 ms ended at kNow + 101, so both rows are selected again. The changed settledAt
  // no longer fits the stored hash, and only the other batch comes back.
  auto items = Claim(kNow + 200);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].batchID, PrepareGroupInboxBatch(b).value().batchID);
  EXPECT_EQ(store_.QuarantinedRows(), 1);
  // With the good row delivered, later claims can return nothing but the spoiled batch.
  ASSERT_TRUE(store_.MarkClaimedSettlementDelivered(ctx_, items[0].batchID, 1, items[0].leaseToken, At(kNow + 300)));
  EXPECT_TRUE(Claim(kNow + kDay).empty());
  // Still 1: the parked row was not selected by the claim a day later, so it was not reported
  // again.
  EXPECT_EQ(store_.QuarantinedRows(), 1);
  EXPECT_EQ(Text("SELECT last_error_code FROM group_v2_inbox_settlement_outbox WHERE batch_id = '" + spoiled + "'"),
            "stored_settlement_invalid");

  // When the batch is due again, its unreadable latest settlement cannot be
  // compared, so the list goes out again under the next sequence.
  Exec("UPDATE group_v2_inbox_batches SET settlement_due_at = 0");
  // Both batches are due. The good one has an unchanged list and gets nothing new, so the single
  // item is the spoiled batch's second settlement.
  items = Claim(kNow + kDay + 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].batchID, spoiled);
  EXPECT_EQ(items[0].settlement.settlementSeq, 2u);
}

// Claims running at once never build one batch's settlement twice nor
// lease one row twice.
TEST_F(InboxSettlementPgTest, ConcurrentClaimsShareTheWork) {
  std::vector<GroupDeliveryBatch> batches;
  for (uint64_t s = 1; s <= 8; ++s) {
    batches.push_back(Batch(Envelope("m-" + std::to_string(s), "mls-" + std::to_string(s)), {Recipient(1)}, s));
    Accept(batches.back());
    AckAll(batches.back(), 1, kNow);
  }
  constexpr int kThreads = 4;
  // Each thread writes only to its own slot, so no lock is needed, and a failed claim leaves its
  // slot empty.
  std::vector<std::vector<GroupSettlementOutboxItem>> claimed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // Four claims of up to 3 compete for 8 batches. How many each gets depends on timing, so the
      // checks below ask only that nothing is handed out or built twice.
      auto r = store_.ClaimSettlementOutbox(ctx_, At(kNow + 100), seconds(60), 3);
      if (r) claimed[i] = std::move(*r);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& items : claimed) {
    for (const auto& item : items) {
      seen.insert(item.batchID);
      ++total;
    }
  }
  // A batch leased by two threads would raise the total but not the set.
  EXPECT_EQ(total, seen.size());
  EXPECT_EQ(Rows("group_v2_inbox_settlement_outbox"),
            Count("SELECT count(DISTINCT batch_id) FROM group_v2_inbox_settlement_outbox"));
  // A second settlement for the same batch would have carried sequence 2.
  EXPECT_EQ(Count("SELECT max(settlement_seq) FROM group_v2_inbox_settlement_outbox"), 1);
}

}  // namespace
}  // namespace qel::groupv2
