/*
 * Runs the schema step against PostgreSQL databases and compares what it leaves behind (tables,
 * ledger rows, constraints, indexes, converted data) with what the statement lists call for. Most
 * tests take a FreshDatabase, bring it into an earlier state with plain SQL, call
 * EnsureSchemaWithOptions and read the catalog and the ledger back; several start a second time to
 * show that a repeat changes nothing. Expected tables and checksums are mostly computed from
 * SchemaStatements and AdditionalSchemaSteps by the helpers at the top, while some checksums,
 * versions and counts are literals that fail when the lists change. The CoreSchema tests share one
 * database instead and keep apart by a run number in their names.
 */
#include "qel/db/migrate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "support/db/fresh_database.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/pg_fixture.hpp"

namespace qel::db {
namespace {

namespace pg = base::pg;
using base::Context;
using testing::HasSubstr;
using testing::StartsWith;

using testsupport::FreshDatabase;

// Reads the system clock, not a steady one, because the result is compared with the appliedAt
// times of ledger rows, which are Unix milliseconds.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every table that a statement of the list creates.
std::set<std::string> CreatedTables(const Statements& list) {
  // Matched as exact text, trailing space included: a statement that spells it in another case or
  // spacing, or leaves out IF NOT EXISTS, adds no table to the result.
  constexpr std::string_view create = "CREATE TABLE IF NOT EXISTS ";
  std::set<std::string> out;
  for (const auto& s : list) {
    // One statement may hold several CREATE TABLEs, so the search goes on behind each hit until
    // none is left.
    for (size_t at = s.find(create); at != std::string::npos; at = s.find(create, at + 1)) {
      // The name ends at the first character that is neither alphanumeric nor an underscore:
      // "CREATE TABLE IF NOT EXISTS probe_1 (x INT)" gives "probe_1". A quoted name would give an
      // empty string.
      size_t end = at + create.size();
      while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) ++end;
      out.insert(s.substr(at + create.size(), end - at - create.size()));
    }
  }
  return out;
}

// Every "{t}" of s replaced by t.
std::string WithTable(std::string s, const std::string& t) {
  // The search resumes behind the inserted text, so a t that itself contained "{t}" is not
  // expanded again and the loop ends. With t = "fc_1", "{t}_kind_check" becomes "fc_1_kind_check";
  // 3 is the length of the placeholder.
  for (size_t at = s.find("{t}"); at != std::string::npos; at = s.find("{t}", at + t.size())) s.replace(at, 3, t);
  return s;
}

// The rows a start records: the core row and one per later step (the
// same steps with Group V2 on or off).
size_t LedgerRows() { return AdditionalSchemaSteps(false).size() + 1; }

// Taken with Group V2 off whatever the start under test was given, since the recorded checksum has
// to be the same for both settings.
std::string CurrentChecksum() {
  return SchemaStatementsChecksum(SchemaStatementsForOptions(SchemaStatements(), false));
}

// Every table the schema creates: the list, the steps after it, the ledger.
std::set<std::string> AllTables(const Statements& list, bool groupV2Enabled) {
  // Only the steps are filtered by groupV2Enabled here; the caller has to pass a list already
  // filtered the same way, or the result mixes the two settings.
  std::set<std::string> out = CreatedTables(list);
  for (const auto& step : AdditionalSchemaSteps(groupV2Enabled)) out.merge(CreatedTables(step.statements));
  // Added by hand because the ledger table is made by its own SQL and stands in neither the list
  // nor the steps.
  out.insert("qelserver_schema_migrations");
  return out;
}

// The first start must create exactly the expected tables and one ledger row per component; the
// second must succeed over the existing tables and leave the ledger rows untouched.
TEST(EnsureSchema, EmptyDatabaseThenSecondStart) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  // Together with `after`, brackets the start, so the core row's time can be checked without
  // knowing it exactly.
  const int64_t before = NowMs();
  auto st = EnsureSchemaWithOptions(db.pool(), false);
  ASSERT_TRUE(st) << st.error().Text();
  const int64_t after = NowMs();

  // The core row, unchanged, and each step's own row.
  const std::vector<SchemaStep> steps = AdditionalSchemaSteps(false);
  auto ledger = db.Ledger();
  // Fatal on a mismatch, because the checks below index the ledger. They also rely on Ledger()
  // returning the core row first.
  ASSERT_EQ(ledger.size(), LedgerRows());
  EXPECT_EQ(ledger[0].component, "core");
  EXPECT_EQ(ledger[0].version, 13);
  EXPECT_EQ(ledger[0].name, "group_inbox_expiry_lookup");
  EXPECT_EQ(ledger[0].checksum, CurrentChecksum());
  EXPECT_GE(ledger[0].appliedAt, before);
  // One millisecond of slack: NowMs cuts off fractions, so a time of 1000.6 reads as 1000 here but
  // would be 1001 if it was rounded when recorded.
  EXPECT_LE(ledger[0].appliedAt, after + 1);
  for (const SchemaStep& step : steps) {
    SCOPED_TRACE(step.component);
    // Looking up by component alone is enough here, because a database that started empty holds
    // one row per component.
    auto row = std::find_if(ledger.begin(), ledger.end(), [&](const auto& r) { return r.component == step.component; });
    ASSERT_NE(row, ledger.end());
    EXPECT_EQ(row->version, step.version);
    EXPECT_EQ(row->name, step.name);
    // A step that sets checksumStatements is recorded under that list's checksum, not under that
    // of the statements it runs.
    EXPECT_EQ(row->checksum,
              SchemaStatementsChecksum(step.checksumStatements ? *step.checksumStatements : step.statements));
    // Group V2 only: with it off the row is recorded over no statements.
    if (step.component.starts_with("group_v2_")) {
      EXPECT_TRUE(step.statements.empty());
    }
  }

  std::set<std::string> want = AllTables(SchemaStatementsForOptions(SchemaStatements(), false), false);
  // Set equality fails on a surplus table as well as on a missing one.
  EXPECT_EQ(db.Tables(), want);
  EXPECT_TRUE(db.SchemaLockFree());

  // A second start applies everything again and records nothing new.
  st = EnsureSchemaWithOptions(db.pool(), false);
  ASSERT_TRUE(st) << st.error().Text();
  auto again = db.Ledger();
  ASSERT_EQ(again.size(), LedgerRows());
  // An unchanged time shows that the row was left alone; a row deleted and written again would
  // carry a later one.
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].appliedAt, ledger[i].appliedAt) << i;
  EXPECT_EQ(db.Tables(), want);
}

// Switching Group V2 on adds its tables but must neither add ledger rows nor alter a checksum,
// since a changed checksum at the same version would make the guard refuse the next start.
TEST(EnsureSchema, GroupV2OffThenOnKeepsChecksum) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), false));
  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), true));
  auto ledger = db.Ledger();
  ASSERT_EQ(ledger.size(), LedgerRows());
  EXPECT_EQ(ledger[0].checksum, CurrentChecksum());
  // Nor do the Group V2 only and storage bounds steps' checksums.
  for (const SchemaStep& step : AdditionalSchemaSteps(true)) {
    auto row = std::find_if(ledger.begin(), ledger.end(), [&](const auto& r) { return r.component == step.component; });
    ASSERT_NE(row, ledger.end()) << step.component;
    if (step.component.starts_with("group_v2_")) {
      // The step has now run its Group V2 statements, yet its row still carries the checksum of an
      // empty list, as recorded by the first start.
      EXPECT_EQ(row->checksum, SchemaStatementsChecksum({})) << step.component;
    } else if (step.checksumStatements) {
      // Reached by steps that fix their own checksum list. A step with neither the prefix nor such
      // a list is checked only for having a row.
      EXPECT_EQ(row->checksum, SchemaStatementsChecksum(*step.checksumStatements)) << step.component;
    }
  }
  std::set<std::string> want = AllTables(SchemaStatements(), true);
  EXPECT_EQ(db.Tables(), want);
  // And off again: Group V2 tables stay untouched.
  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), false));
  EXPECT_EQ(db.Tables(), want);
}

// Plants one ledger row before the start and checks whether the guard lets the start go on. The
// guard works per component, so each case varies component, version or checksum.
TEST(EnsureSchema, LedgerGuard) {
  // As long as the recorded checksums (64 characters) but not the checksum of any list here.
  const std::string other(64, '0');
  struct Case {
    const char* name;
    std::string component;
    int64_t version;
    std::string checksum;  // empty: the current one
    std::string error;     // empty: accepted
  };
  // A higher version of a known component is refused even under the current checksum, and an equal
  // version only under a different one. A lower version is accepted with any checksum, because it
  // belongs to an older list, and so is a row whose component this server has no step for.
  const Case cases[] = {
      {"newer version", "core", 14, "", "database schema version 14 is newer than this QelServer supports (13)"},
      {"other checksum", "core", 13, other, "database schema version 13 checksum does not match this QelServer binary"},
      {"older version", "core", 12, other, ""},
      {"other component", "mesh", 99, other, ""},
      {"newer mailbox usage step", "mailbox_usage", 7, other,
       "database schema version 7 is newer than this QelServer supports (6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDatabase db;
    ASSERT_TRUE(db.pool());
    db.Exec(SchemaMigrationLedgerSQL());
    // The values go in by column position: component, version, name, checksum, time applied. The
    // name 'earlier' later tells this row from those the start writes.
    db.Exec(fmt::format("INSERT INTO qelserver_schema_migrations VALUES ('{}', {}, 'earlier', '{}', 1)", c.component,
                        c.version, c.checksum.empty() ? CurrentChecksum() : c.checksum));
    auto st = EnsureSchemaWithOptions(db.pool(), true);
    // Checked before the outcome is looked at, so it holds for refused and accepted starts alike.
    EXPECT_TRUE(db.SchemaLockFree());
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), StartsWith("validate schema migration ledger"));
      EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
      // SQLSTATE 55000 is PostgreSQL's "object not in prerequisite state".
      EXPECT_EQ(pg::SqlState(st.error()), "55000");
      // In the mailbox usage case the core statements have already run when that step's guard
      // refuses, so this also shows that they are rolled back. The ledger table remains only
      // because the test made it beforehand.
      EXPECT_EQ(db.Tables(), std::set<std::string>{"qelserver_schema_migrations"});
      ASSERT_EQ(db.Ledger().size(), 1u);
      EXPECT_EQ(db.Ledger()[0].name, "earlier");
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    auto ledger = db.Ledger();
    // One more than a fresh start records: the planted row stays beside the new ones.
    ASSERT_EQ(ledger.size(), LedgerRows() + 1);
    // Component alone would not do here: in the "older version" case the ledger holds both
    // ("core", 12) and ("core", 13).
    const auto& ours = *std::find_if(ledger.begin(), ledger.end(),
                                     [](const auto& r) { return r.component == "core" && r.version == 13; });
    EXPECT_EQ(ours.component, "core");
    EXPECT_EQ(ours.version, 13);
    EXPECT_EQ(ours.checksum, CurrentChecksum());
    EXPECT_TRUE(db.Tables().contains("relay_events"));
  }
}

// Calls the single attempt directly with a made-up list, so that the failing position is known,
// and passes no steps, which leaves one ledger row to expect.
TEST(ApplySchemaMigration, FailingStatementRollsBackEverything) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  auto conn = db.pool()->Acquire(Context::Background());
  ASSERT_TRUE(conn) << conn.error().Text();

  Statements list;
  for (int i = 1; i <= 145; ++i) {
    // Item 100, counted from 1, fails with 99 tables already created in the same transaction;
    // items 101 to 145 must not be reached.
    list.push_back(i == 100 ? "SELECT 1 / 0" : fmt::format("CREATE TABLE IF NOT EXISTS probe_{} (x INT)", i));
  }
  // The first list only feeds the checksum and the second is what runs, so the two may differ as
  // they do here.
  auto st = ApplyCurrentSchemaMigration(Context::Background(), &*conn, {"SELECT 1"}, list);
  ASSERT_FALSE(st);
  // The message counts from 1 and names the size of the applied list, not that of the checksum
  // list.
  EXPECT_THAT(st.error().Text(), StartsWith("apply schema statement 100/145: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("division by zero"));
  // SQLSTATE 22012, division by zero: the server's own code survives the text put in front of the
  // message.
  EXPECT_EQ(pg::SqlState(st.error()), "22012");
  EXPECT_TRUE(db.Tables().empty());  // ledger table included

  // The connection is usable again, and a good list records its checksum.
  list[99] = "SELECT 1";
  // Reuses the same connection on purpose: had the failed attempt left its transaction open,
  // PostgreSQL would reject every statement sent now.
  st = ApplyCurrentSchemaMigration(Context::Background(), &*conn, {"SELECT 1"}, list);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(db.Tables().size(), 145u);  // 144 probes and the ledger
  ASSERT_EQ(db.Ledger().size(), 1u);
  // The checksum of the one-item list {"SELECT 1"}, written out instead of computed. A change to
  // the way checksums are made fails here, and such a change would also make the rows in existing
  // databases stop matching.
  EXPECT_EQ(db.Ledger()[0].checksum, "60e5e70c8f5606e83b77a9737847a2a95197e97259474c618b783c0dfcaced8b");
}

// Both entry points answer a null pointer with an error Status instead of using it; the texts
// differ because one is given a connection and the other a pool.
TEST(ApplySchemaMigration, MissingConnectionOrPool) {
  auto st = ApplyCurrentSchemaMigration(Context::Background(), nullptr, {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "schema connection is not initialized");
  st = EnsureSchemaWithOptions(nullptr, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "db not initialized");
}

// Two starts race for the schema lock. The one that waits must then find the other's work in place
// and succeed too, instead of failing on tables or ledger rows that exist already.
TEST(EnsureSchema, ConcurrentStartsOnEmptyDatabase) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  // A pool of its own, so the two starts share no connections, as with two server processes.
  auto other = db.NewPool();
  ASSERT_TRUE(other);
  // Holds both threads until each has arrived, which makes the two starts overlap instead of
  // running one after the other.
  std::latch start(2);
  // Each thread writes only its own element and the main thread reads them after both joins, so no
  // lock is needed.
  base::Status results[2];
  std::thread a([&] {
    start.arrive_and_wait();
    results[0] = EnsureSchemaWithOptions(db.pool(), true);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    results[1] = EnsureSchemaWithOptions(other, true);
  });
  a.join();
  b.join();
  other->Close();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Text();
  // Still one row per component, although two starts went through the same list.
  EXPECT_EQ(db.Ledger().size(), LedgerRows());
}

// A database at version 1 of the mailbox usage step (without its admission
// and send functions and its settlement, its slot pick planned at every
// call) gets the current version beside it; the counters stay as they were.
TEST(EnsureSchema, MailboxUsageStepUpgradesFromVersionOne) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  // Builds the current schema first; the statements below then take the mailbox usage step back to
  // its version 1 shape.
  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), false));
  // With its row for version 6 left in place, the ledger would not look like that of a version 1
  // database.
  db.Exec("DELETE FROM qelserver_schema_migrations WHERE component = 'mailbox_usage'");
  db.Exec("DROP FUNCTION mailbox_usage_admit");
  db.Exec("DROP FUNCTION mailbox_usage_send_dm");
  db.Exec("DROP FUNCTION mailbox_usage_store_dm");
  // The trigger has to go before its function, since PostgreSQL refuses to drop a function that a
  // trigger still uses.
  db.Exec("DROP TRIGGER mailbox_usage_settle ON mailbox_usage_slots");
  db.Exec("DROP FUNCTION mailbox_usage_settle");
  // Removes the settings attached to the function, plan_cache_mode among them; the third count
  // below shows that the start puts it back.
  db.Exec("ALTER FUNCTION mailbox_usage_pick_slot RESET ALL");
  // Any checksum will do here, because the guard does not compare that of an older version.
  db.Exec(
      fmt::format("INSERT INTO qelserver_schema_migrations VALUES ('mailbox_usage', 1, 'mailbox_usage_counters', "
                  "'{}', 1)",
                  std::string(64, '1')));
  // No stored message stands behind this counter, so a step that rebuilt the counters from the
  // rows would lose or change it. Finding 7 and 70 again at the end shows that they were kept.
  db.Exec("INSERT INTO mailbox_usage (scope, principal, entries, bytes) VALUES ('owner', 'kept', 7, 70)");

  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), false));
  std::vector<int64_t> versions;
  for (const auto& row : db.Ledger()) {
    if (row.component == "mailbox_usage") versions.push_back(row.version);
  }
  // The old row stays as history beside the new one. Versions 2 to 5 do not appear, because the
  // start goes straight to the current version.
  EXPECT_EQ(versions, (std::vector<int64_t>{1, 6}));
  // One row of four counts from the catalog: send functions whose body returns 'slow', settlement
  // triggers, functions with a forced generic plan, and store functions that mention QM001 and do
  // not return 'slow'. proconfig holds a function's settings as "name=value" texts, hence the ANY.
  auto added = db.pool()->Query(Context::Background(),
                                "SELECT (SELECT count(*) FROM pg_proc WHERE proname = 'mailbox_usage_send_dm'"
                                " AND prosrc LIKE '%RETURN ''slow''%'),"
                                " (SELECT count(*) FROM pg_trigger WHERE tgname = 'mailbox_usage_settle'),"
                                " (SELECT count(*) FROM pg_proc WHERE proname IN ('mailbox_usage_send_dm',"
                                " 'mailbox_usage_store_dm', 'mailbox_usage_pick_slot')"
                                " AND 'plan_cache_mode=force_generic_plan' = ANY (proconfig)),"
                                " (SELECT count(*) FROM pg_proc WHERE proname = 'mailbox_usage_store_dm'"
                                " AND prosrc LIKE '%QM001%' AND prosrc NOT LIKE '%RETURN ''slow''%')");
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ((*added)[0].Int(0), 1);  // as servers of version 5 call it
  EXPECT_EQ((*added)[0].Int(1), 1);
  // The send, store and slot pick functions each carry the setting once.
  EXPECT_EQ((*added)[0].Int(2), 3);
  EXPECT_EQ((*added)[0].Int(3), 1);  // a message not stored is an error
  // Calls the recreated function instead of only finding it in the catalog; the two arrays name
  // the scope and principal of the counter planted above.
  auto rows = db.pool()->Query(Context::Background(),
                               "SELECT entries, bytes FROM mailbox_usage_admit(0, 0, 1, 1, NULL, ARRAY['owner'], "
                               "ARRAY['kept'])");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Size(), 1);
  EXPECT_EQ((*rows)[0].Int(0), 7);
  EXPECT_EQ((*rows)[0].Int(1), 70);
}

// Rows written by older versions are brought into the current form at the
// next start: missing size columns filled, copied content and previews gone.
TEST(EnsureSchema, DataStatementsUpgradeOlderRows) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  // Tables as older versions made them.
  db.Exec(R"(CREATE TABLE dm_messages (id TEXT PRIMARY KEY, owner_pub TEXT NOT NULL, from_pub TEXT NOT NULL,
             to_pub TEXT NOT NULL, payload JSONB NOT NULL, created_at BIGINT NOT NULL))");
  db.Exec(R"(INSERT INTO dm_messages VALUES ('d1', 'R', 'S', 'R',
             '{"ciphertext":"c","messageId":"m","pushPreview":{"senderLabel":"x"},"encryptedPreview":{"version":1}}', 5),
             ('d2', 'R', 'S', 'R', '{"ciphertext":"é"}', 6))");
  db.Exec(R"(CREATE TABLE friend_incoming (owner_pub TEXT NOT NULL, id TEXT NOT NULL, from_pub TEXT NOT NULL,
             from_epub TEXT NOT NULL, message TEXT NOT NULL, created_at BIGINT NOT NULL, PRIMARY KEY (owner_pub, id)))");
  db.Exec("INSERT INTO friend_incoming VALUES ('o', 'id1', 'from', 'epub', 'héllo', 1)");
  // The first start converts the two tables made above and creates the others. The rows below can
  // only be inserted after it, so the second start converts them; the data statements therefore
  // have to run at every start, not just once.
  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), false));

  // The dm and dm_message rows carry copies of content that must go, while the friend_request row
  // has an "item" that must stay, so the cleanup has to look at the kind.
  db.Exec(R"(INSERT INTO relay_events (owner_pub, kind, data, created_at) VALUES
             ('o', 'dm', '{"id":"d1","item":{"x":1},"payload":{"y":2}}', 1),
             ('o', 'dm_message', '{"id":"d2","payload":"p"}', 2),
             ('o', 'friend_request', '{"item":1}', 3))");
  db.Exec(R"(INSERT INTO message_envelope_conflicts (scope, from_pub, message_id, incoming_hash, payload, detected_at)
             VALUES ('dm', 'S', 'm', 'h', '{"ciphertext":"c"}', 1))");
  // The hash planted here does not belong to the candidate, and the candidate holds a preview; the
  // start has to remove the one and recompute the other.
  db.Exec(R"(INSERT INTO push_notify_outbox (owner_pub, dedupe_key, payload_hash, candidate, status, next_attempt_at,
             created_at, expires_at, updated_at) VALUES ('o', 'k', repeat('a', 64),
             '{"ownerPub":"o","dedupeKey":"k","preview":{"messagePreview":"secret"}}', 'pending', 0, 1, 2, 1))");
  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), false));

  auto q = [&](const std::string& sql) { return db.Rows(sql); };
  using V = std::vector<std::vector<std::string>>;
  // JSONB orders keys by length first, so "messageId" (9) is printed before "ciphertext" (10). The
  // size counts bytes of that printed text, in which "é" takes two. message_id stays empty
  // although the payload of d1 has one: the start does not fill it in.
  EXPECT_EQ(q("SELECT id, payload::TEXT, payload_bytes = octet_length(payload::TEXT), message_id, envelope_hash "
              "FROM dm_messages ORDER BY id"),
            (V{{"d1", R"({"messageId": "m", "ciphertext": "c"})", "t", "", ""},
               {"d2", R"({"ciphertext": "é"})", "t", "", ""}}));
  // The size covers id, sender, key and message together, in bytes: 3 + 4 + 4 + 6 = 17 in UTF-8,
  // where counting characters would give 16.
  EXPECT_EQ(q("SELECT payload_bytes FROM friend_incoming"),
            (V{{std::to_string(std::string("id1fromepubhéllo").size())}}));
  EXPECT_EQ(q("SELECT kind, data::TEXT FROM relay_events ORDER BY seq"),
            (V{{"dm", R"({"id": "d1"})"}, {"dm_message", R"({"id": "d2"})"}, {"friend_request", R"({"item": 1})"}}));
  // The row remains as a record of the conflict, but its copied payload is reduced to an empty
  // object.
  EXPECT_EQ(q("SELECT payload::TEXT FROM message_envelope_conflicts"), (V{{"{}"}}));
  auto push = q("SELECT candidate::TEXT, payload_hash FROM push_notify_outbox");
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0][0], R"({"ownerPub": "o", "dedupeKey": "k"})");
  // The hash has to be that of the candidate as PostgreSQL prints it after the preview is gone,
  // with its key order and spacing, so it is computed here from the text just read.
  const base::Sha256Digest digest = base::Sha256(push[0][0]);
  EXPECT_EQ(push[0][1], base::HexEncode(std::span<const uint8_t>(digest.data(), digest.size())));

  // The mailbox usage counters were filled from the rows already stored.
  const std::string rBytes = q("SELECT sum(bytes) FROM mailbox_usage_rows WHERE owner_pub = 'R'")[0][0];
  // The expected bytes come from the per-row table, so this checks that the counter agrees with
  // its rows, not what a single row is charged.
  EXPECT_EQ(q("SELECT entries, bytes FROM mailbox_usage WHERE scope = 'owner' AND principal = 'R'"),
            (V{{"2", rBytes}}));
  EXPECT_EQ(q("SELECT entries FROM mailbox_usage WHERE scope = 'sender' AND principal = 'from'"), (V{{"1"}}));
  // Three rows are stored: messages d1 and d2 and one friend request. A sum of 3 after two starts
  // shows that the second did not count them again, and a maximum of 1 that no slot row holds more
  // than one of them.
  EXPECT_EQ(q("SELECT sum(entries), sum(bytes) = (SELECT sum(bytes) FROM mailbox_usage_rows), max(entries) "
              "FROM mailbox_usage_slots"),
            (V{{"3", "t", "1"}}));
}

// Mesh tables as earlier layouts made them: no wire hash or quota scope on
// the outbox, its old primary key and attempt limit; envelopes keyed with
// their payload hash, receipts without expiry, conflicts keyed per target;
// DHT tables without lease state.
constexpr std::string_view kOlderMeshTables = R"(
CREATE TABLE mesh_ingress_outbox (
  envelope_id TEXT NOT NULL, payload_hash TEXT NOT NULL, target_type TEXT NOT NULL,
  target_node_id TEXT NOT NULL DEFAULT '', payload BYTEA NOT NULL, payload_bytes BIGINT NOT NULL,
  status TEXT NOT NULL, attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  max_attempts INTEGER NOT NULL DEFAULT 8, next_attempt_at BIGINT NOT NULL,
  lease_owner TEXT NOT NULL DEFAULT '', lease_generation BIGINT NOT NULL DEFAULT 0,
  lease_until BIGINT NOT NULL DEFAULT 0, last_error_code TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, updated_at BIGINT NOT NULL,
  delivered_at BIGINT NOT NULL DEFAULT 0, terminal_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (envelope_id, target_type, target_node_id));
INSERT INTO mesh_ingress_outbox (envelope_id, payload_hash, target_type, payload, payload_bytes, status,
  attempt_count, next_attempt_at, created_at, expires_at, updated_at, delivered_at, terminal_at) VALUES
  (repeat('a', 64), repeat('c', 64), 'dm', 'hello', 5, 'pending', 3, 10, 1, 100, 1, 0, 0),
  (repeat('b', 64), repeat('d', 64), 'dm', '', 0, 'delivered', 1, 0, 1, 100, 2, 2, 2);
CREATE TABLE mesh_delivery_envelopes (
  envelope_id TEXT NOT NULL, payload_hash TEXT NOT NULL, first_durable_at BIGINT NOT NULL,
  last_durable_at BIGINT NOT NULL, PRIMARY KEY (envelope_id, payload_hash));
CREATE TABLE mesh_delivery_receipts (
  envelope_id TEXT NOT NULL, payload_hash TEXT NOT NULL, target_type TEXT NOT NULL, target_node_id TEXT NOT NULL,
  result_hash TEXT NOT NULL, durable_at BIGINT NOT NULL, responder_node_id TEXT NOT NULL,
  responder_server_pub TEXT NOT NULL, receipt JSONB NOT NULL,
  PRIMARY KEY (envelope_id, target_type, target_node_id),
  FOREIGN KEY (envelope_id, payload_hash) REFERENCES mesh_delivery_envelopes (envelope_id, payload_hash)
    ON DELETE CASCADE);
INSERT INTO mesh_delivery_envelopes VALUES (repeat('a', 64), repeat('c', 64), 7, 7);
INSERT INTO mesh_delivery_receipts VALUES (repeat('a', 64), repeat('c', 64), 'dm', repeat('1', 64), repeat('e', 64),
  7, repeat('1', 64), repeat('p', 43) || '.' || repeat('q', 43), '{}');
CREATE TABLE mesh_envelope_conflicts (
  scope TEXT NOT NULL, envelope_id TEXT NOT NULL, target_type TEXT NOT NULL, target_node_id TEXT NOT NULL,
  existing_payload_hash TEXT NOT NULL, incoming_payload_hash TEXT NOT NULL, first_seen_at BIGINT NOT NULL,
  last_seen_at BIGINT NOT NULL, occurrences BIGINT NOT NULL DEFAULT 1,
  PRIMARY KEY (scope, envelope_id, target_type, target_node_id, incoming_payload_hash));
INSERT INTO mesh_envelope_conflicts VALUES
  ('destination', repeat('a', 64), 'dm', repeat('2', 64), repeat('c', 64), repeat('f', 64), 5, 50, 1),
  ('destination', repeat('a', 64), 'friend', repeat('1', 64), repeat('c', 64), repeat('f', 64), 20, 40, 3),
  ('destination', repeat('a', 64), 'dm', repeat('1', 64), repeat('c', 64), repeat('f', 64), 10, 50, 2),
  ('destination', repeat('a', 64), 'dm', repeat('1', 64), repeat('c', 64), repeat('9', 64), 8, 9, 4),
  ('destination', repeat('b', 64), 'dm', repeat('1', 64), repeat('c', 64), repeat('f', 64), 1, 20, 1),
  ('destination', repeat('b', 64), 'dm', repeat('2', 64), repeat('c', 64), repeat('f', 64), 2, 30, 1);
CREATE TABLE mesh_dht_records (
  record_type TEXT NOT NULL, record_key TEXT NOT NULL, value_hash TEXT NOT NULL, version BIGINT NOT NULL,
  expires_at BIGINT NOT NULL, publisher TEXT NOT NULL, payload JSONB NOT NULL, updated_at BIGINT NOT NULL,
  PRIMARY KEY (record_type, record_key));
CREATE TABLE mesh_dht_record_conflicts (
  record_type TEXT NOT NULL, record_key TEXT NOT NULL, version BIGINT NOT NULL, accepted_hash TEXT NOT NULL,
  candidate_hash TEXT NOT NULL, expires_at BIGINT NOT NULL, publisher TEXT NOT NULL, payload JSONB NOT NULL,
  first_seen_at BIGINT NOT NULL, last_seen_at BIGINT NOT NULL, occurrences BIGINT NOT NULL DEFAULT 1,
  PRIMARY KEY (record_type, record_key, version, candidate_hash));
INSERT INTO mesh_dht_records VALUES ('UserRelayRouteRecordV1', repeat('a', 64), repeat('b', 64), 1, 100, 'p', '{}', 1);
)";

// Gives the hex form of the SHA-256 digest of the bytes, not of the bytes themselves.
std::string Hex(std::string_view bytes) {
  const base::Sha256Digest d = base::Sha256(bytes);
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// Takes tables in several earlier layouts through one start, checks each conversion, starts again
// to see which values are repaired and which are kept, and finally compares the indexes with those
// of a fresh schema.
TEST(EnsureSchema, UpgradesOlderMeshTables) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  db.Script(std::string(kOlderMeshTables));
  auto st = EnsureSchemaWithOptions(db.pool(), false);
  ASSERT_TRUE(st) << st.error().Text();
  using V = std::vector<std::vector<std::string>>;
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), n1(64, '1'), n2(64, '2');

  // Outbox: wire hash filled (payload hash where no payload is left), empty
  // scope, old key, attempt check and limit gone, attempt count widened.
  EXPECT_EQ(db.Rows("SELECT envelope_id, wire_hash, quota_sender_hash || quota_target_owner_hash || "
                    "quota_source_ip_hash, attempt_count FROM mesh_ingress_outbox ORDER BY envelope_id"),
            (V{{a, Hex("hello"), "", "3"}, {b, d, "", "1"}}));
  // Asks for five constraints and expects three: the old primary key and the old attempt check are
  // missing from the result because they were dropped. The "t" means that the existing rows were
  // validated against the constraint too.
  EXPECT_EQ(db.Rows("SELECT conname, convalidated FROM pg_constraint WHERE conrelid = 'mesh_ingress_outbox'::regclass "
                    "AND conname IN ('mesh_ingress_outbox_pkey', 'mesh_ingress_outbox_attempt_count_check', "
                    "'mesh_ingress_outbox_wire_hash_check', 'mesh_ingress_outbox_quota_scope_check', "
                    "'mesh_ingress_outbox_attempt_count_range') ORDER BY conname"),
            (V{{"mesh_ingress_outbox_attempt_count_range", "t"},
               {"mesh_ingress_outbox_quota_scope_check", "t"},
               {"mesh_ingress_outbox_wire_hash_check", "t"}}));
  // max_attempts is asked for and must not come back, which shows that the column was dropped.
  // attempt_count was an INTEGER and is now a bigint.
  EXPECT_EQ(db.Rows("SELECT attname, format_type(atttypid, atttypmod), attnotnull FROM pg_attribute WHERE attrelid = "
                    "'mesh_ingress_outbox'::regclass AND attname IN ('attempt_count', 'max_attempts', 'wire_hash') "
                    "AND NOT attisdropped ORDER BY attname"),
            (V{{"attempt_count", "bigint", "t"}, {"wire_hash", "text", "t"}}));

  // Envelopes get the key on envelope_id alone; old receipts never expire.
  EXPECT_EQ(db.Rows("SELECT conname FROM pg_constraint WHERE conrelid = 'mesh_delivery_envelopes'::regclass "
                    "AND contype IN ('p', 'u') ORDER BY conname"),
            (V{{"mesh_delivery_envelopes_envelope_id_uq"},
               {"mesh_delivery_envelopes_identity_uq"},
               {"mesh_delivery_envelopes_pkey"}}));
  // A column without a default has no pg_attrdef row, so the left join gives NULL, which comes
  // back as empty text. The large expiry was thus filled into the old receipt and is not left as a
  // default for new ones, which have to state their own.
  EXPECT_EQ(db.Rows("SELECT expires_at, pg_get_expr(d.adbin, d.adrelid) FROM mesh_delivery_receipts r "
                    "LEFT JOIN pg_attrdef d ON d.adrelid = 'mesh_delivery_receipts'::regclass AND d.adnum = "
                    "(SELECT attnum FROM pg_attribute WHERE attrelid = d.adrelid AND attname = 'expires_at')"),
            (V{{"9007199254740991", ""}}));
  EXPECT_EQ(db.Rows("SELECT count(*) FROM pg_constraint WHERE conname = 'mesh_delivery_receipts_lifetime_check'"),
            (V{{"1"}}));

  // Conflicts of one refused content merged into the newest row, ties going
  // to the lowest target.
  const V conflicts = {{a, "dm", n1, std::string(64, '9'), "8", "9", "4"},
                       {a, "dm", n1, std::string(64, 'f'), "5", "50", "6"},
                       {b, "dm", n2, std::string(64, 'f'), "1", "30", "2"}};
  // Ordered by envelope and refused hash, which together are unique after the merge, so the order
  // of the rows is fixed.
  const std::string conflictRows =
      "SELECT envelope_id, target_type, target_node_id, incoming_payload_hash, first_seen_at, last_seen_at, "
      "occurrences FROM mesh_envelope_conflicts ORDER BY envelope_id, incoming_payload_hash";
  // For envelope a and hash f three rows merge: the earliest first sighting is 5, the latest 50,
  // and occurrences add up to 1 + 3 + 2 = 6. Two of them share the time 50, so target 1 wins over
  // target 2. For envelope b the row seen at 30 beats the one at 20, so target 2 stays, with first
  // sighting 1 from the other row.
  EXPECT_EQ(db.Rows(conflictRows), conflicts);

  // DHT tables get their lease columns and constraints.
  auto bad = db.pool()->Exec(Context::Background(),
                             "UPDATE mesh_dht_records SET group_relay_lease_state_hash = repeat('c', 64), "
                             "group_relay_lease_state = '{}'");
  ASSERT_FALSE(bad);
  // The constraint's name shows that the update failed on the lease state check and not for some
  // other reason.
  EXPECT_EQ(pg::ConstraintName(bad.error()), "mesh_dht_records_group_relay_lease_state_check");
  EXPECT_EQ(db.Rows("SELECT count(*) FROM pg_constraint WHERE conname = "
                    "'mesh_dht_conflicts_group_relay_lease_state_check'"),
            (V{{"1"}}));

  // The next start: a pending row whose wire hash no longer matches its
  // payload is repaired, a well-formed hash of a terminal row is kept, the
  // rest stays as it is.
  db.Exec("UPDATE mesh_ingress_outbox SET wire_hash = repeat('0', 64) WHERE envelope_id = repeat('a', 64)");
  // Row b is delivered and its payload is empty, so there is nothing to recompute the hash from;
  // it must keep this value, whereas row a gets the hash of "hello" again.
  db.Exec("UPDATE mesh_ingress_outbox SET wire_hash = repeat('e', 64) WHERE envelope_id = repeat('b', 64)");
  st = EnsureSchemaWithOptions(db.pool(), false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(db.Rows("SELECT wire_hash FROM mesh_ingress_outbox ORDER BY envelope_id"),
            (V{{Hex("hello")}, {std::string(64, 'e')}}));
  // Merging merged rows must change nothing; above all, the occurrences must not be added up a
  // second time.
  EXPECT_EQ(db.Rows(conflictRows), conflicts);

  // Apart from the envelope keys, the upgraded tables carry exactly the
  // indexes that a fresh schema makes.
  FreshDatabase fresh;
  ASSERT_TRUE(fresh.pool());
  ASSERT_TRUE(EnsureSchemaWithOptions(fresh.pool(), false));
  // mesh_delivery_envelopes is left out, because an upgraded table keeps keys there that differ
  // from a fresh one.
  const std::string indexes =
      "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' AND tablename IN "
      "('mesh_ingress_outbox', 'mesh_delivery_receipts', 'mesh_envelope_conflicts', 'mesh_dht_records', "
      "'mesh_dht_record_conflicts') ORDER BY indexname";
  EXPECT_EQ(db.Rows(indexes), fresh.Rows(indexes));
  // The comparison above would also hold if both sides came back empty; the fixed count rules that
  // out.
  EXPECT_EQ(db.Rows(indexes).size(), 23u);
}

// A database at version 13 (the list before the storage bounds) takes the
// new columns with defaults that leave its rows as they were, and the
// storage bounds step's own row beside its core row.
TEST(EnsureSchema, UpgradesVersion13Database) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  const Statements v13 = SchemaStatementsForOptions(SchemaStatements(), false);
  const std::string sum13 = SchemaStatementsChecksum(v13);
  // Pins the core list. Databases in use have this value recorded for ("core", 13), so any edit to
  // a core statement that changes it would make the guard refuse them; a later step with its own
  // row carries such a change instead.
  ASSERT_EQ(sum13, "01ebd886d4afd6e9bc422f7266eb15748bcabe55518b7b3c8b2b198f6d8d8c22");
  // Runs the core list alone, without the later steps, which leaves the tables without the columns
  // that those steps add.
  for (const auto& s : v13) db.Exec(s);
  db.Exec(SchemaMigrationLedgerSQL());
  db.Exec(RecordMigrationSQL("core", 13, "group_inbox_expiry_lookup", sum13));
  // Inserted before the new columns exist, so whatever they hold afterwards was put there by the
  // upgrade.
  db.Exec(
      "INSERT INTO mesh_dht_records (record_type, record_key, value_hash, version, expires_at, publisher, "
      "payload, updated_at) VALUES ('UserRelayRouteRecordV1', repeat('a', 64), repeat('b', 64), 3, 9007199254740991, "
      "'p', '{}', 1)");
  db.Exec(
      "INSERT INTO mesh_discovery_admissions (node_id, endpoint, seq, source) VALUES (repeat('c', 64), "
      "'https://c.example.com', 1, 'peer-session:x')");

  auto st = EnsureSchemaWithOptions(db.pool(), false);
  ASSERT_TRUE(st) << st.error().Text();
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(db.Rows("SELECT component, version, name FROM qelserver_schema_migrations WHERE component IN ('core', "
                    "'storage_bounds') ORDER BY component, version"),
            (V{{"core", "13", "group_inbox_expiry_lookup"},
               {"storage_bounds", "1", "storage_bounds_and_operation_results"}}));
  // The version written before the upgrade is still 3, and the added columns hold the values that
  // existing rows get.
  EXPECT_EQ(db.Rows("SELECT version, superseded_expires_at, keep_until, stored_by_peer, stored_by_address "
                    "FROM mesh_dht_records"),
            (V{{"3", "0", "9007199254740991", "", ""}}));
  EXPECT_EQ(db.Rows("SELECT caller_address FROM mesh_discovery_admissions"), (V{{""}}));

  // The upgraded tables match a fresh schema, columns and indexes.
  FreshDatabase fresh;
  ASSERT_TRUE(fresh.pool());
  ASSERT_TRUE(EnsureSchemaWithOptions(fresh.pool(), false));
  // Compares columns first, then indexes. Defaults are included, so a column added by an upgrade
  // needs the same default as on a fresh table. The order is by name, because PostgreSQL appends
  // added columns at the end and positions may differ.
  for (const std::string q :
       {"SELECT table_name, column_name, data_type, is_nullable, column_default FROM information_schema.columns "
        "WHERE table_name IN ('mesh_dht_records', 'mesh_dht_record_conflicts', 'mesh_discovery_admissions') "
        "ORDER BY table_name, column_name",
        "SELECT indexname, indexdef FROM pg_indexes WHERE tablename IN ('mesh_dht_records', "
        "'mesh_dht_record_conflicts', 'mesh_discovery_admissions') ORDER BY indexname"}) {
    EXPECT_EQ(db.Rows(q), fresh.Rows(q)) << q;
  }
}

// A database that servers before the storage bounds step made or upgraded,
// at ("core", 14) with the core list and the step's statements in one
// checksum, starts under this server in place: its core row becomes
// ("core", 13), the step gets its own row, and every row of data stays. A
// ("core", 14) row that such servers did not write is still refused.
TEST(EnsureSchema, UpgradesVersion14DatabaseInPlace) {
  // The step removes a former row only when it matches exactly, so this value and the name
  // recorded with it below must agree with what the step lists in `replaces`.
  const std::string sum14 = "7e0bb84159475b536f3fe37de5f0576823487ab8d1f87eb4af41483fe9c279e5";
  using V = std::vector<std::vector<std::string>>;
  // Two histories lead to version 14: a database made there has no ("core", 13) row, an upgraded
  // one still has it. Both must end with the same ledger.
  for (const bool fromVersion13 : {false, true}) {
    SCOPED_TRACE(fromVersion13 ? "upgraded from 13 before" : "made at 14");
    FreshDatabase db;
    ASSERT_TRUE(db.pool());
    // The core list and the step, Group V2 included, as those servers ran
    // them, and their ledger rows.
    const Statements core = SchemaStatements();
    const Statements step = StorageBoundsSchemaStatements();
    // The checksum depends on the order of the statements: the core list first, then the step,
    // both with Group V2 off.
    Statements off = SchemaStatementsForOptions(core, false);
    for (const auto& s : SchemaStatementsForOptions(step, false)) off.push_back(s);
    ASSERT_EQ(SchemaStatementsChecksum(off), sum14);
    // What runs includes Group V2, unlike the list behind the checksum.
    for (const auto& s : core) db.Exec(s);
    for (const auto& s : step) db.Exec(s);
    db.Exec(SchemaMigrationLedgerSQL());
    if (fromVersion13) {
      db.Exec(RecordMigrationSQL("core", 13, "group_inbox_expiry_lookup",
                                 SchemaStatementsChecksum(SchemaStatementsForOptions(core, false))));
    }
    db.Exec(RecordMigrationSQL("core", 14, "storage_bounds_and_operation_results", sum14));
    for (const auto& later : AdditionalSchemaSteps(true)) {
      // Those servers had only these two of the later steps.
      if (later.component != "mailbox_usage" && later.component != "message_lookup") {
        continue;
      }
      for (const auto& s : later.statements) db.Exec(s);
      // The start below accepts these rows only while this checksum equals the one it expects for
      // the same step and version.
      db.Exec(
          RecordMigrationSQL(later.component, later.version, later.name, SchemaStatementsChecksum(later.statements)));
    }
    // keep_until and stored_by_peer get values other than those an upgrade fills in, so a step
    // that reset the columns would be noticed.
    db.Exec(
        "INSERT INTO mesh_dht_records (record_type, record_key, value_hash, version, expires_at, publisher, payload, "
        "updated_at, keep_until, stored_by_peer) VALUES ('UserRelayRouteRecordV1', repeat('a', 64), repeat('b', 64), "
        "3, 9007199254740991, 'p', '{}', 1, 500, 'peer-1')");
    // The doubled backslash belongs to C++; PostgreSQL receives '\x01', the hex form of a single
    // byte.
    db.Exec(
        "INSERT INTO group_v2_operation_results (request_hash, result, expires_at) VALUES (repeat('d', 64), "
        "'\\x01'::bytea, 900)");
    db.Exec("INSERT INTO user_profiles (pub, name) VALUES ('kept', 'Kept')");

    auto st = EnsureSchemaWithOptions(db.pool(), true);
    ASSERT_TRUE(st) << st.error().Text();
    // Version 14 is absent from the expected rows: its row is removed and ("core", 13) stands in
    // its place, whether it was there before or not.
    V rows{{"core", "13", "group_inbox_expiry_lookup"}};
    for (const auto& later : AdditionalSchemaSteps(true)) {
      rows.push_back({std::string(later.component), std::to_string(later.version), std::string(later.name)});
    }
    // std::sort compares versions as text and SQL as numbers, so "10" would come before "6" here.
    // That makes no difference while each component has a single row.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(db.Rows("SELECT component, version, name FROM qelserver_schema_migrations ORDER BY component, version"),
              rows);
    EXPECT_EQ(db.Rows("SELECT keep_until, stored_by_peer FROM mesh_dht_records"), (V{{"500", "peer-1"}}));
    EXPECT_EQ(db.Rows("SELECT expires_at FROM group_v2_operation_results"), (V{{"900"}}));
    EXPECT_EQ(db.Rows("SELECT pub, name FROM user_profiles"), (V{{"kept", "Kept"}}));
    // And the next start finds everything in place.
    ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), true));
    EXPECT_EQ(db.Ledger().size(), LedgerRows());
  }

  // Version 14 under another checksum is some other server's: refused, and
  // nothing changes.
  FreshDatabase other;
  ASSERT_TRUE(other.pool());
  other.Exec(SchemaMigrationLedgerSQL());
  // Same component, version and name as the replaceable row but another checksum, so it is not
  // removed and the guard then meets version 14.
  other.Exec(RecordMigrationSQL("core", 14, "storage_bounds_and_operation_results", std::string(64, '0')));
  auto refused = EnsureSchemaWithOptions(other.pool(), true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("database schema version 14 is newer than this QelServer supports (13)"));
  // The planted row is still there, so the removal did not take a row that matches only in part.
  EXPECT_EQ(other.Ledger().size(), 1u);
  EXPECT_EQ(other.Tables(), std::set<std::string>{"qelserver_schema_migrations"});
}

// Two payloads stored under one envelope id are never resolved by a start:
// it stops and leaves the database as it was.
TEST(EnsureSchema, RefusesAmbiguousDeliveryEnvelopes) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  // The old primary key covers both columns, so one envelope id can stand there twice with
  // different payload hashes. A key on the id alone cannot be added over such rows.
  db.Script(R"(CREATE TABLE mesh_delivery_envelopes (envelope_id TEXT NOT NULL, payload_hash TEXT NOT NULL,
                 first_durable_at BIGINT NOT NULL, last_durable_at BIGINT NOT NULL,
                 PRIMARY KEY (envelope_id, payload_hash));
               INSERT INTO mesh_delivery_envelopes VALUES (repeat('a', 64), repeat('c', 64), 1, 1),
                 (repeat('a', 64), repeat('d', 64), 2, 2);)");
  auto st = EnsureSchemaWithOptions(db.pool(), false);
  // The start has to fail at the statement that finds the ambiguity. The position and total
  // checked below shift whenever core statements are added or removed without Group V2.
  ASSERT_FALSE(st);
  // Statement 192 of the list is the 81st without Group V2.
  EXPECT_THAT(st.error().Text(), StartsWith("apply schema statement 81/145: "));
  EXPECT_THAT(st.error().Text(),
              HasSubstr("mesh_delivery_envelopes contains envelope_id values with multiple payload hashes"));
  // SQLSTATE 23505 is a unique violation, although the message is a text of the schema's own.
  EXPECT_EQ(pg::SqlState(st.error()), "23505");
  // The 80 statements before it had already run, and the ledger was created too; only the table
  // made by the test is left, so all of that was rolled back.
  EXPECT_EQ(db.Tables(), std::set<std::string>{"mesh_delivery_envelopes"});
  EXPECT_TRUE(db.SchemaLockFree());
}

// Constraints of the core tables, on the shared schema database (names
// carry a run number so that repeated runs do not collide).
class CoreSchema : public testsupport::SchemaTest {
 protected:
  // The test framework makes a new fixture object for each test, so the number has to come from
  // the static counter to differ between runs.
  void SetUp() override { run_ = ++runs_; }
  int run_ = 0;
  // Shared by all tests of this fixture and kept across repeats within one process.
  static inline int runs_ = 0;
};

// A session has either both a device id and a credential hash or neither. Each refused case breaks
// a single rule, so a missing rule shows up under its own name.
TEST_F(CoreSchema, SessionDeviceBindingCheck) {
  const std::string hash(64, 'c');
  struct Case {
    const char* token;
    const char* device;  // nullptr: NULL
    std::string credential;
    bool ok;
  };
  // The accepted device id uses each permitted kind of punctuation (hyphen, dot, tilde, colon,
  // underscore) and the refused one contains a space. The hash must be in lower case: 64 times 'c'
  // passes and 64 times 'C' does not.
  const Case cases[] = {
      {"plain", nullptr, "", true},         {"bound", "dev-1.a~b:c_d", hash, true},
      {"no-hash", "dev", "", false},        {"no-device", nullptr, hash, false},
      {"bad-device", "dev 1", hash, false}, {"upper-hash", "dev", std::string(64, 'C'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // A default-made Param stands for SQL NULL, which the check treats differently from an empty
    // string; an empty credential in the table above is turned into NULL the same way.
    pg::Param device = c.device ? pg::Param(c.device) : pg::Param();
    pg::Param cred = c.credential.empty() ? pg::Param() : pg::Param(c.credential);
    auto r = pool().Exec(Context::Background(),
                         "INSERT INTO api_sessions (token, pub, device_id, device_credential_hash, expires_at) "
                         "VALUES ($1, 'p', $2, $3, 1)",
                         {fmt::format("{}-{}", c.token, run_), device, cred});
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(pg::SqlState(r.error()), "23514");
      // SQLSTATE 23514 covers every check constraint, so the name is needed to show which one
      // refused the row.
      EXPECT_EQ(pg::ConstraintName(r.error()), "api_sessions_device_binding_check");
    }
  }
  // 129 characters of a permitted letter, with a valid hash, leave the length of the device id as
  // the only thing to refuse. Here only the error class is checked, not the constraint's name.
  auto r = pool().Exec(Context::Background(),
                       "INSERT INTO api_sessions (token, pub, device_id, device_credential_hash, expires_at) "
                       "VALUES ('too-long-' || $2, 'p', repeat('d', 129), $1, 1)",
                       {hash, run_});
  ASSERT_FALSE(r);
  EXPECT_EQ(pg::SqlState(r.error()), "23514");
}

// The friend-control kind upgrade, on scratch tables of its own.
TEST_F(CoreSchema, FriendControlKindConstraintUpgrade) {
  // The rule the table must end up with. It is handed to the upgrade as text, which then has to
  // recognise PostgreSQL's own rendering of it in constraints that already exist.
  const std::string expr = "kind IN ('friend_request', 'friend_receipt', 'friend_reject', 'friend_cancel')";
  struct Case {
    const char* name;
    const char* setup;  // constraints made before the upgrade, on table fc_<n>
    std::string error;  // empty: upgraded
  };
  // The upgrade goes on only from a state it knows: no constraint, the old name with the two-kind
  // list, or the new name with the full list, validated or not. Any other definition under either
  // name is refused instead of dropped, even the full list under the old name or the right list on
  // another column.
  const Case cases[] = {
      {"none", "", ""},
      {"old two-kind", "ADD CONSTRAINT {t}_kind_check CHECK (kind IN ('friend_request', 'friend_receipt'))", ""},
      {"new unvalidated",
       "ADD CONSTRAINT {t}_kind_check_v2 CHECK (kind IN ('friend_request', 'friend_receipt', 'friend_reject', "
       "'friend_cancel')) NOT VALID",
       ""},
      {"old incompatible", "ADD CONSTRAINT {t}_kind_check CHECK (kind <> '')",
       "{t}_kind_check exists with an incompatible definition"},
      {"old names all four",
       "ADD CONSTRAINT {t}_kind_check CHECK (kind IN ('friend_request', 'friend_receipt', 'friend_reject', "
       "'friend_cancel'))",
       "{t}_kind_check exists with an incompatible definition"},
      {"new incompatible", "ADD CONSTRAINT {t}_kind_check_v2 CHECK (kind IN ('friend_request'))",
       "{t}_kind_check_v2 exists with an incompatible definition"},
      {"new on other column",
       "ADD CONSTRAINT {t}_kind_check_v2 CHECK (note IN ('friend_request', 'friend_receipt', "
       "'friend_reject', 'friend_cancel'))",
       "{t}_kind_check_v2 exists with an incompatible definition"},
  };
  auto exec = [&](const std::string& sql) { return pool().Exec(Context::Background(), sql); };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a table of its own through n, so constraints left by a refused case cannot
    // affect the next.
    const std::string t = fmt::format("fc_upgrade_{}_{}", run_, n++);
    auto sub = [&](const std::string& s) { return WithTable(s, t); };
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (kind TEXT NOT NULL, note TEXT)", t)));
    // The value satisfies every constraint in the cases, on `kind` and on `note`, so each setup
    // can be added over existing data.
    ASSERT_TRUE(exec(fmt::format("INSERT INTO {} VALUES ('friend_request', 'friend_request')", t)));
    if (*c.setup) {
      ASSERT_TRUE(exec(fmt::format("ALTER TABLE {} {}", t, sub(c.setup))));
    }
    const std::string sql = MeshFriendControlKindConstraintUpgradeSQL(t, t + "_kind_check_v2", t + "_kind_check", expr);
    auto r = exec(sql);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr(sub(c.error)));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    // The second run meets its own result, the new constraint already validated, and must accept
    // it, since the statements run at every start.
    ASSERT_TRUE(exec(sql)) << "second run";
    auto rows = pool().Query(Context::Background(),
                             "SELECT conname, convalidated FROM pg_constraint WHERE conrelid = $1::regclass "
                             "AND contype = 'c' ORDER BY conname",
                             {t});
    ASSERT_TRUE(rows);
    // Exactly one check constraint is left, so the old one was dropped and not merely joined by
    // the new one.
    ASSERT_EQ(rows->Size(), 1);
    EXPECT_EQ((*rows)[0].Text(0), t + "_kind_check_v2");
    // In the "new unvalidated" case this turns from false to true, so the upgrade has to validate
    // a constraint it finds, not just accept it.
    EXPECT_TRUE((*rows)[0].Bool(1));
    auto bad = exec(fmt::format("INSERT INTO {} VALUES ('friend_other', NULL)", t));
    ASSERT_FALSE(bad);
    EXPECT_EQ(pg::SqlState(bad.error()), "23514");
    // 'friend_cancel' is a kind that the old two-kind check refused, so accepting it shows that
    // the wider rule is the one in force.
    EXPECT_TRUE(exec(fmt::format("INSERT INTO {} VALUES ('friend_cancel', NULL)", t)));
  }
}

}  // namespace
}  // namespace qel::db
