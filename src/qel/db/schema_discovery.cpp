// Schema segment of relay discovery.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 36-41: the sequence mesh_discovery_queue_rank, mesh_discovery_endpoints,
// mesh_discovery_admissions, mesh_discovery_rounds.
Statements meshDiscoverySchemaStatements() { return {}; }

}  // namespace qel::db
