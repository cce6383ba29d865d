/*
 * Delivers dm envelopes through the fixture's routing into the database and checks the rows that
 * remain: messages, events, receipts and conflict records. The message and event helpers count
 * only rows held under the recipient's key. Between them the tests cover a message already held, a
 * message id reused with other content, and the fields of a published event.
 */
#include "qel/mesh/delivery/dm_destination.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/delivery/delivery_pgtest_fixture.hpp"

namespace qel::mesh::delivery {
namespace {

using namespace testing;

class DMDestinationTest : public DeliveryStoreTest {
 protected:
  base::Result<DestinationDeliveryOutcome> Deliver(const MeshEnvelopeContent& c) {
    return routing_->DeliverMeshMailbox(ctx_, RequestFor(c));
  }
  int64_t Messages() { return Count("SELECT count(*) FROM dm_messages WHERE owner_pub = $1", {owner_.ServerPub()}); }
  int64_t Events() { return Count("SELECT count(*) FROM relay_events WHERE owner_pub = $1", {owner_.ServerPub()}); }
};

TEST_F(DMDestinationTest, MessageAlreadyHeldGetsAReceiptButNoSecondRowOrEvent) {
  const MeshEnvelopeContent c = MakeContent(sender_, owner_.ServerPub());
  // The same message stored earlier through the local direct-message route.
  auto payload = MapMeshDMDestinationPayload(RequestFor(c)).value();
  // Sent without options, so there is no afterInsert hook and no event is published. That is why
  // the event count below can be zero.
  ASSERT_TRUE(dms_->send(ctx_, c.fromPub, c.toPub, payload));
  auto out = Deliver(c);
  ASSERT_TRUE(out) << out.error().Text();
  // The disposition speaks of the delivery, not of the message row: this envelope is new to the
  // repository although its message is already in the mailbox.
  EXPECT_EQ(out->disposition, DestinationDeliveryDisposition::kInserted);
  EXPECT_EQ(Messages(), 1);
  EXPECT_EQ(Events(), 0);
}

TEST_F(DMDestinationTest, ReusedMessageIDIsRefusedAndRecorded) {
  ASSERT_TRUE(Deliver(MakeContent(sender_, owner_.ServerPub())));
  ContentFields other;
  other.ciphertext = std::string(48, 'x');
  // Only the ciphertext differs. The message id stays the same while the envelope id follows the
  // content, so this counts as a new delivery and the refusal comes from the direct-message store.
  const MeshEnvelopeContent clash = MakeContent(sender_, owner_.ServerPub(), other);
  auto refused = Deliver(clash);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(messaging::ErrMessageIDConflict));
  EXPECT_EQ(refused.error().Text(), "message_id_conflict");
  // The rollback leaves no receipt for the refused envelope, while the conflict row, written
  // afterwards on its own, remains.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_delivery_receipts WHERE envelope_id = $1", {clash.envelopeId}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM message_envelope_conflicts WHERE owner_pub = $1 AND scope = 'dm'",
                  {owner_.ServerPub()}),
            1);
  EXPECT_EQ(Messages(), 1);
  // The forward endpoint answers it as a stable-identity conflict.
  auto answer = WriteMeshDestinationDeliveryProblem(refused.error());
  EXPECT_EQ(answer.status, 409);
  EXPECT_NE(answer.body.find("\"delivery_conflict\""), std::string::npos);
}

TEST_F(DMDestinationTest, EventCarriesTheMessageIdentity) {
  ContentFields silent;
  silent.messageId = "qel.silent.123e4567-e89b-12d3-a456-426614174000";
  ASSERT_TRUE(Deliver(MakeContent(sender_, owner_.ServerPub(), silent)));
  // The query has no WHERE clause, so it relies on this delivery's event being the only one in the
  // table.
  base::pg::Rows rows;
  auto row =
      pool().QueryRow(ctx_, "SELECT kind, scope, data->>'messageId', data->>'toPub' FROM relay_events", {}, rows);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "dm");
  EXPECT_EQ(row->Text(1), sender_.ServerPub());
  EXPECT_EQ(row->Text(2), silent.messageId);
  EXPECT_EQ(row->Text(3), owner_.ServerPub());
}

}  // namespace
}  // namespace qel::mesh::delivery
