#pragma once

// The routing table learns its peers from the relay catalog. The refresher
// reads one catalog snapshot and offers every routing-capable relay whose
// advertisement validates to the table (as a not yet healthy entry; the
// lookups mark the ones that answer). The maintenance worker calls it
// directly; the lookups that readers and the replicator use go through a
// coordinator that runs at most one refresh at a time and at most one per
// minimum interval, and through the refreshing lookup that asks the
// coordinator before each lookup.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/dht/routing_table.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::dht {

inline constexpr int kCatalogRoutingRefreshPageSize = 50;

struct CatalogRoutingRefreshResult {
  int64_t scanned = 0;   // catalog records read
  int64_t eligible = 0;  // records that became routing peers
  int64_t added = 0;     // peers the table newly placed
  int64_t rejected = 0;  // records that did not qualify, and peers the table refused
  int64_t pruned = 0;    // always 0: nothing is removed
  bool operator==(const CatalogRoutingRefreshResult&) const = default;
};

// The one operation the maintenance worker and the coordinator hold.
class DHTRoutingRefresh {
 public:
  virtual ~DHTRoutingRefresh() = default;
  // Errors come with the counts reached so far as a detail.
  virtual base::Result<CatalogRoutingRefreshResult> Refresh(const base::Context& ctx, MeshTime now) = 0;
};

class CatalogRoutingRefresher final : public DHTRoutingRefresh {
 public:
  // Page size <= 0 is 50 and may not exceed 50;
  // a record limit <= 0 is 2^53 - 1 (kept, not used).
  static base::Result<std::shared_ptr<CatalogRoutingRefresher>> Create(std::shared_ptr<CatalogSnapshotReader> reader,
                                                                       std::shared_ptr<RoutingTable> table,
                                                                       std::string localNodeID,
                                                                       AdvertisementValidationOptions validation,
                                                                       int pageSize = 0, int64_t maxRecords = 0);

  base::Result<CatalogRoutingRefreshResult> Refresh(const base::Context& ctx, MeshTime now) override;

  // The routing peer a catalog record yields, or nullopt when it does not
  // qualify.
  std::optional<RoutingPeer> routingPeer(const base::Context& ctx, const CatalogRecord& record, MeshTime now) const;

 private:
  CatalogRoutingRefresher() = default;

  std::shared_ptr<CatalogSnapshotReader> reader_;
  std::shared_ptr<RoutingTable> table_;
  std::string localNodeID_;
  AdvertisementValidationOptions validation_;
  int pageSize_ = kCatalogRoutingRefreshPageSize;
  int64_t maxRecords_ = 0;
};

class CatalogRoutingCoordinator {
 public:
  CatalogRoutingCoordinator(std::shared_ptr<DHTRoutingRefresh> refresh, std::chrono::nanoseconds minInterval)
      : refresh_(std::move(refresh)), minInterval_(minInterval) {}

  // A running refresh is joined (or the caller's context ends first); within
  // minInterval of the last attempt its error is given again; otherwise
  // one refresh runs under the caller's context.
  base::Status EnsureFresh(const base::Context& ctx, MeshTime now);

 private:
  struct Flight;

  std::shared_ptr<DHTRoutingRefresh> refresh_;
  std::chrono::nanoseconds minInterval_;
  std::mutex mu_;  // guards the three below; never held during a refresh
  MeshTime lastAttempt_{};
  std::optional<base::Error> lastErr_;
  std::shared_ptr<Flight> inFlight_;
};

// A lookup that brings the routing table up to date from the catalog first
// (ignoring how that went) and then looks up with whatever the table holds.
class CatalogRefreshingDHTLookup final : public DHTLookupOps {
 public:
  CatalogRefreshingDHTLookup(std::shared_ptr<DHTLookupOps> backend,
                             std::shared_ptr<CatalogRoutingCoordinator> coordinator)
      : backend_(std::move(backend)), coordinator_(std::move(coordinator)) {}

  base::Result<DHTLookupResult> FindNode(const base::Context& ctx, std::string_view targetKey, MeshTime now) override;
  base::Result<DHTLookupResult> FindRecord(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                           MeshTime now) override;

 private:
  std::shared_ptr<DHTLookupOps> backend_;
  std::shared_ptr<CatalogRoutingCoordinator> coordinator_;
};

}  // namespace qel::mesh::dht
