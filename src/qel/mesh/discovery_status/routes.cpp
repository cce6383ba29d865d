/*
 * Answers the discovery routes: the owner's paged catalog reads and relay hint imports, and the
 * status routes that read the catalog, import or probe a relay and report sync state. Handlers
 * return a problem reply at the first failed check, and those that contact another relay take an
 * outbound slot only once the body has passed. Catalog reads go from decoded cursor to store page
 * to freshly encoded tokens, so a client walks one snapshot by sending back the token it was last
 * given. The handlers keep no state of their own; the store, codec, limiters and fetch gate arrive
 * through DiscoveryRouteDeps.
 */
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
// Both the default and the largest page for the mesh route, and the fixed page size of the status
// route. The mesh route's error text spells the number out, so change the two together.
constexpr int kDiscoveryPageLimit = 50;

// A whole decimal number, digits only.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // The upper check keeps the cast from turning a huge value negative: 9223372036854775807 passes
  // and 9223372036854775808 gives nullopt.
  auto n = base::ParseUint64(text);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// Catalog reads, cursor checks and rate limits take their time from here, so a clock set in deps
// steers them all. Latency is measured apart, on the steady clock.
MeshTime NowOf(const DiscoveryRouteDeps& deps) {
  const int64_t ms = deps.clock ? deps.clock->NowMillis() : base::DefaultClock()->NowMillis();
  return FromUnixMilli(ms);
}

Response WithRetryAfter(Response r, std::string_view seconds) {
  r.headers.Set("Retry-After", seconds);
  return r;
}

// A clientAddress hook in deps takes precedence over the connection's own address. The status rate
// limits and the outbound gate both key on this result, so they agree on who the caller is.
std::string clientAddress(const DiscoveryRouteDeps& deps, const Request& r) {
  if (deps.clientAddress) return deps.clientAddress(r);
  return base::http::RemoteAddressIP(&r);
}

// A place for one outbound fetch on the caller's behalf; null when the
// relay, or this caller's address, has as many running as it allows.
OutboundFetchGate::Slot OutboundSlot(const DiscoveryRouteDeps& deps, const Request& r) {
  // Hint import, status import and status probe draw on this one gate, so a caller's running
  // fetches count together across the three routes.
  return deps.outboundFetches->TryEnter(clientAddress(deps, r));
}

// The code is a parameter because the mesh and status routes name this condition differently.
Response OutboundBusy(std::string_view code) {
  return WithRetryAfter(
      base::http::ProblemReply(503, code, "Too many relay checks are in progress; retry later.", 1000), "1");
}

// One compact JSON value with HTML-significant characters escaped and no
// newline, refused above the bound.
Response BoundedJSON(int status, const std::string& encoded, size_t bound) {
  // An answer of exactly the bound still goes out; one byte more replaces it with the 413 problem.
  if (encoded.size() > bound) {
    return base::http::ProblemReply(413, "mesh_identity_response_too_large",
                                    "The response exceeds its encoded body limit.");
  }
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", base::http::kJSONContentType);
  r.body = encoded;
  return r;
}

// Surrounding space is refused rather than trimmed, so the string that was checked is exactly the
// one passed on to the relay client.
bool RelayURLValid(const std::string& url) {
  return !url.empty() && url.size() <= kMaxRelayURLBytes && config::TrimSpace(url) == url;
}

// The body rules shared by the relay-URL routes; a problem answer when
// they are broken.
template <class T>
std::optional<Response> DecodeRelayURLBody(const Request& r, T& target, std::string_view code,
                                           std::string_view tooLarge, std::string_view invalidBody,
                                           std::string_view notStrict) {
  if (auto ct = sync::RequireMeshJSONContentType(r); !ct) return base::http::ProblemReply(400, code, ct.error().Text());
  // A declared length over the limit is refused on the header alone. A header that does not parse
  // is ignored here, because the check on the received body below applies either way.
  if (auto declared = r.headers.Find("Content-Length")) {
    auto n = ParseDecimal(config::TrimSpace(*declared));
    if (n && *n > static_cast<int64_t>(kMaxRelayURLRequestBytes))
      return base::http::ProblemReply(413, "payload_too_large", tooLarge);
  }
  // bodyTooLarge is tested as well as the size, so a body flagged as too large is refused whatever
  // part of it is held in r.body.
  if (r.bodyTooLarge || r.body.size() > kMaxRelayURLRequestBytes)
    return base::http::ProblemReply(413, "payload_too_large", tooLarge);
  // An empty body gets its own message instead of the strict JSON one.
  if (r.body.empty()) return base::http::ProblemReply(400, code, invalidBody);
  if (!unsea::DecodeStrictJSON(r.body, target)) return base::http::ProblemReply(400, code, notStrict);
  return std::nullopt;
}

// Gives the word used in import answers. A disposition outside these four has no word, and both
// import handlers turn that nullopt into a 503 instead of reporting success.
std::optional<std::string_view> DispositionResult(CatalogMergeDisposition d) {
  switch (d) {
    case CatalogMergeDisposition::kInserted: return "inserted";
    case CatalogMergeDisposition::kUpdated: return "updated";
    case CatalogMergeDisposition::kStale: return "stale";
    case CatalogMergeDisposition::kDuplicate: return "unchanged";
    default: return std::nullopt;
  }
}

// Maps import failures to replies, first match winning. A conflict is 409 and a relay that fails
// verification is 422, both without a retry hint since repeating the same request is not expected
// to help. An unreachable relay, a cancelled or expired context, a catalog failure and any unknown
// error are 503 with one.
Response WriteMeshRelayHintImportError(const Error& err) {
  if (err.Is(ErrRelayHintConflict)) {
    return base::http::ProblemReply(409, "relay_hint_conflict",
                                    "The relay advertisement conflicts with the catalog at the same sequence.");
  }
  if (err.Is(ErrRelayIdentityEndpointRejected) || err.Is(ErrRelayIdentityRejected) || err.Is(ErrRelayHintRejected)) {
    return base::http::ProblemReply(
        422, "relay_hint_rejected",
        "The relay URL or returned advertisement failed identity, signature, capability, or endpoint "
        "verification.");
  }
  if (err.Is(ErrRelayIdentityUnavailable) || sync::IsContextError(err)) {
    return base::http::ProblemReply(503, "relay_hint_probe_unavailable",
                                    "The target relay identity endpoint is temporarily unavailable.", 1000);
  }
  if (err.Is(ErrRelayHintCatalogUnavailable)) {
    return base::http::ProblemReply(503, "mesh_catalog_unavailable",
                                    "The verified relay advertisement could not be persisted.", 1000);
  }
  return base::http::ProblemReply(503, "mesh_catalog_unavailable", "The relay hint import is temporarily unavailable.",
                                  1000);
}

// Sorts errors in the same order as WriteMeshRelayHintImportError but answers with the status
// routes' own codes. The last case blames the probe, not the catalog, because probing shares this
// mapping with importing. A new relay error has to be added to both functions.
Response WriteStatusDiscoveryRelayError(const Error& err) {
  if (err.Is(ErrRelayHintConflict)) {
    return base::http::ProblemReply(409, "relay_hint_conflict",
                                    "The relay advertisement conflicts with the catalog at the same sequence.");
  }
  if (err.Is(ErrRelayIdentityEndpointRejected) || err.Is(ErrRelayIdentityRejected) || err.Is(ErrRelayHintRejected)) {
    return base::http::ProblemReply(
        422, "relay_probe_rejected",
        "The relay URL or returned advertisement failed identity, signature, capability, or endpoint "
        "verification.");
  }
  if (err.Is(ErrRelayIdentityUnavailable) || sync::IsContextError(err)) {
    return base::http::ProblemReply(503, "relay_probe_unavailable", "The target relay is unavailable.", 1000);
  }
  if (err.Is(ErrRelayHintCatalogUnavailable)) {
    return base::http::ProblemReply(503, "mesh_catalog_unavailable",
                                    "The verified relay advertisement could not be persisted.", 1000);
  }
  return base::http::ProblemReply(503, "relay_probe_unavailable", "The target relay could not be verified.", 1000);
}

// The steady clock keeps the figure from jumping or going negative when the wall clock is adjusted
// during a fetch.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the records' order, which the page cursor relies on, and drops the catalog's own
// bookkeeping from the answer.
std::vector<RelayAdvertisement> AdvertisementsOf(const std::vector<CatalogRecord>& records) {
  std::vector<RelayAdvertisement> out;
  out.reserve(records.size());
  for (const auto& rec : records) out.push_back(rec.advertisement);
  return out;
}

}  // namespace

// ---- shared steps ----

CatalogModeAndStatus MeshCatalogModeAndStatus(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now) {
  // Starts from a degraded routing-only status, so every path that lacks a real report still has
  // something definite to return.
  sync::CatalogOperationalStatus fallback;
  fallback.mode = "routing-only";
  fallback.state = "degraded";
  fallback.lastErrorCode = "catalog_status_unavailable";
  if (!deps.mesh) return {"routing-only", fallback};
  const std::string advertised = deps.mesh->Advertisement().capabilities.catalogMode;
  // Only "full" and "adaptive" count as catalog modes; another advertised value, an empty one
  // included, is reported as routing-only and the status hook is not asked.
  if (advertised != "full" && advertised != "adaptive") return {"routing-only", fallback};
  if (deps.catalogStatus) {
    if (auto report = deps.catalogStatus(ctx, now)) {
      // A report with no mode of its own takes the advertised one. Callers should read the mode
      // from the returned pair, as the status inside it may still have an empty mode.
      std::string mode = report->mode.empty() ? advertised : report->mode;
      return {mode, *report};
    }
  }
  // With no hook or no report, the advertised mode is kept but the state stays degraded.
  fallback.mode = advertised;
  return {advertised, fallback};
}

// Builds the two tokens of a full snapshot page. The version names the snapshot for a later
// sinceVersion read, and the cursor continues the present walk. Failure to encode either is
// returned as an error, so no page goes out with a token missing.
Result<CatalogSnapshotTokens> EncodeCatalogSnapshotTokens(const CatalogCursorCodec& codec,
                                                          const CatalogSnapshotPage& page) {
  CatalogSnapshotTokens tokens;
  tokens.snapshotVersion = QEL_TRY(codec.EncodeVersion(page.snapshotGeneration, FromUnixMilli(page.snapshotAt)));
  if (page.hasMore) {
    // The since generation is 0 because a full walk has no base to compare with. Snapshot
    // generation and time are copied from the page, which keeps each later page on the same
    // snapshot.
    tokens.nextCursor = QEL_TRY(codec.EncodePage(CatalogPageCursor{
        std::string(kCatalogCursorModeFull), page.snapshotGeneration, 0, page.snapshotAt, page.nextAfterNodeID}));
  }
  return tokens;
}

// ---- GET mesh/discovery ----

namespace {

// Returns the text of the broken rule, or nullopt when the query is acceptable. The range of limit
// is checked separately by ParseMeshDiscoveryLimit.
std::optional<std::string> ValidateMeshDiscoveryQuery(const Request& r) {
  std::set<std::string> seen;
  std::string cursor, since;
  for (const auto& [k, v] : r.QueryParams()) {
    if (k != "cursor" && k != "sinceVersion" && k != "limit") return "unknown discovery query parameter";
    // Repeats are refused even when the values are equal or blank, so the later QueryValue lookups
    // have a single value to find.
    if (!seen.insert(k).second) return "discovery query parameters cannot be repeated";
    if (k == "cursor") cursor = config::TrimSpace(v);
    if (k == "sinceVersion") since = config::TrimSpace(v);
  }
  // A cursor already carries its own base and snapshot, so a second starting point would be
  // ambiguous. Values were trimmed above: "cursor=&sinceVersion=x" passes because a blank cursor
  // counts as absent.
  if (!cursor.empty() && !since.empty()) return "cursor and sinceVersion cannot be combined";
  return std::nullopt;
}

// A blank or absent limit means 50. Values outside the range are refused, not clamped: "50" gives
// 50, while "0", "51" and "+5" give nullopt.
std::optional<int> ParseMeshDiscoveryLimit(std::string_view raw) {
  std::string_view v = config::TrimSpace(raw);
  if (v.empty()) return kDiscoveryPageLimit;
  auto n = ParseDecimal(v);
  if (!n || *n < 1 || *n > kDiscoveryPageLimit) return std::nullopt;
  return static_cast<int>(*n);
}

// Every successful mesh discovery answer, resets included, passes through here for its mode,
// status, time and cache header. Builders fill in only the page itself, and whatever they set in
// these fields is overwritten.
Response WriteMeshDiscoveryResponse(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now,
                                    meshDiscoveryResponse answer) {
  auto [mode, status] = MeshCatalogModeAndStatus(deps, ctx, now);
  answer.catalogMode = mode;
  answer.catalogStatus = status.state;
  answer.lastAntiEntropyAt = status.lastAntiEntropyAt;
  answer.generatedAt = UnixMilli(now);
  Response r = base::http::WriteJSON(200, answer);
  r.headers.Set("Cache-Control", "private, no-store");
  return r;
}

// A reset is a 200 answer with the flag set and no page or tokens filled in, telling the client to
// start again with a full read.
Response ResetAnswer(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now) {
  meshDiscoveryResponse answer;
  answer.snapshotResetRequired = true;
  return WriteMeshDiscoveryResponse(deps, ctx, now, std::move(answer));
}

// Only a lost snapshot becomes a reset; other store errors are a 503 the client may retry with the
// same cursor.
Response WriteMeshDiscoveryError(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now, const Error& err) {
  if (err.Is(ErrCatalogSnapshotResetRequired)) return ResetAnswer(deps, ctx, now);
  return base::http::ProblemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
}

Response WriteMeshDiscoverySnapshot(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now,
                                    const CatalogSnapshotPage& page) {
  auto tokens = EncodeCatalogSnapshotTokens(*deps.cursor, page);
  if (!tokens) return base::http::ProblemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
  meshDiscoveryResponse answer;
  answer.items = AdvertisementsOf(page.records);
  answer.nextCursor = tokens->nextCursor;
  answer.hasMore = page.hasMore;
  answer.estimatedLocalCount = page.estimatedLocalCount;
  answer.snapshotVersion = tokens->snapshotVersion;
  return WriteMeshDiscoveryResponse(deps, ctx, now, std::move(answer));
}

// The parameter base does not hide the namespace, since a name before :: is looked up only among
// namespaces and types. It is the generation the client already has and must be carried into each
// next cursor.
Response WriteMeshDiscoveryDelta(const DiscoveryRouteDeps& deps, const Context& ctx, MeshTime now, int64_t base,
                                 const CatalogDeltaPage& page) {
  auto version = deps.cursor->EncodeVersion(page.snapshotGeneration, FromUnixMilli(page.snapshotAt));
  if (!version) return base::http::ProblemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
  meshDiscoveryResponse answer;
  if (page.hasMore) {
    // With base 5 and snapshot generation 9, the cursor stores both, and the next request calls
    // ListDelta for 5 to 9 again, starting after the last node. Using the page's generation as the
    // base would lose the remaining changes.
    auto next = deps.cursor->EncodePage(CatalogPageCursor{std::string(kCatalogCursorModeDelta), page.snapshotGeneration,
                                                          base, page.snapshotAt, page.nextAfterNodeID});
    if (!next) return base::http::ProblemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
    answer.nextCursor = *next;
  }
  answer.items = AdvertisementsOf(page.records);
  answer.removedNodeIds = page.removedNodeIDs;
  answer.hasMore = page.hasMore;
  answer.estimatedLocalCount = page.estimatedLocalCount;
  answer.snapshotVersion = *version;
  return WriteMeshDiscoveryResponse(deps, ctx, now, std::move(answer));
}

}  // namespace

// Serves three kinds of read: continuing a walk from cursor, starting a delta from sinceVersion,
// or starting a full snapshot when neither is given. Caller, configuration, rate and query are
// checked before the store is touched.
Response HandleMeshDiscovery(const DiscoveryRouteDeps& deps, Request& r, std::string_view ownerPub) {
  if (r.method != "GET") return base::http::MethodNotAllowed();
  auto caller = deps.callerPub ? deps.callerPub(r) : std::nullopt;
  // Without a callerPub hook there is no caller, so the request is refused instead of let through.
  if (!caller || *caller != ownerPub) return base::http::Unauthorized("owner_pub_mismatch");
  if (!deps.mesh || !deps.catalog || !deps.cursor) {
    return base::http::ProblemReply(404, "mesh_discovery_unavailable", "Mesh discovery is not enabled on this server.");
  }
  const MeshTime now = NowOf(deps);
  // The limiter is optional and runs before query validation, so malformed queries use up the
  // caller's allowance too.
  if (deps.catalogLim && !deps.catalogLim->AllowN(*caller, now, 1)) {
    return WithRetryAfter(base::http::ProblemReply(429, "rate_limited", "Retry the discovery request later.", 2000),
                          "2");
  }
  if (auto rule = ValidateMeshDiscoveryQuery(r)) return base::http::ProblemReply(400, "invalid_discovery_query", *rule);
  const Context& ctx = r.ctx;
  // Purging precedes every listing, continued walks included, and a purge failure ends the request
  // rather than risk listing expired records.
  if (!deps.catalog->PurgeExpired(ctx, now, 1000)) {
    return base::http::ProblemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
  }
  const std::string cursor(config::TrimSpace(r.QueryValue("cursor")));
  const std::string since(config::TrimSpace(r.QueryValue("sinceVersion")));
  auto limit = ParseMeshDiscoveryLimit(r.QueryValue("limit"));
  if (!limit)
    return base::http::ProblemReply(400, "invalid_discovery_query", "discovery limit must be between 1 and 50");
  CatalogStore& catalog = *deps.catalog;

  if (!cursor.empty()) {
    // A bad or expired cursor is a 400, unlike a bad sinceVersion below, which leads to a reset.
    auto decoded = deps.cursor->DecodePage(cursor, now);
    if (!decoded) return base::http::ProblemReply(400, "invalid_catalog_cursor", kCursorInvalid);
    // The cursor itself records which kind of walk it belongs to, and a cursor in another mode
    // than full is continued as a delta.
    if (decoded->mode == kCatalogCursorModeFull) {
      auto page = catalog.ListSnapshot(ctx, catalog.InstanceID(), decoded->snapshotGeneration,
                                       FromUnixMilli(decoded->snapshotAt), decoded->afterNodeID, *limit);
      if (!page) return WriteMeshDiscoveryError(deps, ctx, now, page.error());
      return WriteMeshDiscoverySnapshot(deps, ctx, now, *page);
    }
    // Both generations come from the cursor, so catalog changes made between two pages do not
    // shift the range being walked.
    auto page = catalog.ListDelta(ctx, catalog.InstanceID(), decoded->sinceGeneration, decoded->snapshotGeneration,
                                  FromUnixMilli(decoded->snapshotAt), decoded->afterNodeID, *limit);
    if (!page) return WriteMeshDiscoveryError(deps, ctx, now, page.error());
    return WriteMeshDiscoveryDelta(deps, ctx, now, decoded->sinceGeneration, *page);
  }
  if (!since.empty()) {
    auto base = deps.cursor->DecodeVersion(since, now);
    // A version that no longer decodes only means the client's base is unusable, so it is told to
    // reload instead of being given an error.
    if (!base) return ResetAnswer(deps, ctx, now);
    // No target generation is fixed on the first page; the one the store reports in the page is
    // pinned by the next cursor.
    auto page = catalog.ListDelta(ctx, catalog.InstanceID(), *base, std::nullopt, now, "", *limit);
    if (!page) return WriteMeshDiscoveryError(deps, ctx, now, page.error());
    return WriteMeshDiscoveryDelta(deps, ctx, now, *base, *page);
  }
  auto page = catalog.ListSnapshot(ctx, catalog.InstanceID(), std::nullopt, now, "", *limit);
  if (!page) return WriteMeshDiscoveryError(deps, ctx, now, page.error());
  return WriteMeshDiscoverySnapshot(deps, ctx, now, *page);
}

// ---- POST mesh/relay-hints ----

Response HandleMeshRelayHintImport(const DiscoveryRouteDeps& deps, Request& r, std::string_view ownerPub) {
  // Wraps each return of this handler, so refusals and errors carry the same cache header as the
  // result. A new return path needs it too.
  auto privateNoStore = [](Response resp) {
    resp.headers.Set("Cache-Control", "private, no-store");
    return resp;
  };
  if (r.method != "POST") return privateNoStore(base::http::MethodNotAllowed());
  auto caller = deps.callerPub ? deps.callerPub(r) : std::nullopt;
  if (!caller || *caller != ownerPub) return privateNoStore(base::http::Unauthorized("owner_pub_mismatch"));
  // A key that matches the caller may still be written in a non-canonical form, so it must equal
  // its own canonical encoding before it is used further.
  if (auto canonical = unsea::CanonicalPublicKey(ownerPub); !canonical || *canonical != ownerPub) {
    return privateNoStore(
        base::http::ProblemReply(400, "invalid_relay_hint", "ownerPub must be one canonical P-256 identity."));
  }
  if (!deps.relayHints) {
    return privateNoStore(base::http::ProblemReply(404, "mesh_relay_hint_unavailable",
                                                   "Mesh relay hint import is not enabled on this server."));
  }
  if (!r.rawQuery.empty()) {
    return privateNoStore(
        base::http::ProblemReply(400, "invalid_relay_hint", "Relay hint import does not accept query parameters."));
  }
  const MeshTime now = NowOf(deps);
  // The "hint:" prefix gives imports a separate key in the limiter shared with discovery reads,
  // which use the bare public key. Reading the catalog therefore does not use up the import
  // allowance.
  if (deps.catalogLim && !deps.catalogLim->AllowN("hint:" + std::string(ownerPub), now, 1)) {
    return privateNoStore(
        WithRetryAfter(base::http::ProblemReply(429, "rate_limited", "Retry the relay hint import later.", 2000), "2"));
  }
  meshRelayHintImportRequestV1 request;
  if (auto refused = DecodeRelayURLBody(r, request, "invalid_relay_hint", "The relay hint request exceeds 4096 bytes.",
                                        "The relay hint request body is invalid.",
                                        "The request must be strict JSON matching RelayHintImportRequestV1.")) {
    return privateNoStore(std::move(*refused));
  }
  if (request.version != 1 || !RelayURLValid(request.relayUrl)) {
    return privateNoStore(base::http::ProblemReply(400, "invalid_relay_hint",
                                                   "The request must contain version 1 and one bounded relayUrl."));
  }
  // Taken only after the body is accepted, so malformed requests never occupy a place in the gate.
  auto slot = OutboundSlot(deps, r);
  if (!slot) return privateNoStore(OutboundBusy("relay_hint_probe_unavailable"));
  auto imported = deps.relayHints->Import(r.ctx, request.relayUrl);
  // Frees the place as soon as the fetch is over, before the answer is built. If Import throws,
  // the slot's destructor does it.
  slot.reset();
  if (!imported) return privateNoStore(WriteMeshRelayHintImportError(imported.error()));
  auto result = DispositionResult(imported->disposition);
  if (!result) {
    return privateNoStore(
        base::http::ProblemReply(503, "mesh_catalog_unavailable",
                                 "The verified relay advertisement could not be merged into the catalog.", 1000));
  }
  meshRelayHintImportResponseV1 answer;
  answer.result = std::string(*result);
  answer.nodeId = imported->nodeID;
  answer.serverPub = imported->serverPub;
  answer.recordHash = imported->recordHash;
  answer.importedAt = imported->importedAt;
  auto encoded = base::EncodeJSON(answer);
  if (!encoded) return privateNoStore(base::http::InternalError());
  // 201 is kept for a relay new to the catalog; updated, stale and unchanged results are 200.
  return privateNoStore(
      BoundedJSON(imported->disposition == CatalogMergeDisposition::kInserted ? 201 : 200, *encoded, 4096));
}

// ---- /status/discovery.json ----

Result<statusDiscoveryResponse> ReadStatusDiscoveryPage(const Context& ctx, CatalogStore& catalog,
                                                        const CatalogCursorCodec& codec, std::string_view cursor,
                                                        MeshTime now) {
  // Reads one full snapshot page for the status view. Without a cursor it starts a new walk at
  // now; with one it takes generation, time and position from the cursor. catalogMode and
  // catalogStatus are left for the caller to fill in.
  statusDiscoveryResponse answer;
  answer.generatedAt = UnixMilli(now);
  std::optional<int64_t> expected;
  MeshTime pageTime = now;
  std::string after;
  if (!cursor.empty()) {
    auto decoded = codec.DecodePage(cursor, now);
    // Delta cursors from the mesh route decode with the same codec but are refused here, since
    // this view only walks full snapshots.
    if (!decoded || decoded->mode != kCatalogCursorModeFull) return Fail(ErrInvalidStatusDiscoveryCursor);
    expected = decoded->snapshotGeneration;
    pageTime = FromUnixMilli(decoded->snapshotAt);
    after = decoded->afterNodeID;
  }
  auto page = catalog.ListSnapshot(ctx, catalog.InstanceID(), expected, pageTime, after, kDiscoveryPageLimit);
  if (!page) {
    // Only a client that sent a cursor has a walk to restart. On a first page the same store error
    // is returned as a failure, which the handler answers with 503.
    if (!cursor.empty() && page.error().Is(ErrCatalogSnapshotResetRequired)) {
      answer.snapshotResetRequired = true;
      return answer;
    }
    return Fail(page.error());
  }
  const CatalogSnapshotTokens tokens = QEL_TRY(EncodeCatalogSnapshotTokens(codec, *page));
  for (const auto& rec : page->records) {
    statusDiscoveryItem item;
    item.nodeId = rec.advertisement.nodeId;
    // Only the URLs are copied; they have not been filtered yet, which HandleStatusDiscoveryRead
    // does afterwards.
    for (const auto& e : rec.advertisement.endpoints) item.endpoints.push_back(e.url);
    item.seq = rec.advertisement.seq;
    item.issuedAt = rec.advertisement.issuedAt;
    item.expiresAt = rec.advertisement.expiresAt;
    answer.items.push_back(std::move(item));
  }
  answer.nextCursor = tokens.nextCursor;
  answer.snapshotVersion = tokens.snapshotVersion;
  answer.hasMore = page->hasMore;
  answer.total = page->estimatedLocalCount;
  answer.snapshotGeneration = page->snapshotGeneration;
  return answer;
}

namespace {

// One flag is enough to catch repeats because cursor is the only name accepted; even limit is
// refused here.
std::optional<std::string> ValidateStatusDiscoveryQuery(const Request& r) {
  bool seen = false;
  for (const auto& [k, v] : r.QueryParams()) {
    if (k != "cursor") return "unknown status discovery query parameter";
    if (seen) return "status discovery query parameters cannot be repeated";
    seen = true;
  }
  return std::nullopt;
}

Response HandleStatusDiscoveryRead(const DiscoveryRouteDeps& deps, Request& r) {
  if (auto rule = ValidateStatusDiscoveryQuery(r))
    return base::http::ProblemReply(400, "invalid_status_discovery_query", *rule);
  if (!deps.mesh || !deps.catalog || !deps.cursor) {
    return base::http::ProblemReply(404, "status_discovery_unavailable", "Discovery is not enabled on this server.");
  }
  const MeshTime now = NowOf(deps);
  const std::string cursor(config::TrimSpace(r.QueryValue("cursor")));
  auto answer = ReadStatusDiscoveryPage(r.ctx, *deps.catalog, *deps.cursor, cursor, now);
  if (!answer) {
    // Only a bad cursor is the client's fault and gets a 400; store and token encoding errors all
    // become the 503 below.
    if (answer.error().Is(ErrInvalidStatusDiscoveryCursor))
      return base::http::ProblemReply(400, "invalid_catalog_cursor", kCursorInvalid);
    return base::http::ProblemReply(503, "mesh_catalog_unavailable", kCatalogUnavailable, 1000);
  }
  auto [mode, status] = MeshCatalogModeAndStatus(deps, r.ctx, now);
  answer->catalogMode = mode;
  answer->catalogStatus = status.state;
  for (auto& item : answer->items) {
    std::vector<std::string> kept;
    for (const auto& url : item.endpoints) {
      // PreferredEndpoint judges a whole advertisement, so each URL is wrapped in one of its own
      // to get a verdict on it alone. An item whose URLs are all turned down stays in the list
      // with no endpoints, so item count and total are unaffected.
      RelayAdvertisement probe;
      probe.nodeId = item.nodeId;
      probe.endpoints = {RelayEndpoint{url, "", 0}};
      if (deps.catalog->PreferredEndpoint(r.ctx, probe)) kept.push_back(url);
    }
    item.endpoints = std::move(kept);
  }
  return base::http::WriteJSON(200, *answer);
}

Response HandleStatusDiscoveryImport(const DiscoveryRouteDeps& deps, Request& r) {
  if (!deps.relayHints) {
    return base::http::ProblemReply(404, "status_discovery_import_unavailable",
                                    "Discovery relay import is not enabled on this server.");
  }
  if (!r.rawQuery.empty()) {
    return base::http::ProblemReply(400, "invalid_status_discovery_import",
                                    "Discovery relay import does not accept query parameters.");
  }
  // This route checks no caller key, so the limit is kept by client address. It is charged before
  // the body is read, so invalid bodies count as well.
  if (deps.statusImportLim && !deps.statusImportLim->AllowN("ip:" + clientAddress(deps, r), NowOf(deps), 1)) {
    return WithRetryAfter(
        base::http::ProblemReply(429, "rate_limited", "Retry the discovery relay import later.", 2000), "2");
  }
  statusDiscoveryImportRequestV1 request;
  if (auto refused = DecodeRelayURLBody(r, request, "invalid_status_discovery_import",
                                        "The discovery relay request exceeds 4096 bytes.",
                                        "The discovery relay request body is invalid.",
                                        "The discovery relay request must use strict versioned JSON.")) {
    return std::move(*refused);
  }
  if (request.version != 1 || !RelayURLValid(request.relayUrl)) {
    return base::http::ProblemReply(400, "invalid_status_discovery_import",
                                    "The request must contain version 1 and one bounded relayUrl.");
  }
  auto slot = OutboundSlot(deps, r);
  if (!slot) return OutboundBusy("relay_probe_unavailable");
  // Started after the slot is granted and read right after Import returns, so latencyMs covers the
  // whole import and none of the request checks.
  const auto start = std::chrono::steady_clock::now();
  auto imported = deps.relayHints->Import(r.ctx, request.relayUrl);
  const int64_t latency = MillisSince(start);
  slot.reset();
  if (!imported) return WriteStatusDiscoveryRelayError(imported.error());
  auto result = DispositionResult(imported->disposition);
  if (!result) {
    return base::http::ProblemReply(503, "mesh_catalog_unavailable",
                                    "The verified relay advertisement could not be merged into the catalog.", 1000);
  }
  statusDiscoveryImportResponseV1 answer;
  answer.result = std::string(*result);
  answer.nodeId = imported->nodeID;
  answer.serverPub = imported->serverPub;
  answer.recordHash = imported->recordHash;
  answer.importedAt = imported->importedAt;
  answer.latencyMs = latency;
  return base::http::WriteJSON(imported->disposition == CatalogMergeDisposition::kInserted ? 201 : 200, answer);
}

// Applied by the public status handlers to every reply, errors included, so the inner functions
// need not set the header.
Response NoStore(Response r) {
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

}  // namespace

// Reading and importing share one path and are told apart by method alone.
Response HandleStatusDiscovery(const DiscoveryRouteDeps& deps, Request& r) {
  if (r.method == "GET") return NoStore(HandleStatusDiscoveryRead(deps, r));
  if (r.method == "POST") return NoStore(HandleStatusDiscoveryImport(deps, r));
  return NoStore(base::http::MethodNotAllowed());
}

// Checks that a relay URL still answers as the node the client expects. The steps match the status
// import, but it calls Probe, has its own limiter and reports no merge result.
Response HandleStatusDiscoveryProbe(const DiscoveryRouteDeps& deps, Request& r) {
  if (r.method != "POST") return NoStore(base::http::MethodNotAllowed());
  if (!deps.relayHints) {
    return NoStore(base::http::ProblemReply(404, "status_discovery_probe_unavailable",
                                            "Discovery relay probing is not enabled on this server."));
  }
  if (!r.rawQuery.empty()) {
    return NoStore(base::http::ProblemReply(400, "invalid_status_discovery_probe",
                                            "Discovery relay probing does not accept query parameters."));
  }
  if (deps.statusProbeLim && !deps.statusProbeLim->AllowN("ip:" + clientAddress(deps, r), NowOf(deps), 1)) {
    return NoStore(WithRetryAfter(
        base::http::ProblemReply(429, "rate_limited", "Retry the discovery relay probe later.", 1000), "1"));
  }
  statusDiscoveryProbeRequestV1 request;
  if (auto refused = DecodeRelayURLBody(r, request, "invalid_status_discovery_probe",
                                        "The discovery relay request exceeds 4096 bytes.",
                                        "The discovery relay request body is invalid.",
                                        "The discovery relay request must use strict versioned JSON.")) {
    return NoStore(std::move(*refused));
  }
  // expectedNodeId must already be 64 lowercase hex digits, because it is later compared byte for
  // byte and an uppercase form would look like a changed identity.
  if (request.version != 1 || !RelayURLValid(request.relayUrl) || !IsLowerHex64(request.expectedNodeId)) {
    return NoStore(base::http::ProblemReply(
        400, "invalid_status_discovery_probe",
        "The request must contain version 1, one bounded relayUrl, and one valid expectedNodeId."));
  }
  auto slot = OutboundSlot(deps, r);
  if (!slot) return NoStore(OutboundBusy("relay_probe_unavailable"));
  const auto start = std::chrono::steady_clock::now();
  auto probed = deps.relayHints->Probe(r.ctx, request.relayUrl);
  const int64_t latency = MillisSince(start);
  slot.reset();
  if (!probed) return NoStore(WriteStatusDiscoveryRelayError(probed.error()));
  // The relay was verified but is another node than the one asked about, so this is a 409 and not
  // a probe failure, and the new ID is not put in the reply.
  if (probed->nodeId != request.expectedNodeId) {
    return NoStore(base::http::ProblemReply(409, "relay_identity_changed",
                                            "The relay endpoint returned a different Mesh routing ID."));
  }
  statusDiscoveryProbeResponseV1 answer;
  answer.nodeId = probed->nodeId;
  answer.serverPub = probed->serverPub;
  // The clock is read again here, so the time given is when the probe finished, not when the
  // request arrived.
  answer.checkedAt = UnixMilli(NowOf(deps));
  answer.latencyMs = latency;
  return NoStore(base::http::WriteJSON(200, answer));
}

// Needs only the catalog, so it can answer even where the mesh identity, cursor codec or relay
// hints are not set up.
Response HandleStatusDiscoverySync(const DiscoveryRouteDeps& deps, Request& r) {
  if (r.method != "GET") return NoStore(base::http::MethodNotAllowed());
  if (!deps.catalog) return NoStore(base::http::ProblemReply(404, "discovery_unavailable", "Discovery is disabled."));
  auto status = DiscoveryStatus(r.ctx, *deps.catalog);
  if (!status) return NoStore(base::http::ProblemReply(503, "discovery_unavailable", "Discovery state unavailable."));
  return NoStore(base::http::WriteJSON(200, *status));
}

}  // namespace qel::mesh::discovery
