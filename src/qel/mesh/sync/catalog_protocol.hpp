#pragma once

// Wire records of the catalog peer protocol (version 1): the requests and
// answers of the four Merkle routes and of the page route, their validators,
// the record-request normaliser shared with gossip, and the local inventory
// set of one leaf. The summary records themselves (snapshot ref, summaries,
// inventory pages, advertisement batches) belong to the snapshot views.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::sync {

inline constexpr int64_t kCatalogPeerProtocolVersion = 1;
inline constexpr int kCatalogMaxInventoryPage = 50;
inline constexpr int kCatalogMaxRecordRequests = 50;
inline constexpr int kCatalogDefaultInventoryLimit = 512;
inline constexpr int kCatalogMaxInventoryLimit = 4096;

inline constexpr std::string_view kCatalogSummaryPath = "/api/mesh/v1/catalog/summary";
inline constexpr std::string_view kCatalogPrefixesPath = "/api/mesh/v1/catalog/prefixes";
inline constexpr std::string_view kCatalogInventoryPath = "/api/mesh/v1/catalog/inventory";
inline constexpr std::string_view kCatalogAdvertisementsPath = "/api/mesh/v1/catalog/advertisements";
inline constexpr std::string_view kCatalogPagePath = "/api/mesh/v1/catalog/page";

inline constexpr base::ErrorCode ErrCatalogProtocolVersion{"unsupported catalog peer protocol version"};

// ---- Merkle half ----

struct CatalogSummaryRequestV1 {
  int64_t version = 0;
};
QEL_JSON(CatalogSummaryRequestV1, version)

struct CatalogSummaryResponseV1 {
  int64_t version = 0;
  std::string type;
  int64_t snapshotAt = 0;
  CatalogSyncSummary summary;
};
QEL_JSON(CatalogSummaryResponseV1, version, type, snapshotAt, summary)

struct CatalogPrefixesRequestV1 {
  int64_t version = 0;
  int64_t snapshotAt = 0;
  CatalogSnapshotRef expected;
  std::string parentPrefix;
};
QEL_JSON(CatalogPrefixesRequestV1, version, snapshotAt, expected, parentPrefix)

struct CatalogPrefixesResponseV1 {
  int64_t version = 0;
  std::string type;
  CatalogPrefixSummarySet set;
};
QEL_JSON(CatalogPrefixesResponseV1, version, type, set)

struct CatalogInventoryRequestV1 {
  int64_t version = 0;
  int64_t snapshotAt = 0;
  CatalogSnapshotRef expected;
  std::string prefix;
  std::string afterNodeId;
  int64_t limit = 0;
};
QEL_JSON(CatalogInventoryRequestV1, version, snapshotAt, expected, prefix, afterNodeId, limit)

// The inventory page as it travels: an empty page's entries are null.
struct CatalogInventoryPageWire {
  CatalogSnapshotRef snapshot;
  CatalogPrefixSummary summary;
  std::optional<std::vector<CatalogInventoryEntry>> entries;
  std::string nextAfterNodeId;
  bool hasMore = false;
};
QEL_JSON(CatalogInventoryPageWire, snapshot, summary, entries, nextAfterNodeId, hasMore)

CatalogInventoryPageWire InventoryPageToWire(CatalogSyncInventoryPage page);
CatalogSyncInventoryPage InventoryPageFromWire(CatalogInventoryPageWire wire);

struct CatalogInventoryResponseV1 {
  int64_t version = 0;
  std::string type;
  CatalogInventoryPageWire page;
};
QEL_JSON(CatalogInventoryResponseV1, version, type, page)

struct CatalogAdvertisementsRequestV1 {
  int64_t version = 0;
  int64_t snapshotAt = 0;
  CatalogSnapshotRef expected;
  std::vector<CatalogRecordRequest> requests;
};
QEL_JSON(CatalogAdvertisementsRequestV1, version, snapshotAt, expected, requests)

struct CatalogAdvertisementsResponseV1 {
  int64_t version = 0;
  std::string type;
  CatalogSyncAdvertisementBatch batch;
};
QEL_JSON(CatalogAdvertisementsResponseV1, version, type, batch)

// ---- listing half ----

struct CatalogPageRequest {
  int64_t version = 0;
  std::optional<CatalogSnapshotRef> expected;
  int64_t snapshotAt = 0;
  int64_t since = 0;
  std::string after;
};
QEL_JSON(CatalogPageRequest, version, (expected, OmitEmpty), (snapshotAt, OmitEmpty), (since, OmitEmpty),
         (after, OmitEmpty))

struct CatalogPageResponse {
  int64_t version = 0;
  std::string type;
  CatalogSnapshotRef snapshot;
  int64_t snapshotAt = 0;
  std::vector<RelayAdvertisement> items;
  std::string nextAfter;
  bool hasMore = false;
};
QEL_JSON(CatalogPageResponse, version, type, snapshot, snapshotAt, items, nextAfter, hasMore)

// ---- local comparison record ----

// Every digest of one leaf of one snapshot; built and compared locally.
struct CatalogInventorySet {
  CatalogSnapshotRef snapshot;
  CatalogPrefixSummary summary;
  std::vector<CatalogInventoryEntry> entries;
};

// ---- validators ----

base::Status ValidateCatalogSnapshotRef(const CatalogSnapshotRef& ref);
base::Status ValidateCatalogSyncSummary(const CatalogSyncSummary& summary);
base::Status ValidateCatalogPrefixSummarySet(const CatalogPrefixSummarySet& set, const CatalogSyncSummary& summary);
base::Status ValidateCatalogSnapshotRequest(int64_t version, int64_t snapshotAt, const CatalogSnapshotRef& expected);
base::Status ValidateCatalogPrefixesRequestV1(const CatalogPrefixesRequestV1& request);
base::Status ValidateCatalogInventoryRequestV1(const CatalogInventoryRequestV1& request);
base::Status ValidateCatalogAdvertisementsRequestV1(const CatalogAdvertisementsRequestV1& request);
base::Status ValidateCatalogSummaryResponseV1(const CatalogSummaryResponseV1& response);
base::Status ValidateCatalogPrefixesResponseV1(const CatalogPrefixesResponseV1& response,
                                               const CatalogSyncSummary& summary);
// Version, JSON-safe numbers, after a node id, expected with snapshotAt,
// snapshotAt with after.
base::Status ValidateCatalogPageRequest(const CatalogPageRequest& request);

// Sorted by node id, one request per node id: identical repeats fold, any
// other repeat fails.
base::Result<std::vector<CatalogRecordRequest>> NormalizeCatalogRecordRequests(
    const std::vector<CatalogRecordRequest>& requests);

// The leaf's digests of a local tree. limit < 1: 512; at most 4096.
base::Result<CatalogInventorySet> NewCatalogInventorySet(std::string_view instanceID, int64_t generation,
                                                         const CatalogMerkleTree& tree, std::string_view leafPrefix,
                                                         int limit);

// A validation failure of one side's record: "<side> catalog inventory:
// <cause>", the cause kept in the chain.
base::Error CatalogSideError(std::string_view side, const base::Error& cause);

}  // namespace qel::mesh::sync
