/*
 * Turns the raw parts of a Group V2 call into decisions: whether a body may be decoded, whether
 * the caller holds the session a route asks for, and which HTTP answer a store error gets. The
 * body and caller checks yield either leave to go on or a finished problem Response that the
 * handler returns as it stands. The mappers are ordered lists in which the first matching row
 * wins, so named errors stand above the tests on storage failure and wording. Nothing is kept
 * between calls.
 */
#include "qel/groupv2/routes/group_v2_request.hpp"

#include <initializer_list>

#include "qel/base/http/json_writers.hpp"
#include "qel/base/log.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/text.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/mesh/dht/group_relay_lease.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/mesh_request.hpp"

namespace qel::groupv2 {

using base::Error;
using base::ErrorCode;
using base::http::ProblemReply;
using base::http::Request;
using base::http::Response;

namespace {

// Takes pointers so that a row can list the named error objects without copying them. An empty
// list matches nothing.
bool IsAny(const Error& err, std::initializer_list<const ErrorCode*> codes) {
  for (const ErrorCode* c : codes) {
    if (err.Is(*c)) return true;
  }
  return false;
}

// The store could not answer: the database layer failed or the request
// ended. Told by identity, never by the words of a text, so that a
// validation message that names a column is not taken for an outage.
bool StorageFailure(const Error& err) {
  return base::pg::IsDatabaseError(err) || err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded);
}

// Only the error text is lowered, so the words must be given in lower case. The match is on
// substrings: "Limit must be between 1 and 100" is found by "must" as well as by "between".
bool Mentions(const Error& err, std::initializer_list<std::string_view> words) {
  const std::string text = base::ToLowerASCII(err.Text());
  for (std::string_view w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

Response EmptyBody() { return ProblemReply(400, "invalid_group_request", "The Group V2 request body is empty."); }
Response BodyTooLarge() {
  return ProblemReply(413, "payload_too_large", "The Group V2 request exceeds the operation body limit.");
}

}  // namespace

void PrepareGroupV2Response(Response& w) { w.headers.Set("Cache-Control", "no-store"); }

std::optional<Response> CheckGroupV2Body(const Request& r, size_t limit) {
  if (auto st = mesh::RequireMeshForwardJSON(r); !st) {
    return ProblemReply(400, "invalid_content_type", st.error().Text());
  }
  // A request without a body declares no length above zero, so the
  // declared length can be judged first.
  const std::string declared(base::TrimSpace(r.headers.Get("Content-Length")));
  // With a limit of 20, a declared 21 is refused here whatever the body holds. A value that does
  // not parse decides nothing and leaves the verdict to the bytes actually read.
  if (auto n = base::ParseUint64(declared); n && *n > limit) return BodyTooLarge();
  // The server stopped reading at its own bound: more than this one takes.
  if (r.bodyTooLarge || r.body.size() > limit) return BodyTooLarge();
  // Emptiness is judged last: a body the server gave up on may arrive empty with bodyTooLarge set,
  // and that has to be answered 413, not 400.
  if (r.body.empty()) return EmptyBody();
  return std::nullopt;
}

Response GroupV2SchemaProblem() {
  return ProblemReply(400, "invalid_group_request",
                      "The Group V2 request must be strict JSON matching the operation schema.");
}

Response GroupV2ResponseTooLarge() {
  return ProblemReply(413, "group_response_too_large", "The Group V2 response exceeds its operation limit.");
}

Response WriteGroupV2Bytes(int status, std::string body) {
  Response w;
  w.status = status;
  PrepareGroupV2Response(w);
  w.headers.Set("Content-Type", base::http::kJSONContentType);
  w.body = std::move(body);
  return w;
}

// An empty allow leaves the Allow header out rather than sending it blank.
Response GroupV2MethodNotAllowed(std::string_view allow) {
  Response w = base::http::MethodNotAllowed();
  if (!allow.empty()) w.headers.Set("Allow", allow);
  return w;
}

// An identity alone is not enough: it must be the path owner's and come from a session. The three
// failures share one answer, and on success the pointer is never null.
CallerCheck RequireGroupV2UserSession(const Request& r, std::string_view ownerPub) {
  const auto* caller = base::http::IdentityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub || !caller->sessionBound) {
    return std::unexpected(
        ProblemReply(401, "user_session_required", "A bearer session bound to ownerPub is required."));
  }
  return caller;
}

// The header is trimmed before the comparison, so "  d1 " names device d1. The test for an empty
// header comes before the comparison, so a missing header cannot equal an empty deviceID.
std::expected<std::string, Response> RequireGroupV2DeviceSession(const Request& r, const base::http::Identity* caller) {
  const std::string device(base::TrimSpace(r.headers.Get("X-Qel-Device-Id")));
  if (caller == nullptr || !caller->deviceBound || device.empty() || device != caller->deviceID) {
    return std::unexpected(
        ProblemReply(401, "device_session_required", "A current device-bound bearer session is required."));
  }
  return device;
}

// The user check runs first, so a caller who fails both is told user_session_required. The device
// id itself is dropped; handlers read it from the returned identity.
CallerCheck RequireGroupV2BoundDevice(const Request& r, std::string_view ownerPub) {
  auto caller = RequireGroupV2UserSession(r, ownerPub);
  if (!caller) return caller;
  if (auto device = RequireGroupV2DeviceSession(r, *caller); !device) return std::unexpected(device.error());
  return caller;
}

// The order of rows decides for errors that wrap others. A stored-state error whose cause is
// ErrKeyPackageExpired matches the 410 row before the 503 row is reached, so moving a row can
// change answers.
Response WriteGroupV2ControlProblem(const Error& err) {
  if (err.Is(ErrRetainedResourceQuota)) {
    // The last argument goes out in the body as retryAfterMs, here 60000, one minute.
    return ProblemReply(429, "group_resource_quota", "Retained Group V2 material exceeds its storage quota.", 60000);
  }
  if (err.Is(ErrControlSequenceGap)) {
    return ProblemReply(409, "group_control_gap", "The group control sequence has a gap.");
  }
  if (err.Is(ErrLeaveClaimStale)) {
    return ProblemReply(409, "group_leave_stale", "The leave claim no longer matches the current group state.");
  }
  if (IsAny(err, {&ErrGroupNotFound, &ErrWelcomeNotFound, &ErrKeyPackageNotFound})) {
    return ProblemReply(404, "group_object_not_found", "The requested Group V2 object was not found.");
  }
  if (IsAny(err, {&ErrWelcomeExpired, &ErrKeyPackageExpired, &ErrKeyPackageReservationExpired, &ErrKeyPackageRevoked,
                  &ErrDeviceCredentialExpired})) {
    return ProblemReply(410, "group_object_expired", "The Group V2 object has expired.");
  }
  if (IsAny(err, {&ErrControlActorUnauthorized, &ErrDeviceCredentialRevoked, &ErrKeyPackageCredentialMismatch})) {
    return ProblemReply(403, "group_control_unauthorized",
                        "The authenticated identity is not authorized for this Group V2 operation.");
  }
  if (IsAny(err, {&ErrGroupExists, &ErrControlFork, &ErrControlProgressHalted, &ErrControlActionConflict,
                  &ErrMLSEpochAdvance, &ErrDeviceCredentialConflict, &ErrKeyPackageConflict, &ErrKeyPackageConsumed,
                  &ErrKeyPackageReserved, &ErrKeyPackageReservationRequired, &ErrWelcomeConflict,
                  &ErrJoinWelcomesMismatch})) {
    return ProblemReply(409, "group_state_conflict", "The Group V2 operation conflicts with durable state.");
  }
  // Only errors that no row above has named get this far, so expected refusals such as a conflict
  // or a missing group are not logged.
  base::Logf("group v2 control rejected: {}", err.Text());
  // The store could not answer, or what it holds failed its own checks:
  // temporarily unavailable, never a fault of the request.
  if (StorageFailure(err) || err.Is(ErrStoredGroupState) || err.Is(ErrHomeHeadDisappeared)) {
    return ProblemReply(503, "group_control_unavailable", "The Group V2 control store is temporarily unavailable.",
                        1000);
  }
  return ProblemReply(422, "invalid_group_control", "The Group V2 object failed signature or semantic validation.");
}

// Only the failures peculiar to publishing a route are named here. The rest go on to the control
// mapper, so a wrapped ErrGroupNotFound still becomes 404.
Response WriteGroupRoutePublicationProblem(const Error& err) {
  if (IsAny(err, {&ErrGroupRelayRouteConflict, &mesh::dht::ErrDHTRecordCAS})) {
    return ProblemReply(409, "group_route_conflict",
                        "The Group Home route conflicts with current durable routing state.");
  }
  if (err.Is(ErrGroupRouteReplicationUnavailable)) {
    return ProblemReply(503, "group_route_replication_unavailable",
                        "The Group Home route cannot currently be replicated.", 1000);
  }
  return WriteGroupV2ControlProblem(err);
}

// Unlike the publication mapper, this one does not hand over to the control mapper: what no row
// matches ends as 422.
Response WriteGroupRelayResolutionProblem(const Error& err) {
  if (IsAny(err, {&ErrGroupRelaySetNotFound, &ErrAuthorityNotFound})) {
    return ProblemReply(404, "group_unavailable", "No authoritative Group Home route is available.");
  }
  if (err.Is(mesh::dht::ErrGroupRelayLeaseInactive)) {
    return ProblemReply(410, "group_relay_set_expired",
                        "The current Group Home route has no active owner-authorized lease.");
  }
  if (IsAny(err, {&ErrGroupRelaySetConflict, &ErrGroupRelaySetChanged})) {
    return ProblemReply(503, "group_route_unavailable",
                        "The Group Home route has no single authoritative current value.", 1000);
  }
  if (err.Is(ErrAuthorityClosed)) return ProblemReply(404, "group_unavailable", "The Group V2 authority is closed.");
  // A failed read is known here by the text added when it was wrapped: "resolve group relay set
  // through DHT" is lowered and matches "through dht", which gives 503 instead of the 422 below.
  if (IsAny(err, {&base::ErrCanceled, &base::ErrDeadlineExceeded}) ||
      Mentions(err, {"through dht", "cache verified"})) {
    return ProblemReply(503, "group_route_unavailable", "The Group Home route could not be resolved.", 1000);
  }
  return ProblemReply(422, "invalid_group_relay_set",
                      "The supplied Group relay set failed authority or semantic validation.");
}

Response WriteGroupInboxLifecycleProblem(const Error& err) {
  if (err.Is(ErrGroupInboxAckBindingConflict)) {
    return ProblemReply(409, "group_delivery_ack_conflict",
                        "A Group delivery ACK does not match this device's durable binding.");
  }
  if (err.Is(ErrGroupInboxFeedbackWindowEnded)) {
    return ProblemReply(410, "group_object_expired", "The Group delivery terminal feedback window has ended.");
  }
  if (err.Is(ErrGroupInboxLifecycleInconsistent)) {
    return ProblemReply(503, "group_inbox_unavailable", "The Group Inbox lifecycle state is inconsistent.", 1000);
  }
  // The storage test must come before the words: a database error wrapped as "invalid ack batch"
  // contains "invalid" and would otherwise be blamed on the client. An unknown text such as
  // "connection reset" falls to 503.
  if (!StorageFailure(err) && Mentions(err, {"must", "invalid", "contains", "between"})) {
    return ProblemReply(400, "invalid_group_inbox_request", "The Group Inbox request is invalid.");
  }
  return ProblemReply(503, "group_inbox_unavailable", "The Group Inbox operation is temporarily unavailable.", 1000);
}

}  // namespace qel::groupv2
