#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/message_ack_store.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::messaging {
namespace {

using base::Context;
using testsupport::SchemaTest;

constexpr int64_t kNow = 1'700'000'000'000;

using testsupport::WaitUntil;

DMPayload payload(std::string messageId, std::string ciphertext = "ct") {
  DMPayload p;
  p.Ciphertext = std::move(ciphertext);
  p.IV = "iv";
  p.Sender = "sb";
  p.Timestamp = 1;
  p.MessageId = std::move(messageId);
  return p;
}

class MessageAckStorePgTest : public SchemaTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool().Exec(ctx_, "TRUNCATE dm_messages, dm_ack_tombstones, message_envelope_conflicts, relay_events"));
  }

  DMMessage send(std::string_view from, std::string_view to, const DMPayload& p) {
    auto r = dms_.send(ctx_, from, to, p);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r->message : DMMessage{};
  }
  int64_t count(std::string_view sql, const base::pg::Params& params = {}) {
    auto rows = pool().Query(ctx_, sql, params);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? (*rows)[0].Int(0) : -1;
  }
  int64_t rows() { return count("SELECT COUNT(*) FROM dm_messages"); }
  void event(std::string_view kind, std::string_view data) {
    ASSERT_TRUE(pool().Exec(ctx_,
                            "INSERT INTO relay_events (owner_pub, kind, scope, data, created_at)"
                            " VALUES ('R', $1, 'S', $2::jsonb, 1)",
                            {kind, data}));
  }
  // Events of R that still hold copied content.
  int64_t EventsWithContent() {
    return count("SELECT COUNT(*) FROM relay_events WHERE data ? 'item' OR data ? 'payload'");
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  DMStore dms_{PoolPtr(), std::nullopt, DMStoreOptions{clock_, nullptr}};
  MessageAckStore acks_{PoolPtr(), clock_};
};

TEST_F(MessageAckStorePgTest, Normalisation) {
  EXPECT_EQ(NormalizeAckIDs({" a", "", "b", "a ", "  ", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(NormalizeAckTargets({{"s", " m"}, {"", "m"}, {"s", ""}, {" s", "m "}, {"s", "n"}, {"t", "m"}}),
            (std::vector<MessageAckTarget>{{"s", "m"}, {"s", "n"}, {"t", "m"}}));
}

TEST_F(MessageAckStorePgTest, AckTurnsIntoTombstoneAndStripsEventContent) {
  DMMessage m = send("S", "R", payload("m1"));
  DMMessage keep = send("S", "R", payload("m2"));
  // Older writers copied content into events; the same message is named by
  // id, by sender and message id, and inside "item".
  event("dm", R"({"id":")" + m.ID + R"(","item":{"x":1},"payload":{"y":2},"messageId":"m1","fromPub":"S"})");
  event("dm_message", R"({"fromPub":"S","messageId":"m1","payload":{"y":2}})");
  event("dm", R"({"item":{"id":")" + m.ID + R"("}})");
  event("dm", R"({"item":{"fromPub":"S","payload":{"messageId":"m1"}}})");
  event("dm", R"({"id":")" + keep.ID + R"(","item":{"x":1}})");
  event("friend_request", R"({"id":")" + m.ID + R"(","item":{"x":1}})");

  clock_->Set(kNow + 10);
  auto r = acks_.AckDM(ctx_, " R ", {m.ID}, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->deleted, 1);
  EXPECT_EQ(r->confirmed, 1);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_ack_tombstones WHERE owner_pub = 'R' AND from_pub = 'S'"
                  " AND message_id = 'm1' AND envelope_hash = $1 AND acked_at = $2",
                  {DmEnvelopeHash("S", "R", payload("m1")), kNow + 10}),
            1);
  // Only the other message's event and the other kind keep content; every
  // event itself stays.
  EXPECT_EQ(EventsWithContent(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relay_events"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relay_events WHERE data->>'id' = $1 AND kind = 'dm'", {m.ID}), 1);

  // The identity is closed: same content is a duplicate, other content a
  // conflict; neither stores anything.
  auto again = dms_.send(ctx_, "S", "R", payload("m1"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->message->ID, "m1");
  EXPECT_TRUE(dms_.send(ctx_, "S", "R", payload("m1", "changed")).error().Is(ErrMessageIDConflict));
  EXPECT_EQ(rows(), 1);

  // Acknowledging again: nothing deleted, still confirmed.
  r = acks_.AckDM(ctx_, "R", {m.ID}, {{"S", "m1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deleted, 0);
  EXPECT_EQ(r->confirmed, 2);
}

TEST_F(MessageAckStorePgTest, BatchCountsAndTargets) {
  DMMessage a = send("S", "R", payload("a"));
  DMMessage plain = send("S", "R", payload(""));
  DMMessage other = send("S", "Q", payload("x"));

  // The same id twice and the same identity twice count once each; an id
  // and a target naming one row delete it once; another owner's row is not
  // touched.
  auto r = acks_.AckDM(ctx_, "R", {a.ID, " " + a.ID, plain.ID, other.ID}, {{"S", "a"}, {" S", "a "}, {"S", "later"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->deleted, 2);
  EXPECT_EQ(r->confirmed, 5);
  EXPECT_EQ(rows(), 1);
  // A message without an id leaves no tombstone; a target that has not
  // arrived writes none either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_ack_tombstones"), 1);
  EXPECT_TRUE(send("S", "R", payload("later")).CreatedAt > 0);
  EXPECT_EQ(rows(), 2);

  EXPECT_EQ(acks_.AckDM(ctx_, " ", {"x"}, {}).error().Text(), "missing owner pub");
  EXPECT_EQ(MessageAckStore(nullptr).AckDM(ctx_, "R", {"x"}, {}).error().Text(), "db not initialized");
  auto none = acks_.AckDM(ctx_, "R", {" "}, {{"", "m"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->confirmed, 0);
}

TEST_F(MessageAckStorePgTest, FailureRollsBackTheBatch) {
  DMMessage a = send("S", "R", payload("a"));
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, created_at)"
                          " VALUES ('bad', 'R', 'S', 'R', '{\"timestamp\": \"soon\"}', 1)"));
  auto r = acks_.AckDM(ctx_, "R", {a.ID, "bad"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_ack_tombstones"), 0);
}

TEST_F(MessageAckStorePgTest, TombstoneUpsertKeepsHashAndLatestTime) {
  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(UpsertDMTombstone(ctx_, *tx, "R", "S", "m", "", 5));
  ASSERT_TRUE(UpsertDMTombstone(ctx_, *tx, "R", "S", " m ", "h1", 3));
  ASSERT_TRUE(UpsertDMTombstone(ctx_, *tx, "R", "S", "m", "h2", 4));
  ASSERT_TRUE(UpsertDMTombstone(ctx_, *tx, "R", "S", "  ", "h3", 9));
  ASSERT_TRUE(tx->Commit(ctx_));
  auto row = pool().Query(ctx_, "SELECT message_id, envelope_hash, acked_at FROM dm_ack_tombstones");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->Size(), 1);
  EXPECT_EQ((*row)[0].Text(0), "m");
  EXPECT_EQ((*row)[0].Text(1), "h1");
  EXPECT_EQ((*row)[0].Int(2), 5);
}

// Two batches naming the same identities in opposite orders. The test holds
// the lock of the highest key first, so that the descending batch is
// already waiting when the ascending one starts. Taken in request order the
// two would then deadlock (one fails with 40P01); taken in key order they
// wait for each other and both succeed.
TEST_F(MessageAckStorePgTest, OppositeOrderBatchesDoNotDeadlock) {
  std::vector<MessageAckTarget> asc;
  for (const char* id : {"k1", "k2", "k3", "k4"}) {
    send("S", "R", payload(id));
    asc.push_back({"S", id});
  }
  std::sort(asc.begin(), asc.end(), [](const auto& x, const auto& y) {
    return DmMessageLockKey("R", x.FromPub, x.MessageId) < DmMessageLockKey("R", y.FromPub, y.MessageId);
  });
  std::vector<MessageAckTarget> desc(asc.rbegin(), asc.rend());

  auto waiting = [&] {
    auto rows = pool().Query(ctx_,
                             "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
                             " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    return rows ? (*rows)[0].Int(0) : -1;
  };
  auto holder = pool().Begin(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(LockCanonicalMessage(ctx_, &*holder, DmMessageLockKey("R", desc[0].FromPub, desc[0].MessageId)));

  auto second = std::async(std::launch::async, [&] { return acks_.AckDM(ctx_, "R", {}, desc); });
  ASSERT_TRUE(WaitUntil([&] { return waiting() == 1; }));
  auto first = std::async(std::launch::async, [&] { return acks_.AckDM(ctx_, "R", {}, asc); });
  ASSERT_TRUE(WaitUntil([&] { return waiting() == 2; }));
  ASSERT_TRUE(holder->Rollback());

  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1) << r1.error().Text();
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r1->deleted + r2->deleted, 4);
  EXPECT_EQ(r1->confirmed, 4);
  EXPECT_EQ(r2->confirmed, 4);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_ack_tombstones"), 4);
}

}  // namespace
}  // namespace qel::messaging
