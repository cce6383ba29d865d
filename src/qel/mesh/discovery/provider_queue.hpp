#pragma once

// The discovery provider queue: admitted endpoints of relays that offer
// the discoveryProvider capability, leased one at a time to a worker slot
// that crawls the provider's catalog, and the crawl rounds over them.
// Claims and finishes run under the transaction advisory lock 741192820;
// a finish also takes the catalog's per-node lock, so a de-admission never
// interleaves with a merge of the same relay. Failing endpoints lose their
// admission after 11 counted failures; a relay left without an admitted
// endpoint leaves the catalog.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::discovery {

inline constexpr base::ErrorCode ErrDiscoveryLeaseLost{"discovery lease lost"};

inline constexpr int64_t kDiscoveryQueueLock = 741192820;
inline constexpr int64_t kDiscoveryTaskLeaseMs = 60'000;
inline constexpr int kMaxDiscoveryFailures = 11;
inline constexpr int64_t kDiscoveryRoundsKept = 100;
inline constexpr int kDiscoveryStatusRounds = 20;
inline constexpr int kDiscoveryMaxConcurrent = 3;
inline constexpr int kMaxRecentDiscoverySuccesses = 256;
inline constexpr std::string_view kDiscoveryYield = "yield";
// An endpoint whose crawl finished (success or failure) is claimed again
// only this long after the finish: without it the slots would crawl the
// same providers back to back, and a provider that is down for a moment
// would use up its failures and lose its admission within a second. A
// crawl that yielded goes on at once.
inline constexpr int64_t kDiscoveryRecrawlSpacingMs = 30'000;
// Source label of provider endpoints that the queue found in the catalog
// without an admission row; they are checked like any other candidate.
inline constexpr std::string_view kDiscoveryCatalogSource = "catalog";

// The catalog page request of a crawl (the provider's catalog page route).
struct DiscoveryPageRequest {
  int64_t version = 0;
  std::optional<CatalogSnapshotRef> expected;
  int64_t snapshotAt = 0;
  int64_t since = 0;
  std::string after;
  bool operator==(const DiscoveryPageRequest&) const = default;
};
QEL_JSON(DiscoveryPageRequest, version, (expected, OmitEmpty), (snapshotAt, OmitEmpty), (since, OmitEmpty),
         (after, OmitEmpty))

struct DiscoveryProgress {
  bool Legacy = false;
  std::optional<CatalogSnapshotRef> Completed;
  DiscoveryPageRequest Page;
  std::string LegacyCursor;
  std::string LegacyAfter;
  bool operator==(const DiscoveryProgress&) const = default;
};
QEL_JSON(DiscoveryProgress, (Legacy, Name("legacy"), OmitEmpty), (Completed, Name("completed"), OmitEmpty),
         (Page, Name("page")), (LegacyCursor, Name("legacyCursor"), OmitEmpty),
         (LegacyAfter, Name("legacyAfter"), OmitEmpty))

struct DiscoveryTask {
  std::string nodeID;
  std::string endpoint;
  RelayAdvertisement advertisement;
  std::string token;
  int64_t rank = 0;
  DiscoveryProgress progress;
};

struct DiscoveryFinishResult {
  int failures = 0;
  bool lostAdmission = false;
};

struct DiscoveryRoundStatus {
  int64_t round = 0;
  int64_t startedAt = 0;
  int64_t finishedAt = 0;
  int64_t attempts = 0;
  int64_t failures = 0;
  int64_t removed = 0;
  int64_t yielded = 0;
  std::optional<int64_t> durationMs;
};
QEL_JSON(DiscoveryRoundStatus, round, startedAt, finishedAt, attempts, failures, removed, yielded,
         (durationMs, OmitEmpty))

// Written with its members in ascending key order, as the status route
// shows it.
struct DiscoveryQueueStatus {
  int64_t active = 0;
  int64_t maxConcurrent = kDiscoveryMaxConcurrent;
  int64_t queued = 0;
  std::vector<DiscoveryRoundStatus> rounds;
};
QEL_JSON(DiscoveryQueueStatus, active, maxConcurrent, queued, rounds)

// Frees every lease of the inbox and the queue (run once when a worker
// process starts), then stages, as inbox candidates, the endpoints of
// provider relays in the catalog that have no admission row yet: they are
// crawled only once they passed the identity and health check.
base::Status InitializeDiscoveryQueue(const base::Context& ctx, CatalogStore& store, std::string_view localNodeID);

base::Result<std::optional<DiscoveryTask>> ClaimDiscoveryTask(const base::Context& ctx, CatalogStore& store,
                                                              std::string_view localNodeID, std::string_view token,
                                                              bool preferHealthy);

// Stores the progress and extends the lease; ErrDiscoveryLeaseLost when the
// token no longer holds the row.
base::Status SaveDiscoveryProgress(const base::Context& ctx, CatalogStore& store, const DiscoveryTask& task);

// lastError "yield" leaves the failure count alone; a lost lease changes
// nothing and is no error.
base::Result<DiscoveryFinishResult> FinishDiscoveryTask(const base::Context& ctx, CatalogStore& store, bool failed,
                                                        std::string_view lastError, const DiscoveryTask& task);

base::Result<DiscoveryQueueStatus> DiscoveryStatus(const base::Context& ctx, CatalogStore& store);

// Deletes finished rounds below the greatest round number minus 99.
base::Status PruneDiscoveryHistory(const base::Context& ctx, CatalogStore& store);

// Node id -> the latest successful crawl at or after sinceMs, for the 256
// most recent relays.
base::Result<std::map<std::string, int64_t>> RecentDiscoverySuccesses(const base::Context& ctx, CatalogStore& store,
                                                                      int64_t sinceMs);

}  // namespace qel::mesh::discovery
