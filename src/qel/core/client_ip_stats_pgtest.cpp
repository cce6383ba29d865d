/*
 * Checks the Postgres store and the tracker on top of it against a real table. Each test starts
 * from an empty table, writes through the production classes and reads the rows back with SQL of
 * its own. The first test calls the store directly, so its results are there at once. The second
 * goes through the tracker's writer thread and so waits for Count before it looks at the table.
 */
#include "qel/core/client_ip_stats.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::core {
namespace {

using base::Context;
using testsupport::SchemaTest;

class ClientIPStatsPgTest : public SchemaTest {
 protected:
  void SetUp() override { ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM qelserver_client_ips")); }

  struct Row {
    int64_t first = 0;
    int64_t last = 0;
  };
  // Gives nullopt both for a missing row and for a failed query; only the failed query also fails
  // the test.
  std::optional<Row> Get(const std::string& hash) {
    auto rows =
        pool().Query(ctx_, "SELECT first_seen_at, last_seen_at FROM qelserver_client_ips WHERE ip_hash = $1", {hash});
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows || rows->Empty()) return std::nullopt;
    return Row{(*rows)[0].Int(0), (*rows)[0].Int(1)};
  }
  int64_t RowCount() {
    auto rows = pool().Query(ctx_, "SELECT COUNT(*) FROM qelserver_client_ips");
    EXPECT_TRUE(rows);
    // The -1 can equal no expected row count, so a failed query cannot pass as an empty table.
    return rows ? (*rows)[0].Int(0) : -1;
  }
  Context ctx_ = Context::Background();
  ClientIPHashKey key_ = [] {
    ClientIPHashKey k{};
    k.fill(0x5a);
    return k;
  }();
};

TEST_F(ClientIPStatsPgTest, StoreOperations) {
  PostgresIPUserStore store(PoolPtr());
  const std::string h = HashClientIP(key_, "198.51.100.7");
  EXPECT_EQ(*store.CountUnique(ctx_), 0);

  auto ins = store.InsertUnique(ctx_, h, 1000);
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_TRUE(*ins);
  // The second insert of the hash reports false and leaves the row alone: both times stay 1000,
  // not 2000.
  ins = store.InsertUnique(ctx_, h, 2000);
  ASSERT_TRUE(ins);
  EXPECT_FALSE(*ins);
  EXPECT_EQ(Get(h)->first, 1000);
  EXPECT_EQ(Get(h)->last, 1000);

  ASSERT_TRUE(store.Touch(ctx_, h, 5000));
  ASSERT_TRUE(store.Touch(ctx_, h, 3000));  // never backwards
  EXPECT_EQ(Get(h)->first, 1000);
  EXPECT_EQ(Get(h)->last, 5000);
  ASSERT_TRUE(store.Touch(ctx_, HashClientIP(key_, "192.0.2.1"), 5000));  // no row: nothing happens
  EXPECT_EQ(*store.CountUnique(ctx_), 1);

  PostgresIPUserStore none(nullptr);
  EXPECT_EQ(none.CountUnique(ctx_).error().Text(), "db not initialized");
  EXPECT_EQ(none.InsertUnique(ctx_, h, 1).error().Text(), "db not initialized");
  EXPECT_EQ(none.Touch(ctx_, h, 1).error().Text(), "db not initialized");
}

TEST_F(ClientIPStatsPgTest, TrackerCountsDistinctAddressesWithoutStoringThem) {
  auto tracker = NewPersistentIPUserTracker(PoolPtr(), key_);
  ASSERT_TRUE(tracker) << tracker.error().Text();
  EXPECT_EQ((*tracker)->Count(), 0);
  for (const char* ip : {"198.51.100.7", "198.51.100.7", "2001:db8::1", "203.0.113.9"}) {
    (*tracker)->RecordRequest("/api/secure/health", ip);
  }
  (*tracker)->RecordRequest("/healthz", "192.0.2.200");
  // Four tracked requests carry three distinct addresses. The wait has to come before Close, which
  // drops whatever is still queued.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (*tracker)->Count() == 3; }));
  ASSERT_TRUE((*tracker)->Close(ctx_));
  EXPECT_EQ(RowCount(), 3);

  auto rows = pool().Query(ctx_, "SELECT ip_hash FROM qelserver_client_ips ORDER BY ip_hash");
  ASSERT_TRUE(rows);
  for (int i = 0; i < rows->Size(); ++i) {
    std::string h((*rows)[i].Text(0));
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_TRUE(Get(HashClientIP(key_, "2001:db8::1")));
  EXPECT_FALSE(Get(HashClientIP(key_, "192.0.2.200")));

  // A restart counts from the table; a known address is not counted again.
  auto next = NewPersistentIPUserTracker(PoolPtr(), key_);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->Count(), 3);
  // Written in order: the known address first, then a new one.
  (*next)->RecordRequest("/api/pub/x/events", "203.0.113.9");
  (*next)->RecordRequest("/api/pub/x/events", "192.0.2.9");
  // If the known address were counted again, Count would reach 4 on its write, when the table
  // could still hold only three rows; the row count below guards against that.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (*next)->Count() == 4; }));
  EXPECT_EQ(RowCount(), 4);
  ASSERT_TRUE((*next)->Close(ctx_));
}

}  // namespace
}  // namespace qel::core
