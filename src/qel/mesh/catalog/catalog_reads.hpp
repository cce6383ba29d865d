#pragma once

// The read side of the relay catalog: the records of one catalog snapshot
// and of the changes between two generations, page by page, with the
// estimated size of the whole snapshot; the storage metrics of the
// readiness report; the cache of snapshot record counts; and the abstract
// operation sets through which other components hold the store.
//
// The reads themselves are operations of CatalogStore (catalog_store.hpp).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh {

// A pager's instance id or generations can no longer be served (another
// catalog instance, or history purged): start again from a fresh snapshot.
inline constexpr base::ErrorCode ErrCatalogSnapshotResetRequired{"catalog snapshot reset required"};

inline constexpr base::ErrorCode ErrCatalogSnapshotTimeRequired{"catalog snapshot time required"};
inline constexpr base::ErrorCode ErrCatalogPageLimit{"catalog page limit must be between 1 and 50"};
inline constexpr base::ErrorCode ErrCatalogBaseGenerationNegative{"catalog base generation cannot be negative"};
inline constexpr base::ErrorCode ErrCatalogDeltaMissingVersion{"catalog delta is missing an upsert version"};
inline constexpr base::ErrorCode ErrCatalogChangeCutoffRequired{"catalog change cutoff required"};
// The error of a node id that is not 64 lowercase hexadecimal characters.
inline constexpr base::ErrorCode ErrCatalogNodeIDInvalid{"nodeId must contain 64 lowercase hexadecimal characters"};

inline constexpr int kCatalogPageLimit = 50;
inline constexpr size_t kCatalogSnapshotCountCacheEntries = 128;

// Exactly 64 characters of 0-9 and a-f, else ErrCatalogNodeIDInvalid.
base::Status ValidateCatalogNodeID(std::string_view nodeID);

// One relay's record. Never on the wire. Snapshot and delta pages fill only
// Advertisement, RecordHash and Generation.
struct CatalogRecord {
  RelayAdvertisement advertisement;  // with its signature
  std::string recordHash;            // 64 lowercase hex
  std::vector<std::string> sources;  // sorted, at most 32
  int64_t firstSeenAt = 0;           // Unix ms
  int64_t lastSeenAt = 0;            // Unix ms
  int64_t generation = 0;            // generation at which this version became visible
};

// The contents of the catalog's state row.
struct CatalogState {
  std::string instanceID;  // 32 lowercase hex
  int64_t currentGeneration = 0;
  int64_t retainedFromGeneration = 0;
  bool operator==(const CatalogState&) const = default;
};

// Stored rows that cannot be read back (an advertisement that does not
// decode, or one filed under another node id) do not fail a page: they are
// left out of Records and listed in SkippedNodeIDs, so that one bad row
// never halts catalog sync for the whole relay. This holds for every reader,
// not only the snapshot views: peer selection, DHT routing refresh, the
// status tracker, the discovery pages and the catalog page route read the
// same rows, and a failed page would stop each of them for as long as the
// row stays. Writes never file an advertisement under another node id, so a
// skip means damaged storage, never a peer's input. A skipped row still counts
// in EstimatedLocalCount, takes its place in the node-id order and in the
// page limit, and may be the NextAfterNodeID.
struct CatalogSnapshotPage {
  std::vector<CatalogRecord> records;  // ascending node id
  std::vector<std::string> skippedNodeIDs;
  int64_t snapshotGeneration = 0;
  int64_t snapshotAt = 0;  // Unix ms
  std::string nextAfterNodeID;
  bool hasMore = false;
  int64_t estimatedLocalCount = 0;  // records of the whole snapshot
};

// For a skipped upsert the node's earlier state is no longer current: a
// holder of the older snapshot drops the node.
struct CatalogDeltaPage {
  std::vector<CatalogRecord> records;  // latest change an upsert
  std::vector<std::string> removedNodeIDs;
  std::vector<std::string> skippedNodeIDs;
  int64_t snapshotGeneration = 0;  // the target generation
  int64_t snapshotAt = 0;          // Unix ms
  std::string nextAfterNodeID;
  bool hasMore = false;
  int64_t estimatedLocalCount = 0;  // records of the whole snapshot at the target
};

// The `storage` member of the catalog readiness report.
struct CatalogStorageMetrics {
  int64_t Generation = 0;
  int64_t ValidRecordCount = 0;
  int64_t ExpiredRecordCount = 0;  // always 0
  int64_t ConflictRecordCount = 0;
  int64_t ConflictOccurrenceCount = 0;
  int64_t SampledAt = 0;  // Unix ms
  bool operator==(const CatalogStorageMetrics&) const = default;
};
QEL_JSON(CatalogStorageMetrics, (Generation, Name("generation")), (ValidRecordCount, Name("validRecordCount")),
         (ExpiredRecordCount, Name("expiredRecordCount")), (ConflictRecordCount, Name("conflictRecordCount")),
         (ConflictOccurrenceCount, Name("conflictOccurrenceCount")), (SampledAt, Name("sampledAt")))

struct AdaptiveCatalogRetentionOptions {
  std::string localNodeID;
  int maxRecords = 0;
  std::function<std::string(const RelayAdvertisement&)> failureDomain;
};

struct AdaptiveCatalogPruneResult {
  int policyVersion = 0;
  int before = 0;
  int retained = 0;
  int removed = 0;
  std::array<int, 256> prefixCounts{};
};

// Record counts of snapshots by (instance id, generation, snapshot time).
// The number of records visible at one retained generation never changes,
// so entries need no invalidation; at most 128 are kept, least recently
// used first out. The mutex is held only for map work, never while counting.
struct CatalogSnapshotCountKey {
  std::string instanceID;
  int64_t generation = 0;
  int64_t snapshotAt = 0;
  auto operator<=>(const CatalogSnapshotCountKey&) const = default;
};

class CatalogSnapshotCountCache {
 public:
  // A hit, or count() on a miss (nothing is cached when it fails). Two
  // concurrent misses may both count; the later returns the earlier's entry.
  base::Result<int64_t> load(const CatalogSnapshotCountKey& key, const std::function<base::Result<int64_t>()>& count);
  size_t size() const;
  bool Contains(const CatalogSnapshotCountKey& key) const;

 private:
  struct Entry {
    int64_t count = 0;
    uint64_t lastAccess = 0;
  };
  mutable std::mutex mu_;
  std::map<CatalogSnapshotCountKey, Entry> entries_;
  uint64_t clock_ = 0;
};

// ---- abstract operation sets ----
// Interfaces inherit virtually so that one store can offer several of them.

class CatalogSnapshotReader {
 public:
  virtual ~CatalogSnapshotReader() = default;
  // expectedInstanceID may be empty (no comparison); generation unset means
  // the current one.
  virtual base::Result<CatalogSnapshotPage> ListSnapshot(const base::Context& ctx, std::string_view expectedInstanceID,
                                                         std::optional<int64_t> generation, MeshTime snapshotAt,
                                                         std::string_view afterNodeID, int limit) = 0;
  virtual base::Result<CatalogState> State(const base::Context& ctx) = 0;
};

class CatalogSnapshotDeltaReader {
 public:
  virtual ~CatalogSnapshotDeltaReader() = default;
  virtual base::Result<CatalogDeltaPage> ListDelta(const base::Context& ctx, std::string_view expectedInstanceID,
                                                   int64_t since, std::optional<int64_t> target, MeshTime snapshotAt,
                                                   std::string_view afterNodeID, int limit) = 0;
};

class CatalogAdvertisementStore {
 public:
  virtual ~CatalogAdvertisementStore() = default;
  // The node's current record whatever its expiry; nullopt when there is none.
  virtual base::Result<std::optional<CatalogRecord>> GetValid(const base::Context& ctx, std::string_view nodeID,
                                                              MeshTime now) = 0;
};

class CatalogStorageMetricsReader {
 public:
  virtual ~CatalogStorageMetricsReader() = default;
  virtual base::Result<::qel::mesh::CatalogStorageMetrics> CatalogStorageMetrics(const base::Context& ctx,
                                                                                 MeshTime now) = 0;
};

}  // namespace qel::mesh
