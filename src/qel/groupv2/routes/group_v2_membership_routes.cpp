// The membership routes at a group's Home: the atomic join with its
// Welcomes, key package publication and listing, the Welcome read and
// acknowledgement, and leave requests with their claims.

#include <set>
#include <utility>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/text.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_projection.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"

namespace qel::groupv2 {

using base::Error;
using base::http::problemReply;
using base::http::Request;
using base::http::Response;
using mesh::MeshTime;
using namespace std::chrono_literals;

namespace {

constexpr size_t kJoinLimit = 8 * kMiB;
constexpr size_t kKeyPackageLimit = 256 * kKiB;
constexpr size_t kWelcomeAckLimit = 32 * kKiB;
constexpr size_t kLeaveLimit = 8 * kKiB;
constexpr size_t kLeaveAnswerLimit = 1 * kKiB;
constexpr size_t kClaimLimit = 4 * kKiB;
constexpr size_t kClaimAnswerLimit = 8 * kKiB;
constexpr size_t kMaxJoinWelcomes = 8;
constexpr int kKeyPackageListLimit = 10;
constexpr auto kJoinReservation = 5min;

Response invalidJoin(std::string_view message) { return problemReply(400, "invalid_group_join", message); }

}  // namespace

Response GroupV2Routes::handleGroupV2Join(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  if (r.method != "POST") return groupV2MethodNotAllowed("POST");
  if (auto caller = requireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  if (!o_.runtime || !enabled(config::FlagGroupV2Enabled) || !o_.runtime->memberships() || !o_.runtime->keyPackages()) {
    return problemReply(404, "group_unavailable", "Group V2 membership writes are disabled on this relay.");
  }
  groupMembershipJoinRequestV1 req;
  if (auto problem = decodeGroupV2Request(r, kJoinLimit, req)) return std::move(*problem);
  if (req.version != 1 || req.welcomes.empty() || req.welcomes.size() > kMaxJoinWelcomes) {
    return invalidJoin("A join must contain 1-8 Welcome envelopes.");
  }
  auto control = controlSubmission(req.control, ownerPub, groupId);
  if (!control) return invalidJoin(control.error());
  if (control->Record.action != "member_add" && control->Record.action != "device_add") {
    return invalidJoin("The joins endpoint only accepts member_add or device_add controls.");
  }
  MembershipJoinSubmission join;
  join.Control = std::move(*control);
  for (const auto& w : req.welcomes) {
    std::string reservation(base::TrimSpace(w.reservationId));
    if (reservation.empty()) reservation = "join:" + w.envelope.keyPackageRef;
    join.Welcomes.push_back({w.envelope, std::move(reservation)});
  }
  // Only a member who may make this change reserves anyone's key packages:
  // a reservation holds a package for minutes.
  if (const auto& controls = o_.runtime->controls()) {
    auto self = controls->GetMemberProjection(r.ctx, groupId, ownerPub);
    if (!self && base::pg::IsDatabaseError(self.error())) return writeGroupV2ControlProblem(self.error());
    if (!self || !self->Active || !controlActionAuthorized(GroupRoleToWire(self->Role), join.Control.Record)) {
      return problemReply(403, "group_control_unauthorized",
                          "The authenticated identity is not authorized for this Group V2 operation.");
    }
  }
  const MeshTime at = now();
  // Reserve every key package first; a Welcome already stored by an
  // earlier attempt of the same join counts as done. Reservations of a
  // failed join are left to expire.
  for (const auto& w : join.Welcomes) {
    const auto& env = w.Envelope;
    auto reserved =
        o_.runtime->keyPackages()->Reserve(r.ctx, env.recipientPub, env.recipientDeviceId, env.keyPackageRef, ownerPub,
                                           w.ReservationID, at, kJoinReservation);
    if (reserved) continue;
    if (reserved.error().Is(ErrKeyPackageConsumed)) {
      auto stored = o_.runtime->welcomeStore()->GetForRecipient(r.ctx, env.recipientPub, env.recipientDeviceId,
                                                                env.keyPackageRef, at);
      if (stored && stored->MatchesEnvelopeIdentity(env)) continue;
    }
    return writeGroupV2ControlProblem(reserved.error());
  }
  auto applied = o_.runtime->memberships()->ApplyJoin(r.ctx, join, at);
  if (!applied) return writeGroupV2ControlProblem(applied.error());
  groupMembershipJoinResultV1 body;
  body.control.disposition = std::string(ControlApplyDispositionToWire(applied->Control.Disposition));
  body.control.recordHash = applied->Control.RecordHash;
  body.control.groupSeq = applied->Control.GroupSeq;
  body.control.head = homeHeadResponse(applied->Control.Head);
  for (auto d : applied->WelcomeDispositions) body.welcomeDispositions.emplace_back(WelcomeWriteDispositionToWire(d));
  return writeBoundedGroupV2JSON(200, body, kJoinLimit);
}

Response GroupV2Routes::handleGroupV2KeyPackages(Request& r, std::string_view ownerPub,
                                                 std::string_view groupId) const {
  auto caller = requireGroupV2UserSession(r, ownerPub);
  if (!caller) return std::move(caller.error());
  if (!o_.runtime || !enabled(config::FlagGroupV2Enabled) || !o_.runtime->keyPackages()) {
    return problemReply(404, "group_unavailable", "Group V2 KeyPackages are disabled on this relay.");
  }
  const MeshTime at = now();
  if (r.method == "GET") {
    const auto params = r.QueryParams();
    std::set<std::string> names;
    for (const auto& [name, value] : params) names.insert(name);
    const std::string target(base::TrimSpace(r.QueryValue("targetPub")));
    const std::string device(base::TrimSpace(r.QueryValue("deviceId")));
    if (params.size() != 2 || names != std::set<std::string>{"targetPub", "deviceId"} || target.empty() ||
        device.empty()) {
      return problemReply(400, "invalid_key_package_query", "Exactly one targetPub and deviceId are required.");
    }
    if (target != ownerPub) {
      auto manages = o_.runtime->controls()->CanManageMembers(r.ctx, groupId, ownerPub);
      if (!manages || !*manages) {
        return problemReply(403, "group_control_unauthorized", "The caller cannot query KeyPackages for this group.");
      }
    }
    auto listed = o_.runtime->keyPackages()->ListAvailable(r.ctx, target, device, at, kKeyPackageListLimit);
    if (!listed) return writeGroupV2ControlProblem(listed.error());
    groupKeyPackageListResultV1 body;
    body.targetPub = target;
    body.deviceId = device;
    body.keyPackages = std::move(*listed);
    return writeBoundedGroupV2JSON(200, body, 8 * kMiB);
  }
  if (r.method != "POST") return groupV2MethodNotAllowed("GET, POST");
  auto device = requireGroupV2DeviceSession(r, *caller);
  if (!device) return std::move(device.error());
  groupKeyPackagePublishRequestV1 req;
  if (auto problem = decodeGroupV2Request(r, kKeyPackageLimit, req)) return std::move(*problem);
  if (req.version != 1 || req.credential.ownerPub != ownerPub || req.keyPackage.ownerPub != ownerPub ||
      req.credential.deviceId != *device || req.keyPackage.deviceId != *device) {
    return problemReply(400, "key_package_binding_invalid",
                        "The credential and KeyPackage must match the authenticated owner device.");
  }
  auto hash = DeviceCredentialRecordHash(req.credential);
  if (!hash || *hash != (*caller)->credentialHash || *hash != req.keyPackage.deviceCredentialHash) {
    return problemReply(401, "device_session_required", "The KeyPackage must bind the current device credential.");
  }
  if (auto st = o_.runtime->credentialStore()->Put(r.ctx, req.credential, at); !st) {
    return writeGroupV2ControlProblem(st.error());
  }
  auto stored = o_.runtime->keyPackages()->Put(r.ctx, req.keyPackage, at);
  if (!stored) return writeGroupV2ControlProblem(stored.error());
  groupKeyPackagePublishResultV1 body;
  body.disposition = std::string(KeyPackageWriteDispositionToWire(*stored));
  body.keyPackageRef = req.keyPackage.keyPackageRef;
  body.keyPackageHash = req.keyPackage.keyPackageHash;
  body.deviceCredentialHash = *hash;
  return writeBoundedGroupV2JSON(*stored == KeyPackageWriteDisposition::kInserted ? 201 : 200, body, kKeyPackageLimit);
}

Response GroupV2Routes::handleGroupV2Welcome(Request& r, std::string_view ownerPub, std::string_view groupId,
                                             bool acknowledge, std::string_view keyPackageRef) const {
  auto caller = requireGroupV2BoundDevice(r, ownerPub);
  if (!caller) return std::move(caller.error());
  if (!o_.runtime || !enabled(config::FlagGroupV2Enabled) || !o_.runtime->welcomeStore()) {
    return problemReply(404, "group_unavailable", "Group V2 Welcome storage is disabled on this relay.");
  }
  const std::string& device = (*caller)->deviceID;
  const MeshTime at = now();
  if (acknowledge) {
    if (r.method != "POST") return groupV2MethodNotAllowed("POST");
    groupWelcomeAckRequestV1 req;
    if (auto problem = decodeGroupV2Request(r, kWelcomeAckLimit, req)) return std::move(*problem);
    if (req.version != 1) return problemReply(400, "invalid_welcome_ack", "The Welcome ACK wrapper is invalid.");
    auto acked = o_.runtime->welcomeStore()->Acknowledge(r.ctx, ownerPub, device, keyPackageRef, req.welcomeHash, at);
    if (!acked) return writeGroupV2ControlProblem(acked.error());
    groupWelcomeAckResultV1 body;
    body.disposition = std::string(WelcomeAcknowledgeDispositionToWire(*acked));
    body.keyPackageRef = std::string(keyPackageRef);
    return writeBoundedGroupV2JSON(200, body, kWelcomeAckLimit);
  }
  if (r.method != "GET") return groupV2MethodNotAllowed("GET");
  auto stored = o_.runtime->welcomeStore()->GetForRecipient(r.ctx, ownerPub, device, keyPackageRef, at);
  if (!stored) return writeGroupV2ControlProblem(stored.error());
  if (stored->Envelope.groupId != groupId) {
    return problemReply(404, "welcome_not_found", "The Welcome does not belong to this group.");
  }
  auto control = o_.runtime->controls()->GetControlRecordByHash(r.ctx, groupId, stored->Envelope.controlRecordHash);
  if (!control || control->RecordHash != stored->Envelope.controlRecordHash) {
    return problemReply(503, "group_state_unavailable", "The Welcome control binding is unavailable.", 1000);
  }
  auto descriptor = o_.runtime->controls()->GetDescriptor(r.ctx, groupId);
  if (!descriptor) return writeGroupV2ControlProblem(descriptor.error());
  groupWelcomeResultV1 body;
  body.state = std::string(WelcomeStateToWire(stored->State));
  body.envelope = stored->Envelope;
  body.control = storedControlResponse(*control);
  body.descriptor = descriptor->first;
  return writeBoundedGroupV2JSON(200, body, 8 * kMiB);
}

Response GroupV2Routes::handleGroupV2Leave(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  if (!controlsAvailable()) return problemReply(404, "group_unavailable", "Group V2 is disabled.");
  if (auto caller = requireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  ControlStore& controls = *o_.runtime->controls();
  const MeshTime at = now();
  if (r.method == "PUT") {
    GroupLeaveRequest req;
    if (auto problem = decodeGroupV2Request(r, kLeaveLimit, req)) return std::move(*problem);
    if (req.userPub != ownerPub || req.groupId != groupId) {
      return problemReply(400, "invalid_group_leave", "Leave authorization does not match the user and group.");
    }
    if (auto st = controls.PutLeaveRequest(r.ctx, req, at); !st) return writeGroupV2ControlProblem(st.error());
    return writeBoundedGroupV2JSON(202, groupLeavePendingV1{"pending"}, kLeaveAnswerLimit);
  }
  if (r.method != "POST") return groupV2MethodNotAllowed("PUT, POST");
  auto caller = requireGroupV2BoundDevice(r, ownerPub);
  if (!caller) return std::move(caller.error());
  groupLeaveClaimRequestV1 req;
  if (auto problem = decodeGroupV2Request(r, kClaimLimit, req)) return std::move(*problem);
  auto claim =
      controls.ClaimLeaveRequest(r.ctx, groupId, req.targetPub, ownerPub, (*caller)->deviceID, req.stateHeadHash, at);
  if (!claim) {
    if (claim.error().Is(ErrLeaveClaimBusy)) {
      return problemReply(409, "group_leave_busy", "Another member is completing this leave.", 1000);
    }
    if (claim.error().Is(ErrLeaveClaimStale)) {
      return problemReply(409, "group_leave_stale", "Recover the current group state before completing this leave.");
    }
    return writeGroupV2ControlProblem(claim.error());
  }
  return writeBoundedGroupV2JSON(200, *claim, kClaimAnswerLimit);
}

}  // namespace qel::groupv2
