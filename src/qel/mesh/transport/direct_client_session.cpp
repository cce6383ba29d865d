// DirectClient peer session cache and the handshake as initiator.

#include <algorithm>
#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::mesh::transport {

using base::Context;
using base::Error;

namespace {

// Failures raised directly by the handshake steps use this classification. Only an HTTP refusal
// sorted by ClassifyHTTPFailure can get another one.
constexpr ForwardClassification kRetryable = ForwardClassification::kRetryable;

// Both conditions must hold: a relay that sets the routing flag without listing kMeshProtocolV1
// does not qualify.
bool OffersMeshRouting(const RelayAdvertisement& ad) {
  if (!ad.capabilities.meshRouting) return false;
  return std::find(ad.capabilities.protocols.begin(), ad.capabilities.protocols.end(), kMeshProtocolV1) !=
         ad.capabilities.protocols.end();
}

// Used when the HTTP exchange itself succeeded but its body was refused, so the error still
// carries the 200 or 201 that the peer sent.
ForwardError WithStatus(ForwardError fe, int status) {
  fe.httpStatus = status;
  return fe;
}

// Only the release is done here, because taking the gate needs a context and can fail. Construct
// it after a successful lock() only, and after the shared_ptr that owns the entry, so that it is
// destroyed while the entry still exists.
struct GateGuard {
  SessionEntry& entry;
  ~GateGuard() { entry.unlock(); }
};

}  // namespace

// A pure check with no clock reading of its own. A cleared CachedSession fails on its empty
// sessionId, which is how an entry without a session leads to a handshake.
bool SessionUsable(std::string_view localNodeID, MeshTime now, std::chrono::milliseconds refreshMargin,
                   const CachedSession& session, const RelayAdvertisement& target) {
  const PeerSessionResponse& g = session.response;
  if (g.sessionId.empty() || g.sessionToken.empty()) return false;
  // The grant is bound to the server key it was made with. A relay that keeps its node id but
  // advertises another key needs a new handshake.
  if (session.responderServerPub != target.serverPub) return false;
  if (g.initiatorNodeId != localNodeID || g.responderNodeId != target.nodeId) return false;
  if (g.selectedProtocol != kMeshProtocolV1) return false;
  // The comparison is strict, so a usable session has more than the margin left. With a 30 s
  // margin, 30001 ms of remaining life is enough and 30000 ms is not.
  return UnixMilli(now + std::chrono::duration_cast<MeshTime::duration>(refreshMargin)) < g.expiresAt;
}

// Returns the cached grant or runs a handshake, holding the node's gate throughout, so concurrent
// callers for one node wait and then share the result. The endpoint plays no part in reuse: a
// grant obtained through one URL also serves another URL of the same relay.
std::expected<PeerSessionResponse, ForwardError> DirectClient::SessionForTarget(const Context& ctx,
                                                                                const std::string& endpoint,
                                                                                const RelayAdvertisement& target) {
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  bool cacheHit = false;
  // Each return goes through here so that a call reports one completion event. cacheHit is
  // captured by reference and must be set before this runs.
  auto finish = [&](std::expected<PeerSessionResponse, ForwardError> r) {
    if (diag) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = identity_.NodeID();
      f["cacheHit"] = cacheHit;
      TransportDiagnosticError(f, r ? std::nullopt : std::optional<Error>(r.error().ToError()));
      TransportDiagnostic(ctx, "transport_session_complete", target.nodeId, started, std::move(f));
    }
    return r;
  };

  // The shared pointer keeps the entry alive while this call waits on it or uses it, even if the
  // map lets go of it.
  std::shared_ptr<SessionEntry> entry = CacheEntry(target.nodeId);
  const auto waitStart = std::chrono::steady_clock::now();
  if (diag) TransportDiagnostic(ctx, "transport_node_lock_wait", target.nodeId, waitStart, {{"stage", "session"}});
  // A failed wait does not own the gate, so this return has to come before the guard is built.
  if (auto st = entry->lock(ctx); !st) {
    return finish(std::unexpected(ForwardFailure(kRetryable, "target_unreachable", st.error())));
  }
  if (diag) TransportDiagnostic(ctx, "transport_node_lock_acquired", target.nodeId, waitStart, {{"stage", "session"}});
  GateGuard guard{*entry};

  // Checked only once the gate is held: a caller that waited behind a handshake finds the grant
  // which that handshake stored.
  if (SessionUsable(identity_.NodeID(), Now(), sessionRefreshBefore_, entry->session, target)) {
    cacheHit = true;
    return finish(entry->session.response);
  }
  auto grant = EstablishSession(ctx, endpoint, *entry, target);
  if (!grant) return finish(std::unexpected(std::move(grant.error())));
  // Reached only with a validated grant. A failed handshake leaves the entry's former session as
  // it was.
  entry->session = CachedSession{*grant, target.serverPub};
  return finish(std::move(*grant));
}

// The caller must hold the entry's gate, since entry.pending is read and changed here. The path
// is: check our own advertisement, resume a pending request if one still fits, otherwise obtain a
// challenge and build a session request from it.
std::expected<PeerSessionResponse, ForwardError> DirectClient::EstablishSession(const Context& ctx,
                                                                                const std::string& endpoint,
                                                                                SessionEntry& entry,
                                                                                const RelayAdvertisement& target) {
  const MeshTime t = Now();
  // The source is asked again for each handshake, so its answer may differ from the one seen at
  // construction and its ownership is checked anew.
  RelayAdvertisement local = localAdvertisement_();
  if (local.nodeId != identity_.NodeID() || local.serverPub != identity_.ServerPub()) {
    return std::unexpected(ForwardFailure(kRetryable, "local_advertisement_invalid",
                                          "local advertisement no longer belongs to the signing identity"));
  }
  AdvertisementValidationOptions adOpts;
  adOpts.now = t;
  adOpts.endpointPolicy = policy_;
  if (auto st = ValidateRelayAdvertisement(ctx, local, adOpts); !st) {
    return std::unexpected(ForwardFailure(kRetryable, "local_advertisement_invalid", st.error()));
  }
  if (!OffersMeshRouting(local)) {
    return std::unexpected(ForwardFailure(kRetryable, "local_capability_unavailable",
                                          "local relay does not advertise compatible mesh routing"));
  }

  // A pending request is good for one URL and until its expiry. An expiry equal to the current
  // millisecond already counts as passed.
  if (entry.pending && (entry.pendingURL != endpoint || entry.pending->expiresAt <= UnixMilli(t))) {
    entry.pending.reset();
    entry.pendingURL.clear();
  }
  // A session request refused with 429 is posted again as it was, without
  // spending another challenge.
  if (entry.pending) return CompleteSession(ctx, endpoint, entry, target);

  auto nonce = RandomValue();
  if (!nonce) return std::unexpected(ForwardFailure(kRetryable, "random_generation_failed", nonce.error()));
  auto request = NewPeerChallengeRequest(identity_, target.nodeId, local, {std::string(kMeshProtocolV1)}, *nonce, t,
                                         t + std::chrono::duration_cast<MeshTime::duration>(challengeTTL_));
  if (!request) return std::unexpected(ForwardFailure(kRetryable, "peer_challenge_invalid", request.error()));
  auto encoded = base::EncodeJSON(*request);
  if (!encoded) return std::unexpected(ForwardFailure(kRetryable, "peer_challenge_invalid", encoded.error()));

  auto answer = PostHandshake(ctx, target.nodeId, endpoint, kPeerChallengePath, std::move(*encoded), 200,
                              kMaxPeerChallengeResponseBytes);
  if (!answer) return std::unexpected(std::move(answer.error()));

  PeerChallengeResponse challenge;
  if (auto st = unsea::DecodeStrictJSON(*answer, challenge); !st) {
    return std::unexpected(WithStatus(ForwardFailure(kRetryable, "peer_challenge_response_invalid", st.error()), 200));
  }
  PeerChallengeResponseValidationOptions vopts;
  // The clock is read again because the round trip took time. Checking the answer against t would
  // accept a challenge that expired on the way.
  vopts.now = Now();
  vopts.request = *request;
  vopts.responderAdvertisement = target;
  vopts.advertisementOptions.endpointPolicy = policy_;
  if (auto st = ValidatePeerChallengeResponse(ctx, challenge, vopts); !st) {
    return std::unexpected(WithStatus(ForwardFailure(kRetryable, "peer_challenge_response_invalid", st.error()), 200));
  }

  const MeshTime t3 = Now();
  // The request must not outlive its challenge. With a 60 s TTL and a challenge that has 20 s
  // left, the request gets 20 s.
  MeshTime expiry = std::min(t3 + std::chrono::duration_cast<MeshTime::duration>(sessionRequestTTL_),
                             FromUnixMilli(challenge.expiresAt));
  if (!(expiry > t3)) {
    return std::unexpected(
        ForwardFailure(kRetryable, "peer_challenge_expired", "peer challenge expired before session creation"));
  }
  auto sessionRequest = NewPeerSessionRequest(identity_, t3, challenge, expiry);
  if (!sessionRequest) {
    return std::unexpected(ForwardFailure(kRetryable, "peer_session_invalid", sessionRequest.error()));
  }
  // Stored before posting, because CompleteSession takes the request from the entry and a 429 must
  // leave it there for the next call.
  entry.pending = std::move(*sessionRequest);
  entry.pendingURL = endpoint;
  return CompleteSession(ctx, endpoint, entry, target);
}

// Requires entry.pending to be set and the gate to be held. The pending request survives a 429
// only; on the other paths it is dropped and the next call begins with a new challenge.
std::expected<PeerSessionResponse, ForwardError> DirectClient::CompleteSession(const Context& ctx,
                                                                               const std::string& endpoint,
                                                                               SessionEntry& entry,
                                                                               const RelayAdvertisement& target) {
  // A copy, because drop() clears the entry's request before the grant is validated against it
  // below.
  PeerSessionRequest request = *entry.pending;
  auto drop = [&] {
    entry.pending.reset();
    entry.pendingURL.clear();
  };
  auto encoded = base::EncodeJSON(request);
  if (!encoded) {
    drop();
    return std::unexpected(ForwardFailure(kRetryable, "peer_session_invalid", encoded.error()));
  }
  auto answer = PostHandshake(ctx, target.nodeId, endpoint, kPeerSessionPath, std::move(*encoded), 201,
                              kMaxPeerSessionResponseBytes);
  if (!answer) {
    if (answer.error().httpStatus != 429) drop();
    return std::unexpected(std::move(answer.error()));
  }
  // The peer has answered with 201, so the request is spent even if the grant turns out to be
  // invalid.
  drop();

  PeerSessionResponse grant;
  if (auto st = unsea::DecodeStrictJSON(*answer, grant); !st) {
    return std::unexpected(WithStatus(ForwardFailure(kRetryable, "peer_session_response_invalid", st.error()), 201));
  }
  PeerSessionResponseValidationOptions vopts;
  vopts.now = Now();
  vopts.request = request;
  vopts.responderAdvertisement = target;
  vopts.advertisementOptions.endpointPolicy = policy_;
  if (auto st = ValidatePeerSessionResponse(ctx, grant, vopts); !st) {
    return std::unexpected(WithStatus(ForwardFailure(kRetryable, "peer_session_response_invalid", st.error()), 201));
  }
  return grant;
}

// Posts one handshake step and returns its body only if the status is the required one and the
// body is within the limit, not empty, marked no-store and JSON.
std::expected<std::string, ForwardError> DirectClient::PostHandshake(const Context& ctx, std::string_view targetNodeID,
                                                                     const std::string& endpoint, std::string_view path,
                                                                     std::string body, int requiredStatus,
                                                                     size_t bodyLimit) {
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  // Stays 0 until a response arrives, so a diagnostic event with httpStatus 0 means that the
  // request got no answer.
  int status = 0;
  auto finish = [&](std::expected<std::string, ForwardError> r) {
    if (diag) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = identity_.NodeID();
      f["path"] = DiagnosticMeshPath(path);
      f["method"] = "POST";
      f["httpStatus"] = status;
      TransportDiagnosticError(f, r ? std::nullopt : std::optional<Error>(r.error().ToError()));
      TransportDiagnostic(ctx, "transport_handshake_complete", targetNodeID, started, std::move(f));
    }
    return r;
  };

  auto resp = RequestJSON(ctx, "POST", endpoint, path, body, {}, bodyLimit);
  if (!resp) return finish(std::unexpected(ForwardFailure(kRetryable, "target_unreachable", resp.error())));
  status = resp->status;
  // Read before the status is judged, since a refusal's body helps to classify it. If the read
  // fails, the classifier gets an empty body and the status still counts.
  auto read = ReadBoundedBody(&*resp, static_cast<int64_t>(bodyLimit));
  if (resp->status != requiredStatus) {
    ForwardError fe = ClassifyHTTPFailure(*resp, read ? *read : std::string_view(), Now());
    // A conflict during the handshake is a passing state of the peer's
    // session storage, never a verdict on this relay.
    if (resp->status == 409) fe.classification = kRetryable;
    return finish(std::unexpected(std::move(fe)));
  }
  auto invalid = [&](std::optional<Error> cause) {
    return finish(std::unexpected(
        WithStatus(ForwardFailure(kRetryable, "peer_handshake_response_invalid", std::move(cause)), status)));
  };
  if (!read) return invalid(read.error());
  if (read->empty()) return invalid(Error("peer handshake response body is empty"));
  // A missing header is refused just like a weaker directive such as no-cache.
  if (!HasNoStore(resp->headers.Get("Cache-Control").value_or(""))) {
    return invalid(Error("peer handshake response must use Cache-Control: no-store"));
  }
  if (auto st = RequireJSONResponse(*resp); !st) return invalid(st.error());
  return finish(std::string(*read));
}

// The map mutex covers the lookup only and is released before the wait for the gate, so a long
// handshake with one node does not block access to the others. An unknown node id creates no
// entry.
void DirectClient::InvalidateSession(const Context& ctx, const std::string& nodeID, std::string_view sessionID) {
  std::shared_ptr<SessionEntry> entry;
  {
    std::lock_guard lk(sessionsMu_);
    auto it = sessions_.find(nodeID);
    if (it == sessions_.end()) return;
    entry = it->second;
  }
  // If the context ends during the wait, nothing is invalidated and the caller is not told.
  if (!entry->lock(ctx)) return;
  GateGuard guard{*entry};
  // Another task may already have replaced the refused grant: keep that one.
  if (entry->session.response.sessionId != sessionID) return;
  // The verification goes with the session, so the relay's identity is fetched again before the
  // next use. A pending session request is left alone.
  entry->session = CachedSession{};
  entry->verification = CachedTargetVerification{};
}

}  // namespace qel::mesh::transport
