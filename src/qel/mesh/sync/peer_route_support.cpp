/*
 * Reads the authenticated peer from a request, builds the answer that asks for a retry, and
 * recognises errors of an ended context.
 */
#include "qel/mesh/sync/peer_route_support.hpp"

#include <string>

#include "qel/base/http/problem.hpp"
#include "qel/mesh/peers/peer_routes.hpp"

namespace qel::mesh::sync {

std::optional<std::string> CallingPeerNodeID(const base::http::Request& r) {
  const AuthenticatedMeshPeer* peer = MeshPeerFromContext(r);
  // An empty node id counts as no peer, so a returned id is not empty.
  if (peer == nullptr || peer->nodeID.empty()) return std::nullopt;
  return peer->nodeID;
}

base::http::Response RetryableMeshProblem(int status, std::string_view code, std::string_view message) {
  // The 1000 ms here and the header's 1 second are the same wait; change them together.
  base::http::Response w = base::http::ProblemReply(status, code, message, 1000);
  w.headers.Set("Retry-After", "1");
  return w;
}

bool IsContextError(const base::Error& err) { return err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded); }

}  // namespace qel::mesh::sync
