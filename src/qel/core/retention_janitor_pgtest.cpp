/*
 * Runs the retention janitor's passes against a real PostgreSQL database and compares the rows
 * left in each table with the rows that should be left. Test rows carry their expected fate in a
 * label: "gone..." must be deleted by a pass and "kept..." must survive it. EdgeRows writes such
 * rows on both sides of each cut-off, Left reads the labels back, and OnlyKept derives the
 * expected result from a snapshot taken before the pass. Fake stores and captured stderr cover the
 * steps that are not plain statements, and one test starts the janitor's own task to check how
 * Close aborts it.
 */
#include "qel/core/retention_janitor.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qel/base/crypto/crypto.hpp"
#include "qel/db/migrate.hpp"
#include "support/pg_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::core {
namespace {

using base::Context;
using namespace std::chrono_literals;

using testsupport::WaitUntil;

// The time is fixed so that rows can sit exactly on a cut-off and one millisecond past it. With
// these values kR is 1799913600000 and kP is 1796976000000, so a row 2 days old lies past the
// retention cut-off but well inside the 35 days.
constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kR = kNow - kDay;  // retention of one day
constexpr int64_t kP = kNow - 35 * kDay;
constexpr int64_t kN = kNow;

// The Group V2 tables have no schema yet: these two stand for them with
// the one column their statements read, until that schema lands.
constexpr std::string_view kGroupTables = R"(
CREATE TABLE group_v2_ingress_results (id TEXT, message_expires_at BIGINT);
CREATE TABLE group_v2_home_migration_preparations (id TEXT, valid_until BIGINT);
)";

// The column of each table that names a row's case. Tables whose keys must be
// hex hold the case in a hex digest (see Hex).
const std::map<std::string, std::string>& LabelColumns() {
  // Left looks tables up with at(), which throws for an unknown name, and AllTables takes its
  // names from the janitor's own statements. A statement on a new table therefore needs an entry
  // here as well as rows in EdgeRows; without rows its deletes would go untested.
  static const std::map<std::string, std::string> columns = {
      {"dm_messages", "id"},
      {"friend_incoming", "id"},
      {"friend_outgoing", "id"},
      {"friend_receipts", "id"},
      {"mesh_friend_controls", "message_id"},
      {"mesh_friend_control_ack_tombstones", "message_id"},
      {"mesh_friend_control_conflicts", "message_id"},
      {"mesh_ingress_outbox", "target_type"},
      {"mesh_delivery_receipts", "target_type"},
      {"mesh_delivery_envelopes", "envelope_id"},
      {"mesh_ingress_outbox_conflicts", "envelope_id"},
      {"mesh_envelope_conflicts", "envelope_id"},
      {"relay_events", "owner_pub"},
      {"dm_ack_tombstones", "message_id"},
      {"message_envelope_conflicts", "message_id"},
      {"mesh_catalog_conflicts", "node_id"},
      {"push_notify_outbox", "dedupe_key"},
      {"api_sessions", "token"},
      {"challenges", "id"},
      {"mesh_profile_documents", "profile_cid"},
      {"group_v2_ingress_results", "id"},
      {"group_v2_home_migration_preparations", "id"},
  };
  return columns;
}

// The hex digest standing for a case where the schema wants hex, and the way
// back.
std::map<std::string, std::string>& HexLabels() {
  // One map for the whole process, filled by Hex and read by Left. Entries are not removed between
  // tests, which does no harm because the same label gives the same digest.
  static std::map<std::string, std::string> labels;
  return labels;
}
// Records the digest as a side effect, so a label must pass through here before Left can translate
// it back. Values that are mere filler, such as Hex("c"), are recorded too but do not matter,
// since Left translates the label column alone.
std::string Hex(std::string_view label) {
  std::string hex = base::Sha256Hex(label);
  HexLabels()[hex] = std::string(label);
  return hex;
}

std::string Cut(int64_t v) { return std::to_string(v); }
// Does not escape quotes, so labels must not contain an apostrophe.
std::string Q(std::string_view text) { return "'" + std::string(text) + "'"; }

// Two well-formed client keys (the schema checks their shape).
const std::string kOwner = Q(std::string(43, 'A') + "." + std::string(43, 'B'));
const std::string kFrom = Q(std::string(43, 'C') + "." + std::string(43, 'D'));

// Each element of values is the complete, already quoted column list of one row and must follow
// the order of columns. For two elements "1, 2" and "3, 4" the text ends in VALUES (1, 2), (3, 4);
// and a newline. An empty list would give invalid SQL, so at least one row is required.
std::string Rows(std::string_view table, std::string_view columns, const std::vector<std::string>& values) {
  std::string sql = "INSERT INTO " + std::string(table) + " (" + std::string(columns) + ") VALUES ";
  for (size_t i = 0; i < values.size(); ++i) sql += (i ? ", (" : "(") + values[i] + ")";
  return sql + ";\n";
}

// Rows of the real schema on both sides of every cut-off; the case of each
// says what must happen to it.
std::string EdgeRows() {
  // The cut-offs as text, for splicing into the row lists. Cut-offs are inclusive: a row whose
  // time equals the cut-off must go, and the one a millisecond later must stay.
  const std::string R = Cut(kR), P = Cut(kP), N = Cut(kN);
  std::string sql;
  // Cut at the retention (one day here).
  const std::pair<std::string, std::string> atR[] = {
      {"gone-at-R", R}, {"kept-after-R", Cut(kR + 1)}, {"gone-month", Cut(kNow - 30 * kDay)}};
  // The three cases go into each of the seven tables of this loop. "gone-month" lies 30 days back,
  // so it also catches a comparison that would match only rows near the cut-off.
  for (const auto& [c, t] : atR) {
    sql += Rows("dm_messages", "id, owner_pub, from_pub, to_pub, payload, created_at",
                {Q(c) + ", 'o', 'f', 't', '{}', " + t});
    sql += Rows("friend_incoming", "owner_pub, id, from_pub, from_epub, message, created_at",
                {"'o', " + Q(c) + ", 'f', 'e', 'm', " + t});
    // created_at is 0 in all three rows and only updated_at varies. If the statement judged by
    // created_at, "kept-after-R" would be deleted and the test would fail.
    sql += Rows("friend_outgoing", "owner_pub, id, to_pub, to_epub, self_epub, message, status, created_at, updated_at",
                {"'o', " + Q(c) + ", 't', 'e', 's', 'm', 'pending', 0, " + t});
    sql += Rows("friend_receipts", "owner_pub, id, from_pub, from_epub, request_id, created_at",
                {"'o', " + Q(c) + ", 'f', 'e', 'r', " + t});
    sql += Rows("relay_events", "owner_pub, kind, created_at", {Q(c) + ", 'k', " + t});
    sql += Rows("message_envelope_conflicts", "scope, from_pub, message_id, incoming_hash, payload, detected_at",
                {"'dm', 'f', " + Q(c) + ", 'h', '{}', " + t});
    // As with friend_outgoing, the first detection is 0 and only last_detected_at varies, so a
    // conflict that is still being seen must survive however old its first sighting is.
    sql += Rows("mesh_catalog_conflicts",
                "node_id, seq, existing_hash, incoming_hash, source, detected_at, last_detected_at",
                {Q(c) + ", 1, 'a', 'b', 'self', 0, " + t});
  }
  // Either condition alone is enough for deletion. "gone-expired" was created 1 ms before now but
  // its expiry equals now; "gone-old" has a day left to live but was created exactly at R.
  // "kept-live" misses both cut-offs by 1 ms.
  sql += Rows("mesh_friend_controls",
              "owner_pub, kind, from_pub, message_id, envelope_id, content_hash, content, created_at, expires_at, "
              "received_at",
              {kOwner + ", 'friend_request', " + kFrom + ", 'gone-expired', " + Q(Hex("e1")) + ", " + Q(Hex("c")) +
                   ", '{}', " + Cut(kN - 1) + ", " + N + ", 0",
               kOwner + ", 'friend_request', " + kFrom + ", 'gone-old', " + Q(Hex("e2")) + ", " + Q(Hex("c")) +
                   ", '{}', " + R + ", " + Cut(kN + kDay) + ", 0",
               kOwner + ", 'friend_request', " + kFrom + ", 'kept-live', " + Q(Hex("e3")) + ", " + Q(Hex("c")) +
                   ", '{}', " + Cut(kR + 1) + ", " + Cut(kN + 1) + ", 0"});
  // Tombstones and mesh conflicts live 35 days whatever the retention.
  const std::pair<std::string, std::string> atP[] = {
      {"kept-two-days", Cut(kNow - 2 * kDay)}, {"gone-at-P", P}, {"kept-after-P", Cut(kP + 1)}};
  // "kept-two-days" is the case that tells the two cut-offs apart: with a retention of one day it
  // is already past R, so a statement given R in place of P would delete it.
  for (const auto& [c, t] : atP) {
    sql += Rows(
        "mesh_friend_control_ack_tombstones",
        "owner_pub, kind, from_pub, message_id, envelope_id, content_hash, acked_at",
        {kOwner + ", 'friend_request', " + kFrom + ", " + Q(c) + ", " + Q(Hex("e")) + ", " + Q(Hex("c")) + ", " + t});
    // first_seen_at is 0 in the conflict rows of this loop, so that last_seen_at alone decides
    // whether they stay.
    sql += Rows("mesh_friend_control_conflicts",
                "owner_pub, kind, from_pub, message_id, existing_envelope_id, existing_content_hash, "
                "incoming_envelope_id, incoming_content_hash, first_seen_at, last_seen_at",
                {kOwner + ", 'friend_request', " + kFrom + ", " + Q(c) + ", " + Q(Hex("e1")) + ", " + Q(Hex("c")) +
                 ", " + Q(Hex("e2")) + ", " + Q(Hex("c")) + ", 0, " + t});
    sql += Rows("mesh_ingress_outbox_conflicts",
                "envelope_id, existing_payload_hash, incoming_payload_hash, first_seen_at, last_seen_at",
                {Q(Hex(c)) + ", " + Q(Hex("p1")) + ", " + Q(Hex("p2")) + ", 0, " + t});
    sql += Rows("mesh_envelope_conflicts",
                "scope, envelope_id, target_type, target_node_id, existing_payload_hash, incoming_payload_hash, "
                "first_seen_at, last_seen_at",
                {"'destination', " + Q(Hex(c)) + ", 'dm', " + Q(Hex("node")) + ", " + Q(Hex("p1")) + ", " +
                 Q(Hex("p2")) + ", 0, " + t});
    sql += Rows("dm_ack_tombstones", "owner_pub, from_pub, message_id, acked_at", {"'o', 'f', " + Q(c) + ", " + t});
  }
  // Finished outbox rows go once both their end and their expiry are past;
  // a pending row never does.
  const std::string outbox =
      "envelope_id, payload_hash, wire_hash, target_type, payload, payload_bytes, status, next_attempt_at, "
      "created_at, expires_at, updated_at, delivered_at, terminal_at";
  // Builds one outbox row that has reached its end. delivered_at repeats the terminal time only
  // for the status "delivered" and is 0 for "dead-letter" and "expired". The label goes into
  // target_type as plain text, while envelope_id holds its digest, which keeps the rows distinct.
  auto finished = [&](std::string_view c, std::string_view status, int64_t terminal, int64_t expires) {
    const std::string delivered = status == "delivered" ? Cut(terminal) : "0";
    return Q(Hex(c)) + ", " + Q(Hex("p")) + ", " + Q(Hex("w")) + ", " + Q(c) + ", '', 0, " + Q(status) + ", 0, 1, " +
           Cut(expires) + ", 1, " + delivered + ", " + Cut(terminal);
  };
  // "kept-not-yet-expired" ended before P but expires 1 ms from now, and "kept-recent" has expired
  // but ended 1 ms after P, so each fails exactly one of the two conditions. The pending row has
  // terminal_at 0 and a past expiry, which would satisfy both; only its status can save it.
  sql += Rows("mesh_ingress_outbox", outbox,
              {
                  finished("gone-delivered", "delivered", kP, kN),
                  finished("gone-dead", "dead-letter", kP, kN),
                  finished("gone-expired", "expired", kP - 5, kN - 5),
                  finished("kept-not-yet-expired", "delivered", kP - 5, kN + 1),
                  finished("kept-recent", "delivered", kP + 1, kN),
                  Q(Hex("kept-pending")) + ", " + Q(Hex("p")) + ", " + Q(Hex("w")) +
                      ", 'kept-pending', '\\x01', 1, 'pending', 1, 1, " + Cut(kN - 5) + ", 1, 0, 0",
              });
  // An envelope goes once it is old and no receipt of it is left, counting
  // the receipts this pass removes.
  auto envelope = [&](std::string_view c, int64_t lastDurable) {
    // The payload hash is derived from the envelope's label in the same way as in receipt below,
    // so that a receipt and its envelope agree on both the id and the hash.
    return Q(Hex(c)) + ", " + Q(Hex(std::string("payload-") + std::string(c))) + ", 1, " + Cut(lastDurable);
  };
  // The first envelope is old enough at P but still has a receipt when the pass begins. It can go
  // only if the receipts are deleted before the envelopes, so this row pins the order of those two
  // statements.
  sql += Rows(
      "mesh_delivery_envelopes", "envelope_id, payload_hash, first_durable_at, last_durable_at",
      {envelope("gone-receipt-gone-this-pass", kP), envelope("kept-receipt-held", kP - 100),
       envelope("kept-receipt-recent", kP - 100), envelope("gone-no-receipt", kP), envelope("kept-recent", kP + 1)});
  // c labels the receipt itself and is stored in target_type; ofEnvelope is the label of the
  // envelope it belongs to.
  auto receipt = [&](std::string_view c, std::string_view ofEnvelope, int64_t durable, int64_t expires) {
    return Q(Hex(ofEnvelope)) + ", " + Q(Hex(std::string("payload-") + std::string(ofEnvelope))) + ", " + Q(c) + ", " +
           Q(Hex("node")) + ", " + Q(Hex("result")) + ", " + Cut(durable) + ", " + Cut(expires) + ", " +
           Q(Hex("node")) + ", " + kOwner + ", '{}'";
  };
  // A receipt goes only when it is both old and expired. "gone-r1" meets both limits exactly; r2
  // is old but expires 1 ms from now; r3 has expired but became durable 1 ms after P. The last two
  // therefore hold their envelopes, although those are 100 ms past P.
  sql += Rows("mesh_delivery_receipts",
              "envelope_id, payload_hash, target_type, target_node_id, result_hash, durable_at, expires_at, "
              "responder_node_id, responder_server_pub, receipt",
              {receipt("gone-r1", "gone-receipt-gone-this-pass", kP, kN),
               receipt("kept-r2-not-expired", "kept-receipt-held", kP - 5, kN + 1),
               receipt("kept-r3-recent", "kept-receipt-recent", kP + 1, kN - 1)});
  const std::string push =
      "owner_pub, dedupe_key, payload_hash, candidate, status, next_attempt_at, created_at, expires_at, updated_at, "
      "terminal_at";
  auto pushRow = [&](std::string_view c, std::string_view status, int64_t terminal) {
    return "'o', " + Q(c) + ", " + Q(Hex("p")) + ", '{}', " + Q(status) + ", 0, 0, 1, 0, " + Cut(terminal);
  };
  // Finished push rows are cut at the retention R, not at 35 days. The pending row has terminal_at
  // 0, which lies before any cut-off used here, so a statement that did not look at the status
  // would delete it.
  sql += Rows("push_notify_outbox", push,
              {pushRow("gone-delivered-at-R", "delivered", kR), pushRow("gone-dead-letter", "dead-letter", 1),
               pushRow("kept-after-R", "delivered", kR + 1), pushRow("kept-pending", "pending", 0)});
  // These tables are judged by the row's own expiry against the current time, so the retention
  // plays no part: a row expiring exactly now goes, one with a millisecond left stays.
  const std::pair<std::string, std::string> atN[] = {{"gone-at-N", N}, {"kept-after-N", Cut(kN + 1)}};
  for (const auto& [c, t] : atN) {
    sql += Rows("api_sessions", "token, pub, expires_at", {Q(c) + ", 'p', " + t});
    sql += Rows("challenges", "id, pub, code, req_sig, expires_at", {Q(c) + ", 'p', 'c', 's', " + t});
    sql += Rows("mesh_profile_documents",
                "profile_cid, owner_pub, encryption_pub, updated_at, document, document_bytes, stored_at, "
                "last_referenced_at, retain_until",
                {Q(Hex(c)) + ", " + kOwner + ", " + kFrom + ", 0, '\\x01', 1, 0, 0, " + t});
    sql += Rows("group_v2_ingress_results", "id, message_expires_at", {Q(c) + ", " + t});
    sql += Rows("group_v2_home_migration_preparations", "id, valid_until", {Q(c) + ", " + t});
  }
  return sql;
}

// Its presence makes the janitor treat Group V2 as available, which adds the two Group statements
// to the pass. It reports zero for each call, so it has no further effect on the results.
class NoGroupHome final : public GroupHomeRetentionStore {
 public:
  base::Result<ExpiryCounts> ExpirePendingHomeDeliveries(const Context&, int64_t, int) override {
    return ExpiryCounts{};
  }
  base::Result<int64_t> PurgeExpiredHomeLifecycle(const Context&, int64_t, int) override { return int64_t{0}; }
};

// Notes the cut-off and then fails, so one fake shows both which time the step was given and that
// its failure is logged without ending the pass.
class RecordingCatalog final : public CatalogChangeRetention {
 public:
  base::Status PurgeChangesBefore(const Context&, int64_t beforeMs) override {
    before.push_back(beforeMs);
    return base::Fail(base::Error("catalog offline"));
  }
  std::vector<int64_t> before;
};

// Keeps the time and limit of each call. The catalog step fails in the same pass, so a recorded
// call here also shows that the pass went on after that failure.
class RecordingPeers final : public PeerStateRetention {
 public:
  base::Status PurgeExpiredPeerState(const Context&, int64_t nowMs, int limit) override {
    calls.emplace_back(nowMs, limit);
    return base::Ok();
  }
  std::vector<std::pair<int64_t, int>> calls;
};

// Splits captured stderr into lines, leaving out empty ones and keeping a last line that has no
// newline. The first 20 characters of a longer line are cut off, so expected texts start after
// that prefix; a line of 20 characters or fewer is kept whole.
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
    // Stored before the pool is created, so that TearDown still drops the database when creating
    // the pool fails.
    db_ = *db;
    auto pool = base::pg::Pool::Create(db_.dsn);
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = *pool;
  }
  void TearDown() override {
    // The pool must be closed first, because PostgreSQL normally refuses to drop a database that
    // still has open sessions. The pool is null when SetUp stopped early.
    if (pool_) pool_->Close();
    if (!db_.name.empty()) {
      EXPECT_TRUE(testsupport::DropTestDatabase(db_));
    }
  }

  // A failed ASSERT in a helper returns from the helper only: the test is marked as failed but its
  // remaining steps still run.
  void Script(std::string_view sql) {
    auto conn = pool_->Acquire(ctx_);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto st = conn->ExecScript(ctx_, sql);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // The real schema and the Group V2 stand-ins.
  void Schema() {
    ASSERT_TRUE(db::EnsureSchemaWithOptions(pool_, false));
    Script(kGroupTables);
  }

  // The cases left in each table.
  std::map<std::string, std::set<std::string>> Left(const std::vector<std::string>& tables) {
    // A table with no rows left gets no entry at all, and OnlyKept behaves the same way, so the
    // two maps can be compared directly. Labels are held in a set, so rows sharing a label count
    // once. A query that fails is reported and its table is skipped.
    std::map<std::string, std::set<std::string>> out;
    for (const auto& t : tables) {
      auto rows = pool_->Query(ctx_, "SELECT " + LabelColumns().at(t) + " FROM " + t);
      EXPECT_TRUE(rows) << rows.error().Text();
      if (!rows) continue;
      for (int i = 0; i < rows->Size(); ++i) {
        std::string label((*rows)[i].Text(0));
        if (auto it = HexLabels().find(label); it != HexLabels().end()) label = it->second;
        out[t].insert(label);
      }
    }
    return out;
  }

  // Every row whose case starts with "kept", and none other.
  static std::map<std::string, std::set<std::string>> OnlyKept(const std::map<std::string, std::set<std::string>>& m) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [t, ids] : m) {
      for (const auto& id : ids) {
        // True only when the label begins with "kept"; a label with that word further on does not
        // count.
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

// Only the names are used, so the zero cut-offs have no effect; no statement is run here. Passing
// true includes the two Group tables.
std::vector<std::string> AllTables() {
  std::vector<std::string> out;
  for (const auto& st : RetentionCleanupStatements(0, 0, 0, true)) out.push_back(st.name);
  return out;
}

TEST_F(RetentionJanitorPgTest, PassDeletesExactlyWhatIsPastItsCutoff) {
  Schema();
  Script(EdgeRows());
  // Both halves of the test are measured against this snapshot, so it has to be taken before the
  // first pass.
  const auto before = Left(AllTables());

  // Without Group V2 stores the two Group tables are left alone.
  auto catalog = std::make_shared<RecordingCatalog>();
  auto peers = std::make_shared<RecordingPeers>();
  RetentionJanitor plain(pool_, 24h, {catalog, peers, nullptr, nullptr, nullptr}, clock_);
  ::testing::internal::CaptureStderr();
  plain.RunOnceContext(ctx_, kNow);
  EXPECT_EQ(LogLines(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"QelServer retention cleanup failed for mesh catalog changes: catalog offline"});
  // One call with the 35-day cut-off: catalog changes do not follow the configured retention of
  // one day.
  EXPECT_EQ(catalog->before, std::vector<int64_t>{kP});
  EXPECT_EQ((peers->calls), (std::vector<std::pair<int64_t, int>>{{kNow, 1000}}));

  auto after = Left(AllTables());
  auto want = OnlyKept(before);
  // Without Group stores the "gone" rows of these two tables must survive as well, so the full
  // snapshot replaces the filtered one.
  for (auto t : {"group_v2_ingress_results", "group_v2_home_migration_preparations"}) want[t] = before.at(t);
  EXPECT_EQ(after, want);

  // With them, the pass runs all 22 statements.
  RetentionJanitor group(pool_, 24h, {nullptr, nullptr, std::make_shared<NoGroupHome>(), nullptr, nullptr}, clock_);
  // This pass works on what the first one left behind. Outside the Group tables nothing more is
  // past its cut-off, so only the two Group tables change and the result is exactly the "kept"
  // rows.
  group.RunOnceContext(ctx_, kNow);
  EXPECT_EQ(Left(AllTables()), OnlyKept(before));
}

TEST_F(RetentionJanitorPgTest, RetentionOutsideItsRangeCutsAtThirtyDays) {
  Schema();
  // The first three values are out of range (zero, negative, 31 days) and must all act as 30 days.
  // The fourth is a valid single day, which shows that a value within the range is used as given.
  for (auto retention : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-24h),
                         std::chrono::nanoseconds(24h * 31), std::chrono::nanoseconds(24h)}) {
    // The table is emptied on each round because some rows survive the round before.
    Script("DELETE FROM relay_events; " +
           Rows("relay_events", "owner_pub, kind, created_at",
                {"'month', 'k', " + Cut(kNow - 30 * kDay), "'month-less-1ms', 'k', " + Cut(kNow - 30 * kDay + 1),
                 "'day', 'k', " + Cut(kNow - kDay), "'day-less-1ms', 'k', " + Cut(kNow - kDay + 1)}));
    RetentionJanitor j(pool_, retention, {}, clock_);
    j.RunOnceContext(ctx_, kNow);
    auto left = Left({"relay_events"})["relay_events"];
    if (retention == std::chrono::nanoseconds(24h)) {
      // With one day the cut-off is kNow - kDay, so "day" goes for being equal to it, and both
      // month rows are far older. With 30 days only "month" reaches the cut-off, and the other
      // three stay.
      EXPECT_EQ(left, (std::set<std::string>{"day-less-1ms"}));
    } else {
      EXPECT_EQ(left, (std::set<std::string>{"month-less-1ms", "day", "day-less-1ms"})) << retention.count();
    }
  }
}

TEST_F(RetentionJanitorPgTest, FailedStatementIsLoggedAndThePassGoesOn) {
  Schema();
  Script(EdgeRows());
  // Renamed away, so that what builds on the table stays.
  Script("ALTER TABLE friend_incoming RENAME TO friend_incoming_away");
  std::vector<std::string> tables = AllTables();
  // The table can no longer be read under this name, so Left would report a failure for it. The
  // renamed copy is not checked.
  std::erase(tables, "friend_incoming");
  const auto before = Left(tables);

  RetentionJanitor j(pool_, 24h, {}, clock_);
  ::testing::internal::CaptureStderr();
  j.RunOnceContext(ctx_, kNow);
  EXPECT_EQ(LogLines(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"QelServer retention cleanup failed for friend_incoming: ERROR: relation "
                                     "\"friend_incoming\" does not exist (SQLSTATE 42P01)"});
  // The other tables must look just as after an undisturbed pass. That holds because the
  // statements share no transaction; in PostgreSQL one error would otherwise make the following
  // statements of that transaction fail too. This janitor has no Group stores, so the Group tables
  // stay full.
  auto want = OnlyKept(before);
  for (auto t : {"group_v2_ingress_results", "group_v2_home_migration_preparations"}) want[t] = before.at(t);
  EXPECT_EQ(Left(tables), want);
}

TEST_F(RetentionJanitorPgTest, StatementsFitTheRealSchema) {
  ASSERT_TRUE(db::EnsureSchemaWithOptions(pool_, false));
  // The tombstone labelled "kept" is dated 1 ms before R: it is past the retention but must stay,
  // since only the 35-day cut-off applies to it.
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
  j.RunOnceContext(ctx_, kNow);
  auto lines = LogLines(::testing::internal::GetCapturedStderr());

  // One line for each table this schema does not have yet, none otherwise.
  std::vector<std::string> want;
  for (const auto& st : RetentionCleanupStatements(0, 0, 0, false)) {
    // to_regclass gives NULL for an unknown table instead of raising an error, so a missing table
    // can be asked about without failing the query. Each one missing adds the line its statement
    // is expected to log, in statement order.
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
    // The aggregate joins all remaining labels, so equality with "kept" means exactly one row is
    // left: a surviving "gone" row would add its name to the text.
    EXPECT_EQ((*rows)[0].Text(0), "kept") << table;
  }
}

TEST_F(RetentionJanitorPgTest, StartsAPassAtOnceAndCloseAbortsTheRunningStatement) {
  Schema();
  // The open transaction holds the table lock until the rollback at the end, so the janitor's
  // DELETE on dm_messages cannot finish by itself. The test needs three connections at once: this
  // one, the janitor's, and the one that watches.
  auto lock = pool_->Begin(ctx_);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->Exec(ctx_, "LOCK TABLE dm_messages IN ACCESS EXCLUSIVE MODE"));

  // True while exactly one session of this database waits for a lock with that DELETE. The
  // database filter keeps out other databases on the same server, and the watching query does not
  // match itself because its text begins with SELECT.
  auto blocked = [&] {
    auto rows = pool_->Query(ctx_,
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND wait_event_type = 'Lock' AND query LIKE 'DELETE FROM dm_messages%'");
    return rows && (*rows)[0].Int(0) == 1;
  };
  ::testing::internal::CaptureStderr();
  auto j = RetentionJanitor::NewRetentionJanitor(pool_, 24h, {}, clock_);
  ASSERT_NE(j, nullptr);
  // Waiting here makes sure Close meets a statement that is really running; without it, Close
  // could come before the DELETE was sent and prove nothing about aborting.
  ASSERT_TRUE(WaitUntil(blocked));

  // The lock is still held, so success within the 60 seconds can only come from aborting the
  // statement. If it were not aborted, Close would return the context's error once the time ran
  // out.
  auto st = j->Close(Context::Background().WithTimeout(60s));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(j->Done());
  // Polled rather than checked once, since the server may take a moment to end the cancelled
  // statement after the client has stopped waiting.
  EXPECT_TRUE(WaitUntil([&] { return !blocked(); }));
  // Nothing is logged while shutting down.
  EXPECT_EQ(LogLines(::testing::internal::GetCapturedStderr()), std::vector<std::string>{});
  ASSERT_TRUE(lock->Rollback());
}

// The DHT step: repeated while batches come back full, and a failure logged
// while the pass goes on.
class ScriptedDHTRetention final : public DHTRecordRetention {
 public:
  // Each call takes the next scripted answer from the front: a number is returned as the count of
  // rows handled, an empty optional becomes the error "boom", and an exhausted script gives 0. The
  // arguments are recorded before the answer is chosen, so failing calls are seen too.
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
  Schema();
  auto dht = std::make_shared<ScriptedDHTRetention>();
  dht->answers = {500, 500, 7};
  RetentionJanitorStores stores;
  stores.dht = dht;
  RetentionJanitor j(pool_, 24h, stores, clock_);
  ::testing::internal::CaptureStderr();
  j.RunOnceContext(ctx_, kNow);
  EXPECT_TRUE(LogLines(::testing::internal::GetCapturedStderr()).empty());
  // Two full batches of 500 each lead to another call, and the 7, being less than the limit, ends
  // the step after the third. The time stays kNow throughout, so the cut-off does not move between
  // batches.
  EXPECT_EQ(dht->seen, (std::vector<std::pair<int64_t, int>>{{kNow, 500}, {kNow, 500}, {kNow, 500}}));

  // The first batch is full, so a second call follows and fails. The rows already handled do not
  // hide the error: the step stops there with a single log line.
  dht->answers = {500, std::nullopt};
  ::testing::internal::CaptureStderr();
  j.RunOnceContext(ctx_, kNow);
  EXPECT_EQ(LogLines(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"QelServer retention cleanup failed for mesh DHT records: boom"});
}

}  // namespace
}  // namespace qel::core
