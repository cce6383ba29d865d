/*
 * Exercises the friend-control store against a real database, mostly through full mailbox
 * deliveries and then through direct calls to acknowledge, list and look up. The tests vary one
 * part of a control at a time, so that a repeat, a conflict and a new identity can be told apart.
 * Several of them delete the destination's own records first, which forces a re-delivery to reach
 * the store's identity check. Row counts then show what each step wrote or left alone.
 */
#include "qel/mesh/delivery/friend_control_store.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/delivery/delivery_pgtest_fixture.hpp"

namespace qel::mesh::delivery {
namespace {

using namespace testing;

class FriendControlStoreTest : public DeliveryStoreTest {
 protected:
  // The ciphertext is not part of the stable identity: two calls that differ only in it give one
  // identity with two contents, which is how the tests provoke a conflict.
  MeshEnvelopeContent Control(std::string kind = "friend_request", std::string messageId = "fr-1",
                              std::string ciphertext = std::string(48, 'c')) {
    ContentFields f;
    f.kind = std::move(kind);
    f.messageId = std::move(messageId);
    f.ciphertext = std::move(ciphertext);
    return MakeContent(sender_, owner_.ServerPub(), f);
  }
  // Goes through the routing layer instead of calling StoreDurably, so the destination's envelope
  // and receipt records take part as well.
  base::Result<DestinationDeliveryOutcome> Deliver(const MeshEnvelopeContent& c) {
    return routing_->DeliverMeshMailbox(ctx_, RequestFor(c));
  }
  meshFriendControlACKTarget Target(const MeshEnvelopeContent& c) {
    return {c.kind, c.fromPub, c.messageId, c.envelopeId};
  }
  // Counts rows whether or not they have expired.
  int64_t Live() { return Count("SELECT count(*) FROM mesh_friend_controls"); }
  int64_t Events() { return Count("SELECT count(*) FROM relay_events WHERE owner_pub = $1", {owner_.ServerPub()}); }
};

TEST_F(FriendControlStoreTest, OneStoreAndOneEventPerStableIdentity) {
  const MeshEnvelopeContent c = Control();
  auto first = Deliver(c);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->disposition, DestinationDeliveryDisposition::kInserted);
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(Events(), 1);

  // The same content again, with the destination's record gone: the store
  // itself finds the duplicate and gives the same result hash.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_delivery_envelopes"));
  // The content is unchanged, so the result hash has to come out equal, and the counts show that
  // no second row or event was written.
  auto again = Deliver(c);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->record.resultHash, first->record.resultHash);
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(Events(), 1);

  // Other content under the held identity: refused, the mailbox unchanged,
  // one conflict row counting each refusal.
  const MeshEnvelopeContent other = Control("friend_request", "fr-1", std::string(48, 'x'));
  for (int64_t n = 1; n <= 2; ++n) {
    // Moves the clock so that the two refusals have different times and the last_seen_at check
    // below can tell them apart.
    clock_->Advance(1000);
    auto refused = Deliver(other);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrMeshFriendControlIdentity)) << refused.error().Text();
    base::pg::Rows rows;
    auto row = pool().QueryRow(ctx_,
                               "SELECT occurrences, last_seen_at, existing_envelope_id FROM "
                               "mesh_friend_control_conflicts WHERE incoming_envelope_id = $1",
                               {other.envelopeId}, rows);
    ASSERT_TRUE(row);
    // The first refusal inserts the row with 1, the second updates the same row to 2.
    EXPECT_EQ(row->Int(0), n);
    EXPECT_EQ(row->Int(1), clock_->NowMillis());
    EXPECT_EQ(row->Text(2), c.envelopeId);
  }
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(Events(), 1);
}

TEST_F(FriendControlStoreTest, AcknowledgementsAtTheirBoundaries) {
  const MeshEnvelopeContent a = Control("friend_request", "a"), b = Control("friend_receipt", "b");
  ASSERT_TRUE(Deliver(a));
  ASSERT_TRUE(Deliver(b));

  // One wrong envelope id among the targets: nothing is acknowledged.
  meshFriendControlACKTarget wrong = Target(b);
  // Well formed, so it passes normalization and fails only when compared with the stored envelope
  // id.
  wrong.envelopeId = std::string(64, '0');
  auto conflict = friends_->Ack(ctx_, owner_.ServerPub(), {Target(a), wrong}, kT0Time);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(ErrMeshFriendControlACKConflict));
  EXPECT_EQ(Live(), 2);

  // Acknowledged, then already acknowledged; a control that never arrived
  // is missing and leaves no tombstone.
  const MeshEnvelopeContent late = Control("friend_cancel", "late");
  // Given as receipt, request, cancel; the results come back sorted by kind, as the expected list
  // below shows.
  auto acked = friends_->Ack(ctx_, owner_.ServerPub(), {Target(b), Target(a), Target(late)}, kT0Time);
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(acked->acked, 2);
  EXPECT_EQ(acked->missing, 1);
  std::vector<std::string> states;
  for (const auto& r : acked->results) states.push_back(r.target.kind + ":" + r.state);
  EXPECT_EQ(states,
            (std::vector<std::string>{"friend_cancel:missing", "friend_receipt:acked", "friend_request:acked"}));
  EXPECT_EQ(Live(), 0);
  // The live row is gone, so the answer now comes from the tombstone.
  auto twice = friends_->Ack(ctx_, owner_.ServerPub(), {Target(a)}, kT0Time);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->acked, 0);
  EXPECT_EQ(twice->alreadyAcked, 1);

  // The missing one arrives later and is stored normally.
  ASSERT_TRUE(Deliver(late));
  EXPECT_EQ(Live(), 1);

  // An acknowledged control never returns: the same content is a duplicate
  // of its tombstone, other content a conflict against it.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_delivery_receipts"));
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_delivery_envelopes"));
  // With the destination's records deleted, only the tombstone can identify this as a repeat. The
  // one live row counted below is the late control, not this one.
  auto redelivered = Deliver(a);
  ASSERT_TRUE(redelivered) << redelivered.error().Text();
  EXPECT_EQ(Live(), 1);
  auto other = Deliver(Control("friend_request", "a", std::string(48, 'y')));
  ASSERT_FALSE(other);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_friend_control_conflicts WHERE existing_envelope_id = $1", {a.envelopeId}),
            1);

  // 200 distinct targets are one acknowledgement; tombstones keep the later
  // acknowledgement time.
  std::vector<meshFriendControlACKTarget> many;
  // Exactly the largest list allowed. The borrowed envelope id does no harm, because these message
  // ids have no stored row to compare it with.
  for (int i = 0; i < 200; ++i)
    many.push_back({"friend_reject", sender_.ServerPub(), "m" + std::to_string(i), a.envelopeId});
  auto bulk = friends_->Ack(ctx_, owner_.ServerPub(), many, kT0Time);
  ASSERT_TRUE(bulk) << bulk.error().Text();
  EXPECT_EQ(bulk->missing, 200);
  // Only the two controls acknowledged earlier have tombstones; the 200 missing ones added none.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_friend_control_ack_tombstones"), 2);
}

TEST_F(FriendControlStoreTest, ListingPagesUnexpiredControlsAndRefusesCorruptRows) {
  ContentFields shortLived;
  shortLived.kind = "friend_request";
  shortLived.messageId = "short";
  // One minute of life, so this control is live at kT0 and expires exactly at the time used
  // further down.
  shortLived.expiresAt = kT0 + 60'000;
  const MeshEnvelopeContent a = Control("friend_request", "a"), b = Control("friend_reject", "b");
  const MeshEnvelopeContent expiring = MakeContent(sender_, owner_.ServerPub(), shortLived);
  for (const auto& c : {a, expiring, b}) ASSERT_TRUE(Deliver(c));

  // A limit of 2 splits three controls over two pages: the short-lived one fills the second place
  // and leaves b for the next page.
  auto page = friends_->List(ctx_, owner_.ServerPub(), 0, 2, kT0Time);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].ID, a.envelopeId);
  EXPECT_EQ(page->items[0].Envelope, a);
  auto rest = friends_->List(ctx_, owner_.ServerPub(), page->nextAfter, 0, kT0Time);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].ID, b.envelopeId);

  // Expired: not listed, not an event item, still holding its identity.
  auto later = friends_->List(ctx_, owner_.ServerPub(), 0, 10, FromUnixMilli(kT0 + 60'000));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->items.size(), 2u);
  ContentFields clash = shortLived;
  // The same identity with other content. The identity reads do not filter by expiry, so the
  // conflict does not depend on whether the row is still listed.
  clash.ciphertext = std::string(48, 'z');
  EXPECT_FALSE(Deliver(MakeContent(sender_, owner_.ServerPub(), clash)));
  // Past the last control (the cursors go on across tests and repeats).
  const int64_t pastTheEnd = rest->nextAfter + 40;
  auto empty = friends_->List(ctx_, owner_.ServerPub(), pastTheEnd, 10, kT0Time);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->nextAfter, pastTheEnd);

  // The third id matches no row; it is left out of the result and is not an error.
  auto items = friends_->EventItems(ctx_, owner_.ServerPub(), {a.envelopeId, b.envelopeId, std::string(64, '9')});
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
  // Has no database at all, yet an empty id list succeeds because it returns before the readiness
  // check.
  MeshFriendControlStore unready(nullptr, nullptr, nullptr);
  EXPECT_TRUE(unready.EventItems(ctx_, owner_.ServerPub(), {}).value().empty());

  // A row altered in the database is never shown.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE mesh_friend_controls SET content = jsonb_set(content, '{senderSignature}', "
                          "'\"x\"') WHERE envelope_id = $1",
                          {b.envelopeId}));
  // The signature has no column of its own, so the metadata comparison passes and the hash catches
  // the change. Row a is intact, but the listing fails as a whole.
  auto corrupt = friends_->List(ctx_, owner_.ServerPub(), 0, 10, kT0Time);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().Text(), "durable mesh friend control content hash is corrupt");
  ASSERT_TRUE(
      pool().Exec(ctx_, "UPDATE mesh_friend_controls SET message_id = 'other' WHERE envelope_id = $1", {b.envelopeId}));
  // The content is still altered too, but the metadata comparison runs first and decides the error
  // text.
  EXPECT_EQ(friends_->EventItems(ctx_, owner_.ServerPub(), {b.envelopeId}).error().Text(),
            "durable mesh friend control metadata is corrupt");
}

TEST_F(FriendControlStoreTest, FullMailboxRefusesAndIdentityTablesAreFixed) {
  quota_ = config::DestinationMailboxQuota{};
  // One entry per sender: the first control fills the allowance, and the second, with a new
  // message id, is refused.
  quota_->maxSenderEntries = 1;
  Build();
  ASSERT_TRUE(Deliver(Control("friend_request", "a")));
  auto full = Deliver(Control("friend_request", "b"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(messaging::ErrDestinationMailboxQuotaExceeded));
  EXPECT_EQ(Live(), 1);
  // Only the accepted delivery has a receipt; the refused one left none behind.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_delivery_receipts"), 1);

  auto tx = pool().Begin(ctx_).value();
  // The name is refused before any SQL is sent, even though the key itself is well formed.
  auto bad = LoadMeshFriendControlIdentityTx(ctx_, tx, "dm_messages",
                                             {owner_.ServerPub(), "friend_request", sender_.ServerPub(), "a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid mesh friend control identity table");
}

}  // namespace
}  // namespace qel::mesh::delivery
