#pragma once

// The HTTP face of the answering side of relay peer sessions: the two
// handshake routes through which another relay obtains a session (open to
// any relay, registered without the peer wrapper), the reading of the
// per-request authentication headers, the one table that turns peer errors
// into problem answers, and the calling relay that the peer wrapper (api)
// puts into the context of every peer-only request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/mesh/mesh_request.hpp"
#include "qel/mesh/peers/peer_handshake.hpp"
#include "qel/mesh/peers/peer_session_manager.hpp"
#include "qel/mesh/peers/peer_session_store.hpp"

namespace qel::mesh {

// The calling relay of a peer-only request.
struct AuthenticatedMeshPeer {
  std::string sessionID;
  std::string nodeID;     // the initiating relay's node id
  std::string serverPub;  // its service public key
  std::string selectedProtocol;
  int64_t expiresAt = 0;  // the session's expiry, Unix ms
  std::string requestID;  // the request id the caller sent
};

inline constexpr base::ContextKey kMeshPeerContextKey{"qel_mesh_peer"};

// Null when the request did not pass the peer wrapper.
const AuthenticatedMeshPeer* MeshPeerFromContext(const base::http::Request& r);

inline constexpr std::string_view kMeshPeerChallengePath = "/api/mesh/v1/session/challenge";
inline constexpr std::string_view kMeshPeerSessionPath = "/api/mesh/v1/session";

// Fixed texts of meshRequestCredentialsFromHTTP.
inline constexpr base::ErrorCode ErrMissingMeshBearer{"missing mesh bearer session token"};
inline constexpr base::ErrorCode ErrInvalidMeshTimestamp{"invalid mesh request timestamp"};
inline constexpr base::ErrorCode ErrIncompleteMeshAuth{"incomplete mesh request authentication headers"};

// What the two handshake routes need of the hub.
struct MeshPeerHandshake {
  const PeerSessionManager* peers = nullptr;  // null: peer sessions are off (404)
  base::KeyedLimiter* limiter = nullptr;      // meshPeerLimit; null: no limit
  std::shared_ptr<const base::Clock> clock;   // null: the process clock
};

// POST /api/mesh/v1/session/challenge: 200 and the signed challenge.
base::http::Response HandleMeshPeerChallenge(const MeshPeerHandshake& hs, base::http::Request& r);
// POST /api/mesh/v1/session: 201 and the signed session grant.
base::http::Response HandleMeshPeerSession(const MeshPeerHandshake& hs, base::http::Request& r);

// The two routes as handlers with their body limits (65536 and 32768
// bytes), for the route table. The hub must outlive them.
base::http::Handler MeshPeerChallengeHandler(MeshPeerHandshake hs);
base::http::Handler MeshPeerSessionHandler(MeshPeerHandshake hs);

// The request body within `limit` bytes: "peer request body is empty" or
// "peer request exceeds its encoded body limit".
base::Result<std::string> ReadMeshPeerBody(const base::http::Request* r, size_t limit);

// The problem answer of a peer error: 401 "peer_unauthorized", 409
// "peer_state_conflict", 503 "peer_storage_unavailable" (retryAfterMs 1000,
// no Retry-After header), else 400 with `code` and the error's text.
base::http::Response WriteMeshPeerError(const base::Error& err, std::string_view code);

// The six authentication values of a peer-only request's headers.
base::Result<MeshRequestCredentials> MeshRequestCredentialsFromHTTP(const base::http::Request* r);

}  // namespace qel::mesh
