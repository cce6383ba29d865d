/*
 * Translates between the Group Home's internal records and the structs the routes send and
 * receive. Most functions copy outward, leaving fields unset where the source has nothing to say.
 * controlSubmission goes the other way and is the one that can refuse: it checks a client's
 * wrapper and decodes its commit before the Home sees it. The functions share no state and need no
 * call order, though GroupRelayRouteStatus builds the status that RelayLeaseResponse can then
 * render.
 */
#include "qel/groupv2/routes/group_v2_wire.hpp"

#include "qel/base/base64.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

namespace {

// Two MiB is 699050 groups of three bytes plus two left over. That encodes to 2796200 + 3 =
// 2796203 characters, the text limit derived below.
constexpr size_t kMaxSubmittedCommitBytes = 2097152;
// The unpadded base64url length of kMaxSubmittedCommitBytes bytes.
constexpr size_t kMaxSubmittedCommitText = (kMaxSubmittedCommitBytes * 4 + 2) / 3;

}  // namespace

groupHomeHeadV1 HomeHeadResponse(const GroupHomeHead& head) {
  groupHomeHeadV1 out;
  out.groupId = head.groupID;
  out.lastGroupSeq = head.lastGroupSeq;
  out.controlSeq = head.controlSeq;
  out.mlsEpoch = head.mlsEpoch;
  out.stateHeadHash = head.stateHeadHash;
  out.ownerPub = head.ownerPub;
  out.relaySet = head.relaySet;
  // Puts an empty list in place of an absent one, so readers of the head find the field present
  // even without replicas.
  if (!out.relaySet.replicaNodeIds) out.relaySet.replicaNodeIds.emplace();
  out.descriptorHash = head.descriptorHash;
  out.forked = head.forked;
  out.closed = head.closed;
  out.pendingCount = head.pendingCount;
  return out;
}

// Filled by position, so the order here must follow the field order of the struct.
groupRouteReplicationV1 RouteReplicationResponse(const mesh::dht::DHTReplicationResult& r) {
  return {std::string(mesh::dht::DhtReplicationStatusToWire(r.status)),
          r.replicationFactor,
          r.writeQuorum,
          r.acknowledged,
          r.quorumMet,
          r.underReplicated};
}

groupRelayLeaseStatusV1 RelayLeaseResponse(const GroupRelayLeaseStatus& s) {
  groupRelayLeaseStatusV1 out;
  out.active = s.active;
  // An inactive lease reports just that; the remaining fields keep their defaults even if the
  // source holds values.
  if (!s.active) return out;
  out.recordHash = s.recordHash;
  out.relayEpoch = s.relayEpoch;
  out.homeNodeId = s.homeNodeID;
  out.effectiveValidUntil = s.effectiveValidUntil;
  out.authorizationValidUntil = s.authorizationValidUntil;
  return out;
}

// Does not consult the clock: any set passed in is reported active, and its own expiry is given as
// authorizationValidUntil.
GroupRelayLeaseStatus GroupRelayRouteStatus(const mesh::dht::GroupRelaySetRecord& set) {
  GroupRelayLeaseStatus s;
  const mesh::dht::GroupRelaySetPayload& payload = set;
  // A failed hash yields an empty recordHash and leaves the rest of the status intact.
  s.recordHash = unsea::DomainHashHex(mesh::dht::kGroupRelaySetDomain, payload).value_or("");
  s.relayEpoch = set.relayEpoch;
  s.homeNodeID = set.primary.nodeId;
  s.effectiveValidUntil = mesh::dht::kDHTNeverExpires;
  s.authorizationValidUntil = set.validUntil;
  s.active = true;
  return s;
}

std::expected<ControlSubmission, std::string> controlSubmission(const groupControlSubmissionRequestV1& request,
                                                                std::string_view ownerPub, std::string_view groupId) {
  // The record must name the same group and owner as the request path. These are plain comparisons
  // of the fields.
  if (request.version != 1 || request.record.groupId != groupId || request.record.actorPub != ownerPub) {
    return std::unexpected("the control wrapper, groupId, path owner, and actor signature must agree");
  }
  ControlSubmission out;
  const std::string& text = request.mlsCommit;
  if (!text.empty()) {
    // The length is tested before decoding, so oversized text costs no decode.
    if (text.find('=') != std::string::npos || text.size() > kMaxSubmittedCommitText) {
      return std::unexpected("mlsCommit must be bounded unpadded base64url");
    }
    auto bytes = base::Base64URLDecode(text);
    // Encoding the bytes again catches text with stray trailing bits. "AA" and "AB" both carry the
    // single byte 0, but that byte encodes as "AA", so "AB" is refused and each commit has one
    // accepted spelling.
    if (!bytes || bytes->size() > kMaxSubmittedCommitBytes || base::Base64URLEncode(*bytes) != text) {
      return std::unexpected("mlsCommit must be canonical base64url");
    }
    out.mlsCommit.assign(bytes->begin(), bytes->end());
  }
  out.record = request.record;
  out.descriptor = request.descriptor;
  out.relaySet = request.relaySet;
  return out;
}

groupStoredControlV1 StoredControlResponse(const StoredControlRecord& stored) {
  groupStoredControlV1 out;
  out.record = stored.record;
  out.recordHash = stored.recordHash;
  out.groupSeq = stored.groupSeq;
  out.resultingMlsEpoch = stored.resultingMLSEpoch;
  out.mlsCommitHash = stored.mlsCommitHash;
  // A record without a commit leaves the field unset, while its hash is copied either way.
  if (!stored.mlsCommit.empty()) out.mlsCommit = base::Base64URLEncode(stored.mlsCommit);
  return out;
}

std::vector<groupStoredControlV1> StoredControlResponses(const std::vector<StoredControlRecord>& stored) {
  std::vector<groupStoredControlV1> out;
  out.reserve(stored.size());
  for (const auto& s : stored) out.push_back(StoredControlResponse(s));
  return out;
}

groupMemberProjectionV1 MemberProjectionResponse(const GroupMemberProjection& m) {
  return {m.userPub, std::string(GroupRoleToWire(m.role)), m.active, m.ready, m.joinedControlSeq, m.removedControlSeq};
}

}  // namespace qel::groupv2
