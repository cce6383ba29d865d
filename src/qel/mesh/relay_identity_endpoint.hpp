#pragma once

// GET /api/mesh/v1/identity: this relay's current signed advertisement,
// open to anyone, behind the mesh limiter keyed by the caller's address.
// The ETag is the quoted record hash; conditional request headers are not
// evaluated, so every successful request gets the full body.

#include "qel/base/http/http_message.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/runtime.hpp"

namespace qel::mesh {

// `mesh` absent: the mesh is off. `meshLimit` null: no rate limit. `now`
// unset: the current time.
base::http::Response HandleMeshIdentity(const base::http::Request& request, const mesh::Runtime& mesh,
                                        base::KeyedLimiter* meshLimit, mesh::MeshTime now = {});

}  // namespace qel::mesh
