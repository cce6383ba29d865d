// Two steps of the Home's planning queue: the time until which a message's
// plan is known to stand, which spares it the routine re-plan; then each
// group's turns in the queue, and the triggers that make every held message
// of an owner due at once when that owner's delivery route row changes,
// whoever writes it.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qel/db/schema.hpp"

namespace qel::db {

namespace {

// Created once: a trigger dropped and made again on every start would lock
// the DHT tables against the writes of relays already running.
std::string CreateTriggerOnceSQL(std::string_view name, std::string_view table, std::string_view definition,
                                 std::string_view kind = "TRIGGER",
                                 std::string_view function = "group_v2_home_route_changed") {
  return fmt::format(
      "DO $do$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = '{0}' AND tgrelid = '{1}'::regclass) "
      "THEN CREATE {3} {0} {2} EXECUTE FUNCTION {4}(); END IF; END $do$",
      name, table, definition, kind, function);
}

std::string CreateCommitTriggerOnceSQL(std::string_view name, std::string_view table, std::string_view definition) {
  return CreateTriggerOnceSQL(name, table, definition, "CONSTRAINT TRIGGER", "group_v2_home_route_owners_due");
}

}  // namespace

// Kept as servers of this step ran it (its checksum is in their ledger):
// the function body it makes, which touched only standing messages, row by
// row, is replaced by the next step.
Statements GroupV2HomePlanSettledSchemaStatements() {
  return {
      // 0: not known. Set by a full check of the message's routes, cleared
      // by any planning outcome and by a change of a pending owner's route
      // (settlement feedback no longer clears it). While it holds, the
      // message's next planning time is its end.
      "ALTER TABLE group_v2_messages ADD COLUMN IF NOT EXISTS home_plan_settled_until BIGINT NOT NULL DEFAULT 0",
      // A route record carries its owner in its payload; a row whose
      // payload was purged had it when the purge ran, and fired then.
      R"(CREATE OR REPLACE FUNCTION group_v2_home_route_changed() RETURNS trigger LANGUAGE plpgsql AS $fn$
DECLARE
  changed_owner TEXT;
BEGIN
  IF TG_OP <> 'DELETE' THEN
    changed_owner := NEW.payload->>'ownerPub';
  END IF;
  IF TG_OP <> 'INSERT' AND (changed_owner IS NULL OR changed_owner = '') THEN
    changed_owner := OLD.payload->>'ownerPub';
  END IF;
  IF changed_owner IS NOT NULL AND changed_owner <> '' THEN
    -- Locked in key order, as every writer of many of these rows does, so
    -- that two route writes never wait on each other's rows.
    PERFORM 1 FROM group_v2_messages m
      JOIN group_v2_message_recipients r ON r.group_id = m.group_id AND r.group_seq = m.group_seq
     WHERE r.owner_pub = changed_owner AND r.state = 'pending' AND m.home_plan_settled_until <> 0
     ORDER BY m.group_id, m.group_seq
       FOR UPDATE OF m;
    -- Due at once on any relay's clock: 1 is the earliest planning time
    -- that still reads as planned before.
    UPDATE group_v2_messages m
       SET home_plan_settled_until = 0, home_plan_next_attempt_at = 1
      FROM group_v2_message_recipients r
     WHERE r.owner_pub = changed_owner AND r.state = 'pending'
       AND m.group_id = r.group_id AND m.group_seq = r.group_seq AND m.home_plan_settled_until <> 0;
  END IF;
  RETURN NULL;
END
$fn$)",
      CreateTriggerOnceSQL("group_v2_home_route_inserted", "mesh_dht_records",
                           "AFTER INSERT ON mesh_dht_records FOR EACH ROW "
                           "WHEN (NEW.record_type = 'GroupDeliveryRouteRecordV1')"),
      // Keeping a row longer changes nothing a plan reads.
      CreateTriggerOnceSQL("group_v2_home_route_updated", "mesh_dht_records",
                           "AFTER UPDATE ON mesh_dht_records FOR EACH ROW "
                           "WHEN (NEW.record_type = 'GroupDeliveryRouteRecordV1' AND "
                           "((OLD.value_hash, OLD.version, OLD.expires_at, OLD.payload) IS DISTINCT FROM "
                           "(NEW.value_hash, NEW.version, NEW.expires_at, NEW.payload) "
                           "OR NEW.keep_until < OLD.keep_until))"),
      CreateTriggerOnceSQL("group_v2_home_route_deleted", "mesh_dht_records",
                           "AFTER DELETE ON mesh_dht_records FOR EACH ROW "
                           "WHEN (OLD.record_type = 'GroupDeliveryRouteRecordV1')"),
      CreateTriggerOnceSQL("group_v2_home_route_conflict_written", "mesh_dht_record_conflicts",
                           "AFTER INSERT OR UPDATE ON mesh_dht_record_conflicts FOR EACH ROW "
                           "WHEN (NEW.record_type = 'GroupDeliveryRouteRecordV1')"),
      CreateTriggerOnceSQL("group_v2_home_route_conflict_deleted", "mesh_dht_record_conflicts",
                           "AFTER DELETE ON mesh_dht_record_conflicts FOR EACH ROW "
                           "WHEN (OLD.record_type = 'GroupDeliveryRouteRecordV1')"),
  };
}

Statements GroupV2HomePlanTurnsSchemaStatements() {
  return {
      // Each group's due messages in lane order (fresh before retried, then
      // by due time): the planning listing takes a few rows per group with
      // work instead of sorting every due message.
      "CREATE INDEX IF NOT EXISTS group_v2_messages_home_plan_group_idx ON group_v2_messages "
      "(group_id, LEAST(home_plan_attempt_count, 1), home_plan_next_attempt_at, accepted_at, group_seq) "
      "WHERE ciphertext IS NOT NULL",
      // The row triggers of the step before now only note the owner of each
      // changed route row for the rest of the transaction (an owner may be
      // noted more than once). A route record carries its owner in its
      // payload; a row whose payload was purged had it when the purge ran,
      // and fired then.
      R"(CREATE OR REPLACE FUNCTION group_v2_home_route_changed() RETURNS trigger LANGUAGE plpgsql AS $fn$
DECLARE
  changed_owner TEXT;
BEGIN
  IF TG_OP <> 'DELETE' THEN
    changed_owner := NEW.payload->>'ownerPub';
  END IF;
  IF TG_OP <> 'INSERT' AND (changed_owner IS NULL OR changed_owner = '') THEN
    changed_owner := OLD.payload->>'ownerPub';
  END IF;
  IF changed_owner IS NOT NULL AND changed_owner <> '' THEN
    PERFORM set_config('qel.group_route_owners',
                       COALESCE(current_setting('qel.group_route_owners', true), '') || changed_owner || ' ', true);
  END IF;
  RETURN NULL;
END
$fn$)",
      // At commit, once for the whole transaction, every held message with
      // a pending recipient among the noted owners is due at once, standing
      // or not. All of them, because a check of a standing plan that read
      // the old route must find its message row written under it: the
      // check then records nothing and the message is planned in full. And
      // at commit, in one key order, so that a transaction changing many
      // route rows, in one statement or several, takes its message locks as
      // any other writer of many message rows does: two such writers may
      // wait on each other but never deadlock.
      R"(CREATE OR REPLACE FUNCTION group_v2_home_route_owners_due() RETURNS trigger LANGUAGE plpgsql AS $fn$
DECLARE
  owners TEXT[];
  group_ids TEXT[];
  group_seqs BIGINT[];
BEGIN
  owners := string_to_array(btrim(COALESCE(current_setting('qel.group_route_owners', true), '')), ' ');
  IF COALESCE(cardinality(owners), 0) = 0 THEN
    RETURN NULL;
  END IF;
  PERFORM set_config('qel.group_route_owners', '', true);
  SELECT array_agg(k.group_id), array_agg(k.group_seq) INTO group_ids, group_seqs
    FROM (SELECT m.group_id, m.group_seq FROM group_v2_messages m
           WHERE m.ciphertext IS NOT NULL
             AND (m.group_id, m.group_seq) IN (SELECT r.group_id, r.group_seq FROM group_v2_message_recipients r
                                                WHERE r.owner_pub = ANY (owners) AND r.state = 'pending')
           ORDER BY m.group_id, m.group_seq
             FOR UPDATE OF m) k;
  -- Due on any relay's clock: 1 is the earliest time that still reads as
  -- planned before; a message never planned stays at 0.
  UPDATE group_v2_messages m
     SET home_plan_settled_until = 0, home_plan_next_attempt_at = LEAST(m.home_plan_next_attempt_at, 1)
    FROM unnest(group_ids, group_seqs) AS k(group_id, group_seq)
   WHERE m.group_id = k.group_id AND m.group_seq = k.group_seq;
  RETURN NULL;
END
$fn$)",
      CreateCommitTriggerOnceSQL("group_v2_home_route_due_inserted", "mesh_dht_records",
                                 "AFTER INSERT ON mesh_dht_records DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
                                 "WHEN (NEW.record_type = 'GroupDeliveryRouteRecordV1')"),
      CreateCommitTriggerOnceSQL("group_v2_home_route_due_updated", "mesh_dht_records",
                                 "AFTER UPDATE ON mesh_dht_records DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
                                 "WHEN (NEW.record_type = 'GroupDeliveryRouteRecordV1')"),
      CreateCommitTriggerOnceSQL("group_v2_home_route_due_deleted", "mesh_dht_records",
                                 "AFTER DELETE ON mesh_dht_records DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
                                 "WHEN (OLD.record_type = 'GroupDeliveryRouteRecordV1')"),
      CreateCommitTriggerOnceSQL("group_v2_home_route_due_conflict_written", "mesh_dht_record_conflicts",
                                 "AFTER INSERT OR UPDATE ON mesh_dht_record_conflicts DEFERRABLE INITIALLY DEFERRED "
                                 "FOR EACH ROW WHEN (NEW.record_type = 'GroupDeliveryRouteRecordV1')"),
      CreateCommitTriggerOnceSQL("group_v2_home_route_due_conflict_deleted", "mesh_dht_record_conflicts",
                                 "AFTER DELETE ON mesh_dht_record_conflicts DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
                                 "WHEN (OLD.record_type = 'GroupDeliveryRouteRecordV1')"),
  };
}

}  // namespace qel::db
