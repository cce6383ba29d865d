// Schema segment of the Group V2 relay runtime.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 111-113: group_v2_ingress_results.
Statements groupV2IngressResultsSchemaStatements() { return {}; }

}  // namespace qel::db
