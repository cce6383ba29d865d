// The step that spares the Home the routine re-plan of a message whose plan
// stands: the time until which it is known to stand, and the triggers that
// end it, and make the message due at once, for every message of an owner
// whose delivery route row changes, whoever writes it.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qel/db/schema.hpp"

namespace qel::db {

namespace {

// Created once: a trigger dropped and made again on every start would lock
// the DHT tables against the writes of relays already running.
std::string CreateTriggerOnceSQL(std::string_view name, std::string_view table, std::string_view definition) {
  return fmt::format(
      "DO $do$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = '{0}' AND tgrelid = '{1}'::regclass) "
      "THEN CREATE TRIGGER {0} {2} EXECUTE FUNCTION group_v2_home_route_changed(); END IF; END $do$",
      name, table, definition);
}

}  // namespace

Statements GroupV2HomePlanSettledSchemaStatements() {
  return {
      // 0: not known. Set by a full check of the message's routes, cleared
      // by any planning outcome, by settlement feedback and by the triggers.
      // While it holds, the message's next planning time is its end.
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

}  // namespace qel::db
