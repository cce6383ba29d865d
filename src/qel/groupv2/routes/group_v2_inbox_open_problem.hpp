#pragma once

// How a sealed delivery batch that the Inbox could not open is answered, on
// the deliver route and at the Inbox end of Group transit. A batch sealed
// to a key this Inbox no longer holds gets the current key back (409), so
// that the Home can seal again, when this relay still publishes keys.

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

base::http::Response WriteGroupInboxOpenProblem(const GroupV2Routes& server, const base::http::Request& r,
                                                const base::Error& err, mesh::MeshTime now);

}  // namespace qel::groupv2
