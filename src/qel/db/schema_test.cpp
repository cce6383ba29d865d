#include "qel/db/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "qel/db/mailbox_usage_schema.hpp"
#include "qel/db/sql_text.hpp"

namespace qel::db {
namespace {

bool namesGroupV2(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s.find("group_v2_") != std::string::npos;
}

TEST(SchemaChecksum, KnownValueAndTrimming) {
  EXPECT_EQ(schemaStatementsChecksum({"SELECT 1"}), "60e5e70c8f5606e83b77a9737847a2a95197e97259474c618b783c0dfcaced8b");
  // Surrounding white space does not count; inner white space and order do.
  EXPECT_EQ(schemaStatementsChecksum({" \n\tSELECT 1 \n"}), schemaStatementsChecksum({"SELECT 1"}));
  EXPECT_NE(schemaStatementsChecksum({"SELECT  1"}), schemaStatementsChecksum({"SELECT 1"}));
  EXPECT_NE(schemaStatementsChecksum({"SELECT 1", "SELECT 2"}), schemaStatementsChecksum({"SELECT 2", "SELECT 1"}));
  // The length prefix and separator keep statement boundaries apart.
  EXPECT_NE(schemaStatementsChecksum({"SELECT 1", "2"}), schemaStatementsChecksum({"SELECT 12"}));
  EXPECT_EQ(schemaStatementsChecksum({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Databases hold this checksum in the step's ledger row: the generated text
// of a version must stay byte for byte what it was.
TEST(SchemaChecksum, MailboxUsageStepUnchangedAtItsVersion) {
  ASSERT_EQ(kMailboxUsageVersion, 6);
  EXPECT_EQ(schemaStatementsChecksum(mailboxUsageSchemaStatements()),
            "7ce438f7c7e4cd98eded3236c40a41f14bde7aafaaa0babb453d59406f056439");
}

TEST(SchemaOptions, GroupV2FilterKeepsOrderAndIgnoresCase) {
  const Statements list = {"CREATE TABLE a ()", "CREATE TABLE group_v2_x ()", "CREATE INDEX ON GROUP_V2_Y (z)",
                           "CREATE TABLE groupv2 ()", "CREATE TABLE b ()"};
  EXPECT_EQ(schemaStatementsForOptions(list, true), list);
  EXPECT_EQ(schemaStatementsForOptions(list, false),
            (Statements{"CREATE TABLE a ()", "CREATE TABLE groupv2 ()", "CREATE TABLE b ()"}));
}

// The segments tile positions 1..309 in order; each is either still empty
// (its subsystem not built yet) or holds exactly its positions, and only
// Group V2 segments name Group V2 objects.
TEST(SchemaSegments, LayoutAndCounts) {
  int next = 1;
  int groupV2Positions = 0;
  bool complete = true;
  for (const auto& seg : schemaSegments()) {
    SCOPED_TRACE(std::string(seg.name));
    EXPECT_EQ(seg.first, next);
    EXPECT_GE(seg.last, seg.first);
    next = seg.last + 1;
    if (seg.group_v2) groupV2Positions += seg.last - seg.first + 1;
    const Statements st = seg.statements();
    if (st.empty()) {
      complete = false;
      continue;
    }
    EXPECT_EQ(static_cast<int>(st.size()), seg.last - seg.first + 1);
    for (const auto& s : st) EXPECT_EQ(namesGroupV2(s), seg.group_v2) << s;
  }
  EXPECT_EQ(next, kSchemaStatementCount + 1);
  EXPECT_EQ(kSchemaStatementCount - groupV2Positions, kSchemaStatementCountWithoutGroupV2);
  if (complete) {
    const Statements all = schemaStatements();
    EXPECT_EQ(all.size(), static_cast<size_t>(kSchemaStatementCount));
    EXPECT_EQ(schemaStatementsForOptions(all, false).size(), static_cast<size_t>(kSchemaStatementCountWithoutGroupV2));
  }
}

TEST(SchemaSegments, CoreAndMessagingFilled) {
  for (auto fn :
       {userDataSchemaStatements, dmMessagesSchemaStatements, friendRequestSchemaStatements, challengesSchemaStatements,
        apiSessionsSchemaStatements, serviceIdentitySchemaStatements, pushNotifyOutboxSchemaStatements,
        relayEventsSchemaStatements, dmAckTombstonesSchemaStatements, messageEnvelopeConflictsSchemaStatements,
        messagingCleanupSchemaStatements, clientIPsSchemaStatements}) {
    EXPECT_FALSE(fn().empty());
  }
}

// The data statements of the mesh segments stand at their fixed positions
// (201-202 and 274 of the list).
TEST(SchemaSegments, MeshDataStatementPositions) {
  const Statements delivery = meshDeliverySchemaStatements();
  ASSERT_EQ(delivery.size(), 14u);
  EXPECT_TRUE(delivery[201 - 191].starts_with("UPDATE mesh_envelope_conflicts ")) << delivery[201 - 191];
  EXPECT_TRUE(delivery[202 - 191].starts_with("DELETE FROM mesh_envelope_conflicts ")) << delivery[202 - 191];
  const Statements wire = meshIngressOutboxWireHashSchemaStatements();
  ASSERT_EQ(wire.size(), 5u);
  EXPECT_TRUE(wire[274 - 272].starts_with("UPDATE mesh_ingress_outbox")) << wire[274 - 272];
  for (const auto& s :
       {meshDHTSchemaStatements(), meshProfileDocumentsSchemaStatements(), meshIngressOutboxQuotaSchemaStatements(),
        meshIngressOutboxUpgradeSchemaStatements(), meshIngressOutboxConflictsSchemaStatements()}) {
    for (const auto& st : s) EXPECT_FALSE(st.starts_with("UPDATE") || st.starts_with("DELETE")) << st;
  }
}

TEST(SchemaLedger, LockKeyAndStatements) {
  EXPECT_EQ(kSchemaLockKey, 0x51656C5365727665);
  const std::string sum(64, 'a');
  const std::string guard = schemaMigrationGuardSQL(sum);
  EXPECT_TRUE(guard.starts_with("DO $qel_schema$"));
  EXPECT_TRUE(guard.ends_with("$qel_schema$"));
  EXPECT_NE(guard.find("'" + sum + "'"), std::string::npos);
  EXPECT_NE(guard.find("component = 'core'"), std::string::npos);
  const std::string rec = recordSchemaMigrationSQL(sum);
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
    EXPECT_EQ(isSafeIdentifier(c.text), c.safe) << c.text;
  }
  EXPECT_EQ(quoteLiteral(""), "''");
  EXPECT_EQ(quoteLiteral("abc"), "'abc'");
  EXPECT_EQ(quoteLiteral("it's"), "'it''s'");
  EXPECT_EQ(quoteLiteral("''"), "''''''");
}

}  // namespace
}  // namespace qel::db

namespace qel::db {
namespace {

// Every segment outside Group V2 is filled, so the list the ledger checksum
// covers is complete.
TEST(SchemaSegments, ChecksumListComplete) {
  EXPECT_EQ(schemaStatementsForOptions(schemaStatements(), false).size(),
            static_cast<size_t>(kSchemaStatementCountWithoutGroupV2));
}

}  // namespace
}  // namespace qel::db
