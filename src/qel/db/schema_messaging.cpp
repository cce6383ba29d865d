// Schema segments of client messaging: profiles and typed user data, the
// direct-message mailbox, the legacy friend-request tables, the push outbox,
// the event log, acknowledgement tombstones, message conflict records, and
// the clean-up that strips message content from older rows.

#include "qel/db/schema.hpp"

namespace qel::db {

// These functions build ordered lists of PostgreSQL statements that create the client messaging
// tables and bring older ones up to the present layout. Nothing is executed here; each function
// only returns its text. Within a list the order matters: a table comes first, then added columns,
// then the updates that fill them, then indexes that name them. MessagingCleanupSchemaStatements
// changes rows in four tables made by the other functions, so its list has to run after theirs.
Statements UserDataSchemaStatements() {
  // The key (pub, type, id) keeps one value per typed item, so writing the same item again must
  // update the row. The profile texts default to empty, which spares readers from handling NULL,
  // while updated_at may be NULL.
  return {
      R"(CREATE TABLE IF NOT EXISTS user_profiles (
  pub TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  link TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT ''
))",
      R"(CREATE TABLE IF NOT EXISTS user_data (
  pub TEXT NOT NULL,
  type TEXT NOT NULL,
  id TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at BIGINT,
  PRIMARY KEY (pub, type, id)
))",
      "CREATE INDEX IF NOT EXISTS user_data_pub_type_idx ON user_data (pub, type)",
  };
}

// payload_bytes is what the mailbox quota counts; rows from before the
// column get the byte length of their stored JSON text.
Statements DmMessagesSchemaStatements() {
  // On an older table the CREATE is skipped, so the ALTERs must add the columns before the UPDATE
  // and the unique index name them. A payload {"a": 1} gets payload_bytes 8, and since JSON text
  // is never empty, a filled row is not picked again. The unique index allows one row per owner,
  // sender and message id. Rows with an empty message_id are exempt; otherwise older rows, which
  // all receive the '' default, would collide.
  return {
      R"(CREATE TABLE IF NOT EXISTS dm_messages (
  id TEXT PRIMARY KEY,
  owner_pub TEXT NOT NULL,
  from_pub TEXT NOT NULL,
  to_pub TEXT NOT NULL,
  payload JSONB NOT NULL,
  payload_bytes BIGINT NOT NULL DEFAULT 0,
  message_id TEXT NOT NULL DEFAULT '',
  envelope_hash TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL
))",
      "ALTER TABLE dm_messages ADD COLUMN IF NOT EXISTS message_id TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE dm_messages ADD COLUMN IF NOT EXISTS envelope_hash TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE dm_messages ADD COLUMN IF NOT EXISTS payload_bytes BIGINT NOT NULL DEFAULT 0",
      "UPDATE dm_messages SET payload_bytes = octet_length(payload::TEXT) WHERE payload_bytes <= 0",
      "CREATE INDEX IF NOT EXISTS dm_messages_owner_created_idx ON dm_messages (owner_pub, created_at)",
      R"(CREATE UNIQUE INDEX IF NOT EXISTS dm_messages_owner_from_message_id_uq
  ON dm_messages (owner_pub, from_pub, message_id)
  WHERE message_id <> '')",
  };
}

// The byte expressions are the ones the mailbox quota uses for rows whose
// stored size is not set.
Statements FriendRequestSchemaStatements() {
  // Each ALTER stands before the UPDATE that fills its column. The sums count bytes, not
  // characters: an incoming row with id 'r1', from_pub 'abc', from_epub 'de' and message 'hi' gets
  // 2 + 3 + 2 + 2 = 9. Rows with a positive size are left alone, so a writer that changes a
  // counted text must also set payload_bytes.
  return {
      R"(CREATE TABLE IF NOT EXISTS friend_incoming (
  owner_pub TEXT NOT NULL,
  id TEXT NOT NULL,
  from_pub TEXT NOT NULL,
  from_epub TEXT NOT NULL,
  message TEXT NOT NULL,
  payload_bytes BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (owner_pub, id)
))",
      R"(CREATE TABLE IF NOT EXISTS friend_outgoing (
  owner_pub TEXT NOT NULL,
  id TEXT NOT NULL,
  to_pub TEXT NOT NULL,
  to_epub TEXT NOT NULL,
  self_epub TEXT NOT NULL,
  message TEXT NOT NULL,
  status TEXT NOT NULL,
  payload_bytes BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (owner_pub, id)
))",
      R"(CREATE TABLE IF NOT EXISTS friend_receipts (
  owner_pub TEXT NOT NULL,
  id TEXT NOT NULL,
  from_pub TEXT NOT NULL,
  from_epub TEXT NOT NULL,
  request_id TEXT NOT NULL,
  payload_bytes BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (owner_pub, id)
))",
      "ALTER TABLE friend_incoming ADD COLUMN IF NOT EXISTS payload_bytes BIGINT NOT NULL DEFAULT 0",
      R"(UPDATE friend_incoming
   SET payload_bytes = octet_length(id) + octet_length(from_pub) + octet_length(from_epub) + octet_length(message)
 WHERE payload_bytes <= 0)",
      "ALTER TABLE friend_outgoing ADD COLUMN IF NOT EXISTS payload_bytes BIGINT NOT NULL DEFAULT 0",
      R"(UPDATE friend_outgoing
   SET payload_bytes = octet_length(id) + octet_length(to_pub) + octet_length(to_epub) + octet_length(self_epub)
                       + octet_length(message) + octet_length(status)
 WHERE payload_bytes <= 0)",
      "ALTER TABLE friend_receipts ADD COLUMN IF NOT EXISTS payload_bytes BIGINT NOT NULL DEFAULT 0",
      R"(UPDATE friend_receipts
   SET payload_bytes = octet_length(id) + octet_length(from_pub) + octet_length(from_epub) + octet_length(request_id)
 WHERE payload_bytes <= 0)",
  };
}

// The key (owner_pub, dedupe_key) holds one row per notification, whatever its status. A finished
// row therefore keeps blocking a new insert with the same key until it is deleted.
Statements PushNotifyOutboxSchemaStatements() {
  // No CHECK ties status to the lease or terminal columns, so writers must change them together.
  // An update stamped earlier than created_at is refused. The claim and expiry indexes hold only
  // pending and leased rows, the terminal index the other three states, and a query can use one
  // only if its own condition implies that status filter. A new status has to be added to the
  // CHECK and to the matching index filters.
  return {
      R"(CREATE TABLE IF NOT EXISTS push_notify_outbox (
  owner_pub TEXT NOT NULL CHECK (char_length(owner_pub) BETWEEN 1 AND 256),
  dedupe_key TEXT NOT NULL CHECK (char_length(dedupe_key) BETWEEN 1 AND 512),
  payload_hash TEXT NOT NULL CHECK (payload_hash ~ '^[0-9a-f]{64}$'),
  candidate JSONB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'leased', 'delivered', 'dead-letter', 'expired')),
  attempt_count BIGINT NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 9007199254740991),
  next_attempt_at BIGINT NOT NULL CHECK (next_attempt_at BETWEEN 0 AND 9007199254740991),
  lease_owner TEXT NOT NULL DEFAULT '' CHECK (lease_owner = '' OR lease_owner ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  lease_generation BIGINT NOT NULL DEFAULT 0 CHECK (lease_generation BETWEEN 0 AND 9007199254740991),
  lease_until BIGINT NOT NULL DEFAULT 0 CHECK (lease_until BETWEEN 0 AND 9007199254740991),
  last_error_code TEXT NOT NULL DEFAULT '' CHECK (last_error_code = '' OR last_error_code ~ '^[a-z][a-z0-9._-]{0,127}$'),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN 1 AND 9007199254740991),
  updated_at BIGINT NOT NULL,
  delivered_at BIGINT NOT NULL DEFAULT 0 CHECK (delivered_at BETWEEN 0 AND 9007199254740991),
  terminal_at BIGINT NOT NULL DEFAULT 0 CHECK (terminal_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (owner_pub, dedupe_key),
  CHECK (expires_at > created_at),
  CHECK (updated_at BETWEEN created_at AND 9007199254740991)
))",
      R"(CREATE INDEX IF NOT EXISTS push_notify_outbox_claim_idx
  ON push_notify_outbox (status, next_attempt_at, lease_until, created_at)
  WHERE status IN ('pending', 'leased'))",
      R"(CREATE INDEX IF NOT EXISTS push_notify_outbox_expiry_idx
  ON push_notify_outbox (expires_at)
  WHERE status IN ('pending', 'leased'))",
      R"(CREATE INDEX IF NOT EXISTS push_notify_outbox_terminal_idx
  ON push_notify_outbox (terminal_at)
  WHERE status IN ('delivered', 'dead-letter', 'expired'))",
  };
}

// The sequence numbers events across all owners, so one owner's numbers have gaps, and a
// rolled-back insert leaves a gap too. Readers must not take a missing number for a lost event.
Statements RelayEventsSchemaStatements() {
  // The index on (owner_pub, seq) lets a reader fetch one owner's events after a known seq,
  // already in order, without scanning those of others.
  return {
      R"(CREATE TABLE IF NOT EXISTS relay_events (
  seq BIGSERIAL PRIMARY KEY,
  owner_pub TEXT NOT NULL,
  kind TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT '',
  data JSONB NOT NULL DEFAULT '{}'::jsonb,
  created_at BIGINT NOT NULL
))",
      "CREATE INDEX IF NOT EXISTS relay_events_owner_seq_idx ON relay_events (owner_pub, seq)",
  };
}

// The key is the same triple that makes a mailbox message unique, so a tombstone can be matched to
// a message after its row is gone.
Statements DmAckTombstonesSchemaStatements() {
  // Because envelope_hash is outside the key, a second acknowledgement of the same message with
  // another hash meets the existing row. The acked_at index finds old tombstones by age across all
  // owners.
  return {
      R"(CREATE TABLE IF NOT EXISTS dm_ack_tombstones (
  owner_pub TEXT NOT NULL,
  from_pub TEXT NOT NULL,
  message_id TEXT NOT NULL,
  envelope_hash TEXT NOT NULL DEFAULT '',
  acked_at BIGINT NOT NULL,
  PRIMARY KEY (owner_pub, from_pub, message_id)
))",
      "CREATE INDEX IF NOT EXISTS dm_ack_tombstones_acked_idx ON dm_ack_tombstones (acked_at)",
  };
}

// Rows have a generated id and no other unique key, so the same conflict detected twice gives two
// rows.
Statements MessageEnvelopeConflictsSchemaStatements() {
  // The payload column is NOT NULL although the clean-up empties it, so a writer has to supply at
  // least '{}'.
  return {
      R"(CREATE TABLE IF NOT EXISTS message_envelope_conflicts (
  id BIGSERIAL PRIMARY KEY,
  scope TEXT NOT NULL,
  owner_pub TEXT NOT NULL DEFAULT '',
  group_pub TEXT NOT NULL DEFAULT '',
  from_pub TEXT NOT NULL,
  message_id TEXT NOT NULL,
  existing_hash TEXT NOT NULL DEFAULT '',
  incoming_hash TEXT NOT NULL,
  payload JSONB NOT NULL,
  detected_at BIGINT NOT NULL
))",
      "CREATE INDEX IF NOT EXISTS message_envelope_conflicts_detected_idx ON message_envelope_conflicts (detected_at)",
  };
}

// No stored row may keep message content or previews that older versions
// copied: event data, conflict records, mailbox payloads, push candidates.
Statements MessagingCleanupSchemaStatements() {
  // Each WHERE matches only rows that still hold the content, so a repeated run changes nothing.
  // The jsonb_typeof tests keep out scalars, on which removing a key raises an error. SET
  // expressions read the old row, which is why the size and the hash repeat the subtraction
  // instead of naming the new column value: {"a": 1, "pushPreview": "x"} becomes {"a": 1} and
  // payload_bytes 8. Without that, the stored size and hash would still describe the removed
  // preview.
  return {
      R"(UPDATE relay_events
   SET data = data - 'item' - 'payload'
 WHERE kind IN ('dm', 'dm_message')
   AND jsonb_typeof(data) = 'object'
   AND (data ? 'item' OR data ? 'payload'))",
      "UPDATE message_envelope_conflicts SET payload = '{}'::jsonb WHERE payload <> '{}'::jsonb",
      R"(UPDATE dm_messages
   SET payload = payload - 'pushPreview' - 'encryptedPreview',
       payload_bytes = octet_length((payload - 'pushPreview' - 'encryptedPreview')::TEXT)
 WHERE jsonb_typeof(payload) = 'object'
   AND (payload ? 'pushPreview' OR payload ? 'encryptedPreview'))",
      R"(UPDATE push_notify_outbox
   SET candidate = candidate - 'preview',
       payload_hash = encode(sha256(convert_to((candidate - 'preview')::TEXT, 'UTF8')), 'hex')
 WHERE jsonb_typeof(candidate) = 'object'
   AND candidate ? 'preview')",
  };
}

}  // namespace qel::db
