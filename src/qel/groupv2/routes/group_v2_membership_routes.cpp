// The membership routes at a group's Home: the atomic join with its
// Welcomes, key package publication and listing, the Welcome read and
// acknowledgement, and leave requests with their claims.

#include <set>
#include <utility>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"

namespace qel::groupv2 {

using base::Error;
using base::http::ProblemReply;
using base::http::Request;
using base::http::Response;
using mesh::MeshTime;
using namespace std::chrono_literals;

namespace {

// Bounds the answer as well as the request body, as do the key package and Welcome acknowledgement
// limits below.
constexpr size_t kJoinLimit = 8 * kMiB;
constexpr size_t kKeyPackageLimit = 256 * kKiB;
constexpr size_t kWelcomeAckLimit = 32 * kKiB;
constexpr size_t kLeaveLimit = 8 * kKiB;
constexpr size_t kLeaveAnswerLimit = 1 * kKiB;
constexpr size_t kClaimLimit = 4 * kKiB;
constexpr size_t kClaimAnswerLimit = 8 * kKiB;
// The refusal text in HandleGroupV2Join spells this range out as 1-8, so the two must change
// together.
constexpr size_t kMaxJoinWelcomes = 8;
constexpr int kKeyPackageListLimit = 10;
// Long enough for one join to reserve its packages and apply; a package left over from a failed
// attempt is held no longer than this.
constexpr auto kJoinReservation = 5min;

Response InvalidJoin(std::string_view message) { return ProblemReply(400, "invalid_group_join", message); }

}  // namespace

// Runs from checks to reservations to the write: session, request shape, control action and actor
// are all settled before the first key package is reserved, and ApplyJoin runs only once each
// Welcome has its package or is known to be stored.
Response GroupV2Routes::HandleGroupV2Join(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  if (r.method != "POST") return GroupV2MethodNotAllowed("POST");
  if (auto caller = RequireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  if (!o_.runtime || !Enabled(config::FlagGroupV2Enabled) || !o_.runtime->memberships() || !o_.runtime->keyPackages()) {
    return ProblemReply(404, "group_unavailable", "Group V2 membership writes are disabled on this relay.");
  }
  groupMembershipJoinRequestV1 req;
  if (auto problem = DecodeGroupV2Request(r, kJoinLimit, req)) return std::move(*problem);
  if (req.version != 1 || req.welcomes.empty() || req.welcomes.size() > kMaxJoinWelcomes) {
    return InvalidJoin("A join must contain 1-8 Welcome envelopes.");
  }
  auto control = controlSubmission(req.control, ownerPub, groupId);
  // The error here is already the message text, so it goes into the 400 answer as it is.
  if (!control) return InvalidJoin(control.error());
  if (control->record.action != "member_add" && control->record.action != "device_add") {
    return InvalidJoin("The joins endpoint only accepts member_add or device_add controls.");
  }
  MembershipJoinSubmission join;
  join.control = std::move(*control);
  for (const auto& w : req.welcomes) {
    std::string reservation(base::TrimSpace(w.reservationId));
    // A blank ID, or one of spaces only, is derived from the package: reference "abc" gives
    // "join:abc". A repeated request therefore reserves under the same name as the first.
    if (reservation.empty()) reservation = "join:" + w.envelope.keyPackageRef;
    join.welcomes.push_back({w.envelope, std::move(reservation)});
  }
  // One time serves the actor check, the reservations, the Welcome lookup and the join, so an
  // expiry cannot fall between two steps of the same request.
  const MeshTime at = Now();
  // Only a member who may make this change reserves anyone's key packages
  // (a reservation holds a package for minutes). The check is the store's
  // own, in its order, so every other refusal answers as the join would.
  if (const auto& controls = o_.runtime->controls()) {
    if (auto st = controls->CheckSubmissionActor(r.ctx, join.control, at); !st) {
      return WriteGroupV2ControlProblem(st.error());
    }
  }
  // Reserve every key package first; a Welcome already stored by an
  // earlier attempt of the same join counts as done. Reservations of a
  // failed join are left to expire.
  for (const auto& w : join.welcomes) {
    const auto& env = w.envelope;
    auto reserved =
        o_.runtime->keyPackages()->Reserve(r.ctx, env.recipientPub, env.recipientDeviceId, env.keyPackageRef, ownerPub,
                                           w.reservationID, at, kJoinReservation);
    if (reserved) continue;
    // Only a consumed package can be excused, and only when the Welcome stored for that recipient
    // device has the same identity as this one. If the lookup fails or finds another Welcome, the
    // caller gets the reservation's error, not the lookup's.
    if (reserved.error().Is(ErrKeyPackageConsumed)) {
      auto stored = o_.runtime->welcomeStore()->GetForRecipient(r.ctx, env.recipientPub, env.recipientDeviceId,
                                                                env.keyPackageRef, at);
      if (stored && stored->MatchesEnvelopeIdentity(env)) continue;
    }
    return WriteGroupV2ControlProblem(reserved.error());
  }
  auto applied = o_.runtime->memberships()->ApplyJoin(r.ctx, join, at);
  if (!applied) return WriteGroupV2ControlProblem(applied.error());
  groupMembershipJoinResultV1 body;
  body.control.disposition = std::string(ControlApplyDispositionToWire(applied->control.disposition));
  body.control.recordHash = applied->control.recordHash;
  body.control.groupSeq = applied->control.groupSeq;
  body.control.head = HomeHeadResponse(applied->control.head);
  for (auto d : applied->welcomeDispositions) body.welcomeDispositions.emplace_back(WelcomeWriteDispositionToWire(d));
  return WriteBoundedGroupV2JSON(200, body, kJoinLimit);
}

// Listing needs only the user session, while publishing also needs a device session, which is why
// the device check waits until GET has been answered.
Response GroupV2Routes::HandleGroupV2KeyPackages(Request& r, std::string_view ownerPub,
                                                 std::string_view groupId) const {
  auto caller = RequireGroupV2UserSession(r, ownerPub);
  if (!caller) return std::move(caller.error());
  if (!o_.runtime || !Enabled(config::FlagGroupV2Enabled) || !o_.runtime->keyPackages()) {
    return ProblemReply(404, "group_unavailable", "Group V2 KeyPackages are disabled on this relay.");
  }
  const MeshTime at = Now();
  if (r.method == "GET") {
    const auto params = r.QueryParams();
    std::set<std::string> names;
    for (const auto& [name, value] : params) names.insert(name);
    const std::string target(base::TrimSpace(r.QueryValue("targetPub")));
    const std::string device(base::TrimSpace(r.QueryValue("deviceId")));
    // The count and the set of names are both needed: targetPub given twice makes two parameters
    // but one name, and an extra parameter makes three. Blank values are refused as well.
    if (params.size() != 2 || names != std::set<std::string>{"targetPub", "deviceId"} || target.empty() ||
        device.empty()) {
      return ProblemReply(400, "invalid_key_package_query", "Exactly one targetPub and deviceId are required.");
    }
    // Users may list packages of their own devices without any role in the group; for another
    // user's they must be able to manage members.
    if (target != ownerPub) {
      auto manages = o_.runtime->controls()->CanManageMembers(r.ctx, groupId, ownerPub);
      // A check that fails to run counts as a no, so an error in the store gives 403 and never
      // opens the list.
      if (!manages || !*manages) {
        return ProblemReply(403, "group_control_unauthorized", "The caller cannot query KeyPackages for this group.");
      }
    }
    auto listed = o_.runtime->keyPackages()->ListAvailable(r.ctx, target, device, at, kKeyPackageListLimit);
    if (!listed) return WriteGroupV2ControlProblem(listed.error());
    groupKeyPackageListResultV1 body;
    body.targetPub = target;
    body.deviceId = device;
    body.keyPackages = std::move(*listed);
    return WriteBoundedGroupV2JSON(200, body, 8 * kMiB);
  }
  if (r.method != "POST") return GroupV2MethodNotAllowed("GET, POST");
  auto device = RequireGroupV2DeviceSession(r, *caller);
  if (!device) return std::move(device.error());
  groupKeyPackagePublishRequestV1 req;
  if (auto problem = DecodeGroupV2Request(r, kKeyPackageLimit, req)) return std::move(*problem);
  // Both records must name the same owner and device as the session, so a device cannot publish
  // for another device, even one of the same owner.
  if (req.version != 1 || req.credential.ownerPub != ownerPub || req.keyPackage.ownerPub != ownerPub ||
      req.credential.deviceId != *device || req.keyPackage.deviceId != *device) {
    return ProblemReply(400, "key_package_binding_invalid",
                        "The credential and KeyPackage must match the authenticated owner device.");
  }
  auto hash = DeviceCredentialRecordHash(req.credential);
  // The hash is computed from the credential sent, then must equal both the session's and the one
  // named in the KeyPackage. This ties all three to one credential; an older credential of the
  // same device is refused.
  if (!hash || *hash != (*caller)->credentialHash || *hash != req.keyPackage.deviceCredentialHash) {
    return ProblemReply(401, "device_session_required", "The KeyPackage must bind the current device credential.");
  }
  // The credential is stored before the package that refers to it, and a failure here ends the
  // request with no package written.
  if (auto st = o_.runtime->credentialStore()->Put(r.ctx, req.credential, at); !st) {
    return WriteGroupV2ControlProblem(st.error());
  }
  auto stored = o_.runtime->keyPackages()->Put(r.ctx, req.keyPackage, at);
  if (!stored) return WriteGroupV2ControlProblem(stored.error());
  groupKeyPackagePublishResultV1 body;
  body.disposition = std::string(KeyPackageWriteDispositionToWire(*stored));
  body.keyPackageRef = req.keyPackage.keyPackageRef;
  body.keyPackageHash = req.keyPackage.keyPackageHash;
  body.deviceCredentialHash = *hash;
  // 201 is for a newly inserted package only; any other successful disposition gives 200.
  return WriteBoundedGroupV2JSON(*stored == KeyPackageWriteDisposition::kInserted ? 201 : 200, body, kKeyPackageLimit);
}

Response GroupV2Routes::HandleGroupV2Welcome(Request& r, std::string_view ownerPub, std::string_view groupId,
                                             bool acknowledge, std::string_view keyPackageRef) const {
  auto caller = RequireGroupV2BoundDevice(r, ownerPub);
  if (!caller) return std::move(caller.error());
  if (!o_.runtime || !Enabled(config::FlagGroupV2Enabled) || !o_.runtime->welcomeStore()) {
    return ProblemReply(404, "group_unavailable", "Group V2 Welcome storage is disabled on this relay.");
  }
  // The device comes from the session and not from the request, so a caller reads or acknowledges
  // only Welcomes addressed to the device it is using.
  const std::string& device = (*caller)->deviceID;
  const MeshTime at = Now();
  if (acknowledge) {
    if (r.method != "POST") return GroupV2MethodNotAllowed("POST");
    groupWelcomeAckRequestV1 req;
    if (auto problem = DecodeGroupV2Request(r, kWelcomeAckLimit, req)) return std::move(*problem);
    if (req.version != 1) return ProblemReply(400, "invalid_welcome_ack", "The Welcome ACK wrapper is invalid.");
    auto acked = o_.runtime->welcomeStore()->Acknowledge(r.ctx, ownerPub, device, keyPackageRef, req.welcomeHash, at);
    if (!acked) return WriteGroupV2ControlProblem(acked.error());
    groupWelcomeAckResultV1 body;
    body.disposition = std::string(WelcomeAcknowledgeDispositionToWire(*acked));
    body.keyPackageRef = std::string(keyPackageRef);
    return WriteBoundedGroupV2JSON(200, body, kWelcomeAckLimit);
  }
  if (r.method != "GET") return GroupV2MethodNotAllowed("GET");
  auto stored = o_.runtime->welcomeStore()->GetForRecipient(r.ctx, ownerPub, device, keyPackageRef, at);
  if (!stored) return WriteGroupV2ControlProblem(stored.error());
  // The lookup above goes by recipient, device and package reference and knows nothing of the
  // group in the path, so the group has to be compared here before anything is returned.
  if (stored->envelope.groupId != groupId) {
    return ProblemReply(404, "welcome_not_found", "The Welcome does not belong to this group.");
  }
  auto control = o_.runtime->controls()->GetControlRecordByHash(r.ctx, groupId, stored->envelope.controlRecordHash);
  // A Welcome is returned only together with the control record it names. Whatever the reason the
  // record cannot be had, the answer is a retryable 503, and the hash is compared again so that a
  // different record is never paired with it.
  if (!control || control->recordHash != stored->envelope.controlRecordHash) {
    return ProblemReply(503, "group_state_unavailable", "The Welcome control binding is unavailable.", 1000);
  }
  auto descriptor = o_.runtime->controls()->GetDescriptor(r.ctx, groupId);
  if (!descriptor) return WriteGroupV2ControlProblem(descriptor.error());
  groupWelcomeResultV1 body;
  body.state = std::string(WelcomeStateToWire(stored->state));
  body.envelope = stored->envelope;
  body.control = StoredControlResponse(*control);
  body.descriptor = descriptor->first;
  return WriteBoundedGroupV2JSON(200, body, 8 * kMiB);
}

// PUT records a user's own wish to leave; POST lets a member's device claim such a request in
// order to complete it. Both need the user session, and the claim needs a bound device too.
Response GroupV2Routes::HandleGroupV2Leave(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  // Has to come before the reference to the control store is taken below, which dereferences the
  // runtime and its controls without a test of its own.
  if (!ControlsAvailable()) return ProblemReply(404, "group_unavailable", "Group V2 is disabled.");
  if (auto caller = RequireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  ControlStore& controls = *o_.runtime->controls();
  const MeshTime at = Now();
  if (r.method == "PUT") {
    GroupLeaveRequest req;
    if (auto problem = DecodeGroupV2Request(r, kLeaveLimit, req)) return std::move(*problem);
    // The session was checked against ownerPub, so requiring the same user here means that nobody
    // can file a leave for someone else.
    if (req.userPub != ownerPub || req.groupId != groupId) {
      return ProblemReply(400, "invalid_group_leave", "Leave authorization does not match the user and group.");
    }
    if (auto st = controls.PutLeaveRequest(r.ctx, req, at); !st) return WriteGroupV2ControlProblem(st.error());
    // 202 and "pending" because the request has only been stored; the membership itself has not
    // changed yet.
    return WriteBoundedGroupV2JSON(202, groupLeavePendingV1{"pending"}, kLeaveAnswerLimit);
  }
  if (r.method != "POST") return GroupV2MethodNotAllowed("PUT, POST");
  auto caller = RequireGroupV2BoundDevice(r, ownerPub);
  if (!caller) return std::move(caller.error());
  groupLeaveClaimRequestV1 req;
  if (auto problem = DecodeGroupV2Request(r, kClaimLimit, req)) return std::move(*problem);
  // The claim is made for this member and this device, against the group state the caller last
  // saw, given as stateHeadHash.
  auto claim =
      controls.ClaimLeaveRequest(r.ctx, groupId, req.targetPub, ownerPub, (*caller)->deviceID, req.stateHeadHash, at);
  if (!claim) {
    // A busy claim may come free, so it carries a retry delay of 1000 ms. A stale one carries
    // none, since repeating the same state hash would not help: the caller must fetch the current
    // state first.
    if (claim.error().Is(ErrLeaveClaimBusy)) {
      return ProblemReply(409, "group_leave_busy", "Another member is completing this leave.", 1000);
    }
    if (claim.error().Is(ErrLeaveClaimStale)) {
      return ProblemReply(409, "group_leave_stale", "Recover the current group state before completing this leave.");
    }
    return WriteGroupV2ControlProblem(claim.error());
  }
  return WriteBoundedGroupV2JSON(200, *claim, kClaimAnswerLimit);
}

}  // namespace qel::groupv2
