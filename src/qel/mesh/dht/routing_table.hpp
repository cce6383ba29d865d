#pragma once

// This relay's in-memory picture of the other relays of the mesh, arranged
// for a Kademlia-style DHT: node ids and keys are 256-bit numbers, the
// distance of two is their XOR read as an unsigned big-endian number, and
// peers sit in 256 buckets by the length of the prefix they share with this
// relay's own id. Each bucket keeps at most k live entries (least recently
// touched at the head) and up to k replacements (oldest at the head).
//
// The table decides which peers the DHT asks first, which healthy peers the
// multi-hop forwarder may hand an envelope to, and how a failing peer is
// replaced. Nothing is written to disk and nothing ages out by time.
//
// Locking: one read-write lock over the buckets. Writers touch one bucket;
// readers copy what they return, so results never alias the table.
// Arguments are checked before the lock is taken.

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::mesh::dht {

// The one check of node ids, DHT keys, record hashes and content ids:
// exactly 64 characters of 0-9 and a-f.
inline constexpr const base::ErrorCode& ErrNodeIDInvalid = ErrCatalogNodeIDInvalid;
inline constexpr base::ErrorCode ErrRoutingBucketSize{"routing bucket size must be between 1 and 256"};
inline constexpr base::ErrorCode ErrRoutingAddLocal{"routing table cannot add the local node"};
inline constexpr base::ErrorCode ErrRoutingPeerRecordHash{"routing peer recordHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrRoutingPeerSeq{"routing peer seq must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrRoutingPeerExpiry{"routing peer advertisement timestamp is invalid"};
inline constexpr base::ErrorCode ErrRoutingPeerStale{"routing peer update is stale"};
inline constexpr base::ErrorCode ErrRoutingPeerConflict{"routing peer update conflicts at the same seq"};
inline constexpr base::ErrorCode ErrRoutingCurrentNodeID{"current nodeId must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrRoutingExcludedNodeID{"excluded nodeId must be lowercase SHA-256 hex"};

inline constexpr int kDHTBucketCount = 256;
inline constexpr int kDefaultDHTBucketSize = 20;

using NodeIDBytes = std::array<uint8_t, 32>;

base::Result<NodeIDBytes> DecodeNodeID(std::string_view text);

// XOR of two ids: compared as arrays it orders by distance.
NodeIDBytes XorDistance(const NodeIDBytes& a, const NodeIDBytes& b);

// One entry: a relay as one of its advertisements describes it.
struct RoutingPeer {
  std::string nodeID;      // 64 lowercase hex
  std::string recordHash;  // hash of the advertisement the entry was made from
  uint64_t seq = 0;        // that advertisement's sequence number
  int64_t expiresAt = 0;   // its expiry, Unix ms; kept, never acted on
  int64_t lastSeenAt = 0;  // when the relay was last seen answering, Unix ms
  bool healthy = false;
  std::string failureDomain;  // empty: takes no part in the diversity rule
  bool operator==(const RoutingPeer&) const = default;
};

// Through these the peer service and the lookup read the table.
class DHTRoutingPeerReader {
 public:
  virtual ~DHTRoutingPeerReader() = default;
  // Up to `limit` live entries nearest to `key` first (healthy ones only
  // when asked); a limit below 1 gives an empty list.
  virtual base::Result<std::vector<RoutingPeer>> NearestAt(std::string_view key, int limit, bool healthyOnly,
                                                           MeshTime now) const = 0;
};

// The table as the lookup changes it.
class DHTRoutingPeerWriter {
 public:
  virtual ~DHTRoutingPeerWriter() = default;
  virtual base::Result<bool> AddAt(const RoutingPeer& peer, MeshTime now) = 0;
  virtual bool SetHealthAt(std::string_view nodeID, bool healthy, int64_t lastSeenAtMs, MeshTime now) = 0;
};

// The table as the bounded multi-hop forwarder reads and marks it.
class MultihopRoutingTable {
 public:
  virtual ~MultihopRoutingTable() = default;
  virtual base::Result<std::vector<RoutingPeer>> CloserHealthyAt(std::string_view currentNodeID,
                                                                 std::string_view targetKey, int limit,
                                                                 const std::vector<std::string>& excluded,
                                                                 MeshTime now) const = 0;
  virtual bool SetHealthAt(std::string_view nodeID, bool healthy, int64_t lastSeenAtMs, MeshTime now) = 0;
};

class RoutingTable final : public DHTRoutingPeerReader, public DHTRoutingPeerWriter, public MultihopRoutingTable {
 public:
  // The local id must pass decodeNodeID (its error as is);
  // k within 1..256.
  static base::Result<std::shared_ptr<RoutingTable>> Create(std::string_view localNodeID, int k);

  RoutingTable(const RoutingTable&) = delete;
  RoutingTable& operator=(const RoutingTable&) = delete;

  const std::string& LocalNodeID() const { return localText_; }
  int K() const { return k_; }

  // True only when the peer became a new live entry; an update of a live
  // entry or a peer kept as a replacement is false without error. A stale
  // or same-seq conflicting update is refused and changes nothing.
  base::Result<bool> AddAt(const RoutingPeer& peer, MeshTime now) override;
  // True when the id is a live entry and the report was applied. A failure
  // report older than the entry's last sighting is ignored (false).
  bool SetHealthAt(std::string_view nodeID, bool healthy, int64_t lastSeenAtMs, MeshTime now) override;
  base::Result<std::vector<RoutingPeer>> NearestAt(std::string_view key, int limit, bool healthyOnly,
                                                   MeshTime now) const override;
  // Healthy live entries strictly closer to the target than the current
  // node, the current node and the excluded ids left out.
  base::Result<std::vector<RoutingPeer>> CloserHealthyAt(std::string_view currentNodeID, std::string_view targetKey,
                                                         int limit, const std::vector<std::string>& excluded,
                                                         MeshTime now) const override;

  base::Result<bool> Add(const RoutingPeer& peer) { return AddAt(peer, {}); }
  bool SetHealth(std::string_view nodeID, bool healthy, int64_t lastSeenAtMs) {
    return SetHealthAt(nodeID, healthy, lastSeenAtMs, {});
  }
  base::Result<std::vector<RoutingPeer>> Nearest(std::string_view key, int limit, bool healthyOnly) const {
    return NearestAt(key, limit, healthyOnly, {});
  }

  // True when a live entry was removed (a healthy replacement takes its
  // slot); an id that is only a replacement is dropped and gives false.
  bool Remove(std::string_view nodeID, MeshTime now);
  // Live entries over all buckets; replacements do not count.
  size_t Count() const;

  // The bucket of an id: 255 minus the length of the prefix it shares with
  // this relay's id; -1 for this relay's own id.
  int BucketIndex(const NodeIDBytes& id) const;
  // Copies of one bucket's lists (tests).
  std::vector<RoutingPeer> BucketPeers(int bucket) const;
  std::vector<RoutingPeer> BucketReplacements(int bucket) const;

 private:
  struct Entry {
    RoutingPeer peer;
    NodeIDBytes id{};
  };
  struct RoutingBucket {
    std::vector<Entry> peers;         // at most k, least recently touched first
    std::vector<Entry> replacements;  // at most k, oldest first
  };

  RoutingTable(std::string localText, const NodeIDBytes& local, int k)
      : localText_(std::move(localText)), localID_(local), k_(k) {}

  void PutReplacement(RoutingBucket& b, Entry e);
  static void DropReplacement(RoutingBucket& b, std::string_view nodeID);
  // The live entry at `slot` leaves for the replacement list; e takes the
  // tail of the live list.
  void Displace(RoutingBucket& b, size_t slot, Entry e);
  // Takes healthy replacements from the tail, dropping unhealthy ones met
  // on the way.
  static bool PopHealthyReplacement(RoutingBucket& b, Entry& out);

  mutable std::shared_mutex mu_;
  const std::string localText_;
  const NodeIDBytes localID_;
  const int k_;
  std::array<RoutingBucket, kDHTBucketCount> buckets_;
};

}  // namespace qel::mesh::dht
