#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "qel/messaging/mailbox_quota.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::messaging {
namespace {

using base::Context;
using base::pg::Tx;
using testsupport::SchemaTest;

// Waits until pred holds or 10 s pass.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class MailboxQuotaPgTest : public SchemaTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool().Exec(ctx_,
                            "TRUNCATE dm_messages, mesh_friend_controls, friend_incoming, friend_outgoing,"
                            " friend_receipts"));
  }

  // n messages from sender to owner, each with a stored size of bytes.
  void insertMessages(const std::string& owner, const std::string& sender, int n, int64_t bytes) {
    auto st = pool().Exec(ctx_,
                          "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes,"
                          " created_at) SELECT $1 || g, $2, $3, $2, '{}'::jsonb, $5, 1 FROM generate_series(1, $4) g",
                          {owner + "/" + sender + "/" + std::to_string(seq_++) + "/", owner, sender, n, bytes});
    ASSERT_TRUE(st) << st.error().Text();
  }

  base::Status admit(const MeshMailboxQuotaGuard& g, std::string_view owner, std::string_view sender, int64_t rows = 1,
                     int64_t bytes = 10) {
    auto tx = pool().Begin(ctx_);
    if (!tx) return base::Fail(tx.error());
    return g.admitTx(ctx_, &*tx, owner, sender, rows, bytes);
  }

  Context ctx_ = Context::Background();
  int seq_ = 0;
};

TEST_F(MailboxQuotaPgTest, UsageCountsEveryMailboxTable) {
  // A stored size wins; where it is 0 the size comes from the columns.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes,"
                          " created_at) VALUES ('d1', 'O', 'S', 'O', '{\"a\": 1}', 0, 1), ('d2', 'O', 'S', 'O',"
                          " '{}', 100, 1), ('d3', 'P', 'S', 'P', '{}', 5, 1)"));
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO friend_incoming (owner_pub, id, from_pub, from_epub, message, payload_bytes,"
                          " created_at) VALUES ('O', 'i1', 'S', 'ep', 'hello', 0, 1)"));
  // An outgoing request is charged to its owner as sender.
  ASSERT_TRUE(
      pool().Exec(ctx_,
                  "INSERT INTO friend_outgoing (owner_pub, id, to_pub, to_epub, self_epub, message, status,"
                  " payload_bytes, created_at, updated_at) VALUES ('S', 'o1', 'X', 'a', 'b', 'c', 'd', 0, 1, 1)"));
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO friend_receipts (owner_pub, id, from_pub, from_epub, request_id,"
                          " payload_bytes, created_at) VALUES ('O', 'r1', 'T', 'ep', 'req', 7, 1)"));
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO mesh_friend_controls (owner_pub, from_pub, content, content_bytes)"
                          " SELECT 'O', 'S', '{\"k\": \"v\"}', 0 WHERE NOT EXISTS (SELECT 1 FROM"
                          " information_schema.columns WHERE table_name = 'mesh_friend_controls'"
                          " AND column_name = 'kind')"));
  // The friend-control table takes only keys in their real form, so with
  // these short names it holds nothing; a row would be one entry of 10
  // bytes ('{"k": "v"}').
  auto fc = pool().Query(ctx_, "SELECT COUNT(*) FROM mesh_friend_controls");
  ASSERT_TRUE(fc);
  const int64_t fcRows = (*fc)[0].Int(0);
  const int64_t fcBytes = 10 * fcRows;

  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx);
  const int64_t d1 = 8;                      // octet_length('{"a": 1}')
  const int64_t i1 = 2 + 1 + 2 + 5;          // id + from_pub + from_epub + message
  const int64_t o1 = 2 + 1 + 1 + 1 + 1 + 1;  // id + to_pub + to_epub + self_epub + message + status
  auto global = loadMeshMailboxGlobalUsage(ctx_, *tx);
  ASSERT_TRUE(global) << global.error().Text();
  EXPECT_EQ(global->Entries, 6 + fcRows);
  EXPECT_EQ(global->Bytes, d1 + 100 + 5 + i1 + o1 + 7 + fcBytes);
  auto owner = loadMeshMailboxOwnerUsage(ctx_, *tx, "O");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Entries, 4 + fcRows);
  EXPECT_EQ(owner->Bytes, d1 + 100 + i1 + 7 + fcBytes);
  auto sender = loadMeshMailboxSenderUsage(ctx_, *tx, "S");
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->Entries, 5 + fcRows);
  EXPECT_EQ(sender->Bytes, d1 + 100 + 5 + i1 + o1 + fcBytes);
  auto nobody = loadMeshMailboxOwnerUsage(ctx_, *tx, "nobody");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->Entries, 0);
  EXPECT_EQ(nobody->Bytes, 0);
}

TEST_F(MailboxQuotaPgTest, OwnerEntryLimitBoundary) {
  MeshMailboxQuotaGuard guard;  // owner entry limit 20000
  insertMessages("O", "S1", 9999, 1);
  insertMessages("O", "S2", 10000, 1);  // senders stay within their own 10000
  EXPECT_TRUE(admit(guard, "O", "S3"));
  insertMessages("O", "S3", 1, 1);
  auto st = admit(guard, "O", "S3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: owner entry limit 20000");
  EXPECT_TRUE(st.error().Is(ErrDestinationMailboxQuotaExceeded));
  // Removing a row passes even at the limit.
  EXPECT_TRUE(admit(guard, "O", "S3", -1, -1));
  // The sender scope: S2 is full.
  st = admit(guard, "P", "S2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: sender entry limit 10000");
}

TEST_F(MailboxQuotaPgTest, GlobalRefusalComesFirst) {
  MeshMailboxQuotaGuard guard(config::DestinationMailboxQuota{2, 1000, 10, 1000, 1, 1000});
  insertMessages("O", "S", 2, 1);
  auto st = admit(guard, "O", "S");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: global entry limit 2");

  MeshMailboxQuotaGuard bytes(config::DestinationMailboxQuota{10, 1000, 10, 1000, 10, 25});
  st = admit(bytes, "O", "S", 1, 24);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: owner byte limit 25");
  EXPECT_TRUE(admit(bytes, "O", "S", 1, 23));
}

// Admissions serialise: the second one reads usage only after the first
// transaction, holding the locks, has inserted and committed.
TEST_F(MailboxQuotaPgTest, AdmissionsSerialiseUntilCommit) {
  MeshMailboxQuotaGuard guard(config::DestinationMailboxQuota{10, 1000, 10, 1000, 1, 1000});
  auto first = pool().Begin(ctx_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(guard.admitTx(ctx_, &*first, "O", "S1", 1, 2));
  ASSERT_TRUE(first->Exec(ctx_,
                          "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes,"
                          " created_at) VALUES ('x1', 'O', 'S1', 'O', '{}', 2, 1)"));

  auto second = std::async(std::launch::async, [&] { return admit(guard, "O", "S2"); });
  ASSERT_TRUE(eventually([&] {
    auto rows = pool().Query(ctx_,
                             "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
                             " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    return rows && (*rows)[0].Int(0) == 1;
  }));
  ASSERT_TRUE(first->Commit(ctx_));
  auto st = second.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: owner entry limit 1");
}

}  // namespace
}  // namespace qel::messaging
