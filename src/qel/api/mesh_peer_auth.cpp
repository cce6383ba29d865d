/*
 * Puts peer authentication in front of a route handler and keeps a bounded memory of the sessions
 * that passed it. WithMeshPeerAuth reads the credentials from the headers, then the body, then has
 * method, signed target and body authenticated together, and only after that calls the inner
 * handler with the peer in its context. Its body grant runs the head check earlier, to decide how
 * much may be read. MeshPeerSessionAuthenticator forwards these steps to the peer session manager;
 * a successful AuthenticateRequest records the session under mu_, and PresentsVerifiedSession
 * looks it up there.
 */
#include "qel/api/mesh_peer_auth.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "qel/auth/client_verify.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"

namespace qel::api {

using base::http::ErrRequestBodyTooLarge;
using base::http::Handler;
using base::http::Reply;
using base::http::Request;

namespace {

// One entry per session a peer holds; enough for every relay of a large
// mesh, and bounded against one that makes sessions by the thousand.
constexpr size_t kVerifiedSessionsKept = 4096;

}  // namespace

base::Result<mesh::MeshRequestCredentials> MeshPeerSessionAuthenticator::CredentialsFromHTTP(const Request& r) const {
  return mesh::MeshRequestCredentialsFromHTTP(&r);
}

base::Status MeshPeerSessionAuthenticator::CheckRequestHead(const base::Context& ctx, std::string_view method,
                                                            std::string_view target,
                                                            const mesh::MeshRequestCredentials& credentials) const {
  // Without a manager the check fails as unavailable storage, so the null pointer is not followed
  // and the caller still gets an error to answer with.
  if (peers_ == nullptr) return base::Fail(mesh::ErrPeerStorageUnavailable);
  return peers_->CheckRequestHead(ctx, method, target, credentials);
}

base::Result<mesh::AuthenticatedMeshPeer> MeshPeerSessionAuthenticator::AuthenticateRequest(
    const base::Context& ctx, std::string_view method, std::string_view target,
    const mesh::MeshRequestCredentials& credentials, std::string_view body) const {
  if (peers_ == nullptr) return base::Fail(mesh::ErrPeerStorageUnavailable);
  mesh::PeerSessionState s = QEL_TRY(peers_->AuthenticateRequest(ctx, method, target, credentials, body));
  // Reached only on success, since QEL_TRY returns early on a failure; a refused request therefore
  // leaves no trace in verified_.
  RememberVerified(credentials, s.expiresAt);
  return mesh::AuthenticatedMeshPeer{std::move(s.sessionID),
                                     std::move(s.initiatorNodeID),
                                     std::move(s.initiatorServerPub),
                                     std::move(s.selectedProtocol),
                                     s.expiresAt,
                                     credentials.requestID};
}

void MeshPeerSessionAuthenticator::RememberVerified(const mesh::MeshRequestCredentials& credentials,
                                                    int64_t expiresAt) const {
  // Hashed before the lock is taken, so that other requests wait only for the map work.
  std::string tokenHash = base::Sha256Hex(credentials.sessionToken);
  std::lock_guard lock(mu_);
  // A new session id at 4096 entries evicts one and is then inserted, so the size stays 4096; an
  // id already present is overwritten in place and evicts nothing. The map cannot be empty here,
  // so min_element yields an entry that may be erased. It scans the whole map with the lock held.
  if (verified_.size() >= kVerifiedSessionsKept && !verified_.contains(credentials.sessionID)) {
    // The one ending first goes (an expired one, when there is one).
    verified_.erase(std::ranges::min_element(
        verified_, [](const auto& a, const auto& b) { return a.second.expiresAt < b.second.expiresAt; }));
  }
  verified_[credentials.sessionID] = VerifiedSession{std::move(tokenHash), expiresAt};
}

bool MeshPeerSessionAuthenticator::PresentsVerifiedSession(const Request& head, int64_t nowMs) const {
  auto credentials = mesh::MeshRequestCredentialsFromHTTP(&head);
  if (!credentials) return false;
  const std::string tokenHash = base::Sha256Hex(credentials->sessionToken);
  std::lock_guard lock(mu_);
  auto it = verified_.find(credentials->sessionID);
  // The comparison is strict: an entry with expiresAt 1000 no longer counts at nowMs 1000. A false
  // result does not prove the session invalid, because its entry may have been evicted or not yet
  // made.
  return it != verified_.end() && it->second.expiresAt > nowMs && it->second.tokenHash == tokenHash;
}

base::http::Response MeshPeerSessionAuthenticator::PeerErrorResponse(const base::Error& err,
                                                                     std::string_view fallbackCode) const {
  return mesh::WriteMeshPeerError(err, fallbackCode);
}

std::string MeshSignedRequestTarget(const Request& r) {
  // The path stays as it was sent: "/a%2Fb" decoded to "/a/b" would no longer be the string the
  // peer signed.
  std::string target = r.rawPath.empty() ? "/" : r.rawPath;
  if (!r.rawQuery.empty()) {
    target += '?';
    target += r.rawQuery;
  }
  return target;
}

Handler WithMeshPeerAuth(const MeshPeerRequestAuthenticator* peers, Handler next) {
  // Copies of the lambda share this one inner handler. The peers pointer is captured as it is,
  // without ownership, so the authenticator must outlive the returned handler.
  auto inner = std::make_shared<const Handler>(std::move(next));
  return Handler(
             [peers, inner](Request& r) -> Reply {
               // Set before the first return, so that refusals carry it too.
               r.responseHeaders.Set("Cache-Control", "no-store");
               if (peers == nullptr) {
                 return base::http::ProblemReply(404, "mesh_peer_session_unavailable",
                                                 "Mesh peer sessions are not enabled on this server.");
               }
               auto credentials = peers->CredentialsFromHTTP(r);
               if (!credentials) return base::http::ProblemReply(401, "peer_unauthorized", credentials.error().Text());
               // A body left unread: an unauthenticated caller hears why, not its size.
               if (r.bodyTooLarge) {
                 // A head that passes falls through to the body read below, which reports the size
                 // and gives the 413.
                 if (auto st = peers->CheckRequestHead(r.ctx, r.method, MeshSignedRequestTarget(r), *credentials);
                     !st) {
                   return peers->PeerErrorResponse(st.error(), "invalid_mesh_request");
                 }
               }

               auto body = auth::ReadAndRestoreBody(r);
               if (!body) {
                 if (body.error().Is(ErrRequestBodyTooLarge)) {
                   return base::http::ProblemReply(413, "payload_too_large",
                                                   "The mesh request exceeds the protocol body limit.");
                 }
                 return base::http::ProblemReply(400, "invalid_mesh_request", body.error().Text());
               }

               auto peer = peers->AuthenticateRequest(r.ctx, r.method, MeshSignedRequestTarget(r), *credentials, *body);
               if (!peer) return peers->PeerErrorResponse(peer.error(), "invalid_mesh_request");
               // The request id comes from the credentials, whatever the authenticator put there.
               // This must precede the next line, which moves the peer away.
               peer->requestID = credentials->requestID;
               r.ctx = r.ctx.WithValue(mesh::kMeshPeerContextKey, std::move(*peer));
               return (*inner)(r);
             },
             [](const Request& head) { return auth::RequestBodyLimit(head.path); })
      .WithBodyGrant([peers](const Request& head) -> base::http::BodyGrant {
        if (peers == nullptr) return {};
        auto credentials = peers->CredentialsFromHTTP(head);
        // The order matters: the credentials are dereferenced only once they are known to be
        // present. No signature is checked at this point, since it covers a body that has not been
        // read.
        if (!credentials ||
            !peers->CheckRequestHead(head.ctx, head.method, MeshSignedRequestTarget(head), *credentials)) {
          return {};
        }
        // The bodies of one peer session keep to one caller's share of the
        // body budget, and may use all of the part no client can take.
        return {auth::RequestBodyLimit(head.path), "peer-session:" + credentials->sessionID,
                base::http::BodyReserve::kVouched};
      })
      .WithReservedBodies([](const Request&) { return true; });
}

}  // namespace qel::api
