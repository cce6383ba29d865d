#pragma once

// The discovery routes: the client discovery and relay-hint routes under
// /api/pub/{ownerPub}/mesh/ and the anonymous status discovery routes
// under /status/. The hub hands them what it owns through
// DiscoveryRouteDeps, so the routes need nothing above this module.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/mesh/catalog/catalog_cursor.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/catalog/relay_hints.hpp"
#include "qel/mesh/discovery_status/outbound_gate.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/sync/status_tracker.hpp"

namespace qel::mesh::sync {
class MeshCatalogRuntime;
}

namespace qel::mesh::discovery {

inline constexpr base::ErrorCode ErrInvalidStatusDiscoveryCursor{"invalid status discovery cursor"};
inline constexpr size_t kMaxRelayURLRequestBytes = 4096;
inline constexpr size_t kMaxRelayURLBytes = 2048;

// What the hub lends the routes; absent members switch their routes off
// as the routes' own rules say.
struct DiscoveryRouteDeps {
  const Runtime* mesh = nullptr;
  std::shared_ptr<CatalogStore> catalog;
  const CatalogCursorCodec* cursor = nullptr;  // only with discovery on
  const RelayHintImporter* relayHints = nullptr;
  // Readiness report of the catalog runtime; empty without one.
  std::function<base::Result<sync::CatalogOperationalStatus>(const base::Context&, MeshTime)> catalogStatus;
  base::KeyedLimiter* catalogLim = nullptr;
  base::KeyedLimiter* statusProbeLim = nullptr;
  base::KeyedLimiter* statusImportLim = nullptr;
  // Places for the outbound fetches of probes and imports, shared by every
  // copy of these deps; the hub's is sized by the relay-check settings.
  std::shared_ptr<OutboundFetchGate> outboundFetches = std::make_shared<OutboundFetchGate>();
  // The verified caller's public key text (client verification), or none.
  std::function<std::optional<std::string>(const base::http::Request&)> callerPub;
  // The address the per-address limits use: the TCP peer, or behind a
  // trusted proxy the address it forwarded. Empty: the TCP peer.
  std::function<std::string(const base::http::Request&)> clientAddress;
  std::shared_ptr<const base::Clock> clock;
};

// ---- client discovery ----

struct meshDiscoveryResponse {
  std::string type = "ok";
  std::vector<RelayAdvertisement> items;
  std::vector<std::string> removedNodeIds;
  std::string nextCursor;
  bool hasMore = false;
  int64_t estimatedLocalCount = 0;
  std::string snapshotVersion;
  bool snapshotResetRequired = false;
  std::string catalogMode;
  std::string catalogStatus;
  int64_t lastAntiEntropyAt = 0;
  int64_t generatedAt = 0;
};
QEL_JSON(meshDiscoveryResponse, type, items, removedNodeIds, nextCursor, hasMore, estimatedLocalCount, snapshotVersion,
         snapshotResetRequired, catalogMode, catalogStatus, lastAntiEntropyAt, generatedAt)

struct meshRelayHintImportRequestV1 {
  int64_t version = 0;
  std::string relayUrl;
};
QEL_JSON(meshRelayHintImportRequestV1, version, relayUrl)

struct meshRelayHintImportResponseV1 {
  int64_t version = 1;
  std::string result;
  std::string nodeId;
  std::string serverPub;
  std::string recordHash;
  int64_t importedAt = 0;
};
QEL_JSON(meshRelayHintImportResponseV1, version, result, nodeId, serverPub, recordHash, importedAt)

struct CatalogModeAndStatus {
  std::string mode;
  sync::CatalogOperationalStatus status;
};
CatalogModeAndStatus MeshCatalogModeAndStatus(const DiscoveryRouteDeps& deps, const base::Context& ctx, MeshTime now);

struct CatalogSnapshotTokens {
  std::string nextCursor;
  std::string snapshotVersion;
};
base::Result<CatalogSnapshotTokens> EncodeCatalogSnapshotTokens(const CatalogCursorCodec& codec,
                                                                const CatalogSnapshotPage& page);

// GET /api/pub/{ownerPub}/mesh/discovery.
base::http::Response HandleMeshDiscovery(const DiscoveryRouteDeps& deps, base::http::Request& r,
                                         std::string_view ownerPub);
// POST /api/pub/{ownerPub}/mesh/relay-hints.
base::http::Response HandleMeshRelayHintImport(const DiscoveryRouteDeps& deps, base::http::Request& r,
                                               std::string_view ownerPub);

// ---- status discovery ----

struct statusDiscoveryItem {
  std::string nodeId;
  std::vector<std::string> endpoints;
  uint64_t seq = 0;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
};
QEL_JSON(statusDiscoveryItem, nodeId, endpoints, seq, issuedAt, expiresAt)

struct statusDiscoveryResponse {
  std::string type = "ok";
  std::vector<statusDiscoveryItem> items;
  std::string nextCursor;
  bool hasMore = false;
  int64_t total = 0;
  std::string snapshotVersion;
  int64_t snapshotGeneration = 0;
  bool snapshotResetRequired = false;
  std::string catalogMode;
  std::string catalogStatus;
  int64_t generatedAt = 0;
};
QEL_JSON(statusDiscoveryResponse, type, items, nextCursor, hasMore, total, snapshotVersion, snapshotGeneration,
         snapshotResetRequired, catalogMode, catalogStatus, generatedAt)

struct statusDiscoveryImportRequestV1 {
  int64_t version = 0;
  std::string relayUrl;
};
QEL_JSON(statusDiscoveryImportRequestV1, version, relayUrl)

struct statusDiscoveryProbeRequestV1 {
  int64_t version = 0;
  std::string relayUrl;
  std::string expectedNodeId;
};
QEL_JSON(statusDiscoveryProbeRequestV1, version, relayUrl, expectedNodeId)

struct statusDiscoveryImportResponseV1 {
  std::string type = "ok";
  int64_t version = 1;
  std::string result;
  std::string nodeId;
  std::string serverPub;
  std::string recordHash;
  int64_t importedAt = 0;
  int64_t latencyMs = 0;
};
QEL_JSON(statusDiscoveryImportResponseV1, type, version, result, nodeId, serverPub, recordHash, importedAt, latencyMs)

struct statusDiscoveryProbeResponseV1 {
  std::string type = "ok";
  int64_t version = 1;
  bool available = true;
  std::string nodeId;
  std::string serverPub;
  int64_t checkedAt = 0;
  int64_t latencyMs = 0;
};
QEL_JSON(statusDiscoveryProbeResponseV1, type, version, available, nodeId, serverPub, checkedAt, latencyMs)

base::Result<statusDiscoveryResponse> ReadStatusDiscoveryPage(const base::Context& ctx, CatalogStore& catalog,
                                                              const CatalogCursorCodec& codec, std::string_view cursor,
                                                              MeshTime now);

// /status/discovery.json (GET and POST), /status/discovery/probe.json,
// /status/discovery/sync.json.
base::http::Response HandleStatusDiscovery(const DiscoveryRouteDeps& deps, base::http::Request& r);
base::http::Response HandleStatusDiscoveryProbe(const DiscoveryRouteDeps& deps, base::http::Request& r);
base::http::Response HandleStatusDiscoverySync(const DiscoveryRouteDeps& deps, base::http::Request& r);

}  // namespace qel::mesh::discovery
