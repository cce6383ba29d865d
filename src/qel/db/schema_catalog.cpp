// Schema segments of the relay catalog store.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 32-35: mesh_catalog_records.
Statements meshCatalogRecordsSchemaStatements() { return {}; }

// 42-56: mesh_catalog_state, mesh_catalog_watermarks, mesh_catalog_record_versions,
// mesh_catalog_changes, mesh_catalog_conflicts (53 and 55 are data statements).
Statements meshCatalogStateSchemaStatements() { return {}; }

}  // namespace qel::db
