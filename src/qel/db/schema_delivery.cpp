// Schema segments of envelope ingress and destination mailboxes.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 191-204: mesh_delivery_envelopes, mesh_delivery_receipts, mesh_envelope_conflicts (201-202 merge
// duplicate conflicts).
Statements meshDeliverySchemaStatements() { return {}; }

// 258-271: mesh_friend_controls, mesh_friend_control_ack_tombstones, mesh_friend_control_conflicts
// and their indexes (261 fills content_bytes), then the three
// meshFriendControlKindConstraintUpgradeSQL statements (269-271).
Statements meshFriendControlSchemaStatements() { return {}; }

}  // namespace qel::db
