/*
 * Runs the notifier against a PostgreSQL database and counts the rows it leaves in relay_events
 * and push_notify_outbox. The fixture empties the tables, AuthorizePush stores a signed push route
 * for chosen users, and Notifier joins the event store and push outbox to the same pool and clock.
 * Each test passes a batch through Accept first and hands the result on to the notifier.
 */
#include "qel/groupv2/delivery/inbox_availability.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"
#include "qel/messaging/event_store.hpp"
#include "qel/messaging/push_protocol.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

class InboxAvailabilityPgTest : public InboxPgTest {
 protected:
  void SetUp() override {
    InboxPgTest::SetUp();
    // The tests count whole tables, so leftover rows would spoil totals such as 3 or 0. A leftover
    // push route in user_data could also authorise a user who is meant to have none.
    for (const char* table : {"relay_events", "push_notify_outbox", "user_data"}) {
      ASSERT_TRUE(pool().Exec(ctx_, std::string("DELETE FROM ") + table));
    }
  }

  // User i's push route grants this relay.
  void AuthorizePush(int i) {
    // The constant seed, 0x61 for user 1, gives the same pair on every run. It has to be the key
    // User(i) carries, or the route would belong to nobody in the batch.
    const auto pair = unsea::GenerateRandomPair(ConstantRandom(static_cast<uint8_t>(0x60 + i))).value();
    messaging::RelayGrantV1 g;
    g.Version = 1;
    g.RelayBaseURL = "https://relay.example";
    // Notifier gives this same key to the PushOutbox; the grant counts for this relay only while
    // the two agree.
    g.RelayServerPub = relay_.ServerPub();
    g.PushBaseURL = "https://push.example";
    g.PushServerPub = "push-pub";
    g.OwnerPub = pair.pub;
    g.NotificationKeyHash = "nkh";
    g.ExpiresAt = kNow + kDay;
    // Signed last, because the payload is taken from g as it stands: a field set afterwards would
    // not be covered.
    g.Sig = unsea::SignMessage(messaging::RelayGrantSignPayload(g), pair.priv).value();
    messaging::PushRouteV1 r;
    r.Version = 1;
    r.OwnerPub = pair.pub;
    // These values repeat those of the grant; change them in both places.
    r.NotificationKeyHash = "nkh";
    r.PushBaseURL = "https://push.example";
    r.PushServerPub = "push-pub";
    r.GlobalEnabled = true;
    r.RelayGrants = {g};
    ASSERT_TRUE(pool().Exec(ctx_,
                            "INSERT INTO user_data (pub, type, id, value) VALUES ($1, 'push_route_v1', 'latest', $2)",
                            {pair.pub, base::EncodeJSON(r).value()}));
  }

  GroupInboxAvailabilityNotifier Notifier() {
    return GroupInboxAvailabilityNotifier(
        PoolPtr(), std::make_shared<messaging::EventStore>(PoolPtr(), clock_),
        std::make_shared<messaging::PushOutbox>(PoolPtr(), relay_.ServerPub(), clock_), clock_);
  }

  static std::string Quoted(const std::string& key) { return "'" + key + "'"; }
  // The ? operator asks whether the JSON has that key at all, so this counts user i's rows that
  // carry a preview, whatever its content.
  int64_t PreviewsFor(int i) {
    return Count("SELECT count(*) FROM push_notify_outbox WHERE candidate ? 'encryptedPreview' AND owner_pub = " +
                 Quoted(User(i).ServerPub()));
  }

  SigningIdentity relay_ = FixedInbox();
};

// Three recipients, two grants and one preview should give three events, two push rows and one row
// with a preview.
TEST_F(InboxAvailabilityPgTest, NewBatchNotifiesEveryRecipientAndPushesWhereAuthorised) {
  AuthorizePush(1);
  AuthorizePush(2);
  EncryptedNotificationPreviews previews;
  previews[User(1).ServerPub()] = Preview('p');
  const auto batch = Batch(Envelope("m-1", "mls", previews), {Recipient(1), Recipient(2), Recipient(3)});
  const auto accepted = Accept(batch);
  // Any other disposition makes the notifier return at once, and the counts below would fail for
  // the wrong reason.
  ASSERT_EQ(accepted.disposition, GroupInboxAcceptDisposition::kAccepted);
  auto notifier = Notifier();
  notifier.NotifyGroupInboxDurable(batch, accepted);

  for (int i : {1, 2, 3}) {
    EXPECT_EQ(Count("SELECT count(*) FROM relay_events WHERE kind = 'group_message_available' AND owner_pub = " +
                    Quoted(User(i).ServerPub())),
              1)
        << i;
  }
  // User 3 gave this relay no grant; user 2 has no preview.
  EXPECT_EQ(Count("SELECT count(*) FROM push_notify_outbox"), 2);
  EXPECT_EQ(PreviewsFor(1), 1);
  EXPECT_EQ(PreviewsFor(2), 0);

  // The same batch again notifies nobody.
  GroupInboxAcceptResult duplicate = accepted;
  // Only the disposition differs from the first call, so the total staying at 3 is due to that
  // alone.
  duplicate.disposition = GroupInboxAcceptDisposition::kDuplicate;
  notifier.NotifyGroupInboxDurable(batch, duplicate);
  EXPECT_EQ(Count("SELECT count(*) FROM relay_events"), 3);
}

TEST_F(InboxAvailabilityPgTest, SilentMessageIsAnnouncedWithoutPush) {
  // With push authorised, an empty outbox can only come from the message id and not from a missing
  // grant.
  AuthorizePush(1);
  const auto batch = Batch(Envelope("qel.silent.0f8fad5b-d9cb-469f-a165-70867728950e"), {Recipient(1)});
  const auto accepted = Accept(batch);
  Notifier().NotifyGroupInboxDurable(batch, accepted);
  EXPECT_EQ(Count("SELECT count(*) FROM relay_events"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM push_notify_outbox"), 0);
}

}  // namespace
}  // namespace qel::groupv2
