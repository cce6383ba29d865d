// Schema segment of Group V2 device identity and membership.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 92-110: group_v2_device_credentials, group_v2_device_credential_revocations,
// group_v2_device_credential_conflicts, group_v2_key_packages, group_v2_key_package_guards,
// group_v2_welcomes.
Statements groupV2DeviceIdentitySchemaStatements() { return {}; }

}  // namespace qel::db
