// The step that keeps each Home's messages apart at an Inbox in their
// identities too, and bounds what other relays can make the Inbox keep.
//
// A message is one body per Home that delivered it: another relay's copy of
// the same envelope neither takes nor blocks the identity of the Home a
// member relies on.
//
// What other relays' Homes make the Inbox keep is counted where it is kept:
// each pending device delivery and each held body charges the address that
// handed it over (charge_source; '' for a caller without a counted address,
// NULL for this relay's own Home and rows from before the count). The
// triggers write every change to group_v2_inbox_usage_log as it happens,
// inserts only, so that acknowledgements and expiry never wait on a
// counter; the store folds the log into group_v2_inbox_usage. A bound's
// usage is its folded row plus its rows still in the log.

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
      // The batch counts of the first form of this step, given back until
      // purge, are replaced by what is still kept.
      "ALTER TABLE group_v2_inbox_batches DROP COLUMN IF EXISTS share_member",
      "DROP TABLE IF EXISTS group_v2_inbox_shares",
      "ALTER TABLE group_v2_inbox_delivery_refs ADD COLUMN IF NOT EXISTS charge_source TEXT "
      "CONSTRAINT group_v2_inbox_delivery_refs_charge_source_check CHECK (octet_length(charge_source) <= 64)",
      "ALTER TABLE group_v2_inbox_bodies ADD COLUMN IF NOT EXISTS charge_source TEXT "
      "CONSTRAINT group_v2_inbox_bodies_charge_source_check CHECK (octet_length(charge_source) <= 64)",
      // Folded usage per bound: 'all' (principal ''), 'source' (the address),
      // 'group' (address, space, group id), 'source_member' (address, space,
      // member key) and 'member' (the member key).
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_usage (
  scope TEXT NOT NULL CHECK (scope IN ('all', 'source', 'group', 'source_member', 'member')),
  principal TEXT NOT NULL,
  entries BIGINT NOT NULL,
  bytes BIGINT NOT NULL,
  PRIMARY KEY (scope, principal)
))",
      // Changes not folded yet: a member's device deliveries (member_pub
      // set, bytes 0) or a body's held bytes (member_pub '', entries 0).
      R"(CREATE TABLE IF NOT EXISTS group_v2_inbox_usage_log (
  source TEXT NOT NULL,
  group_id TEXT NOT NULL,
  member_pub TEXT NOT NULL,
  entries BIGINT NOT NULL,
  bytes BIGINT NOT NULL
))",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_usage_log_source_idx ON group_v2_inbox_usage_log "
      "(source, group_id, member_pub)",
      "CREATE INDEX IF NOT EXISTS group_v2_inbox_usage_log_member_idx ON group_v2_inbox_usage_log (member_pub)",
      // Device deliveries: charged as they are stored, given back as they
      // end (acknowledged, revoked, expired) or are purged. The body is
      // still there: the purge deletes deliveries before their body.
      R"(CREATE OR REPLACE FUNCTION group_v2_inbox_usage_refs() RETURNS trigger LANGUAGE plpgsql AS $qel_fn$
BEGIN
  INSERT INTO group_v2_inbox_usage_log (source, group_id, member_pub, entries, bytes)
  SELECT d.charge_source, b.group_id, d.owner_pub, CASE TG_OP WHEN 'INSERT' THEN 1 ELSE -1 END * count(*), 0
    FROM qel_rows d JOIN group_v2_inbox_bodies b ON b.body_id = d.body_id
   WHERE d.charge_source IS NOT NULL
   GROUP BY d.charge_source, b.group_id, d.owner_pub;
  RETURN NULL;
END
$qel_fn$)",
      "CREATE OR REPLACE TRIGGER group_v2_inbox_usage_refs_added AFTER INSERT ON group_v2_inbox_delivery_refs "
      "REFERENCING NEW TABLE AS qel_rows FOR EACH STATEMENT EXECUTE FUNCTION group_v2_inbox_usage_refs()",
      "CREATE OR REPLACE TRIGGER group_v2_inbox_usage_refs_gone AFTER DELETE ON group_v2_inbox_delivery_refs "
      "REFERENCING OLD TABLE AS qel_rows FOR EACH STATEMENT EXECUTE FUNCTION group_v2_inbox_usage_refs()",
      // A body's bytes (ciphertext and previews) count while its ciphertext
      // is held: from its insert or restore to its release or purge.
      R"(CREATE OR REPLACE FUNCTION group_v2_inbox_usage_body_bytes(b group_v2_inbox_bodies) RETURNS BIGINT
LANGUAGE sql IMMUTABLE AS $qel_fn$
SELECT CASE WHEN b.charge_source IS NULL OR b.ciphertext IS NULL THEN 0
            ELSE octet_length(b.ciphertext) + COALESCE(octet_length(b.encrypted_previews_json::TEXT), 0) END
$qel_fn$)",
      // What a statement removed or replaced counts off, what it added or
      // put in place counts on (an update that changes nothing logs both).
      R"(CREATE OR REPLACE FUNCTION group_v2_inbox_usage_bodies() RETURNS trigger LANGUAGE plpgsql AS $qel_fn$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    INSERT INTO group_v2_inbox_usage_log (source, group_id, member_pub, entries, bytes)
    SELECT b.charge_source, b.group_id, '', 0, -sum(group_v2_inbox_usage_body_bytes(b))
      FROM qel_before b WHERE group_v2_inbox_usage_body_bytes(b) > 0
     GROUP BY b.charge_source, b.group_id;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    INSERT INTO group_v2_inbox_usage_log (source, group_id, member_pub, entries, bytes)
    SELECT b.charge_source, b.group_id, '', 0, sum(group_v2_inbox_usage_body_bytes(b))
      FROM qel_after b WHERE group_v2_inbox_usage_body_bytes(b) > 0
     GROUP BY b.charge_source, b.group_id;
  END IF;
  RETURN NULL;
END
$qel_fn$)",
      "CREATE OR REPLACE TRIGGER group_v2_inbox_usage_bodies_added AFTER INSERT ON group_v2_inbox_bodies "
      "REFERENCING NEW TABLE AS qel_after FOR EACH STATEMENT EXECUTE FUNCTION group_v2_inbox_usage_bodies()",
      "CREATE OR REPLACE TRIGGER group_v2_inbox_usage_bodies_changed AFTER UPDATE ON group_v2_inbox_bodies "
      "REFERENCING OLD TABLE AS qel_before NEW TABLE AS qel_after FOR EACH STATEMENT "
      "EXECUTE FUNCTION group_v2_inbox_usage_bodies()",
      "CREATE OR REPLACE TRIGGER group_v2_inbox_usage_bodies_gone AFTER DELETE ON group_v2_inbox_bodies "
      "REFERENCING OLD TABLE AS qel_before FOR EACH STATEMENT EXECUTE FUNCTION group_v2_inbox_usage_bodies()",
  };
}

}  // namespace qel::db
