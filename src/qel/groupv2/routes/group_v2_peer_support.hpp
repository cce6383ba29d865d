#pragma once

// What the mesh-peer Group routes and the Group transit route share: the
// method and calling-relay check every one of them opens with, and the
// Inbox acceptance failures that mean different content under a known
// identity or a full share.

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

// The answer to a batch the Inbox refused because its Home's share here is
// full: 429 "group_resource_quota", retryable once that share has room.
base::http::Response GroupInboxShareFullProblem();

// Both "group_v2_enabled" and "group_v2_delivery_enabled" are on.
bool GroupV2DeliveryFlagsOn(const GroupV2Routes& s);

}  // namespace qel::groupv2
