/*
 * Builds the DHT peer responses and checks requests and responses against the protocol rules. A
 * request is judged by itself, while a response is judged together with the request it answers,
 * since its limits, record key and acknowledged fields must fit what was asked. Checks go from the
 * version through the simple fields to the single peers and records, and the first failure is
 * returned. Nothing here keeps state, reads a clock or does I/O, so the answering side can run the
 * same checks on its own answer before sending it.
 */
#include "qel/mesh/dht/peer_protocol.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "qel/unsea/signing.hpp"

namespace qel::mesh::dht {

using base::Error;
using base::Fail;
using base::Status;

namespace {

// Requests and responses share this one number, so a change here touches both directions at once.
Status RequireDHTPeerVersion(int64_t version) {
  if (version != 1) return Fail(Error(fmt::format("unsupported DHT peer protocol version {}", version)));
  return base::Ok();
}

// Both ends are included. Zero is an error and does not stand for a default, and the signed type
// lets a negative number arrive as such and be refused.
Status ValidateDHTPeerLimit(int64_t value, std::string_view name) {
  if (value < 1 || value > kMaxDHTPeerLimit) {
    return Fail(Error(fmt::format("{} must be between 1 and {}", name, kMaxDHTPeerLimit)));
  }
  return base::Ok();
}

// Adds the member's name to the bare key error, so a message tells which field was wrong.
Status WrapKey(std::string_view key, std::string_view member) {
  if (auto st = ValidateDHTKey(key); !st) return Fail(st.error().Wrap(fmt::format("invalid {}", member)));
  return base::Ok();
}

}  // namespace

// Target keys, record keys and the local node id all use this form. Upper case is refused, so a
// key has one spelling and plain string comparison is enough elsewhere.
Status ValidateDHTKey(std::string_view key) {
  if (!IsLowerHex64(key)) return Fail(ErrDHTKeyInvalid);
  return base::Ok();
}

// Fills in the version and type that the validator demands. An empty vector still makes the list
// present, which the validator tells apart from a missing one.
DHTFindNodeResponseV1 NewDHTFindNodeResponseV1(std::vector<DHTPeerCandidate> peers) {
  return DHTFindNodeResponseV1{1, std::string(kDHTFindNodeType), std::move(peers)};
}

DHTFindRecordResponseV1 NewDHTFindRecordResponseV1(std::vector<DHTPeerCandidate> peers, std::vector<DHTRecord> records,
                                                   bool truncated) {
  return DHTFindRecordResponseV1{1, std::string(kDHTFindRecordType), std::move(peers), std::move(records), truncated};
}

DHTStoreRecordResponseV1 NewDHTStoreRecordResponseV1(DHTStoreAck ack) {
  return DHTStoreRecordResponseV1{1, std::string(kDHTStoreRecordType), std::move(ack)};
}

Status ValidateDHTFindNodeRequestV1(const DHTFindNodeRequestV1& r) {
  QEL_CHECK(RequireDHTPeerVersion(r.version));
  QEL_CHECK(WrapKey(r.targetKey, "targetKey"));
  return ValidateDHTPeerLimit(r.limit, "limit");
}

Status ValidateDHTFindRecordRequestV1(const DHTFindRecordRequestV1& r) {
  QEL_CHECK(RequireDHTPeerVersion(r.version));
  QEL_CHECK(ValidateDHTRecordType(r.recordType));
  QEL_CHECK(WrapKey(r.recordKey, "recordKey"));
  QEL_CHECK(ValidateDHTPeerLimit(r.peerLimit, "peerLimit"));
  // Records have their own maximum, separate from that for peers.
  if (r.recordLimit < 1 || r.recordLimit > kMaxDHTRecordLimit) {
    return Fail(Error(fmt::format("recordLimit must be between 1 and {}", kMaxDHTRecordLimit)));
  }
  return base::Ok();
}

Status ValidateDHTStoreRecordRequestV1(const DHTStoreRecordRequestV1& r) {
  QEL_CHECK(RequireDHTPeerVersion(r.version));
  return ValidateDHTRecord(r.record);
}

// Judges form and compatibility; of the signature it asks only that one is present. An empty list
// passes.
Status ValidateDHTPeerCandidates(const std::vector<DHTPeerCandidate>& peers) {
  // Holds views into the node ids of peers, which stay valid because the vector is not changed
  // while the set exists.
  std::set<std::string_view> seen;
  for (const DHTPeerCandidate& c : peers) {
    const RelayAdvertisement& ad = c.advertisement;
    QEL_CHECK(ValidateRelayAdvertisementEncodedSize(ad), "invalid DHT peer advertisement");
    QEL_CHECK(unsea::ValidateNodeID(ad.nodeId, ad.serverPub), "invalid DHT peer identity");
    if (ad.signature.empty()) return Fail(Error("DHT peer advertisement signature is required"));
    const auto& protocols = ad.capabilities.protocols;
    if (!ad.capabilities.meshRouting ||
        std::find(protocols.begin(), protocols.end(), kMeshProtocolV1) == protocols.end()) {
      return Fail(Error("DHT peer advertisement lacks compatible mesh routing"));
    }
    // insert reports false in second when the id is already there, so one relay cannot fill
    // several places of the list.
    if (!seen.insert(ad.nodeId).second) return Fail(Error("DHT peer response contains a duplicate nodeId"));
  }
  return base::Ok();
}

Status ValidateDHTFindNodeResponseV1(const DHTFindNodeResponseV1& response, const DHTFindNodeRequestV1& request) {
  QEL_CHECK(RequireDHTPeerVersion(response.version));
  if (response.type != kDHTFindNodeType) return Fail(Error("DHT find-node response type is invalid"));
  // Tells a missing list from an empty one: [] is a valid answer, no list is not. It must come
  // before the list is dereferenced.
  if (!response.peers) return Fail(Error("DHT find-node peers must be a JSON array"));
  const auto n = static_cast<int64_t>(response.peers->size());
  // Tests the fixed maximum as well, so the bound holds even for a request that was not validated.
  // With a limit of 20, a list of 21 is refused before any peer is examined.
  if (n > request.limit || n > kMaxDHTPeerLimit) {
    return Fail(Error("DHT find-node response exceeds the requested peer limit"));
  }
  return ValidateDHTPeerCandidates(*response.peers);
}

Status ValidateDHTFindRecordResponseV1(const DHTFindRecordResponseV1& response, const DHTFindRecordRequestV1& request) {
  QEL_CHECK(RequireDHTPeerVersion(response.version));
  if (response.type != kDHTFindRecordType) return Fail(Error("DHT find-record response type is invalid"));
  if (!response.peers || !response.records) {
    return Fail(Error("DHT find-record peers and records must be JSON arrays"));
  }
  const auto peers = static_cast<int64_t>(response.peers->size());
  if (peers > request.peerLimit || peers > kMaxDHTPeerLimit) {
    return Fail(Error("DHT find-record response exceeds the requested peer limit"));
  }
  QEL_CHECK(ValidateDHTPeerCandidates(*response.peers));
  const auto records = static_cast<int64_t>(response.records->size());
  if (records > request.recordLimit || records > kMaxDHTRecordLimit) {
    return Fail(Error("DHT find-record response exceeds the requested record limit"));
  }
  // Records count as duplicates only when version and value hash both agree. Two records of
  // version 3 with different hashes pass together; a second one with the same hash is refused.
  std::set<std::pair<uint64_t, std::string_view>> seen;
  for (const DHTRecord& r : *response.records) {
    QEL_CHECK(ValidateDHTRecord(r), "invalid DHT response record");
    // A valid record is not enough: each must have exactly the type and key that were asked for.
    if (r.recordType != request.recordType || r.key != request.recordKey) {
      return Fail(Error("DHT find-record response returned a non-matching record"));
    }
    if (!seen.emplace(r.version, r.valueHash).second) {
      return Fail(Error("DHT find-record response contains a duplicate record"));
    }
  }
  return base::Ok();
}

Status ValidateDHTStoreRecordResponseV1(const DHTStoreRecordResponseV1& response,
                                        const DHTStoreRecordRequestV1& request, std::string_view expectedNodeID) {
  QEL_CHECK(RequireDHTPeerVersion(response.version));
  if (response.type != kDHTStoreRecordType) return Fail(Error("DHT store-record response type is invalid"));
  // Checked separately, so a malformed id given by the calling code is not reported as a peer's
  // mismatch.
  if (!ValidateDHTKey(expectedNodeID)) return Fail(Error("expected DHT store nodeId is invalid"));
  const DHTStoreAck& ack = response.ack;
  if (!ack.durable) return Fail(Error("DHT store acknowledgement is not durable"));
  if (ack.nodeId != expectedNodeID)
    return Fail(Error("DHT store acknowledgement nodeId does not match the target peer"));
  const DHTRecord& r = request.record;
  // All five fields must agree with the record sent. If version 5 was sent, an acknowledgement of
  // version 4 under the same key does not count as storing it.
  if (ack.recordType != r.recordType || ack.recordKey != r.key || ack.valueHash != r.valueHash ||
      ack.version != r.version || ack.groupRelayLeaseStateHash != r.groupRelayLeaseStateHash) {
    return Fail(Error("DHT store acknowledgement does not match the stored record"));
  }
  return base::Ok();
}

}  // namespace qel::mesh::dht
