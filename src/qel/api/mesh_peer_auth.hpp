#pragma once

// The wrapper of every peer-only mesh route: it admits a request only from
// another relay with a valid peer session and a valid signature over this
// very request (method, signed target, body), and hands the handler the
// calling relay in the request context (mesh::meshPeerFromContext). Without
// peer sessions on this relay every peer-only route answers 404
// "mesh_peer_session_unavailable".
//
// Every answer of a wrapped route carries Cache-Control "no-store". The
// wrapper never answers 500.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/mesh/peers/peer_handshake.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/mesh/peers/peer_session_manager.hpp"

namespace qel::api {

// The answering side of relay peer sessions as the wrapper uses it.
class MeshPeerRequestAuthenticator {
 public:
  virtual ~MeshPeerRequestAuthenticator() = default;
  // The credentials of the request headers; a failure's text is the
  // message of the 401 answer.
  virtual base::Result<mesh::MeshRequestCredentials> CredentialsFromHTTP(const base::http::Request& r) const = 0;
  // What can be checked of a request before its body is read (target as
  // for AuthenticateRequest). Every request is still authenticated in full
  // once its body is read.
  virtual base::Status CheckRequestHead(const base::Context& ctx, std::string_view method, std::string_view target,
                                        const mesh::MeshRequestCredentials& credentials) const = 0;
  // Authenticates one request; the calling relay without its request id.
  virtual base::Result<mesh::AuthenticatedMeshPeer> AuthenticateRequest(const base::Context& ctx,
                                                                        std::string_view method,
                                                                        std::string_view target,
                                                                        const mesh::MeshRequestCredentials& credentials,
                                                                        std::string_view body) const = 0;
  // The problem answer of an authentication failure, with the code for
  // failures it does not classify.
  virtual base::http::Response PeerErrorResponse(const base::Error& err, std::string_view fallbackCode) const = 0;
};

// The authenticator over this relay's peer session manager, which must
// outlive it. It remembers the sessions it has authenticated a request of,
// so that what must be decided before a request is authenticated (its turn
// on the workers) can tell a peer's session from a name anyone may send.
class MeshPeerSessionAuthenticator final : public MeshPeerRequestAuthenticator {
 public:
  explicit MeshPeerSessionAuthenticator(const mesh::PeerSessionManager* peers) : peers_(peers) {}

  // The request head presents the token of a peer session a request of
  // which was authenticated here, and the session has not expired by nowMs.
  // The request itself is not: its signature and nonce are checked with its
  // body. Cheap and never waits on anything slow (asked on an I/O thread).
  bool PresentsVerifiedSession(const base::http::Request& head, int64_t nowMs) const;

  base::Result<mesh::MeshRequestCredentials> CredentialsFromHTTP(const base::http::Request& r) const override;
  base::Status CheckRequestHead(const base::Context& ctx, std::string_view method, std::string_view target,
                                const mesh::MeshRequestCredentials& credentials) const override;
  // The calling relay from the authenticated session; RequestID is left to
  // the wrapper.
  base::Result<mesh::AuthenticatedMeshPeer> AuthenticateRequest(const base::Context& ctx, std::string_view method,
                                                                std::string_view target,
                                                                const mesh::MeshRequestCredentials& credentials,
                                                                std::string_view body) const override;
  base::http::Response PeerErrorResponse(const base::Error& err, std::string_view fallbackCode) const override;

 private:
  struct VerifiedSession {
    std::string tokenHash;
    int64_t expiresAt = 0;  // Unix ms
  };
  void RememberVerified(const mesh::MeshRequestCredentials& credentials, int64_t expiresAt) const;

  const mesh::PeerSessionManager* peers_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, VerifiedSession> verified_;  // by session id
};

// The escaped path ("/" when empty), then "?" and the raw query when there
// is one.
std::string MeshSignedRequestTarget(const base::http::Request& r);

// `peers` null: peer sessions are off. The returned handler reads bodies up
// to the route's protocol limit (24 MiB on the Group operation and transit
// routes, 1 MiB elsewhere), beyond 1 MiB only when the request's head passed
// CheckRequestHead; a larger body of a head that did not is answered as that
// check's failure.
base::http::Handler WithMeshPeerAuth(const MeshPeerRequestAuthenticator* peers, base::http::Handler next);

}  // namespace qel::api
