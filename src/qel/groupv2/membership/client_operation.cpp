/*
 * Builds, checks, seals and opens client operations and their results, holding no state of its
 * own. The ingress validates an operation and seals it to the target's key; the target opens it,
 * and its response goes back sealed and signed; the ingress validates that result before opening
 * it. The request hash ties the two directions together. The open functions decrypt and decode but
 * check no signature or binding, so a caller must pair them with the validators.
 */
#include "qel/groupv2/membership/client_operation.hpp"

#include <array>
#include <utility>

#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/membership/device_session_proof.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Result;
using base::Status;

namespace {

struct RouteRule {
  std::string_view segment;  // the segment after the group id; empty for the group itself
  size_t segments;           // the whole route's segment count
  std::array<std::string_view, 2> methods;
};

// The routes below a group id that a client operation may run.
constexpr std::array<RouteRule, 14> kGroupRoutes = {{
    {"", 1, {"PUT", ""}},
    {"acks", 2, {"POST", ""}},
    {"joins", 2, {"POST", ""}},
    {"control", 2, {"POST", ""}},
    {"leave", 2, {"PUT", "POST"}},
    {"sync", 2, {"GET", ""}},
    {"state", 2, {"GET", ""}},
    {"health", 2, {"GET", ""}},
    {"members", 2, {"GET", ""}},
    {"messages", 2, {"GET", ""}},
    {"relay-lease", 2, {"GET", "PUT"}},
    {"key-packages", 2, {"GET", "POST"}},
    {"welcomes", 3, {"GET", ""}},
    {"welcomes", 4, {"POST", ""}},
}};

bool ValidJSON(std::string_view text) {
  base::JsonReader r(text);
  return r.SkipValue() && r.AtEnd();
}

bool HasControlByte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The decoded path of "/" + path, or nothing when it is not a request
// path this system routes.
std::optional<std::string> DecodedOperationPath(std::string_view path) {
  if (path.size() > kMaxClientOperationPathBytes || path.find('\\') != std::string_view::npos ||
      path.find('#') != std::string_view::npos || HasControlByte(path)) {
    return std::nullopt;
  }
  const std::string target = "/" + std::string(path);
  // The query is cut off before decoding, so an encoded question mark stays part of the path and
  // the query plays no part in choosing the route.
  std::optional<std::string> decoded = base::http::PathUnescape(std::string_view(target).substr(0, target.find('?')));
  // A percent sign left after one decoding (%252e becomes %2e) is refused, since a second decoding
  // would give another path. The ".." test runs on decoded text and so also catches %2e%2e; it
  // refuses a name such as a..b as well.
  if (!decoded || decoded->find('%') != std::string::npos || decoded->find("..") != std::string::npos) {
    return std::nullopt;
  }
  return decoded;
}

bool RouteAllows(const std::vector<std::string>& segs, std::string_view method) {
  const std::string_view second = segs.size() > 1 ? std::string_view(segs[1]) : std::string_view();
  for (const RouteRule& rule : kGroupRoutes) {
    // Comparing the count keeps a trailing slash out: for a group id G, "G/" splits into G and an
    // empty second segment, while the rule with the empty segment wants a count of 1.
    if (rule.segments != segs.size() || rule.segment != second) continue;
    if (rule.segments == 4 && segs[3] != "ack") continue;
    for (std::string_view m : rule.methods) {
      // The unused slot is skipped, or an empty method would match a rule that has one method.
      if (!m.empty() && m == method) return true;
    }
  }
  return false;
}

template <class T>
Result<T> OpenSealed(const unsea::EncryptedMessageWithMeta& encrypted, std::string_view privateKey) {
  std::string plaintext = QEL_TRY(unsea::DecryptMessageWithMeta(encrypted, privateKey));
  T out;
  QEL_CHECK(unsea::DecodeStrictJSON(plaintext, out));
  return out;
}

}  // namespace

Result<std::string> ClientOperationRequestHash(const ClientOperationPayload& payload) {
  return unsea::DomainHashHex(kClientOperationDomain, payload);
}

Result<std::vector<std::string>> ClientOperationRoute(const ClientOperationPayload& payload) {
  std::optional<std::string> decoded = DecodedOperationPath(payload.path);
  if (!decoded) return Fail(ErrClientOperationPath);
  std::vector<std::string> segs;
  // The decoded path begins with the slash put in front of it, so substr(1) is valid even for an
  // empty path. For a group id G, "G/sync?x=1" gives the segments G and sync.
  std::string_view rest = std::string_view(*decoded).substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    segs.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The one route without a group id, so it is settled before the first segment is taken for one.
  if (segs.size() == 2 && segs[0] == "device-credentials") {
    if (payload.method != "PUT" || !ValidateDeviceID(segs[1])) return Fail(ErrClientOperationUnsupported);
    return segs;
  }
  QEL_CHECK(mesh::dht::GroupRelaySetKey(segs[0]));
  if (!RouteAllows(segs, payload.method)) return Fail(ErrClientOperationUnsupported);
  if (payload.method == "GET" && !payload.body.empty()) return Fail(ErrClientOperationUnsupported);
  return segs;
}

Status ValidateClientOperation(mesh::MeshTime now, const ClientOperation& operation) {
  const ClientOperationPayload& p = operation.payload;
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  // The order matters: issuedAt is known to be non-negative and below expiresAt before the two are
  // subtracted, so the difference cannot overflow, and the body's size is bounded before it is
  // parsed. With now at 1,000,000 an issuedAt of 1,030,000 passes and 1,030,001 fails; from
  // 1,030,000 the latest expiresAt is 1,150,000.
  if (p.version != 1 || !ValidDeviceSessionChallengeID(p.requestId) || p.issuedAt < 0 ||
      p.issuedAt > nowMs + kClientOperationIssueSkewMs || nowMs >= p.expiresAt || p.issuedAt >= p.expiresAt ||
      p.expiresAt - p.issuedAt > kMaxClientOperationLifetimeMs || p.body.size() > kMaxClientOperationBodyBytes ||
      (!p.body.empty() && !ValidJSON(p.body))) {
    return Fail(ErrInvalidClientOperation);
  }
  QEL_CHECK(unsea::ValidateNodeID(p.target.nodeId, p.target.serverPub));
  if (!mesh::IsCanonicalPublicKey(p.ingressServerPub)) return Fail(ErrClientOperationIngress);
  QEL_CHECK(ClientOperationRoute(p));
  // Device id, credential hash and proof come together or not at all: a hash or proof without a
  // device id is refused, not ignored.
  if (!p.deviceId.empty()) {
    if (!ValidateDeviceID(p.deviceId) || !ValidateSHA256Hex(p.credentialHash) || operation.deviceProof.empty()) {
      return Fail(ErrClientOperationDeviceBinding);
    }
  } else if (!p.credentialHash.empty() || !operation.deviceProof.empty()) {
    return Fail(ErrClientOperationUnexpectedProof);
  }
  // The signature covers the payload but not deviceProof, which has to be made after the payload
  // because its challenge is the payload's hash.
  if (!unsea::VerifySignature(kClientOperationDomain, p, operation.signature, p.ownerPub)) {
    return Fail(ErrClientOperationSignature);
  }
  return base::Ok();
}

Result<SealedClientOperation> SealClientOperation(std::string_view replyServerPub, const ClientOperation& operation) {
  const ClientOperationPayload& p = operation.payload;
  if (replyServerPub != p.ingressServerPub) return Fail(ErrClientOperationIngressMismatch);
  SealedClientOperation sealed;
  sealed.requestHash = QEL_TRY(ClientOperationRequestHash(p));
  // The whole operation is sealed, signature and proof included, so the target can repeat the
  // checks for itself.
  const std::string json = QEL_TRY(base::EncodeJSON(operation));
  sealed.encrypted = QEL_TRY(unsea::EncryptMessageWithMeta(json, p.target.serverPub));
  sealed.targetNodeId = p.target.nodeId;
  sealed.targetServerPub = p.target.serverPub;
  sealed.replyServerPub = std::string(replyServerPub);
  sealed.expiresAt = p.expiresAt;
  return sealed;
}

Result<ClientOperation> OpenSealedClientOperation(const SealedClientOperation& sealed,
                                                  std::string_view targetPrivateKey) {
  return OpenSealed<ClientOperation>(sealed.encrypted, targetPrivateKey);
}

Result<ClientOperationResult> NewClientOperationResult(const unsea::SigningIdentity& target,
                                                       const SealedClientOperation& sealed,
                                                       const ClientOperationResponse& response) {
  ClientOperationResult result;
  result.payload.requestHash = sealed.requestHash;
  result.payload.targetNodeId = sealed.targetNodeId;
  result.payload.replyServerPub = sealed.replyServerPub;
  result.payload.expiresAt = sealed.expiresAt;
  const std::string json = QEL_TRY(base::EncodeJSON(response));
  result.payload.encrypted = QEL_TRY(unsea::EncryptMessageWithMeta(json, sealed.replyServerPub));
  // Signed last, because the signature covers the ciphertext as well as the echoed fields.
  result.signature = QEL_TRY(target.Sign(kClientOperationResultDomain, result.payload));
  return result;
}

Status ValidateClientOperationResult(const ClientOperationResult& result, const SealedClientOperation& sealed,
                                     mesh::MeshTime now) {
  const ClientOperationResultPayload& p = result.payload;
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  // The signature is checked against the target key in the sealed operation, not against anything
  // the result says about its signer. As it covers the ciphertext, a bad result can be refused
  // before it is decrypted.
  if (p.requestHash != sealed.requestHash || p.targetNodeId != sealed.targetNodeId ||
      p.replyServerPub != sealed.replyServerPub || p.expiresAt != sealed.expiresAt || nowMs >= p.expiresAt ||
      !unsea::VerifySignature(kClientOperationResultDomain, p, result.signature, sealed.targetServerPub)) {
    return Fail(ErrClientOperationResult);
  }
  return base::Ok();
}

Result<ClientOperationResponse> OpenClientOperationResult(const ClientOperationResult& result,
                                                          std::string_view ingressPrivateKey) {
  return OpenSealed<ClientOperationResponse>(result.payload.encrypted, ingressPrivateKey);
}

}  // namespace qel::groupv2
