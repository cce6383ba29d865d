#include "qel/db/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "qel/db/mailbox_usage_schema.hpp"
#include "qel/db/migrate.hpp"
#include "qel/db/sql_text.hpp"

namespace qel::db {
namespace {

bool NamesGroupV2(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s.find("group_v2_") != std::string::npos;
}

TEST(SchemaChecksum, KnownValueAndTrimming) {
  EXPECT_EQ(SchemaStatementsChecksum({"SELECT 1"}), "60e5e70c8f5606e83b77a9737847a2a95197e97259474c618b783c0dfcaced8b");
  // Surrounding white space does not count; inner white space and order do.
  EXPECT_EQ(SchemaStatementsChecksum({" \n\tSELECT 1 \n"}), SchemaStatementsChecksum({"SELECT 1"}));
  EXPECT_NE(SchemaStatementsChecksum({"SELECT  1"}), SchemaStatementsChecksum({"SELECT 1"}));
  EXPECT_NE(SchemaStatementsChecksum({"SELECT 1", "SELECT 2"}), SchemaStatementsChecksum({"SELECT 2", "SELECT 1"}));
  // The length prefix and separator keep statement boundaries apart.
  EXPECT_NE(SchemaStatementsChecksum({"SELECT 1", "2"}), SchemaStatementsChecksum({"SELECT 12"}));
  EXPECT_EQ(SchemaStatementsChecksum({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Databases hold this checksum in the step's ledger row: the generated text
// of a version must stay byte for byte what it was.
TEST(SchemaChecksum, MailboxUsageStepUnchangedAtItsVersion) {
  ASSERT_EQ(kMailboxUsageVersion, 6);
  EXPECT_EQ(SchemaStatementsChecksum(MailboxUsageSchemaStatements()),
            "7ce438f7c7e4cd98eded3236c40a41f14bde7aafaaa0babb453d59406f056439");
}

// The Home plan step's row triggers get another function body from the step
// after it, which leaves this step's text as servers recorded it.
TEST(SchemaChecksum, HomePlanSettledStepUnchangedAtItsVersion) {
  ASSERT_EQ(kHomePlanSettledVersion, 1);
  EXPECT_EQ(SchemaStatementsChecksum(GroupV2HomePlanSettledSchemaStatements()),
            "32c3570d20ba25c6f05453965a5506eb459f6bd720c3092149c2598df8ed0f7e");
}

TEST(SchemaOptions, GroupV2FilterKeepsOrderAndIgnoresCase) {
  const Statements list = {"CREATE TABLE a ()", "CREATE TABLE group_v2_x ()", "CREATE INDEX ON GROUP_V2_Y (z)",
                           "CREATE TABLE groupv2 ()", "CREATE TABLE b ()"};
  EXPECT_EQ(SchemaStatementsForOptions(list, true), list);
  EXPECT_EQ(SchemaStatementsForOptions(list, false),
            (Statements{"CREATE TABLE a ()", "CREATE TABLE groupv2 ()", "CREATE TABLE b ()"}));
}

// The segments tile positions 1..309 in order, each holds exactly its
// positions, and only Group V2 segments name Group V2 objects.
TEST(SchemaSegments, LayoutAndCounts) {
  int next = 1;
  int groupV2Positions = 0;
  for (const auto& seg : SchemaSegments()) {
    SCOPED_TRACE(std::string(seg.name));
    EXPECT_EQ(seg.first, next);
    EXPECT_GE(seg.last, seg.first);
    next = seg.last + 1;
    if (seg.groupV2) groupV2Positions += seg.last - seg.first + 1;
    const Statements st = seg.statements();
    EXPECT_EQ(static_cast<int>(st.size()), seg.last - seg.first + 1);
    for (const auto& s : st) EXPECT_EQ(NamesGroupV2(s), seg.groupV2) << s;
  }
  EXPECT_EQ(next, kSchemaStatementCount + 1);
  EXPECT_EQ(kSchemaStatementCount - groupV2Positions, kSchemaStatementCountWithoutGroupV2);
  const Statements all = SchemaStatements();
  EXPECT_EQ(all.size(), static_cast<size_t>(kSchemaStatementCount));
  EXPECT_EQ(SchemaStatementsForOptions(all, false).size(), static_cast<size_t>(kSchemaStatementCountWithoutGroupV2));
}

// The ledger row ("core", 13) carries the checksum of the list without
// Group V2. Filling the Group V2 segments must
// leave it as it is, or every such database would refuse the next start.
TEST(SchemaChecksum, UnchangedByGroupV2Statements) {
  Statements withoutGroupV2;
  for (const auto& seg : SchemaSegments()) {
    if (seg.groupV2) continue;
    for (auto& s : seg.statements()) withoutGroupV2.push_back(std::move(s));
  }
  const std::string sum = SchemaStatementsChecksum(SchemaStatementsForOptions(SchemaStatements(), false));
  EXPECT_EQ(sum, SchemaStatementsChecksum(withoutGroupV2));
  EXPECT_EQ(sum, "01ebd886d4afd6e9bc422f7266eb15748bcabe55518b7b3c8b2b198f6d8d8c22");
}

// The storage bounds step has its own row and checksum (over its list with
// Group V2 off), and recognises by its checksum exactly the row
// ("core", 14) that servers before it wrote for the core list and these
// statements together.
TEST(SchemaChecksum, StorageBoundsStepAndTheRowItReplaces) {
  const SchemaStep off = AdditionalSchemaSteps(false).front();
  const SchemaStep on = AdditionalSchemaSteps(true).front();
  EXPECT_EQ(off.component, "storage_bounds");
  EXPECT_EQ(off.version, 1);
  EXPECT_EQ(off.name, "storage_bounds_and_operation_results");
  EXPECT_EQ(on.statements, StorageBoundsSchemaStatements());
  EXPECT_EQ(on.statements.size(), 16u);
  EXPECT_EQ(off.statements.size(), 14u);
  EXPECT_EQ(on.checksumStatements, off.statements);
  EXPECT_EQ(SchemaStatementsChecksum(*off.checksumStatements),
            "dacec95003b3a12401f3b287c696d761cfb55d08a9193abf0b63e26ab010f831");
  ASSERT_TRUE(on.replaces);
  EXPECT_EQ(on.replaces->component, "core");
  EXPECT_EQ(on.replaces->version, 14);
  EXPECT_EQ(on.replaces->name, "storage_bounds_and_operation_results");
  EXPECT_EQ(on.replaces->checksum, "7e0bb84159475b536f3fe37de5f0576823487ab8d1f87eb4af41483fe9c279e5");
  EXPECT_EQ(off.replaces->checksum, on.replaces->checksum);
}

// The Group V2 tables, in the order the list creates them.
TEST(SchemaSegments, GroupV2TableOrder) {
  constexpr std::string_view create = "CREATE TABLE IF NOT EXISTS ";
  std::vector<std::string> created;
  for (const auto& s : SchemaStatements()) {
    if (!s.starts_with(create) || !NamesGroupV2(s)) continue;
    created.push_back(s.substr(create.size(), s.find(' ', create.size()) - create.size()));
  }
  const std::vector<std::string> want = {"group_v2_authority_projections",
                                         "group_v2_descriptors",
                                         "group_v2_home_heads",
                                         "group_v2_home_migration_preparations",
                                         "group_v2_members",
                                         "group_v2_leave_requests",
                                         "group_v2_member_devices",
                                         "group_v2_control_records",
                                         "group_v2_control_pending",
                                         "group_v2_control_conflicts",
                                         "group_v2_device_credentials",
                                         "group_v2_device_credential_revocations",
                                         "group_v2_device_credential_conflicts",
                                         "group_v2_key_packages",
                                         "group_v2_key_package_guards",
                                         "group_v2_welcomes",
                                         "group_v2_ingress_results",
                                         "group_v2_messages",
                                         "group_v2_message_recipients",
                                         "group_v2_message_recipient_devices",
                                         "group_v2_home_delivery_batches",
                                         "group_v2_home_delivery_outbox",
                                         "group_v2_home_route_refs",
                                         "group_v2_home_settlements",
                                         "group_v2_message_conflicts",
                                         "group_v2_message_identity_conflicts",
                                         "group_v2_inbox_bodies",
                                         "group_v2_inbox_recipient_refs",
                                         "group_v2_inbox_delivery_refs",
                                         "group_v2_inbox_ack_tombstones",
                                         "group_v2_inbox_batches",
                                         "group_v2_inbox_batch_recipient_refs",
                                         "group_v2_inbox_settlement_outbox",
                                         "group_v2_inbox_conflicts",
                                         "group_v2_inbox_transport_keys"};
  EXPECT_EQ(created, want);
  // The one Group V2 table of the storage bounds step.
  std::vector<std::string> step;
  for (const auto& s : StorageBoundsSchemaStatements()) {
    if (s.starts_with(create) && NamesGroupV2(s)) step.push_back(s);
  }
  ASSERT_EQ(step.size(), 1u);
  EXPECT_TRUE(step[0].starts_with("CREATE TABLE IF NOT EXISTS group_v2_operation_results ")) << step[0];
}

// The Group V2 data statements stand at their fixed positions and are the
// only Group V2 statements that change rows.
TEST(SchemaSegments, GroupV2DataStatementPositions) {
  const std::map<int, std::string> data = {
      {143, "UPDATE group_v2_home_delivery_batches"},    {162, "UPDATE group_v2_home_delivery_outbox"},
      {244, "UPDATE group_v2_inbox_settlement_outbox"},  {245, "UPDATE group_v2_inbox_settlement_outbox"},
      {246, "UPDATE group_v2_inbox_settlement_outbox"},  {250, "INSERT INTO group_v2_inbox_ack_tombstones"},
      {251, "DELETE FROM group_v2_inbox_delivery_refs"},
  };
  const Statements all = SchemaStatements();
  ASSERT_EQ(all.size(), static_cast<size_t>(kSchemaStatementCount));
  for (const auto& seg : SchemaSegments()) {
    if (!seg.groupV2) continue;
    for (int pos = seg.first; pos <= seg.last; ++pos) {
      const std::string& s = all[pos - 1];
      const bool changesRows = s.starts_with("UPDATE") || s.starts_with("INSERT") || s.starts_with("DELETE");
      auto it = data.find(pos);
      EXPECT_EQ(changesRows, it != data.end()) << pos << ": " << s;
      if (it != data.end()) {
        EXPECT_TRUE(s.starts_with(it->second)) << pos << ": " << s;
      }
    }
  }
}

// The data statements of the mesh segments stand at their fixed positions
// (201-202 and 274 of the list).
TEST(SchemaSegments, MeshDataStatementPositions) {
  const Statements delivery = MeshDeliverySchemaStatements();
  ASSERT_EQ(delivery.size(), 14u);
  EXPECT_TRUE(delivery[201 - 191].starts_with("UPDATE mesh_envelope_conflicts ")) << delivery[201 - 191];
  EXPECT_TRUE(delivery[202 - 191].starts_with("DELETE FROM mesh_envelope_conflicts ")) << delivery[202 - 191];
  const Statements wire = MeshIngressOutboxWireHashSchemaStatements();
  ASSERT_EQ(wire.size(), 5u);
  EXPECT_TRUE(wire[274 - 272].starts_with("UPDATE mesh_ingress_outbox")) << wire[274 - 272];
  for (const auto& s :
       {MeshDHTSchemaStatements(), MeshProfileDocumentsSchemaStatements(), MeshIngressOutboxQuotaSchemaStatements(),
        MeshIngressOutboxUpgradeSchemaStatements(), MeshIngressOutboxConflictsSchemaStatements()}) {
    for (const auto& st : s) EXPECT_FALSE(st.starts_with("UPDATE") || st.starts_with("DELETE")) << st;
  }
}

TEST(SchemaLedger, LockKeyAndStatements) {
  EXPECT_EQ(kSchemaLockKey, 0x51656C5365727665);
  const std::string sum(64, 'a');
  const std::string guard = SchemaMigrationGuardSQL(sum);
  EXPECT_TRUE(guard.starts_with("DO $qel_schema$"));
  EXPECT_TRUE(guard.ends_with("$qel_schema$"));
  EXPECT_NE(guard.find("'" + sum + "'"), std::string::npos);
  EXPECT_NE(guard.find("component = 'core'"), std::string::npos);
  const std::string rec = RecordSchemaMigrationSQL(sum);
  EXPECT_NE(rec.find("VALUES ('core', 13, 'group_inbox_expiry_lookup', '" + sum + "'"), std::string::npos);
  EXPECT_NE(rec.find("ON CONFLICT (component, version) DO NOTHING"), std::string::npos);
}

TEST(SqlText, SafeIdentifierAndLiteral) {
  struct Case {
    std::string_view text;
    bool safe;
  };
  for (const Case& c :
       {Case{"qelserver", true}, Case{"Qel_Server_2", true}, Case{"_", true}, Case{"", false}, Case{"bad-name", false},
        Case{"bad name", false}, Case{"a;b", false}, Case{"naïve", false}, Case{"x\"y", false}}) {
    EXPECT_EQ(IsSafeIdentifier(c.text), c.safe) << c.text;
  }
  EXPECT_EQ(QuoteLiteral(""), "''");
  EXPECT_EQ(QuoteLiteral("abc"), "'abc'");
  EXPECT_EQ(QuoteLiteral("it's"), "'it''s'");
  EXPECT_EQ(QuoteLiteral("''"), "''''''");
}

}  // namespace
}  // namespace qel::db
