/*
 * Checks the delivery counts of an envelope against real tables. Row and Receipt write the two
 * sources, outbox rows and this relay's receipts, and Status reads them back through the
 * repository. The tests build up one envelope step by step and compare the whole status after each
 * step, then show that other target types, foreign payload hashes and malformed ids are left out
 * or refused.
 */
#include <gtest/gtest.h>

#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::mesh::outbox {
namespace {

using base::Context;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1'700'000'000'000;

// Pads to 64 lowercase digits, the form the envelope id check demands: Hex(0x901) is 61 zeros
// followed by 901.
std::string Hex(int n) { return fmt::format("{:064x}", n); }

// Empties the tables its helpers write before each test, so small fixed ids can be reused. Rows
// are enqueued through the repository and then moved to the wanted state by direct SQL.
class MailboxDeliveryStatusTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    for (const char* table : {"mesh_ingress_outbox", "mesh_delivery_receipts", "mesh_delivery_envelopes"}) {
      ASSERT_TRUE(pool().Exec(ctx_, fmt::format("DELETE FROM {}", table)));
    }
    OutboxRuntimeOptions o;
    o.now = clock_;
    repo_ = SQLOutboxRepository::Create(PoolPtr(), o).value();
  }

  // A row of the envelope in the given state.
  void Row(int envelope, std::string_view type, int target, std::string_view state, int payloadHash = 0) {
    OutboxEnqueueRequest r;
    r.envelopeID = Hex(envelope);
    // Zero stands for the envelope id itself, the normal case; another number makes a row that the
    // status query must not select.
    r.payloadHash = Hex(payloadHash ? payloadHash : envelope);
    r.targetType = std::string(type);
    r.targetNodeID = Hex(target);
    r.payload = "{}";
    r.expiresAt = FromUnixMilli(kT0) + 1h;
    // Enqueue leaves the row pending, so that state needs no update afterwards.
    ASSERT_TRUE(repo_->Enqueue(ctx_, r));
    if (state == "pending") return;
    // The other states in the shape the table demands of them.
    const bool leased = state == "leased";
    // A leased row keeps its payload and gains an owner and a lease end. A finished row loses
    // payload, size and next attempt and gets terminal_at, with delivered_at set just for
    // delivered. The update does not look at the target type, so rows of one envelope need
    // different target numbers.
    auto st = pool().Exec(
        ctx_,
        "UPDATE mesh_ingress_outbox SET status = $3, lease_owner = $4, lease_until = $5, "
        "payload = CASE WHEN $6 THEN payload ELSE '\\x'::bytea END, payload_bytes = CASE WHEN $6 THEN payload_bytes "
        "ELSE 0 END, next_attempt_at = CASE WHEN $6 THEN next_attempt_at ELSE 0 END, terminal_at = $7, "
        "delivered_at = $8 WHERE envelope_id = $1 AND target_node_id = $2",
        {Hex(envelope), Hex(target), std::string(state), leased ? "w" : "", leased ? kT0 + 1000 : 0, leased,
         leased ? 0 : kT0 + 1, state == "delivered" ? kT0 + 1 : 0});
    ASSERT_TRUE(st) << st.error().Text();
  }

  // This relay's own receipt for a delivery it stored as a mailbox relay.
  void Receipt(int envelope, int node, std::string_view type = "mailbox") {
    // A second receipt for the same envelope finds this row already there, hence the ignored
    // conflict.
    ASSERT_TRUE(pool().Exec(ctx_,
                            "INSERT INTO mesh_delivery_envelopes (envelope_id, payload_hash, first_durable_at, "
                            "last_durable_at) VALUES ($1, $1, $2, $2) ON CONFLICT DO NOTHING",
                            {Hex(envelope), kT0}));
    auto st = pool().Exec(ctx_,
                          "INSERT INTO mesh_delivery_receipts (envelope_id, payload_hash, target_type, target_node_id, "
                          "result_hash, durable_at, expires_at, responder_node_id, responder_server_pub, receipt) "
                          "VALUES ($1, $1, $2, $3, $1, $4, $5, $3, $6, '{}'::jsonb)",
                          {Hex(envelope), std::string(type), Hex(node), kT0, kT0 + 3'600'000,
                           std::string(43, 'A') + "." + std::string(43, 'B')});
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Reports a failed query and returns an empty status, so the comparison in the test still runs.
  MailboxDeliveryStatus Status(int envelope) {
    auto s = repo_->MailboxDeliveryStatus(ctx_, Hex(envelope));
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(MailboxDeliveryStatus{});
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kT0);
  std::shared_ptr<SQLOutboxRepository> repo_;
};

TEST_F(MailboxDeliveryStatusTest, CountsTargetsFromBothTables) {
  // With no rows the status is a plain default, not an error.
  EXPECT_EQ(Status(1), MailboxDeliveryStatus{});

  Row(1, "mailbox_route", 0x900, "pending");
  // The fields are found, route pending, durable, queued and failed. The route row sets the first
  // two and is not counted as a target.
  EXPECT_EQ(Status(1), (MailboxDeliveryStatus{true, true, 0, 0, 0}));
  Row(1, "mailbox", 0x901, "delivered");
  Row(1, "mailbox", 0x902, "pending");
  EXPECT_EQ(Status(1), (MailboxDeliveryStatus{true, true, 1, 1, 0}));
  Row(1, "mailbox", 0x903, "expired");
  Row(1, "mailbox", 0x904, "dead-letter");
  Row(1, "mailbox", 0x905, "leased");
  // Durable is 0x901, queued are 0x902 and the leased 0x905, and failed are the expired 0x903 and
  // the dead-letter 0x904.
  EXPECT_EQ(Status(1), (MailboxDeliveryStatus{true, true, 1, 2, 2}));

  // This relay's own receipt counts it durable; an outbox row for the same
  // node never takes a delivered target back.
  Receipt(1, 0x906);
  Receipt(1, 0x902);
  // The receipt for 0x906 adds a durable target, and the one for 0x902 moves it out of the queue:
  // durable goes from 1 to 3 and queued from 2 to 1.
  EXPECT_EQ(Status(1), (MailboxDeliveryStatus{true, true, 3, 1, 2}));

  // Once the route job is expanded it is no longer pending.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE mesh_ingress_outbox SET status = 'delivered', delivered_at = $2, terminal_at = $2, "
                          "payload = '\\x'::bytea, payload_bytes = 0, next_attempt_at = 0 "
                          "WHERE envelope_id = $1 AND target_type = 'mailbox_route'",
                          {Hex(1), kT0 + 1}));
  EXPECT_FALSE(Status(1).routePending);
}

TEST_F(MailboxDeliveryStatusTest, OnlyMeshMailboxRowsCount) {
  // Neither the group route row nor the group receipt has a mailbox type, so even the found flag
  // stays false.
  Row(2, "group_home_route", 0x901, "pending");
  Receipt(2, 0x902, "group_inbox");
  EXPECT_EQ(Status(2), MailboxDeliveryStatus{});
  // Rows whose payload hash is not the envelope id belong to other work.
  Row(3, "mailbox", 0x901, "pending", 77);
  EXPECT_EQ(Status(3), MailboxDeliveryStatus{});

  // One id is a digit short and the other has the right length in upper case; both are refused
  // before the query.
  for (std::string bad : {std::string(63, 'a'), std::string(64, 'A')}) {
    auto s = repo_->MailboxDeliveryStatus(ctx_, bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "DHT key must contain 64 lowercase hexadecimal characters");
  }
}

}  // namespace
}  // namespace qel::mesh::outbox
