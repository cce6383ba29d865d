// Schema segments of the relay catalog store: the current record of every
// relay, and the generation-numbered history around it (state row,
// watermarks, versions, changes, conflicts).

#include "qel/db/schema.hpp"

namespace qel::db {

// 32-35: mesh_catalog_records. `generation` came after the table; the
// catalog's start-up repair fills it for older rows.
Statements MeshCatalogRecordsSchemaStatements() {
  // Order matters: CREATE TABLE IF NOT EXISTS leaves an existing table untouched, so the ALTER is
  // what gives an older table its generation column; on a new table it does nothing. Rows that
  // were there before read as generation 0 until something fills them. The node_id key allows one
  // row per relay, so a newer record has to replace the old one. The expiry index carries node_id
  // second, which gives rows with the same expires_at a stable order. The prefix index is built on
  // an expression: 'a3f0' is filed under 'a3', and a query must use the same substr(node_id, 1, 2)
  // to benefit from it.
  return {
      R"(CREATE TABLE IF NOT EXISTS mesh_catalog_records (
  node_id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL,
  record_hash TEXT NOT NULL,
  advertisement JSONB NOT NULL,
  sources JSONB NOT NULL,
  first_seen_at BIGINT NOT NULL,
  last_seen_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  validation_status TEXT NOT NULL,
  generation BIGINT NOT NULL DEFAULT 0
))",
      "ALTER TABLE mesh_catalog_records ADD COLUMN IF NOT EXISTS generation BIGINT NOT NULL DEFAULT 0",
      "CREATE INDEX IF NOT EXISTS mesh_catalog_records_expiry_idx ON mesh_catalog_records (expires_at, node_id)",
      R"(CREATE INDEX IF NOT EXISTS mesh_catalog_records_prefix_idx
  ON mesh_catalog_records (substr(node_id, 1, 2), node_id))",
  };
}

// 42-56: mesh_catalog_state, mesh_catalog_watermarks, mesh_catalog_record_versions,
// mesh_catalog_changes, mesh_catalog_conflicts. 53 and 55 are data statements
// that bring older conflict rows into the counted form before the unique
// identity index exists.
Statements MeshCatalogStateSchemaStatements() {
  // A new generation in mesh_catalog_changes must come from the writer: once the serial default is
  // dropped, an insert that omits it fails on NOT NULL. For conflicts the sequence is fixed. Both
  // late columns are added first, then last_detected_at is copied from detected_at where it is
  // still 0, so a repeated run leaves filled rows alone. The DELETE keeps the highest id of each
  // identical five-column group (of ids 4, 7 and 9, only 9 stays). The unique index comes last
  // because it cannot be built while duplicates exist. A version row's to_generation may be null,
  // its from_generation may not.
  return {
      R"(CREATE TABLE IF NOT EXISTS mesh_catalog_state (
  id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  current_generation BIGINT NOT NULL DEFAULT 0,
  retained_from_generation BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS mesh_catalog_watermarks (
  node_id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL,
  record_hash TEXT NOT NULL,
  updated_at BIGINT NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS mesh_catalog_record_versions (
  node_id TEXT NOT NULL,
  from_generation BIGINT NOT NULL,
  to_generation BIGINT,
  seq BIGINT NOT NULL,
  record_hash TEXT NOT NULL,
  advertisement JSONB NOT NULL,
  expires_at BIGINT NOT NULL,
  PRIMARY KEY (node_id, from_generation)
))",
      R"(CREATE INDEX IF NOT EXISTS mesh_catalog_record_versions_snapshot_idx
  ON mesh_catalog_record_versions (from_generation, to_generation, node_id))",
      R"(CREATE TABLE IF NOT EXISTS mesh_catalog_changes (
  generation BIGSERIAL PRIMARY KEY,
  node_id TEXT NOT NULL,
  change_kind TEXT NOT NULL,
  seq BIGINT NOT NULL,
  record_hash TEXT NOT NULL,
  changed_at BIGINT NOT NULL
))",
      "ALTER TABLE mesh_catalog_changes ALTER COLUMN generation DROP DEFAULT",
      R"(CREATE INDEX IF NOT EXISTS mesh_catalog_changes_node_generation_idx
  ON mesh_catalog_changes (node_id, generation))",
      R"(CREATE INDEX IF NOT EXISTS mesh_catalog_changes_changed_generation_idx
  ON mesh_catalog_changes (changed_at, generation))",
      R"(CREATE TABLE IF NOT EXISTS mesh_catalog_conflicts (
  id BIGSERIAL PRIMARY KEY,
  node_id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  existing_hash TEXT NOT NULL,
  incoming_hash TEXT NOT NULL,
  source TEXT NOT NULL,
  detected_at BIGINT NOT NULL,
  last_detected_at BIGINT NOT NULL DEFAULT 0,
  occurrences BIGINT NOT NULL DEFAULT 1
))",
      "ALTER TABLE mesh_catalog_conflicts ADD COLUMN IF NOT EXISTS occurrences BIGINT NOT NULL DEFAULT 1",
      "ALTER TABLE mesh_catalog_conflicts ADD COLUMN IF NOT EXISTS last_detected_at BIGINT NOT NULL DEFAULT 0",
      "UPDATE mesh_catalog_conflicts SET last_detected_at = detected_at WHERE last_detected_at = 0",
      "CREATE INDEX IF NOT EXISTS mesh_catalog_conflicts_detected_idx ON mesh_catalog_conflicts (detected_at)",
      R"(DELETE FROM mesh_catalog_conflicts c
 WHERE EXISTS (
   SELECT 1 FROM mesh_catalog_conflicts n
    WHERE n.node_id = c.node_id AND n.seq = c.seq AND n.existing_hash = c.existing_hash
      AND n.incoming_hash = c.incoming_hash AND n.source = c.source AND n.id > c.id
 ))",
      R"(CREATE UNIQUE INDEX IF NOT EXISTS mesh_catalog_conflicts_identity_uq
  ON mesh_catalog_conflicts (node_id, seq, existing_hash, incoming_hash, source))",
  };
}

}  // namespace qel::db
