// The step of the shares that split the relay-wide Group V2 budgets by
// caller: the address each counted row came from, the index that counts one
// owner's groups, and the creations of the last hour that the creation rate
// counts.

#include "qel/db/schema.hpp"

namespace qel::db {

Statements GroupV2CallerSharesSchemaStatements() {
  return {
      // The calling address of a stored key package, Welcome and
      // parked control record, empty where no address share applies; and
      // the owner of a Welcome's group, so that its share is counted
      // without reading the Home heads.
      "ALTER TABLE group_v2_key_packages ADD COLUMN IF NOT EXISTS caller_address TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE group_v2_welcomes ADD COLUMN IF NOT EXISTS caller_address TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE group_v2_welcomes ADD COLUMN IF NOT EXISTS group_owner_pub TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE group_v2_control_pending ADD COLUMN IF NOT EXISTS caller_address TEXT NOT NULL DEFAULT ''",
      // The groups one owner holds at this Home.
      "CREATE INDEX IF NOT EXISTS group_v2_home_heads_owner_idx ON group_v2_home_heads (owner_pub)",
      // group_v2_group_creations, one row per group created here in
      // the last hour; each creation removes the older ones.
      R"(CREATE TABLE IF NOT EXISTS group_v2_group_creations (
  group_id TEXT PRIMARY KEY CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  owner_pub TEXT NOT NULL,
  caller_address TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_group_creations_owner_idx ON group_v2_group_creations "
      "(owner_pub, created_at)",
      "CREATE INDEX IF NOT EXISTS group_v2_group_creations_caller_idx ON group_v2_group_creations "
      "(caller_address, created_at) WHERE caller_address <> ''",
  };
}

}  // namespace qel::db
