#include "qel/mesh/peers/peer_routes.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::mesh {

using base::Error;
using base::Fail;
using base::Result;
using base::http::Request;
using base::http::Response;

namespace {

using base::http::MethodNotAllowed;
using base::http::WriteJSON;

// Refusal of a handshake step by the rate limiter; never leaves this file.
constexpr base::ErrorCode ErrHandshakeRateLimited{"peer handshake rate limited"};

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsASCIISpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsASCIISpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

base::KeyedLimiter::TimePoint LimiterNow(const MeshPeerHandshake& hs) {
  const auto& clock = hs.clock ? hs.clock : base::DefaultClock();
  return base::KeyedLimiter::TimePoint(std::chrono::milliseconds(clock->NowMillis()));
}

Response RateLimited() {
  Response w = base::http::ProblemReply(429, "rate_limited", "Retry the peer handshake later.", 1000);
  w.headers.Set("Retry-After", "1");
  return w;
}

// The steps both handshake routes share; `run` decodes the body and calls
// the manager with the admission that spends the per-node token.
template <class Decode, class Call>
Response HandshakeRoute(const MeshPeerHandshake& hs, Request& r, size_t limit, std::string_view code, int successStatus,
                        Decode decode, Call call) {
  if (r.method != "POST") return MethodNotAllowed();
  r.responseHeaders.Set("Cache-Control", "no-store");
  if (hs.peers == nullptr) {
    return base::http::ProblemReply(404, "mesh_peer_session_unavailable",
                                    "Mesh peer sessions are not enabled on this server.");
  }
  if (!base::Allow(hs.limiter, "ip:" + base::http::RemoteAddressIP(&r), LimiterNow(hs))) return RateLimited();

  auto body = ReadMeshPeerBody(&r, limit);
  if (!body) return base::http::ProblemReply(400, code, body.error().Text());
  auto record = decode(*body);
  if (!record) return base::http::ProblemReply(400, code, record.error().Text());

  // The node's token is spent only once the peer's signature is verified:
  // a claimed node id alone must not drain another relay's handshakes.
  mesh::PeerHandshakeAdmission admit = [&hs](std::string_view nodeID) -> base::Status {
    if (!base::Allow(hs.limiter, "node:" + std::string(nodeID), LimiterNow(hs))) {
      return Fail(ErrHandshakeRateLimited);
    }
    return base::Ok();
  };
  auto answer = call(r.ctx, *record, admit);
  if (!answer) {
    if (answer.error().Is(ErrHandshakeRateLimited)) return RateLimited();
    return WriteMeshPeerError(answer.error(), code);
  }
  return WriteJSON(successStatus, *answer);
}

}  // namespace

const AuthenticatedMeshPeer* MeshPeerFromContext(const Request& r) {
  return r.ctx.Value<AuthenticatedMeshPeer>(kMeshPeerContextKey);
}

Result<std::string> ReadMeshPeerBody(const Request* r, size_t limit) {
  if (r == nullptr) return Fail(mesh::ErrPeerRequestBodyEmpty);
  // The server stops reading at the route's limit and flags the rest.
  if (r->bodyTooLarge) return Fail(mesh::ErrPeerRequestTooLarge);
  if (r->body.empty()) return Fail(mesh::ErrPeerRequestBodyEmpty);
  if (r->body.size() > limit) return Fail(mesh::ErrPeerRequestTooLarge);
  return r->body;
}

Response WriteMeshPeerError(const Error& err, std::string_view code) {
  if (err.Is(mesh::ErrPeerAuthenticationFailed)) {
    return base::http::ProblemReply(401, "peer_unauthorized",
                                    "The relay service identity or peer credential is invalid.");
  }
  if (err.Is(mesh::ErrPeerReplay) || err.Is(mesh::ErrPeerStateNotFound) || err.Is(mesh::ErrPeerStateExpired) ||
      err.Is(mesh::ErrPeerStateConflict)) {
    return base::http::ProblemReply(409, "peer_state_conflict",
                                    "The peer handshake state is expired, consumed, replayed, or conflicting.");
  }
  if (err.Is(mesh::ErrPeerStorageUnavailable) || err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) {
    // The retry hint travels only in the body.
    return base::http::ProblemReply(503, "peer_storage_unavailable", "Peer session state is temporarily unavailable.",
                                    1000);
  }
  return base::http::ProblemReply(400, code, err.Text());
}

Result<mesh::MeshRequestCredentials> MeshRequestCredentialsFromHTTP(const Request* r) {
  if (r == nullptr) return Fail(ErrMeshRequestRequired);
  mesh::MeshRequestCredentials c;

  const std::string authorization = r->headers.Get("Authorization");
  std::vector<std::string_view> auth = Fields(config::TrimSpace(authorization));
  if (auth.size() != 2 || !base::http::EqualFold(auth[0], "Bearer")) return Fail(ErrMissingMeshBearer);
  c.sessionToken = std::string(auth[1]);

  // Canonical base 10 only: it is written back into the signed statement.
  std::string ts(config::TrimSpace(r->headers.Get("X-Qel-Mesh-Timestamp")));
  auto value = base::ParseInt64(ts);
  if (!value || std::to_string(*value) != ts) return Fail(ErrInvalidMeshTimestamp);
  c.timestamp = *value;

  c.sessionID = std::string(config::TrimSpace(r->headers.Get("X-Qel-Mesh-Session-Id")));
  c.nonce = std::string(config::TrimSpace(r->headers.Get("X-Qel-Mesh-Nonce")));
  c.requestID = std::string(config::TrimSpace(r->headers.Get("X-Qel-Mesh-Request-Id")));
  c.signature = std::string(config::TrimSpace(r->headers.Get("X-Qel-Mesh-Signature")));
  if (c.sessionID.empty() || c.nonce.empty() || c.requestID.empty() || c.signature.empty()) {
    return Fail(ErrIncompleteMeshAuth);
  }
  return c;
}

Response HandleMeshPeerChallenge(const MeshPeerHandshake& hs, Request& r) {
  return HandshakeRoute(
      hs, r, mesh::kMaxPeerChallengeRequestBytes, "invalid_peer_challenge", 200,
      [](std::string_view body) { return mesh::DecodePeerChallengeRequest(body); },
      [&hs](const base::Context& ctx, const mesh::PeerChallengeRequest& req,
            const mesh::PeerHandshakeAdmission& admit) { return hs.peers->CreateChallenge(ctx, req, admit); });
}

Response HandleMeshPeerSession(const MeshPeerHandshake& hs, Request& r) {
  return HandshakeRoute(
      hs, r, mesh::kMaxPeerSessionRequestBytes, "invalid_peer_session", 201,
      [](std::string_view body) { return mesh::DecodePeerSessionRequest(body); },
      [&hs](const base::Context& ctx, const mesh::PeerSessionRequest& req, const mesh::PeerHandshakeAdmission& admit) {
        return hs.peers->CreateSession(ctx, req, admit);
      });
}

namespace {

// A handshake's small body may use the part of the body budget no client
// can take: clients filling the rest must not keep relays from making
// sessions. Anyone may send one, so handshakes keep to their quarter of
// that part, an address to its share of the quarter, and sessions already
// made keep the rest.
base::http::Handler WithHandshakeReserve(base::http::Handler h, size_t limit) {
  return h
      .WithBodyGrant([limit](const Request&) {
        return base::http::BodyGrant{limit, "", base::http::BodyReserve::kAnyone};
      })
      .WithReservedBodies([](const Request&) { return true; });
}

}  // namespace

base::http::Handler MeshPeerChallengeHandler(MeshPeerHandshake hs) {
  return WithHandshakeReserve(
      base::http::Handler(
          [hs = std::move(hs)](Request& r) -> base::http::Reply { return HandleMeshPeerChallenge(hs, r); },
          mesh::kMaxPeerChallengeRequestBytes),
      mesh::kMaxPeerChallengeRequestBytes);
}

base::http::Handler MeshPeerSessionHandler(MeshPeerHandshake hs) {
  return WithHandshakeReserve(
      base::http::Handler(
          [hs = std::move(hs)](Request& r) -> base::http::Reply { return HandleMeshPeerSession(hs, r); },
          mesh::kMaxPeerSessionRequestBytes),
      mesh::kMaxPeerSessionRequestBytes);
}

}  // namespace qel::mesh
