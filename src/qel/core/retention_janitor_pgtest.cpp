#include "qel/core/retention_janitor.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qel/db/migrate.hpp"
#include "support/pg_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::core {
namespace {

using base::Context;
using namespace std::chrono_literals;

using testsupport::WaitUntil;

constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kR = kNow - kDay;  // retention of one day
constexpr int64_t kP = kNow - 35 * kDay;
constexpr int64_t kN = kNow;

// Each table with only the columns the janitor reads, plus an id naming the
// row's case.
constexpr std::string_view kMinimalTables = R"(
CREATE TABLE dm_messages (id TEXT, created_at BIGINT);
CREATE TABLE friend_incoming (id TEXT, created_at BIGINT);
CREATE TABLE friend_outgoing (id TEXT, updated_at BIGINT);
CREATE TABLE friend_receipts (id TEXT, created_at BIGINT);
CREATE TABLE mesh_friend_controls (id TEXT, expires_at BIGINT, created_at BIGINT);
CREATE TABLE mesh_friend_control_ack_tombstones (id TEXT, acked_at BIGINT);
CREATE TABLE mesh_friend_control_conflicts (id TEXT, last_seen_at BIGINT);
CREATE TABLE mesh_ingress_outbox (id TEXT, status TEXT, terminal_at BIGINT, expires_at BIGINT);
CREATE TABLE mesh_delivery_receipts (id TEXT, envelope_id TEXT, durable_at BIGINT, expires_at BIGINT);
CREATE TABLE mesh_delivery_envelopes (id TEXT, envelope_id TEXT, last_durable_at BIGINT);
CREATE TABLE mesh_ingress_outbox_conflicts (id TEXT, last_seen_at BIGINT);
CREATE TABLE mesh_envelope_conflicts (id TEXT, last_seen_at BIGINT);
CREATE TABLE relay_events (id TEXT, created_at BIGINT);
CREATE TABLE dm_ack_tombstones (id TEXT, acked_at BIGINT);
CREATE TABLE message_envelope_conflicts (id TEXT, detected_at BIGINT);
CREATE TABLE mesh_catalog_conflicts (id TEXT, last_detected_at BIGINT);
CREATE TABLE push_notify_outbox (id TEXT, status TEXT, terminal_at BIGINT);
CREATE TABLE api_sessions (id TEXT, expires_at BIGINT);
CREATE TABLE challenges (id TEXT, expires_at BIGINT);
CREATE TABLE mesh_profile_documents (id TEXT, retain_until BIGINT);
CREATE TABLE group_v2_ingress_results (id TEXT, message_expires_at BIGINT);
CREATE TABLE group_v2_home_migration_preparations (id TEXT, valid_until BIGINT);
)";

std::string Rows(std::string_view table, const std::vector<std::string>& values) {
  std::string sql = "INSERT INTO " + std::string(table) + " VALUES ";
  for (size_t i = 0; i < values.size(); ++i) sql += (i ? ", (" : "(") + values[i] + ")";
  return sql + ";\n";
}

std::string Cut(int64_t v) { return std::to_string(v); }

// Rows on both sides of every cut-off; ids say what must happen.
std::string EdgeRows() {
  const std::string R = Cut(kR), P = Cut(kP), N = Cut(kN);
  std::string sql;
  for (auto t : {"dm_messages", "friend_incoming", "friend_outgoing", "friend_receipts", "relay_events",
                 "message_envelope_conflicts", "mesh_catalog_conflicts"}) {
    sql += Rows(t, {"'gone-at-R', " + R, "'kept-after-R', " + Cut(kR + 1), "'gone-month', " + Cut(kNow - 30 * kDay)});
  }
  sql += Rows("mesh_friend_controls",
              {"'gone-expired', " + N + ", " + Cut(kN - 1), "'gone-old', " + Cut(kN + kDay) + ", " + R,
               "'kept-live', " + Cut(kN + 1) + ", " + Cut(kR + 1)});
  // Tombstones and mesh conflicts live 35 days whatever the retention.
  for (auto t : {"mesh_friend_control_ack_tombstones", "mesh_friend_control_conflicts", "mesh_ingress_outbox_conflicts",
                 "mesh_envelope_conflicts", "dm_ack_tombstones"}) {
    sql += Rows(t, {"'kept-two-days', " + Cut(kNow - 2 * kDay), "'gone-at-P', " + P, "'kept-after-P', " + Cut(kP + 1)});
  }
  sql += Rows("mesh_ingress_outbox", {
                                         "'gone-delivered', 'delivered', " + P + ", " + N,
                                         "'gone-dead', 'dead-letter', " + P + ", " + N,
                                         "'gone-expired', 'expired', " + Cut(kP - 5) + ", " + Cut(kN - 5),
                                         "'kept-not-yet-expired', 'delivered', " + Cut(kP - 5) + ", " + Cut(kN + 1),
                                         "'kept-recent', 'delivered', " + Cut(kP + 1) + ", " + N,
                                         "'kept-pending', 'pending', " + Cut(kP - 5) + ", " + Cut(kN - 5),
                                     });
  sql += Rows("mesh_delivery_receipts", {
                                            "'gone-r1', 'E1', " + P + ", " + N,
                                            "'kept-r2-not-expired', 'E2', " + Cut(kP - 5) + ", " + Cut(kN + 1),
                                            "'kept-r3-recent', 'E3', " + Cut(kP + 1) + ", " + Cut(kN - 1),
                                        });
  sql += Rows("mesh_delivery_envelopes", {
                                             "'gone-receipt-gone-this-pass', 'E1', " + P,
                                             "'kept-receipt-held', 'E2', " + Cut(kP - 100),
                                             "'gone-no-receipt', 'E4', " + P,
                                             "'kept-recent', 'E5', " + Cut(kP + 1),
                                         });
  sql += Rows("push_notify_outbox", {
                                        "'gone-delivered-at-R', 'delivered', " + R,
                                        "'gone-dead-letter', 'dead-letter', 1",
                                        "'kept-after-R', 'delivered', " + Cut(kR + 1),
                                        "'kept-pending', 'pending', 0",
                                    });
  for (auto t : {"api_sessions", "challenges", "mesh_profile_documents", "group_v2_ingress_results",
                 "group_v2_home_migration_preparations"}) {
    sql += Rows(t, {"'gone-at-N', " + N, "'kept-after-N', " + Cut(kN + 1)});
  }
  return sql;
}

class NoGroupHome final : public GroupHomeRetentionStore {
 public:
  base::Result<ExpiryCounts> ExpirePendingHomeDeliveries(const Context&, int64_t, int) override {
    return ExpiryCounts{};
  }
  base::Result<int64_t> PurgeExpiredHomeLifecycle(const Context&, int64_t, int) override { return int64_t{0}; }
};

class RecordingCatalog final : public CatalogChangeRetention {
 public:
  base::Status PurgeChangesBefore(const Context&, int64_t beforeMs) override {
    before.push_back(beforeMs);
    return base::Fail(base::Error("catalog offline"));
  }
  std::vector<int64_t> before;
};

class RecordingPeers final : public PeerStateRetention {
 public:
  base::Status PurgeExpiredPeerState(const Context&, int64_t nowMs, int limit) override {
    calls.emplace_back(nowMs, limit);
    return base::Ok();
  }
  std::vector<std::pair<int64_t, int>> calls;
};

std::vector<std::string> LogLines(const std::string& captured) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < captured.size()) {
    size_t nl = captured.find('\n', start);
    std::string line = captured.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out.push_back(line.size() > 20 ? line.substr(20) : line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A database of its own per test: the janitor deletes from whole tables.
class RetentionJanitorPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testsupport::CreateTestDatabase("janitor");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto pool = base::pg::Pool::Create(db_.dsn);
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = *pool;
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    if (!db_.name.empty()) {
      EXPECT_TRUE(testsupport::DropTestDatabase(db_));
    }
  }

  void Script(std::string_view sql) {
    auto conn = pool_->Acquire(ctx_);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto st = conn->ExecScript(ctx_, sql);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Ids left in each table whose id begins with a case word.
  std::map<std::string, std::set<std::string>> Left(const std::vector<std::string>& tables) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& t : tables) {
      auto rows = pool_->Query(ctx_, "SELECT id FROM " + t);
      EXPECT_TRUE(rows) << rows.error().Text();
      if (!rows) continue;
      for (int i = 0; i < rows->Size(); ++i) out[t].insert(std::string((*rows)[i].Text(0)));
    }
    return out;
  }

  // Every row whose id starts with "kept", and none other.
  static std::map<std::string, std::set<std::string>> OnlyKept(const std::map<std::string, std::set<std::string>>& m) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [t, ids] : m) {
      for (const auto& id : ids) {
        if (id.rfind("kept", 0) == 0) out[t].insert(id);
      }
    }
    return out;
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  Context ctx_ = Context::Background();
  testsupport::TestDatabase db_;
  std::shared_ptr<base::pg::Pool> pool_;
};

std::vector<std::string> AllTables() {
  std::vector<std::string> out;
  for (const auto& st : retentionCleanupStatements(0, 0, 0, true)) out.push_back(st.name);
  return out;
}

TEST_F(RetentionJanitorPgTest, PassDeletesExactlyWhatIsPastItsCutoff) {
  Script(kMinimalTables);
  Script(EdgeRows());
  const auto before = Left(AllTables());

  // Without Group V2 stores the two Group tables are left alone.
  auto catalog = std::make_shared<RecordingCatalog>();
  auto peers = std::make_shared<RecordingPeers>();
  RetentionJanitor plain(pool_, 24h, {catalog, peers, nullptr, nullptr, nullptr}, clock_);
  ::testing::internal::CaptureStderr();
  plain.runOnceContext(ctx_, kNow);
  EXPECT_EQ(LogLines(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"QelServer retention cleanup failed for mesh catalog changes: catalog offline"});
  EXPECT_EQ(catalog->before, std::vector<int64_t>{kP});
  EXPECT_EQ((peers->calls), (std::vector<std::pair<int64_t, int>>{{kNow, 1000}}));

  auto after = Left(AllTables());
  auto want = OnlyKept(before);
  for (auto t : {"group_v2_ingress_results", "group_v2_home_migration_preparations"}) want[t] = before.at(t);
  EXPECT_EQ(after, want);

  // With them, the pass runs all 22 statements.
  RetentionJanitor group(pool_, 24h, {nullptr, nullptr, std::make_shared<NoGroupHome>(), nullptr, nullptr}, clock_);
  group.runOnceContext(ctx_, kNow);
  EXPECT_EQ(Left(AllTables()), OnlyKept(before));
}

TEST_F(RetentionJanitorPgTest, RetentionOutsideItsRangeCutsAtThirtyDays) {
  Script("CREATE TABLE relay_events (id TEXT, created_at BIGINT)");
  for (auto retention : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-24h),
                         std::chrono::nanoseconds(24h * 31), std::chrono::nanoseconds(24h)}) {
    Script("DELETE FROM relay_events; " +
           Rows("relay_events", {"'month', " + Cut(kNow - 30 * kDay), "'month-less-1ms', " + Cut(kNow - 30 * kDay + 1),
                                 "'day', " + Cut(kNow - kDay), "'day-less-1ms', " + Cut(kNow - kDay + 1)}));
    RetentionJanitor j(pool_, retention, {}, clock_);
    ::testing::internal::CaptureStderr();
    j.runOnceContext(ctx_, kNow);
    ::testing::internal::GetCapturedStderr();  // the other tables are missing here
    auto left = Left({"relay_events"})["relay_events"];
    if (retention == std::chrono::nanoseconds(24h)) {
      EXPECT_EQ(left, (std::set<std::string>{"day-less-1ms"}));
    } else {
      EXPECT_EQ(left, (std::set<std::string>{"month-less-1ms", "day", "day-less-1ms"})) << retention.count();
    }
  }
}

TEST_F(RetentionJanitorPgTest, FailedStatementIsLoggedAndThePassGoesOn) {
  Script(kMinimalTables);
  Script(EdgeRows());
  Script("DROP TABLE friend_incoming");
  std::vector<std::string> tables = AllTables();
  std::erase(tables, "friend_incoming");
  const auto before = Left(tables);

  RetentionJanitor j(pool_, 24h, {}, clock_);
  ::testing::internal::CaptureStderr();
  j.runOnceContext(ctx_, kNow);
  EXPECT_EQ(LogLines(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"QelServer retention cleanup failed for friend_incoming: ERROR: relation "
                                     "\"friend_incoming\" does not exist (SQLSTATE 42P01)"});
  auto want = OnlyKept(before);
  for (auto t : {"group_v2_ingress_results", "group_v2_home_migration_preparations"}) want[t] = before.at(t);
  EXPECT_EQ(Left(tables), want);
}

TEST_F(RetentionJanitorPgTest, StatementsFitTheRealSchema) {
  ASSERT_TRUE(db::EnsureSchemaWithOptions(pool_, false));
  Script("INSERT INTO relay_events (owner_pub, kind, created_at) VALUES ('gone', 'k', " + Cut(kR) +
         "), ('kept', 'k', " + Cut(kR + 1) + ");" +
         "INSERT INTO dm_ack_tombstones (owner_pub, from_pub, message_id, acked_at) VALUES ('kept', 'f', 'm', " +
         Cut(kR - 1) + "), ('gone', 'f', 'm', " + Cut(kP) + ");" +
         "INSERT INTO api_sessions (token, pub, expires_at) VALUES ('gone', 'p', " + Cut(kN) + "), ('kept', 'p', " +
         Cut(kN + 1) + ");" +
         "INSERT INTO push_notify_outbox (owner_pub, dedupe_key, payload_hash, candidate, status, next_attempt_at, "
         "created_at, expires_at, updated_at, terminal_at) VALUES "
         "('gone', 'd', repeat('a', 64), '{}', 'delivered', 0, 1, 2, 1, " +
         Cut(kR) + "), ('kept', 'd', repeat('a', 64), '{}', 'pending', 0, 1, 2, 1, 0);");

  RetentionJanitor j(pool_, 24h, {}, clock_);
  ::testing::internal::CaptureStderr();
  j.runOnceContext(ctx_, kNow);
  auto lines = LogLines(::testing::internal::GetCapturedStderr());

  // One line for each table this schema does not have yet, none otherwise.
  std::vector<std::string> want;
  for (const auto& st : retentionCleanupStatements(0, 0, 0, false)) {
    auto exists = pool_->Query(ctx_, "SELECT to_regclass($1) IS NOT NULL", {st.name});
    ASSERT_TRUE(exists);
    if (!(*exists)[0].Bool(0)) {
      want.push_back("QelServer retention cleanup failed for " + st.name + ": ERROR: relation \"" + st.name +
                     "\" does not exist (SQLSTATE 42P01)");
    }
  }
  EXPECT_EQ(lines, want);

  for (const auto& [table, column] :
       std::vector<std::pair<std::string, std::string>>{{"relay_events", "owner_pub"},
                                                        {"dm_ack_tombstones", "owner_pub"},
                                                        {"api_sessions", "token"},
                                                        {"push_notify_outbox", "owner_pub"}}) {
    auto rows = pool_->Query(ctx_, "SELECT string_agg(" + column + ", ',') FROM " + table);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ((*rows)[0].Text(0), "kept") << table;
  }
}

TEST_F(RetentionJanitorPgTest, StartsAPassAtOnceAndCloseAbortsTheRunningStatement) {
  Script(kMinimalTables);
  auto lock = pool_->Begin(ctx_);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->Exec(ctx_, "LOCK TABLE dm_messages IN ACCESS EXCLUSIVE MODE"));

  auto blocked = [&] {
    auto rows = pool_->Query(ctx_,
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND wait_event_type = 'Lock' AND query LIKE 'DELETE FROM dm_messages%'");
    return rows && (*rows)[0].Int(0) == 1;
  };
  ::testing::internal::CaptureStderr();
  auto j = RetentionJanitor::newRetentionJanitor(pool_, 24h, {}, clock_);
  ASSERT_NE(j, nullptr);
  ASSERT_TRUE(WaitUntil(blocked));

  auto st = j->Close(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(j->Done());
  EXPECT_TRUE(WaitUntil([&] { return !blocked(); }));
  // Nothing is logged while shutting down.
  EXPECT_EQ(LogLines(::testing::internal::GetCapturedStderr()), std::vector<std::string>{});
  ASSERT_TRUE(lock->Rollback());
}

}  // namespace
}  // namespace qel::core

namespace qel::core {
namespace {

// The DHT step: repeated while batches come back full, and a failure logged
// while the pass goes on.
class ScriptedDHTRetention final : public DHTRecordRetention {
 public:
  base::Result<int64_t> PurgeExpired(const Context&, int64_t nowMs, int limit) override {
    std::lock_guard lk(mu);
    seen.push_back({nowMs, limit});
    if (answers.empty()) return int64_t{0};
    auto a = answers.front();
    answers.erase(answers.begin());
    if (!a) return base::Fail(base::Error("boom"));
    return *a;
  }
  std::mutex mu;
  std::vector<std::optional<int64_t>> answers;
  std::vector<std::pair<int64_t, int>> seen;
};

TEST_F(RetentionJanitorPgTest, PurgesExpiredDHTRecordsInBatches) {
  Script(kMinimalTables);
  auto dht = std::make_shared<ScriptedDHTRetention>();
  dht->answers = {500, 500, 7};
  RetentionJanitorStores stores;
  stores.dht = dht;
  RetentionJanitor j(pool_, 24h, stores, clock_);
  ::testing::internal::CaptureStderr();
  j.runOnceContext(ctx_, kNow);
  EXPECT_TRUE(LogLines(::testing::internal::GetCapturedStderr()).empty());
  EXPECT_EQ(dht->seen, (std::vector<std::pair<int64_t, int>>{{kNow, 500}, {kNow, 500}, {kNow, 500}}));

  dht->answers = {500, std::nullopt};
  ::testing::internal::CaptureStderr();
  j.runOnceContext(ctx_, kNow);
  EXPECT_EQ(LogLines(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"QelServer retention cleanup failed for mesh DHT records: boom"});
}

}  // namespace
}  // namespace qel::core
