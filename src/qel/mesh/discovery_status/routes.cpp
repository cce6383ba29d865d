#include "qel/mesh/discovery_status/routes.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/text.hpp"
#include "qel/config/env.hpp"
#include "qel/mesh/catalog/catalog_health.hpp"
#include "qel/mesh/discovery/provider_queue.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/sync/peer_route_support.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::discovery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::http::Request;
using base::http::Response;

namespace {

constexpr std::string_view kCatalogUnavailable = "The discovery catalog is temporarily unavailable.";
constexpr std::string_view kCursorInvalid = "The catalog cursor is invalid or expired.";
constexpr int kDiscoveryPageLimit = 50;

// A whole decimal number, digits only.
std::optional<int64_t> parseDecimal(std::string_view text) {
  auto n = base::ParseUint64(text);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*n);
}

MeshTime nowOf(const DiscoveryRouteDeps& deps) {
  const int64_t ms = deps.Clock ? deps.Clock->NowMillis() : base::DefaultClock()->NowMillis();
  return fromUnixMilli(ms);
}

Response withRetryAfter(Response r, std::string_view seconds) {
  r.headers.Set("Retry-After", seconds);
  return r;
}

std::string clientAddress(const DiscoveryRouteDeps& deps, const Request& r) {
  if (deps.ClientAddress) return deps.ClientAddress(r);
  return base::http::remoteAddressIP(&r);
}

// A place for one outbound fetch on the caller's behalf; null when the
// relay, or this caller's address, has as many running as it allows.
OutboundFetchGate::Slot outboundSlot(const DiscoveryRouteDeps& deps, const Request& r) {
  return deps.OutboundFetches->TryEnter(clientAddress(deps, r));
}

Response outboundBusy(std::string_view code) {
  return withRetryAfter(
      base::http::problemReply(503, code, "Too many relay checks are in progress; retry later.", 1000), "1");
}

// One compact JSON value with HTML-significant characters escaped and no
// newline, refused above the bound.
Response boundedJSON(int status, const std::string& encoded, size_t bound) {
  if (encoded.size() > bound) {
    return base::http::problemReply(413, "mesh_identity_response_too_large",
                                    "The response exceeds its encoded body limit.");
  }
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", base::http::kJSONContentType);
  r.body = encoded;
  return r;
}

bool relayURLValid(const std::string& url) {
  return !url.empty() && url.size() <= kMaxRelayURLBytes && config::TrimSpace(url) == url;
}

// The body rules shared by the relay-URL routes; a problem answer when
// they are broken.
template <class T>
std::optional<Response> decodeRelayURLBody(const Request& r, T& target, std::string_view code,
                                           std::string_view tooLarge, std::string_view invalidBody,
                                           std::string_view notStrict) {
  if (auto ct = sync::requireMeshJSONContentType(r); !ct) return base::http::problemReply(400, code, ct.error().Text());
  if (auto declared = r.headers.Find("Content-Length")) {
    auto n = parseDecimal(config::TrimSpace(*declared));
    if (n && *n > static_cast<int64_t>(kMaxRelayURLRequestBytes))
      return base::http::problemReply(413, "payload_too_large", tooLarge);
  }
  if (r.body_too_large || r.body.size() > kMaxRelayURLRequestBytes)
    return base::http::problemReply(413, "payload_too_large", tooLarge);
  if (r.body.empty()) return base::http::problemReply(400, code, invalidBody);
  if (!unsea::decodeStrictJSON(r.body, target)) return base::http::problemReply(400, code, notStrict);
  return std::nullopt;
}

std::optional<std::string_view> dispositionResult(CatalogMergeDisposition d) {
  switch (d) {
    case CatalogMergeDisposition::kInserted: return "inserted";
    case CatalogMergeDisposition::kUpdated: return "updated";
    case CatalogMergeDisposition::kStale: return "stale";
    case CatalogMergeDisposition::kDuplicate: return "unchanged";
    default: return std::nullopt;
  }
}

Response writeMeshRelayHintImportError(const Error& err) {
  if (err.Is(ErrRelayHintConflict)) {
    return base::http::problemReply(409, "relay_hint_conflict",
                                    "The relay advertisement conflicts with the catalog at the same sequence.");
  }
  if (err.Is(ErrRelayIdentityEndpointRejected) || err.Is(ErrRelayIdentityRejected) || err.Is(ErrRelayHintRejected)) {
    return base::http::problemReply(
        422, "relay_hint_rejected",
        "The relay URL or returned advertisement failed identity, signature, capability, or endpoint "
        "verification.");
  }
  if (err.Is(ErrRelayIdentityUnavailable) || sync::isContextError(err)) {
    return base::http::problemReply(503, "relay_hint_probe_unavailable",
                                    "The target relay identity endpoint is temporarily unavailable.", 1000);
  }
  if (err.Is(ErrRelayHintCatalogUnavailable)) {
    return base::http::problemReply(503, "mesh_catalog_unavailable",
                                    "The verified relay advertisement could not be persisted.", 1000);
  }
  return base::http::problemReply(503, "mesh_catalog_unavailable", "The relay hint import is temporarily unavailable.",
                                  1000);
}

Response writeStatusDiscoveryRelayError(const Error& err) {
  if (err.Is(ErrRelayHintConflict)) {
    return base::http::problemReply(409, "relay_hint_conflict",
                                    "The relay advertisement conflicts with the catalog at the same sequence.");
  }
  if (err.Is(ErrRelayIdentityEndpointRejected) || err.Is(ErrRelayIdentityRejected) || err.Is(ErrRelayHintRejected)) {
    return base::http::problemReply(
        422, "relay_probe_rejected",
        "The relay URL or returned advertisement failed identity, signature, capability, or endpoint "
        "verification.");
  }
  if (err.Is(ErrRelayIdentityUnavailable) || sync::isContextError(err)) {
    return base::http::problemReply(503, "relay_probe_unavailable", "The target relay is unavailable.", 1000);
  }
  if (err.Is(ErrRelayHintCatalogUnavailable)) {
    return base::http::problemReply(503, "mesh_catalog_unavailable",
                                    "The verified relay advertisement could not be persisted.", 1000);
  }
  return base::http::problemReply(503, "relay_probe_unavailable", "The target relay could not be verified.", 1000);
}

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::vector<RelayAdvertisement> advertisementsOf(const std::vector<CatalogRecord>& records) {
  std::vector<RelayAdvertisement> out;
  out.reserve(records.size());
  for (const auto& rec : records) out.push_back(rec.Advertisement);
  return out;
}

}  // namespace

// ---- shared steps ----

CatalogModeAndStatus meshCatalogModeAndStatus(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now) {
  sync::CatalogOperationalStatus fallback;
  fallback.mode = "routing-only";
  fallback.state = "degraded";
  fallback.lastErrorCode = "catalog_status_unavailable";
  if (!deps.Mesh) return {"routing-only", fallback};
  const std::string advertised = deps.Mesh->Advertisement().capabilities.catalogMode;
  if (advertised != "full" && advertised != "adaptive") return {"routing-only", fallback};
  if (deps.CatalogStatus) {
    if (auto report = deps.CatalogStatus(ctx, now)) {
      std::string mode = report->mode.empty() ? advertised : report->mode;
      return {mode, *report};
    }
  }
  fallback.mode = advertised;
  return {advertised, fallback};
}

Result<CatalogSnapshotTokens> encodeCatalogSnapshotTokens(const CatalogCursorCodec& codec,
                                                          const CatalogSnapshotPage& page) {
  CatalogSnapshotTokens tokens;
  tokens.snapshotVersion = QEL_TRY(codec.EncodeVersion(page.SnapshotGeneration, fromUnixMilli(page.SnapshotAt)));
  if (page.HasMore) {
    tokens.nextCursor = QEL_TRY(codec.EncodePage(CatalogPageCursor{
        std::string(kCatalogCursorModeFull), page.SnapshotGeneration, 0, page.SnapshotAt, page.NextAfterNodeID}));
  }
  return tokens;
}

// ---- GET mesh/discovery ----

namespace {

std::optional<std::string> validateMeshDiscoveryQuery(const Request& r) {
  std::set<std::string> seen;
  std::string cursor, since;
  for (const auto& [k, v] : r.QueryParams()) {
    if (k != "cursor" && k != "sinceVersion" && k != "limit") return "unknown discovery query parameter";
    if (!seen.insert(k).second) return "discovery query parameters cannot be repeated";
    if (k == "cursor") cursor = config::TrimSpace(v);
    if (k == "sinceVersion") since = config::TrimSpace(v);
  }
  if (!cursor.empty() && !since.empty()) return "cursor and sinceVersion cannot be combined";
  return std::nullopt;
}

std::optional<int> parseMeshDiscoveryLimit(std::string_view raw) {
  std::string_view v = config::TrimSpace(raw);
  if (v.empty()) return kDiscoveryPageLimit;
  auto n = parseDecimal(v);
  if (!n || *n < 1 || *n > kDiscoveryPageLimit) return std::nullopt;
  return static_cast<int>(*n);
}

Response writeMeshDiscoveryResponse(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now,
                                    meshDiscoveryResponse answer) {
  auto [mode, status] = meshCatalogModeAndStatus(deps, ctx, now);
  answer.catalogMode = mode;
  answer.catalogStatus = status.state;
  answer.lastAntiEntropyAt = status.lastAntiEntropyAt;
  answer.generatedAt = unixMilli(now);
  Response r = base::http::writeJSON(200, answer);
  r.headers.Set("Cache-Control", "private, no-store");
  return r;
}

Response resetAnswer(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now) {
  meshDiscoveryResponse answer;
  answer.snapshotResetRequired = true;
  return writeMeshDiscoveryResponse(deps, ctx, now, std::move(answer));
}

Response writeMeshDiscoveryError(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now, const Error& err) {
  if (err.Is(ErrCatalogSnapshotResetRequired)) return resetAnswer(deps, ctx, now);
  return base::http::problemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
}

Response writeMeshDiscoverySnapshot(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now,
                                    const CatalogSnapshotPage& page) {
  auto tokens = encodeCatalogSnapshotTokens(*deps.Cursor, page);
  if (!tokens) return base::http::problemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
  meshDiscoveryResponse answer;
  answer.items = advertisementsOf(page.Records);
  answer.nextCursor = tokens->nextCursor;
  answer.hasMore = page.HasMore;
  answer.estimatedLocalCount = page.EstimatedLocalCount;
  answer.snapshotVersion = tokens->snapshotVersion;
  return writeMeshDiscoveryResponse(deps, ctx, now, std::move(answer));
}

Response writeMeshDiscoveryDelta(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now, int64_t base,
                                 const CatalogDeltaPage& page) {
  auto version = deps.Cursor->EncodeVersion(page.SnapshotGeneration, fromUnixMilli(page.SnapshotAt));
  if (!version) return base::http::problemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
  meshDiscoveryResponse answer;
  if (page.HasMore) {
    auto next = deps.Cursor->EncodePage(CatalogPageCursor{std::string(kCatalogCursorModeDelta), page.SnapshotGeneration,
                                                          base, page.SnapshotAt, page.NextAfterNodeID});
    if (!next) return base::http::problemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
    answer.nextCursor = *next;
  }
  answer.items = advertisementsOf(page.Records);
  answer.removedNodeIds = page.RemovedNodeIDs;
  answer.hasMore = page.HasMore;
  answer.estimatedLocalCount = page.EstimatedLocalCount;
  answer.snapshotVersion = *version;
  return writeMeshDiscoveryResponse(deps, ctx, now, std::move(answer));
}

}  // namespace

Response handleMeshDiscovery(const DiscoveryRouteDeps& deps, Request& r, std::string_view ownerPub) {
  if (r.method != "GET") return base::http::methodNotAllowed();
  auto caller = deps.CallerPub ? deps.CallerPub(r) : std::nullopt;
  if (!caller || *caller != ownerPub) return base::http::unauthorized("owner_pub_mismatch");
  if (!deps.Mesh || !deps.Catalog || !deps.Cursor) {
    return base::http::problemReply(404, "mesh_discovery_unavailable", "Mesh discovery is not enabled on this server.");
  }
  const MeshTime now = nowOf(deps);
  if (deps.CatalogLim && !deps.CatalogLim->AllowN(*caller, now, 1)) {
    return withRetryAfter(base::http::problemReply(429, "rate_limited", "Retry the discovery request later.", 2000),
                          "2");
  }
  if (auto rule = validateMeshDiscoveryQuery(r)) return base::http::problemReply(400, "invalid_discovery_query", *rule);
  const Context& ctx = r.ctx;
  if (!deps.Catalog->PurgeExpired(ctx, now, 1000)) {
    return base::http::problemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
  }
  const std::string cursor(config::TrimSpace(r.QueryValue("cursor")));
  const std::string since(config::TrimSpace(r.QueryValue("sinceVersion")));
  auto limit = parseMeshDiscoveryLimit(r.QueryValue("limit"));
  if (!limit)
    return base::http::problemReply(400, "invalid_discovery_query", "discovery limit must be between 1 and 50");
  CatalogStore& catalog = *deps.Catalog;

  if (!cursor.empty()) {
    auto decoded = deps.Cursor->DecodePage(cursor, now);
    if (!decoded) return base::http::problemReply(400, "invalid_catalog_cursor", kCursorInvalid);
    if (decoded->Mode == kCatalogCursorModeFull) {
      auto page = catalog.ListSnapshot(ctx, catalog.InstanceID(), decoded->SnapshotGeneration,
                                       fromUnixMilli(decoded->SnapshotAt), decoded->AfterNodeID, *limit);
      if (!page) return writeMeshDiscoveryError(deps, ctx, now, page.error());
      return writeMeshDiscoverySnapshot(deps, ctx, now, *page);
    }
    auto page = catalog.ListDelta(ctx, catalog.InstanceID(), decoded->SinceGeneration, decoded->SnapshotGeneration,
                                  fromUnixMilli(decoded->SnapshotAt), decoded->AfterNodeID, *limit);
    if (!page) return writeMeshDiscoveryError(deps, ctx, now, page.error());
    return writeMeshDiscoveryDelta(deps, ctx, now, decoded->SinceGeneration, *page);
  }
  if (!since.empty()) {
    auto base = deps.Cursor->DecodeVersion(since, now);
    if (!base) return resetAnswer(deps, ctx, now);
    auto page = catalog.ListDelta(ctx, catalog.InstanceID(), *base, std::nullopt, now, "", *limit);
    if (!page) return writeMeshDiscoveryError(deps, ctx, now, page.error());
    return writeMeshDiscoveryDelta(deps, ctx, now, *base, *page);
  }
  auto page = catalog.ListSnapshot(ctx, catalog.InstanceID(), std::nullopt, now, "", *limit);
  if (!page) return writeMeshDiscoveryError(deps, ctx, now, page.error());
  return writeMeshDiscoverySnapshot(deps, ctx, now, *page);
}

// ---- POST mesh/relay-hints ----

Response handleMeshRelayHintImport(const DiscoveryRouteDeps& deps, Request& r, std::string_view ownerPub) {
  auto privateNoStore = [](Response resp) {
    resp.headers.Set("Cache-Control", "private, no-store");
    return resp;
  };
  if (r.method != "POST") return privateNoStore(base::http::methodNotAllowed());
  auto caller = deps.CallerPub ? deps.CallerPub(r) : std::nullopt;
  if (!caller || *caller != ownerPub) return privateNoStore(base::http::unauthorized("owner_pub_mismatch"));
  if (auto canonical = unsea::CanonicalPublicKey(ownerPub); !canonical || *canonical != ownerPub) {
    return privateNoStore(
        base::http::problemReply(400, "invalid_relay_hint", "ownerPub must be one canonical P-256 identity."));
  }
  if (!deps.RelayHints) {
    return privateNoStore(base::http::problemReply(404, "mesh_relay_hint_unavailable",
                                                   "Mesh relay hint import is not enabled on this server."));
  }
  if (!r.raw_query.empty()) {
    return privateNoStore(
        base::http::problemReply(400, "invalid_relay_hint", "Relay hint import does not accept query parameters."));
  }
  const MeshTime now = nowOf(deps);
  if (deps.CatalogLim && !deps.CatalogLim->AllowN("hint:" + std::string(ownerPub), now, 1)) {
    return privateNoStore(
        withRetryAfter(base::http::problemReply(429, "rate_limited", "Retry the relay hint import later.", 2000), "2"));
  }
  meshRelayHintImportRequestV1 request;
  if (auto refused = decodeRelayURLBody(r, request, "invalid_relay_hint", "The relay hint request exceeds 4096 bytes.",
                                        "The relay hint request body is invalid.",
                                        "The request must be strict JSON matching RelayHintImportRequestV1.")) {
    return privateNoStore(std::move(*refused));
  }
  if (request.version != 1 || !relayURLValid(request.relayUrl)) {
    return privateNoStore(base::http::problemReply(400, "invalid_relay_hint",
                                                   "The request must contain version 1 and one bounded relayUrl."));
  }
  auto slot = outboundSlot(deps, r);
  if (!slot) return privateNoStore(outboundBusy("relay_hint_probe_unavailable"));
  auto imported = deps.RelayHints->Import(r.ctx, request.relayUrl);
  slot.reset();
  if (!imported) return privateNoStore(writeMeshRelayHintImportError(imported.error()));
  auto result = dispositionResult(imported->Disposition);
  if (!result) {
    return privateNoStore(
        base::http::problemReply(503, "mesh_catalog_unavailable",
                                 "The verified relay advertisement could not be merged into the catalog.", 1000));
  }
  meshRelayHintImportResponseV1 answer;
  answer.result = std::string(*result);
  answer.nodeId = imported->NodeID;
  answer.serverPub = imported->ServerPub;
  answer.recordHash = imported->RecordHash;
  answer.importedAt = imported->ImportedAt;
  auto encoded = base::EncodeJSON(answer);
  if (!encoded) return privateNoStore(base::http::internalError());
  return privateNoStore(
      boundedJSON(imported->Disposition == CatalogMergeDisposition::kInserted ? 201 : 200, *encoded, 4096));
}

// ---- /status/discovery.json ----

Result<statusDiscoveryResponse> readStatusDiscoveryPage(const Context& ctx, CatalogStore& catalog,
                                                        const CatalogCursorCodec& codec, std::string_view cursor,
                                                        MeshTime now) {
  statusDiscoveryResponse answer;
  answer.generatedAt = unixMilli(now);
  std::optional<int64_t> expected;
  MeshTime pageTime = now;
  std::string after;
  if (!cursor.empty()) {
    auto decoded = codec.DecodePage(cursor, now);
    if (!decoded || decoded->Mode != kCatalogCursorModeFull) return Fail(ErrInvalidStatusDiscoveryCursor);
    expected = decoded->SnapshotGeneration;
    pageTime = fromUnixMilli(decoded->SnapshotAt);
    after = decoded->AfterNodeID;
  }
  auto page = catalog.ListSnapshot(ctx, catalog.InstanceID(), expected, pageTime, after, kDiscoveryPageLimit);
  if (!page) {
    if (!cursor.empty() && page.error().Is(ErrCatalogSnapshotResetRequired)) {
      answer.snapshotResetRequired = true;
      return answer;
    }
    return Fail(page.error());
  }
  const CatalogSnapshotTokens tokens = QEL_TRY(encodeCatalogSnapshotTokens(codec, *page));
  for (const auto& rec : page->Records) {
    statusDiscoveryItem item;
    item.nodeId = rec.Advertisement.nodeId;
    for (const auto& e : rec.Advertisement.endpoints) item.endpoints.push_back(e.url);
    item.seq = rec.Advertisement.seq;
    item.issuedAt = rec.Advertisement.issuedAt;
    item.expiresAt = rec.Advertisement.expiresAt;
    answer.items.push_back(std::move(item));
  }
  answer.nextCursor = tokens.nextCursor;
  answer.snapshotVersion = tokens.snapshotVersion;
  answer.hasMore = page->HasMore;
  answer.total = page->EstimatedLocalCount;
  answer.snapshotGeneration = page->SnapshotGeneration;
  return answer;
}

namespace {

std::optional<std::string> validateStatusDiscoveryQuery(const Request& r) {
  bool seen = false;
  for (const auto& [k, v] : r.QueryParams()) {
    if (k != "cursor") return "unknown status discovery query parameter";
    if (seen) return "status discovery query parameters cannot be repeated";
    seen = true;
  }
  return std::nullopt;
}

Response handleStatusDiscoveryRead(const DiscoveryRouteDeps& deps, Request& r) {
  if (auto rule = validateStatusDiscoveryQuery(r))
    return base::http::problemReply(400, "invalid_status_discovery_query", *rule);
  if (!deps.Mesh || !deps.Catalog || !deps.Cursor) {
    return base::http::problemReply(404, "status_discovery_unavailable", "Discovery is not enabled on this server.");
  }
  const MeshTime now = nowOf(deps);
  const std::string cursor(config::TrimSpace(r.QueryValue("cursor")));
  auto answer = readStatusDiscoveryPage(r.ctx, *deps.Catalog, *deps.Cursor, cursor, now);
  if (!answer) {
    if (answer.error().Is(ErrInvalidStatusDiscoveryCursor))
      return base::http::problemReply(400, "invalid_catalog_cursor", kCursorInvalid);
    return base::http::problemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
  }
  auto [mode, status] = meshCatalogModeAndStatus(deps, r.ctx, now);
  answer->catalogMode = mode;
  answer->catalogStatus = status.state;
  for (auto& item : answer->items) {
    std::vector<std::string> kept;
    for (const auto& url : item.endpoints) {
      RelayAdvertisement probe;
      probe.nodeId = item.nodeId;
      probe.endpoints = {RelayEndpoint{url, "", 0}};
      if (deps.Catalog->PreferredEndpoint(r.ctx, probe)) kept.push_back(url);
    }
    item.endpoints = std::move(kept);
  }
  return base::http::writeJSON(200, *answer);
}

Response handleStatusDiscoveryImport(const DiscoveryRouteDeps& deps, Request& r) {
  if (!deps.RelayHints) {
    return base::http::problemReply(404, "status_discovery_import_unavailable",
                                    "Discovery relay import is not enabled on this server.");
  }
  if (!r.raw_query.empty()) {
    return base::http::problemReply(400, "invalid_status_discovery_import",
                                    "Discovery relay import does not accept query parameters.");
  }
  if (deps.StatusImportLim && !deps.StatusImportLim->AllowN("ip:" + clientAddress(deps, r), nowOf(deps), 1)) {
    return withRetryAfter(
        base::http::problemReply(429, "rate_limited", "Retry the discovery relay import later.", 2000), "2");
  }
  statusDiscoveryImportRequestV1 request;
  if (auto refused = decodeRelayURLBody(r, request, "invalid_status_discovery_import",
                                        "The discovery relay request exceeds 4096 bytes.",
                                        "The discovery relay request body is invalid.",
                                        "The discovery relay request must use strict versioned JSON.")) {
    return std::move(*refused);
  }
  if (request.version != 1 || !relayURLValid(request.relayUrl)) {
    return base::http::problemReply(400, "invalid_status_discovery_import",
                                    "The request must contain version 1 and one bounded relayUrl.");
  }
  auto slot = outboundSlot(deps, r);
  if (!slot) return outboundBusy("relay_probe_unavailable");
  const auto start = std::chrono::steady_clock::now();
  auto imported = deps.RelayHints->Import(r.ctx, request.relayUrl);
  const int64_t latency = millisSince(start);
  slot.reset();
  if (!imported) return writeStatusDiscoveryRelayError(imported.error());
  auto result = dispositionResult(imported->Disposition);
  if (!result) {
    return base::http::problemReply(503, "mesh_catalog_unavailable",
                                    "The verified relay advertisement could not be merged into the catalog.", 1000);
  }
  statusDiscoveryImportResponseV1 answer;
  answer.result = std::string(*result);
  answer.nodeId = imported->NodeID;
  answer.serverPub = imported->ServerPub;
  answer.recordHash = imported->RecordHash;
  answer.importedAt = imported->ImportedAt;
  answer.latencyMs = latency;
  return base::http::writeJSON(imported->Disposition == CatalogMergeDisposition::kInserted ? 201 : 200, answer);
}

Response noStore(Response r) {
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

}  // namespace

Response handleStatusDiscovery(const DiscoveryRouteDeps& deps, Request& r) {
  if (r.method == "GET") return noStore(handleStatusDiscoveryRead(deps, r));
  if (r.method == "POST") return noStore(handleStatusDiscoveryImport(deps, r));
  return noStore(base::http::methodNotAllowed());
}

Response handleStatusDiscoveryProbe(const DiscoveryRouteDeps& deps, Request& r) {
  if (r.method != "POST") return noStore(base::http::methodNotAllowed());
  if (!deps.RelayHints) {
    return noStore(base::http::problemReply(404, "status_discovery_probe_unavailable",
                                            "Discovery relay probing is not enabled on this server."));
  }
  if (!r.raw_query.empty()) {
    return noStore(base::http::problemReply(400, "invalid_status_discovery_probe",
                                            "Discovery relay probing does not accept query parameters."));
  }
  if (deps.StatusProbeLim && !deps.StatusProbeLim->AllowN("ip:" + clientAddress(deps, r), nowOf(deps), 1)) {
    return noStore(withRetryAfter(
        base::http::problemReply(429, "rate_limited", "Retry the discovery relay probe later.", 1000), "1"));
  }
  statusDiscoveryProbeRequestV1 request;
  if (auto refused = decodeRelayURLBody(r, request, "invalid_status_discovery_probe",
                                        "The discovery relay request exceeds 4096 bytes.",
                                        "The discovery relay request body is invalid.",
                                        "The discovery relay request must use strict versioned JSON.")) {
    return noStore(std::move(*refused));
  }
  if (request.version != 1 || !relayURLValid(request.relayUrl) || !isLowerHex64(request.expectedNodeId)) {
    return noStore(base::http::problemReply(
        400, "invalid_status_discovery_probe",
        "The request must contain version 1, one bounded relayUrl, and one valid expectedNodeId."));
  }
  auto slot = outboundSlot(deps, r);
  if (!slot) return noStore(outboundBusy("relay_probe_unavailable"));
  const auto start = std::chrono::steady_clock::now();
  auto probed = deps.RelayHints->Probe(r.ctx, request.relayUrl);
  const int64_t latency = millisSince(start);
  slot.reset();
  if (!probed) return noStore(writeStatusDiscoveryRelayError(probed.error()));
  if (probed->nodeId != request.expectedNodeId) {
    return noStore(base::http::problemReply(409, "relay_identity_changed",
                                            "The relay endpoint returned a different Mesh routing ID."));
  }
  statusDiscoveryProbeResponseV1 answer;
  answer.nodeId = probed->nodeId;
  answer.serverPub = probed->serverPub;
  answer.checkedAt = unixMilli(nowOf(deps));
  answer.latencyMs = latency;
  return noStore(base::http::writeJSON(200, answer));
}

Response handleStatusDiscoverySync(const DiscoveryRouteDeps& deps, Request& r) {
  if (r.method != "GET") return noStore(base::http::methodNotAllowed());
  if (!deps.Catalog) return noStore(base::http::problemReply(404, "discovery_unavailable", "Discovery is disabled."));
  auto status = DiscoveryStatus(r.ctx, *deps.Catalog);
  if (!status) return noStore(base::http::problemReply(503, "discovery_unavailable", "Discovery state unavailable."));
  return noStore(base::http::writeJSON(200, *status));
}

}  // namespace qel::mesh::discovery
