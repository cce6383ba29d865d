// Schema segment of Group V2 device identity and membership: device
// credentials with their conflicts and revocations, key packages with the
// never-reuse guards of purged ones, and Welcomes.

#include "qel/db/schema.hpp"

namespace qel::db {

// 92-110.
Statements GroupV2DeviceIdentitySchemaStatements() {
  // Running this list again on an existing database changes nothing there: a table, column or
  // index that is already present is skipped by its IF NOT EXISTS. For the same reason an edited
  // CHECK or column inside a CREATE TABLE text reaches only new databases, and an existing table
  // needs its own ALTER, as the three consumed_ columns show. Those columns must come after their
  // table. The patterns sit in raw strings, so the backslash in \. reaches PostgreSQL as written;
  // an ordinary C++ literal would need it doubled.
  return {
      // 92-93: group_v2_device_credentials, one current credential per device.
      R"(CREATE TABLE IF NOT EXISTS group_v2_device_credentials (
  owner_pub TEXT NOT NULL,
  device_id TEXT NOT NULL,
  credential_epoch BIGINT NOT NULL CHECK (credential_epoch > 0),
  record_hash CHAR(64) NOT NULL,
  record_json JSONB NOT NULL,
  expires_at BIGINT NOT NULL CHECK (expires_at >= 0),
  updated_at BIGINT NOT NULL CHECK (updated_at >= 0),
  PRIMARY KEY (owner_pub, device_id)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_device_credentials_expiry_idx ON group_v2_device_credentials "
      "(expires_at, owner_pub, device_id)",
      // 94-95: group_v2_device_credential_revocations; never deleted.
      R"(CREATE TABLE IF NOT EXISTS group_v2_device_credential_revocations (
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  device_id TEXT NOT NULL CHECK (device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  credential_epoch BIGINT NOT NULL CHECK (credential_epoch BETWEEN 1 AND 9007199254740991),
  credential_record_hash CHAR(64) NOT NULL CHECK (credential_record_hash ~ '^[0-9a-f]{64}$'),
  revocation_hash CHAR(64) NOT NULL CHECK (revocation_hash ~ '^[0-9a-f]{64}$'),
  record_json JSONB NOT NULL CHECK (jsonb_typeof(record_json) = 'object'),
  revoked_at BIGINT NOT NULL CHECK (revoked_at BETWEEN 0 AND 9007199254740991),
  first_accepted_at BIGINT NOT NULL CHECK (first_accepted_at BETWEEN 0 AND 9007199254740991),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN first_accepted_at AND 9007199254740991),
  PRIMARY KEY (owner_pub, device_id, credential_epoch, credential_record_hash)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_device_credential_revocations_current_idx ON "
      "group_v2_device_credential_revocations (owner_pub, device_id, credential_epoch, credential_record_hash)",
      // 96: group_v2_device_credential_conflicts.
      R"(CREATE TABLE IF NOT EXISTS group_v2_device_credential_conflicts (
  owner_pub TEXT NOT NULL,
  device_id TEXT NOT NULL,
  credential_epoch BIGINT NOT NULL CHECK (credential_epoch > 0),
  existing_hash CHAR(64) NOT NULL,
  incoming_hash CHAR(64) NOT NULL,
  incoming_record_json JSONB NOT NULL,
  detected_at BIGINT NOT NULL CHECK (detected_at >= 0),
  PRIMARY KEY (owner_pub, device_id, credential_epoch, incoming_hash)
))",
      // 97-104: group_v2_key_packages. The Welcome binding of a consumed key
      // package is added after the table, and stays NULL unless a Welcome
      // consumed it.
      R"(CREATE TABLE IF NOT EXISTS group_v2_key_packages (
  key_package_ref TEXT PRIMARY KEY,
  owner_pub TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_credential_hash CHAR(64) NOT NULL,
  key_package_hash CHAR(64) NOT NULL,
  record_hash CHAR(64) NOT NULL,
  record_json JSONB NOT NULL,
  issued_at BIGINT NOT NULL CHECK (issued_at >= 0),
  expires_at BIGINT NOT NULL CHECK (expires_at > issued_at),
  state TEXT NOT NULL CHECK (state IN ('available', 'reserved', 'consumed', 'revoked')),
  reservation_id TEXT,
  reserved_by TEXT,
  reserved_until BIGINT CHECK (reserved_until >= 0),
  consumed_at BIGINT CHECK (consumed_at >= 0),
  revoked_at BIGINT CHECK (revoked_at >= 0),
  updated_at BIGINT NOT NULL CHECK (updated_at >= 0),
  CHECK ((state IN ('reserved', 'consumed'))
    = (reservation_id IS NOT NULL AND reserved_by IS NOT NULL AND reserved_until IS NOT NULL)),
  CHECK (state <> 'consumed' OR consumed_at IS NOT NULL),
  CHECK (state <> 'revoked' OR revoked_at IS NOT NULL)
))",
      "ALTER TABLE group_v2_key_packages ADD COLUMN IF NOT EXISTS consumed_group_id TEXT",
      "ALTER TABLE group_v2_key_packages ADD COLUMN IF NOT EXISTS consumed_control_record_hash CHAR(64)",
      "ALTER TABLE group_v2_key_packages ADD COLUMN IF NOT EXISTS consumed_welcome_hash CHAR(64)",
      "CREATE INDEX IF NOT EXISTS group_v2_key_packages_expiry_idx ON group_v2_key_packages (expires_at)",
      "CREATE INDEX IF NOT EXISTS group_v2_key_packages_hash_idx ON group_v2_key_packages (key_package_hash)",
      "CREATE INDEX IF NOT EXISTS group_v2_key_packages_lookup_idx ON group_v2_key_packages "
      "(owner_pub, device_id, state, expires_at)",
      "CREATE INDEX IF NOT EXISTS group_v2_key_packages_reservation_idx ON group_v2_key_packages "
      "(state, reserved_until) WHERE state = 'reserved'",
      // 105-106: group_v2_key_package_guards, the references and hashes of
      // purged key packages; never deleted.
      R"(CREATE TABLE IF NOT EXISTS group_v2_key_package_guards (
  key_package_ref TEXT PRIMARY KEY,
  key_package_hash CHAR(64) NOT NULL,
  record_hash CHAR(64) NOT NULL
))",
      "CREATE INDEX IF NOT EXISTS group_v2_key_package_guards_hash_idx ON group_v2_key_package_guards "
      "(key_package_hash)",
      // 107-110: group_v2_welcomes, one per consumed key package. The bytes
      // are held only while pending. Its times of change are the Home's own,
      // while created_at is the client's and may lie ahead of them by the
      // accepted clock skew: the two are not ordered.
      R"(CREATE TABLE IF NOT EXISTS group_v2_welcomes (
  key_package_ref TEXT PRIMARY KEY,
  group_id TEXT NOT NULL CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  recipient_pub TEXT NOT NULL CHECK (recipient_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  recipient_device_id TEXT NOT NULL CHECK (recipient_device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  control_record_hash CHAR(64) NOT NULL CHECK (control_record_hash ~ '^[0-9a-f]{64}$'),
  mls_epoch BIGINT NOT NULL CHECK (mls_epoch BETWEEN 1 AND 9007199254740991),
  state_head_hash CHAR(64) NOT NULL CHECK (state_head_hash ~ '^[0-9a-f]{64}$'),
  welcome_hash CHAR(64) NOT NULL CHECK (welcome_hash ~ '^[0-9a-f]{64}$'),
  welcome BYTEA,
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN created_at + 1 AND 9007199254740991),
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'acknowledged', 'expired')),
  acknowledged_at BIGINT,
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN 0 AND 9007199254740991),
  CHECK ((state = 'pending') = (welcome IS NOT NULL)),
  CHECK ((state = 'acknowledged') = (acknowledged_at IS NOT NULL)),
  UNIQUE (group_id, recipient_pub, recipient_device_id, control_record_hash)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_welcomes_expiry_idx ON group_v2_welcomes (state, expires_at) "
      "WHERE state = 'pending'",
      "CREATE INDEX IF NOT EXISTS group_v2_welcomes_recipient_idx ON group_v2_welcomes "
      "(recipient_pub, recipient_device_id, state, expires_at)",
      "CREATE INDEX IF NOT EXISTS group_v2_welcomes_retention_idx ON group_v2_welcomes (expires_at) "
      "WHERE state <> 'pending'",
  };
}

}  // namespace qel::db
