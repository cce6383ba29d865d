// Schema segments of Group V2 Home delivery.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 114-167: group_v2_messages .. group_v2_message_identity_conflicts (143 and 162 are data
// statements).
Statements groupV2HomeDeliverySchemaStatements() { return {}; }

// 254-257: group_v2_inbox_transport_keys.
Statements groupV2InboxTransportKeySchemaStatements() { return {}; }

}  // namespace qel::db
