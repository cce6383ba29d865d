// The step that names who holds each leased row of the Home delivery outbox
// and the Inbox settlement outbox: the lease holder of the relay process
// that claimed it (see groupv2/lease_holder.hpp). Meaningful only while the
// row is "inflight"; rows leased before the step have none and wait out
// their lease as before.

#include "qel/db/schema.hpp"

namespace qel::db {

Statements GroupV2LeaseHoldersSchemaStatements() {
  return {
      "ALTER TABLE group_v2_home_delivery_outbox ADD COLUMN IF NOT EXISTS lease_holder TEXT "
      "CHECK (lease_holder ~ '^[A-Za-z0-9_-]{22}$')",
      "ALTER TABLE group_v2_inbox_settlement_outbox ADD COLUMN IF NOT EXISTS lease_holder TEXT "
      "CHECK (lease_holder ~ '^[A-Za-z0-9_-]{22}$')",
  };
}

}  // namespace qel::db
