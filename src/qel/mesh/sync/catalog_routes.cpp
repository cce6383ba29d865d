/*
 * Answers catalog requests from mesh peers. Each handler admits the caller, decodes the body
 * strictly, validates it and only then touches the store. On the Merkle routes the order of calls
 * matters: the summary handler opens a fixed view for the peer and returns its time and snapshot
 * reference, and the prefixes, inventory and advertisements handlers need both values back to find
 * that view. The page handler opens no view and lists straight from the store, optionally pinned
 * to a generation. Failures from views and the store pass through one mapping to HTTP problems,
 * where a changed snapshot tells the peer to start over.
 */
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

// A snapshotAt may lie 5 minutes ahead of the local clock on the Merkle routes but only 1 minute
// on the page route; both accept up to 10 minutes back.
constexpr int64_t kMerkleFutureWindowMs = 300'000;
constexpr int64_t kPageFutureWindowMs = 60'000;
constexpr int64_t kPastWindowMs = 600'000;
constexpr int kPageLimit = 50;

// Used on refusals as well as answers, so that no cache replays an old 409 or 429 to a peer that
// tries again.
Response NoStore(Response w) {
  w.headers.Set("Cache-Control", "no-store");
  return w;
}

Response Invalid(std::string_view message) {
  return NoStore(base::http::ProblemReply(400, "invalid_catalog_request", message));
}

// Reads and strictly decodes the body; a refusal is the answer to give.
template <class T>
std::optional<Response> DecodeMeshCatalogPeerRequest(const Request& r, T& out) {
  // Size is tested before content, so an oversized body gets 413 whatever it holds. A body of
  // exactly the limit is accepted.
  if (r.bodyTooLarge || r.body.size() > kMeshPeerBodyLimit) {
    return NoStore(
        base::http::ProblemReply(413, "payload_too_large", "The catalog request exceeds the protocol body limit."));
  }
  if (r.body.empty()) return Invalid("The catalog request body is invalid.");
  if (!base::DecodeJSONStrict(r.body, out)) return Invalid("The catalog request JSON is invalid.");
  return std::nullopt;
}

// Both ends are inclusive. With now at 1,000,000 and future at 300,000, times from 400,000 to
// 1,300,000 are inside the window.
bool OutsideWindow(int64_t snapshotAt, int64_t now, int64_t future) {
  return snapshotAt > now + future || snapshotAt < now - kPastWindowMs;
}

}  // namespace

// The first matching code decides the answer, so the order of the tests counts for an error whose
// chain holds more than one. Conflicts, cancellations and unavailability are sent as retryable
// problems; the 400 and 413 cases are not, as the same request would fail again.
Response WriteMeshCatalogPeerError(const Error& err) {
  if (err.Is(ErrCatalogAdvertisementRequestInvalid)) {
    return Invalid("The catalog advertisement request is invalid.");
  }
  if (err.Is(ErrCatalogSnapshotChanged) || err.Is(ErrCatalogSnapshotResetRequired)) {
    return NoStore(RetryableMeshProblem(409, "catalog_snapshot_changed",
                                        "The catalog snapshot changed; restart synchronization."));
  }
  if (err.Is(ErrCatalogInventoryExceeds)) {
    return NoStore(base::http::ProblemReply(413, "catalog_inventory_too_large",
                                            "The requested catalog inventory exceeds the negotiated limit."));
  }
  if (err.Is(ErrCatalogFixedSnapshotCapacity)) {
    return NoStore(RetryableMeshProblem(503, "mesh_catalog_unavailable", "The catalog is temporarily unavailable."));
  }
  if (IsContextError(err)) {
    return NoStore(RetryableMeshProblem(503, "catalog_sync_canceled", "The catalog request did not complete."));
  }
  // Errors with no case of their own end here. Their text is not passed on, so the peer sees only
  // the general message.
  return NoStore(RetryableMeshProblem(503, "mesh_catalog_unavailable", "The catalog is temporarily unavailable."));
}

Response WriteMeshCatalogPeerEncoded(int status, const Result<std::string>& encoded) {
  if (!encoded) {
    return NoStore(RetryableMeshProblem(503, "mesh_catalog_unavailable", "The catalog response could not be encoded."));
  }
  // The extra byte is the newline appended below. Encoded text one byte short of the limit still
  // fits, while text of exactly the limit does not.
  if (encoded->size() + 1 > kMeshPeerBodyLimit) {
    return NoStore(base::http::ProblemReply(413, "catalog_advertisement_batch_too_large",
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

// The clock is chosen from the member options_ because the parameter has already been moved from.
// Members are initialised in declaration order, so options_ must stay declared ahead of clock_.
CatalogPeerRoutes::CatalogPeerRoutes(CatalogPeerRoutesOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : base::DefaultClock()) {
  if (options_.maxFixedViewsPerPeer <= 0) options_.maxFixedViewsPerPeer = kDefaultMaxFixedViewsPerPeer;
}

// Runs the gates shared by the handlers and yields the caller's node id. Identity comes before the
// rate limit because the limiter key is built from the node id, and the limit comes before the
// content type check, so a request with a wrong content type still uses up allowance. A 401 or 404
// does not.
std::expected<CatalogPeerRoutes::Admitted, Response> CatalogPeerRoutes::RequireMeshCatalogPeer(const Request& r) const {
  if (r.method != "POST") return std::unexpected(NoStore(base::http::MethodNotAllowed()));
  std::optional<std::string> peer = CallingPeerNodeID(r);
  if (!peer || peer->empty()) {
    return std::unexpected(
        NoStore(base::http::ProblemReply(401, "peer_unauthorized", "An authenticated mesh peer session is required.")));
  }
  // The advertisement is asked for on each request, so a change to discoveryProvider takes effect
  // at once. This test also guarantees a non-null store to the handlers, and HandlePage
  // dereferences it without a further check.
  if (!options_.localAdvertisement || !options_.store ||
      !options_.localAdvertisement().capabilities.discoveryProvider) {
    return std::unexpected(NoStore(base::http::ProblemReply(404, "mesh_catalog_sync_unavailable",
                                                            "Catalog synchronization is not enabled on this server.")));
  }
  if (options_.limiter &&
      !options_.limiter->Allow("catalog:" + *peer, base::KeyedLimiter::TimePoint(std::chrono::milliseconds(NowMs())))) {
    return std::unexpected(NoStore(RetryableMeshProblem(429, "rate_limited", "Retry the catalog request later.")));
  }
  if (auto st = RequireMeshForwardJSON(r); !st) {
    return std::unexpected(NoStore(base::http::ProblemReply(400, "invalid_content_type", st.error().Text())));
  }
  return Admitted{*peer};
}

// Built for each call and dropped when the caller returns, so whatever must last from a summary
// request to its follow-ups cannot live in the adapter object alone.
Result<CatalogStoreSnapshotAdapter> CatalogPeerRoutes::SnapshotAdapter() const {
  CatalogStoreSnapshotAdapterOptions o;
  o.prefixBits = kCatalogSyncDefaultPrefixBits;
  o.pageSize = kCatalogSyncMaxPageSize;
  o.maxRecords = unsea::kMaxSafeJSONInteger;
  o.endpointPolicy = options_.endpointPolicy;
  return CatalogStoreSnapshotAdapter::Create(options_.store, o, clock_);
}

Result<CatalogSnapshotViewPtr> CatalogPeerRoutes::BuildMeshCatalogSnapshot(const base::Context& ctx, MeshTime at,
                                                                           const std::string& peerNodeID) const {
  CatalogStoreSnapshotAdapter adapter = QEL_TRY(SnapshotAdapter());
  // Bounded where the view is remembered, so concurrent opens of one peer
  // cannot pass the bound together.
  return adapter.OpenFixedForPeer(ctx, at, peerNodeID, options_.maxFixedViewsPerPeer);
}

// Finds the view that an earlier summary request opened for this same peer. A time outside the
// window, an empty peer id and a different snapshot all yield ErrCatalogSnapshotChanged, which
// reaches the peer as a 409 and sends it back to the summary. The window test comes first, so
// stale requests cost no adapter or lookup.
Result<CatalogSnapshotViewPtr> CatalogPeerRoutes::LoadMeshCatalogPeerSnapshot(const base::Context& ctx,
                                                                              int64_t snapshotAt,
                                                                              const CatalogSnapshotRef& expected,
                                                                              const std::string& peerNodeID) const {
  const int64_t now = NowMs();
  if (OutsideWindow(snapshotAt, now, kMerkleFutureWindowMs)) return Fail(ErrCatalogSnapshotChanged);
  CatalogStoreSnapshotAdapter adapter = QEL_TRY(SnapshotAdapter());
  if (peerNodeID.empty()) return Fail(ErrCatalogSnapshotChanged);
  CatalogSnapshotViewPtr view =
      QEL_TRY(adapter.FixedSnapshotForPeer(ctx, FromUnixMilli(snapshotAt), expected, peerNodeID));
  if (view->Summary().snapshot != expected) return Fail(ErrCatalogSnapshotChanged);
  return view;
}

Reply CatalogPeerRoutes::HandleSummary(Request& r) const {
  auto peer = RequireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogSummaryRequestV1 request;
  if (auto refusal = DecodeMeshCatalogPeerRequest(r, request)) return *refusal;
  // The summary request has only this one field and no validator of its own, so the version is
  // compared here.
  if (request.version != kCatalogPeerProtocolVersion) return Invalid("The catalog summary request is invalid.");
  // Read once, because the same value opens the view and is returned as snapshotAt. A second clock
  // reading could hand the peer a time under which no view was opened.
  const int64_t now = NowMs();
  auto view = BuildMeshCatalogSnapshot(r.ctx, FromUnixMilli(now), peer->peerNodeID);
  if (!view) return WriteMeshCatalogPeerError(view.error());
  auto summary = (*view)->CatalogSummary(r.ctx);
  if (!summary) return WriteMeshCatalogPeerError(summary.error());
  return WriteMeshCatalogPeerJSON(200, CatalogSummaryResponseV1{1, "catalog_summary", now, *summary});
}

Reply CatalogPeerRoutes::HandlePrefixes(Request& r) const {
  auto peer = RequireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogPrefixesRequestV1 request;
  if (auto refusal = DecodeMeshCatalogPeerRequest(r, request)) return *refusal;
  if (!ValidateCatalogPrefixesRequestV1(request)) return Invalid("The catalog prefixes request is invalid.");
  auto view = LoadMeshCatalogPeerSnapshot(r.ctx, request.snapshotAt, request.expected, peer->peerNodeID);
  if (!view) return WriteMeshCatalogPeerError(view.error());
  // Validation knew only the protocol maximum; this uses the view's real depth. If that depth were
  // 4, parent "0110" would already be a leaf with no children to list. Answering with a changed
  // snapshot makes the peer negotiate again.
  if (static_cast<int64_t>(request.parentPrefix.size()) >= (*view)->Summary().prefixBits) {
    return WriteMeshCatalogPeerError(Error(ErrCatalogSnapshotChanged));
  }
  auto set = (*view)->CatalogPrefixSummaries(r.ctx, request.expected, request.parentPrefix);
  if (!set) return WriteMeshCatalogPeerError(set.error());
  return WriteMeshCatalogPeerJSON(200, CatalogPrefixesResponseV1{1, "catalog_prefixes", *set});
}

Reply CatalogPeerRoutes::HandleInventory(Request& r) const {
  auto peer = RequireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogInventoryRequestV1 request;
  if (auto refusal = DecodeMeshCatalogPeerRequest(r, request)) return *refusal;
  if (!ValidateCatalogInventoryRequestV1(request)) return Invalid("The catalog inventory request is invalid.");
  auto view = LoadMeshCatalogPeerSnapshot(r.ctx, request.snapshotAt, request.expected, peer->peerNodeID);
  if (!view) return WriteMeshCatalogPeerError(view.error());
  // An inventory exists per leaf, so the length must match exactly; a shorter prefix is refused
  // just like a longer one.
  if (static_cast<int64_t>(request.prefix.size()) != (*view)->Summary().prefixBits) {
    return WriteMeshCatalogPeerError(Error(ErrCatalogSnapshotChanged));
  }
  auto page = (*view)->CatalogInventory(r.ctx, request.expected, request.prefix, request.afterNodeId,
                                        static_cast<int>(request.limit));
  if (!page) return WriteMeshCatalogPeerError(page.error());
  return WriteMeshCatalogPeerJSON(
      200, CatalogInventoryResponseV1{1, "catalog_inventory", InventoryPageToWire(std::move(*page))});
}

Reply CatalogPeerRoutes::HandleAdvertisements(Request& r) const {
  auto peer = RequireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogAdvertisementsRequestV1 request;
  if (auto refusal = DecodeMeshCatalogPeerRequest(r, request)) return *refusal;
  if (!ValidateCatalogAdvertisementsRequestV1(request)) {
    return Invalid("The catalog advertisement request is invalid.");
  }
  auto view = LoadMeshCatalogPeerSnapshot(r.ctx, request.snapshotAt, request.expected, peer->peerNodeID);
  if (!view) return WriteMeshCatalogPeerError(view.error());
  // Validation threw its sorted copy away, so the view receives the requests in the peer's order,
  // identical repeats included.
  auto batch = (*view)->CatalogAdvertisements(r.ctx, request.expected, request.requests);
  if (!batch) return WriteMeshCatalogPeerError(batch.error());
  return WriteMeshCatalogPeerJSON(200, CatalogAdvertisementsResponseV1{1, "catalog_advertisements", *batch});
}

// Serves both a full listing and a delta, in pages of at most kPageLimit records. The peer
// continues by sending back the snapshot, snapshotAt and nextAfter of the previous answer.
Reply CatalogPeerRoutes::HandlePage(Request& r) const {
  auto peer = RequireMeshCatalogPeer(r);
  if (!peer) return peer.error();
  CatalogPageRequest request;
  if (auto refusal = DecodeMeshCatalogPeerRequest(r, request)) return *refusal;
  if (!ValidateCatalogPageRequest(request)) return Invalid("Invalid catalog page request.");

  const int64_t now = NowMs();
  int64_t asOf = now;
  const std::string& instanceID = options_.store->InstanceID();
  std::optional<int64_t> pinned;
  // The page validator does not look inside expected, so the instance and the generation range are
  // checked here. Generation 0 ties the request to the instance only: a generation of 42 pins the
  // listing to 42, while 0 leaves pinned empty.
  if (request.expected) {
    if (request.expected->instanceId != instanceID || request.expected->generation < 0 ||
        request.expected->generation > unsea::kMaxSafeJSONInteger) {
      return WriteMeshCatalogPeerError(Error(ErrCatalogSnapshotChanged));
    }
    if (request.expected->generation > 0) pinned = request.expected->generation;
  }
  if (request.snapshotAt != 0) {
    if (OutsideWindow(request.snapshotAt, now, kPageFutureWindowMs)) {
      return WriteMeshCatalogPeerError(Error(ErrCatalogSnapshotChanged));
    }
    // Keeps the time of the first page for the whole listing, so that later pages are not judged
    // by a newer clock reading.
    asOf = request.snapshotAt;
  }

  CatalogPageResponse answer;
  answer.version = 1;
  answer.type = "catalog_page";
  std::vector<CatalogRecord> records;
  // A snapshot page and a delta page answer alike.
  const auto take = [&](auto& page) {
    answer.snapshot = {instanceID, page.snapshotGeneration};
    answer.snapshotAt = page.snapshotAt;
    answer.nextAfter = page.nextAfterNodeID;
    answer.hasMore = page.hasMore;
    records = std::move(page.records);
  };
  // A since of 0, which is also its value when omitted, means a full listing; a positive one asks
  // for changes only. Negative values were refused by validation.
  if (request.since == 0) {
    auto page = options_.store->ListSnapshot(r.ctx, instanceID, pinned, FromUnixMilli(asOf), request.after, kPageLimit);
    if (!page) return WriteMeshCatalogPeerError(page.error());
    take(*page);
  } else {
    auto page = options_.store->ListDelta(r.ctx, instanceID, request.since, pinned, FromUnixMilli(asOf), request.after,
                                          kPageLimit);
    if (!page) return WriteMeshCatalogPeerError(page.error());
    take(*page);
  }
  answer.items.reserve(records.size());
  for (auto& record : records) answer.items.push_back(std::move(record.advertisement));

  // An oversized page is shortened from the end, never refused.
  while (true) {
    // Encodes again after each record removed, since the size is known only from the finished
    // text. The newline is counted just as in WriteMeshCatalogPeerEncoded, and the two tests must
    // agree.
    auto encoded = base::EncodeJSON(answer);
    if (!encoded) return WriteMeshCatalogPeerError(encoded.error());
    // Stopping at one item keeps back() valid after the pop below and leaves the peer a cursor to
    // go on from. A single record that is still too large goes to WriteMeshCatalogPeerEncoded,
    // which answers 413.
    if (encoded->size() + 1 <= kMeshPeerBodyLimit || answer.items.size() <= 1) {
      return WriteMeshCatalogPeerEncoded(200, encoded);
    }
    answer.items.pop_back();
    // The cursor moves back to the last record kept and replaces the store's own. If A, B, C is
    // too large, C is dropped and nextAfter becomes B, so the next page resumes behind B. hasMore
    // must be set even when the store had reported its last page, or C would be lost.
    answer.hasMore = true;
    answer.nextAfter = answer.items.back().nodeId;
  }
}

}  // namespace qel::mesh::sync
