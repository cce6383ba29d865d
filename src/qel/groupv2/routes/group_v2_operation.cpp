/*
 * Carries client operations between relays, from the sending and the receiving end. The sending
 * side reserves what a write may leave behind against the client's address, posts the operation
 * directly to the target and falls back to multi-hop transit, with the same sealed operation on
 * both paths. The receiving side checks target, bindings, caller and route before it claims the
 * request hash, and only then calls the inner route. That order matters: a refusal before the
 * claim leaves the hash free for another try, while a failure after it leaves the hash claimed.
 */
#include "qel/groupv2/routes/group_v2_operation.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/diagnostics.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/log.hpp"
#include "qel/base/url.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/caller_share.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/forwarded_share_store.hpp"
#include "qel/groupv2/ingress/group_transit.hpp"
#include "qel/groupv2/membership/device_session_proof.hpp"
#include "qel/groupv2/membership/join_retention_store.hpp"
#include "qel/groupv2/membership/key_package_store.hpp"
#include "qel/groupv2/membership/welcome_store.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "qel/mesh/relay_identity_client.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::http::Identity;
using base::http::Request;
using base::http::Response;
using mesh::MeshTime;
using mesh::transport::ForwardClassification;
using mesh::transport::ForwardError;
using namespace std::chrono_literals;

namespace {

// Stands in when the runtime's own hop setting is below 1; the transit cap still applies on top of
// it.
constexpr int64_t kDefaultMeshMaxHops = 32;
// Bounds the identity fetch from the target, so that an unresponsive one gives way to multi-hop
// transit.
constexpr auto kOperationIdentityTimeout = 5s;

// The inner request as the route switch would get it from the owner
// itself; the identity stands for client verification.
Request InnerOperationRequest(const Context& ctx, const ClientOperationPayload& p, const Identity& caller) {
  Request r;
  r.method = p.method;
  const std::string prefix = "/api/pub/" + base::EscapePathSegment(p.ownerPub) + "/groups/v2/";
  r.target = prefix + p.path;
  // The path may carry a query. With "g1/control?after=5", rawPath ends in "g1/control" and
  // rawQuery is "after=5"; without a '?', find gives npos, substr takes the whole path and
  // rawQuery stays empty.
  const size_t query = p.path.find('?');
  r.rawPath = prefix + p.path.substr(0, query);
  if (query != std::string::npos) r.rawQuery = p.path.substr(query + 1);
  // A path that cannot be unescaped is kept in its raw form instead of failing the request here.
  r.path = base::http::PathUnescape(r.rawPath).value_or(r.rawPath);
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("X-Qel-Device-Id", p.deviceId);
  if (!p.body.empty()) r.headers.Set("Content-Length", std::to_string(p.body.size()));
  r.body = p.body;
  // The identity travels in the context, not in a header, so the inner route reads it where it
  // finds that of a directly verified client.
  r.ctx = ctx.WithValue(base::http::kIdentityContextKey, caller);
  return r;
}

Result<ClientOperationResult> DecodeOperationResult(std::string_view body) {
  ClientOperationResult result;
  QEL_CHECK(unsea::DecodeStrictJSON(body, result), "decode Group operation result");
  return result;
}

// The caller identity of the inner request: the owner's session, bound to
// the device when the device proves itself over this request hash.
Result<Identity> OperationCaller(const Context& ctx, const GroupV2Runtime& rt, const ClientOperation& op,
                                 std::string_view requestHash, MeshTime now) {
  const ClientOperationPayload& p = op.payload;
  Identity caller{p.ownerPub, true, false, "", ""};
  // An operation that names no device runs with the owner's user session alone: deviceBound stays
  // false and no proof is looked at.
  if (p.deviceId.empty()) return caller;
  if (!rt.credentialStore()) return Fail(ErrGroupOperationCredentialsUnavailable);
  auto current = rt.credentialStore()->GetCurrent(ctx, p.ownerPub, p.deviceId, now);
  // The signed payload pins one credential record. If the device's record has changed since the
  // client signed, the hashes differ and the operation is refused, even if the older credential
  // signed it correctly.
  if (!current || current->recordHash != p.credentialHash) return Fail(ErrGroupOperationCredentialNotCurrent);
  // The proof payload is rebuilt from values this relay holds or has computed, so the device's
  // signature must cover exactly this owner, device, credential record and request hash. A proof
  // made for another request does not fit.
  const DeviceSessionProofPayload proof{1,
                                        p.ownerPub,
                                        p.deviceId,
                                        current->recordHash,
                                        std::string(requestHash),
                                        DeviceSessionChallengeCodeHash(requestHash)};
  QEL_CHECK(ValidateDeviceSessionProof(proof, op.deviceProof, current->record.deviceSigningPub));
  caller.deviceBound = true;
  caller.deviceID = p.deviceId;
  caller.credentialHash = current->recordHash;
  return caller;
}

// What a forwarded operation would leave held at its Home for the client's
// address, as the Home counts it: a group created (for the creation window),
// a key package, the Welcomes of a join, a control record it parks.
struct ForwardedWrite {
  // The kind is passed along with the holds to both Reserve and Release, so the two calls must use
  // the same one.
  ForwardedShareKind kind = ForwardedShareKind::kCreation;
  // The largest number of holds, then their largest total size in bytes.
  ForwardedShareLimit limit;
  // Each hold is a key, a size in bytes and the time in Unix milliseconds at which it ends by
  // itself.
  std::vector<ForwardedShareHold> holds;
  // Whether the Home's answer says it holds them now.
  std::function<bool(const ClientOperationResponse&)> taken;
};

struct groupOperationProblemV1 {
  std::string code;
  std::string message;
  int64_t retryAfterMs = 0;
};
QEL_JSON(groupOperationProblemV1, code, message, (retryAfterMs, OmitEmpty))

// A body that does not decode holds nothing: the Home refuses it as well.
std::optional<ForwardedWrite> ForwardedWriteOf(const ClientOperationPayload& p, int64_t nowMs) {
  // The method and the route segments decide the case. Anything that matches none of them, reads
  // included, gives nullopt and is forwarded without a reservation.
  auto route = ClientOperationRoute(p);
  if (!route) return std::nullopt;
  const std::vector<std::string>& s = *route;
  ForwardedWrite w;
  if (p.method == "PUT" && s.size() == 1) {
    w.kind = ForwardedShareKind::kCreation;
    w.limit = {kMaxGroupCreationsPerAddressPerWindow, 0};
    // A creation counts by number, not by size, so its hold has 0 bytes. It is keyed by the
    // group's path segment and ends one creation window from now.
    w.holds = {{s[0], 0, nowMs + kGroupCreationWindowMs}};
    // Only 201 means that a group was created; any other authentic answer lets the hold be given
    // back.
    w.taken = [](const ClientOperationResponse& r) { return r.status == 201; };
    return w;
  }
  if (p.method != "POST" || s.size() != 2) return std::nullopt;
  if (s[1] == "key-packages") {
    groupKeyPackagePublishRequestV1 req;
    if (!unsea::DecodeStrictJSON(p.body, req)) return std::nullopt;
    const auto size = base::EncodeJSON(req.keyPackage);
    w.kind = ForwardedShareKind::kKeyPackage;
    w.limit = {kKeyPackageAddressRowsShare, kKeyPackageAddressStoredBytesShare};
    // The size is that of the key package encoded again as JSON, without the rest of the request
    // body. If the encoding fails, it counts as 0 bytes and still takes one row.
    w.holds = {{req.keyPackage.keyPackageRef, size ? static_cast<int64_t>(size->size()) : 0, req.keyPackage.expiresAt}};
    w.taken = [](const ClientOperationResponse& r) { return r.status == 200 || r.status == 201; };
    return w;
  }
  if (s[1] == "joins") {
    groupMembershipJoinRequestV1 req;
    // A join without Welcomes leaves nothing to be fetched later, so it needs no reservation.
    if (!unsea::DecodeStrictJSON(p.body, req) || req.welcomes.empty()) return std::nullopt;
    w.kind = ForwardedShareKind::kWelcome;
    w.limit = {kWelcomeAddressRowsShare, kWelcomeAddressBytesShare};
    // Each Welcome is a hold of its own with its own expiry: a join with three of them takes three
    // rows and the sum of their sizes.
    for (const auto& welcome : req.welcomes) {
      const GroupWelcomeEnvelope& e = welcome.envelope;
      w.holds.push_back({e.keyPackageRef, static_cast<int64_t>(e.welcome.size()), e.expiresAt});
    }
    w.taken = [](const ClientOperationResponse& r) { return r.status == 200; };
    return w;
  }
  if (s[1] == "control") {
    // Parked records only: the Home answers them as a sequence gap.
    w.kind = ForwardedShareKind::kParkedControl;
    w.limit = {kPendingControlAddressRowsShare, kPendingControlAddressBytesShare};
    // Keyed by the hash of the whole body, so the same record sent twice yields the same key.
    w.holds = {{base::Sha256Hex(p.body), static_cast<int64_t>(p.body.size()), nowMs + kParkedControlRetentionMs}};
    w.taken = [](const ClientOperationResponse& r) {
      groupOperationProblemV1 problem;
      // Status 409 alone is not enough, since other conflicts may use it too; the problem code
      // must name the gap. Any other answer, success included, counts as not parked.
      return r.status == 409 && unsea::DecodeStrictJSON(r.body, problem) && problem.code == "group_control_gap";
    };
    return w;
  }
  return std::nullopt;
}

void EmitOperationFailed(const ClientOperation& op, const SealedClientOperation& sealed, std::string_view stage,
                         std::chrono::steady_clock::duration elapsed, const Error& err) {
  if (!base::DiagnosticsEnabled()) return;
  const base::DiagnosticFields described = base::DiagnosticErrorFields(err);
  base::DiagnosticFields f;
  f["requestId"] = op.payload.requestId;
  f["targetNodeId"] = sealed.targetNodeId;
  f["stage"] = stage;
  f["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Only these fields of the error description are copied, and only where present, so the error's
  // message text stays out of the event.
  for (const char* key : {"errorType", "deadlineExceeded", "canceled"}) {
    if (const auto* v = described.if_contains(key)) f[key] = *v;
  }
  if (const auto* fe = err.As<ForwardError>()) {
    f["classification"] = mesh::transport::ForwardClassificationToWire(fe->classification);
    f["httpStatus"] = fe->httpStatus;
  }
  base::Diagnostic("group_operation_failed", f);
}

}  // namespace

// Runs after the inner route, so an answer above the limit fails an operation that may already
// have written. Its claim stays without a result, and a repetition gets
// ErrGroupOperationAlreadyRun. A body of exactly the limit passes.
Result<ClientOperationResponse> CaptureGroupOperationResponse(const Response& inner) {
  if (inner.body.size() > kGroupOperationCaptureLimit) return Fail(ErrGroupOperationResponseTooLarge);
  // Status 0 means that the inner route set none, which counts as 200.
  return ClientOperationResponse{inner.status == 0 ? 200 : inner.status, inner.body};
}

Result<ClientOperationResult> ExecuteGroupV2Operation(const GroupV2Routes& routes, const Context& ctx,
                                                      const SealedClientOperation& sealed) {
  GroupV2Runtime* rt = routes.options().runtime;
  const MeshTime now = routes.Now();
  // These checks need only the outer envelope and come before any decryption. The expiry is
  // exclusive: an operation whose expiresAt equals the current millisecond is refused.
  if (!rt || !routes.Enabled(config::FlagGroupV2Enabled) || !rt->meshRuntime() ||
      sealed.targetNodeId != rt->LocalNodeID() || sealed.targetServerPub != rt->LocalServerPub() ||
      mesh::UnixMilli(now) >= sealed.expiresAt) {
    return Fail(ErrGroupOperationTargetUnavailable);
  }
  const ClientOperation op = QEL_TRY(OpenSealedClientOperation(sealed, rt->servicePrivateKey()));
  QEL_CHECK(ValidateClientOperation(now, op));
  const ClientOperationPayload& p = op.payload;
  // Computed from the opened payload, not taken from the envelope, because the device proof and
  // the run-once claim both rest on it.
  const std::string requestHash = QEL_TRY(ClientOperationRequestHash(p));
  // The outer fields were used above before anything signed was seen. Here each must equal its
  // counterpart in the payload, so an envelope with a changed expiry, target or reply relay is
  // refused.
  if (requestHash != sealed.requestHash || p.expiresAt != sealed.expiresAt || p.target.nodeId != sealed.targetNodeId ||
      p.target.serverPub != sealed.targetServerPub || p.ingressServerPub != sealed.replyServerPub) {
    return Fail(ErrGroupOperationBindingMismatch);
  }
  // Caller and route are settled before the claim, so a stale credential or a bad path does not
  // use up the request hash.
  const Identity caller = QEL_TRY(OperationCaller(ctx, *rt, op, requestHash, now));
  const std::vector<std::string> segments = QEL_TRY(ClientOperationRoute(p));
  // The relay the answer is sealed for is the one that acts for its user
  // (the peer route and transit each hold it to the relay that handed the
  // operation over): the budgets count it, not the address of the last hop.
  // Run here for a client of this relay, the client's own address counts.
  Context innerCtx = ctx;
  if (sealed.replyServerPub != rt->LocalServerPub()) {
    innerCtx = WithForwardingRelay(ctx, QEL_TRY(unsea::NodeIDFromServerPub(sealed.replyServerPub)));
  }
  Request inner = InnerOperationRequest(innerCtx, p, caller);

  // At most one run per request hash: a repetition gets the stored result,
  // which is byte for byte the first answer.
  const auto claim = QEL_TRY(rt->operationResults()->ClaimRun(ctx, requestHash, sealed.expiresAt));
  if (!claim.claimed) {
    // Not claimed and nothing stored: the first run is still going, or it ended without keeping
    // its answer.
    if (!claim.stored) return Fail(ErrGroupOperationAlreadyRun);
    return DecodeOperationResult(*claim.stored);
  }
  // From here on the claim stays: the inner route may have written.
  const Response w = routes.HandleGroupV2PubRoute(inner, p.ownerPub, segments);
  const ClientOperationResponse response = QEL_TRY(CaptureGroupOperationResponse(w));
  ClientOperationResult result = QEL_TRY(NewClientOperationResult(rt->identity(), sealed, response));
  const std::string encoded = QEL_TRY(base::EncodeJSON(result));
  // The operation ran; its answer goes out even when it cannot be kept for
  // a repetition (which is then refused, not run again).
  if (auto st = rt->operationResults()->Finish(ctx.Detached(), requestHash, encoded); !st) {
    base::Logf("group operation result not stored: {}", st.error().Text());
  }
  return result;
}

Result<GroupTransitEnvelope> GroupV2OperationTransit(const GroupV2Routes& routes, MeshTime now,
                                                     const SealedClientOperation& sealed) {
  GroupV2Runtime* rt = routes.options().runtime;
  if (!rt) return Fail(ErrGroupOperationRouteUnavailable);
  // A setting of 0 or less becomes 32; the result is then cut to kMaxGroupTransitHops if it is
  // larger.
  int64_t hops = rt->meshMaxHops() < 1 ? kDefaultMeshMaxHops : rt->meshMaxHops();
  hops = std::min<int64_t>(hops, kMaxGroupTransitHops);
  GroupTransitPayload payload;
  payload.clientOperation = sealed;
  // The envelope expires together with the sealed operation, so no hop carries it beyond the time
  // at which the target would refuse it.
  const GroupTransitEnvelope envelope = QEL_TRY(NewGroupTransitEnvelope(
      rt->identity(), sealed.targetNodeId, sealed.targetServerPub, GroupTransitKind::kClientOperation,
      std::move(payload), hops, now, mesh::FromUnixMilli(sealed.expiresAt)));
  return AdvanceGroupTransitEnvelope(rt->LocalNodeID(), envelope);
}

// Also the fallback after a direct post that may have reached the target. The sealed operation and
// its request hash are unchanged, so the target's claim keeps it from running twice.
Result<ClientOperationResult> ForwardGroupV2OperationMultihop(const GroupV2Routes& routes, const Context& ctx,
                                                              MeshTime now, const SealedClientOperation& sealed) {
  GroupV2Runtime* rt = routes.options().runtime;
  if (!rt || !rt->groupTransit()) return Fail(ErrGroupOperationRouteUnavailable);
  const GroupTransitEnvelope envelope = QEL_TRY(GroupV2OperationTransit(routes, now, sealed));
  const auto answer = QEL_TRY(rt->groupTransit()->Forward(ctx, envelope));
  return DecodeOperationResult(answer.body);
}

namespace {

Result<ClientOperationResult> ForwardGroupV2OperationOnce(const GroupV2Routes& routes, const Context& ctx, MeshTime now,
                                                          const ClientOperation& operation,
                                                          const SealedClientOperation& sealed);

}  // namespace

Result<ClientOperationResult> ForwardGroupV2Operation(const GroupV2Routes& routes, const Context& ctx, MeshTime now,
                                                      const ClientOperation& operation,
                                                      const SealedClientOperation& sealed) {
  // The client's address holds what it leaves at the Home to an address
  // share before the Home counts it against this relay's larger one.
  GroupV2Runtime* runtime = routes.options().runtime;
  // Without a known address, or without a share store, the operation is forwarded with nothing
  // reserved.
  const std::string address = CallerShareOf(ctx).key;
  std::optional<ForwardedWrite> write;
  std::vector<std::string> reserved;
  if (runtime && runtime->forwardedShares() && !address.empty()) {
    write = ForwardedWriteOf(operation.payload, mesh::UnixMilli(now));
  }
  if (write) {
    // A refused reservation returns here, before anything is sent.
    reserved = QEL_TRY(runtime->forwardedShares()->Reserve(ctx, address, sealed.targetNodeId, write->kind, write->holds,
                                                           write->limit, mesh::UnixMilli(now)));
  }
  auto result = ForwardGroupV2OperationOnce(routes, ctx, now, operation, sealed);
  // Given back only on the Home's own word that it holds none of it; a
  // forward that failed keeps them held until they end.
  if (write && !reserved.empty() && result) {
    auto response = OpenClientOperationResult(*result, runtime->servicePrivateKey());
    // The answer must open, be authentic for this sealed operation and say that nothing was taken.
    // A join answered with 409 gives its holds back, one answered with 200 keeps them. Only the
    // keys that Reserve returned are released.
    if (response && ValidateClientOperationResult(*result, sealed, now) && !write->taken(*response)) {
      if (auto st =
              runtime->forwardedShares()->Release(ctx.Detached(), address, sealed.targetNodeId, write->kind, reserved);
          !st) {
        base::Logf("group forwarded share not given back: {}", st.error().Text());
      }
    }
  }
  return result;
}

namespace {

Result<ClientOperationResult> ForwardGroupV2OperationOnce(const GroupV2Routes& routes, const Context& ctx, MeshTime now,
                                                          const ClientOperation& operation,
                                                          const SealedClientOperation& sealed) {
  const auto started = std::chrono::steady_clock::now();
  // Tracks the step in progress. The lambda below captures it by reference and moves it on, so
  // whichever return ends the attempt, the diagnostic names the step that failed.
  std::string_view stage = "catalog";
  auto forwarded = [&]() -> Result<ClientOperationResult> {
    GroupV2Runtime* rt = routes.options().runtime;
    if (!rt || !rt->directClient()) return Fail(ErrGroupOperationRouteUnavailable);
    const mesh::dht::RelayLocation& target = operation.payload.target;
    std::optional<mesh::RelayAdvertisement> ad;
    if (const auto& catalog = rt->catalog()) {
      // A catalog error ends the attempt, while a mere miss goes on to ask the target itself.
      auto found = QEL_TRY(catalog->GetValid(ctx, sealed.targetNodeId, now));
      if (found) ad = std::move(found->advertisement);
    }
    if (!ad) {
      stage = "identity";
      const mesh::RelayIdentityClient identity(rt->endpointPolicy(), kOperationIdentityTimeout);
      auto fetched = identity.Fetch(ctx, target.baseUrl, target.nodeId, target.serverPub);
      if (!fetched) {
        // A target that cannot be reached from here may still be reachable through other relays.
        stage = "multihop";
        return ForwardGroupV2OperationMultihop(routes, ctx, now, sealed);
      }
      if (const auto& catalog = rt->catalog()) {
        mesh::AdvertisementValidationOptions v;
        v.now = now;
        v.endpointPolicy = rt->endpointPolicy();
        QEL_TRY(catalog->UpsertAdvertisement(ctx, *fetched, "group-operation", v, now));
      }
      ad = std::move(*fetched);
    }
    stage = "target_binding";
    // Checked for catalog and freshly fetched advertisements alike: the key must be the one the
    // client signed for, and either of the two group roles is enough.
    if (ad->serverPub != target.serverPub || !(ad->capabilities.groupHome || ad->capabilities.groupInbox)) {
      return Fail(ErrGroupOperationTargetRole);
    }
    stage = "transit_envelope";
    const GroupTransitEnvelope envelope = QEL_TRY(GroupV2OperationTransit(routes, now, sealed));
    const std::string body = QEL_TRY(base::EncodeJSON(envelope));
    stage = "direct_forward";
    auto posted = rt->directClient()->AuthenticatedJSON(ctx, "POST", kGroupTransitPath,
                                                        kGroupTransitOperationAnswerLimit, {*ad, ""}, body);
    if (posted.err) {
      const ForwardError* fe = posted.err->As<ForwardError>();
      // Only a retryable forward error, with the caller still waiting, moves on to multi-hop
      // transit. Other errors are returned as they are, since another path would not change them
      // or nobody is left to take the answer.
      if (!ctx.Done() && fe != nullptr && fe->classification == ForwardClassification::kRetryable) {
        stage = "multihop";
        return ForwardGroupV2OperationMultihop(routes, ctx, now, sealed);
      }
      return Fail(std::move(*posted.err));
    }
    stage = "response_decode";
    return DecodeOperationResult(posted.result.body);
  }();
  // The one place where failures are reported; the lambda gathers its early returns here, those of
  // the multi-hop fallback included.
  if (!forwarded) {
    EmitOperationFailed(operation, sealed, stage, std::chrono::steady_clock::now() - started, forwarded.error());
  }
  return forwarded;
}

}  // namespace

}  // namespace qel::groupv2
