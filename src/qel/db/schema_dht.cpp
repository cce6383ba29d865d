// Schema segment of the distributed hash table.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 168-181: mesh_dht_records, mesh_dht_replication_queue, mesh_dht_record_conflicts.
Statements meshDHTSchemaStatements() { return {}; }

}  // namespace qel::db
