/*
 * Builds, checks and decodes the records by which two relays open a session, and signs the
 * requests made over it. A structure check looks at a record's own fields; builders run it before
 * they return or sign anything, and validators run it first. Validators then go on to the time
 * window, the links to earlier records or the local node, and the relay advertisement. The
 * advertisement supplies the key for the signature check, so it has to be validated before that
 * check means anything. Failures come back as Status or Result values, and QEL_CHECK and QEL_TRY
 * leave the function at the first one.
 */
#include "qel/mesh/peers/peer_handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// The cause is kept inside the new error as well as in its text, so a caller can still recognise
// its code. With "initiator nodeId" as text the message reads "initiator nodeId: nodeId must be
// canonical lowercase SHA-256 hex".
Error WrapAs(std::string_view text, const Error& cause) {
  return Error::Wrapped(fmt::format("{}: {}", text, cause.Text()), cause);
}

// ErrPeerAuthenticationFailed with a detail after its text.
Error AuthFailure(std::string_view detail) {
  // The code travels with the message, so callers can match on identity and need not parse text
  // such as "peer authentication failed: peer challenge service signature is invalid".
  return Error::Coded(ErrPeerAuthenticationFailed, fmt::format("{}: {}", ErrPeerAuthenticationFailed.text, detail));
}

// duration_cast cuts toward zero: 1,999,999 ns gives 1. A maximum below one millisecond therefore
// becomes 0, and ValidatePeerTimeWindow then refuses every window, since the shortest one it lets
// through is 1 ms long.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The cast to unsigned turns a negative number into a huge one (-1 becomes 2^64 - 1), so a single
// comparison refuses both negatives and values above the bound. Zero and the bound itself pass.
bool OutsideSafeRange(int64_t v) {
  return static_cast<uint64_t>(v) > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger);
}

// Exact byte comparison, with no folding of case or blanks.
bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Hashes the bytes as given. An empty body needs no special case, as it has a SHA-256 digest like
// any other input.
std::string BodyHashHex(std::string_view body) {
  base::Sha256Digest d = base::Sha256(body);
  return base::HexEncode(std::span<const uint8_t>(d));
}

// Spelled-out ASCII ranges keep the answer independent of the locale. Bytes above 0x7F fall
// outside all of them, whether char is signed or not.
bool IsRequestIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == ':' || c == '-';
}

// The empty test is needed because all_of is true for an empty range. An id of 128 characters
// passes, one of 129 does not.
bool IsMeshRequestID(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), IsRequestIDChar);
}

// Decodes and encodes again, then demands the same text. This leaves one accepted spelling per
// digest, so another spelling the decoder may take, such as capital digits, is still refused. 32
// bytes mean 64 characters.
bool IsCanonicalSHA256Hex(std::string_view text) {
  auto raw = base::HexDecode(text);
  return raw && raw->size() == 32 && base::HexEncode(std::span<const uint8_t>(*raw)) == text;
}

// The random-value and binding checks shared by the challenge response and
// the session request, which carry the same members.
template <class P>
Status ValidateChallengeEcho(const P& p) {
  // The first bad field decides the error, so this order is visible to callers. Times and
  // signature are not looked at here.
  QEL_CHECK(ValidatePeerRandom(p.challengeId, "challenge id"));
  QEL_CHECK(ValidatePeerRandom(p.initiatorNonce, "initiator nonce"));
  QEL_CHECK(ValidatePeerRandom(p.responderNonce, "responder nonce"));
  QEL_CHECK(ValidatePeerRandom(p.challengeSecret, "challenge secret"));
  return ValidatePeerBindings(p.initiatorNodeId, p.responderNodeId, p.selectedProtocol);
}

// Works on its own copy, so the caller's options stay as they were. Replacing the time makes the
// advertisement and the record around it be judged at the same instant.
AdvertisementValidationOptions AdvertisementOptionsAt(AdvertisementValidationOptions opts, MeshTime now) {
  opts.now = now;
  return opts;
}

}  // namespace

// ---- inner rules ----

Status ValidatePeerRandom(std::string_view value, std::string_view label) {
  // Only the success of the decoding matters; the bytes are dropped. Because one value has one
  // accepted spelling, other code may compare nonces as plain strings.
  auto raw = unsea::DecodeCanonicalBase64URL(value, static_cast<int64_t>(kPeerRandomBytes));
  if (!raw) return Fail(WrapAs(fmt::format("peer {} must be 32 canonical random bytes", label), raw.error()));
  return Ok();
}

// Blanks or capitals lead to refusal, not repair: ids are compared byte for byte elsewhere, and a
// silently corrected id would no longer equal the text that was signed.
Status ValidateCanonicalNodeID(std::string_view value) {
  if (TrimLower(value) != value || !IsLowerHex64(value)) {
    return Fail(Error("nodeId must be canonical lowercase SHA-256 hex"));
  }
  return Ok();
}

// Shared by every structure check. Records without a protocol member pass kMeshProtocolV1
// themselves, which makes the last test hold and leaves the two ids as the real subject.
Status ValidatePeerBindings(std::string_view initiatorNodeID, std::string_view responderNodeID,
                            std::string_view protocol) {
  if (auto st = ValidateCanonicalNodeID(initiatorNodeID); !st) return Fail(WrapAs("initiator nodeId", st.error()));
  if (auto st = ValidateCanonicalNodeID(responderNodeID); !st) return Fail(WrapAs("responder nodeId", st.error()));
  // Both ids are canonical by now, so different text really means different nodes, and a relay
  // cannot hold a session with itself.
  if (initiatorNodeID == responderNodeID) return Fail(Error("peer session identities must differ"));
  if (protocol != kMeshProtocolV1) return Fail(Error("peer session protocol is unsupported or disabled"));
  return Ok();
}

// An empty list is an error, not "no preference". Unknown but well-formed protocol ids are
// accepted; whether one is usable is decided in SelectPeerProtocol.
Status ValidateCanonicalProtocolList(const std::vector<std::string>& protocols) {
  if (protocols.empty() || protocols.size() > kMaxPeerProtocols) {
    return Failf("peer supported protocols must contain 1-{} entries", kMaxPeerProtocols);
  }
  for (const std::string& p : protocols) {
    if (p.size() > kMaxPeerProtocolBytes || !unsea::IsRelayProtocolID(p)) {
      return Fail(Error("peer supported protocol is invalid"));
    }
  }
  // Strictly ascending byte order: sorted and free of duplicates at once.
  for (size_t i = 1; i < protocols.size(); ++i) {
    // Comparing neighbours is enough because the order is transitive: {"a", "c", "b"} fails at i =
    // 2 and {"a", "a"} at i = 1. A single entry never enters the loop.
    if (!(protocols[i - 1] < protocols[i])) {
      return Fail(Error("peer supported protocols must be unique and lexically sorted"));
    }
  }
  return Ok();
}

// Both lists must be canonical, so a badly ordered local list fails here as surely as a bad offer.
// Two valid lists that share only some other protocol still end in the "no compatible" error.
Result<std::string> SelectPeerProtocol(const std::vector<std::string>& offered, const std::vector<std::string>& local) {
  QEL_CHECK(ValidateCanonicalProtocolList(offered));
  QEL_CHECK(ValidateCanonicalProtocolList(local));
  if (Contains(offered, kMeshProtocolV1) && Contains(local, kMeshProtocolV1)) return std::string(kMeshProtocolV1);
  return Fail(Error("peer relays have no compatible enabled mesh protocol"));
}

PeerTimeSettings PeerTimeOptions(MeshTime now, std::chrono::nanoseconds clockSkew, std::chrono::nanoseconds maxTTL,
                                 std::chrono::nanoseconds defaultMaxTTL) {
  PeerTimeSettings s;
  // A default-constructed time is the marker for "unset", so the clock's own epoch cannot be
  // passed as a moment.
  s.now = now == MeshTime{} ? MeshNowOr(MeshTime{}) : now;
  // Zero selects the default, so these settings cannot express "no tolerance". The builders need
  // exactly that and call ValidatePeerTimeWindow directly with a skew of 0.
  s.clockSkew = clockSkew.count() < 1 ? std::chrono::nanoseconds(kDefaultPeerClockSkew) : clockSkew;
  s.maxTTL = maxTTL.count() < 1 ? defaultMaxTTL : maxTTL;
  return s;
}

Status ValidatePeerTimeWindow(int64_t issuedAt, int64_t expiresAt, MeshTime now, std::chrono::nanoseconds clockSkew,
                              std::chrono::nanoseconds maxTTL) {
  // Must come first: with both values between 0 and the safe bound, the subtraction below cannot
  // overflow.
  if (OutsideSafeRange(issuedAt) || OutsideSafeRange(expiresAt)) {
    return Fail(Error("peer time window exceeds the JSON safe integer range"));
  }
  if (expiresAt <= issuedAt) return Fail(Error("peer time window expiry must follow issue time"));
  // A lifetime equal to the maximum passes: with two minutes allowed, 120000 ms is accepted and
  // 120001 ms is not.
  if (expiresAt - issuedAt > WholeMillis(maxTTL)) return Fail(Error("peer time window exceeds the configured maximum"));
  // Skew is granted on the issue side only. With now at 1000000 ms and a skew of two minutes, an
  // issue time of 1120000 passes and 1120001 is refused.
  if (issuedAt > UnixMilli(now + clockSkew)) return Fail(Error("peer object was issued too far in the future"));
  // No tolerance here, and the expiry instant itself already counts as expired: with now at
  // 1000000 ms, an expiry of 1000000 fails and 1000001 passes.
  if (UnixMilli(now) >= expiresAt) return Fail(Error("peer object has expired"));
  return Ok();
}

// ---- structure checks ----

Status ValidatePeerChallengeRequestStructure(const PeerChallengeRequestPayload& p) {
  // The advertisement and the times are left alone here; the builder and
  // ValidatePeerChallengeRequest deal with them separately.
  if (p.version != 1) return Fail(Error("unsupported peer challenge version"));
  QEL_CHECK(ValidatePeerBindings(p.initiatorNodeId, p.responderNodeId, kMeshProtocolV1));
  QEL_CHECK(ValidatePeerRandom(p.initiatorNonce, "initiator nonce"));
  return ValidateCanonicalProtocolList(p.supportedProtocols);
}

Status ValidatePeerChallengeResponseStructure(const PeerChallengeResponsePayload& p) {
  if (p.version != 1) return Fail(Error("unsupported peer challenge response version"));
  return ValidateChallengeEcho(p);
}

Status ValidatePeerSessionRequestStructure(const PeerSessionRequestPayload& p) {
  if (p.version != 1) return Fail(Error("unsupported peer session request version"));
  return ValidateChallengeEcho(p);
}

// The token and session id have the same form as nonces, so one random-value rule covers them.
Status ValidatePeerSessionResponseStructure(const PeerSessionResponsePayload& p) {
  if (p.version != 1) return Fail(Error("unsupported peer session response version"));
  QEL_CHECK(ValidatePeerRandom(p.sessionId, "session id"));
  QEL_CHECK(ValidatePeerRandom(p.sessionToken, "session token"));
  return ValidatePeerBindings(p.initiatorNodeId, p.responderNodeId, p.selectedProtocol);
}

// Judges form only. Without a current time or a session at hand, it cannot say whether the
// timestamp is fresh or the nonce unused.
Status ValidateMeshRequestAuthStructure(const MeshRequestAuth& a) {
  if (a.version != 1) return Fail(Error("unsupported mesh request auth version"));
  QEL_CHECK(ValidatePeerRandom(a.sessionId, "session id"));
  QEL_CHECK(ValidatePeerBindings(a.initiatorNodeId, a.responderNodeId, kMeshProtocolV1));
  if (!unsea::IsSignedRequestMethod(a.method))
    return Fail(Error("mesh request method must be canonical uppercase ASCII"));
  // The prefix ends in a slash, so "/api/mesh/v1/" passes and "/api/mesh/v1" does not. A '#' is
  // refused because a fragment is not part of an HTTP request target. The limit counts bytes,
  // query included.
  if (a.target.empty() || a.target.size() > kMaxMeshRequestTargetBytes ||
      !a.target.starts_with(kMeshRequestTargetPrefix) || a.target.find('#') != std::string::npos) {
    return Fail(Error("mesh request target must be an exact /api/mesh/v1/ escaped path plus optional raw query"));
  }
  if (!IsCanonicalSHA256Hex(a.bodyHash)) return Fail(Error("mesh request body hash must be lowercase SHA-256 hex"));
  if (OutsideSafeRange(a.timestamp)) return Fail(Error("mesh request timestamp exceeds the JSON safe integer range"));
  QEL_CHECK(ValidatePeerRandom(a.nonce, "request nonce"));
  if (!IsMeshRequestID(a.requestId)) return Fail(Error("mesh request id is invalid"));
  return Ok();
}

// ---- builders ----

Result<PeerChallengeRequest> NewPeerChallengeRequest(const unsea::SigningIdentity& identity,
                                                     std::string_view responderNodeID,
                                                     const RelayAdvertisement& advertisement,
                                                     const std::vector<std::string>& supportedProtocols,
                                                     std::string_view initiatorNonce, MeshTime issuedAt,
                                                     MeshTime expiresAt) {
  // The key must match as well as the id, because the responder verifies the signature below with
  // the advertisement's serverPub. A different key there would make the request unverifiable.
  if (advertisement.nodeId != identity.NodeID() || advertisement.serverPub != identity.ServerPub()) {
    return Fail(Error("peer challenge advertisement does not belong to the signing identity"));
  }
  PeerChallengeRequest r;
  r.version = 1;
  r.advertisement = advertisement;  // a deep copy: the record owns its lists
  r.initiatorNodeId = identity.NodeID();
  r.responderNodeId = std::string(responderNodeID);
  r.supportedProtocols = supportedProtocols;
  r.initiatorNonce = std::string(initiatorNonce);
  r.issuedAt = UnixMilli(issuedAt);
  r.expiresAt = UnixMilli(expiresAt);
  QEL_CHECK(ValidatePeerChallengeRequestStructure(r));
  // The issue time doubles as the current time, so the "future" test holds by itself. What remains
  // is range, order and the two-minute limit, all caught before anything is sent.
  QEL_CHECK(ValidatePeerTimeWindow(r.issuedAt, r.expiresAt, issuedAt, std::chrono::nanoseconds(0),
                                   kDefaultPeerRequestMaxTTL));
  // The cast selects the payload base, which leaves the still empty signature member out of what
  // is signed. Signing comes last, so no signature exists for a record that failed a check.
  r.signature = QEL_TRY(identity.Sign(kPeerChallengeRequestDomain, static_cast<const PeerChallengeRequestPayload&>(r)));
  return r;
}

Result<PeerSessionRequest> NewPeerSessionRequest(const unsea::SigningIdentity& identity, MeshTime now,
                                                 const PeerChallengeResponse& challenge, MeshTime expiresAt) {
  // Expects a challenge that has already passed ValidatePeerChallengeResponse; its signature is
  // not looked at again here.
  if (challenge.initiatorNodeId != identity.NodeID()) {
    return Fail(Error("peer session challenge belongs to a different initiator"));
  }
  PeerSessionRequest r;
  r.version = 1;
  r.challengeId = challenge.challengeId;
  r.initiatorNodeId = challenge.initiatorNodeId;
  r.responderNodeId = challenge.responderNodeId;
  r.initiatorNonce = challenge.initiatorNonce;
  r.responderNonce = challenge.responderNonce;
  r.challengeSecret = challenge.challengeSecret;
  r.selectedProtocol = challenge.selectedProtocol;
  r.issuedAt = UnixMilli(now);
  r.expiresAt = UnixMilli(expiresAt);
  // The request may end together with its challenge but not later, so it can be shorter than the
  // two minutes checked below. Both sides are Unix milliseconds.
  if (challenge.expiresAt < r.expiresAt) return Fail(Error("peer session request outlives its challenge"));
  QEL_CHECK(ValidatePeerSessionRequestStructure(r));
  QEL_CHECK(
      ValidatePeerTimeWindow(r.issuedAt, r.expiresAt, now, std::chrono::nanoseconds(0), kDefaultPeerRequestMaxTTL));
  r.signature = QEL_TRY(identity.Sign(kPeerSessionRequestDomain, static_cast<const PeerSessionRequestPayload&>(r)));
  return r;
}

// Takes the body itself, not a hash, so the statement cannot carry a digest that disagrees with
// the bytes handed in. Ids, target and nonce are copied as given and judged together at the end.
Result<MeshRequestAuth> NewMeshRequestAuth(std::string_view sessionID, std::string_view initiatorNodeID,
                                           std::string_view responderNodeID, std::string_view method,
                                           std::string_view target, std::string_view body, int64_t timestampMs,
                                           std::string_view nonce, std::string_view requestID) {
  MeshRequestAuth a;
  a.version = 1;
  a.sessionId = std::string(sessionID);
  a.initiatorNodeId = std::string(initiatorNodeID);
  a.responderNodeId = std::string(responderNodeID);
  a.method = std::string(method);
  a.target = std::string(target);
  a.bodyHash = BodyHashHex(body);
  a.timestamp = timestampMs;
  a.nonce = std::string(nonce);
  a.requestId = std::string(requestID);
  QEL_CHECK(ValidateMeshRequestAuthStructure(a));
  return a;
}

// Drops any part below a millisecond and hands over to the other overload, so both forms give the
// same statement for the same millisecond.
Result<MeshRequestAuth> NewMeshRequestAuth(std::string_view sessionID, std::string_view initiatorNodeID,
                                           std::string_view responderNodeID, std::string_view method,
                                           std::string_view target, std::string_view body, MeshTime timestamp,
                                           std::string_view nonce, std::string_view requestID) {
  return NewMeshRequestAuth(sessionID, initiatorNodeID, responderNodeID, method, target, body, UnixMilli(timestamp),
                            nonce, requestID);
}

Result<std::string> SignMeshRequestAuth(const unsea::SigningIdentity& identity, const MeshRequestAuth& auth) {
  if (auth.initiatorNodeId != identity.NodeID()) {
    return Fail(Error("mesh request auth belongs to a different initiator"));
  }
  // The statement is a plain struct that anyone can fill or alter, so its form is checked again
  // even when NewMeshRequestAuth made it.
  QEL_CHECK(ValidateMeshRequestAuthStructure(auth));
  return identity.Sign(kMeshRequestAuthDomain, auth);
}

// Builds the statement, signs it, then collects what has to travel with the request. Method,
// target and body are signed but not returned, so the caller must send exactly the ones passed in
// or the signature will not match.
Result<MeshRequestCredentials> NewMeshRequestCredentials(const unsea::SigningIdentity& identity,
                                                         const PeerSessionResponse& grant, std::string_view method,
                                                         std::string_view target, std::string_view body,
                                                         MeshTime timestamp, std::string_view nonce,
                                                         std::string_view requestID) {
  if (grant.initiatorNodeId != identity.NodeID()) {
    return Fail(Error("peer session belongs to a different initiator"));
  }
  MeshRequestAuth auth = QEL_TRY(NewMeshRequestAuth(grant.sessionId, grant.initiatorNodeId, grant.responderNodeId,
                                                    method, target, body, timestamp, nonce, requestID));
  std::string signature = QEL_TRY(SignMeshRequestAuth(identity, auth));
  MeshRequestCredentials c;
  c.sessionID = grant.sessionId;
  c.sessionToken = grant.sessionToken;
  // Read back from the signed statement, not from the arguments, so the header carries the very
  // millisecond value the signature covers.
  c.timestamp = auth.timestamp;
  c.nonce = auth.nonce;
  c.requestID = auth.requestId;
  c.signature = std::move(signature);
  return c;
}

// ---- decoders ----

Result<PeerChallengeRequest> DecodePeerChallengeRequest(std::string_view body) {
  // Filled locally, so a record left half decoded by a failure never reaches the caller.
  PeerChallengeRequest r;
  if (auto st = DecodePeerJSON(body, kMaxPeerChallengeRequestBytes, r); !st) {
    return Fail(WrapAs("decode peer challenge request", st.error()));
  }
  return r;
}

Result<PeerSessionRequest> DecodePeerSessionRequest(std::string_view body) {
  PeerSessionRequest r;
  if (auto st = DecodePeerJSON(body, kMaxPeerSessionRequestBytes, r); !st) {
    return Fail(WrapAs("decode peer session request", st.error()));
  }
  return r;
}

// ---- validators ----

Result<std::string> ValidatePeerChallengeRequest(const Context& ctx, const PeerChallengeRequest& request,
                                                 const PeerChallengeRequestValidationOptions& options) {
  // Checks that need only the record and the options come first. The advertisement check takes the
  // context and may resolve endpoints, so malformed, expired or misaddressed requests are turned
  // away before it.
  QEL_CHECK(ValidatePeerChallengeRequestStructure(request));
  PeerTimeSettings t = PeerTimeOptions(options.now, options.clockSkew, options.maxTTL, kDefaultPeerRequestMaxTTL);
  QEL_CHECK(ValidatePeerTimeWindow(request.issuedAt, request.expiresAt, t.now, t.clockSkew, t.maxTTL));
  // An empty localNodeID switches this test off.
  if (!options.localNodeID.empty() && options.localNodeID != request.responderNodeId) {
    return Fail(AuthFailure("peer challenge responder nodeId does not match this relay"));
  }
  const RelayAdvertisement& ad = request.advertisement;
  if (auto st = ValidateRelayAdvertisement(ctx, ad, AdvertisementOptionsAt(options.advertisementOptions, t.now)); !st) {
    return Fail(WrapAs("peer challenge advertisement", st.error()));
  }
  // The key used below belongs to the advertisement, so the advertisement must be the initiator's.
  // Without this, a relay could sign with its own key while naming another node as initiator.
  if (ad.nodeId != request.initiatorNodeId) {
    return Fail(AuthFailure("peer challenge initiator nodeId does not match its advertisement"));
  }
  if (!ad.capabilities.meshRouting) {
    return Fail(Error("peer challenge initiator does not advertise mesh routing capability"));
  }
  // Covers the payload part only, matching the cast in NewPeerChallengeRequest; both sides must
  // use the same domain and type.
  if (!unsea::VerifySignature(kPeerChallengeRequestDomain, static_cast<const PeerChallengeRequestPayload&>(request),
                              request.signature, ad.serverPub)) {
    return Fail(AuthFailure("peer challenge service signature is invalid"));
  }
  std::string selected = QEL_TRY(SelectPeerProtocol(request.supportedProtocols, options.supportedProtocols));
  // The offered list and the advertised list are separate claims by the initiator, and the chosen
  // protocol has to appear in both.
  if (!Contains(ad.capabilities.protocols, selected)) {
    return Fail(Error("peer challenge selected protocol is absent from the initiator advertisement"));
  }
  return selected;
}

Status ValidatePeerChallengeResponse(const Context& ctx, const PeerChallengeResponse& response,
                                     const PeerChallengeResponseValidationOptions& options) {
  QEL_CHECK(ValidatePeerChallengeResponseStructure(response));
  PeerTimeSettings t = PeerTimeOptions(options.now, options.clockSkew, options.maxTTL, kDefaultPeerChallengeMaxTTL);
  QEL_CHECK(ValidatePeerTimeWindow(response.issuedAt, response.expiresAt, t.now, t.clockSkew, t.maxTTL));
  const PeerChallengeRequest& req = options.request;
  // The request comes from the caller's options, so its form is checked too. The "original" in the
  // text tells this failure apart from one in the response.
  if (auto st = ValidatePeerChallengeRequestStructure(req); !st) {
    return Fail(WrapAs("original peer challenge request", st.error()));
  }
  // The echoed nonce ties the answer to this one request, not to an earlier one between the same
  // relays. A challenge may expire with the request but not after it.
  if (response.initiatorNodeId != req.initiatorNodeId || response.responderNodeId != req.responderNodeId ||
      response.initiatorNonce != req.initiatorNonce || req.expiresAt < response.expiresAt) {
    return Fail(Error("peer challenge response does not match its request bindings"));
  }
  const RelayAdvertisement& ad = options.responderAdvertisement;
  if (auto st = ValidateRelayAdvertisement(ctx, ad, AdvertisementOptionsAt(options.advertisementOptions, t.now)); !st) {
    return Fail(WrapAs("peer challenge responder advertisement", st.error()));
  }
  if (ad.nodeId != req.responderNodeId || !ad.capabilities.meshRouting) {
    return Fail(Error("peer challenge responder advertisement does not match the selected relay"));
  }
  // Repeats the responder's choice, with its advertised protocols as the local list. Those must
  // therefore be sorted and unique too, or this fails before the comparison.
  std::string selected = QEL_TRY(SelectPeerProtocol(req.supportedProtocols, ad.capabilities.protocols));
  if (selected != response.selectedProtocol) {
    return Fail(Error("peer challenge response selected an unexpected protocol"));
  }
  if (!unsea::VerifySignature(kPeerChallengeResponseDomain, static_cast<const PeerChallengeResponsePayload&>(response),
                              response.signature, ad.serverPub)) {
    return Fail(Error("peer challenge response signature is invalid"));
  }
  return Ok();
}

Status ValidatePeerSessionResponse(const Context& ctx, const PeerSessionResponse& response,
                                   const PeerSessionResponseValidationOptions& options) {
  QEL_CHECK(ValidatePeerSessionResponseStructure(response));
  PeerTimeSettings t = PeerTimeOptions(options.now, options.clockSkew, options.maxTTL, kDefaultPeerSessionMaxTTL);
  QEL_CHECK(ValidatePeerTimeWindow(response.issuedAt, response.expiresAt, t.now, t.clockSkew, t.maxTTL));
  const PeerSessionRequest& req = options.request;
  if (auto st = ValidatePeerSessionRequestStructure(req); !st) {
    return Fail(WrapAs("original peer session request", st.error()));
  }
  // Unlike a challenge response, the expiry is not held against the request's: a session may last
  // 15 minutes while the request that opened it lives two at most.
  if (response.initiatorNodeId != req.initiatorNodeId || response.responderNodeId != req.responderNodeId ||
      response.selectedProtocol != req.selectedProtocol) {
    return Fail(Error("peer session response does not match its request bindings"));
  }
  const RelayAdvertisement& ad = options.responderAdvertisement;
  if (auto st = ValidateRelayAdvertisement(ctx, ad, AdvertisementOptionsAt(options.advertisementOptions, t.now)); !st) {
    return Fail(WrapAs("peer session responder advertisement", st.error()));
  }
  // The protocol was settled in the challenge step, so it is only looked up in the advertisement
  // and not selected again.
  if (ad.nodeId != req.responderNodeId || !Contains(ad.capabilities.protocols, req.selectedProtocol)) {
    return Fail(Error("peer session responder advertisement does not match the session"));
  }
  if (!unsea::VerifySignature(kPeerSessionResponseDomain, static_cast<const PeerSessionResponsePayload&>(response),
                              response.signature, ad.serverPub)) {
    return Fail(Error("peer session response signature is invalid"));
  }
  return Ok();
}

}  // namespace qel::mesh
