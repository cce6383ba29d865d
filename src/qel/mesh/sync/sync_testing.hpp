/*
 * Supplies both ends of a catalog sync without a network or database. Ad() signs advertisements
 * that are valid at kNow; ViewOf() turns them into a remote snapshot and FakeReader into a paged
 * catalog, and since both derive the record hash through the same function, one advertisement
 * matches on either side. A sync can reach a view directly through FakePeer, or reach the real
 * route handlers through LoopbackPoster, which sets the caller's node id itself. Both count their
 * calls, so a test can check how much work a sync did.
 */
#pragma once

// Helpers of the catalog sync tests (included by tests only): signed
// advertisements of fresh identities, an in-memory remote catalog that
// answers the Merkle operations, and a transport that hands catalog peer
// requests straight to another relay's route handlers, counting the bytes.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/sync/anti_entropy.hpp"
#include "qel/mesh/sync/catalog_routes.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::sync::synctest {

// Advertisements, snapshots and fake clocks are all set relative to this fixed instant, so results
// do not depend on when the tests run.
inline constexpr int64_t kNow = 1'700'000'000'000;
inline constexpr int64_t kHour = 3'600'000;

inline MeshTime At(int64_t ms = kNow) { return FromUnixMilli(ms); }

// The keys are random, so node ids and their sort order differ from run to run; a test must not
// rely on which of two relays comes first.
inline unsea::SigningIdentity NewIdentity() {
  auto pair = unsea::GenerateRandomPair().value();
  return unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
}

inline AdvertisementValidationOptions Validation() {
  AdvertisementValidationOptions o;
  o.endpointPolicy.resolver = std::make_shared<IdentityEndpointResolver>();
  return o;
}

// A public discovery provider with meshRouting and clientMailbox, first
// endpoint https://<host>; `edit` may change the payload before signing.
inline RelayAdvertisement Ad(const unsea::SigningIdentity& id, uint64_t seq, std::string host = "",
                             const std::function<void(RelayAdvertisementPayload&)>& edit = {}) {
  RelayAdvertisementPayload p;
  p.scope = "public";
  // The default host carries the first 8 characters of the node id, so relays made without a host
  // normally get different endpoints.
  if (host.empty()) host = "relay-" + id.NodeID().substr(0, 8) + ".example.com";
  p.endpoints = {{"https://" + host, "", 10}};
  p.capabilities.catalogMode = "full";
  p.capabilities.clientMailbox = true;
  p.capabilities.discoveryProvider = true;
  p.capabilities.meshRouting = true;
  p.capabilities.protocols = {"qel-mesh/1"};
  p.seq = seq;
  // Issued one second before kNow and expiring 24 hours after it, so the advertisement is current
  // at kNow and stays so while a test advances its clock by seconds or minutes.
  p.issuedAt = kNow - 1000;
  p.expiresAt = kNow + 24 * kHour;
  // Runs after the defaults so that it can override them, for instance setting expiresAt to kNow -
  // 1 for an expired relay, and before signing so that the signature fits the edited payload.
  if (edit) edit(p);
  auto ad = NewRelayAdvertisement(id, p);
  // The function returns a plain advertisement, so a payload that cannot be signed ends the test
  // with the error text.
  if (!ad) throw std::runtime_error(ad.error().Text());
  return *ad;
}

// An immutable remote catalog of the given advertisements (depth 8).
inline std::shared_ptr<const CatalogSnapshotView> ViewOf(const std::vector<RelayAdvertisement>& ads,
                                                         std::string instanceID = std::string(32, 'b'),
                                                         int64_t generation = 7, int64_t snapshotAt = kNow) {
  // Digests feed the tree and the map serves the full records, both filled from the same list so
  // that every digest has its record. Each node id should occur once: a repeated one would add a
  // second digest but overwrite the map entry.
  std::vector<CatalogInventoryEntry> digests;
  auto records = std::make_shared<CatalogSnapshotView::RecordMap>();
  for (const auto& ad : ads) {
    digests.push_back(CatalogInventoryEntryFromAdvertisement(ad).value());
    (*records)[ad.nodeId] = std::make_shared<const RelayAdvertisement>(ad);
  }
  auto tree = CatalogMerkleTree::Create(digests, 8).value();
  // Binds the tree to an instance and a generation. The default instance id differs from
  // FakeReader's, so the two count as separate catalogs.
  auto summary = NewCatalogSyncSummary(instanceID, generation, tree).value();
  return std::make_shared<const CatalogSnapshotView>(snapshotAt, summary, tree, records,
                                                     std::make_shared<const CatalogSnapshotView::NodeSet>());
}

// The context of a request that the peer wrapper admitted for nodeID.
inline base::Context AsPeer(const base::Context& ctx, const std::string& nodeID) {
  // Only the node id is filled in, and no handshake takes place; the handlers find the peer under
  // the same context key as in a real request.
  AuthenticatedMeshPeer peer;
  peer.nodeID = nodeID;
  return ctx.WithValue(kMeshPeerContextKey, peer);
}

// A remote peer that forwards to a view, with hooks to change answers.
struct FakePeer : CatalogAntiEntropyPeer {
  // Must be set before the first call, since each method dereferences it.
  std::shared_ptr<const CatalogSnapshotView> view;
  std::function<void(CatalogSyncInventoryPage&)> editPage;
  std::function<void(CatalogSyncAdvertisementBatch&)> editBatch;
  // Mutable because the interface's methods are const. They are plain integers, so one FakePeer
  // should not be called from several threads at once.
  mutable int summaryCalls = 0;
  mutable int prefixCalls = 0;
  mutable int inventoryCalls = 0;
  mutable int advertisementCalls = 0;

  base::Result<CatalogSyncSummary> CatalogSummary(const base::Context& ctx) const override {
    ++summaryCalls;
    return view->CatalogSummary(ctx);
  }
  base::Result<CatalogPrefixSummarySet> CatalogPrefixSummaries(const base::Context& ctx,
                                                               const CatalogSnapshotRef& expected,
                                                               std::string_view parent) const override {
    ++prefixCalls;
    return view->CatalogPrefixSummaries(ctx, expected, parent);
  }
  base::Result<CatalogSyncInventoryPage> CatalogInventory(const base::Context& ctx, const CatalogSnapshotRef& expected,
                                                          std::string_view prefix, std::string_view after,
                                                          int limit) const override {
    // Counted before the view answers, so refused requests are included.
    ++inventoryCalls;
    auto page = view->CatalogInventory(ctx, expected, prefix, after, limit);
    // Edits the returned page only, never the shared view, and is skipped when the view answered
    // with an error.
    if (page && editPage) editPage(*page);
    return page;
  }
  base::Result<CatalogSyncAdvertisementBatch> CatalogAdvertisements(
      const base::Context& ctx, const CatalogSnapshotRef& expected,
      const std::vector<CatalogRecordRequest>& requests) const override {
    ++advertisementCalls;
    auto batch = view->CatalogAdvertisements(ctx, expected, requests);
    if (batch && editBatch) editBatch(*batch);
    return batch;
  }
};

// Requests go to the routes as if the named relay had sent them; bytes of
// requests and answers are counted.
struct LoopbackPoster {
  std::shared_ptr<CatalogPeerRoutes> routes;
  std::string callerNodeID;
  // Held by shared pointer so that copies of the poster, such as one stored in a std::function,
  // add to the same totals as the one the test kept.
  std::shared_ptr<std::atomic<int64_t>> bytes = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> calls = std::make_shared<std::atomic<int64_t>>(0);

  transport::AuthenticatedJSONOutcome operator()(const base::Context& ctx, std::string_view path,
                                                 std::string_view body) const {
    base::http::Request r;
    r.method = "POST";
    r.path = std::string(path);
    r.rawPath = r.path;
    r.headers.Set("Content-Type", "application/json");
    r.body = std::string(body);
    r.ctx = AsPeer(ctx, callerNodeID);
    // Any path not named here goes to HandlePage, so a mistyped path shows up as a page request
    // and not as an unknown route.
    base::http::Reply reply = path == kCatalogSummaryPath          ? routes->HandleSummary(r)
                              : path == kCatalogPrefixesPath       ? routes->HandlePrefixes(r)
                              : path == kCatalogInventoryPath      ? routes->HandleInventory(r)
                              : path == kCatalogAdvertisementsPath ? routes->HandleAdvertisements(r)
                                                                   : routes->HandlePage(r);
    // A reference into reply, which therefore has to live until the body has been copied out. Only
    // bodies are counted, not headers: a 100-byte request with a 400-byte answer adds 500.
    const auto& w = reply.response();
    *bytes += static_cast<int64_t>(body.size() + w.body.size());
    *calls += 1;
    transport::AuthenticatedJSONOutcome out;
    if (w.status / 100 == 2) {
      out.result.httpStatus = w.status;
      out.result.body = w.body;
      return out;
    }
    // Every status outside 200 to 299 becomes a retryable error, even a 404. The remote code is
    // copied if the body decodes as a problem; otherwise fe.code keeps its initial value.
    transport::ForwardError fe;
    fe.classification = transport::ForwardClassification::kRetryable;
    fe.httpStatus = w.status;
    fe.remoteCode = true;
    if (auto p = transport::DecodeRemoteProblemPayload(w.body)) fe.code = p->code;
    out.err = fe.ToError();
    return out;
  }
};

}  // namespace qel::mesh::sync::synctest

namespace qel::mesh::sync::synctest {

// An in-memory catalog snapshot at one generation, paged like the store.
struct FakeReader : CatalogSnapshotReader {
  std::vector<CatalogRecord> records;  // any order
  CatalogState state{std::string(32, 'a'), 5, 1};

  // Leaves state untouched, so the generation stays the same however many records are added; a
  // test that needs a new one must change state itself.
  void Add(const RelayAdvertisement& ad) {
    CatalogRecord r;
    r.advertisement = ad;
    r.recordHash = CatalogInventoryEntryFromAdvertisement(ad).value().recordHash;
    records.push_back(r);
    // ListSnapshot pages by node id and depends on this order. With a, c, b and a limit of 2, the
    // first page would end at c and the next would skip b.
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.advertisement.nodeId < b.advertisement.nodeId; });
  }

  base::Result<CatalogSnapshotPage> ListSnapshot(const base::Context&, std::string_view, std::optional<int64_t> g,
                                                 MeshTime at, std::string_view after, int limit) override {
    CatalogSnapshotPage page;
    // A requested generation is echoed without being compared with the state, so this reader does
    // not report a moved snapshot by itself.
    page.snapshotGeneration = g.value_or(state.currentGeneration);
    page.snapshotAt = UnixMilli(at);
    page.estimatedLocalCount = static_cast<int64_t>(records.size());
    for (const auto& r : records) {
      // The cursor is exclusive: the record named by after was the last one of the previous page.
      if (r.advertisement.nodeId <= after) continue;
      // Checked only once a further record has turned up, so hasMore is never set for an exactly
      // full last page: four records with a limit of 2 give two pages. The limit must be at least
      // 1, because back() needs a record on the page.
      if (static_cast<int>(page.records.size()) == limit) {
        page.hasMore = true;
        page.nextAfterNodeID = page.records.back().advertisement.nodeId;
        break;
      }
      page.records.push_back(r);
    }
    return page;
  }
  base::Result<CatalogState> State(const base::Context&) override { return state; }
};

}  // namespace qel::mesh::sync::synctest
