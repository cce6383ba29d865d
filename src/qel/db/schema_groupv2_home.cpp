// Schema segments of Group V2 Home delivery: the messages a Home accepted
// with their recipient snapshots, the planned batches with their route refs
// and leased outbox, the applied settlements and the conflict evidence; and
// the Inbox transport keys.
//
// Each table is created in its current form. For an older table, the
// columns of later features are added where missing (nullable or with their
// default), the rules over them are added by name, and two data statements
// bring older rows forward (143, 162).

#include "qel/db/schema.hpp"

namespace qel::db {

// 114-167.
Statements GroupV2HomeDeliverySchemaStatements() {
  return {
      // 114-129: group_v2_messages. Rows of an older table may keep NULL in
      // the acceptance columns added later; the readers refuse such rows.
      R"(CREATE TABLE IF NOT EXISTS group_v2_messages (
  group_id TEXT NOT NULL CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  group_seq BIGINT NOT NULL CHECK (group_seq BETWEEN 1 AND 9007199254740991),
  control_seq BIGINT NOT NULL CHECK (control_seq BETWEEN 0 AND 9007199254740991),
  message_id TEXT NOT NULL CHECK (message_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  sender_pub TEXT NOT NULL CHECK (sender_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  sender_device_id TEXT NOT NULL CHECK (sender_device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  mls_epoch BIGINT NOT NULL CHECK (mls_epoch BETWEEN 0 AND 9007199254740991),
  state_head_hash CHAR(64) NOT NULL CHECK (state_head_hash ~ '^[0-9a-f]{64}$'),
  content_type TEXT NOT NULL CHECK (content_type = 'application/mls'),
  ciphertext_hash CHAR(64) NOT NULL CHECK (ciphertext_hash ~ '^[0-9a-f]{64}$'),
  ciphertext BYTEA,
  sender_signature TEXT NOT NULL,
  encrypted_previews_json JSONB CHECK (jsonb_typeof(encrypted_previews_json) = 'object'),
  envelope_hash CHAR(64) NOT NULL,
  sender_credential_hash CHAR(64) NOT NULL,
  sender_credential_json JSONB NOT NULL CHECK (jsonb_typeof(sender_credential_json) = 'object'),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at >= created_at + 1),
  accepted_at BIGINT NOT NULL CHECK (accepted_at BETWEEN 0 AND 9007199254740991),
  body_cleared_at BIGINT,
  home_plan_attempt_count INTEGER NOT NULL DEFAULT 0,
  home_plan_next_attempt_at BIGINT NOT NULL DEFAULT 0,
  home_plan_last_error_code TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (group_id, group_seq)
))",
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS control_seq BIGINT "
      "CHECK (control_seq BETWEEN 0 AND 9007199254740991)",
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS envelope_hash CHAR(64)",
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS sender_credential_hash CHAR(64)",
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS sender_credential_json JSONB "
      "CHECK (jsonb_typeof(sender_credential_json) = 'object')",
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS encrypted_previews_json JSONB "
      "CHECK (jsonb_typeof(encrypted_previews_json) = 'object')",
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS body_cleared_at BIGINT",
      // A released body keeps its envelope hash. The release time is the
      // Home's own and created_at the sender's, which may lie ahead of it by
      // the accepted clock skew, so the two are not ordered.
      "ALTER TABLE group_v2_messages ALTER COLUMN ciphertext DROP NOT NULL",
      GroupV2CheckConstraintUpgradeSQL(
          "group_v2_messages", "group_v2_messages_ciphertext_body_check",
          "(ciphertext IS NOT NULL AND octet_length(ciphertext) BETWEEN 1 AND 65536 AND body_cleared_at IS NULL) "
          "OR (ciphertext IS NULL AND envelope_hash IS NOT NULL AND envelope_hash ~ '^[0-9a-f]{64}$' "
          "AND body_cleared_at IS NOT NULL AND body_cleared_at BETWEEN 0 AND 9007199254740991)"),
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS home_plan_attempt_count INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS home_plan_next_attempt_at BIGINT NOT NULL DEFAULT 0",
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS home_plan_last_error_code TEXT NOT NULL DEFAULT ''",
      "CREATE INDEX IF NOT EXISTS group_v2_messages_expiry_idx ON group_v2_messages (expires_at, group_id, group_seq) "
      "WHERE ciphertext IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS group_v2_messages_home_plan_idx ON group_v2_messages "
      "(home_plan_next_attempt_at, accepted_at, group_id, group_seq) WHERE ciphertext IS NOT NULL",
      // The purge takes every message 35 days after its expiry, released
      // bodies included, which the two indexes above leave out.
      "CREATE INDEX IF NOT EXISTS group_v2_messages_purge_idx ON group_v2_messages (expires_at, group_id, group_seq)",
      // The message identity: a resubmission finds its message by it.
      "CREATE UNIQUE INDEX IF NOT EXISTS group_v2_messages_identity_uq ON group_v2_messages "
      "(group_id, sender_pub, sender_device_id, message_id)",
      // 130-137: the recipient snapshot. created_at is the envelope's time;
      // updates and terminal times are the Home's (see above).
      R"(CREATE TABLE IF NOT EXISTS group_v2_message_recipients (
  group_id TEXT NOT NULL,
  group_seq BIGINT NOT NULL,
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  recipient_token CHAR(22) NOT NULL CHECK (recipient_token ~ '^[A-Za-z0-9_-]{22}$'),
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'processed', 'revoked', 'expired')),
  terminal_at BIGINT CHECK (terminal_at BETWEEN 0 AND 9007199254740991),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at >= created_at + 1),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (group_id, group_seq, owner_pub),
  FOREIGN KEY (group_id, group_seq) REFERENCES group_v2_messages (group_id, group_seq) ON DELETE CASCADE
))",
      // The route refs name a recipient by its token.
      "CREATE UNIQUE INDEX IF NOT EXISTS group_v2_message_recipients_token_uq ON group_v2_message_recipients "
      "(group_id, group_seq, recipient_token)",
      GroupV2CheckConstraintUpgradeSQL("group_v2_message_recipients", "group_v2_message_recipients_terminal_check",
                                       "(state = 'pending') = (terminal_at IS NULL)"),
      "CREATE INDEX IF NOT EXISTS group_v2_message_recipients_pending_idx ON group_v2_message_recipients "
      "(state, expires_at, group_id, group_seq) WHERE state = 'pending'",
      // A new delivery route of an owner pulls its pending messages forward.
      "CREATE INDEX IF NOT EXISTS group_v2_message_recipients_owner_pending_idx ON group_v2_message_recipients "
      "(owner_pub, group_id, group_seq) WHERE state = 'pending'",
      R"(CREATE TABLE IF NOT EXISTS group_v2_message_recipient_devices (
  group_id TEXT NOT NULL,
  group_seq BIGINT NOT NULL,
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  device_id TEXT NOT NULL CHECK (device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  added_control_seq BIGINT NOT NULL CHECK (added_control_seq BETWEEN 0 AND 9007199254740991),
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'processed', 'revoked', 'expired')),
  terminal_at BIGINT CHECK (terminal_at BETWEEN 0 AND 9007199254740991),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at >= created_at + 1),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (group_id, group_seq, owner_pub, device_id),
  FOREIGN KEY (group_id, group_seq, owner_pub)
    REFERENCES group_v2_message_recipients (group_id, group_seq, owner_pub) ON DELETE CASCADE
))",
      GroupV2CheckConstraintUpgradeSQL("group_v2_message_recipient_devices",
                                       "group_v2_message_recipient_devices_terminal_check",
                                       "(state = 'pending') = (terminal_at IS NULL)"),
      "CREATE INDEX IF NOT EXISTS group_v2_message_recipient_devices_pending_idx ON group_v2_message_recipient_devices "
      "(owner_pub, device_id, state, expires_at, group_id, group_seq) WHERE state = 'pending'",
      // 138-148: group_v2_home_delivery_batches. An older table learns the
      // signing Home of each batch from the batch document itself (143).
      R"(CREATE TABLE IF NOT EXISTS group_v2_home_delivery_batches (
  batch_id CHAR(64) PRIMARY KEY CHECK (batch_id ~ '^[0-9a-f]{64}$'),
  group_id TEXT NOT NULL,
  group_seq BIGINT NOT NULL,
  home_node_id CHAR(64) NOT NULL CHECK (home_node_id ~ '^[0-9a-f]{64}$'),
  home_server_pub TEXT NOT NULL CHECK (home_server_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  target_inbox_node_id CHAR(64) NOT NULL CHECK (target_inbox_node_id ~ '^[0-9a-f]{64}$'),
  recipient_count INTEGER NOT NULL CHECK (recipient_count BETWEEN 1 AND 100),
  batch_json JSONB,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'durable', 'expired')),
  durable_receipt_json JSONB,
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at > created_at),
  durable_at BIGINT,
  updated_at BIGINT NOT NULL CHECK (updated_at >= created_at),
  body_cleared_at BIGINT,
  FOREIGN KEY (group_id, group_seq) REFERENCES group_v2_messages (group_id, group_seq) ON DELETE CASCADE
))",
      "ALTER TABLE group_v2_home_delivery_batches ADD COLUMN IF NOT EXISTS home_node_id CHAR(64) "
      "CHECK (home_node_id ~ '^[0-9a-f]{64}$')",
      "ALTER TABLE group_v2_home_delivery_batches ADD COLUMN IF NOT EXISTS home_server_pub TEXT "
      "CHECK (home_server_pub ~ '^[A-Za-z0-9_-]{43}\\.[A-Za-z0-9_-]{43}$')",
      "ALTER TABLE group_v2_home_delivery_batches ADD COLUMN IF NOT EXISTS body_cleared_at BIGINT",
      "ALTER TABLE group_v2_home_delivery_batches ALTER COLUMN batch_json DROP NOT NULL",
      R"(UPDATE group_v2_home_delivery_batches
   SET home_node_id = COALESCE(home_node_id, batch_json ->> 'homeNodeId'),
       home_server_pub = COALESCE(home_server_pub, batch_json ->> 'homeServerPub')
 WHERE (home_node_id IS NULL OR home_server_pub IS NULL) AND batch_json IS NOT NULL)",
      // A batch that cannot be attributed stops the start rather than lose
      // its Home identity; the operator restores it from this relay's own.
      "ALTER TABLE group_v2_home_delivery_batches ALTER COLUMN home_node_id SET NOT NULL, "
      "ALTER COLUMN home_server_pub SET NOT NULL",
      GroupV2CheckConstraintUpgradeSQL("group_v2_home_delivery_batches", "group_v2_home_delivery_batches_body_check",
                                       "(batch_json IS NOT NULL AND jsonb_typeof(batch_json) = 'object' "
                                       "AND body_cleared_at IS NULL) "
                                       "OR (batch_json IS NULL AND body_cleared_at IS NOT NULL "
                                       "AND body_cleared_at BETWEEN created_at AND 9007199254740991)"),
      // A receipt that predates its batch is refused by this rule.
      GroupV2CheckConstraintUpgradeSQL("group_v2_home_delivery_batches", "group_v2_home_delivery_batches_durable_check",
                                       "(state = 'durable') = (durable_receipt_json IS NOT NULL) "
                                       "AND (state = 'durable') = (durable_at IS NOT NULL) "
                                       "AND (durable_at IS NULL OR durable_at >= created_at)"),
      "CREATE INDEX IF NOT EXISTS group_v2_home_delivery_batches_pending_idx ON group_v2_home_delivery_batches "
      "(state, expires_at, created_at, batch_id) WHERE state = 'pending'",
      // Release, purge and repacking find the batches of one message.
      "CREATE INDEX IF NOT EXISTS group_v2_home_delivery_batches_message_idx ON group_v2_home_delivery_batches "
      "(group_id, group_seq, batch_id)",
      // 149-156: group_v2_home_delivery_outbox, one leased row per batch.
      R"(CREATE TABLE IF NOT EXISTS group_v2_home_delivery_outbox (
  batch_id CHAR(64) PRIMARY KEY REFERENCES group_v2_home_delivery_batches (batch_id) ON DELETE CASCADE,
  target_inbox_node_id CHAR(64) NOT NULL CHECK (target_inbox_node_id ~ '^[0-9a-f]{64}$'),
  target_inbox_server_pub TEXT NOT NULL
    CHECK (target_inbox_server_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  target_inbox_base_url TEXT NOT NULL CHECK (char_length(target_inbox_base_url) BETWEEN 1 AND 2048),
  state TEXT NOT NULL DEFAULT 'pending',
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 2147483647),
  next_attempt_at BIGINT NOT NULL CHECK (next_attempt_at BETWEEN 0 AND 9007199254740991),
  lease_token TEXT CHECK (lease_token ~ '^[A-Za-z0-9_-]{22}$'),
  lease_until BIGINT,
  last_error_code TEXT NOT NULL DEFAULT '' CHECK (char_length(last_error_code) <= 128),
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL CHECK (expires_at > created_at),
  delivered_at BIGINT,
  updated_at BIGINT NOT NULL CHECK (updated_at >= created_at)
))",
      "ALTER TABLE group_v2_home_delivery_outbox ADD COLUMN IF NOT EXISTS attempt_count INTEGER NOT NULL DEFAULT 0 "
      "CHECK (attempt_count BETWEEN 0 AND 2147483647)",
      "ALTER TABLE group_v2_home_delivery_outbox ADD COLUMN IF NOT EXISTS last_error_code TEXT NOT NULL DEFAULT '' "
      "CHECK (char_length(last_error_code) <= 128)",
      // A state rule without "superseded" is the older one and is replaced.
      GroupV2CheckConstraintUpgradeSQL("group_v2_home_delivery_outbox", "group_v2_home_delivery_outbox_state_check",
                                       "state IN ('pending', 'inflight', 'delivered', 'superseded', 'expired')",
                                       "'superseded'"),
      GroupV2CheckConstraintUpgradeSQL("group_v2_home_delivery_outbox", "group_v2_home_delivery_outbox_lease_check",
                                       "(state = 'inflight') = (lease_token IS NOT NULL) "
                                       "AND (state = 'inflight') = (lease_until IS NOT NULL) "
                                       "AND (lease_until IS NULL OR lease_until >= created_at)"),
      GroupV2CheckConstraintUpgradeSQL("group_v2_home_delivery_outbox", "group_v2_home_delivery_outbox_delivered_check",
                                       "(state = 'delivered') = (delivered_at IS NOT NULL) "
                                       "AND (delivered_at IS NULL OR delivered_at >= created_at)"),
      "CREATE INDEX IF NOT EXISTS group_v2_home_delivery_outbox_claim_idx ON group_v2_home_delivery_outbox "
      "(state, next_attempt_at, lease_until, created_at, batch_id) WHERE state IN ('pending', 'inflight')",
      // The lane of the relay's own Inbox claims by target.
      "CREATE INDEX IF NOT EXISTS group_v2_home_delivery_outbox_target_idx ON group_v2_home_delivery_outbox "
      "(target_inbox_node_id, next_attempt_at) WHERE state IN ('pending', 'inflight')",
      // 157-161: group_v2_home_route_refs: which batch carries a recipient
      // under which route epoch to which Inbox.
      R"(CREATE TABLE IF NOT EXISTS group_v2_home_route_refs (
  group_id TEXT NOT NULL,
  group_seq BIGINT NOT NULL,
  recipient_token CHAR(22) NOT NULL,
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  route_epoch BIGINT NOT NULL CHECK (route_epoch BETWEEN 1 AND 9007199254740991),
  route_record_hash CHAR(64) NOT NULL CHECK (route_record_hash ~ '^[0-9a-f]{64}$'),
  inbox_node_id CHAR(64) NOT NULL CHECK (inbox_node_id ~ '^[0-9a-f]{64}$'),
  batch_id CHAR(64) NOT NULL REFERENCES group_v2_home_delivery_batches (batch_id) ON DELETE CASCADE,
  state TEXT NOT NULL DEFAULT 'pending',
  terminal_at BIGINT,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL CHECK (expires_at > created_at),
  updated_at BIGINT NOT NULL CHECK (updated_at >= created_at),
  PRIMARY KEY (group_id, group_seq, recipient_token, route_epoch, inbox_node_id),
  FOREIGN KEY (group_id, group_seq, recipient_token)
    REFERENCES group_v2_message_recipients (group_id, group_seq, recipient_token) ON DELETE CASCADE
))",
      GroupV2CheckConstraintUpgradeSQL(
          "group_v2_home_route_refs", "group_v2_home_route_refs_state_check",
          "state IN ('pending', 'durable', 'processed', 'revoked', 'expired', 'superseded')", "'superseded'"),
      GroupV2CheckConstraintUpgradeSQL(
          "group_v2_home_route_refs", "group_v2_home_route_refs_terminal_check",
          "(state IN ('pending', 'durable')) = (terminal_at IS NULL) "
          "AND (terminal_at IS NULL OR terminal_at BETWEEN created_at AND 9007199254740991)"),
      "CREATE INDEX IF NOT EXISTS group_v2_home_route_refs_batch_idx ON group_v2_home_route_refs "
      "(batch_id, state, recipient_token)",
      "CREATE INDEX IF NOT EXISTS group_v2_home_route_refs_active_idx ON group_v2_home_route_refs "
      "(group_id, group_seq, state, route_epoch, inbox_node_id) WHERE state IN ('pending', 'durable')",
      // 162: an outbox row whose batch lost every active route ref to a
      // higher route epoch is no longer worth a delivery.
      R"(UPDATE group_v2_home_delivery_outbox o
   SET state = 'superseded', lease_token = NULL, lease_until = NULL, last_error_code = 'route_superseded',
       updated_at = GREATEST(o.updated_at, round(extract(epoch FROM clock_timestamp()) * 1000)::BIGINT)
 WHERE o.state IN ('pending', 'inflight')
   AND EXISTS (SELECT 1 FROM group_v2_home_route_refs r WHERE r.batch_id = o.batch_id AND r.state = 'superseded')
   AND NOT EXISTS (SELECT 1 FROM group_v2_home_route_refs r
                    WHERE r.batch_id = o.batch_id AND r.state IN ('pending', 'durable')))",
      // 163-164: group_v2_home_settlements, one row per applied version.
      R"(CREATE TABLE IF NOT EXISTS group_v2_home_settlements (
  batch_id CHAR(64) NOT NULL REFERENCES group_v2_home_delivery_batches (batch_id) ON DELETE CASCADE
    CHECK (batch_id ~ '^[0-9a-f]{64}$'),
  inbox_node_id CHAR(64) NOT NULL CHECK (inbox_node_id ~ '^[0-9a-f]{64}$'),
  settlement_seq BIGINT NOT NULL CHECK (settlement_seq BETWEEN 1 AND 9007199254740991),
  settlement_hash CHAR(64) NOT NULL CHECK (settlement_hash ~ '^[0-9a-f]{64}$'),
  settlement_json JSONB NOT NULL CHECK (jsonb_typeof(settlement_json) = 'object'),
  settled_at BIGINT NOT NULL CHECK (settled_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN settled_at + 1 AND 9007199254740991),
  applied_at BIGINT NOT NULL CHECK (applied_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (batch_id, inbox_node_id, settlement_seq)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_home_settlements_latest_idx ON group_v2_home_settlements "
      "(batch_id, inbox_node_id, settlement_seq DESC)",
      // 165: kept for databases that hold it; nothing writes or reads it.
      R"(CREATE TABLE IF NOT EXISTS group_v2_message_conflicts (
  group_id TEXT NOT NULL,
  sender_pub TEXT NOT NULL,
  sender_device_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  existing_ciphertext_hash CHAR(64) NOT NULL,
  incoming_ciphertext_hash CHAR(64) NOT NULL,
  first_detected_at BIGINT NOT NULL,
  last_detected_at BIGINT NOT NULL,
  occurrences BIGINT NOT NULL DEFAULT 1,
  CHECK (existing_ciphertext_hash <> incoming_ciphertext_hash),
  PRIMARY KEY (group_id, sender_pub, sender_device_id, message_id, incoming_ciphertext_hash)
))",
      // 166-167: group_v2_message_identity_conflicts, one row per rejected
      // wire form of a message identity.
      R"(CREATE TABLE IF NOT EXISTS group_v2_message_identity_conflicts (
  group_id TEXT NOT NULL,
  sender_pub TEXT NOT NULL,
  sender_device_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  existing_envelope_hash CHAR(64) NOT NULL CHECK (existing_envelope_hash ~ '^[0-9a-f]{64}$'),
  incoming_envelope_hash CHAR(64) NOT NULL CHECK (incoming_envelope_hash ~ '^[0-9a-f]{64}$'),
  existing_ciphertext_hash CHAR(64) NOT NULL CHECK (existing_ciphertext_hash ~ '^[0-9a-f]{64}$'),
  incoming_ciphertext_hash CHAR(64) NOT NULL CHECK (incoming_ciphertext_hash ~ '^[0-9a-f]{64}$'),
  first_detected_at BIGINT NOT NULL,
  last_detected_at BIGINT NOT NULL CHECK (last_detected_at >= first_detected_at),
  occurrences BIGINT NOT NULL DEFAULT 1 CHECK (occurrences > 0),
  CHECK (existing_envelope_hash <> incoming_envelope_hash),
  PRIMARY KEY (group_id, sender_pub, sender_device_id, message_id, incoming_envelope_hash)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_message_identity_conflicts_detected_idx ON "
      "group_v2_message_identity_conflicts (group_id, last_detected_at, message_id)",
  };
}

// 254-257: group_v2_inbox_transport_keys, this Inbox's HPKE keys. The
// private half is stored sealed under a key-encryption key held outside the
// database, never as the raw 32 bytes: the sealed form is longer by at least
// the 8 bytes of the shortest authenticated key wrap.
Statements GroupV2InboxTransportKeySchemaStatements() {
  return {
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_transport_keys (
  key_id TEXT PRIMARY KEY CHECK (key_id ~ '^[A-Za-z0-9_-]{22}$'),
  inbox_node_id TEXT NOT NULL CHECK (inbox_node_id ~ '^[0-9a-f]{64}$'),
  server_pub TEXT NOT NULL,
  seq BIGINT NOT NULL CHECK (seq BETWEEN 1 AND 9007199254740991),
  record_json JSONB NOT NULL CHECK (jsonb_typeof(record_json) = 'object'),
  private_key BYTEA NOT NULL
    CONSTRAINT group_v2_inbox_transport_keys_private_key_check CHECK (octet_length(private_key) BETWEEN 40 AND 1024),
  issued_at BIGINT NOT NULL CHECK (issued_at BETWEEN 0 AND 9007199254740991),
  accept_until BIGINT NOT NULL CHECK (accept_until BETWEEN issued_at + 1 AND 9007199254740991),
  decrypt_until BIGINT NOT NULL CHECK (decrypt_until BETWEEN accept_until AND 9007199254740991),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN issued_at AND 9007199254740991)
))",
      GroupV2CheckConstraintUpgradeSQL("group_v2_inbox_transport_keys",
                                       "group_v2_inbox_transport_keys_server_pub_check",
                                       "server_pub ~ '^[A-Za-z0-9_-]{43}\\.[A-Za-z0-9_-]{43}$'"),
      // Two rotations racing for one sequence: the later one fails here.
      "CREATE UNIQUE INDEX IF NOT EXISTS group_v2_inbox_transport_keys_node_seq_uq ON group_v2_inbox_transport_keys "
      "(inbox_node_id, seq)",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_transport_keys_lifetime_idx ON group_v2_inbox_transport_keys "
      "(inbox_node_id, accept_until, decrypt_until, seq DESC)",
  };
}

}  // namespace qel::db
