#pragma once

// Writes one signed DHT record onto the relays nearest its key and counts
// the durable copies: this relay's own (when the caller has stored the
// record and this relay ranks among the candidates) and every remote copy
// whose acknowledgement passes the checks. It aims at R copies and needs W
// (the write quorum); every call ends in a status "satisfied", "degraded"
// or "failed".
//
// Shared by every caller; within one call only the store requests of the
// current batch run in parallel. The one state it keeps is the last lookup
// that saw a whole small mesh (DhtMeshView), reused for a few seconds.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/mesh/dht/record_verifier.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrDHTWriteQuorum{"DHT write quorum was not reached"};
inline constexpr base::ErrorCode ErrDHTReplicatorNotInitialized{"DHT record replicator is not initialized"};

enum class DHTReplicationStatus { kNone, kSatisfied, kDegraded, kFailed };

// "satisfied", "degraded", "failed"; "" for none.
std::string_view DhtReplicationStatusToWire(DHTReplicationStatus s);

// Zero takes the default: R 3, W 2, 3 stores at once, 3R candidates.
struct DHTReplicationConfig {
  int64_t replicationFactor = 0;
  int64_t writeQuorum = 0;
  int64_t maxConcurrent = 0;
  int64_t maxCandidates = 0;
  bool allowDegraded = false;  // a missed quorum with a durable copy is "degraded", not "failed"
};

struct DHTReplicationFailure {
  std::string nodeID;
  std::string code;  // "request_failed", "rejected" (the peer refused the record itself) or "invalid_ack"
  bool operator==(const DHTReplicationFailure&) const = default;
};

struct DHTReplicationResult {
  DHTReplicationStatus status = DHTReplicationStatus::kNone;  // none: the call failed before replicating
  int64_t replicationFactor = 0;
  int64_t writeQuorum = 0;
  int64_t attemptedRemote = 0;
  int64_t acknowledged = 0;  // distinct relays holding a durable copy
  std::vector<std::string> acknowledgedNodeIDs;
  std::vector<DHTReplicationFailure> failures;
  bool quorumMet = false;
  bool underReplicated = false;
  bool lookupDegraded = false;
  bool localDurable = false;
  // A quorum-first call stopped at the write quorum with copies still to
  // make (replicateQuorumFirst).
  bool deferred = false;
};

// A replication's result and its error: the error is set exactly when the
// call could not begin, the lookup or ranking failed, the context ended
// below the quorum, or the status is "failed".
struct DHTReplicationOutcome {
  DHTReplicationResult result;
  std::optional<base::Error> err;
};

// A caller that keeps the record's duty and comes back for it (the repair
// worker) marks its context so: a call that starts below the write quorum
// then writes only the copies the quorum needs, to the nearest candidates,
// and returns at the quorum with Deferred set; the replicator remembers
// which relays acknowledged the record, and the caller's next call counts
// them and writes the rest. The quorum of many records is then met before
// the copies beyond it spend the peers' budgets.
base::Context ReplicateQuorumFirst(const base::Context& ctx);

// Relays that acknowledged a record, kept for quorum-first calls.
class DhtAckMemory {
 public:
  std::vector<std::string> Held(const DHTRecord& record, MeshTime now);
  void Remember(const DHTRecord& record, const std::string& nodeID, MeshTime now);

 private:
  struct Entry {
    std::vector<std::string> nodeIDs;
    MeshTime until{};
  };
  static std::string KeyOf(const DHTRecord& record);

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// How long a relay's answer about its storage share for this relay stands.
inline constexpr std::chrono::minutes kDHTStorageShareMemory{2};

// Which relays lately refused to keep more of this relay's records (its
// share at them is full, "dht_storage_full") and which lately answered
// otherwise (took one, or failed for another reason).
class DhtStorageShares {
 public:
  void Refused(const std::string& nodeID, MeshTime now);
  void Took(const std::string& nodeID, MeshTime now);  // any other answer
  // Every relay that answered a store within kDHTStorageShareMemory refused
  // for its share, and at least `atLeast` did.
  bool RefusedByAll(MeshTime now, size_t atLeast);

 private:
  struct Answer {
    bool refused = false;
    MeshTime at{};
  };
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

class DHTReplicationExecutor {
 public:
  virtual ~DHTReplicationExecutor() = default;
  virtual DHTReplicationOutcome Replicate(const base::Context& ctx, const DHTRecord& record, bool localDurable,
                                          MeshTime now) = 0;
  // Whether the relays that answered this relay's stores lately all hold
  // no more of its records, so that no new record can reach its quorum
  // until they make room.
  virtual bool StorageRefused(MeshTime /*now*/) { return false; }
};

// How long a lookup that saw the whole mesh stands for every key.
inline constexpr std::chrono::seconds kDHTMeshViewLifetime{5};

// A node lookup that reached every relay it heard of, each of which
// answered in full, and found fewer than K relays in all, has seen the
// whole mesh: its peers are then the candidates for any key, which the
// ranking orders per key. Replications reuse such a result for
// kDHTMeshViewLifetime instead of asking every relay again for each key; on
// a small mesh each of those lookups spends a find-node of every peer's
// budget, which bounds how fast many records can be written. A store that
// fails drops the view, and any other lookup result replaces none.
class DhtMeshView {
 public:
  base::Result<DHTLookupResult> FindNode(const base::Context& ctx, DHTNodeFinder& finder, std::string_view key,
                                         MeshTime now);
  void Forget();

  static bool WholeMesh(const DHTLookupResult& r);

 private:
  std::mutex mu_;
  std::optional<DHTLookupResult> held_;
  MeshTime heldAt_{};
};

class DHTRecordReplicator final : public DHTReplicationExecutor {
 public:
  static base::Result<std::shared_ptr<DHTRecordReplicator>> Create(std::string localNodeID,
                                                                   std::shared_ptr<DHTNodeFinder> finder,
                                                                   std::shared_ptr<DHTStoreClient> client,
                                                                   std::shared_ptr<const DHTRecordVerifier> verifier,
                                                                   DHTReplicationConfig config);

  DHTReplicationOutcome Replicate(const base::Context& ctx, const DHTRecord& record, bool localDurable,
                                  MeshTime now) override;
  // What a purely local durable write reports; no network call.
  DHTReplicationResult LocalDurableResult() const;
  bool StorageRefused(MeshTime now) override;

  const DHTReplicationConfig& config() const { return config_; }

 private:
  DHTRecordReplicator() = default;

  std::string localNodeID_;
  std::shared_ptr<DHTNodeFinder> finder_;
  std::shared_ptr<DHTStoreClient> client_;
  std::shared_ptr<const DHTRecordVerifier> verifier_;
  DHTReplicationConfig config_;
  std::unique_ptr<DhtMeshView> view_ = std::make_unique<DhtMeshView>();
  std::unique_ptr<DhtAckMemory> acks_ = std::make_unique<DhtAckMemory>();
  std::unique_ptr<DhtStorageShares> shares_ = std::make_unique<DhtStorageShares>();
};

struct DhtReplicationCandidate {
  std::string nodeID;
  RoutingPeer peer;  // empty for this relay
  bool local = false;
};

// This relay and the healthy, distinct lookup peers, nearest to the key
// first, cut to `limit`.
base::Result<std::vector<DhtReplicationCandidate>> RankDHTReplicationCandidates(std::string_view localNodeID,
                                                                                const std::vector<RoutingPeer>& peers,
                                                                                std::string_view key, int64_t limit);

// The five checks of one acknowledgement.
base::Status ValidateDHTStoreAck(const RoutingPeer& peer, const DHTRecord& record, const DHTStoreAck& ack);

}  // namespace qel::mesh::dht
