// The step that keeps each Home's messages apart at an Inbox in their
// identities too, and bounds what one calling relay can make the Inbox keep.
//
// A message is one body per Home that delivered it: another relay's copy of
// the same envelope neither takes nor blocks the identity of the Home a
// member relies on. Each batch a relay hands over is charged to one share,
// counted in group_v2_inbox_shares until its body is purged: the relay's
// own (member_pub '') when no recipient named that relay as its Home, else
// one member that did.

#include "qel/db/schema.hpp"

namespace qel::db {

Statements GroupV2InboxSharesSchemaStatements() {
  return {
      // The message identity becomes one per Home: the older constraint
      // (found by its columns, whatever its name) gives way to the new one.
      R"(DO $qel_schema$
DECLARE
  con RECORD;
BEGIN
  FOR con IN SELECT c.conname FROM pg_constraint c
              WHERE c.conrelid = 'group_v2_inbox_bodies'::regclass AND c.contype = 'u'
                AND ARRAY(SELECT a.attname::TEXT FROM unnest(c.conkey) AS k(attnum)
                            JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum
                           ORDER BY a.attname)
                    = ARRAY['group_id', 'message_id', 'sender_device_id', 'sender_pub']::TEXT[] LOOP
    EXECUTE format('ALTER TABLE group_v2_inbox_bodies DROP CONSTRAINT %I', con.conname);
  END LOOP;
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = 'group_v2_inbox_bodies'::regclass
                    AND conname = 'group_v2_inbox_bodies_home_message_key') THEN
    ALTER TABLE group_v2_inbox_bodies ADD CONSTRAINT group_v2_inbox_bodies_home_message_key
      UNIQUE (group_id, home_node_id, sender_pub, sender_device_id, message_id);
  END IF;
END
$qel_schema$)",
      // The share a batch is charged to: none (this relay's own Home, or a
      // batch taken before shares were kept), '' for its Home's relay share,
      // else the member whose share it is.
      "ALTER TABLE group_v2_inbox_batches ADD COLUMN IF NOT EXISTS share_member TEXT "
      "CONSTRAINT group_v2_inbox_batches_share_member_check "
      "CHECK (share_member = '' OR share_member ~ '^[A-Za-z0-9_-]{43}\\.[A-Za-z0-9_-]{43}$')",
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_shares (
  home_node_id TEXT NOT NULL CHECK (home_node_id ~ '^[0-9a-f]{64}$'),
  member_pub TEXT NOT NULL CHECK (member_pub = '' OR member_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  batches BIGINT NOT NULL CHECK (batches >= 0),
  PRIMARY KEY (home_node_id, member_pub)
))",
  };
}

}  // namespace qel::db
