// Schema segment of Group V2 inbox delivery.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 205-253: group_v2_inbox_bodies .. group_v2_inbox_conflicts (244-246, 250-251 are data
// statements).
Statements groupV2InboxSchemaStatements() { return {}; }

}  // namespace qel::db
