/*
 * Gives the Group V2 control routes their JSON bodies: each struct is followed by a QEL_JSON list
 * that fixes its members' order and marks the ones that may be left out. Small records are built
 * into larger ones, so the group head, the replication summary and the stored control each have
 * one shape wherever they appear. Converters such as HomeHeadResponse turn store and DHT records
 * into these shapes, while controlSubmission goes the other way, from a request to what the
 * control store takes. Where a request has a version it starts at 0, and where a result has one it
 * starts at 1.
 */
#pragma once

// The wire records of the Group V2 control routes, members in wire order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/control/control_record.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/control/group_descriptor.hpp"
#include "qel/groupv2/control/home_head.hpp"
#include "qel/groupv2/control/leave_request.hpp"
#include "qel/groupv2/control/relay_lease_manager.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/membership/key_package.hpp"
#include "qel/groupv2/membership/welcome.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/group_relay_lease.hpp"
#include "qel/mesh/dht/replicator.hpp"

namespace qel::groupv2 {

// Embedded as it is in the create, control and state results, so a member added or moved here
// changes all three bodies, and the join result through its control part.
struct groupHomeHeadV1 {
  std::string groupId;
  uint64_t lastGroupSeq = 0;
  uint64_t controlSeq = 0;
  uint64_t mlsEpoch = 0;
  std::string stateHeadHash;
  std::string ownerPub;
  // A projection of the relay set, not the GroupRelaySetRecord that a create request carries; a
  // client cannot send this member back as a record.
  RelaySetProjection relaySet;
  std::string descriptorHash;
  bool forked = false;
  bool closed = false;
  int64_t pendingCount = 0;
};
QEL_JSON(groupHomeHeadV1, groupId, lastGroupSeq, controlSeq, mlsEpoch, stateHeadHash, ownerPub, relaySet,
         descriptorHash, forked, closed, pendingCount)
groupHomeHeadV1 HomeHeadResponse(const GroupHomeHead& head);

// Shared by the create, control and lease bodies. The verdicts quorumMet and underReplicated
// travel beside the counts, so a reader need not work them out.
struct groupRouteReplicationV1 {
  std::string status;
  int64_t replicationFactor = 0;
  int64_t writeQuorum = 0;
  int64_t acknowledged = 0;
  bool quorumMet = false;
  bool underReplicated = false;
};
QEL_JSON(groupRouteReplicationV1, status, replicationFactor, writeQuorum, acknowledged, quorumMet, underReplicated)
groupRouteReplicationV1 RouteReplicationResponse(const mesh::dht::DHTReplicationResult& r);

// All members after active are marked OmitEmpty, so a status with nothing else to tell comes down
// to version and active.
struct groupRelayLeaseStatusV1 {
  int64_t version = 1;
  bool active = false;
  std::string recordHash;
  uint64_t relayEpoch = 0;
  std::string homeNodeId;
  // Marked OmitEmpty like its neighbour, so a 0 here is not told apart from a limit that was not
  // set.
  int64_t effectiveValidUntil = 0;
  int64_t authorizationValidUntil = 0;
  std::string routeWrite;
  // Optional so that "no replication to report" stays distinct from a replication whose counts are
  // all 0.
  std::optional<groupRouteReplicationV1> routeReplication;
};
QEL_JSON(groupRelayLeaseStatusV1, version, active, (recordHash, OmitEmpty), (relayEpoch, OmitEmpty),
         (homeNodeId, OmitEmpty), (effectiveValidUntil, OmitEmpty), (authorizationValidUntil, OmitEmpty),
         (routeWrite, OmitEmpty), (routeReplication, OmitEmpty))
groupRelayLeaseStatusV1 RelayLeaseResponse(const GroupRelayLeaseStatus& s);

struct groupDeviceCredentialResultV1 {
  int64_t version = 1;
  std::string disposition;
  uint64_t currentEpoch = 0;
  std::string recordHash;
};
QEL_JSON(groupDeviceCredentialResultV1, version, disposition, currentEpoch, recordHash)

struct groupDeviceRevocationResultV1 {
  int64_t version = 1;
  std::string disposition;
  std::string recordHash;
  bool matchesCurrentCredential = false;
  // None of the four counters is marked OmitEmpty: a revocation that touched nothing still reports
  // explicit zeros.
  int64_t revokedDeliveryRefs = 0;
  int64_t terminalRecipients = 0;
  int64_t bodiesReleased = 0;
  int64_t settlementsEnqueued = 0;
};
QEL_JSON(groupDeviceRevocationResultV1, version, disposition, recordHash, matchesCurrentCredential, revokedDeliveryRefs,
         terminalRecipients, bodiesReleased, settlementsEnqueued)

struct groupCreateRequestV1 {
  // Starts at 0 where the result starts at 1, so a request in which no version was set does not
  // pass for version 1.
  int64_t version = 0;
  GroupDescriptor descriptor;
  mesh::dht::GroupRelaySetRecord relaySet;
  std::optional<mesh::dht::GroupRelayLeaseCredential> relayLeaseCredential;  // accepted, not used
  std::string ownerDeviceId;
};
QEL_JSON(groupCreateRequestV1, version, descriptor, relaySet, (relayLeaseCredential, OmitEmpty), ownerDeviceId)

struct groupCreateResultV1 {
  int64_t version = 1;
  std::string disposition;
  std::string descriptorHash;
  groupHomeHeadV1 head;
  std::string routeWrite;
  // A plain member, as is relayLease below, so a creation result has both; groupControlResultV1
  // makes its replication optional instead.
  groupRouteReplicationV1 routeReplication;
  groupRelayLeaseStatusV1 relayLease;
};
QEL_JSON(groupCreateResultV1, version, disposition, descriptorHash, head, routeWrite, routeReplication, relayLease)

struct groupControlSubmissionRequestV1 {
  int64_t version = 0;
  GroupControlRecord record;
  std::string mlsCommit;
  // Optional, like relaySet below, so an absent record is not confused with a default-built one.
  // mlsCommit is a plain string, where absent and empty look the same.
  std::optional<GroupDescriptor> descriptor;
  std::optional<mesh::dht::GroupRelaySetRecord> relaySet;
};
QEL_JSON(groupControlSubmissionRequestV1, version, record, (mlsCommit, OmitEmpty), (descriptor, OmitEmpty),
         (relaySet, OmitEmpty))

struct groupControlResultV1 {
  int64_t version = 1;
  std::string disposition;
  std::string recordHash;
  uint64_t groupSeq = 0;
  groupHomeHeadV1 head;
  // May be left out together with routeReplication, so readers of a control result must cope with
  // neither being there.
  std::string routeWrite;
  std::optional<groupRouteReplicationV1> routeReplication;
};
QEL_JSON(groupControlResultV1, version, disposition, recordHash, groupSeq, head, (routeWrite, OmitEmpty),
         (routeReplication, OmitEmpty))

struct groupRelayLeaseRequestV1 {
  int64_t version = 0;
  mesh::dht::GroupRelaySetRecord relaySet;
  mesh::dht::GroupRelayLeaseCredential credential;
};
QEL_JSON(groupRelayLeaseRequestV1, version, relaySet, credential)

struct groupDeliveryRoutePublishResultV1 {
  int64_t version = 1;
  std::string ownerPub;
  std::string routeKey;
  std::string recordHash;
  uint64_t routeEpoch = 0;
  std::string result;
  int64_t durableReplicas = 0;
  int64_t requiredReplicas = 0;
  int64_t durableAt = 0;
};
QEL_JSON(groupDeliveryRoutePublishResultV1, version, ownerPub, routeKey, recordHash, routeEpoch, result,
         durableReplicas, requiredReplicas, durableAt)

// The relay set's lease status as a creation reports it: active, with the
// set's own validity as the authorization and no limit of its own.
GroupRelayLeaseStatus GroupRelayRouteStatus(const mesh::dht::GroupRelaySetRecord& set);

// A control submission from its wire form bound to the path; the refusal's
// text is the problem message.
std::expected<ControlSubmission, std::string> controlSubmission(const groupControlSubmissionRequestV1& request,
                                                                std::string_view ownerPub, std::string_view groupId);

// Also the form in which a control reaches a joining device, through groupWelcomeResultV1, besides
// the list in groupStateResultV1.
struct groupStoredControlV1 {
  GroupControlRecord record;
  std::string recordHash;
  uint64_t groupSeq = 0;
  // Left out at 0, so a reader must take a missing epoch and epoch 0 as the same thing.
  uint64_t resultingMlsEpoch = 0;
  std::string mlsCommitHash;
  std::string mlsCommit;  // unpadded base64url
};
QEL_JSON(groupStoredControlV1, record, recordHash, groupSeq, (resultingMlsEpoch, OmitEmpty), (mlsCommitHash, OmitEmpty),
         (mlsCommit, OmitEmpty))
groupStoredControlV1 StoredControlResponse(const StoredControlRecord& stored);
// The list form of StoredControlResponse; it yields the element type that the controls member of
// groupStateResultV1 holds.
std::vector<groupStoredControlV1> StoredControlResponses(const std::vector<StoredControlRecord>& stored);

struct groupMemberProjectionV1 {
  std::string userPub;
  std::string role;
  bool active = false;
  bool ready = false;
  uint64_t joinedControlSeq = 0;
  // Written even at 0, as joinedControlSeq is; the two flags above are separate members and need
  // not be derived from these numbers.
  uint64_t removedControlSeq = 0;
};
QEL_JSON(groupMemberProjectionV1, userPub, role, active, ready, joinedControlSeq, removedControlSeq)
groupMemberProjectionV1 MemberProjectionResponse(const GroupMemberProjection& m);

struct groupStateResultV1 {
  int64_t version = 1;
  GroupDescriptor descriptor;
  std::string descriptorHash;
  groupHomeHeadV1 head;
  std::vector<groupStoredControlV1> controls;
  std::vector<groupMemberProjectionV1> members;
  bool membersComplete = false;
  // Optional, so a known count of 0 differs from no count at all. groupMembersPageV1 has a plain
  // integer and so reports a number each time.
  std::optional<int64_t> readyMemberCount;
  bool hasMore = false;
  // Left out when empty, unlike controls and members, which have no OmitEmpty mark.
  std::vector<GroupLeaveRequest> leaveRequests;
};
QEL_JSON(groupStateResultV1, version, descriptor, descriptorHash, head, controls, members, membersComplete,
         (readyMemberCount, OmitEmpty), hasMore, (leaveRequests, OmitEmpty))

struct groupMembersPageV1 {
  int64_t version = 1;
  std::string groupId;
  std::vector<groupMemberProjectionV1> members;
  int64_t readyMemberCount = 0;
  uint64_t controlSeq = 0;
  // The cursor is written even when empty. Use hasMore to decide whether to ask for another page.
  std::string nextAfterPub;
  bool hasMore = false;
};
QEL_JSON(groupMembersPageV1, version, groupId, members, readyMemberCount, controlSeq, nextAfterPub, hasMore)

struct groupHealthV1 {
  int64_t version = 1;
  std::string groupId;
  std::string homeNodeId;
  bool deliveryReady = false;
};
QEL_JSON(groupHealthV1, version, groupId, homeNodeId, deliveryReady)

struct groupMembershipWelcomeRequestV1 {
  GroupWelcomeEnvelope envelope;
  std::string reservationId;
};
QEL_JSON(groupMembershipWelcomeRequestV1, envelope, (reservationId, OmitEmpty))

struct groupMembershipJoinRequestV1 {
  int64_t version = 0;
  // A whole control submission with a version of its own, so a join body carries two versions, the
  // outer one and this one, both starting at 0.
  groupControlSubmissionRequestV1 control;
  std::vector<groupMembershipWelcomeRequestV1> welcomes;
};
QEL_JSON(groupMembershipJoinRequestV1, version, control, welcomes)

struct groupMembershipJoinResultV1 {
  int64_t version = 1;
  groupControlResultV1 control;
  // Bare strings with no id beside them, so position is all the body offers to tie one to a
  // Welcome; keep the order stable.
  std::vector<std::string> welcomeDispositions;
};
QEL_JSON(groupMembershipJoinResultV1, version, control, welcomeDispositions)

struct groupKeyPackagePublishRequestV1 {
  int64_t version = 0;
  DeviceCredentialRecord credential;
  GroupKeyPackageRecord keyPackage;
};
QEL_JSON(groupKeyPackagePublishRequestV1, version, credential, keyPackage)

struct groupKeyPackagePublishResultV1 {
  int64_t version = 1;
  std::string disposition;
  std::string keyPackageRef;
  std::string keyPackageHash;
  std::string deviceCredentialHash;
};
QEL_JSON(groupKeyPackagePublishResultV1, version, disposition, keyPackageRef, keyPackageHash, deviceCredentialHash)

struct groupKeyPackageListResultV1 {
  int64_t version = 1;
  std::string targetPub;
  std::string deviceId;
  std::vector<GroupKeyPackageRecord> keyPackages;
};
QEL_JSON(groupKeyPackageListResultV1, version, targetPub, deviceId, keyPackages)

struct groupWelcomeResultV1 {
  int64_t version = 1;
  std::string state;
  // Envelope, control and descriptor come in one answer, so the receiver needs no second request
  // to see which control the Welcome belongs to.
  GroupWelcomeEnvelope envelope;
  groupStoredControlV1 control;
  GroupDescriptor descriptor;
};
QEL_JSON(groupWelcomeResultV1, version, state, envelope, control, descriptor)

struct groupWelcomeAckRequestV1 {
  int64_t version = 0;
  std::string welcomeHash;
};
QEL_JSON(groupWelcomeAckRequestV1, version, welcomeHash)

struct groupWelcomeAckResultV1 {
  int64_t version = 1;
  std::string disposition;
  std::string keyPackageRef;
};
QEL_JSON(groupWelcomeAckResultV1, version, disposition, keyPackageRef)

struct groupLeavePendingV1 {
  std::string status;
};
QEL_JSON(groupLeavePendingV1, status)

struct groupLeaveClaimRequestV1 {
  std::string targetPub;
  // Carries the same kind of value as stateHeadHash in groupHomeHeadV1, which ties a claim to one
  // state of the group rather than to the group at large.
  std::string stateHeadHash;
};
QEL_JSON(groupLeaveClaimRequestV1, targetPub, stateHeadHash)

}  // namespace qel::groupv2
