// Schema segments of envelope ingress and destination mailboxes.

#include "qel/db/schema.hpp"

#include <string_view>

namespace qel::db {

// 191-204: mesh_delivery_envelopes, mesh_delivery_receipts, mesh_envelope_conflicts (201-202 merge
// duplicate conflicts).
Statements MeshDeliverySchemaStatements() {
  // The pair constraint on envelopes looks redundant beside the key, but the receipts' composite
  // foreign key needs it; through that key a receipt must match its envelope's payload hash and is
  // deleted with it. The expires_at default exists just long enough to fill old receipts; later
  // inserts must give a value. Conflict merging runs as update, delete, then key, since the key
  // cannot be built over duplicates. Rows seen at 90 and 100 with 2 and 3 occurrences become one
  // row seen last at 100 with 5. Both ranking queries must keep the same ORDER BY, or the delete
  // could remove the row holding the totals.
  return {
      // 191-192: mesh_delivery_envelopes.
      R"(CREATE TABLE IF NOT EXISTS mesh_delivery_envelopes (
  envelope_id TEXT PRIMARY KEY CHECK (envelope_id ~ '^[0-9a-f]{64}$'),
  payload_hash TEXT NOT NULL CHECK (payload_hash ~ '^[0-9a-f]{64}$'),
  first_durable_at BIGINT NOT NULL CHECK (first_durable_at BETWEEN 1 AND 9007199254740991),
  last_durable_at BIGINT NOT NULL CHECK (last_durable_at BETWEEN first_durable_at AND 9007199254740991),
  CONSTRAINT mesh_delivery_envelopes_identity_uq UNIQUE (envelope_id, payload_hash)
))",
      // An older table keyed on (envelope_id, payload_hash) gets the key on
      // envelope_id alone that the upsert needs. Two rows of one envelope id
      // are never resolved here: their receipts are durable promises.
      R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (
      SELECT 1 FROM pg_index i
        JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0]
       WHERE i.indrelid = 'mesh_delivery_envelopes'::regclass AND i.indisunique AND i.indnkeyatts = 1
         AND i.indpred IS NULL AND i.indexprs IS NULL AND a.attname = 'envelope_id') THEN
    IF EXISTS (SELECT 1 FROM mesh_delivery_envelopes GROUP BY envelope_id HAVING count(*) > 1) THEN
      RAISE EXCEPTION 'mesh_delivery_envelopes contains envelope_id values with multiple payload hashes'
        USING ERRCODE = '23505',
              HINT = 'Resolve the ambiguous delivery identities before restarting; durable receipts are never discarded.';
    END IF;
    ALTER TABLE mesh_delivery_envelopes ADD CONSTRAINT mesh_delivery_envelopes_envelope_id_uq UNIQUE (envelope_id);
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                  WHERE conrelid = 'mesh_delivery_envelopes'::regclass
                    AND conname = 'mesh_delivery_envelopes_identity_uq') THEN
    ALTER TABLE mesh_delivery_envelopes
      ADD CONSTRAINT mesh_delivery_envelopes_identity_uq UNIQUE (envelope_id, payload_hash);
  END IF;
END
$qel_schema$)",
      // 193-198: mesh_delivery_receipts.
      R"(CREATE TABLE IF NOT EXISTS mesh_delivery_receipts (
  envelope_id TEXT NOT NULL CHECK (envelope_id ~ '^[0-9a-f]{64}$'),
  payload_hash TEXT NOT NULL CHECK (payload_hash ~ '^[0-9a-f]{64}$'),
  target_type TEXT NOT NULL CHECK (target_type ~ '^[a-z][a-z0-9._-]{0,63}$'),
  target_node_id TEXT NOT NULL CHECK (target_node_id ~ '^[0-9a-f]{64}$'),
  result_hash TEXT NOT NULL CHECK (result_hash ~ '^[0-9a-f]{64}$'),
  durable_at BIGINT NOT NULL CHECK (durable_at BETWEEN 1 AND 9007199254740991),
  expires_at BIGINT NOT NULL,
  responder_node_id TEXT NOT NULL CHECK (responder_node_id ~ '^[0-9a-f]{64}$'),
  responder_server_pub TEXT NOT NULL CHECK (responder_server_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  receipt JSONB NOT NULL CHECK (jsonb_typeof(receipt) = 'object'),
  PRIMARY KEY (envelope_id, target_type, target_node_id),
  CHECK (target_node_id = responder_node_id),
  CONSTRAINT mesh_delivery_receipts_lifetime_check
    CHECK (expires_at BETWEEN 1 AND 9007199254740991 AND durable_at < expires_at),
  FOREIGN KEY (envelope_id, payload_hash)
    REFERENCES mesh_delivery_envelopes (envelope_id, payload_hash) ON DELETE CASCADE
))",
      // Receipts stored before they carried an expiry never expire.
      "ALTER TABLE mesh_delivery_receipts ADD COLUMN IF NOT EXISTS expires_at BIGINT NOT NULL DEFAULT 9007199254740991",
      "ALTER TABLE mesh_delivery_receipts ALTER COLUMN expires_at DROP DEFAULT",
      R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                  WHERE conrelid = 'mesh_delivery_receipts'::regclass
                    AND conname = 'mesh_delivery_receipts_lifetime_check') THEN
    ALTER TABLE mesh_delivery_receipts ADD CONSTRAINT mesh_delivery_receipts_lifetime_check
      CHECK (expires_at BETWEEN 1 AND 9007199254740991 AND durable_at < expires_at);
  END IF;
END
$qel_schema$)",
      "CREATE INDEX IF NOT EXISTS mesh_delivery_receipts_envelope_idx ON mesh_delivery_receipts (envelope_id, "
      "payload_hash)",
      "CREATE INDEX IF NOT EXISTS mesh_delivery_receipts_expiry_idx ON mesh_delivery_receipts (expires_at, "
      "envelope_id, "
      "target_type, target_node_id)",
      // 199-204: mesh_envelope_conflicts. An older key also held the target,
      // so one refused content could have a row per target: the key is
      // dropped unless it is the current one, those rows are merged, and the
      // key is put back.
      R"(CREATE TABLE IF NOT EXISTS mesh_envelope_conflicts (
  scope TEXT NOT NULL CHECK (scope = 'destination'),
  envelope_id TEXT NOT NULL CHECK (envelope_id ~ '^[0-9a-f]{64}$'),
  target_type TEXT NOT NULL CHECK (target_type ~ '^[a-z][a-z0-9._-]{0,63}$'),
  target_node_id TEXT NOT NULL CHECK (target_node_id ~ '^[0-9a-f]{64}$'),
  existing_payload_hash TEXT NOT NULL CHECK (existing_payload_hash ~ '^[0-9a-f]{64}$'),
  incoming_payload_hash TEXT NOT NULL CHECK (incoming_payload_hash ~ '^[0-9a-f]{64}$'),
  first_seen_at BIGINT NOT NULL CHECK (first_seen_at BETWEEN 0 AND 9007199254740991),
  last_seen_at BIGINT NOT NULL CHECK (last_seen_at BETWEEN first_seen_at AND 9007199254740991),
  occurrences BIGINT NOT NULL DEFAULT 1 CHECK (occurrences > 0),
  CHECK (existing_payload_hash <> incoming_payload_hash),
  CONSTRAINT mesh_envelope_conflicts_pkey PRIMARY KEY (scope, envelope_id, incoming_payload_hash)
))",
      R"(DO $qel_schema$
DECLARE
  key_name TEXT;
  key_cols TEXT[];
BEGIN
  SELECT c.conname,
         ARRAY(SELECT a.attname::TEXT FROM unnest(c.conkey) WITH ORDINALITY AS k(attnum, ord)
                 JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum
                ORDER BY k.ord)
    INTO key_name, key_cols
    FROM pg_constraint c
   WHERE c.conrelid = 'mesh_envelope_conflicts'::regclass AND c.contype = 'p';
  IF FOUND AND key_cols <> ARRAY['scope', 'envelope_id', 'incoming_payload_hash']::TEXT[] THEN
    EXECUTE format('ALTER TABLE mesh_envelope_conflicts DROP CONSTRAINT %I', key_name);
  END IF;
END
$qel_schema$)",
      // The survivor of each identity is the newest row (ties: lowest target);
      // the larger occurrence count it gets here keeps it first for the
      // delete that follows.
      R"(UPDATE mesh_envelope_conflicts c
   SET occurrences = m.total, first_seen_at = m.first_seen, last_seen_at = m.last_seen
  FROM (SELECT ctid AS row_id,
               row_number() OVER (PARTITION BY scope, envelope_id, incoming_payload_hash
                                  ORDER BY last_seen_at DESC, target_type COLLATE "C", target_node_id COLLATE "C",
                                           occurrences DESC, first_seen_at) AS rank,
               count(*) OVER identity AS n,
               sum(occurrences) OVER identity AS total,
               min(first_seen_at) OVER identity AS first_seen,
               max(last_seen_at) OVER identity AS last_seen
          FROM mesh_envelope_conflicts
        WINDOW identity AS (PARTITION BY scope, envelope_id, incoming_payload_hash)) AS m
 WHERE c.ctid = m.row_id AND m.rank = 1 AND m.n > 1)",
      R"(DELETE FROM mesh_envelope_conflicts c
 USING (SELECT ctid AS row_id,
               row_number() OVER (PARTITION BY scope, envelope_id, incoming_payload_hash
                                  ORDER BY last_seen_at DESC, target_type COLLATE "C", target_node_id COLLATE "C",
                                           occurrences DESC, first_seen_at) AS rank
          FROM mesh_envelope_conflicts) AS m
 WHERE c.ctid = m.row_id AND m.rank > 1)",
      R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                  WHERE conrelid = 'mesh_envelope_conflicts'::regclass AND contype = 'p') THEN
    ALTER TABLE mesh_envelope_conflicts
      ADD CONSTRAINT mesh_envelope_conflicts_pkey PRIMARY KEY (scope, envelope_id, incoming_payload_hash);
  END IF;
END
$qel_schema$)",
      "CREATE INDEX IF NOT EXISTS mesh_envelope_conflicts_seen_idx ON mesh_envelope_conflicts (last_seen_at, "
      "envelope_id)",
  };
}

// 258-271: mesh_friend_controls, mesh_friend_control_ack_tombstones, mesh_friend_control_conflicts
// and their indexes (261 fills content_bytes), then the three
// meshFriendControlKindConstraintUpgradeSQL statements (269-271).
Statements MeshFriendControlSchemaStatements() {
  // The kind columns in the CREATE statements below have no CHECK of their own. This one fragment
  // goes to each of the three closing calls, so the tables are given the same list and an edit
  // here reaches all three. It is SQL text, quotes included, not a bound value. The view points at
  // a string literal, which lives as long as the program.
  constexpr std::string_view kKinds = "kind IN ('friend_request', 'friend_receipt', 'friend_reject', 'friend_cancel')";
  // The inline UNIQUE on delivery_seq reaches new tables only; the separate unique index gives
  // upgraded ones the same guarantee, after ADD COLUMN has numbered their rows. The content_bytes
  // fill picks rows at 0 or below; the shortest object, {}, already counts 2 bytes, so a filled
  // row is not picked again. Controls and tombstones share the same four-column key but no foreign
  // key, so a tombstone can outlast its control. Conflicts add the incoming envelope id and hash
  // to that key, giving each differing arrival its own row. The kind constraints come last because
  // their tables must exist by then.
  return {
      R"(CREATE TABLE IF NOT EXISTS mesh_friend_controls (
  delivery_seq BIGSERIAL NOT NULL UNIQUE,
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  kind TEXT NOT NULL,
  from_pub TEXT NOT NULL CHECK (from_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  message_id TEXT NOT NULL CHECK (message_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  envelope_id TEXT NOT NULL CHECK (envelope_id ~ '^[0-9a-f]{64}$'),
  content_hash TEXT NOT NULL CHECK (content_hash ~ '^[0-9a-f]{64}$'),
  content JSONB NOT NULL CHECK (jsonb_typeof(content) = 'object'),
  content_bytes BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN created_at + 1 AND 9007199254740991),
  received_at BIGINT NOT NULL CHECK (received_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (owner_pub, kind, from_pub, message_id)
))",
      "ALTER TABLE mesh_friend_controls ADD COLUMN IF NOT EXISTS delivery_seq BIGSERIAL",
      "ALTER TABLE mesh_friend_controls ADD COLUMN IF NOT EXISTS content_bytes BIGINT NOT NULL DEFAULT 0",
      "UPDATE mesh_friend_controls SET content_bytes = octet_length(content::TEXT) WHERE content_bytes <= 0",
      "CREATE UNIQUE INDEX IF NOT EXISTS mesh_friend_controls_delivery_seq_uq ON mesh_friend_controls (delivery_seq)",
      "CREATE INDEX IF NOT EXISTS mesh_friend_controls_owner_delivery_idx ON mesh_friend_controls (owner_pub, "
      "delivery_seq)",
      "CREATE INDEX IF NOT EXISTS mesh_friend_controls_expiry_idx ON mesh_friend_controls (expires_at, owner_pub)",
      R"(CREATE TABLE IF NOT EXISTS mesh_friend_control_ack_tombstones (
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  kind TEXT NOT NULL,
  from_pub TEXT NOT NULL CHECK (from_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  message_id TEXT NOT NULL CHECK (message_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  envelope_id TEXT NOT NULL CHECK (envelope_id ~ '^[0-9a-f]{64}$'),
  content_hash TEXT NOT NULL CHECK (content_hash ~ '^[0-9a-f]{64}$'),
  acked_at BIGINT NOT NULL CHECK (acked_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (owner_pub, kind, from_pub, message_id)
))",
      "CREATE INDEX IF NOT EXISTS mesh_friend_control_ack_tombstones_acked_idx ON mesh_friend_control_ack_tombstones "
      "(acked_at, owner_pub)",
      R"(CREATE TABLE IF NOT EXISTS mesh_friend_control_conflicts (
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  kind TEXT NOT NULL,
  from_pub TEXT NOT NULL CHECK (from_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  message_id TEXT NOT NULL CHECK (message_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  existing_envelope_id TEXT NOT NULL CHECK (existing_envelope_id ~ '^[0-9a-f]{64}$'),
  existing_content_hash TEXT NOT NULL CHECK (existing_content_hash ~ '^[0-9a-f]{64}$'),
  incoming_envelope_id TEXT NOT NULL CHECK (incoming_envelope_id ~ '^[0-9a-f]{64}$'),
  incoming_content_hash TEXT NOT NULL CHECK (incoming_content_hash ~ '^[0-9a-f]{64}$'),
  first_seen_at BIGINT NOT NULL CHECK (first_seen_at BETWEEN 0 AND 9007199254740991),
  last_seen_at BIGINT NOT NULL CHECK (last_seen_at BETWEEN first_seen_at AND 9007199254740991),
  occurrences BIGINT NOT NULL DEFAULT 1 CHECK (occurrences > 0),
  CHECK (existing_envelope_id <> incoming_envelope_id OR existing_content_hash <> incoming_content_hash),
  PRIMARY KEY (owner_pub, kind, from_pub, message_id, incoming_envelope_id, incoming_content_hash)
))",
      "CREATE INDEX IF NOT EXISTS mesh_friend_control_conflicts_seen_idx ON mesh_friend_control_conflicts "
      "(last_seen_at, owner_pub, kind)",
      MeshFriendControlKindConstraintUpgradeSQL("mesh_friend_controls", "mesh_friend_controls_kind_check_v2",
                                                "mesh_friend_controls_kind_check", kKinds),
      MeshFriendControlKindConstraintUpgradeSQL("mesh_friend_control_ack_tombstones",
                                                "mesh_friend_control_ack_tombstones_kind_check_v2",
                                                "mesh_friend_control_ack_tombstones_kind_check", kKinds),
      MeshFriendControlKindConstraintUpgradeSQL("mesh_friend_control_conflicts",
                                                "mesh_friend_control_conflicts_kind_check_v2",
                                                "mesh_friend_control_conflicts_kind_check", kKinds),
  };
}

}  // namespace qel::db
