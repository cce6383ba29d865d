/*
 * Assembles the ordered list of core schema statements and generates the SQL that checks a
 * database against it. The segment table names one builder function per group of tables; their
 * flattened output is what the Group V2 filter narrows and what the checksum is taken over. That
 * checksum then goes into both the guard and the ledger insert. Nothing here runs SQL, so the
 * caller keeps the order: create the ledger table first, because the guard reads it, then run the
 * guard, and insert the ledger row.
 */
#include "qel/db/schema.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/text.hpp"
#include "qel/db/sql_text.hpp"

namespace qel::db {

// The order of the rows is the order of the statements, so moving a segment changes the checksum
// as well as the order of execution. Positions are inclusive and continue without gaps: a segment
// that grows shifts first and last of every later one.
const std::vector<SchemaSegment>& SchemaSegments() {
  // The rows flagged true cover 35 + 19 + 3 + 54 + 49 + 4 = 164 positions, which leaves 145 of the
  // 309, the count declared for Group V2 off.
  static const std::vector<SchemaSegment> segments = {
      {"userDataSchemaStatements", 1, 3, false, UserDataSchemaStatements},
      {"dmMessagesSchemaStatements", 4, 10, false, DmMessagesSchemaStatements},
      {"friendRequestSchemaStatements", 11, 19, false, FriendRequestSchemaStatements},
      {"challengesSchemaStatements", 20, 21, false, ChallengesSchemaStatements},
      {"apiSessionsSchemaStatements", 22, 28, false, ApiSessionsSchemaStatements},
      {"serviceIdentitySchemaStatements", 29, 31, false, ServiceIdentitySchemaStatements},
      {"meshCatalogRecordsSchemaStatements", 32, 35, false, MeshCatalogRecordsSchemaStatements},
      {"meshDiscoverySchemaStatements", 36, 41, false, MeshDiscoverySchemaStatements},
      {"meshCatalogStateSchemaStatements", 42, 56, false, MeshCatalogStateSchemaStatements},
      {"groupV2ControlSchemaStatements", 57, 91, true, GroupV2ControlSchemaStatements},
      {"groupV2DeviceIdentitySchemaStatements", 92, 110, true, GroupV2DeviceIdentitySchemaStatements},
      {"groupV2IngressResultsSchemaStatements", 111, 113, true, GroupV2IngressResultsSchemaStatements},
      {"groupV2HomeDeliverySchemaStatements", 114, 167, true, GroupV2HomeDeliverySchemaStatements},
      {"meshDHTSchemaStatements", 168, 181, false, MeshDHTSchemaStatements},
      {"meshProfileDocumentsSchemaStatements", 182, 184, false, MeshProfileDocumentsSchemaStatements},
      {"meshPeerSessionSchemaStatements", 185, 190, false, MeshPeerSessionSchemaStatements},
      {"meshDeliverySchemaStatements", 191, 204, false, MeshDeliverySchemaStatements},
      {"groupV2InboxSchemaStatements", 205, 253, true, GroupV2InboxSchemaStatements},
      {"groupV2InboxTransportKeySchemaStatements", 254, 257, true, GroupV2InboxTransportKeySchemaStatements},
      {"meshFriendControlSchemaStatements", 258, 271, false, MeshFriendControlSchemaStatements},
      {"meshIngressOutboxWireHashSchemaStatements", 272, 276, false, MeshIngressOutboxWireHashSchemaStatements},
      {"meshIngressOutboxQuotaSchemaStatements", 277, 280, false, MeshIngressOutboxQuotaSchemaStatements},
      {"meshIngressOutboxUpgradeSchemaStatements", 281, 292, false, MeshIngressOutboxUpgradeSchemaStatements},
      {"meshIngressOutboxConflictsSchemaStatements", 293, 294, false, MeshIngressOutboxConflictsSchemaStatements},
      {"pushNotifyOutboxSchemaStatements", 295, 298, false, PushNotifyOutboxSchemaStatements},
      {"relayEventsSchemaStatements", 299, 300, false, RelayEventsSchemaStatements},
      {"dmAckTombstonesSchemaStatements", 301, 302, false, DmAckTombstonesSchemaStatements},
      {"messageEnvelopeConflictsSchemaStatements", 303, 304, false, MessageEnvelopeConflictsSchemaStatements},
      {"messagingCleanupSchemaStatements", 305, 308, false, MessagingCleanupSchemaStatements},
      {"clientIPsSchemaStatements", 309, 309, false, ClientIPsSchemaStatements},
  };
  return segments;
}

// These parts are not in the segment table, so changing them leaves the core list's checksum as it
// was.
Statements StorageBoundsSchemaStatements() {
  Statements all;
  for (auto* part : {MeshDHTStorageBoundsSchemaStatements, MeshDiscoveryAdmissionCallerSchemaStatements,
                     GroupV2OperationResultsSchemaStatements}) {
    // The range-for keeps the returned vector alive for the whole loop, so its strings can be
    // moved out instead of copied.
    for (auto& s : part()) all.push_back(std::move(s));
  }
  return all;
}

Statements SchemaStatements() {
  Statements all;
  all.reserve(kSchemaStatementCount);
  for (const auto& seg : SchemaSegments()) {
    Statements part = seg.statements();
    for (auto& s : part) all.push_back(std::move(s));
  }
  return all;
}

Statements SchemaStatementsForOptions(const Statements& statements, bool groupV2Enabled) {
  if (groupV2Enabled) return statements;
  Statements out;
  out.reserve(statements.size());
  for (const auto& s : statements) {
    // The text alone decides, wherever the marker stands in it, even inside a comment or literal;
    // a segment's groupV2 flag is not consulted. Lower-casing is only for the search: the
    // statement is kept in its original spelling, which the checksum depends on.
    if (base::ToLowerASCII(s).find("group_v2_") == std::string::npos) out.push_back(s);
  }
  return out;
}

// The length prefix and the closing zero byte mark where each statement ends, so {"ab", "c"} feeds
// "2:ab", zero, "1:c", zero and cannot collide with {"a", "bc"} by mere joining. Whitespace around
// a statement is ignored, but inner whitespace and the order of statements count, so even
// reformatting a statement gives a new sum.
std::string SchemaStatementsChecksum(const Statements& statements) {
  base::Sha256Hasher hasher;
  for (const auto& s : statements) {
    const std::string_view trimmed = base::TrimSpace(s);
    hasher.Update(fmt::format("{}:", trimmed.size()));
    hasher.Update(trimmed);
    // The explicit length is needed: a view made from "\0" alone would stop at the zero and be
    // empty.
    hasher.Update(std::string_view("\0", 1));
  }
  const base::Sha256Digest digest = hasher.Finish();
  return base::HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
}

std::string SchemaMigrationLedgerSQL() {
  // The primary key lets several versions of one component stand side by side, which is why the
  // guard looks for the highest, and it is the conflict target the ledger insert relies on.
  return R"(CREATE TABLE IF NOT EXISTS qelserver_schema_migrations (
  component TEXT NOT NULL CHECK (component ~ '^[a-z][a-z0-9._-]{0,63}$'),
  version BIGINT NOT NULL CHECK (version BETWEEN 1 AND 9007199254740991),
  name TEXT NOT NULL CHECK (name ~ '^[a-z][a-z0-9._-]{0,127}$'),
  checksum TEXT NOT NULL CHECK (checksum ~ '^[0-9a-f]{64}$'),
  applied_at BIGINT NOT NULL CHECK (applied_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (component, version)
))";
}

std::string SchemaMigrationGuardSQL(std::string_view checksum) {
  return MigrationGuardSQL(kSchemaComponent, kSchemaVersion, checksum);
}

std::string MigrationGuardSQL(std::string_view component, int64_t version, std::string_view checksum) {
  // On a fresh ledger max() yields NULL and the second query finds no row, so both checks pass.
  // For version 13, a recorded 14 raises, a lone 12 passes, and a 13 raises only if its checksum
  // differs. A former ("core", 14) row must therefore be moved to its own component before the
  // core guard runs. The bare % signs are filled by RAISE, the braces by fmt.
  return fmt::format(R"(DO $qel_schema$
DECLARE
  recorded_version BIGINT;
  recorded_checksum TEXT;
BEGIN
  SELECT max(version) INTO recorded_version
    FROM qelserver_schema_migrations WHERE component = {0};
  IF recorded_version IS NOT NULL AND recorded_version > {1} THEN
    RAISE EXCEPTION 'database schema version % is newer than this QelServer supports (%)', recorded_version, {1}
      USING ERRCODE = '55000';
  END IF;
  SELECT checksum INTO recorded_checksum
    FROM qelserver_schema_migrations WHERE component = {0} AND version = {1};
  IF FOUND AND recorded_checksum <> {2} THEN
    RAISE EXCEPTION 'database schema version % checksum does not match this QelServer binary', {1}
      USING ERRCODE = '55000';
  END IF;
END
$qel_schema$)",
                     QuoteLiteral(component), version, QuoteLiteral(checksum));
}

std::string RecordSchemaMigrationSQL(std::string_view checksum) {
  return RecordMigrationSQL(kSchemaComponent, kSchemaVersion, kSchemaName, checksum);
}

std::string RecordMigrationSQL(std::string_view component, int64_t version, std::string_view name,
                               std::string_view checksum) {
  // The time is in whole milliseconds: an epoch of 1700000000.1234 seconds is stored as
  // 1700000000123. An existing row is left alone, with its first applied_at and its checksum, so a
  // differing checksum goes unnoticed here and only the guard reports it.
  return fmt::format(
      R"(INSERT INTO qelserver_schema_migrations (component, version, name, checksum, applied_at)
VALUES ({}, {}, {}, {}, round(extract(epoch FROM clock_timestamp()) * 1000)::BIGINT)
ON CONFLICT (component, version) DO NOTHING)",
      QuoteLiteral(component), version, QuoteLiteral(name), QuoteLiteral(checksum));
}

// The new constraint must be a CHECK on exactly "kind" naming all four
// kinds; the old one is dropped only when it is the two-kind form, so that a
// constraint of the same name that someone else made is never lost quietly.
std::string MeshFriendControlKindConstraintUpgradeSQL(std::string_view table, std::string_view newName,
                                                      std::string_view oldName, std::string_view checkExpr) {
  // NOT VALID adds the rule without scanning the table; VALIDATE then checks the existing rows,
  // also for a constraint an earlier run left unvalidated. A failure undoes the whole block, and
  // once the upgrade is done a further run changes nothing. Table and names go in both bare and as
  // literals compared with the catalogue, so constraint names must be plain lower-case
  // identifiers: "Kind_X" would be created as kind_x and not be found next time. checkExpr must
  // use only the column kind and name all four quoted kinds, or the next run raises.
  return fmt::format(R"(DO $qel_schema$
DECLARE
  con_type "char";
  con_def TEXT;
  con_valid BOOLEAN;
  con_cols TEXT[];
  con_found BOOLEAN;
BEGIN
  SELECT c.contype, pg_get_constraintdef(c.oid), c.convalidated,
         ARRAY(SELECT a.attname::TEXT FROM unnest(c.conkey) AS k(attnum)
                 JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum)
    INTO con_type, con_def, con_valid, con_cols
    FROM pg_constraint c
   WHERE c.conrelid = {tq}::regclass AND c.conname = {nq};
  con_found := FOUND;
  IF con_found AND NOT (con_type = 'c' AND con_cols = ARRAY['kind']::TEXT[]
      AND strpos(con_def, '''friend_request''') > 0 AND strpos(con_def, '''friend_receipt''') > 0
      AND strpos(con_def, '''friend_reject''') > 0 AND strpos(con_def, '''friend_cancel''') > 0) THEN
    RAISE EXCEPTION '% exists with an incompatible definition', {nq};
  END IF;
  IF NOT con_found THEN
    ALTER TABLE {t} ADD CONSTRAINT {n} CHECK ({expr}) NOT VALID;
    con_valid := FALSE;
  END IF;
  IF NOT con_valid THEN
    ALTER TABLE {t} VALIDATE CONSTRAINT {n};
  END IF;
  SELECT c.contype, pg_get_constraintdef(c.oid),
         ARRAY(SELECT a.attname::TEXT FROM unnest(c.conkey) AS k(attnum)
                 JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum)
    INTO con_type, con_def, con_cols
    FROM pg_constraint c
   WHERE c.conrelid = {tq}::regclass AND c.conname = {oq};
  IF FOUND THEN
    IF con_type = 'c' AND con_cols = ARRAY['kind']::TEXT[]
        AND strpos(con_def, '''friend_request''') > 0 AND strpos(con_def, '''friend_receipt''') > 0
        AND strpos(con_def, '''friend_reject''') = 0 AND strpos(con_def, '''friend_cancel''') = 0 THEN
      ALTER TABLE {t} DROP CONSTRAINT {o};
    ELSE
      RAISE EXCEPTION '% exists with an incompatible definition', {oq};
    END IF;
  END IF;
END
$qel_schema$)",
                     fmt::arg("t", table), fmt::arg("tq", QuoteLiteral(table)), fmt::arg("n", newName),
                     fmt::arg("nq", QuoteLiteral(newName)), fmt::arg("o", oldName),
                     fmt::arg("oq", QuoteLiteral(oldName)), fmt::arg("expr", checkExpr));
}

}  // namespace qel::db
