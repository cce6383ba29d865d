// The step that keeps each group's Home per member at a relay that is not
// that Home, and keeps an Inbox's bodies of one group id apart by the Home
// that delivered them: two Homes that use the same group id each number
// their own messages.

#include "qel/db/schema.hpp"

namespace qel::db {

Statements GroupV2MemberHomesSchemaStatements() {
  return {
      // group_v2_member_homes, one row per group and member: the Home the
      // member's own requests through this relay named ("member"), or the
      // first Home that delivered to it here ("delivery").
      R"(CREATE TABLE IF NOT EXISTS group_v2_member_homes (
  group_id TEXT NOT NULL CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  member_pub TEXT NOT NULL CHECK (member_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  home_node_id TEXT NOT NULL CHECK (home_node_id ~ '^[0-9a-f]{64}$'),
  home_server_pub TEXT NOT NULL CHECK (home_server_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  home_base_url TEXT NOT NULL DEFAULT '' CHECK (octet_length(home_base_url) <= 2048),
  relay_set_json JSONB CHECK (relay_set_json IS NULL OR jsonb_typeof(relay_set_json) = 'object'),
  source TEXT NOT NULL CHECK (source IN ('member', 'delivery')),
  created_at BIGINT NOT NULL CHECK (created_at BETWEEN 0 AND 9007199254740991),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN 0 AND 9007199254740991),
  PRIMARY KEY (group_id, member_pub)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_member_homes_member_idx ON group_v2_member_homes (member_pub, updated_at)",
      "CREATE INDEX IF NOT EXISTS group_v2_member_homes_updated_idx ON group_v2_member_homes (updated_at)",
      // The Home of each stored body. Once, when the column is new: every
      // body takes the Home of its first batch, and every recipient without
      // a Home here takes the Home that first delivered to it, unless this
      // relay is the group's Home and the recipient its member.
      R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'group_v2_inbox_bodies'::regclass
                    AND attname = 'home_node_id' AND NOT attisdropped) THEN
    ALTER TABLE group_v2_inbox_bodies ADD COLUMN home_node_id TEXT;
    UPDATE group_v2_inbox_bodies b
       SET home_node_id = COALESCE((SELECT x.home_node_id FROM group_v2_inbox_batches x WHERE x.body_id = b.body_id
                                     ORDER BY x.durable_at, x.batch_id LIMIT 1), '');
    ALTER TABLE group_v2_inbox_bodies ALTER COLUMN home_node_id SET NOT NULL;
    INSERT INTO group_v2_member_homes
      (group_id, member_pub, home_node_id, home_server_pub, source, created_at, updated_at)
    SELECT DISTINCT ON (b.group_id, m.owner_pub) b.group_id, m.owner_pub, x.home_node_id, x.home_server_pub,
           'delivery', x.durable_at, x.durable_at
      FROM group_v2_inbox_batch_recipient_refs m
      JOIN group_v2_inbox_batches x ON x.batch_id = m.batch_id
      JOIN group_v2_inbox_bodies b ON b.body_id = m.body_id
     WHERE NOT (EXISTS (SELECT 1 FROM group_v2_descriptors d WHERE d.group_id = b.group_id)
                AND EXISTS (SELECT 1 FROM group_v2_members g WHERE g.group_id = b.group_id
                               AND g.user_pub = m.owner_pub))
     ORDER BY b.group_id, m.owner_pub, x.durable_at, x.batch_id
    ON CONFLICT DO NOTHING;
  END IF;
END
$qel_schema$)",
      // A group's sequence numbers are its Home's: unique per Home.
      "ALTER TABLE group_v2_inbox_bodies DROP CONSTRAINT IF EXISTS group_v2_inbox_bodies_group_id_group_seq_key",
      R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = 'group_v2_inbox_bodies'::regclass
                    AND conname = 'group_v2_inbox_bodies_home_sequence_key') THEN
    ALTER TABLE group_v2_inbox_bodies ADD CONSTRAINT group_v2_inbox_bodies_home_sequence_key
      UNIQUE (group_id, home_node_id, group_seq);
  END IF;
END
$qel_schema$)",
  };
}

}  // namespace qel::db
