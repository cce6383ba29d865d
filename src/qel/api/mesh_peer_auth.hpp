#pragma once

// The wrapper of every peer-only mesh route: it admits a request only from
// another relay with a valid peer session and a valid signature over this
// very request (method, signed target, body), and hands the handler the
// calling relay in the request context. Without peer sessions on this relay
// every peer-only route answers 404 "mesh_peer_session_unavailable".
//
// Every answer of a wrapped route carries Cache-Control "no-store". The
// wrapper never answers 500.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"

namespace qel::api {

// The calling relay of a peer-only request.
struct authenticatedMeshPeer {
  std::string SessionID;
  std::string NodeID;     // the initiating relay's node id
  std::string ServerPub;  // its service public key
  std::string SelectedProtocol;
  int64_t ExpiresAt = 0;  // the session's expiry, Unix ms
  std::string RequestID;  // the request id the caller sent
};

inline constexpr base::ContextKey kMeshPeerContextKey{"qel_mesh_peer"};

// Null when the request did not pass the wrapper.
const authenticatedMeshPeer* meshPeerFromContext(const base::http::Request& r);

// The request credentials read from the headers: Authorization "Bearer"
// with the session token and the five "X-Qel-Mesh-*" headers.
struct MeshPeerRequestCredentials {
  std::string SessionID;
  std::string BearerToken;
  int64_t Timestamp = 0;  // Unix ms
  std::string Nonce;
  std::string RequestID;
  std::string Signature;
};

// The answering side of relay peer sessions as the wrapper uses it; the
// peer session manager provides it.
class MeshPeerRequestAuthenticator {
 public:
  virtual ~MeshPeerRequestAuthenticator() = default;
  // The credentials of the request headers; a failure's text is the
  // message of the 401 answer.
  virtual base::Result<MeshPeerRequestCredentials> CredentialsFromHTTP(const base::http::Request& r) const = 0;
  // Authenticates one request; the calling relay without its request id.
  virtual base::Result<authenticatedMeshPeer> AuthenticateRequest(const base::Context& ctx, std::string_view method,
                                                                  std::string_view target,
                                                                  const MeshPeerRequestCredentials& credentials,
                                                                  std::string_view body) const = 0;
  // The problem answer of an authentication failure, with the code for
  // failures it does not classify.
  virtual base::http::Response PeerErrorResponse(const base::Error& err, std::string_view fallbackCode) const = 0;
};

// The escaped path ("/" when empty), then "?" and the raw query when there
// is one.
std::string meshSignedRequestTarget(const base::http::Request& r);

// `peers` null: peer sessions are off. The returned handler reads bodies up
// to the route's protocol limit (24 MiB on the Group operation and transit
// routes, 1 MiB elsewhere).
base::http::Handler withMeshPeerAuth(const MeshPeerRequestAuthenticator* peers, base::http::Handler next);

}  // namespace qel::api
