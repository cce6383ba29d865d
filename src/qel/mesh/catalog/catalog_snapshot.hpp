#pragma once

// Merkle snapshot views of the catalog. A CatalogSnapshotView is an
// immutable in-memory picture of the catalog at one generation and one
// moment: its summary, its Merkle tree over the digests of all records, and
// the signed advertisements by node id. It answers the four operations of
// the catalog peer protocol (root summary, a prefix's child summaries, a
// page of one bucket's digests, advertisements by digest), the same
// operation set a remote peer's client offers.
//
// CatalogStoreSnapshotAdapter makes views from a catalog reader: it reuses
// the latest view while the catalog is unchanged, advances it through the
// change log when it has changed, and rebuilds it from snapshot pages
// otherwise. It can remember a view as the fixed view of one peer, so that
// the peer's later requests (which name the snapshot by time, instance id and
// generation) meet the same view for up to ten minutes. Adapters are cheap;
// what matters lives in a CatalogSnapshotCache, one per configuration, kept
// on the CatalogStore and shared by every adapter over it.
//
// A stored record that fails the stored-record check (not public, invalid,
// or a stored hash that does not match its advertisement) is left out of the
// view and counted, and the rest is served: one bad row must not halt
// catalog sync for the whole relay. The catalog's own count still includes
// it, so the view remembers which node ids it left out and checks counts
// against records plus those.
//
// Locks: a cache's build gate admits one builder at a time and is held
// across catalog reads; its mutex guards latest, fixed and stats and is held
// only for short steps, never across a read. Views and trees are immutable
// and read without locks. CatalogStore's snapshotCacheMu is never held
// together with a cache's mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh {

inline constexpr base::ErrorCode ErrCatalogSnapshotChanged{"catalog snapshot changed"};
// Raised by digest gossip when the data moved under the exchange; like a
// changed snapshot it is no peer's fault (the peer backoff tracker ignores
// both by identity).
inline constexpr base::ErrorCode ErrCatalogGossipDigestChanged{"catalog gossip digest changed"};
inline constexpr base::ErrorCode ErrCatalogInventoryExceeds{"catalog inventory exceeds the negotiated limit"};
inline constexpr base::ErrorCode ErrCatalogFixedSnapshotCapacity{"catalog fixed snapshot capacity exceeded"};
inline constexpr base::ErrorCode ErrCatalogAdvertisementRequestInvalid{"catalog advertisement request is invalid"};
inline constexpr base::ErrorCode ErrCatalogSnapshotAdapterNotInitialized{"catalog snapshot adapter is not initialized"};
inline constexpr base::ErrorCode ErrCatalogSnapshotViewNotInitialized{"catalog snapshot view is not initialized"};
inline constexpr base::ErrorCode ErrCatalogSnapshotInstanceID{
    "catalog instanceId must contain 32 lowercase hexadecimal characters"};
inline constexpr base::ErrorCode ErrCatalogGenerationRange{"catalog generation exceeds the JSON safe integer range"};

inline constexpr int kCatalogSyncDefaultPrefixBits = 8;
inline constexpr int kCatalogSyncMaxPageSize = 50;
inline constexpr int64_t kCatalogFullBuildMaxRecords = 100000;
// Fixed views share one picture per catalog generation: the bounds on views
// and records count each generation held once, however many opens share it.
inline constexpr size_t kCatalogMaxFixedViews = 256;
// Peer identities cost one handshake each: the views opened for peers from
// one calling address are bounded too, its newest replacing its oldest.
inline constexpr size_t kCatalogMaxFixedViewsPerAddress = 16;
// Opens, each a small handle on its generation's picture.
inline constexpr size_t kCatalogMaxFixedViewOpens = kCatalogMaxFixedViews * kCatalogMaxFixedViewsPerAddress;
inline constexpr int64_t kCatalogMaxFixedRecords = 100000;
inline constexpr int64_t kCatalogFixedViewLifetimeMs = 600'000;
inline constexpr int kCatalogMaxAdvertisementRequests = 50;

// ---- records of the catalog peer protocol ----

// Names one catalog snapshot.
struct CatalogSnapshotRef {
  std::string instanceId;  // 32 lowercase hex
  int64_t generation = 0;
  bool operator==(const CatalogSnapshotRef&) const = default;
};
QEL_JSON(CatalogSnapshotRef, instanceId, generation)

base::Status ValidateCatalogSnapshotRef(std::string_view instanceID, int64_t generation);

// The root summary of one snapshot.
struct CatalogSyncSummary {
  CatalogSnapshotRef snapshot;
  int64_t prefixBits = 0;
  int64_t recordCount = 0;
  std::string rootHash;
  bool operator==(const CatalogSyncSummary&) const = default;
};
QEL_JSON(CatalogSyncSummary, snapshot, prefixBits, recordCount, rootHash)

base::Result<CatalogSyncSummary> NewCatalogSyncSummary(std::string_view instanceID, int64_t generation,
                                                       const CatalogMerkleTree& tree);

struct CatalogPrefixSummarySet {
  CatalogSnapshotRef snapshot;
  CatalogPrefixSummary parent;
  std::vector<CatalogPrefixSummary> children;  // two, none at a leaf prefix
  bool operator==(const CatalogPrefixSummarySet&) const = default;
};
QEL_JSON(CatalogPrefixSummarySet, snapshot, parent, children)

base::Result<CatalogPrefixSummarySet> NewCatalogPrefixSummarySet(std::string_view instanceID, int64_t generation,
                                                                 const CatalogMerkleTree& tree,
                                                                 std::string_view parentPrefix);

// One record asked for by digest; the reason ("missing", "newer",
// "conflict") is the asker's and is not examined here.
struct CatalogRecordRequest {
  CatalogInventoryEntry digest;
  std::string reason;
  bool operator==(const CatalogRecordRequest&) const = default;
};
QEL_JSON(CatalogRecordRequest, digest, reason)

struct CatalogSyncInventoryPage {
  CatalogSnapshotRef snapshot;
  CatalogPrefixSummary summary;  // of the leaf prefix
  std::vector<CatalogInventoryEntry> entries;
  std::string nextAfterNodeId;
  bool hasMore = false;
  bool operator==(const CatalogSyncInventoryPage&) const = default;
};
QEL_JSON(CatalogSyncInventoryPage, snapshot, summary, entries, nextAfterNodeId, hasMore)

struct CatalogSyncAdvertisementBatch {
  CatalogSnapshotRef snapshot;
  std::vector<RelayAdvertisement> records;
  bool operator==(const CatalogSyncAdvertisementBatch&) const = default;
};
QEL_JSON(CatalogSyncAdvertisementBatch, snapshot, records)

// The operations of Merkle anti-entropy, offered by a local view and by a
// remote peer's client alike.
class CatalogAntiEntropyPeer {
 public:
  virtual ~CatalogAntiEntropyPeer() = default;
  virtual base::Result<CatalogSyncSummary> CatalogSummary(const base::Context& ctx) const = 0;
  virtual base::Result<CatalogPrefixSummarySet> CatalogPrefixSummaries(const base::Context& ctx,
                                                                       const CatalogSnapshotRef& expected,
                                                                       std::string_view parentPrefix) const = 0;
  virtual base::Result<CatalogSyncInventoryPage> CatalogInventory(const base::Context& ctx,
                                                                  const CatalogSnapshotRef& expected,
                                                                  std::string_view prefix, std::string_view afterNodeID,
                                                                  int limit) const = 0;
  virtual base::Result<CatalogSyncAdvertisementBatch> CatalogAdvertisements(
      const base::Context& ctx, const CatalogSnapshotRef& expected,
      const std::vector<CatalogRecordRequest>& requests) const = 0;
};

// ---- views ----

class CatalogSnapshotView final : public CatalogAntiEntropyPeer {
 public:
  using RecordMap = std::map<std::string, std::shared_ptr<const RelayAdvertisement>, std::less<>>;
  using NodeSet = std::set<std::string, std::less<>>;

  // An empty view: every operation fails as not initialized.
  CatalogSnapshotView() = default;
  CatalogSnapshotView(int64_t snapshotAt, CatalogSyncSummary summary, CatalogMerkleTree tree,
                      std::shared_ptr<const RecordMap> records, std::shared_ptr<const NodeSet> skipped);

  int64_t SnapshotAt() const { return snapshotAt_; }
  const CatalogSyncSummary& Summary() const { return summary_; }
  const CatalogMerkleTree& Tree() const { return tree_; }
  const RecordMap& Records() const;
  // Node ids the catalog holds at this generation whose stored record failed
  // the stored-record check and is left out of the view.
  const NodeSet& Skipped() const;

  base::Result<CatalogSyncSummary> CatalogSummary(const base::Context& ctx) const override;
  base::Result<CatalogPrefixSummarySet> CatalogPrefixSummaries(const base::Context& ctx,
                                                               const CatalogSnapshotRef& expected,
                                                               std::string_view parentPrefix) const override;
  base::Result<CatalogSyncInventoryPage> CatalogInventory(const base::Context& ctx, const CatalogSnapshotRef& expected,
                                                          std::string_view prefix, std::string_view afterNodeID,
                                                          int limit) const override;
  base::Result<CatalogSyncAdvertisementBatch> CatalogAdvertisements(
      const base::Context& ctx, const CatalogSnapshotRef& expected,
      const std::vector<CatalogRecordRequest>& requests) const override;

  // The same pictures at another moment (a reuse at an unchanged generation).
  std::shared_ptr<const CatalogSnapshotView> At(int64_t snapshotAt) const;

 private:
  base::Status Ready(const base::Context& ctx) const;
  base::Status RequireSnapshot(const CatalogSnapshotRef& expected) const;

  int64_t snapshotAt_ = 0;
  CatalogSyncSummary summary_;
  CatalogMerkleTree tree_;
  std::shared_ptr<const RecordMap> records_;
  std::shared_ptr<const NodeSet> skipped_;
};

using CatalogSnapshotViewPtr = std::shared_ptr<const CatalogSnapshotView>;

// The stored-record check of a view at viewTime: a public advertisement that
// validates (5 min skew, 48 h lifetime, the policy) and whose stored hash is
// its record hash. The answer is its digest.
base::Result<CatalogInventoryEntry> ValidateStoredCatalogSnapshotRecord(const base::Context& ctx,
                                                                        const CatalogRecord& record, MeshTime viewTime,
                                                                        const base::http::EndpointPolicy& policy);

// ---- the shared cache ----

// Wire form of the merkleCache member of the catalog status. SkippedRecords
// (records left out of views by builds) is in memory only.
struct CatalogSnapshotCacheStats {
  uint64_t Hits = 0;
  uint64_t FullBuilds = 0;
  uint64_t IncrementalBuilds = 0;
  uint64_t ExpiryAdvances = 0;  // never incremented
  uint64_t Failures = 0;
  int64_t FixedViews = 0;
  uint64_t skippedRecords = 0;
  bool operator==(const CatalogSnapshotCacheStats&) const = default;
};
QEL_JSON(CatalogSnapshotCacheStats, (Hits, base::json_options::Name("hits")),
         (FullBuilds, base::json_options::Name("fullBuilds")),
         (IncrementalBuilds, base::json_options::Name("incrementalBuilds")),
         (ExpiryAdvances, base::json_options::Name("expiryAdvances")), (Failures, base::json_options::Name("failures")),
         (FixedViews, base::json_options::Name("fixedViews")))

struct CatalogFixedSnapshotKey {
  int64_t snapshotAt = 0;
  std::string instanceID;
  int64_t generation = 0;
  std::string peerNodeID;  // empty for a view opened without a peer
  auto operator<=>(const CatalogFixedSnapshotKey&) const = default;
};

struct CatalogFixedSnapshot {
  CatalogSnapshotViewPtr view;
  int64_t openedAt = 0;  // Unix ms
  std::string address;   // the calling address of a peer's view; empty: none known
};

class CatalogSnapshotCache {
 public:
  // The build gate: one builder at a time; a waiter gives up when its
  // context ends.
  base::Status LockBuild(const base::Context& ctx);
  void UnlockBuild();
  // Builders waiting for the gate (observability).
  size_t BuildWaiters() const;

  // Everything below is guarded by mu.
  std::mutex mu;
  CatalogSnapshotViewPtr latest;
  std::map<CatalogFixedSnapshotKey, CatalogFixedSnapshot> fixed;
  CatalogSnapshotCacheStats stats;

  void RecordFailure();
  // maxPerPeer > 0: the peer's oldest live views are dropped first so that
  // it holds at most that many; a calling address holds at most
  // kCatalogMaxFixedViewsPerAddress, its oldest going first. Both are
  // counted under the same lock as the insert. A view of a generation
  // already held is rebased onto that picture (view is replaced).
  base::Status RememberFixedLocked(CatalogSnapshotViewPtr& view, const std::string& peerNodeID, int64_t nowMs,
                                   int maxPerPeer = 0, const std::string& address = "");
  void PruneFixedLocked(const CatalogState& state, int64_t nowMs);
  CatalogSnapshotViewPtr FixedSnapshotLocked(const CatalogState& state, const CatalogFixedSnapshotKey& key);
  CatalogSnapshotCacheStats StatsLocked() const;

 private:
  mutable std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool building_ = false;
  size_t waiters_ = 0;
};

// ---- the adapter ----

struct CatalogStoreSnapshotAdapterOptions {
  int prefixBits = 0;      // <= 0: 8; at most 12
  int pageSize = 0;        // <= 0: 50; at most 50
  int64_t maxRecords = 0;  // <= 0: 2^53-1; part of the cache configuration only
  ::qel::base::http::EndpointPolicy endpointPolicy;
};

class CatalogStoreSnapshotAdapter {
 public:
  // Not initialized: every operation fails as such.
  CatalogStoreSnapshotAdapter() = default;

  // A CatalogStore reader shares the cache
  // of this configuration with every other adapter over it; any other
  // reader gets a private one. Only the reader's ListDelta (when it has
  // one) lets views advance incrementally. A null clock is the system's.
  static base::Result<CatalogStoreSnapshotAdapter> Create(std::shared_ptr<CatalogSnapshotReader> reader,
                                                          const CatalogStoreSnapshotAdapterOptions& options,
                                                          std::shared_ptr<const base::Clock> clock = nullptr);

  // A view at that time (unset: now), not remembered.
  base::Result<CatalogSnapshotViewPtr> Build(const base::Context& ctx, MeshTime at);
  // The same, remembered as fixed without a peer or for that peer.
  base::Result<CatalogSnapshotViewPtr> OpenFixed(const base::Context& ctx, MeshTime at);
  // maxPerPeer > 0 bounds the live views the peer holds (its oldest go).
  base::Result<CatalogSnapshotViewPtr> OpenFixedForPeer(const base::Context& ctx, MeshTime at,
                                                        std::string_view peerNodeID, int maxPerPeer = 0);
  // The remembered fixed view, or ErrCatalogSnapshotChanged.
  base::Result<CatalogSnapshotViewPtr> FixedSnapshot(const base::Context& ctx, MeshTime at,
                                                     const CatalogSnapshotRef& expected);
  base::Result<CatalogSnapshotViewPtr> FixedSnapshotForPeer(const base::Context& ctx, MeshTime at,
                                                            const CatalogSnapshotRef& expected,
                                                            std::string_view peerNodeID);
  CatalogSnapshotCacheStats CacheStats() const;

  int prefixBits() const { return prefixBits_; }
  const std::shared_ptr<CatalogSnapshotCache>& cache() const { return cache_; }
  int pageSize() const { return pageSize_; }

 private:
  base::Result<CatalogSnapshotViewPtr> build(const base::Context& ctx, MeshTime at, bool fixed,
                                             const std::string& peerNodeID, int maxPerPeer = 0);
  base::Result<CatalogSnapshotViewPtr> BuildLocked(const base::Context& ctx, int64_t at, bool fixed,
                                                   const std::string& peerNodeID, int maxPerPeer);
  base::Result<CatalogSnapshotViewPtr> BuildFull(const base::Context& ctx, const std::string& instanceID,
                                                 int64_t generation, int64_t at, uint64_t& skippedNow);
  base::Result<CatalogSnapshotViewPtr> BuildIncremental(const base::Context& ctx, const CatalogSnapshotView& base,
                                                        int64_t generation, int64_t at, uint64_t& skippedNow);
  int64_t NowMs() const;

  std::shared_ptr<CatalogSnapshotReader> reader_;
  std::shared_ptr<CatalogSnapshotDeltaReader> delta_;
  std::shared_ptr<CatalogSnapshotCache> cache_;
  std::shared_ptr<const base::Clock> clock_;
  int prefixBits_ = kCatalogSyncDefaultPrefixBits;
  int pageSize_ = kCatalogSyncMaxPageSize;
  int64_t maxRecords_ = unsea::kMaxSafeJSONInteger;
  base::http::EndpointPolicy endpointPolicy_;
};

// The six counters summed over every cache of the store (zeros for none).
CatalogSnapshotCacheStats CatalogSnapshotCacheStatsOf(const CatalogStore* store);

}  // namespace qel::mesh
