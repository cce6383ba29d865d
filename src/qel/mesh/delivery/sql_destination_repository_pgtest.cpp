/*
 * Delivers envelopes against PostgreSQL and checks both the answer and the rows left behind:
 * stored, repeated, refused for a conflict, refused for quota, or refused before any write. The
 * mailbox tests go through the fixture's routing and write real messages, while the others hand
 * the service an adapter that stores nothing, so that only the envelope and receipt tables are in
 * play. Time comes from the fixture's clock, which starts at kT0 and moves only when a test moves
 * it, so stored times can be compared exactly.
 */
#include "qel/mesh/delivery/sql_destination_repository.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qel/mesh/delivery/delivery_pgtest_fixture.hpp"

namespace qel::mesh::delivery {
namespace {

using namespace testing;

// Stores nothing of its own: a target kind beside the mailbox.
class FixedAdapter final : public DestinationAdapter {
 public:
  // The result hash is a constant because it only has to pass the check for 64 lowercase hex
  // characters. Nothing is written through the transaction.
  base::Result<DestinationDurableResult> StoreDurably(const base::Context&, base::pg::Tx&,
                                                      const DestinationDeliveryRequest&) override {
    // Counts how often a delivery got as far as the adapter, which is how the tests tell a refusal
    // before storage from one after it.
    ++calls;
    return DestinationDurableResult{std::string(64, 'e')};
  }
  // A plain int is enough, as this adapter is used from one thread only; the concurrent test goes
  // through the mailbox.
  int calls = 0;
};

// Adds the route to the real mailbox. Tests that need a target type of their own call
// service_->Deliver with an adapter instead.
class DestinationRepositoryTest : public DeliveryStoreTest {
 protected:
  base::Result<DestinationDeliveryOutcome> Deliver(const DestinationDeliveryRequest& r) {
    return routing_->DeliverMeshMailbox(ctx_, r);
  }
};

// Eight threads deliver one identical request. Exactly one may insert, the other seven must come
// back as duplicates, and all eight must hold byte-identical receipts.
TEST_F(DestinationRepositoryTest, ConcurrentDeliveriesStoreOneMessageWithOneReceipt) {
  const DestinationDeliveryRequest r = RequestFor(MakeContent(sender_, owner_.ServerPub()));
  constexpr int kCallers = 8;
  // One slot per caller, sized up front, so the threads write to different elements and need no
  // lock. A failed caller leaves its slot empty, which the comparison below would also show.
  std::vector<std::string> receipts(kCallers);
  std::atomic<int> inserted{0}, duplicates{0}, failed{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is copied because the loop goes on changing it while the threads run; the rest is
    // captured by reference and outlives them.
    callers.emplace_back([&, i] {
      auto out = Deliver(r);
      if (!out) {
        ++failed;
        return;
      }
      (out->disposition == DestinationDeliveryDisposition::kInserted ? inserted : duplicates)++;
      receipts[static_cast<size_t>(i)] = EncodeDeliveryReceipt(out->record.receipt).value();
    });
  }
  // Destroying a jthread joins it, so after this line the callers have finished and the counters
  // and receipts can be read without a race.
  callers.clear();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(duplicates, kCallers - 1);
  for (const std::string& receipt : receipts) EXPECT_EQ(receipt, receipts.front());
  EXPECT_EQ(Count("SELECT count(*) FROM dm_messages WHERE owner_pub = $1", {owner_.ServerPub()}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM relay_events WHERE owner_pub = $1 AND kind = 'dm'", {owner_.ServerPub()}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_delivery_receipts"), 1);

  // A repeat later answers the first receipt, with its durableAt.
  clock_->Advance(5000);
  auto again = Deliver(r);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->disposition, DestinationDeliveryDisposition::kDuplicate);
  EXPECT_EQ(EncodeDeliveryReceipt(again->record.receipt).value(), receipts.front());
  // The clock now stands at kT0 + 5000, so a receipt signed afresh for the repeat would show here.
  EXPECT_EQ(again->record.receipt.durableAt, kT0);
}

// Two refused deliveries, one second apart, must share one conflict row and leave no message and
// no receipt.
TEST_F(DestinationRepositoryTest, IdentityConflictStoresNothingAndCountsItsRow) {
  const DestinationDeliveryRequest r = RequestFor(MakeContent(sender_, owner_.ServerPub()));
  // The envelope id is already bound to other content here.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO mesh_delivery_envelopes (envelope_id, payload_hash, first_durable_at, "
                          "last_durable_at) VALUES ($1, $2, $3, $3)",
                          {r.identity.envelopeID, std::string(64, 'f'), kT0 - 10}));
  // The request's payload hash is its envelope's id, which differs from the 64 f's bound above, so
  // the delivery is refused.
  auto refused = Deliver(r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrDestinationDeliveryIdentityConflict));
  EXPECT_EQ(refused.error().Text(), "destination delivery identity conflict: envelopeId " + r.identity.envelopeID);
  clock_->Advance(1000);
  ASSERT_FALSE(Deliver(r));

  base::pg::Rows rows;
  auto row = pool().QueryRow(ctx_,
                             "SELECT occurrences, first_seen_at, last_seen_at, existing_payload_hash FROM "
                             "mesh_envelope_conflicts WHERE envelope_id = $1",
                             {r.identity.envelopeID}, rows);
  ASSERT_TRUE(row);
  // The second refusal updates the row of the first: the count goes from 1 to 2, first_seen_at
  // stays at kT0 and last_seen_at moves to kT0 + 1000.
  EXPECT_EQ(row->Int(0), 2);
  EXPECT_EQ(row->Int(1), kT0);
  EXPECT_EQ(row->Int(2), kT0 + 1000);
  EXPECT_EQ(row->Text(3), std::string(64, 'f'));
  EXPECT_EQ(Count("SELECT count(*) FROM dm_messages"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_delivery_receipts"), 0);
}

// A delivery refused by the adapter must undo the whole transaction. An envelope row left behind
// would claim a durable time for something that was never stored.
TEST_F(DestinationRepositoryTest, FullMailboxStoresNoEnvelopeRowAndNoReceipt) {
  quota_ = config::DestinationMailboxQuota{};
  quota_->maxOwnerEntries = 1;
  Build();
  ContentFields second;
  // Another messageId makes this a second message. A repeat of the first would be answered as a
  // duplicate instead of meeting the limit of one entry.
  second.messageId = "msg-2";
  ASSERT_TRUE(Deliver(RequestFor(MakeContent(sender_, owner_.ServerPub()))));
  const DestinationDeliveryRequest r = RequestFor(MakeContent(sender_, owner_.ServerPub(), second));
  auto full = Deliver(r);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(messaging::ErrDestinationMailboxQuotaExceeded)) << full.error().Text();
  const base::pg::Params id{r.identity.envelopeID};
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_delivery_envelopes WHERE envelope_id = $1", id), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_delivery_receipts WHERE envelope_id = $1", id), 0);
  // The one message and the one event are those of the first delivery.
  EXPECT_EQ(Count("SELECT count(*) FROM dm_messages"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM relay_events"), 1);

  // Room again: the same envelope is a new delivery.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM dm_messages"));
  auto retried = Deliver(r);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(retried->disposition, DestinationDeliveryDisposition::kInserted);
}

// One envelope id delivered under three target types makes three identities, so the adapter runs
// three times and three receipts exist beside a single envelope row.
TEST_F(DestinationRepositoryTest, FurtherIdentitiesMoveLastDurableAtOnlyForward) {
  DestinationDeliveryRequest r = RequestFor(MakeContent(sender_, owner_.ServerPub()));
  FixedAdapter adapter;
  ASSERT_TRUE(service_->Deliver(ctx_, &adapter, r));
  auto lastDurable = [&] {
    return Count("SELECT last_durable_at FROM mesh_delivery_envelopes WHERE envelope_id = $1", {r.identity.envelopeID});
  };
  clock_->Advance(2000);
  r.identity.targetType = "mailbox.copy";
  ASSERT_TRUE(service_->Deliver(ctx_, &adapter, r));
  EXPECT_EQ(lastDurable(), kT0 + 2000);
  // The clock goes back from kT0 + 2000 to kT0 + 500. The third delivery still succeeds, but the
  // later last_durable_at must stay.
  clock_->Set(kT0 + 500);
  r.identity.targetType = "mailbox.third";
  ASSERT_TRUE(service_->Deliver(ctx_, &adapter, r));
  EXPECT_EQ(lastDurable(), kT0 + 2000);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_delivery_receipts"), 3);
  EXPECT_EQ(adapter.calls, 3);
}

// Each case spoils one thing in an otherwise deliverable request and must fail with its own
// message, without reaching the adapter.
TEST_F(DestinationRepositoryTest, RequestsRefusedBeforeAnyWrite) {
  const DestinationDeliveryRequest r = RequestFor(MakeContent(sender_, owner_.ServerPub()));
  FixedAdapter adapter;
  struct Case {
    std::string name;
    std::function<void(DestinationDeliveryRequest&)> change;
    int64_t now;
    std::string err;
  };
  for (const Case& tc : std::vector<Case>{
           {"expiring this millisecond", [](DestinationDeliveryRequest&) {}, kT0 + 3'600'000,
            "destination delivery request has expired"},
           {"another relay", [](DestinationDeliveryRequest& x) { x.identity.targetNodeID = std::string(64, 'a'); }, kT0,
            "destination delivery target nodeId does not match this relay"},
           {"envelope id of another envelope",
            [](DestinationDeliveryRequest& x) { x.identity.envelopeID = std::string(64, 'b'); }, kT0,
            "destination payloadHash must match the mesh envelope immutable signing projection"},
           {"target type", [](DestinationDeliveryRequest& x) { x.identity.targetType = "Mailbox"; }, kT0,
            "destination targetType is invalid"},
       }) {
    // Work on a copy, so that one case's change does not carry over into the next.
    DestinationDeliveryRequest x = r;
    tc.change(x);
    clock_->Set(tc.now);
    auto out = service_->Deliver(ctx_, &adapter, x);
    ASSERT_FALSE(out) << tc.name;
    EXPECT_EQ(out.error().Text(), tc.err) << tc.name;
  }
  // The last millisecond in which the request is accepted: the expiry itself, kT0 + 3,600,000, was
  // refused in the table above.
  clock_->Set(kT0 + 3'600'000 - 1);
  EXPECT_TRUE(service_->Deliver(ctx_, &adapter, r));
  // This request has just been delivered, yet the missing adapter is still an error and not
  // answered as a duplicate.
  EXPECT_EQ(service_->Deliver(ctx_, nullptr, r).error().Text(), "destination durable adapter is required");
  // The single call is the accepted delivery, so none of the refusals above got to the adapter.
  EXPECT_EQ(adapter.calls, 1);
}

TEST_F(DestinationRepositoryTest, AlteredReceiptFailsRepeatsInsteadOfAnsweringThem) {
  const DestinationDeliveryRequest r = RequestFor(MakeContent(sender_, owner_.ServerPub()));
  ASSERT_TRUE(Deliver(r));
  // Changes the hash inside the stored JSON only. The signature no longer covers what the receipt
  // says, so decoding it fails.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE mesh_delivery_receipts SET receipt = jsonb_set(receipt, '{resultHash}', $1)",
                          {"\"" + std::string(64, 'd') + "\""}));
  auto altered = Deliver(r);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().Text(),
            "decode persisted destination receipt: delivery receipt service signature is invalid");
  // Puts the signed hash back from its column, which makes the signature verify again, and moves
  // the durable_at column by 1. That leaves the comparison of columns with receipt as the only
  // check that can fail.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE mesh_delivery_receipts SET receipt = jsonb_set(receipt, '{resultHash}', "
                          "to_jsonb(result_hash)), durable_at = durable_at + 1"));
  auto columns = Deliver(r);
  ASSERT_FALSE(columns);
  EXPECT_EQ(columns.error().Text(), "persisted destination receipt columns do not match receipt JSON");
  // A plain read applies the same check as a repeated delivery.
  EXPECT_EQ(repo_->Get(ctx_, r.identity).error().Text(),
            "persisted destination receipt columns do not match receipt JSON");
}

}  // namespace
}  // namespace qel::mesh::delivery
