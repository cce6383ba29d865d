/*
 * Exercises batch acceptance in the Group Inbox store against a PostgreSQL database, from
 * validation through deduplication to conflict quarantine. The tests build signed batches, hand
 * them to the store through the fixture's helpers or directly, and then compare the returned
 * disposition, IDs and receipt with what the tables hold. Row counts from one shared helper show
 * whether a delivery added rows or left the store as it was. The last two tests also acknowledge
 * deliveries, to check how acceptance works with a body whose ciphertext has been or is about to
 * be released.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

class InboxAcceptPgTest : public InboxPgTest {
 protected:
  // Joins the row counts in a fixed order: bodies, recipient refs, delivery refs, batches, batch
  // recipient refs. A space follows each count, the last one too, so expected strings need the
  // trailing space. "1 2 3 1 2 " means one body, two recipients, three deliveries, one batch and
  // two batch-to-recipient rows.
  std::string Tables() {
    std::string out;
    for (const char* t : {"group_v2_inbox_bodies", "group_v2_inbox_recipient_refs", "group_v2_inbox_delivery_refs",
                          "group_v2_inbox_batches", "group_v2_inbox_batch_recipient_refs"}) {
      out += std::to_string(Rows(t)) + " ";
    }
    return out;
  }
};

// Two devices for recipient 1 and one for recipient 2 give the three delivery refs expected
// throughout. The repeat must return the stored outcome instead of building a new one.
TEST_F(InboxAcceptPgTest, SecondDeliveryIsADuplicateWithTheFirstReceipt) {
  const GroupDeliveryBatch batch = Batch(Envelope(), {Recipient(1, {{"tablet", 4}, {"laptop", 1}}), Recipient(2)});
  const GroupInboxAcceptResult first = Accept(batch);
  EXPECT_EQ(first.disposition, GroupInboxAcceptDisposition::kAccepted);
  EXPECT_EQ(first.deliveryRefCount, 3);
  EXPECT_EQ(first.receipt.durableAt, kNow);
  EXPECT_EQ(first.receipt.recipientCount, 2);
  EXPECT_EQ(first.receipt.inboxNodeId, FixedInbox().NodeID());
  EXPECT_TRUE(ValidateGroupInboxDurableReceipt(first.receipt, At(kNow), {}, first.batchID, batch.homeNodeId,
                                               FixedInbox().NodeID(), 2));
  EXPECT_EQ(Tables(), "1 2 3 1 2 ");
  // Acceptance schedules settlement 100 ms after its own time.
  EXPECT_EQ(Count("SELECT settlement_due_at FROM group_v2_inbox_batches"), kNow + 100);

  // Settlement scheduling on repeat keeps an earlier due time; clear it to
  // see the duplicate ask again.
  Exec("UPDATE group_v2_inbox_batches SET settlement_due_at = NULL");
  // The repeat arrives a minute later, so an equal receipt proves that durableAt is still the
  // first delivery's kNow and was not taken afresh.
  const GroupInboxAcceptResult again = Accept(batch, kNow + kMinute);
  EXPECT_EQ(again.disposition, GroupInboxAcceptDisposition::kDuplicate);
  EXPECT_EQ(again.batchID, first.batchID);
  EXPECT_EQ(again.deliveryRefCount, 3);
  EXPECT_EQ(again.receipt, first.receipt);
  EXPECT_EQ(Tables(), "1 2 3 1 2 ");
  // With the column cleared, the due time is worked out from the repeat's arrival, not from the
  // first acceptance.
  EXPECT_EQ(Count("SELECT settlement_due_at FROM group_v2_inbox_batches"), kNow + kMinute + 100);
  EXPECT_EQ(Rows("group_v2_inbox_conflicts"), 0);
}

TEST_F(InboxAcceptPgTest, ResignedBatchIsABatchIdentityConflictCountedPerArrival) {
  const GroupDeliveryBatch batch = Batch(Envelope(), {Recipient(1)});
  const GroupInboxAcceptResult first = Accept(batch);
  GroupDeliveryBatch resigned = batch;
  // The cast signs the payload part alone, leaving the old signature out. Signing the same content
  // again must yield different bytes for this test to mean anything, which the next assertion
  // checks.
  resigned.homeSignature =
      FixedHome().Sign(kGroupDeliveryBatchDomain, static_cast<const GroupDeliveryBatchPayload&>(batch)).value();
  ASSERT_NE(resigned.homeSignature, batch.homeSignature);

  // The signature does not enter the batch ID, so both batches share one ID and differ only in how
  // they are signed. The conflict result names that ID but carries an empty receipt and no
  // deliveries, so a caller cannot take it for durable storage.
  const GroupInboxAcceptResult conflict = Conflict(resigned, ErrGroupInboxBatchIdentityConflict);
  EXPECT_EQ(conflict.disposition, GroupInboxAcceptDisposition::kConflict);
  EXPECT_EQ(conflict.batchID, first.batchID);
  EXPECT_EQ(conflict.deliveryRefCount, 0);
  EXPECT_EQ(conflict.receipt, GroupInboxDurableReceipt{});
  // The same conflict a minute later adds no second row: occurrences goes to 2, last_detected_at
  // moves on and first_detected_at stays at kNow.
  Conflict(resigned, ErrGroupInboxBatchIdentityConflict, kNow + kMinute);
  EXPECT_EQ(Text("SELECT conflict_scope || ' ' || occurrences || ' ' || first_detected_at || ' ' || "
                 "last_detected_at FROM group_v2_inbox_conflicts"),
            "batch_identity 2 " + std::to_string(kNow) + " " + std::to_string(kNow + kMinute));
  EXPECT_EQ(Tables(), "1 1 1 1 1 ");
}

// Each scope with the batch that contradicts the stored one and the
// identity its quarantine row is filed under.
TEST_F(InboxAcceptPgTest, EachConflictScopeQuarantinesItsEvidence) {
  // The batch is held as a function so that it is built inside the loop, after the stored batch is
  // in place. The error is held by address because it refers to a shared constant.
  struct Case {
    std::string name;
    std::function<GroupDeliveryBatch()> incoming;
    std::string scope;
    const base::ErrorCode* err;
  };
  const std::vector<Case> cases = {
      {"other content of the message", [] { return Batch(Envelope("m-1", "other mls"), {Recipient(1)}); },
       "message_identity", &ErrGroupInboxMessageIdentityConflict},
      {"other preview of a stored owner",
       [] {
         // Recipient 3 is new, so the only contradiction is user 1's preview, stored as 'a' and
         // sent here as 'z'.
         return Batch(Envelope("m-1", "mls", {{User(1).ServerPub(), Preview('z')}}), {Recipient(3)});
       },
       "message_identity", &ErrGroupInboxMessageIdentityConflict},
      {"other message at the sequence", [] { return Batch(Envelope("m-2"), {Recipient(1)}); }, "group_sequence",
       &ErrGroupInboxMessageIdentityConflict},
      {"known token, other owner",
       [] {
         // Takes recipient 3, who is not stored, and gives it recipient 1's token, so the token
         // lookup alone finds an existing row.
         GroupDeliveryRecipient r = Recipient(3);
         r.recipientToken = Token(1);
         return Batch(Envelope(), {r});
       },
       "recipient_identity", &ErrGroupInboxRecipientIdentityConflict},
      {"known owner, other token",
       [] {
         // The mirror case: the owner is known, but the token was never stored.
         GroupDeliveryRecipient r = Recipient(1);
         r.recipientToken = Token(9);
         return Batch(Envelope(), {r});
       },
       "recipient_identity", &ErrGroupInboxRecipientIdentityConflict},
      {"other device snapshot",
       [] {
         // Same token and owner, but the device list has gained a watch. A stored recipient's
         // device snapshot may not change between batches.
         return Batch(Envelope(), {Recipient(1, {{"phone", 1}, {"watch", 2}})});
       },
       "recipient_identity", &ErrGroupInboxRecipientIdentityConflict},
      {"same route epoch, other route",
       [] {
         // Only the route differs while the epoch stays. With a higher epoch a new route is
         // accepted, as the test of later batches with other previews shows.
         return Batch(Envelope(), {Recipient(1, {{"phone", 1}}, 2, "moved")});
       },
       "recipient_identity", &ErrGroupInboxRecipientIdentityConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the fixture's set-up again for each case. The scope check below reads the conflict
    // table without a filter, so it counts on finding only this case's row.
    SetUp();
    const GroupDeliveryBatch stored =
        Batch(Envelope("m-1", "mls", {{User(1).ServerPub(), Preview('a')}}), {Recipient(1)});
    Accept(stored);
    const std::string before = Tables();
    const GroupDeliveryBatch incoming = c.incoming();
    const GroupInboxAcceptResult r = Conflict(incoming, *c.err);
    // The ID in the result belongs to the incoming batch, recomputed here from its content, and
    // not to the batch already stored.
    EXPECT_EQ(r.batchID, PrepareGroupInboxBatch(incoming).value().batchID);
    EXPECT_EQ(Tables(), before);
    EXPECT_EQ(Text("SELECT conflict_scope FROM group_v2_inbox_conflicts"), c.scope);
    // The quarantine row must carry two different hashes, since equal ones would be no evidence of
    // a contradiction.
    EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_conflicts WHERE existing_hash <> incoming_hash AND "
                    "batch_id = '" +
                    r.batchID + "'"),
              1);
  }
}

// Previews for different owners do not contradict each other, so the second batch is accepted
// although its preview list differs. The stored body keeps the first list, and the second one's
// previews are not merged in.
TEST_F(InboxAcceptPgTest, LaterBatchOfTheMessageWithOtherPreviewsAddsOnlyItsRecipients) {
  const GroupDeliveryBatch first = Batch(Envelope("m-1", "mls", {{User(1).ServerPub(), Preview('a')}}), {Recipient(1)});
  Accept(first);
  const std::string storedPreviews = Text("SELECT encrypted_previews_json::text FROM group_v2_inbox_bodies");
  const GroupDeliveryBatch second = Batch(Envelope("m-1", "mls", {{User(2).ServerPub(), Preview('b')}}),
                                          {Recipient(1, {{"phone", 1}}, 3, "new-route"), Recipient(2)});
  const GroupInboxAcceptResult r = Accept(second);
  EXPECT_EQ(r.disposition, GroupInboxAcceptDisposition::kAccepted);
  EXPECT_EQ(r.bodyID, PrepareGroupInboxBatch(first).value().bodyID);
  // This counts the deliveries the batch covers, not the rows it adds. Recipient 1's phone was
  // stored before, so the table only grows from one delivery ref to two.
  EXPECT_EQ(r.deliveryRefCount, 2);
  // One body with the first previews; recipient 1 twice mapped (two epochs).
  EXPECT_EQ(Tables(), "1 2 2 2 3 ");
  EXPECT_EQ(Text("SELECT encrypted_previews_json::text FROM group_v2_inbox_bodies"), storedPreviews);
  EXPECT_EQ(Count("SELECT count(DISTINCT route_epoch) FROM group_v2_inbox_batch_recipient_refs WHERE "
                  "recipient_token = '" +
                  Token(1) + "'"),
            2);
}

// A missing preview list is no contradiction either, so the later batch is accepted. The body is
// not filled in afterwards: its preview column is still NULL at the end.
TEST_F(InboxAcceptPgTest, BodyWithoutPreviewsTakesALaterBatchWithPreviews) {
  Accept(Batch(Envelope(), {Recipient(1)}));
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE encrypted_previews_json IS NULL"), 1);
  const GroupInboxAcceptResult r =
      Accept(Batch(Envelope("m-1", "mls", {{User(2).ServerPub(), Preview('b')}}), {Recipient(2)}));
  EXPECT_EQ(r.disposition, GroupInboxAcceptDisposition::kAccepted);
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE encrypted_previews_json IS NULL"), 1);
}

// Here both lookups find a row, but not the same one: the token leads to recipient 1 and the owner
// to recipient 2. That is reported as an error about the stored indexes, not as a conflict, so no
// quarantine row is written.
TEST_F(InboxAcceptPgTest, RecipientIndexesPointingAtTwoRecipientsStoreNothing) {
  Accept(Batch(Envelope(), {Recipient(1), Recipient(2)}));
  GroupDeliveryRecipient crossed = Recipient(2);
  crossed.recipientToken = Token(1);  // token of recipient 1, owner of recipient 2
  const std::string before = Tables();
  auto r = store_.AcceptBatch(ctx_, Batch(Envelope(), {crossed}), At(kNow));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStoredInboxRecipientIndexes)) << r.error().Text();
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Rows("group_v2_inbox_conflicts"), 0);
}

TEST_F(InboxAcceptPgTest, BatchForAnotherInboxOrExpiredFailsValidation) {
  GroupDeliveryBatchPayload p = Batch(Envelope(), {Recipient(1)});
  // Assigning to the payload type drops the signature, and the changed payload is signed anew
  // below. The batch is therefore validly signed, and the target node is what makes it fail.
  p.targetInboxNodeId = FixedHome().NodeID();
  auto other = store_.AcceptBatch(ctx_, NewGroupDeliveryBatch(FixedHome(), p).value(), At(kNow));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "validate Group Inbox batch: Group delivery batch targets another Inbox node");
  // The same kind of batch that is accepted at kNow is refused a day later, because validation
  // compares its expiry with the time passed in.
  auto expired = store_.AcceptBatch(ctx_, Batch(Envelope(), {Recipient(1)}), At(kNow + kDay));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Text().starts_with("validate Group Inbox batch: ")) << expired.error().Text();
  EXPECT_EQ(Rows("group_v2_inbox_bodies"), 0);
}

// The identity locks make concurrent deliveries of one batch, and of two
// batches of one message, land exactly once.
TEST_F(InboxAcceptPgTest, ConcurrentDeliveriesStoreOnce) {
  const GroupDeliveryBatch a = Batch(Envelope(), {Recipient(1), Recipient(2)});
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(2), Recipient(3)});
  constexpr int kThreads = 6;
  // Sized before the threads start, so each thread writes its own slot and the vector never moves
  // under them. The slots are read only after the joins.
  std::vector<base::Result<GroupInboxAcceptResult>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Odd indexes deliver a and even ones b, so each batch arrives three times.
    threads.emplace_back([&, i] { results[i] = store_.AcceptBatch(ctx_, i % 2 ? a : b, At(kNow)); });
  }
  for (auto& t : threads) t.join();
  int accepted = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    accepted += r->disposition == GroupInboxAcceptDisposition::kAccepted;
  }
  // One acceptance per batch; the other four calls must still succeed.
  EXPECT_EQ(accepted, 2);
  // Recipient 2 is in both batches, so there are three recipients and three deliveries, but four
  // batch-to-recipient rows.
  EXPECT_EQ(Tables(), "1 3 3 2 4 ");
}

// Two batches of one message, the second for a recipient whose route
// resolved later: the first recipient's acknowledgement released the body,
// so the second batch brings the ciphertext back for its own recipient.
TEST_F(InboxAcceptPgTest, ALaterBatchOfAReleasedBodyStoresItsCiphertextAgain) {
  const GroupDeliveryBatch first = Batch(Envelope(), {Recipient(1)});
  Accept(first);
  ASSERT_TRUE(Ack(first, 1, "phone", {AckItem(first, 1, "phone")}));
  // Release empties the ciphertext but keeps the body row, which the second batch then finds.
  ASSERT_EQ(Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE ciphertext IS NULL"), 1);

  const GroupDeliveryBatch second = Batch(Envelope(), {Recipient(2)});
  EXPECT_EQ(Accept(second, kNow + kMinute).disposition, GroupInboxAcceptDisposition::kAccepted);
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE ciphertext IS NOT NULL AND "
                  "body_cleared_at IS NULL"),
            1);
  // Starts one below the message's sequence, so that this message is the next one the device is
  // given.
  auto page =
      store_.SyncDevice(ctx_, User(2).ServerPub(), "phone", second.groupId, second.groupSeq - 1, 0, At(kNow + kMinute));
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].envelope, second.envelope);
  // Once the new recipient is done too, the body goes again.
  ASSERT_TRUE(Ack(second, 2, "phone", {AckItem(second, 2, "phone")}, kNow + 2 * kMinute));
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE ciphertext IS NULL"), 1);
}

// The acknowledgement that ends the body's last recipient waits on the body
// while a second batch of the message, for a recipient whose route
// resolved later, is being stored: the body is kept for that recipient.
TEST_F(InboxAcceptPgTest, ABodyIsNotReleasedUnderARecipientCommittedWhileTheReleaseWaited) {
  const GroupDeliveryBatch first = Batch(Envelope(), {Recipient(1)});
  Accept(first);
  const std::string bodyID = PrepareGroupInboxBatch(first).value().bodyID;
  const GroupDeliveryBatch second = Batch(Envelope(), {Recipient(2)});

  // Holds the second acceptance at its delivery ref insert (the same id,
  // uncommitted, under recipient 1), once it has locked the body.
  auto blocker = pool().Begin(ctx_);
  ASSERT_TRUE(blocker) << blocker.error().Text();
  // PostgreSQL makes an insert wait when another open transaction has inserted the same unique
  // key. This row takes the delivery ID that the second batch will need for recipient 2's phone,
  // so the acceptance stops there until the rollback.
  ASSERT_TRUE(blocker->Exec(ctx_,
                            "INSERT INTO group_v2_inbox_delivery_refs (delivery_id, body_id, recipient_token, "
                            "owner_pub, device_id, added_control_seq, ref_hash, state, created_at, expires_at, "
                            "updated_at) VALUES ($1, $2, $3, $4, 'held', 0, $5, 'pending', $6, $7, $6)",
                            {DeliveryID(second, 2, "phone"), bodyID, Token(1), User(1).ServerPub(),
                             std::string(64, '0'), kNow, kNow + kDay}));
  // Polls until some session is waiting on a lock in a statement with the given text. The polling
  // query contains that text too, but it is not itself waiting on a lock, so it does not match
  // itself.
  const auto waitingOn = [&](std::string statement) {
    return testsupport::WaitUntil([&] {
      return Count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%" +
                   statement + "%'") > 0;
    });
  };
  // Both results start as failures, so a thread that never ran cannot pass the checks below. They
  // are read only after the inner block, whose end joins the threads.
  base::Result<GroupInboxAcceptResult> accepted = base::Fail("not run");
  base::Result<GroupDeliveryAckResult> acked = base::Fail("not run");
  {
    std::jthread accept([&] { accepted = store_.AcceptBatch(ctx_, second, At(kNow + kMinute)); });
    std::jthread ack;
    if (waitingOn("INSERT INTO group_v2_inbox_delivery_refs")) {
      // Started only once the acceptance is seen waiting, and so already holds the body. An
      // earlier start could release the body first and miss the overlap being tested.
      ack = std::jthread([&] { acked = Ack(first, 1, "phone", {AckItem(first, 1, "phone")}, kNow + kMinute); });
      EXPECT_TRUE(waitingOn("group_v2_inbox_delivery_refs d JOIN group_v2_inbox_bodies"));
    } else {
      ADD_FAILURE() << "the acceptance never waited";
    }
    // Must come before the block ends: the jthread destructors join both threads, and those are
    // waiting for this transaction to finish.
    ASSERT_TRUE(blocker->Rollback());
  }
  ASSERT_TRUE(accepted) << accepted.error().Text();
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE ciphertext IS NOT NULL"), 1);
  auto page =
      store_.SyncDevice(ctx_, User(2).ServerPub(), "phone", second.groupId, second.groupSeq - 1, 0, At(kNow + kMinute));
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].envelope.ciphertext, second.envelope.ciphertext);
}

}  // namespace
}  // namespace qel::groupv2
