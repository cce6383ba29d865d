// Schema segment of the Group V2 control plane.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 57-91: group_v2_authority_projections, group_v2_descriptors, group_v2_home_heads,
// group_v2_home_migration_preparations, group_v2_members, group_v2_leave_requests,
// group_v2_member_devices, group_v2_control_records, group_v2_control_pending,
// group_v2_control_conflicts.
Statements groupV2ControlSchemaStatements() { return {}; }

}  // namespace qel::db
