// Schema segments of the server core: challenges, bearer sessions, the
// service identity and the client-IP statistics.

#include "qel/db/schema.hpp"

namespace qel::db {

// Each challenge is found by its id; the index on expires_at serves lookups by expiry, which would
// otherwise have to scan the table. The table must exist before its index, so the order stays.
Statements ChallengesSchemaStatements() {
  return {
      R"(CREATE TABLE IF NOT EXISTS challenges (
  id TEXT PRIMARY KEY,
  pub TEXT NOT NULL,
  code TEXT NOT NULL,
  req_sig TEXT NOT NULL,
  expires_at BIGINT NOT NULL
))",
      "CREATE INDEX IF NOT EXISTS challenges_expires_idx ON challenges (expires_at)",
  };
}

// Device columns came after the table; the binding check is added unvalidated
// and validated separately so that older tables go through the same path.
Statements ApiSessionsSchemaStatements() {
  // New tables also get the check from the DO blocks, since the CREATE leaves it out. ADD
  // CONSTRAINT has no IF NOT EXISTS form, hence the pg_constraint lookup. NOT VALID applies the
  // check to new writes at once without scanning old rows; VALIDATE then scans them and fails if
  // one breaks it. The explicit NULL tests are needed because a CHECK passes when its result is
  // NULL: device_id 'd1' with a null hash is refused only through them. The partial index holds
  // just the sessions bound to a device.
  return {
      R"(CREATE TABLE IF NOT EXISTS api_sessions (
  token TEXT PRIMARY KEY,
  pub TEXT NOT NULL,
  device_id TEXT,
  device_credential_hash TEXT,
  expires_at BIGINT NOT NULL
))",
      "ALTER TABLE api_sessions ADD COLUMN IF NOT EXISTS device_id TEXT",
      "ALTER TABLE api_sessions ADD COLUMN IF NOT EXISTS device_credential_hash TEXT",
      R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (
    SELECT 1 FROM pg_constraint
     WHERE conrelid = 'api_sessions'::regclass AND conname = 'api_sessions_device_binding_check'
  ) THEN
    ALTER TABLE api_sessions ADD CONSTRAINT api_sessions_device_binding_check CHECK (
      (device_id IS NULL AND device_credential_hash IS NULL)
      OR (device_id IS NOT NULL AND device_credential_hash IS NOT NULL
          AND device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'
          AND device_credential_hash ~ '^[0-9a-f]{64}$')
    ) NOT VALID;
  END IF;
END
$qel_schema$)",
      R"(DO $qel_schema$
BEGIN
  IF EXISTS (
    SELECT 1 FROM pg_constraint
     WHERE conrelid = 'api_sessions'::regclass AND conname = 'api_sessions_device_binding_check'
       AND NOT convalidated
  ) THEN
    ALTER TABLE api_sessions VALIDATE CONSTRAINT api_sessions_device_binding_check;
  END IF;
END
$qel_schema$)",
      "CREATE INDEX IF NOT EXISTS api_sessions_pub_idx ON api_sessions (pub, expires_at)",
      R"(CREATE INDEX IF NOT EXISTS api_sessions_device_idx
  ON api_sessions (pub, device_id, device_credential_hash, expires_at)
  WHERE device_id IS NOT NULL)",
  };
}

// Both late columns are NOT NULL, so their defaults are what lets the ALTERs succeed on a table
// that already has rows: these read as 0 and an empty mode afterwards. Keep each default the same
// in the CREATE and in its ALTER, or new and upgraded databases will differ.
Statements ServiceIdentitySchemaStatements() {
  return {
      R"(CREATE TABLE IF NOT EXISTS qelserver_service_identity (
  id TEXT PRIMARY KEY,
  server_pub TEXT NOT NULL,
  server_priv TEXT NOT NULL,
  advertisement_seq BIGINT NOT NULL DEFAULT 0,
  mesh_catalog_mode TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
))",
      "ALTER TABLE qelserver_service_identity ADD COLUMN IF NOT EXISTS advertisement_seq BIGINT NOT NULL DEFAULT 0",
      "ALTER TABLE qelserver_service_identity ADD COLUMN IF NOT EXISTS mesh_catalog_mode TEXT NOT NULL DEFAULT ''",
  };
}

// The key on ip_hash allows one row per hash, so a repeat visit has to update last_seen_at instead
// of inserting. Neither time column is indexed; a query by time scans the table.
Statements ClientIPsSchemaStatements() {
  return {
      R"(CREATE TABLE IF NOT EXISTS qelserver_client_ips (
  ip_hash TEXT PRIMARY KEY,
  first_seen_at BIGINT NOT NULL,
  last_seen_at BIGINT NOT NULL
))",
  };
}

}  // namespace qel::db
