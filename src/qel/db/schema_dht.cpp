// Schema segment of the distributed hash table: the current record per key,
// the repair queue, and same-version candidates kept beside the record.

#include "qel/db/schema.hpp"

namespace qel::db {

namespace {

// Lease columns came later; a database made before them gets the columns
// and the named constraint added when the catalogue lacks them.
std::string AddLeaseStateConstraintSQL(std::string_view table, std::string_view name) {
  // The block can run at every start: it adds the constraint only if the table has none of that
  // name. The regclass cast raises an error when the table does not exist, and the CHECK names
  // both lease columns, so the table and its columns must be in place first. A row of another
  // record type that sets either lease column is refused. Only the exact tokens {t} and {n} are
  // placeholders; the {64} in the pattern is ordinary text and stays as it is.
  std::string sql = R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                  WHERE conrelid = '{t}'::regclass AND conname = '{n}') THEN
    ALTER TABLE {t} ADD CONSTRAINT {n} CHECK (
      (group_relay_lease_state_hash IS NULL AND group_relay_lease_state IS NULL)
      OR (group_relay_lease_state_hash ~ '^[0-9a-f]{64}$'
          AND jsonb_typeof(group_relay_lease_state) = 'object'
          AND record_type = 'GroupRelaySetRecordV1'));
  END IF;
END
$qel_schema$)";
  // The lambda captures sql by reference and edits it in place, so the second call works on the
  // result of the first. The token to find must not be empty, because an empty string matches at
  // every position and the loop would not end; both calls pass three characters.
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, not at its start, so a replacement that happened
    // to contain the token would not be expanded again. With {t} found at position p and the
    // 16-character mesh_dht_records put in, the next search begins at p + 16.
    for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size())) {
      // The token and its replacement differ in length, so the rest of the string shifts and its
      // buffer may move. Keeping a position rather than an iterator or pointer means the loop can
      // carry on after that.
      sql.replace(at, from.size(), to);
    }
  };
  // The table name lands in two places, the regclass lookup and the ALTER TABLE, and both must
  // name the same table for the existence test to mean anything. It is inserted without quoting or
  // escaping, so callers should pass fixed, plain identifiers, as the two calls below do.
  replaceAll("{t}", table);
  // The constraint name is compared as a string in the lookup but is an unquoted identifier in ADD
  // CONSTRAINT, which PostgreSQL folds to lower case and cuts at 63 bytes by default. A name with
  // capitals or a longer one would not be found on the next run, and the ADD would then fail as a
  // duplicate. The names used here are lower case, 46 and 48 characters long.
  replaceAll("{n}", name);
  return sql;
}

}  // namespace

// 168-181: mesh_dht_records, mesh_dht_replication_queue, mesh_dht_record_conflicts.
Statements MeshDHTSchemaStatements() {
  // In both record tables the lease columns are added before the constraint that reads them. The
  // constraint names passed to the helper repeat those in the CREATE statements, so on a new
  // database the helper finds them and adds nothing. The queue's key leaves out the version, so a
  // key has one pending row and a newer version must take it over. Its last CHECK ties lease_owner
  // to lease_until: owner 'r1' with lease_until 0 is refused, so claiming or releasing must set
  // both in one UPDATE. Conflicts include version and candidate_hash in the key, so a repeated
  // candidate shares one row.
  return {
      // 168-172: mesh_dht_records.
      R"(CREATE TABLE IF NOT EXISTS mesh_dht_records (
  record_type TEXT NOT NULL CHECK (record_type IN ('UserRelayRouteRecordV1', 'GroupRelaySetRecordV1', 'GroupDeliveryRouteRecordV1')),
  record_key TEXT NOT NULL CHECK (record_key ~ '^[0-9a-f]{64}$'),
  value_hash TEXT NOT NULL CHECK (value_hash ~ '^[0-9a-f]{64}$'),
  version BIGINT NOT NULL CHECK (version BETWEEN 1 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN 1 AND 9007199254740991),
  publisher TEXT NOT NULL,
  payload JSONB NOT NULL,
  group_relay_lease_state_hash TEXT,
  group_relay_lease_state JSONB,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (record_type, record_key),
  CONSTRAINT mesh_dht_records_group_relay_lease_state_check CHECK (
    (group_relay_lease_state_hash IS NULL AND group_relay_lease_state IS NULL)
    OR (group_relay_lease_state_hash ~ '^[0-9a-f]{64}$'
        AND jsonb_typeof(group_relay_lease_state) = 'object'
        AND record_type = 'GroupRelaySetRecordV1'))
))",
      "ALTER TABLE mesh_dht_records ADD COLUMN IF NOT EXISTS group_relay_lease_state_hash TEXT",
      "ALTER TABLE mesh_dht_records ADD COLUMN IF NOT EXISTS group_relay_lease_state JSONB",
      AddLeaseStateConstraintSQL("mesh_dht_records", "mesh_dht_records_group_relay_lease_state_check"),
      "CREATE INDEX IF NOT EXISTS mesh_dht_records_expiry_idx ON mesh_dht_records (expires_at, record_type, "
      "record_key)",
      // 173-175: mesh_dht_replication_queue.
      R"(CREATE TABLE IF NOT EXISTS mesh_dht_replication_queue (
  record_type TEXT NOT NULL CHECK (record_type IN ('UserRelayRouteRecordV1', 'GroupRelaySetRecordV1', 'GroupDeliveryRouteRecordV1')),
  record_key TEXT NOT NULL CHECK (record_key ~ '^[0-9a-f]{64}$'),
  value_hash TEXT NOT NULL CHECK (value_hash ~ '^[0-9a-f]{64}$'),
  version BIGINT NOT NULL CHECK (version BETWEEN 1 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN 1 AND 9007199254740991),
  attempt_count BIGINT NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 9007199254740991),
  next_attempt_at BIGINT NOT NULL CHECK (next_attempt_at BETWEEN 0 AND 9007199254740991),
  lease_owner TEXT NOT NULL DEFAULT '' CHECK (lease_owner = '' OR lease_owner ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  lease_generation BIGINT NOT NULL DEFAULT 0 CHECK (lease_generation BETWEEN 0 AND 9007199254740991),
  lease_until BIGINT NOT NULL DEFAULT 0 CHECK (lease_until BETWEEN 0 AND 9007199254740991),
  last_error_code TEXT NOT NULL DEFAULT '' CHECK (last_error_code = '' OR last_error_code ~ '^[a-z][a-z0-9._-]{0,127}$'),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN created_at AND 9007199254740991),
  PRIMARY KEY (record_type, record_key),
  CHECK ((lease_owner = '' AND lease_until = 0) OR (lease_owner <> '' AND lease_until > 0))
))",
      "CREATE INDEX IF NOT EXISTS mesh_dht_replication_queue_expiry_idx ON mesh_dht_replication_queue (expires_at, "
      "record_type, record_key)",
      "CREATE INDEX IF NOT EXISTS mesh_dht_replication_queue_claim_idx ON mesh_dht_replication_queue (next_attempt_at, "
      "lease_until, created_at, record_type, record_key)",
      // 176-181: mesh_dht_record_conflicts.
      R"(CREATE TABLE IF NOT EXISTS mesh_dht_record_conflicts (
  record_type TEXT NOT NULL CHECK (record_type IN ('UserRelayRouteRecordV1', 'GroupRelaySetRecordV1', 'GroupDeliveryRouteRecordV1')),
  record_key TEXT NOT NULL CHECK (record_key ~ '^[0-9a-f]{64}$'),
  version BIGINT NOT NULL CHECK (version BETWEEN 1 AND 9007199254740991),
  accepted_hash TEXT NOT NULL CHECK (accepted_hash ~ '^[0-9a-f]{64}$'),
  candidate_hash TEXT NOT NULL CHECK (candidate_hash ~ '^[0-9a-f]{64}$'),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN 1 AND 9007199254740991),
  publisher TEXT NOT NULL,
  payload JSONB NOT NULL,
  group_relay_lease_state_hash TEXT,
  group_relay_lease_state JSONB,
  first_seen_at BIGINT NOT NULL,
  last_seen_at BIGINT NOT NULL,
  occurrences BIGINT NOT NULL DEFAULT 1 CHECK (occurrences > 0),
  PRIMARY KEY (record_type, record_key, version, candidate_hash),
  CONSTRAINT mesh_dht_conflicts_group_relay_lease_state_check CHECK (
    (group_relay_lease_state_hash IS NULL AND group_relay_lease_state IS NULL)
    OR (group_relay_lease_state_hash ~ '^[0-9a-f]{64}$'
        AND jsonb_typeof(group_relay_lease_state) = 'object'
        AND record_type = 'GroupRelaySetRecordV1'))
))",
      "ALTER TABLE mesh_dht_record_conflicts ADD COLUMN IF NOT EXISTS group_relay_lease_state_hash TEXT",
      "ALTER TABLE mesh_dht_record_conflicts ADD COLUMN IF NOT EXISTS group_relay_lease_state JSONB",
      AddLeaseStateConstraintSQL("mesh_dht_record_conflicts", "mesh_dht_conflicts_group_relay_lease_state_check"),
      "CREATE INDEX IF NOT EXISTS mesh_dht_record_conflicts_lookup_idx ON mesh_dht_record_conflicts (record_type, "
      "record_key, version)",
      "CREATE INDEX IF NOT EXISTS mesh_dht_record_conflicts_expiry_idx ON mesh_dht_record_conflicts (expires_at, "
      "record_type, record_key)",
  };
}

}  // namespace qel::db

namespace qel::db {

// Storage bounds step, 1-13: storage bounds of mesh_dht_records and mesh_dht_record_conflicts.
// superseded_expires_at is the latest expiry among the versions a key's row
// replaced: until it passes, a retired row stays as the key's version
// watermark. keep_until is how long this relay keeps the row (a record
// stored for a peer is kept for a bounded time, whatever its expiry); the
// default leaves rows written before it as they were. stored_by_* name the
// calling relay and address a row is counted against (empty: written by
// this relay itself).
Statements MeshDHTStorageBoundsSchemaStatements() {
  // These statements alter tables made by MeshDHTSchemaStatements, so they must run after it. ADD
  // COLUMN IF NOT EXISTS skips the whole clause when the column is there, its default and CHECK
  // included; changing a bound here does not reach a database that already has the column. Each
  // purge index starts with keep_until, so rows whose time has passed sit together at its front.
  // The stored_by_* indexes leave out empty values, which keeps this relay's own rows out of them;
  // a count can use one only if its condition rules out ''. Adjacent literals are joined as they
  // stand, so the space ending a piece is needed.
  return {
      // 1-4: mesh_dht_records.
      "ALTER TABLE mesh_dht_records ADD COLUMN IF NOT EXISTS superseded_expires_at BIGINT NOT NULL DEFAULT 0 "
      "CHECK (superseded_expires_at BETWEEN 0 AND 9007199254740991)",
      "ALTER TABLE mesh_dht_records ADD COLUMN IF NOT EXISTS keep_until BIGINT NOT NULL DEFAULT 9007199254740991 "
      "CHECK (keep_until BETWEEN 0 AND 9007199254740991)",
      "ALTER TABLE mesh_dht_records ADD COLUMN IF NOT EXISTS stored_by_peer TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE mesh_dht_records ADD COLUMN IF NOT EXISTS stored_by_address TEXT NOT NULL DEFAULT ''",
      // 5-7: mesh_dht_record_conflicts.
      "ALTER TABLE mesh_dht_record_conflicts ADD COLUMN IF NOT EXISTS keep_until BIGINT NOT NULL DEFAULT "
      "9007199254740991 CHECK (keep_until BETWEEN 0 AND 9007199254740991)",
      "ALTER TABLE mesh_dht_record_conflicts ADD COLUMN IF NOT EXISTS stored_by_peer TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE mesh_dht_record_conflicts ADD COLUMN IF NOT EXISTS stored_by_address TEXT NOT NULL DEFAULT ''",
      // 8-13: indexes of the purge and of the quota counts.
      "CREATE INDEX IF NOT EXISTS mesh_dht_records_keep_until_idx ON mesh_dht_records (keep_until, record_type, "
      "record_key)",
      "CREATE INDEX IF NOT EXISTS mesh_dht_records_stored_by_peer_idx ON mesh_dht_records (stored_by_peer) "
      "WHERE stored_by_peer <> ''",
      "CREATE INDEX IF NOT EXISTS mesh_dht_records_stored_by_address_idx ON mesh_dht_records (stored_by_address) "
      "WHERE stored_by_address <> ''",
      "CREATE INDEX IF NOT EXISTS mesh_dht_record_conflicts_keep_until_idx ON mesh_dht_record_conflicts (keep_until, "
      "record_type, record_key)",
      "CREATE INDEX IF NOT EXISTS mesh_dht_record_conflicts_stored_by_peer_idx ON mesh_dht_record_conflicts "
      "(stored_by_peer) WHERE stored_by_peer <> ''",
      "CREATE INDEX IF NOT EXISTS mesh_dht_record_conflicts_stored_by_address_idx ON mesh_dht_record_conflicts "
      "(stored_by_address) WHERE stored_by_address <> ''",
  };
}

}  // namespace qel::db
