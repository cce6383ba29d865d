// Schema segment of Group V2 inbox delivery: the content-addressed store of
// the batches delivered to this Inbox (shared bodies, recipient and device
// delivery refs, ACK tombstones, batches and their route mappings), the
// settlement outbox and the conflict evidence.
//
// Each table is created in its current form. An older layout is brought
// forward in place: later columns are added where missing, route metadata
// moves from the recipient refs to the batch mappings, the settlement outbox
// gets its routing columns and constraint set, and terminal delivery refs
// become ACK tombstones. Rows that cannot be converted stop the start with
// a message; none is discarded.

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "qel/db/schema.hpp"

namespace qel::db {
namespace {

// The constraints of the settlement outbox, by name; the DO block of 248
// puts them on a table that lacks the state rule below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kSettlementOutboxConstraints = {{
    {"group_v2_inbox_settlement_outbox_batch_fk",
     "FOREIGN KEY (batch_id) REFERENCES group_v2_inbox_batches (batch_id) ON DELETE RESTRICT"},
    {"group_v2_inbox_settlement_outbox_batch_id_check", "CHECK (batch_id ~ '^[0-9a-f]{64}$')"},
    {"group_v2_inbox_settlement_outbox_seq_check", "CHECK (settlement_seq BETWEEN 1 AND 9007199254740991)"},
    {"group_v2_inbox_settlement_outbox_home_node_check", "CHECK (home_node_id ~ '^[0-9a-f]{64}$')"},
    {"group_v2_inbox_settlement_outbox_home_pub_check",
     "CHECK (home_server_pub ~ '^[A-Za-z0-9_-]{43}\\.[A-Za-z0-9_-]{43}$')"},
    {"group_v2_inbox_settlement_outbox_inbox_node_check", "CHECK (inbox_node_id ~ '^[0-9a-f]{64}$')"},
    {"group_v2_inbox_settlement_outbox_hash_check", "CHECK (settlement_hash ~ '^[0-9a-f]{64}$')"},
    {"group_v2_inbox_settlement_outbox_json_check", "CHECK (jsonb_typeof(settlement_json) = 'object')"},
    {"group_v2_inbox_settlement_outbox_expires_at_check",
     "CHECK (expires_at BETWEEN created_at + 1 AND 9007199254740991)"},
    {"group_v2_inbox_settlement_outbox_state_check_v2", "CHECK (state IN ('pending', 'inflight', 'delivered'))"},
    {"group_v2_inbox_settlement_outbox_attempt_check", "CHECK (attempt_count >= 0)"},
    {"group_v2_inbox_settlement_outbox_next_attempt_check", "CHECK (next_attempt_at BETWEEN 0 AND 9007199254740991)"},
    {"group_v2_inbox_settlement_outbox_lease_check",
     "CHECK ((state = 'inflight') = (lease_token IS NOT NULL AND lease_until IS NOT NULL))"},
    {"group_v2_inbox_settlement_outbox_lease_until_check", "CHECK (lease_until BETWEEN 0 AND 9007199254740991)"},
    {"group_v2_inbox_settlement_outbox_error_check", "CHECK (last_error_code ~ '^[A-Za-z0-9._~-]{0,128}$')"},
    {"group_v2_inbox_settlement_outbox_created_check", "CHECK (created_at BETWEEN 0 AND 9007199254740991)"},
    {"group_v2_inbox_settlement_outbox_updated_check", "CHECK (updated_at BETWEEN created_at AND 9007199254740991)"},
    {"group_v2_inbox_settlement_outbox_delivered_state_check",
     "CHECK ((state = 'delivered') = (delivered_at IS NOT NULL))"},
    {"group_v2_inbox_settlement_outbox_delivered_at_check",
     "CHECK (delivered_at BETWEEN created_at AND 9007199254740991)"},
}};

// 248: without the current state rule the table has the older constraint
// set, which goes as a whole (with the columns only it used) before the
// current one is added. The older pending index goes in any case.
std::string SettlementOutboxConstraintUpgradeSQL() {
  // Collects one ALTER TABLE per entry of the array, in array order, to be placed inside the IF of
  // the block below. They run only there, so a table that already has the state rule gets none of
  // them. A new or changed entry in the array thus does not reach such a table by itself; that
  // takes a new marker name, changed both in the array and in the block's lookup. If only the
  // array entry were renamed, the lookup would fail at each start and the whole set would be
  // rebuilt every time.
  std::string add;
  for (const auto& [name, definition] : kSettlementOutboxConstraints) {
    // The definitions contain braces, such as {64} in the hash patterns, but they are passed as
    // arguments, and fmt does not scan arguments for placeholders. They must therefore stay single
    // here, while the same pattern written into a format string would need {{64}}. The name is
    // inserted without quotes, so it has to be a plain lower-case SQL identifier to match the
    // catalog lookup.
    add += fmt::format("\n    ALTER TABLE group_v2_inbox_settlement_outbox ADD CONSTRAINT {} {};", name, definition);
  }
  return fmt::format(R"(DO $qel_schema$
DECLARE
  con RECORD;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                  WHERE conrelid = 'group_v2_inbox_settlement_outbox'::regclass
                    AND conname = 'group_v2_inbox_settlement_outbox_state_check_v2') THEN
    FOR con IN SELECT conname FROM pg_constraint
                WHERE conrelid = 'group_v2_inbox_settlement_outbox'::regclass AND contype IN ('c', 'f') LOOP
      EXECUTE format('ALTER TABLE group_v2_inbox_settlement_outbox DROP CONSTRAINT %I', con.conname);
    END LOOP;
    ALTER TABLE group_v2_inbox_settlement_outbox DROP COLUMN IF EXISTS terminal_hash;
    ALTER TABLE group_v2_inbox_settlement_outbox DROP COLUMN IF EXISTS last_error;{}
  END IF;
  DROP INDEX IF EXISTS group_v2_inbox_settlement_outbox_pending_idx;
END
$qel_schema$)",
                     add);
}

}  // namespace

// 205-253.
Statements GroupV2InboxSchemaStatements() {
  // The order of the list carries the foreign keys: bodies come before recipient refs, those
  // before delivery refs, and bodies and batches before the mappings and the outbox constraints.
  // The deletion rules dictate a reverse order for purging. Outbox rows go first, since they hold
  // their batch by RESTRICT; then the batch, which takes its mappings along; then the body, which
  // takes its recipient refs and through them its delivery refs. Deleting a body while a batch
  // still names it fails. Tombstones and conflicts stand outside this chain.
  return {
      // 205-211: group_v2_inbox_bodies, one shared body per message. A body
      // whose ciphertext was released holds none.
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_bodies (
  body_id TEXT PRIMARY KEY CHECK (body_id ~ '^[0-9a-f]{64}$'),
  body_hash TEXT NOT NULL CHECK (body_hash ~ '^[0-9a-f]{64}$'),
  envelope_hash TEXT NOT NULL CHECK (envelope_hash ~ '^[0-9a-f]{64}$'),
  group_id TEXT NOT NULL CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  group_seq BIGINT NOT NULL CHECK (group_seq BETWEEN 1 AND 9007199254740991),
  control_seq BIGINT NOT NULL CHECK (control_seq BETWEEN 0 AND 9007199254740991),
  message_id TEXT NOT NULL CHECK (message_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  sender_pub TEXT NOT NULL CHECK (sender_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  sender_device_id TEXT NOT NULL CHECK (sender_device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  mls_epoch BIGINT NOT NULL CHECK (mls_epoch BETWEEN 0 AND 9007199254740991),
  state_head_hash TEXT NOT NULL CHECK (state_head_hash ~ '^[0-9a-f]{64}$'),
  content_type TEXT NOT NULL CHECK (content_type = 'application/mls'),
  ciphertext_hash TEXT NOT NULL CHECK (ciphertext_hash ~ '^[0-9a-f]{64}$'),
  ciphertext BYTEA,
  sender_signature TEXT NOT NULL,
  encrypted_previews_json JSONB,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
    CONSTRAINT group_v2_inbox_bodies_expires_at_check CHECK (expires_at BETWEEN created_at + 1 AND 9007199254740991),
  first_durable_at BIGINT NOT NULL CHECK (first_durable_at BETWEEN 0 AND expires_at - 1),
  body_cleared_at BIGINT CHECK (body_cleared_at >= first_durable_at),
  UNIQUE (group_id, sender_pub, sender_device_id, message_id),
  UNIQUE (group_id, group_seq)
))",
      "ALTER TABLE group_v2_inbox_bodies ADD COLUMN IF NOT EXISTS body_cleared_at BIGINT "
      "CHECK (body_cleared_at >= first_durable_at)",
      "ALTER TABLE group_v2_inbox_bodies ADD COLUMN IF NOT EXISTS encrypted_previews_json JSONB",
      "ALTER TABLE group_v2_inbox_bodies ALTER COLUMN ciphertext DROP NOT NULL",
      GroupV2CheckConstraintUpgradeSQL(
          "group_v2_inbox_bodies", "group_v2_inbox_bodies_ciphertext_lifecycle_check",
          "(ciphertext IS NOT NULL AND octet_length(ciphertext) BETWEEN 1 AND 65536 AND body_cleared_at IS NULL) "
          "OR (ciphertext IS NULL AND body_cleared_at IS NOT NULL)"),
      GroupV2CheckConstraintUpgradeSQL("group_v2_inbox_bodies", "group_v2_inbox_bodies_encrypted_previews_check",
                                       "encrypted_previews_json IS NULL "
                                       "OR jsonb_typeof(encrypted_previews_json) = 'object'"),
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_bodies_expiry_idx ON group_v2_inbox_bodies "
      "(expires_at, group_id, group_seq)",
      // 212-214: group_v2_inbox_recipient_refs, one per recipient of a body.
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_recipient_refs (
  body_id TEXT NOT NULL REFERENCES group_v2_inbox_bodies (body_id) ON DELETE CASCADE,
  recipient_token TEXT NOT NULL CHECK (recipient_token ~ '^[A-Za-z0-9_-]{22}$'),
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  recipient_hash TEXT NOT NULL CHECK (recipient_hash ~ '^[0-9a-f]{64}$'),
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'processed', 'revoked', 'expired')),
  terminal_at BIGINT CHECK (terminal_at BETWEEN created_at AND 9007199254740991),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at >= created_at + 1),
  updated_at BIGINT NOT NULL CHECK (updated_at >= created_at),
  CHECK ((state = 'pending') = (terminal_at IS NULL)),
  PRIMARY KEY (body_id, recipient_token),
  UNIQUE (body_id, owner_pub),
  UNIQUE (body_id, recipient_token, owner_pub)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_recipient_refs_pending_idx ON group_v2_inbox_recipient_refs "
      "(state, expires_at, body_id, recipient_token) WHERE state = 'pending'",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_recipient_refs_body_pending_idx ON group_v2_inbox_recipient_refs "
      "(body_id, recipient_token) WHERE state = 'pending'",
      // 215-217: group_v2_inbox_delivery_refs, the live pending deliveries.
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_delivery_refs (
  delivery_id TEXT PRIMARY KEY CHECK (delivery_id ~ '^[0-9a-f]{64}$'),
  body_id TEXT NOT NULL,
  recipient_token TEXT NOT NULL,
  owner_pub TEXT NOT NULL,
  device_id TEXT NOT NULL CHECK (device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  added_control_seq BIGINT NOT NULL CHECK (added_control_seq BETWEEN 0 AND 9007199254740991),
  ref_hash TEXT NOT NULL CHECK (ref_hash ~ '^[0-9a-f]{64}$'),
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'processed', 'revoked', 'expired')),
  terminal_at BIGINT,
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at >= created_at + 1),
  updated_at BIGINT NOT NULL CHECK (updated_at >= created_at),
  CHECK ((state = 'pending') = (terminal_at IS NULL)),
  UNIQUE (body_id, recipient_token, device_id),
  UNIQUE (body_id, owner_pub, device_id),
  FOREIGN KEY (body_id, recipient_token, owner_pub)
    REFERENCES group_v2_inbox_recipient_refs (body_id, recipient_token, owner_pub) ON DELETE CASCADE
))",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_delivery_refs_device_pending_idx ON group_v2_inbox_delivery_refs "
      "(owner_pub, device_id, state, expires_at, body_id) WHERE state = 'pending'",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_delivery_refs_expiry_idx ON group_v2_inbox_delivery_refs "
      "(expires_at, delivery_id) WHERE state = 'pending'",
      // 218-221: group_v2_inbox_ack_tombstones; they outlive their refs and
      // have no foreign keys.
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_ack_tombstones (
  delivery_id TEXT PRIMARY KEY CHECK (delivery_id ~ '^[0-9a-f]{64}$'),
  body_id TEXT NOT NULL CHECK (body_id ~ '^[0-9a-f]{64}$'),
  recipient_token TEXT NOT NULL CHECK (recipient_token ~ '^[A-Za-z0-9_-]{22}$'),
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  device_id TEXT NOT NULL CHECK (device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  group_id TEXT NOT NULL CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  group_seq BIGINT NOT NULL CHECK (group_seq BETWEEN 1 AND 9007199254740991),
  message_id TEXT NOT NULL CHECK (message_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  ciphertext_hash TEXT NOT NULL CHECK (ciphertext_hash ~ '^[0-9a-f]{64}$'),
  terminal_state TEXT NOT NULL CHECK (terminal_state IN ('processed', 'revoked', 'expired')),
  terminal_at BIGINT NOT NULL CHECK (terminal_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN terminal_at + 1 AND 9007199254740991)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_ack_tombstones_expiry_idx ON group_v2_inbox_ack_tombstones "
      "(expires_at, delivery_id)",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_ack_tombstones_owner_device_idx ON group_v2_inbox_ack_tombstones "
      "(owner_pub, device_id, group_id, group_seq)",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_ack_tombstones_body_recipient_idx ON group_v2_inbox_ack_tombstones "
      "(body_id, recipient_token)",
      // 222-225: group_v2_inbox_batches, immutable after acceptance except
      // for the settlement due time.
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_batches (
  batch_id TEXT PRIMARY KEY CHECK (batch_id ~ '^[0-9a-f]{64}$'),
  batch_hash TEXT NOT NULL CHECK (batch_hash ~ '^[0-9a-f]{64}$'),
  body_id TEXT NOT NULL REFERENCES group_v2_inbox_bodies (body_id) ON DELETE RESTRICT,
  home_node_id TEXT NOT NULL CHECK (home_node_id ~ '^[0-9a-f]{64}$'),
  home_server_pub TEXT NOT NULL CHECK (home_server_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  inbox_node_id TEXT NOT NULL CHECK (inbox_node_id ~ '^[0-9a-f]{64}$'),
  recipient_count INTEGER NOT NULL CHECK (recipient_count BETWEEN 1 AND 100),
  device_ref_count INTEGER NOT NULL CHECK (device_ref_count BETWEEN recipient_count AND 25600),
  receipt_hash TEXT NOT NULL CHECK (receipt_hash ~ '^[0-9a-f]{64}$'),
  receipt_json JSONB NOT NULL CHECK (jsonb_typeof(receipt_json) = 'object'),
  durable_at BIGINT NOT NULL CHECK (durable_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at >= durable_at + 1),
  settlement_due_at BIGINT
))",
      "ALTER TABLE group_v2_inbox_batches ADD COLUMN IF NOT EXISTS settlement_due_at BIGINT",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_batches_settlement_due_idx ON group_v2_inbox_batches "
      "(settlement_due_at, batch_id) WHERE settlement_due_at IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_batches_expiry_idx ON group_v2_inbox_batches (expires_at, batch_id)",
      // 226-235: group_v2_inbox_batch_recipient_refs, each recipient of a
      // batch with the signed route the Home sent it under. An older layout
      // kept the route on the recipient ref; it moves here first.
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_batch_recipient_refs (
  batch_id TEXT NOT NULL REFERENCES group_v2_inbox_batches (batch_id) ON DELETE CASCADE,
  body_id TEXT NOT NULL,
  recipient_token TEXT NOT NULL,
  owner_pub TEXT NOT NULL,
  route_epoch BIGINT NOT NULL,
  route_record_hash TEXT NOT NULL,
  PRIMARY KEY (batch_id, recipient_token),
  FOREIGN KEY (body_id, recipient_token, owner_pub)
    REFERENCES group_v2_inbox_recipient_refs (body_id, recipient_token, owner_pub) ON DELETE RESTRICT
))",
      "ALTER TABLE group_v2_inbox_batch_recipient_refs ADD COLUMN IF NOT EXISTS route_epoch BIGINT",
      "ALTER TABLE group_v2_inbox_batch_recipient_refs ADD COLUMN IF NOT EXISTS route_record_hash TEXT",
      R"(DO $qel_schema$
BEGIN
  IF (SELECT count(*) FROM pg_attribute
       WHERE attrelid = 'group_v2_inbox_recipient_refs'::regclass AND NOT attisdropped
         AND attname IN ('route_epoch', 'route_record_hash')) = 2 THEN
    EXECUTE $move$
      UPDATE group_v2_inbox_batch_recipient_refs m
         SET route_epoch = COALESCE(m.route_epoch, r.route_epoch),
             route_record_hash = COALESCE(m.route_record_hash, r.route_record_hash)
        FROM group_v2_inbox_recipient_refs r
       WHERE r.body_id = m.body_id AND r.recipient_token = m.recipient_token AND r.owner_pub = m.owner_pub
         AND (m.route_epoch IS NULL OR m.route_record_hash IS NULL)
    $move$;
  END IF;
END
$qel_schema$)",
      "ALTER TABLE group_v2_inbox_recipient_refs DROP COLUMN IF EXISTS route_epoch",
      "ALTER TABLE group_v2_inbox_recipient_refs DROP COLUMN IF EXISTS route_record_hash",
      // Once both columns are NOT NULL there is nothing left to check.
      R"(DO $qel_schema$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_attribute
              WHERE attrelid = 'group_v2_inbox_batch_recipient_refs'::regclass AND NOT attisdropped
                AND attname IN ('route_epoch', 'route_record_hash') AND NOT attnotnull) THEN
    IF EXISTS (SELECT 1 FROM group_v2_inbox_batch_recipient_refs
                WHERE route_epoch IS NULL OR route_record_hash IS NULL) THEN
      RAISE EXCEPTION 'group_v2_inbox_batch_recipient_refs contains route-less durable mappings'
        USING ERRCODE = '23502',
              HINT = 'Restore the signed route metadata before restarting QelServer; Inbox durability records are not discarded automatically.';
    END IF;
    ALTER TABLE group_v2_inbox_batch_recipient_refs
      ALTER COLUMN route_epoch SET NOT NULL, ALTER COLUMN route_record_hash SET NOT NULL;
  END IF;
END
$qel_schema$)",
      GroupV2CheckConstraintUpgradeSQL("group_v2_inbox_batch_recipient_refs",
                                       "group_v2_inbox_batch_recipient_refs_route_epoch_check",
                                       "route_epoch BETWEEN 1 AND 9007199254740991"),
      GroupV2CheckConstraintUpgradeSQL("group_v2_inbox_batch_recipient_refs",
                                       "group_v2_inbox_batch_recipient_refs_route_hash_check",
                                       "route_record_hash ~ '^[0-9a-f]{64}$'"),
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_batch_recipient_refs_route_idx ON "
      "group_v2_inbox_batch_recipient_refs (body_id, recipient_token, route_epoch, route_record_hash, batch_id)",
      // 236-249: group_v2_inbox_settlement_outbox; its constraints come from
      // 248, so that a new and an older table end with the same set.
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_settlement_outbox (
  batch_id TEXT NOT NULL,
  settlement_seq BIGINT NOT NULL,
  home_node_id TEXT NOT NULL,
  home_server_pub TEXT NOT NULL,
  inbox_node_id TEXT NOT NULL,
  settlement_hash TEXT NOT NULL,
  settlement_json JSONB NOT NULL,
  expires_at BIGINT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at BIGINT NOT NULL,
  lease_token TEXT,
  lease_until BIGINT,
  last_error_code TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  delivered_at BIGINT,
  PRIMARY KEY (batch_id, settlement_seq)
))",
      "ALTER TABLE group_v2_inbox_settlement_outbox ADD COLUMN IF NOT EXISTS home_node_id TEXT",
      "ALTER TABLE group_v2_inbox_settlement_outbox ADD COLUMN IF NOT EXISTS home_server_pub TEXT",
      "ALTER TABLE group_v2_inbox_settlement_outbox ADD COLUMN IF NOT EXISTS inbox_node_id TEXT",
      "ALTER TABLE group_v2_inbox_settlement_outbox ADD COLUMN IF NOT EXISTS expires_at BIGINT",
      "ALTER TABLE group_v2_inbox_settlement_outbox ADD COLUMN IF NOT EXISTS lease_token TEXT",
      "ALTER TABLE group_v2_inbox_settlement_outbox ADD COLUMN IF NOT EXISTS lease_until BIGINT",
      "ALTER TABLE group_v2_inbox_settlement_outbox ADD COLUMN IF NOT EXISTS last_error_code TEXT NOT NULL DEFAULT ''",
      // 244-246: routing from the row's batch, the expiry from the signed
      // settlement, and dead letters of the older layout retried.
      R"(UPDATE group_v2_inbox_settlement_outbox o
   SET home_node_id = b.home_node_id, home_server_pub = b.home_server_pub, inbox_node_id = b.inbox_node_id
  FROM group_v2_inbox_batches b
 WHERE b.batch_id = o.batch_id
   AND (o.home_node_id IS NULL OR o.home_server_pub IS NULL OR o.inbox_node_id IS NULL))",
      R"(UPDATE group_v2_inbox_settlement_outbox
   SET expires_at = (settlement_json ->> 'expiresAt')::BIGINT
 WHERE expires_at IS NULL AND jsonb_typeof(settlement_json -> 'expiresAt') = 'number'
   AND (settlement_json ->> 'expiresAt') ~ '^[0-9]{1,16}$')",
      R"(UPDATE group_v2_inbox_settlement_outbox
   SET state = 'pending', delivered_at = NULL, next_attempt_at = GREATEST(next_attempt_at, updated_at),
       last_error_code = 'legacy_retry'
 WHERE state = 'dead_letter')",
      R"(DO $qel_schema$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_attribute
              WHERE attrelid = 'group_v2_inbox_settlement_outbox'::regclass AND NOT attisdropped
                AND attname IN ('home_node_id', 'home_server_pub', 'inbox_node_id', 'expires_at')
                AND NOT attnotnull) THEN
    IF EXISTS (SELECT 1 FROM group_v2_inbox_settlement_outbox
                WHERE home_node_id IS NULL OR home_server_pub IS NULL OR inbox_node_id IS NULL
                   OR expires_at IS NULL) THEN
      RAISE EXCEPTION 'group_v2_inbox_settlement_outbox contains settlement rows without durable routing metadata'
        USING ERRCODE = '23502',
              HINT = 'Restore the referenced durable batch and signed settlement expiry before restarting QelServer; feedback is not discarded automatically.';
    END IF;
    ALTER TABLE group_v2_inbox_settlement_outbox
      ALTER COLUMN home_node_id SET NOT NULL, ALTER COLUMN home_server_pub SET NOT NULL,
      ALTER COLUMN inbox_node_id SET NOT NULL, ALTER COLUMN expires_at SET NOT NULL;
  END IF;
END
$qel_schema$)",
      SettlementOutboxConstraintUpgradeSQL(),
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_settlement_outbox_ready_idx ON group_v2_inbox_settlement_outbox "
      "(state, next_attempt_at, lease_until, expires_at, created_at) WHERE state <> 'delivered'",
      // 250-251: a delivery ref only ever stands for a pending delivery; an
      // older layout kept terminal ones, which become tombstones (an existing
      // tombstone wins) and go.
      R"(INSERT INTO group_v2_inbox_ack_tombstones (delivery_id, body_id, recipient_token, owner_pub, device_id, group_id,
    group_seq, message_id, ciphertext_hash, terminal_state, terminal_at, expires_at)
SELECT d.delivery_id, d.body_id, d.recipient_token, d.owner_pub, d.device_id, b.group_id, b.group_seq, b.message_id,
       b.ciphertext_hash, d.state, COALESCE(d.terminal_at, d.updated_at),
       LEAST(d.expires_at + 3024000000, 9007199254740991)
  FROM group_v2_inbox_delivery_refs d
  JOIN group_v2_inbox_bodies b ON b.body_id = d.body_id
 WHERE d.state IN ('processed', 'revoked', 'expired')
ON CONFLICT (delivery_id) DO NOTHING)",
      R"(DELETE FROM group_v2_inbox_delivery_refs d
 WHERE d.state IN ('processed', 'revoked', 'expired')
   AND EXISTS (SELECT 1 FROM group_v2_inbox_ack_tombstones t WHERE t.delivery_id = d.delivery_id))",
      // 252-253: group_v2_inbox_conflicts, evidence only.
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_conflicts (
  conflict_scope TEXT NOT NULL
    CHECK (conflict_scope IN ('batch_identity', 'message_identity', 'group_sequence', 'recipient_identity')),
  identity_hash TEXT NOT NULL CHECK (identity_hash ~ '^[0-9a-f]{64}$'),
  batch_id TEXT NOT NULL CHECK (batch_id ~ '^[0-9a-f]{64}$'),
  existing_hash TEXT NOT NULL CHECK (existing_hash ~ '^[0-9a-f]{64}$'),
  incoming_hash TEXT NOT NULL CHECK (incoming_hash ~ '^[0-9a-f]{64}$'),
  first_detected_at BIGINT NOT NULL CHECK (first_detected_at BETWEEN 0 AND 9007199254740991),
  last_detected_at BIGINT NOT NULL CHECK (last_detected_at >= first_detected_at),
  occurrences BIGINT NOT NULL DEFAULT 1 CHECK (occurrences > 0),
  CHECK (existing_hash <> incoming_hash),
  PRIMARY KEY (conflict_scope, identity_hash, batch_id, incoming_hash)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_conflicts_detected_idx ON group_v2_inbox_conflicts "
      "(last_detected_at, conflict_scope, identity_hash)",
  };
}

}  // namespace qel::db
