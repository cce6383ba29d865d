// The Group V2 tables of the one schema list on a real database: an upgrade
// in place of a database of the current version, the catalogue shape later
// code relies on, the rules that matter, and older layouts brought forward.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qel/db/migrate.hpp"
#include "qel/db/schema.hpp"
#include "support/db/fresh_database.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::db {
namespace {

namespace pg = base::pg;
using base::Context;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::FreshDatabase;
using V = std::vector<std::vector<std::string>>;

// The expected names are spelled out by hand, so the tests do not derive them from the schema they
// check. UpgradesCurrentVersionInPlace compares them with the tables really created, and the
// catalogue test compares them with the tables described in Shapes(), both as exact sets. A new
// Group V2 table therefore needs an entry here and a shape there. GroupV2Contents walks the same
// list, so a name that no start creates makes its query fail.
const std::vector<std::string>& GroupV2Tables() {
  static const std::vector<std::string> tables = {"group_v2_authority_projections",
                                                  "group_v2_control_conflicts",
                                                  "group_v2_control_pending",
                                                  "group_v2_control_records",
                                                  "group_v2_descriptors",
                                                  "group_v2_device_credential_conflicts",
                                                  "group_v2_device_credential_revocations",
                                                  "group_v2_device_credentials",
                                                  "group_v2_forwarded_shares",
                                                  "group_v2_group_creations",
                                                  "group_v2_home_delivery_batches",
                                                  "group_v2_home_delivery_outbox",
                                                  "group_v2_home_heads",
                                                  "group_v2_home_migration_preparations",
                                                  "group_v2_home_route_refs",
                                                  "group_v2_home_settlements",
                                                  "group_v2_inbox_ack_tombstones",
                                                  "group_v2_inbox_batch_recipient_refs",
                                                  "group_v2_inbox_batches",
                                                  "group_v2_inbox_bodies",
                                                  "group_v2_inbox_conflicts",
                                                  "group_v2_inbox_delivery_refs",
                                                  "group_v2_inbox_recipient_refs",
                                                  "group_v2_inbox_settlement_outbox",
                                                  "group_v2_inbox_transport_keys",
                                                  "group_v2_inbox_usage",
                                                  "group_v2_inbox_usage_log",
                                                  "group_v2_ingress_results",
                                                  "group_v2_key_package_guards",
                                                  "group_v2_key_packages",
                                                  "group_v2_leave_requests",
                                                  "group_v2_member_devices",
                                                  "group_v2_member_homes",
                                                  "group_v2_members",
                                                  "group_v2_message_conflicts",
                                                  "group_v2_message_identity_conflicts",
                                                  "group_v2_message_recipient_devices",
                                                  "group_v2_message_recipients",
                                                  "group_v2_messages",
                                                  "group_v2_operation_results",
                                                  "group_v2_welcomes"};
  return tables;
}

// Picks the Group V2 tables out by their prefix, because the same database also holds the core
// tables and the migration ledger. The result is a set, so a comparison with GroupV2Tables() does
// not depend on the order in which the database lists its tables, and a missing table shows up as
// well as an extra one.
std::set<std::string> GroupV2TablesOf(const FreshDatabase& db) {
  std::set<std::string> out;
  for (const auto& t : db.Tables()) {
    if (t.starts_with("group_v2_")) out.insert(t);
  }
  return out;
}

// Every object that carries a Group V2 name: relations (tables, indexes,
// sequences, views), constraints, types and functions.
const std::string kGroupV2Objects = R"(SELECT
  (SELECT count(*) FROM pg_class WHERE relname LIKE 'group\_v2\_%')
  + (SELECT count(*) FROM pg_constraint WHERE conname LIKE 'group\_v2\_%')
  + (SELECT count(*) FROM pg_type WHERE typname LIKE 'group\_v2\_%' OR typname LIKE '\_group\_v2\_%')
  + (SELECT count(*) FROM pg_proc WHERE proname LIKE 'group\_v2\_%'))";

// The shape of every Group V2 table: columns with type, nullability and
// default, constraints with their definitions, indexes with theirs.
const std::string kGroupV2Catalogue = R"(
SELECT 'column ' || c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
       || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END
       || COALESCE(' default ' || pg_get_expr(d.adbin, d.adrelid), '')
  FROM pg_class c
  JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
  LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum
 WHERE c.relkind = 'r' AND c.relname LIKE 'group\_v2\_%'
UNION ALL
SELECT 'constraint ' || conrelid::regclass::text || '.' || conname || ' ' || pg_get_constraintdef(oid)
       || CASE WHEN convalidated THEN '' ELSE ' not valid' END
  FROM pg_constraint WHERE conrelid::regclass::text LIKE 'group\_v2\_%'
UNION ALL
SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = 'public' AND tablename LIKE 'group\_v2\_%'
ORDER BY 1)";

// The rows of every Group V2 table, one digest per table.
V GroupV2Contents(const FreshDatabase& db) {
  // One row comes back per table, in the order of GroupV2Tables(): the name, the row count and the
  // digest. Two results can thus be compared as a whole, and a difference names its table. The
  // tables must all exist, so a database that still has an older layout cannot be read this way
  // before its first start.
  V out;
  for (const auto& t : GroupV2Tables()) {
    // The digest covers whole rows cast to text and sorted by that text, so a table rewrite or
    // another scan order does not alter it, while a changed value, an added column or a moved
    // column does. On an empty table string_agg gives NULL; COALESCE turns that into an empty
    // string, so the digest is still a fixed text.
    auto rows =
        db.Rows(fmt::format("SELECT '{0}', count(*), md5(COALESCE(string_agg(r::TEXT, '|' ORDER BY r::TEXT), "
                            "'')) FROM {0} r",
                            t));
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// "{G}" a group id, "{K}" a key text, "{H}" a hash, "{T}" a recipient token.
std::string Fill(std::string s) {
  // The values bring their own SQL quotes, so a placeholder stands bare in a statement: VALUES
  // ({G}, 1) becomes VALUES ('ggg...', 1). Inside a quoted literal it would end that literal. {H}
  // consists of letters, so upper() really changes it; the rule cases with an upper-case hash
  // depend on that.
  const std::map<std::string, std::string> values = {
      {"{G}", "'" + std::string(43, 'g') + "'"},
      {"{K}", "'" + std::string(43, 'k') + "." + std::string(43, 'k') + "'"},
      {"{H}", "'" + std::string(64, 'a') + "'"},
      {"{T}", "'" + std::string(22, 't') + "'"},
  };
  // The search resumes behind the inserted text, for {G} 45 characters on (43 letters and two
  // quotes), so inserted text is not scanned again. No value contains a brace, so the order in
  // which the map hands out its keys makes no difference. The JSON literal '{}' in the scripts
  // matches none of the keys and stays as it is.
  for (const auto& [key, value] : values) {
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
      s.replace(at, key.size(), value);
    }
  }
  return s;
}

// One valid row in each table family the rule cases below change.
constexpr std::string_view kValidRows = R"(
INSERT INTO group_v2_home_heads (group_id, state_head_hash, owner_pub, relay_epoch, primary_node_id, descriptor_hash,
  updated_at) VALUES ({G}, {H}, {K}, 1, repeat('b', 64), repeat('c', 64), 1);
INSERT INTO group_v2_control_records (group_id, control_seq, group_seq, previous_hash, record_hash, action, actor_pub,
  record_json, resulting_mls_epoch, mls_commit_hash, mls_commit, created_at, accepted_at) VALUES
  ({G}, 1, 1, {H}, repeat('d', 64), 'member_add', {K}, '{}', 1, {H}, 'commit', 1, 1),
  ({G}, 2, 2, repeat('d', 64), repeat('e', 64), 'role_set', {K}, '{}', NULL, NULL, NULL, 1, 1);
INSERT INTO group_v2_messages (group_id, group_seq, control_seq, message_id, sender_pub, sender_device_id, mls_epoch,
  state_head_hash, content_type, ciphertext_hash, ciphertext, sender_signature, envelope_hash, sender_credential_hash,
  sender_credential_json, created_at, expires_at, accepted_at)
  VALUES ({G}, 3, 2, 'm1', {K}, 'd1', 1, {H}, 'application/mls', {H}, 'ct', 'sig', {H}, {H}, '{}', 1000, 100000, 990);
INSERT INTO group_v2_message_recipients (group_id, group_seq, owner_pub, recipient_token, created_at, expires_at,
  updated_at) VALUES ({G}, 3, {K}, {T}, 1000, 100000, 1000);
INSERT INTO group_v2_home_delivery_batches (batch_id, group_id, group_seq, home_node_id, home_server_pub,
  target_inbox_node_id, recipient_count, batch_json, created_at, expires_at, updated_at)
  VALUES (repeat('1', 64), {G}, 3, repeat('b', 64), {K}, repeat('2', 64), 1, '{}', 1000, 100000, 1000);
INSERT INTO group_v2_home_delivery_outbox (batch_id, target_inbox_node_id, target_inbox_server_pub,
  target_inbox_base_url, next_attempt_at, created_at, expires_at, updated_at)
  VALUES (repeat('1', 64), repeat('2', 64), {K}, 'https://inbox.example', 1000, 1000, 100000, 1000);
INSERT INTO group_v2_home_route_refs (group_id, group_seq, recipient_token, owner_pub, route_epoch, route_record_hash,
  inbox_node_id, batch_id, created_at, expires_at, updated_at)
  VALUES ({G}, 3, {T}, {K}, 1, {H}, repeat('2', 64), repeat('1', 64), 1000, 100000, 1000);
INSERT INTO group_v2_inbox_bodies (body_id, body_hash, envelope_hash, group_id, group_seq, control_seq, message_id,
  sender_pub, sender_device_id, mls_epoch, state_head_hash, content_type, ciphertext_hash, ciphertext,
  sender_signature, created_at, expires_at, first_durable_at, home_node_id)
  VALUES (repeat('3', 64), {H}, {H}, {G}, 3, 2, 'm1', {K}, 'd1', 1, {H}, 'application/mls', {H}, 'ct', 'sig', 1000,
  100000, 1000, repeat('b', 64));
INSERT INTO group_v2_inbox_recipient_refs (body_id, recipient_token, owner_pub, recipient_hash, created_at,
  expires_at, updated_at) VALUES (repeat('3', 64), {T}, {K}, {H}, 1000, 100000, 1000);
INSERT INTO group_v2_inbox_batches (batch_id, batch_hash, body_id, home_node_id, home_server_pub, inbox_node_id,
  recipient_count, device_ref_count, receipt_hash, receipt_json, durable_at, expires_at)
  VALUES (repeat('1', 64), {H}, repeat('3', 64), repeat('b', 64), {K}, repeat('2', 64), 1, 1, {H}, '{}', 1000, 100000);
INSERT INTO group_v2_inbox_batch_recipient_refs (batch_id, body_id, recipient_token, owner_pub, route_epoch,
  route_record_hash) VALUES (repeat('1', 64), repeat('3', 64), {T}, {K}, 1, {H});
INSERT INTO group_v2_inbox_settlement_outbox (batch_id, settlement_seq, home_node_id, home_server_pub, inbox_node_id,
  settlement_hash, settlement_json, expires_at, next_attempt_at, created_at, updated_at)
  VALUES (repeat('1', 64), 1, repeat('b', 64), {K}, repeat('2', 64), {H}, '{}', 200000, 1000, 1000, 1000);
INSERT INTO group_v2_ingress_results (envelope_id, payload_hash, group_id, sender_device_id, message_id,
  ciphertext_hash, relay_epoch, home_node_id, result_json, message_created_at, message_expires_at, durable_at,
  stored_at) VALUES ({H}, {H}, {G}, 'd1', 'm1', {H}, 1, repeat('b', 64), '{}', 1000, 100000, 1000, 1000);
INSERT INTO group_v2_inbox_transport_keys (key_id, inbox_node_id, server_pub, seq, record_json, private_key,
  issued_at, accept_until, decrypt_until, created_at)
  VALUES (repeat('q', 22), repeat('2', 64), {K}, 1, '{}', decode(repeat('00', 60), 'hex'), 1000, 2000, 3000, 1000);
)";

// Database of the current version as it was before the Group V2 segments
// were filled: the core list was the list without Group V2 whatever the
// option, recorded with its checksum, and the steps after it.
void MigrateAsCurrentVersion(const FreshDatabase& db) {
  // Rebuilds the core list from the segments not marked as Group V2, in the order of
  // SchemaSegments(). Taking it from the live list means that a core statement added later becomes
  // part of the starting point of the upgrade test as well.
  Statements list;
  for (const auto& seg : SchemaSegments()) {
    if (seg.groupV2) continue;
    for (auto& s : seg.statements()) list.push_back(std::move(s));
  }
  // The assertions in here end this helper, not the test that calls it. The caller therefore
  // checks the ledger right after the call, and a migration that did not go through stops the test
  // there.
  auto conn = db.pool()->Acquire(Context::Background());
  ASSERT_TRUE(conn) << conn.error().Text();
  const std::vector<SchemaStep> steps = AdditionalSchemaSteps(false);
  // The same list is given for both statement arguments, and the steps are those for Group V2 off,
  // so no argument brings a Group V2 segment with it. The caller confirms this by counting the
  // Group V2 objects, which must be zero.
  auto st = ApplyCurrentSchemaMigration(Context::Background(), &*conn, list, list, steps);
  ASSERT_TRUE(st) << st.error().Text();
}

// A database of the current version starts with the new list: Group V2 on
// upgrades it in place under the same ledger row, again changes nothing,
// and Group V2 off leaves the tables as they are. Off from the start
// creates no Group V2 object at all.
TEST(GroupV2Schema, UpgradesCurrentVersionInPlace) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  MigrateAsCurrentVersion(db);
  // Taken before any call of EnsureSchemaWithOptions, this is the state that sameLedger holds the
  // later ledgers against.
  const auto ledger = db.Ledger();
  // There is one row for the core list and one per additional step. The database was built with
  // AdditionalSchemaSteps(false), yet the count comes from the list for Group V2 on. Both lists
  // must therefore have the same length; a step that existed with one setting alone would break
  // this line, and turning Group V2 on would then add a ledger row.
  ASSERT_EQ(ledger.size(), AdditionalSchemaSteps(true).size() + 1);
  EXPECT_EQ(ledger[0].component, "core");
  // The core version is pinned as a number. Whoever raises it must change it here too, and check
  // that the database built above still stands for the version being upgraded.
  EXPECT_EQ(ledger[0].version, 13);
  EXPECT_EQ(db.Rows(kGroupV2Objects), (V{{"0"}}));

  // Compares the ledger row by row with the first snapshot. The checksum shows that the recorded
  // list is still the same one, and the time of application shows that a row was not written anew
  // with equal content. The size is asserted first because the loop indexes both ledgers; that
  // assertion leaves the lambda alone, and the test goes on as failed.
  auto sameLedger = [&] {
    const auto now = db.Ledger();
    ASSERT_EQ(now.size(), ledger.size());
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].component, ledger[i].component);
      EXPECT_EQ(now[i].version, ledger[i].version);
      EXPECT_EQ(now[i].checksum, ledger[i].checksum);
      EXPECT_EQ(now[i].appliedAt, ledger[i].appliedAt);
    }
  };

  // Group V2 off first: still nothing of it.
  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), false));
  // The query adds up the counts from four catalogues, so a single stray index, type, constraint
  // or function is enough to turn "0" into another number, even where no table was created.
  EXPECT_EQ(db.Rows(kGroupV2Objects), (V{{"0"}}));
  sameLedger();

  // From here on the same database is started with the option on. The result is kept in st rather
  // than asserted directly, so that a failure prints the text of the database error, with the
  // statement that stopped the start.
  auto st = EnsureSchemaWithOptions(db.pool(), true);
  ASSERT_TRUE(st) << st.error().Text();
  sameLedger();
  // Equality of sets, not inclusion: a table that the schema creates but GroupV2Tables() does not
  // know fails here just like a table that was not created.
  EXPECT_EQ(GroupV2TablesOf(db), std::set<std::string>(GroupV2Tables().begin(), GroupV2Tables().end()));
  // This text lists columns, constraints and indexes sorted by their text, without column
  // positions. A table extended by ALTER TABLE can therefore equal one created in a single
  // statement although its columns stand in another order. Positions are the business of the
  // catalogue test, which reads columns by attnum.
  const V catalogue = db.Rows(kGroupV2Catalogue);
  // The rows go in after the first start with Group V2, so the next starts run over data. They
  // name a recipient of an Inbox batch but put nothing into group_v2_member_homes: if the backfill
  // of that table ran a second time, it would add a row and change the digest. The body has no
  // charge_source, so the usage triggers log nothing.
  db.Script(Fill(std::string(kValidRows)));
  const V contents = GroupV2Contents(db);

  // Two starts with the same option must equal one. A statement without IF NOT EXISTS or a guard
  // of its own would either fail here or show up as a changed definition, digest or ledger row.
  st = EnsureSchemaWithOptions(db.pool(), true);
  ASSERT_TRUE(st) << st.error().Text();
  sameLedger();
  EXPECT_EQ(db.Rows(kGroupV2Catalogue), catalogue);
  EXPECT_EQ(GroupV2Contents(db), contents);

  // Turning the option off is not a removal. Definitions and rows must both be unchanged, so
  // turning it on again later finds the data still there.
  st = EnsureSchemaWithOptions(db.pool(), false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(db.Rows(kGroupV2Catalogue), catalogue);
  EXPECT_EQ(GroupV2Contents(db), contents);

  // A new database gets exactly the same tables.
  FreshDatabase fresh;
  ASSERT_TRUE(fresh.pool());
  ASSERT_TRUE(EnsureSchemaWithOptions(fresh.pool(), true));
  // Ties the two ways to the current shape together: the upgrade in place and the same call on an
  // empty database must give identical definitions, down to defaults, constraint names and index
  // texts.
  EXPECT_EQ(fresh.Rows(kGroupV2Catalogue), catalogue);
}

// What later code relies on, table by table: the columns (type, "!" for
// NOT NULL), the primary key, the other unique keys, the foreign keys with
// their delete rule (c cascade, r restrict), and constraints and indexes by
// name.
struct TableShape {
  std::string_view table;
  // Columns in table order, separated by ", ", each a name and one type letter:
  // "removed_control_seq b" is a nullable BIGINT, "group_id t!" a TEXT NOT NULL. CatalogueColumns
  // turns this into the spelling of the catalogue.
  std::string_view columns;
  // Key columns joined by commas without blanks, in key order, because that is what kKeysSQL
  // returns. It stays empty for a table without a primary key, as for group_v2_inbox_usage_log.
  std::string_view primaryKey;
  // The same spelling as the primary key, one entry per unique key. The comparison is exact, and
  // unique indexes count as well as UNIQUE constraints, so a new one of either kind has to be
  // added here.
  std::set<std::string> uniques;
  // One entry per foreign key, written as "columns>referenced table:rule", for example
  // "batch_id>group_v2_inbox_batches:r". The referenced columns are not part of the text.
  std::set<std::string> foreignKeys;
  // Names that must exist on the table, whether constraint or index. This list is a minimum: an
  // index or check that is missing from it goes unnoticed, unlike an additional key or column.
  std::vector<std::string_view> named;
};

// Columns are written in their physical order. Those that a later step adds by ALTER TABLE stand
// at the end, in the order of the steps: group_v2_inbox_bodies closes with home_node_id and then
// charge_source. Swapping two such steps, or moving a column in a CREATE TABLE, therefore fails
// the catalogue test even though all names and types still match. The order of the shapes among
// themselves is free.
const std::vector<TableShape>& Shapes() {
  static const std::vector<TableShape> shapes = {
      {"group_v2_authority_projections",
       "group_id t!, control_epoch b!, owner_pub t!, state_head_hash t!, relay_epoch b!, closed o!, updated_at b!",
       "group_id",
       {},
       {},
       {"group_v2_authority_owner_idx"}},
      {"group_v2_descriptors",
       "group_id t!, control_epoch b!, mls_epoch b!, owner_pub t!, state_head_hash h!, relay_epoch b!, "
       "record_hash h!, record_json j!, created_at b!, updated_at b!",
       "group_id",
       {},
       {},
       {"group_v2_descriptors_mls_epoch_check", "group_v2_descriptors_owner_idx"}},
      {"group_v2_home_heads",
       "group_id t!, last_group_seq b!, control_seq b!, mls_epoch b!, state_head_hash h!, owner_pub t!, "
       "relay_epoch b!, primary_node_id h!, replica_node_ids j!, descriptor_hash h!, forked o!, closed o!, "
       "updated_at b!",
       "group_id",
       {},
       {},
       {"group_v2_home_heads_mls_epoch_check", "group_v2_home_heads_owner_idx"}},
      {"group_v2_home_migration_preparations",
       "record_hash h!, group_id t!, source_relay_epoch b!, target_relay_epoch b!, source_node_id h!, "
       "target_node_id h!, state_head_hash h!, manifest_hash h!, verified_at b!, valid_until b!",
       "record_hash",
       {"group_id,target_relay_epoch"},
       {},
       {"group_v2_home_migration_group_idx"}},
      {"group_v2_members",
       "group_id t!, user_pub t!, role t!, active o!, joined_control_seq b!, removed_control_seq b, updated_at b!",
       "group_id,user_pub",
       {},
       {},
       {"group_v2_members_active_check", "group_v2_members_active_idx"}},
      {"group_v2_member_homes",
       "group_id t!, member_pub t!, home_node_id t!, home_server_pub t!, home_base_url t!, relay_set_json j, "
       "source t!, created_at b!, updated_at b!",
       "group_id,member_pub",
       {},
       {},
       {"group_v2_member_homes_member_idx", "group_v2_member_homes_updated_idx"}},
      {"group_v2_leave_requests",
       "group_id t!, user_pub t!, joined_control_seq b!, request j!, claim_token t!, claim_actor t!, "
       "claim_device t!, claim_head t!, claim_until b!",
       "group_id,user_pub",
       {},
       {"group_id,user_pub>group_v2_members:c"},
       {}},
      {"group_v2_member_devices",
       "group_id t!, user_pub t!, device_id t!, active o!, ready o!, added_control_seq b!, removed_control_seq b, "
       "updated_at b!",
       "group_id,user_pub,device_id",
       {},
       {},
       {"group_v2_member_devices_added_control_seq_check", "group_v2_member_devices_active_check",
        "group_v2_member_devices_active_idx", "group_v2_member_devices_ready_idx"}},
      {"group_v2_control_records",
       "group_id t!, control_seq b!, group_seq b!, previous_hash h!, record_hash h!, action t!, actor_pub t!, "
       "record_json j!, resulting_mls_epoch b, mls_commit_hash h, mls_commit y, created_at b!, accepted_at b!",
       "group_id,control_seq",
       {"group_id,group_seq", "group_id,record_hash"},
       {},
       {"group_v2_control_records_action_check", "group_v2_control_records_mls_epoch_action_check",
        "group_v2_control_records_group_seq_idx"}},
      {"group_v2_control_pending",
       "group_id t!, control_seq b!, record_hash h!, previous_hash h!, record_json j!, attachment_json j, "
       "mls_commit_hash h, mls_commit y, received_at b!, caller_address t!",
       "group_id,control_seq,record_hash",
       {},
       {},
       {"group_v2_control_pending_retention_idx", "group_v2_control_pending_gap_idx"}},
      {"group_v2_control_conflicts",
       "group_id t!, control_seq b!, existing_hash h!, incoming_hash h!, incoming_record_json j!, "
       "attachment_json j, mls_commit_hash h, mls_commit y, first_detected_at b!, last_detected_at b!, "
       "occurrences b!",
       "group_id,control_seq,incoming_hash",
       {},
       {},
       {"group_v2_control_conflicts_detected_idx"}},
      {"group_v2_device_credentials",
       "owner_pub t!, device_id t!, credential_epoch b!, record_hash h!, record_json j!, expires_at b!, "
       "updated_at b!",
       "owner_pub,device_id",
       {},
       {},
       {"group_v2_device_credentials_expiry_idx"}},
      {"group_v2_device_credential_revocations",
       "owner_pub t!, device_id t!, credential_epoch b!, credential_record_hash h!, revocation_hash h!, "
       "record_json j!, revoked_at b!, first_accepted_at b!, updated_at b!",
       "owner_pub,device_id,credential_epoch,credential_record_hash",
       {},
       {},
       {"group_v2_device_credential_revocations_current_idx"}},
      {"group_v2_device_credential_conflicts",
       "owner_pub t!, device_id t!, credential_epoch b!, existing_hash h!, incoming_hash h!, "
       "incoming_record_json j!, detected_at b!",
       "owner_pub,device_id,credential_epoch,incoming_hash",
       {},
       {},
       {}},
      {"group_v2_key_packages",
       "key_package_ref t!, owner_pub t!, device_id t!, device_credential_hash h!, key_package_hash h!, "
       "record_hash h!, record_json j!, issued_at b!, expires_at b!, state t!, reservation_id t, reserved_by t, "
       "reserved_until b, consumed_at b, revoked_at b, updated_at b!, consumed_group_id t, "
       "consumed_control_record_hash h, consumed_welcome_hash h, caller_address t!",
       "key_package_ref",
       {},
       {},
       {"group_v2_key_packages_expiry_idx", "group_v2_key_packages_hash_idx", "group_v2_key_packages_lookup_idx",
        "group_v2_key_packages_reservation_idx"}},
      {"group_v2_key_package_guards",
       "key_package_ref t!, key_package_hash h!, record_hash h!",
       "key_package_ref",
       {},
       {},
       {"group_v2_key_package_guards_hash_idx"}},
      {"group_v2_welcomes",
       "key_package_ref t!, group_id t!, recipient_pub t!, recipient_device_id t!, control_record_hash h!, "
       "mls_epoch b!, state_head_hash h!, welcome_hash h!, welcome y, created_at b!, expires_at b!, state t!, "
       "acknowledged_at b, updated_at b!, caller_address t!, group_owner_pub t!",
       "key_package_ref",
       {"group_id,recipient_pub,recipient_device_id,control_record_hash"},
       {},
       {"group_v2_welcomes_expiry_idx", "group_v2_welcomes_recipient_idx", "group_v2_welcomes_retention_idx"}},
      {"group_v2_ingress_results",
       "envelope_id h!, payload_hash h!, group_id t!, sender_device_id t!, message_id t!, ciphertext_hash h!, "
       "relay_epoch b!, home_node_id h!, result_json j!, message_created_at b!, message_expires_at b!, "
       "durable_at b!, stored_at b!",
       "envelope_id",
       {},
       {},
       {"group_v2_ingress_results_durable_at_check", "group_v2_ingress_results_stored_at_check",
        "group_v2_ingress_results_expiry_idx"}},
      {"group_v2_messages",
       "group_id t!, group_seq b!, control_seq b!, message_id t!, sender_pub t!, sender_device_id t!, "
       "mls_epoch b!, state_head_hash h!, content_type t!, ciphertext_hash h!, ciphertext y, sender_signature t!, "
       "encrypted_previews_json j, envelope_hash h!, sender_credential_hash h!, sender_credential_json j!, "
       "created_at b!, expires_at b!, accepted_at b!, body_cleared_at b, home_plan_attempt_count i!, "
       "home_plan_next_attempt_at b!, home_plan_last_error_code t!, home_plan_settled_until b!",
       "group_id,group_seq",
       {"group_id,sender_pub,sender_device_id,message_id"},
       {},
       {"group_v2_messages_ciphertext_body_check", "group_v2_messages_expiry_idx",
        "group_v2_messages_home_plan_group_idx", "group_v2_messages_home_plan_idx", "group_v2_messages_purge_idx"}},
      {"group_v2_message_recipients",
       "group_id t!, group_seq b!, owner_pub t!, recipient_token k!, state t!, terminal_at b, created_at b!, "
       "expires_at b!, updated_at b!",
       "group_id,group_seq,owner_pub",
       {"group_id,group_seq,recipient_token"},
       {"group_id,group_seq>group_v2_messages:c"},
       {"group_v2_message_recipients_terminal_check", "group_v2_message_recipients_pending_idx",
        "group_v2_message_recipients_owner_pending_idx"}},
      {"group_v2_message_recipient_devices",
       "group_id t!, group_seq b!, owner_pub t!, device_id t!, added_control_seq b!, state t!, terminal_at b, "
       "created_at b!, expires_at b!, updated_at b!",
       "group_id,group_seq,owner_pub,device_id",
       {},
       {"group_id,group_seq,owner_pub>group_v2_message_recipients:c"},
       {"group_v2_message_recipient_devices_terminal_check", "group_v2_message_recipient_devices_pending_idx"}},
      {"group_v2_home_delivery_batches",
       "batch_id h!, group_id t!, group_seq b!, home_node_id h!, home_server_pub t!, target_inbox_node_id h!, "
       "recipient_count i!, batch_json j, state t!, durable_receipt_json j, created_at b!, expires_at b!, "
       "durable_at b, updated_at b!, body_cleared_at b",
       "batch_id",
       {},
       {"group_id,group_seq>group_v2_messages:c"},
       {"group_v2_home_delivery_batches_body_check", "group_v2_home_delivery_batches_durable_check",
        "group_v2_home_delivery_batches_pending_idx", "group_v2_home_delivery_batches_message_idx"}},
      {"group_v2_home_delivery_outbox",
       "batch_id h!, target_inbox_node_id h!, target_inbox_server_pub t!, target_inbox_base_url t!, state t!, "
       "attempt_count i!, next_attempt_at b!, lease_token t, lease_until b, last_error_code t!, created_at b!, "
       "expires_at b!, delivered_at b, updated_at b!, lease_holder t",
       "batch_id",
       {},
       {"batch_id>group_v2_home_delivery_batches:c"},
       {"group_v2_home_delivery_outbox_state_check", "group_v2_home_delivery_outbox_lease_check",
        "group_v2_home_delivery_outbox_delivered_check", "group_v2_home_delivery_outbox_claim_idx",
        "group_v2_home_delivery_outbox_target_idx"}},
      {"group_v2_home_route_refs",
       "group_id t!, group_seq b!, recipient_token k!, owner_pub t!, route_epoch b!, route_record_hash h!, "
       "inbox_node_id h!, batch_id h!, state t!, terminal_at b, created_at b!, expires_at b!, updated_at b!",
       "group_id,group_seq,recipient_token,route_epoch,inbox_node_id",
       {},
       {"batch_id>group_v2_home_delivery_batches:c",
        "group_id,group_seq,recipient_token>group_v2_message_recipients:c"},
       {"group_v2_home_route_refs_state_check", "group_v2_home_route_refs_terminal_check",
        "group_v2_home_route_refs_batch_idx", "group_v2_home_route_refs_active_idx"}},
      {"group_v2_home_settlements",
       "batch_id h!, inbox_node_id h!, settlement_seq b!, settlement_hash h!, settlement_json j!, settled_at b!, "
       "expires_at b!, applied_at b!",
       "batch_id,inbox_node_id,settlement_seq",
       {},
       {"batch_id>group_v2_home_delivery_batches:c"},
       {"group_v2_home_settlements_latest_idx"}},
      {"group_v2_message_conflicts",
       "group_id t!, sender_pub t!, sender_device_id t!, message_id t!, existing_ciphertext_hash h!, "
       "incoming_ciphertext_hash h!, first_detected_at b!, last_detected_at b!, occurrences b!",
       "group_id,sender_pub,sender_device_id,message_id,incoming_ciphertext_hash",
       {},
       {},
       {}},
      {"group_v2_message_identity_conflicts",
       "group_id t!, sender_pub t!, sender_device_id t!, message_id t!, existing_envelope_hash h!, "
       "incoming_envelope_hash h!, existing_ciphertext_hash h!, incoming_ciphertext_hash h!, "
       "first_detected_at b!, last_detected_at b!, occurrences b!",
       "group_id,sender_pub,sender_device_id,message_id,incoming_envelope_hash",
       {},
       {},
       {"group_v2_message_identity_conflicts_detected_idx"}},
      {"group_v2_inbox_bodies",
       "body_id t!, body_hash t!, envelope_hash t!, group_id t!, group_seq b!, control_seq b!, message_id t!, "
       "sender_pub t!, sender_device_id t!, mls_epoch b!, state_head_hash t!, content_type t!, "
       "ciphertext_hash t!, ciphertext y, sender_signature t!, encrypted_previews_json j, created_at b!, "
       "expires_at b!, first_durable_at b!, body_cleared_at b, home_node_id t!, charge_source t",
       "body_id",
       {"group_id,home_node_id,sender_pub,sender_device_id,message_id", "group_id,home_node_id,group_seq"},
       {},
       {"group_v2_inbox_bodies_ciphertext_lifecycle_check", "group_v2_inbox_bodies_encrypted_previews_check",
        "group_v2_inbox_bodies_expires_at_check", "group_v2_inbox_bodies_expiry_idx",
        "group_v2_inbox_bodies_charge_source_check"}},
      {"group_v2_inbox_recipient_refs",
       "body_id t!, recipient_token t!, owner_pub t!, recipient_hash t!, state t!, terminal_at b, created_at b!, "
       "expires_at b!, updated_at b!",
       "body_id,recipient_token",
       {"body_id,owner_pub", "body_id,recipient_token,owner_pub"},
       {"body_id>group_v2_inbox_bodies:c"},
       {"group_v2_inbox_recipient_refs_pending_idx", "group_v2_inbox_recipient_refs_body_pending_idx"}},
      {"group_v2_inbox_delivery_refs",
       "delivery_id t!, body_id t!, recipient_token t!, owner_pub t!, device_id t!, added_control_seq b!, "
       "ref_hash t!, state t!, terminal_at b, created_at b!, expires_at b!, updated_at b!, charge_source t",
       "delivery_id",
       {"body_id,recipient_token,device_id", "body_id,owner_pub,device_id"},
       {"body_id,recipient_token,owner_pub>group_v2_inbox_recipient_refs:c"},
       {"group_v2_inbox_delivery_refs_device_pending_idx", "group_v2_inbox_delivery_refs_expiry_idx",
        "group_v2_inbox_delivery_refs_charge_source_check"}},
      {"group_v2_inbox_ack_tombstones",
       "delivery_id t!, body_id t!, recipient_token t!, owner_pub t!, device_id t!, group_id t!, group_seq b!, "
       "message_id t!, ciphertext_hash t!, terminal_state t!, terminal_at b!, expires_at b!",
       "delivery_id",
       {},
       {},
       {"group_v2_inbox_ack_tombstones_expiry_idx", "group_v2_inbox_ack_tombstones_owner_device_idx",
        "group_v2_inbox_ack_tombstones_body_recipient_idx"}},
      {"group_v2_inbox_batches",
       "batch_id t!, batch_hash t!, body_id t!, home_node_id t!, home_server_pub t!, inbox_node_id t!, "
       "recipient_count i!, device_ref_count i!, receipt_hash t!, receipt_json j!, durable_at b!, expires_at b!, "
       "settlement_due_at b",
       "batch_id",
       {},
       {"body_id>group_v2_inbox_bodies:r"},
       {"group_v2_inbox_batches_settlement_due_idx", "group_v2_inbox_batches_expiry_idx"}},
      {"group_v2_inbox_usage", "scope t!, principal t!, entries b!, bytes b!", "scope,principal", {}, {}, {}},
      {"group_v2_inbox_usage_log",
       "source t!, group_id t!, member_pub t!, entries b!, bytes b!",
       "",
       {},
       {},
       {"group_v2_inbox_usage_log_source_idx", "group_v2_inbox_usage_log_member_idx"}},
      {"group_v2_inbox_batch_recipient_refs",
       "batch_id t!, body_id t!, recipient_token t!, owner_pub t!, route_epoch b!, route_record_hash t!",
       "batch_id,recipient_token",
       {},
       {"batch_id>group_v2_inbox_batches:c", "body_id,recipient_token,owner_pub>group_v2_inbox_recipient_refs:r"},
       {"group_v2_inbox_batch_recipient_refs_route_epoch_check", "group_v2_inbox_batch_recipient_refs_route_hash_check",
        "group_v2_inbox_batch_recipient_refs_route_idx"}},
      {"group_v2_inbox_settlement_outbox",
       "batch_id t!, settlement_seq b!, home_node_id t!, home_server_pub t!, inbox_node_id t!, settlement_hash t!, "
       "settlement_json j!, expires_at b!, state t!, attempt_count i!, next_attempt_at b!, lease_token t, "
       "lease_until b, last_error_code t!, created_at b!, updated_at b!, delivered_at b, lease_holder t",
       "batch_id,settlement_seq",
       {},
       {"batch_id>group_v2_inbox_batches:r"},
       {"group_v2_inbox_settlement_outbox_batch_fk",           "group_v2_inbox_settlement_outbox_batch_id_check",
        "group_v2_inbox_settlement_outbox_seq_check",          "group_v2_inbox_settlement_outbox_home_node_check",
        "group_v2_inbox_settlement_outbox_home_pub_check",     "group_v2_inbox_settlement_outbox_inbox_node_check",
        "group_v2_inbox_settlement_outbox_hash_check",         "group_v2_inbox_settlement_outbox_json_check",
        "group_v2_inbox_settlement_outbox_expires_at_check",   "group_v2_inbox_settlement_outbox_state_check_v2",
        "group_v2_inbox_settlement_outbox_attempt_check",      "group_v2_inbox_settlement_outbox_next_attempt_check",
        "group_v2_inbox_settlement_outbox_lease_check",        "group_v2_inbox_settlement_outbox_lease_until_check",
        "group_v2_inbox_settlement_outbox_error_check",        "group_v2_inbox_settlement_outbox_created_check",
        "group_v2_inbox_settlement_outbox_updated_check",      "group_v2_inbox_settlement_outbox_delivered_state_check",
        "group_v2_inbox_settlement_outbox_delivered_at_check", "group_v2_inbox_settlement_outbox_ready_idx"}},
      {"group_v2_inbox_conflicts",
       "conflict_scope t!, identity_hash t!, batch_id t!, existing_hash t!, incoming_hash t!, "
       "first_detected_at b!, last_detected_at b!, occurrences b!",
       "conflict_scope,identity_hash,batch_id,incoming_hash",
       {},
       {},
       {"group_v2_inbox_conflicts_detected_idx"}},
      {"group_v2_inbox_transport_keys",
       "key_id t!, inbox_node_id t!, server_pub t!, seq b!, record_json j!, private_key y!, issued_at b!, "
       "accept_until b!, decrypt_until b!, created_at b!",
       "key_id",
       {"inbox_node_id,seq"},
       {},
       {"group_v2_inbox_transport_keys_server_pub_check", "group_v2_inbox_transport_keys_private_key_check",
        "group_v2_inbox_transport_keys_lifetime_idx"}},
      {"group_v2_operation_results",
       "request_hash h!, result y, expires_at b!",
       "request_hash",
       {},
       {},
       {"group_v2_operation_results_expiry_idx"}},
      {"group_v2_group_creations",
       "group_id t!, owner_pub t!, caller_address t!, created_at b!",
       "group_id",
       {},
       {},
       {"group_v2_group_creations_owner_idx", "group_v2_group_creations_caller_idx"}},
      {"group_v2_forwarded_shares",
       "caller_address t!, home_node_id t!, kind t!, object_key t!, bytes b!, held_until b!",
       "caller_address,home_node_id,kind,object_key",
       {},
       {},
       {"group_v2_forwarded_shares_kind_check", "group_v2_forwarded_shares_held_idx"}},
  };
  return shapes;
}

// "name t!" etc. of the shapes above, as the catalogue spells the types.
std::string CatalogueColumns(std::string_view compact) {
  // The right-hand sides are the spellings of format_type, which is why a CHAR(64) column appears
  // as "character(64)" and not as "char(64)". A new column type needs its own letter here; an
  // unknown letter makes at() throw, so a slip in a shape cannot pass as a match.
  static const std::map<std::string, std::string> types = {
      {"t", "text"},  {"b", "bigint"}, {"i", "integer"},       {"o", "boolean"},
      {"j", "jsonb"}, {"y", "bytea"},  {"h", "character(64)"}, {"k", "character(22)"},
  };
  // For "group_id t!, removed_control_seq b" the loop yields "group_id text not null,
  // removed_control_seq bigint", the same text that kColumnsSQL builds. An empty input gives an
  // empty string.
  std::string out;
  size_t at = 0;
  while (at < compact.size()) {
    // The separator is two characters long, hence the step of end + 2 at the bottom of the loop.
    // The last column has no separator: end becomes the full size, and the step then moves at
    // beyond it, which ends the loop.
    size_t end = compact.find(", ", at);
    if (end == std::string_view::npos) end = compact.size();
    std::string_view col = compact.substr(at, end - at);
    // The text before the blank is the column name, the rest its type letter. An entry such as
    // "foo" without a blank gives npos, so space + 1 wraps to 0, the whole entry is taken as the
    // type, and the lookup throws.
    const size_t space = col.find(' ');
    std::string type(col.substr(space + 1));
    // The "!" is cut off before the lookup, because the map knows the bare letters. It comes back
    // as " not null" behind the type.
    const bool notNull = type.ends_with('!');
    if (notNull) type.pop_back();
    // The separator is put in front of every column but the first, so the text ends without one,
    // as string_agg leaves it.
    if (!out.empty()) out += ", ";
    out += std::string(col.substr(0, space)) + " " + types.at(type) + (notNull ? " not null" : "");
    at = end + 2;
  }
  return out;
}

// Gives the shape test one helper on top of the schema fixture, whose pool() it queries. The
// catalogue queries below each take a table name as $1 and return one text column, which is all
// that the helper reads.
class GroupV2Catalogue : public testsupport::SchemaTest {
 protected:
  // Returns the first column of all result rows. The table name is bound as a parameter and cast
  // to regclass in the query, so a table that does not exist is an SQL error, reported here with
  // the query text, and not an empty result.
  std::vector<std::string> Column(std::string_view sql, std::string_view table) {
    auto rows = pool().Query(Context::Background(), sql, {table});
    EXPECT_TRUE(rows) << sql << "\n" << rows.error().Text();
    std::vector<std::string> out;
    // After a failed query the list stays empty and the test goes on with the next check. The
    // result may be read only on success, which is why the loop sits behind this condition in
    // spite of the expectation above.
    if (rows) {
      for (int i = 0; i < rows->Size(); ++i) out.emplace_back((*rows)[i].Text(0));
    }
    return out;
  }
};

// The aggregate returns exactly one row per table, so the test compares with a list of one string.
// PostgreSQL keeps dropped columns in pg_attribute and numbers its system columns below 1; both
// are filtered out. Sorting by attnum makes the order of the columns part of the comparison.
constexpr std::string_view kColumnsSQL = R"(
SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod) || CASE WHEN attnotnull THEN ' not null'
         ELSE '' END, ', ' ORDER BY attnum)
  FROM pg_attribute WHERE attrelid = $1::regclass AND attnum > 0 AND NOT attisdropped)";
// Reads pg_index rather than pg_constraint, so a plain unique index is seen as well as a UNIQUE
// constraint. WITH ORDINALITY keeps the columns in key order, which decides what lookups the index
// can serve: for group_v2_members the result is "pk group_id,user_pub". The "pk " prefix keeps a
// primary key apart from a unique key over the same columns.
constexpr std::string_view kKeysSQL = R"(
SELECT CASE WHEN i.indisprimary THEN 'pk ' ELSE '' END
       || (SELECT string_agg(a.attname, ',' ORDER BY k.ord) FROM unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord)
             JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum)
  FROM pg_index i WHERE i.indrelid = $1::regclass AND i.indisunique)";
// The last letter is PostgreSQL's confdeltype: "c" for CASCADE, "r" for RESTRICT, and "a" for a
// key without a delete rule. A foreign key that loses its ON DELETE clause thus turns from ":c" or
// ":r" into ":a" and no longer matches its shape.
constexpr std::string_view kForeignKeysSQL = R"(
SELECT (SELECT string_agg(a.attname, ',' ORDER BY k.ord) FROM unnest(c.conkey) WITH ORDINALITY AS k(attnum, ord)
          JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum)
       || '>' || c.confrelid::regclass::text || ':' || c.confdeltype::text
  FROM pg_constraint c WHERE c.conrelid = $1::regclass AND c.contype = 'f')";
// A constraint added as NOT VALID is left out until it has been validated, because the rows from
// before it could still break it. An index behind a primary key or unique constraint appears in
// both halves; the test looks for single names, so the repetition does no harm.
constexpr std::string_view kNamesSQL = R"(
SELECT conname FROM pg_constraint WHERE conrelid = $1::regclass AND convalidated
UNION ALL SELECT indexrelid::regclass::text FROM pg_index WHERE indrelid = $1::regclass)";

// Walks Shapes() and holds each entry against the live catalogue. Columns, keys and foreign keys
// must match exactly, while names must merely be present. Expectations are used instead of
// assertions, so one run reports the differences of all tables.
TEST_F(GroupV2Catalogue, EveryTableHasTheShapeLaterCodeRelies) {
  std::set<std::string> listed;
  for (const TableShape& shape : Shapes()) {
    SCOPED_TRACE(std::string(shape.table));
    // Collected for the check after the loop, which makes sure that no table is left without a
    // shape.
    listed.insert(std::string(shape.table));
    EXPECT_EQ(Column(kColumnsSQL, shape.table), std::vector<std::string>{CatalogueColumns(shape.columns)});
    std::set<std::string> keys;
    for (auto& k : Column(kKeysSQL, shape.table)) keys.insert(k);
    // The expected keys are put together in the form kKeysSQL returns. For
    // group_v2_home_migration_preparations that is "group_id,target_relay_epoch" and "pk
    // record_hash". Without the check for an empty primary key, group_v2_inbox_usage_log would
    // expect a bare "pk " that no index can produce.
    std::set<std::string> wantKeys = shape.uniques;
    if (!shape.primaryKey.empty()) wantKeys.insert("pk " + std::string(shape.primaryKey));
    EXPECT_EQ(keys, wantKeys);
    const auto fks = Column(kForeignKeysSQL, shape.table);
    // Compared as sets, because the query has no ORDER BY. A foreign key that the shape does not
    // list fails as well, since it would change what a purge may delete and in which order.
    EXPECT_EQ(std::set<std::string>(fks.begin(), fks.end()), shape.foreignKeys);
    const auto names = Column(kNamesSQL, shape.table);
    for (std::string_view name : shape.named) {
      // Contains asks for one name at a time, so indexes and constraints beyond the listed ones
      // are accepted. The hint covers both causes, because kNamesSQL hides constraints that are
      // not validated.
      EXPECT_THAT(names, testing::Contains(std::string(name))) << name << " missing or not validated";
    }
  }
  // Closes the circle with GroupV2Tables(): a table added there without a shape fails here, even
  // though the loop above would not have noticed it.
  EXPECT_EQ(listed, std::set<std::string>(GroupV2Tables().begin(), GroupV2Tables().end()));
}

// The rules that matter, each broken by one statement against valid rows
// (expected: the named constraint), and writes that must pass.
TEST(GroupV2Schema, RulesRefuseBadRowsByName) {
  // One database serves all cases, since building the schema anew for each would repeat the same
  // work. That holds as long as no case leaves a trace, which the rollback in the loop takes care
  // of.
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), true));
  // Most cases are UPDATEs without a WHERE clause. On an empty table such an UPDATE touches no row
  // and breaks no rule, so the refused cases need at least one valid row in each table they
  // change, and the accepted ones would prove nothing without it.
  db.Script(Fill(std::string(kValidRows)));

  struct Case {
    const char* name;
    // May contain the placeholders of Fill, which are replaced when the case runs.
    const char* sql;
    const char* constraint;  // empty: the write passes
  };
  // Each statement takes a valid row just past one rule. The MLS epoch 9007199254740992 is 2^53,
  // one above the largest integer JSON numbers carry exactly; it still fits a BIGINT, so the check
  // has to refuse it, not the type. The batch was created at 1000, so a receipt at 999 is one too
  // early. The stored transport key has 60 bytes, the refused one 32.
  const Case cases[] = {
      {"MLS epoch beyond the JSON-safe range", "UPDATE group_v2_home_heads SET mls_epoch = 9007199254740992",
       "group_v2_home_heads_mls_epoch_check"},
      {"negative descriptor MLS epoch",
       "INSERT INTO group_v2_descriptors VALUES ({G}, 0, -1, {K}, {H}, 1, {H}, '{}', 1, 1)",
       "group_v2_descriptors_mls_epoch_check"},
      {"negative added control sequence",
       "INSERT INTO group_v2_member_devices (group_id, user_pub, device_id, active, added_control_seq, updated_at) "
       "VALUES ({G}, {K}, 'd1', TRUE, -1, 1)",
       "group_v2_member_devices_added_control_seq_check"},
      {"active member with a removal", "INSERT INTO group_v2_members VALUES ({G}, {K}, 'member', TRUE, 1, 2, 1)",
       "group_v2_members_active_check"},
      {"unknown control action", "UPDATE group_v2_control_records SET action = 'member_promote' WHERE control_seq = 2",
       "group_v2_control_records_action_check"},
      {"membership action without its Commit",
       "UPDATE group_v2_control_records SET mls_commit_hash = NULL, mls_commit = NULL WHERE control_seq = 1",
       "group_v2_control_records_mls_epoch_action_check"},
      {"membership action without its resulting epoch",
       "UPDATE group_v2_control_records SET resulting_mls_epoch = NULL WHERE control_seq = 1",
       "group_v2_control_records_mls_epoch_action_check"},
      {"batch body neither held nor cleared", "UPDATE group_v2_home_delivery_batches SET batch_json = NULL",
       "group_v2_home_delivery_batches_body_check"},
      {"role change with an MLS epoch",
       "UPDATE group_v2_control_records SET resulting_mls_epoch = 2 WHERE control_seq = 2",
       "group_v2_control_records_mls_epoch_action_check"},
      {"message body neither held nor released", "UPDATE group_v2_messages SET ciphertext = NULL",
       "group_v2_messages_ciphertext_body_check"},
      {"released message without a lowercase envelope hash",
       "UPDATE group_v2_messages SET ciphertext = NULL, body_cleared_at = 2000, envelope_hash = upper(envelope_hash)",
       "group_v2_messages_ciphertext_body_check"},
      {"terminal recipient without its time", "UPDATE group_v2_message_recipients SET state = 'processed'",
       "group_v2_message_recipients_terminal_check"},
      {"durable batch without its receipt", "UPDATE group_v2_home_delivery_batches SET state = 'durable'",
       "group_v2_home_delivery_batches_durable_check"},
      {"receipt before its batch",
       "UPDATE group_v2_home_delivery_batches SET state = 'durable', durable_receipt_json = '{}', durable_at = 999",
       "group_v2_home_delivery_batches_durable_check"},
      {"outbox state outside the list", "UPDATE group_v2_home_delivery_outbox SET state = 'dead_letter'",
       "group_v2_home_delivery_outbox_state_check"},
      {"in-flight outbox row without a lease", "UPDATE group_v2_home_delivery_outbox SET state = 'inflight'",
       "group_v2_home_delivery_outbox_lease_check"},
      {"delivered outbox row without its time", "UPDATE group_v2_home_delivery_outbox SET state = 'delivered'",
       "group_v2_home_delivery_outbox_delivered_check"},
      {"superseded route ref without its time", "UPDATE group_v2_home_route_refs SET state = 'superseded'",
       "group_v2_home_route_refs_terminal_check"},
      {"previews that are not an object", "UPDATE group_v2_inbox_bodies SET encrypted_previews_json = '[]'",
       "group_v2_inbox_bodies_encrypted_previews_check"},
      {"Inbox body neither held nor cleared", "UPDATE group_v2_inbox_bodies SET ciphertext = NULL",
       "group_v2_inbox_bodies_ciphertext_lifecycle_check"},
      {"route epoch 0", "UPDATE group_v2_inbox_batch_recipient_refs SET route_epoch = 0",
       "group_v2_inbox_batch_recipient_refs_route_epoch_check"},
      {"upper-case route hash",
       "UPDATE group_v2_inbox_batch_recipient_refs SET route_record_hash = upper(route_record_hash)",
       "group_v2_inbox_batch_recipient_refs_route_hash_check"},
      {"settlement row of the older state", "UPDATE group_v2_inbox_settlement_outbox SET state = 'dead_letter'",
       "group_v2_inbox_settlement_outbox_state_check_v2"},
      {"in-flight settlement without a lease", "UPDATE group_v2_inbox_settlement_outbox SET state = 'inflight'",
       "group_v2_inbox_settlement_outbox_lease_check"},
      {"settlement error code with a blank", "UPDATE group_v2_inbox_settlement_outbox SET last_error_code = 'a b'",
       "group_v2_inbox_settlement_outbox_error_check"},
      {"ingress result durable at its expiry", "UPDATE group_v2_ingress_results SET durable_at = message_expires_at",
       "group_v2_ingress_results_durable_at_check"},
      {"ingress result never stored", "UPDATE group_v2_ingress_results SET stored_at = 0",
       "group_v2_ingress_results_stored_at_check"},
      {"transport key of a malformed server key", "UPDATE group_v2_inbox_transport_keys SET server_pub = 'k.k'",
       "group_v2_inbox_transport_keys_server_pub_check"},
      {"transport key stored raw",
       "UPDATE group_v2_inbox_transport_keys SET private_key = decode(repeat('00', 32), 'hex')",
       "group_v2_inbox_transport_keys_private_key_check"},
      // The sender's createdAt may lie ahead of the Home's clock by the
      // accepted skew; the Home's own later times still go in.
      {"recipient settled before the sender's creation time",
       "UPDATE group_v2_message_recipients SET state = 'processed', terminal_at = 950, updated_at = 950", ""},
      {"body released before the sender's creation time",
       "UPDATE group_v2_messages SET ciphertext = NULL, body_cleared_at = 950", ""},
      {"Welcome stored before its creation time",
       "INSERT INTO group_v2_welcomes (key_package_ref, group_id, recipient_pub, recipient_device_id, "
       "control_record_hash, mls_epoch, state_head_hash, welcome_hash, welcome, created_at, expires_at, updated_at) "
       "VALUES ('ref', {G}, {K}, 'd1', {H}, 1, {H}, {H}, 'w', 1000, 2000, 990)",
       ""},
      {"superseded outbox row",
       "UPDATE group_v2_home_delivery_outbox SET state = 'superseded', last_error_code = 'route_superseded'", ""},
      {"superseded route ref", "UPDATE group_v2_home_route_refs SET state = 'superseded', terminal_at = 1500", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A transaction per case, so that the writes meant to pass do not change the rows for the
    // cases after them. Without it, the recipient settled at 950 would stay terminal and later
    // statements would start from another row.
    auto tx = db.pool()->Begin(Context::Background());
    ASSERT_TRUE(tx) << tx.error().Text();
    auto r = tx->Exec(Context::Background(), Fill(c.sql));
    // Rolled back before the result is judged, so that neither the continue nor a failed assertion
    // below leaves with the transaction open. After a refused statement PostgreSQL accepts nothing
    // but the end of the transaction anyway. The result r was taken before and is still readable.
    ASSERT_TRUE(tx->Rollback());
    // An empty name marks a write that the schema must accept; these cases guard against a rule
    // that is too strict.
    if (*c.constraint == '\0') {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    // An assertion, because the two lines below read the error, which exists only if the statement
    // was refused.
    ASSERT_FALSE(r);
    // 23514 is PostgreSQL's check_violation. A missing value in a NOT NULL column would give 23502
    // and a duplicate key 23505, so a case refused for such a side reason does not count as a
    // success.
    EXPECT_EQ(pg::SqlState(r.error()), "23514") << r.error().Text();
    // PostgreSQL tests the checks of a table in the alphabetical order of their names and reports
    // the first that fails. A new case should therefore break one rule alone; with two broken, the
    // name reported here may be that of the other.
    EXPECT_EQ(pg::ConstraintName(r.error()), c.constraint) << r.error().Text();
  }
}

// Group V2 tables as older layouts made them: messages and batches before
// body release, acceptance binding, previews and planning; batches without
// their signing Home; an outbox whose state rule predates "superseded";
// Inbox bodies before release and previews; route metadata on the recipient
// refs; terminal delivery refs; the settlement outbox before routing
// columns, leases and its current constraints; and columns of later
// features missing elsewhere.
constexpr std::string_view kOlderGroupV2Tables = R"(
CREATE TABLE group_v2_home_heads (group_id TEXT PRIMARY KEY, last_group_seq BIGINT NOT NULL DEFAULT 0,
  control_seq BIGINT NOT NULL DEFAULT 0, state_head_hash CHAR(64) NOT NULL, owner_pub TEXT NOT NULL,
  relay_epoch BIGINT NOT NULL, primary_node_id CHAR(64) NOT NULL, replica_node_ids JSONB NOT NULL DEFAULT '[]',
  descriptor_hash CHAR(64) NOT NULL, forked BOOLEAN NOT NULL DEFAULT FALSE, closed BOOLEAN NOT NULL DEFAULT FALSE,
  updated_at BIGINT NOT NULL);
INSERT INTO group_v2_home_heads (group_id, state_head_hash, owner_pub, relay_epoch, primary_node_id, descriptor_hash,
  updated_at) VALUES ({G}, {H}, {K}, 1, repeat('b', 64), {H}, 1);
CREATE TABLE group_v2_member_devices (group_id TEXT NOT NULL, user_pub TEXT NOT NULL, device_id TEXT NOT NULL,
  active BOOLEAN NOT NULL, added_control_seq BIGINT NOT NULL, removed_control_seq BIGINT, updated_at BIGINT NOT NULL,
  PRIMARY KEY (group_id, user_pub, device_id));
INSERT INTO group_v2_member_devices VALUES ({G}, {K}, 'd1', TRUE, 0, NULL, 1);
CREATE TABLE group_v2_key_packages (key_package_ref TEXT PRIMARY KEY, owner_pub TEXT NOT NULL, device_id TEXT NOT NULL,
  device_credential_hash CHAR(64) NOT NULL, key_package_hash CHAR(64) NOT NULL, record_hash CHAR(64) NOT NULL,
  record_json JSONB NOT NULL, issued_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, state TEXT NOT NULL,
  reservation_id TEXT, reserved_by TEXT, reserved_until BIGINT, consumed_at BIGINT, revoked_at BIGINT,
  updated_at BIGINT NOT NULL);
INSERT INTO group_v2_key_packages VALUES ('kp', {K}, 'd1', {H}, {H}, {H}, '{}', 1, 2, 'available', NULL, NULL, NULL,
  NULL, NULL, 1);
CREATE TABLE group_v2_ingress_results (envelope_id CHAR(64) PRIMARY KEY, payload_hash CHAR(64) NOT NULL,
  group_id TEXT NOT NULL, sender_device_id TEXT NOT NULL, message_id TEXT NOT NULL, ciphertext_hash CHAR(64) NOT NULL,
  relay_epoch BIGINT NOT NULL, home_node_id CHAR(64) NOT NULL, result_json JSONB NOT NULL,
  message_created_at BIGINT NOT NULL, message_expires_at BIGINT NOT NULL, durable_at BIGINT NOT NULL,
  stored_at BIGINT NOT NULL);
CREATE INDEX group_v2_ingress_results_retention_idx ON group_v2_ingress_results (stored_at);

CREATE TABLE group_v2_messages (group_id TEXT NOT NULL, group_seq BIGINT NOT NULL, message_id TEXT NOT NULL,
  sender_pub TEXT NOT NULL, sender_device_id TEXT NOT NULL, mls_epoch BIGINT NOT NULL, state_head_hash CHAR(64) NOT NULL,
  content_type TEXT NOT NULL, ciphertext_hash CHAR(64) NOT NULL, ciphertext BYTEA NOT NULL,
  sender_signature TEXT NOT NULL, created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, accepted_at BIGINT NOT NULL,
  PRIMARY KEY (group_id, group_seq), UNIQUE (group_id, sender_pub, sender_device_id, message_id));
INSERT INTO group_v2_messages VALUES ({G}, 1, 'm1', {K}, 'd1', 0, {H}, 'application/mls', {H}, 'ct', 'sig', 1000,
  100000, 1000);
CREATE TABLE group_v2_home_delivery_batches (batch_id CHAR(64) PRIMARY KEY, group_id TEXT NOT NULL,
  group_seq BIGINT NOT NULL, target_inbox_node_id CHAR(64) NOT NULL, recipient_count INTEGER NOT NULL,
  batch_json JSONB NOT NULL, state TEXT NOT NULL DEFAULT 'pending', durable_receipt_json JSONB,
  created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, durable_at BIGINT, updated_at BIGINT NOT NULL);
INSERT INTO group_v2_home_delivery_batches (batch_id, group_id, group_seq, target_inbox_node_id, recipient_count,
  batch_json, created_at, expires_at, updated_at) VALUES
  (repeat('1', 64), {G}, 1, repeat('2', 64), 1,
   jsonb_build_object('homeNodeId', repeat('b', 64), 'homeServerPub', {K}), 1000, 100000, 1000),
  (repeat('4', 64), {G}, 1, repeat('5', 64), 1,
   jsonb_build_object('homeNodeId', repeat('b', 64), 'homeServerPub', {K}), 1000, 100000, 1000);
CREATE TABLE group_v2_home_delivery_outbox (batch_id CHAR(64) PRIMARY KEY, target_inbox_node_id CHAR(64) NOT NULL,
  target_inbox_server_pub TEXT NOT NULL, target_inbox_base_url TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'inflight', 'delivered', 'expired')),
  next_attempt_at BIGINT NOT NULL, lease_token TEXT, lease_until BIGINT, created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL, delivered_at BIGINT, updated_at BIGINT NOT NULL);
INSERT INTO group_v2_home_delivery_outbox (batch_id, target_inbox_node_id, target_inbox_server_pub,
  target_inbox_base_url, state, next_attempt_at, lease_token, lease_until, created_at, expires_at, updated_at) VALUES
  (repeat('1', 64), repeat('2', 64), {K}, 'https://a.example', 'inflight', 1000, repeat('l', 22), 5000, 1000, 100000,
   1000),
  (repeat('4', 64), repeat('5', 64), {K}, 'https://b.example', 'pending', 1000, NULL, NULL, 1000, 100000, 1000);
CREATE TABLE group_v2_home_route_refs (group_id TEXT NOT NULL, group_seq BIGINT NOT NULL,
  recipient_token CHAR(22) NOT NULL, owner_pub TEXT NOT NULL, route_epoch BIGINT NOT NULL,
  route_record_hash CHAR(64) NOT NULL, inbox_node_id CHAR(64) NOT NULL, batch_id CHAR(64) NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending', terminal_at BIGINT, created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL, PRIMARY KEY (group_id, group_seq, recipient_token, route_epoch, inbox_node_id));
INSERT INTO group_v2_home_route_refs VALUES
  ({G}, 1, {T}, {K}, 1, {H}, repeat('2', 64), repeat('1', 64), 'superseded', 2000, 1000, 100000, 2000),
  ({G}, 1, {T}, {K}, 2, {H}, repeat('5', 64), repeat('4', 64), 'pending', NULL, 1000, 100000, 1000);

CREATE TABLE group_v2_inbox_bodies (body_id TEXT PRIMARY KEY, body_hash TEXT NOT NULL, envelope_hash TEXT NOT NULL,
  group_id TEXT NOT NULL, group_seq BIGINT NOT NULL, control_seq BIGINT NOT NULL, message_id TEXT NOT NULL,
  sender_pub TEXT NOT NULL, sender_device_id TEXT NOT NULL, mls_epoch BIGINT NOT NULL, state_head_hash TEXT NOT NULL,
  content_type TEXT NOT NULL, ciphertext_hash TEXT NOT NULL, ciphertext BYTEA NOT NULL, sender_signature TEXT NOT NULL,
  created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, first_durable_at BIGINT NOT NULL);
INSERT INTO group_v2_inbox_bodies VALUES (repeat('3', 64), {H}, {H}, {G}, 1, 0, 'm1', {K}, 'd1', 0, {H},
  'application/mls', repeat('9', 64), 'ct', 'sig', 1000, 100000, 1000);
CREATE TABLE group_v2_inbox_recipient_refs (
  body_id TEXT NOT NULL REFERENCES group_v2_inbox_bodies (body_id) ON DELETE CASCADE, recipient_token TEXT NOT NULL,
  owner_pub TEXT NOT NULL, recipient_hash TEXT NOT NULL, route_epoch BIGINT NOT NULL, route_record_hash TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending', terminal_at BIGINT, created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL, PRIMARY KEY (body_id, recipient_token), UNIQUE (body_id, owner_pub),
  UNIQUE (body_id, recipient_token, owner_pub));
INSERT INTO group_v2_inbox_recipient_refs VALUES (repeat('3', 64), {T}, {K}, {H}, 7, repeat('7', 64), 'pending', NULL,
  1000, 100000, 1000);
CREATE TABLE group_v2_inbox_delivery_refs (delivery_id TEXT PRIMARY KEY, body_id TEXT NOT NULL,
  recipient_token TEXT NOT NULL, owner_pub TEXT NOT NULL, device_id TEXT NOT NULL, added_control_seq BIGINT NOT NULL,
  ref_hash TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending', terminal_at BIGINT, created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL, updated_at BIGINT NOT NULL,
  FOREIGN KEY (body_id, recipient_token, owner_pub)
    REFERENCES group_v2_inbox_recipient_refs (body_id, recipient_token, owner_pub) ON DELETE CASCADE);
INSERT INTO group_v2_inbox_delivery_refs VALUES
  (repeat('a', 64), repeat('3', 64), {T}, {K}, 'da', 0, {H}, 'pending', NULL, 1000, 100000, 1000),
  (repeat('b', 64), repeat('3', 64), {T}, {K}, 'db', 0, {H}, 'processed', 1500, 1000, 100000, 1500),
  (repeat('c', 64), repeat('3', 64), {T}, {K}, 'dc', 0, {H}, 'revoked', 1600, 1000, 100000, 1600);
CREATE TABLE group_v2_inbox_ack_tombstones (delivery_id TEXT PRIMARY KEY, body_id TEXT NOT NULL,
  recipient_token TEXT NOT NULL, owner_pub TEXT NOT NULL, device_id TEXT NOT NULL, group_id TEXT NOT NULL,
  group_seq BIGINT NOT NULL, message_id TEXT NOT NULL, ciphertext_hash TEXT NOT NULL, terminal_state TEXT NOT NULL,
  terminal_at BIGINT NOT NULL, expires_at BIGINT NOT NULL);
INSERT INTO group_v2_inbox_ack_tombstones VALUES (repeat('c', 64), repeat('3', 64), {T}, {K}, 'dc', {G}, 1, 'm1',
  repeat('9', 64), 'revoked', 1700, 9000);
CREATE TABLE group_v2_inbox_batches (batch_id TEXT PRIMARY KEY, batch_hash TEXT NOT NULL,
  body_id TEXT NOT NULL REFERENCES group_v2_inbox_bodies (body_id), home_node_id TEXT NOT NULL,
  home_server_pub TEXT NOT NULL, inbox_node_id TEXT NOT NULL, recipient_count INTEGER NOT NULL,
  device_ref_count INTEGER NOT NULL, receipt_hash TEXT NOT NULL, receipt_json JSONB NOT NULL,
  durable_at BIGINT NOT NULL, expires_at BIGINT NOT NULL);
INSERT INTO group_v2_inbox_batches VALUES (repeat('1', 64), {H}, repeat('3', 64), repeat('b', 64), {K},
  repeat('2', 64), 1, 3, {H}, '{}', 1000, 100000);
CREATE TABLE group_v2_inbox_batch_recipient_refs (
  batch_id TEXT NOT NULL REFERENCES group_v2_inbox_batches (batch_id) ON DELETE CASCADE, body_id TEXT NOT NULL,
  recipient_token TEXT NOT NULL, owner_pub TEXT NOT NULL, PRIMARY KEY (batch_id, recipient_token));
INSERT INTO group_v2_inbox_batch_recipient_refs VALUES (repeat('1', 64), repeat('3', 64), {T}, {K});
CREATE TABLE group_v2_inbox_settlement_outbox (
  batch_id TEXT NOT NULL REFERENCES group_v2_inbox_batches (batch_id), settlement_seq BIGINT NOT NULL,
  settlement_hash TEXT NOT NULL, settlement_json JSONB NOT NULL, terminal_hash TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'delivered', 'dead_letter')),
  attempt_count INTEGER NOT NULL DEFAULT 0, next_attempt_at BIGINT NOT NULL, last_error TEXT,
  created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL, delivered_at BIGINT,
  PRIMARY KEY (batch_id, settlement_seq));
CREATE INDEX group_v2_inbox_settlement_outbox_pending_idx ON group_v2_inbox_settlement_outbox (next_attempt_at)
  WHERE state = 'pending';
INSERT INTO group_v2_inbox_settlement_outbox VALUES
  (repeat('1', 64), 1, {H}, '{"expiresAt": 3024100000}', {H}, 'delivered', 1, 1000, NULL, 1000, 1100, 1100),
  (repeat('1', 64), 2, {H}, '{"expiresAt": 3024100000}', {H}, 'dead_letter', 8, 1200, 'timeout', 1000, 1500, NULL);
)";

// The older tables are there before the first start, so CREATE TABLE IF NOT EXISTS passes them
// over and the ALTER and conversion statements have to do the work. The test then reads back what
// became of each old row, compares the settlement outbox with that of a new database, and starts
// once more to show that the conversions do not repeat.
TEST(GroupV2Schema, UpgradesOlderLayouts) {
  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  // Two Home batches carry the routing case. Batch 1... has one route ref, of epoch 1 and already
  // superseded, while its outbox row is still in flight under a lease. Batch 4... holds the ref of
  // epoch 2, still pending. The upgrade has to retire the first outbox row together with its lease
  // and leave the second as it is.
  db.Script(Fill(std::string(kOlderGroupV2Tables)));
  auto st = EnsureSchemaWithOptions(db.pool(), true);
  ASSERT_TRUE(st) << st.error().Text();
  // The values as query results show them: b is the Home node id of the fixture and k the key that
  // Fill inserts for {K}, here without SQL quotes.
  const std::string b(64, 'b'), k = std::string(43, 'k') + "." + std::string(43, 'k');

  // Columns of later features, with their defaults or empty.
  EXPECT_EQ(db.Rows("SELECT mls_epoch FROM group_v2_home_heads"), (V{{"0"}}));
  // The old table had no such column. The existing active device must come out as ready, or an
  // upgrade would set aside devices that were in use before it.
  EXPECT_EQ(db.Rows("SELECT ready FROM group_v2_member_devices"), (V{{"t"}}));
  // Here the added columns must stay empty: the old package is still available and was consumed by
  // no group, so a default value would claim something that did not happen.
  EXPECT_EQ(db.Rows("SELECT consumed_group_id IS NULL, consumed_welcome_hash IS NULL FROM group_v2_key_packages"),
            (V{{"t", "t"}}));
  // The fixture brings an index on stored_at that later layouts do not have. Since every index but
  // the primary key is listed, the check fails if the old one stays beside the new one, not just
  // if the new one is missing.
  EXPECT_EQ(db.Rows("SELECT indexname FROM pg_indexes WHERE tablename = 'group_v2_ingress_results' "
                    "AND indexname <> 'group_v2_ingress_results_pkey'"),
            (V{{"group_v2_ingress_results_expiry_idx"}}));

  // Home: old messages keep NULL where their acceptance binding is missing.
  EXPECT_EQ(db.Rows("SELECT control_seq IS NULL, envelope_hash IS NULL, sender_credential_json IS NULL, "
                    "home_plan_attempt_count, home_plan_next_attempt_at, home_plan_last_error_code "
                    "FROM group_v2_messages"),
            (V{{"t", "t", "t", "0", "0", ""}}));
  // The old column was NOT NULL. Releasing a message body sets the ciphertext to NULL and keeps
  // the row, so without this change the first release on an upgraded database would fail.
  EXPECT_EQ(db.Rows("SELECT attnotnull FROM pg_attribute WHERE attrelid = 'group_v2_messages'::regclass "
                    "AND attname = 'ciphertext'"),
            (V{{"f"}}));
  // Batches learn their Home from the batch document.
  EXPECT_EQ(db.Rows("SELECT batch_id, home_node_id, home_server_pub FROM group_v2_home_delivery_batches "
                    "ORDER BY batch_id"),
            (V{{std::string(64, '1'), b, k}, {std::string(64, '4'), b, k}}));
  // The outbox row whose batch lost every route ref to a higher epoch is
  // superseded; the other stays; the state rule now admits "superseded".
  EXPECT_EQ(db.Rows("SELECT batch_id, state, lease_token IS NULL, lease_until IS NULL, last_error_code, "
                    "attempt_count FROM group_v2_home_delivery_outbox ORDER BY batch_id"),
            (V{{std::string(64, '1'), "superseded", "t", "t", "route_superseded", "0"},
               {std::string(64, '4'), "pending", "t", "t", "", "0"}}));
  // Looks into the definition, not just at the name. The old rule was written inline on the
  // column, and PostgreSQL names such a check table_column_check, which is the very name of the
  // new rule. A step that tested for the name alone would take the old rule for the new one. The
  // doubled quotes make the pattern match the quoted word.
  EXPECT_EQ(db.Rows("SELECT count(*) FROM pg_constraint WHERE conname = 'group_v2_home_delivery_outbox_state_check' "
                    "AND pg_get_constraintdef(oid) LIKE '%''superseded''%'"),
            (V{{"1"}}));

  // Inbox: route metadata moved to the batch mappings, the recipient refs
  // lose it; terminal delivery refs became tombstones (an existing one
  // wins) and only the pending ref is left.
  EXPECT_EQ(db.Rows("SELECT route_epoch, route_record_hash FROM group_v2_inbox_batch_recipient_refs"),
            (V{{"7", std::string(64, '7')}}));
  // Read together with the check before it: epoch 7 and the hash of sevens existed in these two
  // columns alone, so they must have been copied to the batch mapping before the columns were
  // dropped. The other order would have lost the route for good.
  EXPECT_EQ(db.Rows("SELECT count(*) FROM pg_attribute WHERE attrelid = 'group_v2_inbox_recipient_refs'::regclass "
                    "AND attname IN ('route_epoch', 'route_record_hash') AND NOT attisdropped"),
            (V{{"0"}}));
  // Delivery refs carry no group, message id or ciphertext hash, so the tombstone made for device
  // db must have taken them from the body; the hash of nines is the body's. Device dc was revoked
  // at 1600 but already had a tombstone with 1700 and expiry 9000, and those older values stay.
  // The pending ref of device da gets no tombstone.
  EXPECT_EQ(
      db.Rows("SELECT delivery_id, device_id, group_id, message_id, ciphertext_hash, terminal_state, "
              "terminal_at, expires_at FROM group_v2_inbox_ack_tombstones ORDER BY delivery_id"),
      (V{{std::string(64, 'b'), "db", std::string(43, 'g'), "m1", std::string(64, '9'), "processed", "1500",
          "3024100000"},
         {std::string(64, 'c'), "dc", std::string(43, 'g'), "m1", std::string(64, '9'), "revoked", "1700", "9000"}}));
  // The two terminal refs must be gone, not merely copied, or the same delivery would be held both
  // as a ref and as a tombstone.
  EXPECT_EQ(db.Rows("SELECT delivery_id FROM group_v2_inbox_delivery_refs"), (V{{std::string(64, 'a')}}));
  // Each body keeps the Home of its first batch, and the recipient the Home
  // that delivered to it.
  EXPECT_EQ(db.Rows("SELECT home_node_id FROM group_v2_inbox_bodies"), (V{{b}}));
  // The one batch became durable at 1000 and came from Home b, hence source "delivery" and
  // created_at 1000. The row is written because this database holds no descriptor for the group.
  // Where the relay has the descriptor and lists the recipient as a member, the backfill skips the
  // recipient, as the relay is then the Home itself.
  EXPECT_EQ(db.Rows("SELECT group_id, member_pub, home_node_id, home_server_pub, source, created_at "
                    "FROM group_v2_member_homes"),
            (V{{std::string(43, 'g'), k, b, k, "delivery", "1000"}}));
  // Settlement rows get their routing from the batch and their expiry from
  // the signed settlement; the dead letter is retried.
  EXPECT_EQ(db.Rows("SELECT settlement_seq, home_node_id, home_server_pub, inbox_node_id, expires_at, state, "
                    "delivered_at IS NULL, next_attempt_at, last_error_code, lease_token IS NULL "
                    "FROM group_v2_inbox_settlement_outbox ORDER BY settlement_seq"),
            (V{{"1", b, k, std::string(64, '2'), "3024100000", "delivered", "f", "1000", "", "t"},
               {"2", b, k, std::string(64, '2'), "3024100000", "pending", "t", "1500", "legacy_retry", "t"}}));

  // The settlement outbox ends with the constraints, columns and indexes
  // of a new one.
  FreshDatabase fresh;
  // The new database is the measure here, so the test need not repeat the definitions of the
  // table, and a later change to them is followed without an edit.
  ASSERT_TRUE(fresh.pool());
  ASSERT_TRUE(EnsureSchemaWithOptions(fresh.pool(), true));
  // Leftovers of the old layout, such as the columns terminal_hash and last_error or the index on
  // pending rows, would appear as additional rows. Columns are sorted by name because ALTER TABLE
  // appends, so their positions differ from a new table. The whole catalogue could not be compared
  // this way: the old message still has a NULL control_seq, while a new group_v2_messages declares
  // that column NOT NULL.
  for (const std::string sql :
       {"SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = "
        "'group_v2_inbox_settlement_outbox'::regclass ORDER BY conname",
        "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'group_v2_inbox_settlement_outbox' "
        "ORDER BY indexname",
        "SELECT attname, format_type(atttypid, atttypmod), attnotnull FROM pg_attribute WHERE attrelid = "
        "'group_v2_inbox_settlement_outbox'::regclass AND attnum > 0 AND NOT attisdropped ORDER BY attname"}) {
    EXPECT_EQ(db.Rows(sql), fresh.Rows(sql)) << sql;
  }

  // A second start changes nothing.
  const V catalogue = db.Rows(kGroupV2Catalogue);
  // Unlike before the first start, all tables of GroupV2Tables() exist by now, so the digests can
  // be taken.
  const V contents = GroupV2Contents(db);
  // This start meets rows that are already converted. A conversion without a guard would show in
  // the digests, for instance by moving the next attempt of the settlement that was a dead letter
  // or by writing another tombstone.
  st = EnsureSchemaWithOptions(db.pool(), true);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(db.Rows(kGroupV2Catalogue), catalogue);
  EXPECT_EQ(GroupV2Contents(db), contents);
}

// A database whose route triggers a server of the step before made (row
// triggers that did their work at once, no commit triggers, no per-group
// plan index, and that step's ledger row) ends with what a new database
// has, its rows kept.
TEST(GroupV2Schema, RouteTriggersOfTheStepBeforeAreBroughtForward) {
  // Gathers everything this test watches into one sorted list. A function is listed with a digest
  // of its source, since a body replaced under the same name would otherwise look unchanged;
  // triggers and indexes come with their full definition. From the ledger it takes component and
  // version but not the time of application, which differs between two databases.
  const std::string kRouteWatch = R"(
SELECT 'trigger ' || pg_get_triggerdef(oid) FROM pg_trigger WHERE tgname LIKE 'group\_v2\_home\_route\_%'
UNION ALL
SELECT 'function ' || proname || ' ' || md5(prosrc) FROM pg_proc WHERE proname LIKE 'group\_v2\_home\_route\_%'
UNION ALL
SELECT 'index ' || indexdef FROM pg_indexes WHERE tablename = 'group_v2_messages'
UNION ALL
SELECT 'ledger ' || component || ' ' || version FROM qelserver_schema_migrations
ORDER BY 1)";
  // Serves as the reference and is not changed afterwards; its list is read again for both
  // comparisons below.
  FreshDatabase fresh;
  ASSERT_TRUE(fresh.pool());
  ASSERT_TRUE(EnsureSchemaWithOptions(fresh.pool(), true));

  FreshDatabase db;
  ASSERT_TRUE(db.pool());
  // The older state is made by taking a complete new schema back piece by piece, so whatever this
  // test does not undo is already in its present form.
  ASSERT_TRUE(EnsureSchemaWithOptions(db.pool(), true));
  // The triggers go before the function dropped further down, because PostgreSQL refuses DROP
  // FUNCTION without CASCADE while a trigger still calls the function.
  for (const char* trigger : {"inserted", "updated", "deleted"}) {
    db.Exec(fmt::format("DROP TRIGGER group_v2_home_route_due_{} ON mesh_dht_records", trigger));
  }
  // Trigger names belong to their table in PostgreSQL, so DROP TRIGGER must name it, and the
  // triggers on the conflicts table need a loop of their own. A trigger that has since been
  // renamed makes the statement fail instead of being passed over.
  for (const char* trigger : {"conflict_written", "conflict_deleted"}) {
    db.Exec(fmt::format("DROP TRIGGER group_v2_home_route_due_{} ON mesh_dht_record_conflicts", trigger));
  }
  db.Exec("DROP FUNCTION group_v2_home_route_owners_due()");
  db.Exec("DROP INDEX group_v2_messages_home_plan_group_idx");
  // The step before, as it ran: its function body, its ledger row as it is.
  for (const std::string& statement : GroupV2HomePlanSettledSchemaStatements()) db.Exec(statement);
  // With its ledger row gone, the step counts as not yet applied on this database. The list above
  // includes the ledger, so the final comparison also requires that the row comes back.
  db.Exec("DELETE FROM qelserver_schema_migrations WHERE component = 'group_v2_home_plan_turns'");
  // The rows go in after the schema has been taken back and before the start, so the step runs
  // over data that it has to leave alone.
  db.Script(Fill(std::string(kValidRows)));
  const V contents = GroupV2Contents(db);
  // Makes sure that taking the schema back had an effect. If the two lists were already equal
  // here, the same comparison after the start would succeed without the start having done
  // anything. An assertion, since the rest of the test means nothing in that case.
  ASSERT_NE(db.Rows(kRouteWatch), fresh.Rows(kRouteWatch));

  auto st = EnsureSchemaWithOptions(db.pool(), true);
  ASSERT_TRUE(st) << st.error().Text();
  // The digest of the function source makes this more than a check of names: the body that the
  // older step installed must have been replaced by the present one.
  EXPECT_EQ(db.Rows(kRouteWatch), fresh.Rows(kRouteWatch));
  EXPECT_EQ(GroupV2Contents(db), contents);
}

// Rows an older layout cannot be brought forward without stop the start
// with their message; the attempt leaves the database as it was.
TEST(GroupV2Schema, RefusesRowsItCannotConvert) {
  struct Case {
    const char* name;
    const char* setup;  // run on the older layout
    // Place of the refusing statement in the full list, as the error text reports it. A statement
    // added or removed ahead of it moves this number, and a change anywhere in the list moves the
    // total of 309 in the expectation below.
    int position;
    // Part of the error text that says which table holds the rows; it comes from the conversion
    // statement itself.
    const char* message;
  };
  // The first case removes the columns from which the batch mappings would get their route. The
  // second has to drop the foreign key first, because no Inbox batch 4... exists; the settlement
  // then has no batch to take its routing from. In the third the batch is there but the signed
  // document lacks expiresAt. Both settlement cases leave row 1 intact, so a single bad row must
  // stop the start.
  const Case cases[] = {
      {"mapping without a route",
       "ALTER TABLE group_v2_inbox_recipient_refs DROP COLUMN route_epoch, DROP COLUMN route_record_hash", 232,
       "group_v2_inbox_batch_recipient_refs contains route-less durable mappings"},
      {"settlement of a batch that is gone",
       "ALTER TABLE group_v2_inbox_settlement_outbox DROP CONSTRAINT group_v2_inbox_settlement_outbox_batch_id_fkey; "
       "UPDATE group_v2_inbox_settlement_outbox SET batch_id = repeat('4', 64) WHERE settlement_seq = 2",
       247, "group_v2_inbox_settlement_outbox contains settlement rows without durable routing metadata"},
      {"settlement without its signed expiry",
       "UPDATE group_v2_inbox_settlement_outbox SET settlement_json = '{\"settledAt\": 1500}' "
       "WHERE settlement_seq = 2",
       247, "group_v2_inbox_settlement_outbox contains settlement rows without durable routing metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case, because the setup changes tables and cannot be combined with that
    // of another case.
    FreshDatabase db;
    ASSERT_TRUE(db.pool());
    db.Script(Fill(std::string(kOlderGroupV2Tables)));
    // Runs after the old layout is complete and before the snapshots, so the damage belongs to the
    // state that must be found again after the refusal.
    db.Script(c.setup);
    // All tables, not just those of Group V2: the core statements at the head of the list create
    // tables too, and those must disappear again with the rest.
    const auto tables = db.Tables();
    // The catalogue is used instead of GroupV2Contents, which would fail here: the old layout
    // lacks many of the tables it reads, group_v2_welcomes for one.
    const V before = db.Rows(kGroupV2Catalogue);
    auto st = EnsureSchemaWithOptions(db.pool(), true);
    ASSERT_FALSE(st);
    // The position pins down which statement refused. Without it, an earlier statement that fails
    // on the same rows for another reason could pass for the intended refusal.
    EXPECT_THAT(st.error().Text(), StartsWith(fmt::format("apply schema statement {}/309: ", c.position)));
    EXPECT_THAT(st.error().Text(), HasSubstr(c.message));
    // 23502 is PostgreSQL's code for a missing value in a NOT NULL column. Callers that look at
    // the code and people who read the message are thus told the same thing: a value that the new
    // layout needs is not there.
    EXPECT_EQ(pg::SqlState(st.error()), "23502");
    // The statements ahead of the failing one had already run, so an equal list of tables shows
    // that the whole attempt was undone and not just its last statement.
    EXPECT_EQ(db.Tables(), tables);
    // Covers what the list of tables cannot show: a column, constraint or index that was added to
    // or dropped from an existing table before the refusal.
    EXPECT_EQ(db.Rows(kGroupV2Catalogue), before);
    // The refused start must give up the schema lock as well. If it were still held, the next
    // start, made after the rows have been put right, could not take it.
    EXPECT_TRUE(db.SchemaLockFree());
  }
}

}  // namespace
}  // namespace qel::db
