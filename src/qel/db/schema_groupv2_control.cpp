// Schema segment of the Group V2 control plane: the authority projection
// every relay keeps, and on a group's Home its descriptor, head, prepared
// Home migrations, member and device projection, leave requests and the
// control chain with its parked records and quarantined forks.
//
// Each table is created in its current form; the columns of later features
// are then added where an older table lacks them, nullable or with their
// default, so that such a table reaches the current form in place.

#include "qel/db/schema.hpp"

namespace qel::db {

// 57-91.
Statements GroupV2ControlSchemaStatements() {
  // The order of the list matters. CREATE TABLE IF NOT EXISTS leaves an existing table untouched,
  // so a column added to a table's text also needs its own ALTER, placed before any rule or index
  // that names it, as ready precedes its partial index. group_v2_members comes before
  // group_v2_leave_requests, whose foreign key refers to it. A CHECK passes on NULL as well as on
  // true, which is why the MLS rule spells out IS NOT NULL: for a member_add with a NULL
  // resulting_mls_epoch, BETWEEN alone would yield NULL, and NULL OR false would let the row in.
  return {
      // 57-58: group_v2_authority_projections, on every relay.
      R"(CREATE TABLE IF NOT EXISTS group_v2_authority_projections (
  group_id TEXT PRIMARY KEY CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  control_epoch BIGINT NOT NULL CHECK (control_epoch BETWEEN 0 AND 9007199254740991),
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  state_head_hash TEXT NOT NULL CHECK (state_head_hash ~ '^[0-9a-f]{64}$'),
  relay_epoch BIGINT NOT NULL CHECK (relay_epoch BETWEEN 1 AND 9007199254740991),
  closed BOOLEAN NOT NULL DEFAULT FALSE,
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN 0 AND 9007199254740991)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_authority_owner_idx ON group_v2_authority_projections (owner_pub, group_id)",
      // 59-61: group_v2_descriptors.
      R"(CREATE TABLE IF NOT EXISTS group_v2_descriptors (
  group_id TEXT PRIMARY KEY CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  control_epoch BIGINT NOT NULL CHECK (control_epoch BETWEEN 0 AND 9007199254740991),
  mls_epoch BIGINT NOT NULL DEFAULT 0
    CONSTRAINT group_v2_descriptors_mls_epoch_check CHECK (mls_epoch BETWEEN 0 AND 9007199254740991),
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  state_head_hash CHAR(64) NOT NULL CHECK (state_head_hash ~ '^[0-9a-f]{64}$'),
  relay_epoch BIGINT NOT NULL CHECK (relay_epoch BETWEEN 1 AND 9007199254740991),
  record_hash CHAR(64) NOT NULL CHECK (record_hash ~ '^[0-9a-f]{64}$'),
  record_json JSONB NOT NULL CHECK (jsonb_typeof(record_json) = 'object'),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN created_at AND 9007199254740991)
))",
      "ALTER TABLE group_v2_descriptors ADD COLUMN IF NOT EXISTS mls_epoch BIGINT NOT NULL DEFAULT 0 "
      "CONSTRAINT group_v2_descriptors_mls_epoch_check CHECK (mls_epoch BETWEEN 0 AND 9007199254740991)",
      "CREATE INDEX IF NOT EXISTS group_v2_descriptors_owner_idx ON group_v2_descriptors (owner_pub, group_id)",
      // 62-63: group_v2_home_heads, the per-group point of order.
      R"(CREATE TABLE IF NOT EXISTS group_v2_home_heads (
  group_id TEXT PRIMARY KEY CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  last_group_seq BIGINT NOT NULL DEFAULT 0 CHECK (last_group_seq BETWEEN 0 AND 9007199254740991),
  control_seq BIGINT NOT NULL DEFAULT 0 CHECK (control_seq BETWEEN 0 AND 9007199254740991),
  mls_epoch BIGINT NOT NULL DEFAULT 0
    CONSTRAINT group_v2_home_heads_mls_epoch_check CHECK (mls_epoch BETWEEN 0 AND 9007199254740991),
  state_head_hash CHAR(64) NOT NULL CHECK (state_head_hash ~ '^[0-9a-f]{64}$'),
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  relay_epoch BIGINT NOT NULL CHECK (relay_epoch BETWEEN 1 AND 9007199254740991),
  primary_node_id CHAR(64) NOT NULL CHECK (primary_node_id ~ '^[0-9a-f]{64}$'),
  replica_node_ids JSONB NOT NULL DEFAULT '[]'::JSONB CHECK (jsonb_typeof(replica_node_ids) = 'array'),
  descriptor_hash CHAR(64) NOT NULL CHECK (descriptor_hash ~ '^[0-9a-f]{64}$'),
  forked BOOLEAN NOT NULL DEFAULT FALSE,
  closed BOOLEAN NOT NULL DEFAULT FALSE,
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN 0 AND 9007199254740991)
))",
      "ALTER TABLE group_v2_home_heads ADD COLUMN IF NOT EXISTS mls_epoch BIGINT NOT NULL DEFAULT 0 "
      "CONSTRAINT group_v2_home_heads_mls_epoch_check CHECK (mls_epoch BETWEEN 0 AND 9007199254740991)",
      // 64-65: group_v2_home_migration_preparations (read by the control
      // transaction, deleted by the retention janitor).
      R"(CREATE TABLE IF NOT EXISTS group_v2_home_migration_preparations (
  record_hash CHAR(64) PRIMARY KEY,
  group_id TEXT NOT NULL CHECK (group_id ~ '^[A-Za-z0-9_-]{43}$' OR group_id ~ '^[0-9a-f]{64}$'),
  source_relay_epoch BIGINT NOT NULL CHECK (source_relay_epoch BETWEEN 1 AND 9007199254740991),
  target_relay_epoch BIGINT NOT NULL CHECK (target_relay_epoch BETWEEN source_relay_epoch + 1 AND 9007199254740991),
  source_node_id CHAR(64) NOT NULL CHECK (source_node_id ~ '^[0-9a-f]{64}$'),
  target_node_id CHAR(64) NOT NULL CHECK (target_node_id ~ '^[0-9a-f]{64}$'),
  state_head_hash CHAR(64) NOT NULL CHECK (state_head_hash ~ '^[0-9a-f]{64}$'),
  manifest_hash CHAR(64) NOT NULL CHECK (manifest_hash ~ '^[0-9a-f]{64}$'),
  verified_at BIGINT NOT NULL CHECK (verified_at BETWEEN 0 AND 9007199254740991),
  valid_until BIGINT NOT NULL CHECK (valid_until BETWEEN verified_at + 1 AND 9007199254740991),
  CHECK (source_node_id <> target_node_id),
  UNIQUE (group_id, target_relay_epoch)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_home_migration_group_idx ON group_v2_home_migration_preparations "
      "(group_id, target_relay_epoch DESC)",
      // 66-68: group_v2_members; rows are deactivated, never deleted.
      R"(CREATE TABLE IF NOT EXISTS group_v2_members (
  group_id TEXT NOT NULL CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  user_pub TEXT NOT NULL CHECK (user_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  role TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'member')),
  active BOOLEAN NOT NULL,
  joined_control_seq BIGINT NOT NULL CHECK (joined_control_seq BETWEEN 0 AND 9007199254740991),
  removed_control_seq BIGINT CHECK (removed_control_seq BETWEEN joined_control_seq AND 9007199254740991),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (group_id, user_pub)
))",
      GroupV2CheckConstraintUpgradeSQL("group_v2_members", "group_v2_members_active_check",
                                       "active = (removed_control_seq IS NULL)"),
      "CREATE INDEX IF NOT EXISTS group_v2_members_active_idx ON group_v2_members (group_id, role, user_pub) "
      "WHERE active",
      // 69-71: group_v2_leave_requests. A claim's device and head added to an
      // older table stay empty, which a claim_until of 0 leaves inert.
      R"(CREATE TABLE IF NOT EXISTS group_v2_leave_requests (
  group_id TEXT NOT NULL,
  user_pub TEXT NOT NULL,
  joined_control_seq BIGINT NOT NULL CHECK (joined_control_seq BETWEEN 0 AND 9007199254740991),
  request JSONB NOT NULL,
  claim_token TEXT NOT NULL DEFAULT '',
  claim_actor TEXT NOT NULL DEFAULT '',
  claim_device TEXT NOT NULL DEFAULT '',
  claim_head TEXT NOT NULL DEFAULT '',
  claim_until BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, user_pub),
  FOREIGN KEY (group_id, user_pub) REFERENCES group_v2_members (group_id, user_pub) ON DELETE CASCADE
))",
      "ALTER TABLE group_v2_leave_requests ADD COLUMN IF NOT EXISTS claim_device TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE group_v2_leave_requests ADD COLUMN IF NOT EXISTS claim_head TEXT NOT NULL DEFAULT ''",
      // 72-76: group_v2_member_devices. A device of an older table is ready,
      // as the control record that activated it makes it.
      R"(CREATE TABLE IF NOT EXISTS group_v2_member_devices (
  group_id TEXT NOT NULL CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  user_pub TEXT NOT NULL CHECK (user_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  device_id TEXT NOT NULL CHECK (device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  active BOOLEAN NOT NULL,
  ready BOOLEAN NOT NULL DEFAULT TRUE,
  added_control_seq BIGINT NOT NULL
    CONSTRAINT group_v2_member_devices_added_control_seq_check CHECK (added_control_seq BETWEEN 0 AND 9007199254740991),
  removed_control_seq BIGINT CHECK (removed_control_seq BETWEEN added_control_seq AND 9007199254740991),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (group_id, user_pub, device_id)
))",
      "ALTER TABLE group_v2_member_devices ADD COLUMN IF NOT EXISTS ready BOOLEAN NOT NULL DEFAULT TRUE",
      GroupV2CheckConstraintUpgradeSQL("group_v2_member_devices", "group_v2_member_devices_active_check",
                                       "active = (removed_control_seq IS NULL)"),
      "CREATE INDEX IF NOT EXISTS group_v2_member_devices_active_idx ON group_v2_member_devices "
      "(group_id, user_pub, device_id) WHERE active",
      "CREATE INDEX IF NOT EXISTS group_v2_member_devices_ready_idx ON group_v2_member_devices "
      "(group_id, user_pub, device_id) WHERE active AND ready",
      // 77-80: group_v2_control_records, the accepted chain. The rule that
      // binds the MLS Commit columns to the action holds for every row.
      R"(CREATE TABLE IF NOT EXISTS group_v2_control_records (
  group_id TEXT NOT NULL CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  control_seq BIGINT NOT NULL CHECK (control_seq BETWEEN 1 AND 9007199254740991),
  group_seq BIGINT NOT NULL CHECK (group_seq BETWEEN 1 AND 9007199254740991),
  previous_hash CHAR(64) NOT NULL CHECK (previous_hash ~ '^[0-9a-f]{64}$'),
  record_hash CHAR(64) NOT NULL CHECK (record_hash ~ '^[0-9a-f]{64}$'),
  action TEXT NOT NULL CONSTRAINT group_v2_control_records_action_check CHECK (action IN ('member_add',
    'member_remove', 'member_leave', 'device_add', 'device_remove', 'device_update', 'role_set', 'descriptor_update',
    'relay_set_update', 'group_close')),
  actor_pub TEXT NOT NULL CHECK (actor_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  record_json JSONB NOT NULL CHECK (jsonb_typeof(record_json) = 'object'),
  resulting_mls_epoch BIGINT,
  mls_commit_hash CHAR(64),
  mls_commit BYTEA,
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  accepted_at BIGINT NOT NULL CHECK (accepted_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (group_id, control_seq)
))",
      GroupV2CheckConstraintUpgradeSQL(
          "group_v2_control_records", "group_v2_control_records_mls_epoch_action_check",
          "(action IN ('member_add', 'member_remove', 'member_leave', 'device_add', 'device_remove', 'device_update') "
          "AND resulting_mls_epoch IS NOT NULL AND resulting_mls_epoch BETWEEN 1 AND 9007199254740991 "
          "AND mls_commit_hash IS NOT NULL "
          "AND mls_commit IS NOT NULL) "
          "OR (action NOT IN ('member_add', 'member_remove', 'member_leave', 'device_add', 'device_remove', "
          "'device_update') AND resulting_mls_epoch IS NULL AND mls_commit_hash IS NULL AND mls_commit IS NULL)"),
      // The group sequence is unique per group; this one index is both. A
      // record is also found by its hash (Welcomes, confirmed states).
      "CREATE UNIQUE INDEX IF NOT EXISTS group_v2_control_records_group_seq_idx ON group_v2_control_records "
      "(group_id, group_seq)",
      "CREATE UNIQUE INDEX IF NOT EXISTS group_v2_control_records_record_hash_uq ON group_v2_control_records "
      "(group_id, record_hash)",
      // 81-86: group_v2_control_pending, parked records.
      R"(CREATE TABLE IF NOT EXISTS group_v2_control_pending (
  group_id TEXT NOT NULL,
  control_seq BIGINT NOT NULL CHECK (control_seq BETWEEN 1 AND 9007199254740991),
  record_hash CHAR(64) NOT NULL,
  previous_hash CHAR(64) NOT NULL,
  record_json JSONB NOT NULL CHECK (jsonb_typeof(record_json) = 'object'),
  attachment_json JSONB CHECK (jsonb_typeof(attachment_json) = 'object'),
  mls_commit_hash CHAR(64),
  mls_commit BYTEA,
  received_at BIGINT NOT NULL CHECK (received_at BETWEEN 0 AND 9007199254740991),
  CHECK ((mls_commit_hash IS NULL) = (mls_commit IS NULL)),
  PRIMARY KEY (group_id, control_seq, record_hash)
))",
      "ALTER TABLE group_v2_control_pending ADD COLUMN IF NOT EXISTS attachment_json JSONB "
      "CHECK (jsonb_typeof(attachment_json) = 'object')",
      "ALTER TABLE group_v2_control_pending ADD COLUMN IF NOT EXISTS mls_commit_hash CHAR(64)",
      "ALTER TABLE group_v2_control_pending ADD COLUMN IF NOT EXISTS mls_commit BYTEA",
      "CREATE INDEX IF NOT EXISTS group_v2_control_pending_retention_idx ON group_v2_control_pending (received_at)",
      "CREATE INDEX IF NOT EXISTS group_v2_control_pending_gap_idx ON group_v2_control_pending "
      "(group_id, control_seq, received_at)",
      // 87-91: group_v2_control_conflicts, evidence for operators only.
      R"(CREATE TABLE IF NOT EXISTS group_v2_control_conflicts (
  group_id TEXT NOT NULL,
  control_seq BIGINT NOT NULL CHECK (control_seq BETWEEN 1 AND 9007199254740991),
  existing_hash CHAR(64) NOT NULL,
  incoming_hash CHAR(64) NOT NULL,
  incoming_record_json JSONB NOT NULL,
  attachment_json JSONB,
  mls_commit_hash CHAR(64),
  mls_commit BYTEA,
  first_detected_at BIGINT NOT NULL,
  last_detected_at BIGINT NOT NULL CHECK (last_detected_at >= first_detected_at),
  occurrences BIGINT NOT NULL DEFAULT 1 CHECK (occurrences > 0),
  CHECK (existing_hash <> incoming_hash),
  PRIMARY KEY (group_id, control_seq, incoming_hash)
))",
      "ALTER TABLE group_v2_control_conflicts ADD COLUMN IF NOT EXISTS attachment_json JSONB",
      "ALTER TABLE group_v2_control_conflicts ADD COLUMN IF NOT EXISTS mls_commit_hash CHAR(64)",
      "ALTER TABLE group_v2_control_conflicts ADD COLUMN IF NOT EXISTS mls_commit BYTEA",
      "CREATE INDEX IF NOT EXISTS group_v2_control_conflicts_detected_idx ON group_v2_control_conflicts "
      "(group_id, last_detected_at, control_seq)",
  };
}

}  // namespace qel::db
