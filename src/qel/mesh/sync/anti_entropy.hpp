#pragma once

// The calling side of the Merkle catalog protocol and the pull-only
// anti-entropy built on it.
//
// CatalogPeer is the client of one remote relay's catalog routes; it
// remembers the snapshot the remote pinned for this relay and sends every
// later call under it. AntiEntropyPlanner compares summaries, prefix sets
// and leaf inventories. CatalogAntiEntropyCoordinator::Sync runs one pass:
// descend through differing prefixes, compare differing leaves digest by
// digest, fetch what the peer has that this relay lacks or holds older, and
// merge it. Nothing is merged unless the whole descent succeeded and the
// local catalog still stands at the compared generation; nothing is ever
// sent to the peer of this relay's own records.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::mesh::sync {

inline constexpr size_t kCatalogPeerAnswerLimit = 1048576;
inline constexpr std::string_view kAntiEntropySource = "anti-entropy:peer";

// How often one call waits out a 429 "rate_limited" answer and is sent
// again before its failure ends the pass.
inline constexpr int kCatalogPeerRateLimitRetries = 3;

// One authenticated POST to a peer route: the DirectClient's, or a fake.
using CatalogPeerPoster = std::function<transport::AuthenticatedJSONOutcome(
    const base::Context& ctx, std::string_view path, std::string_view body)>;

// A ForwardError coded "catalog_snapshot_changed" or
// "catalog_inventory_too_large" becomes the matching named error (its text,
// ": " and the failure's text, the failure kept as the cause); anything else
// is returned unchanged.
base::Error MapCatalogPeerError(const base::Error& err);

class CatalogPeer final : public CatalogAntiEntropyPeer {
 public:
  static base::Result<std::shared_ptr<CatalogPeer>> Create(std::shared_ptr<transport::DirectClient> client,
                                                           transport::ForwardTarget target);
  // The same over another transport (tests, in-process peers).
  static base::Result<std::shared_ptr<CatalogPeer>> CreateWithPoster(CatalogPeerPoster poster,
                                                                     transport::ForwardTarget target);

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

  const transport::ForwardTarget& target() const { return target_; }

 private:
  CatalogPeer(CatalogPeerPoster poster, transport::ForwardTarget target)
      : poster_(std::move(poster)), target_(std::move(target)) {}
  template <class Req, class Resp>
  base::Status Post(const base::Context& ctx, std::string_view path, const Req& request, Resp& response) const;
  // The remembered snapshotAt when the remembered ref is the one named.
  base::Result<std::pair<int64_t, CatalogSyncSummary>> Snapshot(const CatalogSnapshotRef& expected) const;

  CatalogPeerPoster poster_;
  transport::ForwardTarget target_;
  mutable std::shared_mutex mu_;
  mutable int64_t snapshotAt_ = 0;
  mutable CatalogSyncSummary summary_;
};

// ---- planner ----

struct CatalogSummaryPlan {
  bool inSync = false;
  std::vector<std::string> comparePrefixes;
};

struct CatalogPrefixPlan {
  std::vector<std::string> comparePrefixes;
  std::vector<std::string> compareInventories;
};

struct CatalogDigestConflict {
  std::string nodeID;
  CatalogInventoryEntry local;
  CatalogInventoryEntry remote;
  bool operator==(const CatalogDigestConflict&) const = default;
};

struct CatalogInventoryPlan {
  std::vector<CatalogRecordRequest> requestFromRemote;
  std::vector<CatalogRecordRequest> requestFromLocal;
  std::vector<CatalogDigestConflict> conflicts;
};

class AntiEntropyPlanner {
 public:
  explicit AntiEntropyPlanner(int maxInventoryEntries) : maxInventoryEntries_(maxInventoryEntries) {}

  base::Result<CatalogSummaryPlan> CompareSummaries(const CatalogSyncSummary& local,
                                                    const CatalogSyncSummary& remote) const;
  base::Result<CatalogPrefixPlan> ComparePrefixSummaries(const CatalogSyncSummary& local,
                                                         const CatalogSyncSummary& remote,
                                                         const CatalogPrefixSummarySet& localSet,
                                                         const CatalogPrefixSummarySet& remoteSet) const;
  base::Result<CatalogInventoryPlan> CompareInventories(const CatalogSyncSummary& local,
                                                        const CatalogSyncSummary& remote,
                                                        const CatalogInventorySet& localSet,
                                                        const CatalogInventorySet& remoteSet) const;

 private:
  int maxInventoryEntries_;
};

// ---- coordinator ----

struct CatalogAntiEntropyOptions {
  int prefixBits = 0;
  int pageSize = 0;
  int64_t maxRecords = 0;
  ::qel::base::http::EndpointPolicy endpointPolicy;
  int maxInventoryEntries = 0;     // <= 0: 512; at most 4096
  int inventoryPageSize = 0;       // <= 0: 50; at most 50
  int advertisementBatchSize = 0;  // <= 0: 50; at most 50
  std::string source;              // empty: "anti-entropy:peer"
  AdvertisementValidationOptions validation;
};

struct CatalogAntiEntropyResult {
  CatalogSnapshotRef localSnapshot;
  CatalogSnapshotRef remoteSnapshot;
  int64_t comparedPrefixes = 0;
  int64_t comparedInventories = 0;
  int64_t requestedRecords = 0;
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t duplicates = 0;
  int64_t stale = 0;
  int64_t conflicts = 0;
  bool operator==(const CatalogAntiEntropyResult&) const = default;
};

// The counters reached are kept with any failure.
struct CatalogAntiEntropyOutcome {
  CatalogAntiEntropyResult result;
  std::optional<base::Error> err;
};

class CatalogAntiEntropySynchronizer {
 public:
  virtual ~CatalogAntiEntropySynchronizer() = default;
  virtual CatalogAntiEntropyOutcome Sync(const base::Context& ctx, const CatalogAntiEntropyPeer& peer, MeshTime at) = 0;
};

class CatalogAntiEntropyCoordinator final : public CatalogAntiEntropySynchronizer {
 public:
  // A null clock is the system's.
  static base::Result<std::shared_ptr<CatalogAntiEntropyCoordinator>> Create(
      std::shared_ptr<CatalogSyncStore> store, CatalogAntiEntropyOptions options,
      std::shared_ptr<const base::Clock> clock = nullptr);

  CatalogAntiEntropyOutcome Sync(const base::Context& ctx, const CatalogAntiEntropyPeer& peer, MeshTime at) override;

 private:
  CatalogAntiEntropyCoordinator() : planner_(kCatalogDefaultInventoryLimit) {}
  base::Status sync(const base::Context& ctx, const CatalogAntiEntropyPeer& peer, MeshTime at,
                    CatalogAntiEntropyResult& result);
  base::Result<CatalogInventorySet> ReadRemoteInventory(const base::Context& ctx, const CatalogAntiEntropyPeer& peer,
                                                        const CatalogSnapshotRef& ref, const std::string& leaf) const;
  base::Result<std::vector<RelayAdvertisement>> ReadRemoteAdvertisements(
      const base::Context& ctx, const CatalogAntiEntropyPeer& peer, const CatalogSnapshotRef& ref,
      const std::vector<CatalogRecordRequest>& requests, MeshTime passTime) const;

  std::shared_ptr<CatalogSyncStore> store_;
  CatalogStoreSnapshotAdapter adapter_;
  AntiEntropyPlanner planner_;
  std::shared_ptr<const base::Clock> clock_;
  int maxInventoryEntries_ = kCatalogDefaultInventoryLimit;
  int inventoryPageSize_ = kCatalogMaxInventoryPage;
  int advertisementBatchSize_ = kCatalogMaxRecordRequests;
  std::string source_;
  AdvertisementValidationOptions validation_;
};

}  // namespace qel::mesh::sync
