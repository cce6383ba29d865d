#pragma once

// The catalog readiness report: does the catalog hold enough usable relays
// over enough failure domains, and has this relay recently synchronised
// with relays in enough distinct domains? The tracker reads the catalog
// (never writes it), keeps the anti-entropy counters and caches the
// coverage scan per catalog generation.
//
// Locks: policyMu_ (mode), mu_ (progress), coverageMu_ and storageMu_
// (caches, held across their database reads so that concurrent reports
// queue behind one scan). No operation holds two of them at once.
//
// A relay whose advertisement has expired is not usable: it counts neither
// as a candidate nor toward the failure domains.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/sync/anti_entropy.hpp"

namespace qel::mesh::sync {

struct CatalogAntiEntropyMetrics {
  uint64_t peerSuccessCount = 0;
  uint64_t peerFailureCount = 0;
  uint64_t roundFailureCount = 0;
  int64_t lastComparedPrefixes = 0;
  int64_t lastComparedInventories = 0;
  int64_t lastRequestedRecords = 0;
  int64_t lastInsertedRecords = 0;
  int64_t lastUpdatedRecords = 0;
  int64_t lastDuplicateRecords = 0;
  int64_t lastStaleRecords = 0;
  int64_t lastConflictRecords = 0;
  bool operator==(const CatalogAntiEntropyMetrics&) const = default;
};
QEL_JSON(CatalogAntiEntropyMetrics, peerSuccessCount, peerFailureCount, roundFailureCount, lastComparedPrefixes,
         lastComparedInventories, lastRequestedRecords, lastInsertedRecords, lastUpdatedRecords, lastDuplicateRecords,
         lastStaleRecords, lastConflictRecords)

struct CatalogOperationalStatus {
  std::string mode;
  std::string state;
  int64_t validCandidateCount = 0;
  int64_t failureDomainCount = 0;
  int64_t recentSyncDomainCount = 0;
  int64_t lastAntiEntropyAt = 0;
  int64_t lastAntiEntropyFailureAt = 0;
  std::string lastErrorCode;
  std::optional<CatalogStorageMetrics> storage;
  std::optional<CatalogSnapshotCacheStats> merkleCache;
  CatalogAntiEntropyMetrics antiEntropy;
};
QEL_JSON(CatalogOperationalStatus, mode, state, validCandidateCount, failureDomainCount, recentSyncDomainCount,
         (lastAntiEntropyAt, OmitEmpty), (lastAntiEntropyFailureAt, OmitEmpty), (lastErrorCode, OmitEmpty),
         (storage, OmitEmpty), (merkleCache, OmitEmpty), antiEntropy)

// Node id -> Unix ms of the last successful discovery crawl since a time.
using RecentDiscoverySuccessesFn =
    std::function<base::Result<std::map<std::string, int64_t>>(const base::Context& ctx, int64_t sinceMs)>;

struct CatalogStatusTrackerOptions {
  std::shared_ptr<CatalogSnapshotReader> reader;
  std::string localNodeID;
  std::string catalogMode;
  int64_t minReadyRecords = 0;                          // <= 0: 64
  int64_t minReadyFailureDomains = 0;                   // <= 0: 4
  int64_t minRecentSyncDomains = 0;                     // <= 0: 2
  std::chrono::nanoseconds syncFreshness{0};            // <= 0: 35 minutes
  int pageSize = 0;                                     // <= 0: 50
  int64_t maxRecords = 0;                               // <= 0: 2^53-1
  RecentDiscoverySuccessesFn recentDiscoverySuccesses;  // optional
  std::shared_ptr<const base::Clock> clock;             // null: the system's
};

class CatalogStatusTracker {
 public:
  static base::Result<std::shared_ptr<CatalogStatusTracker>> Create(CatalogStatusTrackerOptions options);

  void MarkStarted();
  base::Status SetCatalogMode(std::string_view mode, int64_t maxRecords);
  void RecordAntiEntropyResult(std::string_view peerNodeID, const CatalogAntiEntropyResult& result, MeshTime at);
  void RecordAntiEntropySuccess(std::string_view peerNodeID, MeshTime at);
  void RecordAntiEntropyFailure(std::string_view code, MeshTime at);
  void RecordAntiEntropyPeerFailure(std::string_view code, MeshTime at);
  base::Result<CatalogOperationalStatus> Status(const base::Context& ctx, MeshTime at);

  bool Started() const;

 private:
  struct Coverage {
    bool initialized = false;
    std::string instanceID;
    int64_t generation = 0;
    int64_t candidateCount = 0;
    int64_t failureDomainCount = 0;
    // The earliest expiry of a counted relay: expiry changes the counts
    // without a new catalog generation.
    int64_t validUntil = 0;
    std::set<std::string> trackedPeerIDs;
    std::shared_ptr<const std::map<std::string, std::string>> peerFailureDomains;
  };
  struct StorageCache {
    bool initialized = false;
    int64_t generation = 0;
    int64_t validUntil = 0;
    CatalogStorageMetrics metrics;
  };

  CatalogStatusTracker() = default;
  void RecordFailure(std::string_view code, MeshTime at, bool round);
  int64_t Millis(MeshTime at) const;
  base::Result<Coverage> CatalogCoverage(const base::Context& ctx, int64_t nowMs, const std::set<std::string>& tracked);
  base::Result<std::optional<CatalogStorageMetrics>> StorageMetrics(const base::Context& ctx, const CatalogState& state,
                                                                    int64_t nowMs);
  bool FallbackCandidate(const CatalogRecord& record, int64_t nowMs) const;

  CatalogStatusTrackerOptions options_;

  mutable std::shared_mutex policyMu_;
  std::string catalogMode_;
  int64_t maxRecords_ = 0;

  mutable std::mutex mu_;
  bool started_ = false;
  bool everReady_ = false;
  std::map<std::string, int64_t> recentSuccessfulPeerAt_;
  int64_t lastAntiEntropyAt_ = 0;
  int64_t lastAntiEntropyFailureAt_ = 0;
  std::string lastErrorCode_;
  CatalogAntiEntropyMetrics antiEntropy_;

  std::mutex coverageMu_;
  Coverage coverage_;
  std::mutex storageMu_;
  StorageCache storage_;
};

}  // namespace qel::mesh::sync
