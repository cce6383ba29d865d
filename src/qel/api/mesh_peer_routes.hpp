#pragma once

// The HTTP face of the answering side of relay peer sessions: the two
// handshake routes through which another relay obtains a session (open to
// any relay, registered without the peer wrapper), the reading of the
// per-request authentication headers, the one table that turns peer errors
// into problem answers, and the adapters through which the peer wrapper and
// the retention janitor reach the peer session manager and its store.
//
// The calling relay of a peer-only request (authenticatedMeshPeer) and its
// reader meshPeerFromContext live with the wrapper (mesh_peer_auth.hpp).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "qel/api/mesh_peer_auth.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/core/retention_janitor.hpp"
#include "qel/mesh/keyed_limiter.hpp"
#include "qel/mesh/peers/peer_handshake.hpp"
#include "qel/mesh/peers/peer_session_manager.hpp"
#include "qel/mesh/peers/peer_session_store.hpp"

namespace qel::api {

inline constexpr std::string_view kMeshPeerChallengePath = "/api/mesh/v1/session/challenge";
inline constexpr std::string_view kMeshPeerSessionPath = "/api/mesh/v1/session";

// Fixed texts of meshRequestCredentialsFromHTTP.
inline constexpr base::ErrorCode ErrMeshRequestRequired{"mesh request is required"};
inline constexpr base::ErrorCode ErrMissingMeshBearer{"missing mesh bearer session token"};
inline constexpr base::ErrorCode ErrInvalidMeshTimestamp{"invalid mesh request timestamp"};
inline constexpr base::ErrorCode ErrIncompleteMeshAuth{"incomplete mesh request authentication headers"};

// What the two handshake routes need of the hub.
struct MeshPeerHandshake {
  const mesh::PeerSessionManager* peers = nullptr;  // null: peer sessions are off (404)
  mesh::KeyedLimiter* limiter = nullptr;            // meshPeerLimit; null: no limit
  std::shared_ptr<const base::Clock> clock;         // null: the process clock
};

// POST /api/mesh/v1/session/challenge: 200 and the signed challenge.
base::http::Response handleMeshPeerChallenge(const MeshPeerHandshake& hs, base::http::Request& r);
// POST /api/mesh/v1/session: 201 and the signed session grant.
base::http::Response handleMeshPeerSession(const MeshPeerHandshake& hs, base::http::Request& r);

// The two routes as handlers with their body limits (65536 and 32768
// bytes), for the route table. The hub must outlive them.
base::http::Handler meshPeerChallengeHandler(MeshPeerHandshake hs);
base::http::Handler meshPeerSessionHandler(MeshPeerHandshake hs);

// The request body within `limit` bytes: "peer request body is empty" or
// "peer request exceeds its encoded body limit".
base::Result<std::string> readMeshPeerBody(const base::http::Request* r, size_t limit);

// The problem answer of a peer error: 401 "peer_unauthorized", 409
// "peer_state_conflict", 503 "peer_storage_unavailable" (retryAfterMs 1000,
// no Retry-After header), else 400 with `code` and the error's text.
base::http::Response writeMeshPeerError(const base::Error& err, std::string_view code);

// The six authentication values of a peer-only request's headers.
base::Result<mesh::MeshRequestCredentials> meshRequestCredentialsFromHTTP(const base::http::Request* r);

// The peer wrapper's view of the manager (withMeshPeerAuth). The manager
// must outlive it.
class MeshPeerSessionAuthenticator final : public MeshPeerRequestAuthenticator {
 public:
  explicit MeshPeerSessionAuthenticator(const mesh::PeerSessionManager* peers) : peers_(peers) {}

  base::Result<MeshPeerRequestCredentials> CredentialsFromHTTP(const base::http::Request& r) const override;
  // The calling relay from the authenticated session; RequestID is left to
  // the wrapper.
  base::Result<authenticatedMeshPeer> AuthenticateRequest(const base::Context& ctx, std::string_view method,
                                                          std::string_view target,
                                                          const MeshPeerRequestCredentials& credentials,
                                                          std::string_view body) const override;
  base::http::Response PeerErrorResponse(const base::Error& err, std::string_view fallbackCode) const override;

 private:
  const mesh::PeerSessionManager* peers_;
};

// The retention janitor's view of the peer session store.
class MeshPeerStateRetention final : public core::PeerStateRetention {
 public:
  explicit MeshPeerStateRetention(std::shared_ptr<const mesh::SQLPeerSessionStore> store) : store_(std::move(store)) {}
  base::Status PurgeExpiredPeerState(const base::Context& ctx, int64_t nowMs, int limit) override;

 private:
  std::shared_ptr<const mesh::SQLPeerSessionStore> store_;
};

}  // namespace qel::api
