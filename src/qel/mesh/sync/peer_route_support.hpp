#pragma once

// What every peer-only catalog and gossip route shares: the calling
// relay's node id (put into the request context by the peer wrapper), the
// JSON content-type rule of relay-to-relay requests, and the fixed answers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/mesh/mesh_request.hpp"

namespace qel::mesh::sync {

inline constexpr size_t kMeshPeerBodyLimit = 1048576;
using base::http::kJSONContentType;

// The node id of the relay that passed peer authentication, or nullopt.
std::optional<std::string> CallingPeerNodeID(const base::http::Request& r);

// No error for "application/json" whose only parameter, if any, is
// charset=utf-8; the rule itself lives with the shared mesh request rules.
using mesh::RequireMeshForwardJSON;
// The same rule under the name the discovery routes call it by.
inline base::Status RequireMeshJSONContentType(const base::http::Request& r) { return RequireMeshForwardJSON(r); }

// A problem answer with Retry-After "1" and retryAfterMs 1000.
base::http::Response RetryableMeshProblem(int status, std::string_view code, std::string_view message);

// A cancellation or an expired deadline anywhere in the chain.
bool IsContextError(const base::Error& err);

}  // namespace qel::mesh::sync
