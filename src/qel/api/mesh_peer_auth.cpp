#include "qel/api/mesh_peer_auth.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <span>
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

base::Error headAuthFailure(std::string_view detail) {
  return base::Error::Coded(mesh::ErrPeerAuthenticationFailed,
                            fmt::format("{}: {}", mesh::ErrPeerAuthenticationFailed.text, detail));
}

}  // namespace

MeshPeerSessionAuthenticator::MeshPeerSessionAuthenticator(const mesh::PeerSessionManager* peers)
    : MeshPeerSessionAuthenticator(peers, HeadOptions{}) {}

MeshPeerSessionAuthenticator::MeshPeerSessionAuthenticator(const mesh::PeerSessionManager* peers, HeadOptions head)
    : peers_(peers), head_(std::move(head)) {
  if (!head_.clock) head_.clock = base::DefaultClock();
  if (head_.requestClockSkew.count() <= 0) head_.requestClockSkew = std::chrono::minutes(2);
}

base::Result<mesh::MeshRequestCredentials> MeshPeerSessionAuthenticator::CredentialsFromHTTP(const Request& r) const {
  return mesh::meshRequestCredentialsFromHTTP(&r);
}

// The manager's own checks of a request, less those that need the body (the
// signature) or change state (the nonce is taken with the signature check).
base::Status MeshPeerSessionAuthenticator::CheckRequestHead(const base::Context& ctx,
                                                            const mesh::MeshRequestCredentials& credentials) const {
  if (peers_ == nullptr || !head_.sessions) return base::Fail(mesh::ErrPeerStorageUnavailable);
  if (auto err = ctx.Err()) return base::Fail(*err);
  const int64_t nowMs = head_.clock->NowMillis();
  QEL_CHECK(mesh::validatePeerRandom(credentials.SessionID, "session id"));
  QEL_CHECK(mesh::validatePeerRandom(credentials.SessionToken, "session token"));
  QEL_CHECK(mesh::validatePeerRandom(credentials.Nonce, "request nonce"));
  auto found = head_.sessions->GetSession(ctx, credentials.SessionID, base::fromUnixMilli(nowMs));
  if (!found) return base::Fail(mesh::wrapPeerRepositoryError("get session", found.error()));
  const mesh::PeerSessionState& session = *found;
  if (session.ResponderNodeID != peers_->NodeID() || session.SelectedProtocol != mesh::kMeshProtocolV1 ||
      nowMs >= session.ExpiresAt || session.RevokedAt != 0) {
    return base::Fail(headAuthFailure("peer session is not valid for this responder"));
  }
  const base::Sha256Digest tokenHash = base::Sha256(credentials.SessionToken);
  if (!base::ConstantTimeEqual(std::span<const uint8_t>(tokenHash), std::span<const uint8_t>(session.TokenHash))) {
    return base::Fail(headAuthFailure("peer session token is invalid"));
  }
  const int64_t skew = std::chrono::duration_cast<std::chrono::milliseconds>(head_.requestClockSkew).count();
  const int64_t ts = credentials.Timestamp;
  if (ts < session.IssuedAt - skew || ts >= session.ExpiresAt) {
    return base::Fail(base::Error("mesh request timestamp is outside its peer session"));
  }
  if (!(nowMs - skew < ts && ts <= nowMs + skew)) {
    return base::Fail(base::Error("mesh request timestamp is outside the accepted skew window"));
  }
  return base::Ok();
}

base::Result<mesh::authenticatedMeshPeer> MeshPeerSessionAuthenticator::AuthenticateRequest(
    const base::Context& ctx, std::string_view method, std::string_view target,
    const mesh::MeshRequestCredentials& credentials, std::string_view body) const {
  if (peers_ == nullptr) return base::Fail(mesh::ErrPeerStorageUnavailable);
  mesh::PeerSessionState s = QEL_TRY(peers_->AuthenticateRequest(ctx, method, target, credentials, body));
  return mesh::authenticatedMeshPeer{std::move(s.SessionID),
                                     std::move(s.InitiatorNodeID),
                                     std::move(s.InitiatorServerPub),
                                     std::move(s.SelectedProtocol),
                                     s.ExpiresAt,
                                     credentials.RequestID};
}

base::http::Response MeshPeerSessionAuthenticator::PeerErrorResponse(const base::Error& err,
                                                                     std::string_view fallbackCode) const {
  return mesh::writeMeshPeerError(err, fallbackCode);
}

std::string meshSignedRequestTarget(const Request& r) {
  std::string target = r.raw_path.empty() ? "/" : r.raw_path;
  if (!r.raw_query.empty()) {
    target += '?';
    target += r.raw_query;
  }
  return target;
}

Handler withMeshPeerAuth(const MeshPeerRequestAuthenticator* peers, Handler next) {
  auto inner = std::make_shared<const Handler>(std::move(next));
  return Handler(
             [peers, inner](Request& r) -> Reply {
               r.response_headers.Set("Cache-Control", "no-store");
               if (peers == nullptr) {
                 return base::http::problemReply(404, "mesh_peer_session_unavailable",
                                                 "Mesh peer sessions are not enabled on this server.");
               }
               auto credentials = peers->CredentialsFromHTTP(r);
               if (!credentials) return base::http::problemReply(401, "peer_unauthorized", credentials.error().Text());
               // A body left unread: an unauthenticated caller hears why, not its size.
               if (r.body_too_large) {
                 if (auto st = peers->CheckRequestHead(r.ctx, *credentials); !st) {
                   return peers->PeerErrorResponse(st.error(), "invalid_mesh_request");
                 }
               }

               auto body = auth::readAndRestoreBody(r);
               if (!body) {
                 if (body.error().Is(ErrRequestBodyTooLarge)) {
                   return base::http::problemReply(413, "payload_too_large",
                                                   "The mesh request exceeds the protocol body limit.");
                 }
                 return base::http::problemReply(400, "invalid_mesh_request", body.error().Text());
               }

               auto peer = peers->AuthenticateRequest(r.ctx, r.method, meshSignedRequestTarget(r), *credentials, *body);
               if (!peer) return peers->PeerErrorResponse(peer.error(), "invalid_mesh_request");
               peer->RequestID = credentials->RequestID;
               r.ctx = r.ctx.WithValue(mesh::kMeshPeerContextKey, std::move(*peer));
               return (*inner)(r);
             },
             [](const Request& head) { return auth::requestBodyLimit(head.path); })
      .WithHeadCheck([peers](const Request& head) {
        const size_t limit = auth::requestBodyLimit(head.path);
        if (peers == nullptr || limit <= base::http::kDefaultBodyLimit) return base::http::kDefaultBodyLimit;
        auto credentials = peers->CredentialsFromHTTP(head);
        if (!credentials || !peers->CheckRequestHead(head.ctx, *credentials)) return base::http::kDefaultBodyLimit;
        return limit;
      });
}

}  // namespace qel::api
