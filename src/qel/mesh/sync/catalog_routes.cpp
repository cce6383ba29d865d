#include "qel/mesh/sync/catalog_routes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Fail;
using base::Result;
using base::http::Reply;
using base::http::Request;
using base::http::Response;

namespace {

constexpr int64_t kMerkleFutureWindowMs = 300'000;
constexpr int64_t kPageFutureWindowMs = 60'000;
constexpr int64_t kPastWindowMs = 600'000;
constexpr int kPageLimit = 50;

Response noStore(Response w) {
  w.headers.Set("Cache-Control", "no-store");
  return w;
}

Response invalid(std::string_view message) {
  return noStore(base::http::problemReply(400, "invalid_catalog_request", message));
}

// Reads and strictly decodes the body; a refusal is the answer to give.
template <class T>
std::optional<Response> decodeMeshCatalogPeerRequest(const Request& r, T& out) {
  if (r.body_too_large || r.body.size() > kMeshPeerBodyLimit) {
    return noStore(
        base::http::problemReply(413, "payload_too_large", "The catalog request exceeds the protocol body limit."));
  }
  if (r.body.empty()) return invalid("The catalog request body is invalid.");
  if (!base::DecodeJSONStrict(r.body, out)) return invalid("The catalog request JSON is invalid.");
  return std::nullopt;
}

bool outsideWindow(int64_t snapshotAt, int64_t now, int64_t future) {
  return snapshotAt > now + future || snapshotAt < now - kPastWindowMs;
}

}  // namespace

Response writeMeshCatalogPeerError(const Error& err) {
  if (err.Is(ErrCatalogAdvertisementRequestInvalid)) {
    return invalid("The catalog advertisement request is invalid.");
  }
  if (err.Is(ErrCatalogSnapshotChanged) || err.Is(ErrCatalogSnapshotResetRequired)) {
    return noStore(retryableMeshProblem(409, "catalog_snapshot_changed",
                                        "The catalog snapshot changed; restart synchronization."));
  }
  if (err.Is(ErrCatalogInventoryExceeds)) {
    return noStore(base::http::problemReply(413, "catalog_inventory_too_large",
                                            "The requested catalog inventory exceeds the negotiated limit."));
  }
  if (err.Is(ErrCatalogFixedSnapshotCapacity)) {
    return noStore(retryableMeshProblem(503, "mesh_catalog_unavailable", "The catalog is temporarily unavailable."));
  }
  if (isContextError(err)) {
    return noStore(retryableMeshProblem(503, "catalog_sync_canceled", "The catalog request did not complete."));
  }
  return noStore(retryableMeshProblem(503, "mesh_catalog_unavailable", "The catalog is temporarily unavailable."));
}

Response writeMeshCatalogPeerEncoded(int status, const Result<std::string>& encoded) {
  if (!encoded) {
    return noStore(retryableMeshProblem(503, "mesh_catalog_unavailable", "The catalog response could not be encoded."));
  }
  if (encoded->size() + 1 > kMeshPeerBodyLimit) {
    return noStore(base::http::problemReply(413, "catalog_advertisement_batch_too_large",
                                            "Reduce the requested advertisement batch size."));
  }
  Response w;
  w.status = status;
  w.headers.Set("Content-Type", kJSONContentType);
  w.headers.Set("Cache-Control", "no-store");
  w.body = *encoded;
  w.body.push_back('\n');
  return w;
}

CatalogPeerRoutes::CatalogPeerRoutes(CatalogPeerRoutesOptions options)
    : options_(std::move(options)), clock_(options_.Clock ? options_.Clock : base::DefaultClock()) {
  if (options_.MaxFixedViewsPerPeer <= 0) options_.MaxFixedViewsPerPeer = kDefaultMaxFixedViewsPerPeer;
}

std::expected<CatalogPeerRoutes::Admitted, Response> CatalogPeerRoutes::requireMeshCatalogPeer(const Request& r) const {
  if (r.method != "POST") return std::unexpected(noStore(base::http::methodNotAllowed()));
  std::optional<std::string> peer = callingPeerNodeID(r);
  if (!peer || peer->empty()) {
    return std::unexpected(
        noStore(base::http::problemReply(401, "peer_unauthorized", "An authenticated mesh peer session is required.")));
  }
  if (!options_.LocalAdvertisement || !options_.Store ||
      !options_.LocalAdvertisement().capabilities.discoveryProvider) {
    return std::unexpected(noStore(base::http::problemReply(404, "mesh_catalog_sync_unavailable",
                                                            "Catalog synchronization is not enabled on this server.")));
  }
  if (options_.Limiter &&
      !options_.Limiter->Allow("catalog:" + *peer, base::KeyedLimiter::TimePoint(std::chrono::milliseconds(nowMs())))) {
    return std::unexpected(noStore(retryableMeshProblem(429, "rate_limited", "Retry the catalog request later.")));
  }
  if (auto st = requireMeshForwardJSON(r); !st) {
    return std::unexpected(noStore(base::http::problemReply(400, "invalid_content_type", st.error().Text())));
  }
  return Admitted{*peer};
}

Result<CatalogStoreSnapshotAdapter> CatalogPeerRoutes::snapshotAdapter() const {
  CatalogStoreSnapshotAdapterOptions o;
  o.PrefixBits = kCatalogSyncDefaultPrefixBits;
  o.PageSize = kCatalogSyncMaxPageSize;
  o.MaxRecords = unsea::kMaxSafeJSONInteger;
  o.EndpointPolicy = options_.EndpointPolicy;
  return CatalogStoreSnapshotAdapter::Create(options_.Store, o, clock_);
}

Result<CatalogSnapshotViewPtr> CatalogPeerRoutes::buildMeshCatalogSnapshot(const base::Context& ctx, MeshTime at,
                                                                           const std::string& peerNodeID) const {
  CatalogStoreSnapshotAdapter adapter = QEL_TRY(snapshotAdapter());
  // Bounded where the view is remembered, so concurrent opens of one peer
  // cannot pass the bound together.
  return adapter.OpenFixedForPeer(ctx, at, peerNodeID, options_.MaxFixedViewsPerPeer);
}

Result<CatalogSnapshotViewPtr> CatalogPeerRoutes::loadMeshCatalogPeerSnapshot(const base::Context& ctx,
                                                                              int64_t snapshotAt,
                                                                              const CatalogSnapshotRef& expected,
                                                                              const std::string& peerNodeID) const {
  const int64_t now = nowMs();
  if (outsideWindow(snapshotAt, now, kMerkleFutureWindowMs)) return Fail(ErrCatalogSnapshotChanged);
  CatalogStoreSnapshotAdapter adapter = QEL_TRY(snapshotAdapter());
  if (peerNodeID.empty()) return Fail(ErrCatalogSnapshotChanged);
  CatalogSnapshotViewPtr view =
      QEL_TRY(adapter.FixedSnapshotForPeer(ctx, fromUnixMilli(snapshotAt), expected, peerNodeID));
  if (view->Summary().snapshot != expected) return Fail(ErrCatalogSnapshotChanged);
  return view;
}

Reply CatalogPeerRoutes::HandleSummary(Request& r) const {
  auto peer = requireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogSummaryRequestV1 request;
  if (auto refusal = decodeMeshCatalogPeerRequest(r, request)) return *refusal;
  if (request.version != kCatalogPeerProtocolVersion) return invalid("The catalog summary request is invalid.");
  const int64_t now = nowMs();
  auto view = buildMeshCatalogSnapshot(r.ctx, fromUnixMilli(now), peer->peerNodeID);
  if (!view) return writeMeshCatalogPeerError(view.error());
  auto summary = (*view)->CatalogSummary(r.ctx);
  if (!summary) return writeMeshCatalogPeerError(summary.error());
  return writeMeshCatalogPeerJSON(200, CatalogSummaryResponseV1{1, "catalog_summary", now, *summary});
}

Reply CatalogPeerRoutes::HandlePrefixes(Request& r) const {
  auto peer = requireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogPrefixesRequestV1 request;
  if (auto refusal = decodeMeshCatalogPeerRequest(r, request)) return *refusal;
  if (!ValidateCatalogPrefixesRequestV1(request)) return invalid("The catalog prefixes request is invalid.");
  auto view = loadMeshCatalogPeerSnapshot(r.ctx, request.snapshotAt, request.expected, peer->peerNodeID);
  if (!view) return writeMeshCatalogPeerError(view.error());
  if (static_cast<int64_t>(request.parentPrefix.size()) >= (*view)->Summary().prefixBits) {
    return writeMeshCatalogPeerError(Error(ErrCatalogSnapshotChanged));
  }
  auto set = (*view)->CatalogPrefixSummaries(r.ctx, request.expected, request.parentPrefix);
  if (!set) return writeMeshCatalogPeerError(set.error());
  return writeMeshCatalogPeerJSON(200, CatalogPrefixesResponseV1{1, "catalog_prefixes", *set});
}

Reply CatalogPeerRoutes::HandleInventory(Request& r) const {
  auto peer = requireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogInventoryRequestV1 request;
  if (auto refusal = decodeMeshCatalogPeerRequest(r, request)) return *refusal;
  if (!ValidateCatalogInventoryRequestV1(request)) return invalid("The catalog inventory request is invalid.");
  auto view = loadMeshCatalogPeerSnapshot(r.ctx, request.snapshotAt, request.expected, peer->peerNodeID);
  if (!view) return writeMeshCatalogPeerError(view.error());
  if (static_cast<int64_t>(request.prefix.size()) != (*view)->Summary().prefixBits) {
    return writeMeshCatalogPeerError(Error(ErrCatalogSnapshotChanged));
  }
  auto page = (*view)->CatalogInventory(r.ctx, request.expected, request.prefix, request.afterNodeId,
                                        static_cast<int>(request.limit));
  if (!page) return writeMeshCatalogPeerError(page.error());
  return writeMeshCatalogPeerJSON(
      200, CatalogInventoryResponseV1{1, "catalog_inventory", inventoryPageToWire(std::move(*page))});
}

Reply CatalogPeerRoutes::HandleAdvertisements(Request& r) const {
  auto peer = requireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogAdvertisementsRequestV1 request;
  if (auto refusal = decodeMeshCatalogPeerRequest(r, request)) return *refusal;
  if (!ValidateCatalogAdvertisementsRequestV1(request)) {
    return invalid("The catalog advertisement request is invalid.");
  }
  auto view = loadMeshCatalogPeerSnapshot(r.ctx, request.snapshotAt, request.expected, peer->peerNodeID);
  if (!view) return writeMeshCatalogPeerError(view.error());
  auto batch = (*view)->CatalogAdvertisements(r.ctx, request.expected, request.requests);
  if (!batch) return writeMeshCatalogPeerError(batch.error());
  return writeMeshCatalogPeerJSON(200, CatalogAdvertisementsResponseV1{1, "catalog_advertisements", *batch});
}

Reply CatalogPeerRoutes::HandlePage(Request& r) const {
  auto peer = requireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogPageRequest request;
  if (auto refusal = decodeMeshCatalogPeerRequest(r, request)) return *refusal;
  if (!validateCatalogPageRequest(request)) return invalid("Invalid catalog page request.");

  const int64_t now = nowMs();
  int64_t asOf = now;
  const std::string& instanceID = options_.Store->InstanceID();
  std::optional<int64_t> pinned;
  if (request.expected) {
    if (request.expected->instanceId != instanceID || request.expected->generation < 0 ||
        request.expected->generation > unsea::kMaxSafeJSONInteger) {
      return writeMeshCatalogPeerError(Error(ErrCatalogSnapshotChanged));
    }
    if (request.expected->generation > 0) pinned = request.expected->generation;
  }
  if (request.snapshotAt != 0) {
    if (outsideWindow(request.snapshotAt, now, kPageFutureWindowMs)) {
      return writeMeshCatalogPeerError(Error(ErrCatalogSnapshotChanged));
    }
    asOf = request.snapshotAt;
  }

  CatalogPageResponse answer;
  answer.version = 1;
  answer.type = "catalog_page";
  std::vector<CatalogRecord> records;
  if (request.since == 0) {
    auto page = options_.Store->ListSnapshot(r.ctx, instanceID, pinned, fromUnixMilli(asOf), request.after, kPageLimit);
    if (!page) return writeMeshCatalogPeerError(page.error());
    answer.snapshot = {instanceID, page->SnapshotGeneration};
    answer.snapshotAt = page->SnapshotAt;
    answer.nextAfter = page->NextAfterNodeID;
    answer.hasMore = page->HasMore;
    records = std::move(page->Records);
  } else {
    auto page = options_.Store->ListDelta(r.ctx, instanceID, request.since, pinned, fromUnixMilli(asOf), request.after,
                                          kPageLimit);
    if (!page) return writeMeshCatalogPeerError(page.error());
    answer.snapshot = {instanceID, page->SnapshotGeneration};
    answer.snapshotAt = page->SnapshotAt;
    answer.nextAfter = page->NextAfterNodeID;
    answer.hasMore = page->HasMore;
    records = std::move(page->Records);
  }
  answer.items.reserve(records.size());
  for (auto& record : records) answer.items.push_back(std::move(record.Advertisement));

  // An oversized page is shortened from the end, never refused.
  while (true) {
    auto encoded = base::EncodeJSON(answer);
    if (!encoded) return writeMeshCatalogPeerError(encoded.error());
    if (encoded->size() + 1 <= kMeshPeerBodyLimit || answer.items.size() <= 1) {
      return writeMeshCatalogPeerEncoded(200, encoded);
    }
    answer.items.pop_back();
    answer.hasMore = true;
    answer.nextAfter = answer.items.back().nodeId;
  }
}

}  // namespace qel::mesh::sync
