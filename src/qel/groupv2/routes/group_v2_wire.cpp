#include "qel/groupv2/routes/group_v2_wire.hpp"

#include "qel/base/base64.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

namespace {

constexpr size_t kMaxSubmittedCommitBytes = 2097152;
// The unpadded base64url length of kMaxSubmittedCommitBytes bytes.
constexpr size_t kMaxSubmittedCommitText = (kMaxSubmittedCommitBytes * 4 + 2) / 3;

}  // namespace

groupHomeHeadV1 homeHeadResponse(const GroupHomeHead& head) {
  groupHomeHeadV1 out;
  out.groupId = head.GroupID;
  out.lastGroupSeq = head.LastGroupSeq;
  out.controlSeq = head.ControlSeq;
  out.mlsEpoch = head.MLSEpoch;
  out.stateHeadHash = head.StateHeadHash;
  out.ownerPub = head.OwnerPub;
  out.relaySet = head.RelaySet;
  if (!out.relaySet.replicaNodeIds) out.relaySet.replicaNodeIds.emplace();
  out.descriptorHash = head.DescriptorHash;
  out.forked = head.Forked;
  out.closed = head.Closed;
  out.pendingCount = head.PendingCount;
  return out;
}

groupRouteReplicationV1 routeReplicationResponse(const mesh::dht::DHTReplicationResult& r) {
  return {std::string(mesh::dht::dhtReplicationStatusToWire(r.Status)),
          r.ReplicationFactor,
          r.WriteQuorum,
          r.Acknowledged,
          r.QuorumMet,
          r.UnderReplicated};
}

groupRelayLeaseStatusV1 relayLeaseResponse(const GroupRelayLeaseStatus& s) {
  groupRelayLeaseStatusV1 out;
  out.active = s.Active;
  if (!s.Active) return out;
  out.recordHash = s.RecordHash;
  out.relayEpoch = s.RelayEpoch;
  out.homeNodeId = s.HomeNodeID;
  out.effectiveValidUntil = s.EffectiveValidUntil;
  out.authorizationValidUntil = s.AuthorizationValidUntil;
  return out;
}

GroupRelayLeaseStatus groupRelayRouteStatus(const mesh::dht::GroupRelaySetRecord& set) {
  GroupRelayLeaseStatus s;
  const mesh::dht::GroupRelaySetPayload& payload = set;
  s.RecordHash = unsea::DomainHashHex(mesh::dht::kGroupRelaySetDomain, payload).value_or("");
  s.RelayEpoch = set.relayEpoch;
  s.HomeNodeID = set.primary.nodeId;
  s.EffectiveValidUntil = mesh::dht::kDHTNeverExpires;
  s.AuthorizationValidUntil = set.validUntil;
  s.Active = true;
  return s;
}

std::expected<ControlSubmission, std::string> controlSubmission(const groupControlSubmissionRequestV1& request,
                                                                std::string_view ownerPub, std::string_view groupId) {
  if (request.version != 1 || request.record.groupId != groupId || request.record.actorPub != ownerPub) {
    return std::unexpected("the control wrapper, groupId, path owner, and actor signature must agree");
  }
  ControlSubmission out;
  const std::string& text = request.mlsCommit;
  if (!text.empty()) {
    if (text.find('=') != std::string::npos || text.size() > kMaxSubmittedCommitText) {
      return std::unexpected("mlsCommit must be bounded unpadded base64url");
    }
    auto bytes = base::Base64URLDecode(text);
    if (!bytes || bytes->size() > kMaxSubmittedCommitBytes || base::Base64URLEncode(*bytes) != text) {
      return std::unexpected("mlsCommit must be canonical base64url");
    }
    out.MLSCommit.assign(bytes->begin(), bytes->end());
  }
  out.Record = request.record;
  out.Descriptor = request.descriptor;
  out.RelaySet = request.relaySet;
  return out;
}

groupStoredControlV1 storedControlResponse(const StoredControlRecord& stored) {
  groupStoredControlV1 out;
  out.record = stored.Record;
  out.recordHash = stored.RecordHash;
  out.groupSeq = stored.GroupSeq;
  out.resultingMlsEpoch = stored.ResultingMLSEpoch;
  out.mlsCommitHash = stored.MLSCommitHash;
  if (!stored.MLSCommit.empty()) out.mlsCommit = base::Base64URLEncode(stored.MLSCommit);
  return out;
}

std::vector<groupStoredControlV1> storedControlResponses(const std::vector<StoredControlRecord>& stored) {
  std::vector<groupStoredControlV1> out;
  out.reserve(stored.size());
  for (const auto& s : stored) out.push_back(storedControlResponse(s));
  return out;
}

groupMemberProjectionV1 memberProjectionResponse(const GroupMemberProjection& m) {
  return {m.UserPub, std::string(GroupRoleToWire(m.Role)), m.Active, m.Ready, m.JoinedControlSeq, m.RemovedControlSeq};
}

}  // namespace qel::groupv2
