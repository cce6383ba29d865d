// The step of the shares a relay holds its own clients to when it forwards
// their client operations to other relays' Homes: one row per object a
// client address holds there (a group created within the hour, a key
// package, a Welcome, a parked control record) until it can no longer be
// held.

#include "qel/db/schema.hpp"

namespace qel::db {

Statements GroupV2ForwardedSharesSchemaStatements() {
  return {
      R"(CREATE TABLE IF NOT EXISTS group_v2_forwarded_shares (
  caller_address TEXT NOT NULL CHECK (caller_address <> ''),
  home_node_id TEXT NOT NULL CHECK (home_node_id ~ '^[0-9a-f]{64}$'),
  kind TEXT NOT NULL CHECK (kind IN ('creation', 'key_package', 'welcome', 'parked_control')),
  object_key TEXT NOT NULL CHECK (octet_length(object_key) BETWEEN 1 AND 256),
  bytes BIGINT NOT NULL DEFAULT 0 CHECK (bytes >= 0),
  held_until BIGINT NOT NULL CHECK (held_until BETWEEN 1 AND 9007199254740991),
  PRIMARY KEY (caller_address, home_node_id, kind, object_key)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_forwarded_shares_held_idx ON group_v2_forwarded_shares (held_until)",
  };
}

}  // namespace qel::db
