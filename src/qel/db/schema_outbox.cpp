// Schema segments of the envelope outbox. The table has no primary key; its
// identity is the unique delivery index. Older layouts are brought forward
// in groups: the wire hash, the quota scope, then key, attempt count and
// indexes.

#include "qel/db/schema.hpp"

namespace qel::db {

// 272-276: mesh_ingress_outbox wire-hash upgrade group (274 recomputes wire_hash).
Statements MeshIngressOutboxWireHashSchemaStatements() {
  // wire_hash is added nullable because existing rows have no value; the UPDATE fills it, and only
  // then can the CHECK and SET NOT NULL succeed. The CHECK alone would let NULL through. A pending
  // row gets the SHA-256 of its payload, while a delivered row with wire_hash 'abc' takes its
  // payload_hash. The table's status CHECK demands that one UPDATE finish a row completely: empty
  // payload, payload_bytes 0, next_attempt_at 0, no lease and terminal_at above 0, with
  // delivered_at above 0 exactly for 'delivered'. A retry likewise has to clear both lease columns
  // when it returns a row to 'pending'.
  return {
      R"(CREATE TABLE IF NOT EXISTS mesh_ingress_outbox (
  envelope_id TEXT NOT NULL CHECK (envelope_id ~ '^[0-9a-f]{64}$'),
  payload_hash TEXT NOT NULL CHECK (payload_hash ~ '^[0-9a-f]{64}$'),
  wire_hash TEXT NOT NULL CONSTRAINT mesh_ingress_outbox_wire_hash_check CHECK (wire_hash ~ '^[0-9a-f]{64}$'),
  target_type TEXT NOT NULL CHECK (target_type ~ '^[a-z][a-z0-9._-]{0,63}$'),
  target_node_id TEXT NOT NULL DEFAULT '' CHECK (target_node_id = '' OR target_node_id ~ '^[0-9a-f]{64}$'),
  quota_sender_hash TEXT NOT NULL DEFAULT '' CHECK (quota_sender_hash = '' OR quota_sender_hash ~ '^[0-9a-f]{64}$'),
  quota_target_owner_hash TEXT NOT NULL DEFAULT ''
    CHECK (quota_target_owner_hash = '' OR quota_target_owner_hash ~ '^[0-9a-f]{64}$'),
  quota_source_ip_hash TEXT NOT NULL DEFAULT ''
    CHECK (quota_source_ip_hash = '' OR quota_source_ip_hash ~ '^[0-9a-f]{64}$'),
  payload BYTEA NOT NULL,
  payload_bytes BIGINT NOT NULL CHECK (payload_bytes >= 0 AND payload_bytes = octet_length(payload)),
  status TEXT NOT NULL CHECK (status IN ('pending', 'leased', 'delivered', 'dead-letter', 'expired')),
  attempt_count BIGINT NOT NULL DEFAULT 0
    CONSTRAINT mesh_ingress_outbox_attempt_count_range CHECK (attempt_count BETWEEN 0 AND 9007199254740991),
  next_attempt_at BIGINT NOT NULL CHECK (next_attempt_at BETWEEN 0 AND 9007199254740991),
  lease_owner TEXT NOT NULL DEFAULT '' CHECK (lease_owner = '' OR lease_owner ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  lease_generation BIGINT NOT NULL DEFAULT 0 CHECK (lease_generation BETWEEN 0 AND 9007199254740991),
  lease_until BIGINT NOT NULL DEFAULT 0 CHECK (lease_until BETWEEN 0 AND 9007199254740991),
  last_error_code TEXT NOT NULL DEFAULT '' CHECK (last_error_code = '' OR last_error_code ~ '^[a-z][a-z0-9._-]{0,127}$'),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN 1 AND 9007199254740991 AND expires_at > created_at),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN created_at AND 9007199254740991),
  delivered_at BIGINT NOT NULL DEFAULT 0 CHECK (delivered_at BETWEEN 0 AND 9007199254740991),
  terminal_at BIGINT NOT NULL DEFAULT 0 CHECK (terminal_at BETWEEN 0 AND 9007199254740991),
  CONSTRAINT mesh_ingress_outbox_quota_scope_check CHECK (
    (quota_sender_hash = '' AND quota_target_owner_hash = '' AND quota_source_ip_hash = '')
    OR (quota_sender_hash ~ '^[0-9a-f]{64}$' AND quota_target_owner_hash ~ '^[0-9a-f]{64}$'
        AND quota_source_ip_hash ~ '^[0-9a-f]{64}$')),
  CHECK (
    (status = 'pending' AND payload_bytes > 0 AND next_attempt_at > 0 AND lease_owner = '' AND lease_until = 0
      AND terminal_at = 0)
    OR (status = 'leased' AND payload_bytes > 0 AND next_attempt_at > 0 AND lease_owner <> '' AND lease_until > 0
      AND terminal_at = 0)
    OR (status IN ('delivered', 'dead-letter', 'expired') AND payload_bytes = 0 AND next_attempt_at = 0
      AND lease_owner = '' AND lease_until = 0 AND terminal_at > 0)),
  CHECK ((status = 'delivered') = (delivered_at > 0))
))",
      "ALTER TABLE mesh_ingress_outbox ADD COLUMN IF NOT EXISTS wire_hash TEXT",
      // Active rows must carry the hash of their payload; a terminal row has
      // no payload left and keeps a well-formed hash, else its payload hash.
      R"(UPDATE mesh_ingress_outbox
   SET wire_hash = CASE
         WHEN payload_bytes > 0 THEN encode(sha256(payload), 'hex')
         WHEN wire_hash ~ '^[0-9a-f]{64}$' THEN wire_hash
         ELSE payload_hash
       END
 WHERE wire_hash IS NULL
    OR wire_hash !~ '^[0-9a-f]{64}$'
    OR (payload_bytes > 0 AND wire_hash <> encode(sha256(payload), 'hex')))",
      R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                  WHERE conrelid = 'mesh_ingress_outbox'::regclass
                    AND conname = 'mesh_ingress_outbox_wire_hash_check') THEN
    ALTER TABLE mesh_ingress_outbox ADD CONSTRAINT mesh_ingress_outbox_wire_hash_check
      CHECK (wire_hash ~ '^[0-9a-f]{64}$');
  END IF;
END
$qel_schema$)",
      "ALTER TABLE mesh_ingress_outbox ALTER COLUMN wire_hash SET NOT NULL",
  };
}

// 277-280: mesh_ingress_outbox quota upgrade group.
Statements MeshIngressOutboxQuotaSchemaStatements() {
  // The three columns must exist before the block that compares them. Older rows receive '' in all
  // three, which the scope rule accepts; a row with a sender hash but an empty source hash is
  // refused, so writers set all or none. NOT VALID adds the rule without scanning the table, and
  // VALIDATE then checks the stored rows, raising an error if one breaks it. Setting con_valid to
  // FALSE after the ADD is needed: the SELECT found no row and left it NULL, and IF NOT NULL does
  // not enter its branch, so validation would be skipped.
  return {
      "ALTER TABLE mesh_ingress_outbox ADD COLUMN IF NOT EXISTS quota_sender_hash TEXT NOT NULL DEFAULT '' "
      "CHECK (quota_sender_hash = '' OR quota_sender_hash ~ '^[0-9a-f]{64}$')",
      "ALTER TABLE mesh_ingress_outbox ADD COLUMN IF NOT EXISTS quota_target_owner_hash TEXT NOT NULL DEFAULT '' "
      "CHECK (quota_target_owner_hash = '' OR quota_target_owner_hash ~ '^[0-9a-f]{64}$')",
      "ALTER TABLE mesh_ingress_outbox ADD COLUMN IF NOT EXISTS quota_source_ip_hash TEXT NOT NULL DEFAULT '' "
      "CHECK (quota_source_ip_hash = '' OR quota_source_ip_hash ~ '^[0-9a-f]{64}$')",
      // Added unvalidated and then validated, so a constraint left
      // unvalidated by anyone is validated as well.
      R"(DO $qel_schema$
DECLARE
  con_valid BOOLEAN;
BEGIN
  SELECT convalidated INTO con_valid FROM pg_constraint
   WHERE conrelid = 'mesh_ingress_outbox'::regclass AND conname = 'mesh_ingress_outbox_quota_scope_check';
  IF NOT FOUND THEN
    ALTER TABLE mesh_ingress_outbox ADD CONSTRAINT mesh_ingress_outbox_quota_scope_check CHECK (
      (quota_sender_hash = '' AND quota_target_owner_hash = '' AND quota_source_ip_hash = '')
      OR (quota_sender_hash ~ '^[0-9a-f]{64}$' AND quota_target_owner_hash ~ '^[0-9a-f]{64}$'
          AND quota_source_ip_hash ~ '^[0-9a-f]{64}$')) NOT VALID;
    con_valid := FALSE;
  END IF;
  IF NOT con_valid THEN
    ALTER TABLE mesh_ingress_outbox VALIDATE CONSTRAINT mesh_ingress_outbox_quota_scope_check;
  END IF;
END
$qel_schema$)",
  };
}

// 281-292: mesh_ingress_outbox key, attempt-count and index upgrades.
Statements MeshIngressOutboxUpgradeSchemaStatements() {
  // This list needs the quota columns, so it follows MeshIngressOutboxQuotaSchemaStatements. With
  // the delivery index, envelope E can wait for nodes N1 and N2 as two rows, while a second row
  // for E, the same type and N1 is refused. target_node_id is '' rather than NULL when no node is
  // named, since a unique index treats NULLs as different and would admit duplicates. The type
  // change runs only when attempt_count is not yet BIGINT. The quota indexes carry payload_bytes,
  // so bytes can be summed from the index, and a row leaves them once its status is terminal.
  return {
      // The old primary key is replaced by the unique delivery index below,
      // and the attempt limit is no longer stored per row.
      "ALTER TABLE mesh_ingress_outbox DROP CONSTRAINT IF EXISTS mesh_ingress_outbox_pkey",
      "ALTER TABLE mesh_ingress_outbox DROP CONSTRAINT IF EXISTS mesh_ingress_outbox_attempt_count_check",
      "ALTER TABLE mesh_ingress_outbox DROP COLUMN IF EXISTS max_attempts",
      R"(DO $qel_schema$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_attribute
              WHERE attrelid = 'mesh_ingress_outbox'::regclass AND attname = 'attempt_count'
                AND NOT attisdropped AND atttypid <> 'bigint'::regtype) THEN
    ALTER TABLE mesh_ingress_outbox ALTER COLUMN attempt_count TYPE BIGINT;
  END IF;
END
$qel_schema$)",
      R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                  WHERE conrelid = 'mesh_ingress_outbox'::regclass
                    AND conname = 'mesh_ingress_outbox_attempt_count_range') THEN
    ALTER TABLE mesh_ingress_outbox ADD CONSTRAINT mesh_ingress_outbox_attempt_count_range
      CHECK (attempt_count BETWEEN 0 AND 9007199254740991);
  END IF;
END
$qel_schema$)",
      "CREATE UNIQUE INDEX IF NOT EXISTS mesh_ingress_outbox_delivery_uq ON mesh_ingress_outbox (envelope_id, "
      "target_type, target_node_id)",
      "CREATE INDEX IF NOT EXISTS mesh_ingress_outbox_claim_idx ON mesh_ingress_outbox (status, next_attempt_at, "
      "lease_until, created_at, envelope_id, target_type, target_node_id) WHERE status IN ('pending', 'leased')",
      "CREATE INDEX IF NOT EXISTS mesh_ingress_outbox_expiry_idx ON mesh_ingress_outbox (expires_at, envelope_id, "
      "target_type, target_node_id) WHERE status IN ('pending', 'leased')",
      "CREATE INDEX IF NOT EXISTS mesh_ingress_outbox_terminal_idx ON mesh_ingress_outbox (terminal_at, envelope_id, "
      "target_type, target_node_id) WHERE status IN ('delivered', 'dead-letter', 'expired')",
      "CREATE INDEX IF NOT EXISTS mesh_ingress_outbox_sender_quota_idx ON mesh_ingress_outbox (quota_sender_hash) "
      "INCLUDE (payload_bytes) WHERE quota_sender_hash <> '' AND status IN ('pending', 'leased')",
      "CREATE INDEX IF NOT EXISTS mesh_ingress_outbox_target_quota_idx ON mesh_ingress_outbox "
      "(quota_target_owner_hash) "
      "INCLUDE (payload_bytes) WHERE quota_target_owner_hash <> '' AND status IN ('pending', 'leased')",
      "CREATE INDEX IF NOT EXISTS mesh_ingress_outbox_source_quota_idx ON mesh_ingress_outbox (quota_source_ip_hash) "
      "INCLUDE (payload_bytes) WHERE quota_source_ip_hash <> '' AND status IN ('pending', 'leased')",
  };
}

// 293-294: mesh_ingress_outbox_conflicts.
Statements MeshIngressOutboxConflictsSchemaStatements() {
  // One row stands for one differing payload hash per envelope. If E is stored with hash A and
  // then arrives with B, B and C, the key allows two rows, B and C, so the second B has to be
  // recorded by raising occurrences and last_seen_at on the existing row. An arrival with hash A
  // is no conflict, and the CHECK refuses it. last_seen_at may equal first_seen_at but not precede
  // it, which matters if the clock steps back between two arrivals.
  return {
      R"(CREATE TABLE IF NOT EXISTS mesh_ingress_outbox_conflicts (
  envelope_id TEXT NOT NULL CHECK (envelope_id ~ '^[0-9a-f]{64}$'),
  existing_payload_hash TEXT NOT NULL CHECK (existing_payload_hash ~ '^[0-9a-f]{64}$'),
  incoming_payload_hash TEXT NOT NULL CHECK (incoming_payload_hash ~ '^[0-9a-f]{64}$'),
  first_seen_at BIGINT NOT NULL CHECK (first_seen_at BETWEEN 0 AND 9007199254740991),
  last_seen_at BIGINT NOT NULL CHECK (last_seen_at BETWEEN first_seen_at AND 9007199254740991),
  occurrences BIGINT NOT NULL DEFAULT 1 CHECK (occurrences > 0),
  CHECK (existing_payload_hash <> incoming_payload_hash),
  PRIMARY KEY (envelope_id, incoming_payload_hash)
))",
      "CREATE INDEX IF NOT EXISTS mesh_ingress_outbox_conflicts_seen_idx ON mesh_ingress_outbox_conflicts "
      "(last_seen_at, envelope_id)",
  };
}

}  // namespace qel::db
