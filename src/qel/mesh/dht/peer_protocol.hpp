#pragma once

// The DHT peer protocol, version 1: which relays are nearest to a key
// (find-node), which records are stored under a key and which relays are
// nearest to it (find-record), and a request to store a record durably
// (store-record). Each exchange is one request record and one response
// record over an authenticated peer session. Both sides apply the
// validators: the client to its request before sending and to the answer
// after it, the routes to each request after decoding and to their own
// answer before sending it.
//
// Also the operation sets through which the lookup and the replicator call
// a peer (the DHT peer client behind the per-peer back-off serves both).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/routing_table.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::dht {

inline constexpr std::string_view kDHTFindNodePath = "/api/mesh/v1/dht/find-node";
inline constexpr std::string_view kDHTFindRecordPath = "/api/mesh/v1/dht/find-record";
inline constexpr std::string_view kDHTStoreRecordPath = "/api/mesh/v1/dht/store-record";
inline constexpr std::string_view kDHTFindNodeType = "dht_find_node";
inline constexpr std::string_view kDHTFindRecordType = "dht_find_record";
inline constexpr std::string_view kDHTStoreRecordType = "dht_store_record";

inline constexpr int64_t kMaxDHTPeerLimit = 256;
inline constexpr int64_t kMaxDHTRecordLimit = 64;
inline constexpr size_t kMaxDHTRequestBytes = 524288;
inline constexpr size_t kMaxDHTResponseBytes = 1048576;

inline constexpr base::ErrorCode ErrDHTKeyInvalid{"DHT key must contain 64 lowercase hexadecimal characters"};

// The check of every DHT key, record key and node id in this form: exactly
// 64 characters of 0-9 and a-f.
base::Status ValidateDHTKey(std::string_view key);

// ---- wire records ----

struct DHTPeerCandidate {
  RelayAdvertisement advertisement;
  bool operator==(const DHTPeerCandidate&) const = default;
};
QEL_JSON(DHTPeerCandidate, advertisement)

struct DHTFindNodeRequestV1 {
  int64_t version = 0;
  std::string targetKey;
  int64_t limit = 0;
};
QEL_JSON(DHTFindNodeRequestV1, version, targetKey, limit)

// Lists are optional so that a null or missing list can be told from [].
struct DHTFindNodeResponseV1 {
  int64_t version = 0;
  std::string type;
  std::optional<std::vector<DHTPeerCandidate>> peers;
};
QEL_JSON(DHTFindNodeResponseV1, version, type, peers)

struct DHTFindRecordRequestV1 {
  int64_t version = 0;
  std::string recordType;
  std::string recordKey;
  int64_t peerLimit = 0;
  int64_t recordLimit = 0;
};
QEL_JSON(DHTFindRecordRequestV1, version, recordType, recordKey, peerLimit, recordLimit)

struct DHTFindRecordResponseV1 {
  int64_t version = 0;
  std::string type;
  std::optional<std::vector<DHTPeerCandidate>> peers;
  std::optional<std::vector<DHTRecord>> records;
  bool truncated = false;
};
QEL_JSON(DHTFindRecordResponseV1, version, type, peers, records, truncated)

struct DHTStoreRecordRequestV1 {
  int64_t version = 0;
  DHTRecord record;
};
QEL_JSON(DHTStoreRecordRequestV1, version, record)

struct DHTStoreAck {
  std::string nodeId;
  std::string recordType;
  std::string recordKey;
  std::string valueHash;
  uint64_t version = 0;
  std::string groupRelayLeaseStateHash;
  bool durable = false;
  bool operator==(const DHTStoreAck&) const = default;
};
QEL_JSON(DHTStoreAck, nodeId, recordType, recordKey, valueHash, version, (groupRelayLeaseStateHash, OmitEmpty), durable)

struct DHTStoreRecordResponseV1 {
  int64_t version = 0;
  std::string type;
  DHTStoreAck ack;
};
QEL_JSON(DHTStoreRecordResponseV1, version, type, ack)

// Version 1 and the type text set; the lists copied, so that empty lists
// are written as [].
DHTFindNodeResponseV1 NewDHTFindNodeResponseV1(std::vector<DHTPeerCandidate> peers);
DHTFindRecordResponseV1 NewDHTFindRecordResponseV1(std::vector<DHTPeerCandidate> peers, std::vector<DHTRecord> records,
                                                   bool truncated);
DHTStoreRecordResponseV1 NewDHTStoreRecordResponseV1(DHTStoreAck ack);

// ---- validators ----

base::Status ValidateDHTFindNodeRequestV1(const DHTFindNodeRequestV1& request);
base::Status ValidateDHTFindRecordRequestV1(const DHTFindRecordRequestV1& request);
base::Status ValidateDHTStoreRecordRequestV1(const DHTStoreRecordRequestV1& request);
base::Status ValidateDHTFindNodeResponseV1(const DHTFindNodeResponseV1& response, const DHTFindNodeRequestV1& request);
base::Status ValidateDHTFindRecordResponseV1(const DHTFindRecordResponseV1& response,
                                             const DHTFindRecordRequestV1& request);
// The acknowledgement must be durable, name the expected node and match
// the request's record.
base::Status ValidateDHTStoreRecordResponseV1(const DHTStoreRecordResponseV1& response,
                                              const DHTStoreRecordRequestV1& request, std::string_view expectedNodeID);
base::Status ValidateDHTPeerCandidates(const std::vector<DHTPeerCandidate>& peers);

// ---- calling a peer ----

// What a peer answered, decoded and checked against the request.
struct DHTFindNodeResponse {
  std::vector<DHTPeerCandidate> peers;
};
struct DHTFindRecordResponse {
  std::vector<DHTPeerCandidate> peers;
  std::vector<DHTRecord> records;
  bool truncated = false;
};

class DHTLookupClient {
 public:
  virtual ~DHTLookupClient() = default;
  virtual base::Result<DHTFindNodeResponse> FindNode(const base::Context& ctx, const RoutingPeer& peer,
                                                     std::string_view targetKey, int64_t limit) = 0;
  virtual base::Result<DHTFindRecordResponse> FindRecord(const base::Context& ctx, const RoutingPeer& peer,
                                                         std::string_view recordType, std::string_view recordKey,
                                                         int64_t peerLimit, int64_t recordLimit) = 0;
};

class DHTStoreClient {
 public:
  virtual ~DHTStoreClient() = default;
  virtual base::Result<DHTStoreAck> StoreRecord(const base::Context& ctx, const RoutingPeer& peer,
                                                const DHTRecord& record) = 0;
};

// Both at once: the peer client.
class DHTPeerClientOps : public DHTLookupClient, public DHTStoreClient {};

}  // namespace qel::mesh::dht
