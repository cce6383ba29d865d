#pragma once

// What the mesh-peer Group routes and the Group transit route share: the
// method and calling-relay check every one of them opens with, and the
// Inbox acceptance failures that mean different content under a known
// identity.

#include <expected>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/mesh/peers/peer_routes.hpp"

namespace qel::groupv2 {

// 405 for another method, 401 without an authenticated peer; else the
// calling relay.
std::expected<const mesh::AuthenticatedMeshPeer*, base::http::Response> OpenGroupV2PeerRoute(
    const base::http::Request& r, std::string_view method);

bool GroupInboxBatchConflict(const base::Error& err);

// Both "group_v2_enabled" and "group_v2_delivery_enabled" are on.
bool GroupV2DeliveryFlagsOn(const GroupV2Routes& s);

}  // namespace qel::groupv2
