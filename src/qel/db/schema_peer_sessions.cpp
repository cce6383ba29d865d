// Schema segment of relay peer sessions.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 185-190: mesh_peer_challenges, mesh_peer_sessions, mesh_peer_request_nonces.
Statements meshPeerSessionSchemaStatements() { return {}; }

}  // namespace qel::db
