// Schema segments of envelope ingress and destination mailboxes.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

#include <string_view>

namespace qel::db {

// 191-204: mesh_delivery_envelopes, mesh_delivery_receipts, mesh_envelope_conflicts (201-202 merge
// duplicate conflicts).
Statements meshDeliverySchemaStatements() { return {}; }

// 258-271: mesh_friend_controls, mesh_friend_control_ack_tombstones, mesh_friend_control_conflicts
// and their indexes (261 fills content_bytes), then the three
// meshFriendControlKindConstraintUpgradeSQL statements (269-271).
Statements meshFriendControlSchemaStatements() {
  constexpr std::string_view kKinds = "kind IN ('friend_request', 'friend_receipt', 'friend_reject', 'friend_cancel')";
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
      "CREATE INDEX IF NOT EXISTS mesh_friend_controls_owner_delivery_idx ON mesh_friend_controls (owner_pub, delivery_seq)",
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
      "CREATE INDEX IF NOT EXISTS mesh_friend_control_ack_tombstones_acked_idx ON mesh_friend_control_ack_tombstones (acked_at, owner_pub)",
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
      "CREATE INDEX IF NOT EXISTS mesh_friend_control_conflicts_seen_idx ON mesh_friend_control_conflicts (last_seen_at, owner_pub, kind)",
      meshFriendControlKindConstraintUpgradeSQL("mesh_friend_controls", "mesh_friend_controls_kind_check_v2",
                                                "mesh_friend_controls_kind_check", kKinds),
      meshFriendControlKindConstraintUpgradeSQL("mesh_friend_control_ack_tombstones",
                                                "mesh_friend_control_ack_tombstones_kind_check_v2",
                                                "mesh_friend_control_ack_tombstones_kind_check", kKinds),
      meshFriendControlKindConstraintUpgradeSQL("mesh_friend_control_conflicts",
                                                "mesh_friend_control_conflicts_kind_check_v2",
                                                "mesh_friend_control_conflicts_kind_check", kKinds),
  };
}

}  // namespace qel::db
