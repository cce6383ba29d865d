#include <gtest/gtest.h>

#include <string>

#include "qel/mesh/delivery/delivery_pgtest_fixture.hpp"
#include "qel/messaging/mailbox_quota.hpp"

namespace qel::mesh::delivery {
namespace {

using namespace testing;

class MailboxUsageDeliveryTest : public DeliveryStoreTest {
 protected:
  MeshEnvelopeContent Content(std::string kind, std::string messageId, char fill = 'c') {
    ContentFields f;
    f.kind = std::move(kind);
    f.messageId = std::move(messageId);
    f.ciphertext = std::string(48, fill);
    return MakeContent(sender_, owner_.ServerPub(), f);
  }
  // The counters equal a full recount, and the owner's counted rows are n.
  void ExpectCounted(int64_t n) {
    auto drift = messaging::RecountMailboxUsage(ctx_, pool());
    ASSERT_TRUE(drift) << drift.error().Text();
    for (const auto& d : *drift) ADD_FAILURE() << d.scope << " " << d.principal << " " << d.entries;
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    auto owner = messaging::CountedMailboxUsage(ctx_, *tx, "owner", owner_.ServerPub());
    ASSERT_TRUE(owner) << owner.error().Text();
    EXPECT_EQ(owner->entries, n);
  }
};

// Friend controls and direct messages through the destination adapters, a
// duplicate, an identity conflict, acknowledgements and a retention delete:
// the mailbox usage counters follow every step.
TEST_F(MailboxUsageDeliveryTest, CountersFollowMeshDeliveries) {
  const MeshEnvelopeContent a = Content("friend_request", "fr-1");
  const MeshEnvelopeContent b = Content("friend_receipt", "fr-2");
  const MeshEnvelopeContent dm = Content("dm", "dm-1");
  for (const auto* c : {&a, &b, &dm}) {
    auto r = routing_->DeliverMeshMailbox(ctx_, RequestFor(*c));
    ASSERT_TRUE(r) << r.error().Text();
  }
  ExpectCounted(3);

  // Again, with the destination's record gone: the stores find the rows.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_delivery_envelopes"));
  ASSERT_TRUE(routing_->DeliverMeshMailbox(ctx_, RequestFor(a)));
  EXPECT_FALSE(routing_->DeliverMeshMailbox(ctx_, RequestFor(Content("friend_request", "fr-1", 'x'))));
  ExpectCounted(3);

  auto acked = friends_->Ack(ctx_, owner_.ServerPub(), {{b.kind, b.fromPub, b.messageId, b.envelopeId}}, kT0Time);
  ASSERT_TRUE(acked) << acked.error().Text();
  ExpectCounted(2);

  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_friend_controls WHERE expires_at <= $1", {kT0 + 7'200'000}));
  ExpectCounted(1);
}

}  // namespace
}  // namespace qel::mesh::delivery
