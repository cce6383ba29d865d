// Schema segments of the envelope outbox.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 272-276: mesh_ingress_outbox wire-hash upgrade group (274 recomputes wire_hash).
Statements meshIngressOutboxWireHashSchemaStatements() { return {}; }

// 277-280: mesh_ingress_outbox quota upgrade group.
Statements meshIngressOutboxQuotaSchemaStatements() { return {}; }

// 281-292: mesh_ingress_outbox key, attempt-count and index upgrades.
Statements meshIngressOutboxUpgradeSchemaStatements() { return {}; }

// 293-294: mesh_ingress_outbox_conflicts.
Statements meshIngressOutboxConflictsSchemaStatements() { return {}; }

}  // namespace qel::db
