#pragma once

// The answering side of the catalog peer protocol: the four Merkle routes
// (summary, prefixes, inventory, advertisements), which serve one snapshot
// view pinned for the calling relay, and the page route, which lists the
// catalog as snapshot or delta pages. The routes never write the catalog.
//
// Pinned views are shared by every peer (256 at most, see the snapshot
// cache); so that one relay cannot hold them all, a relay keeps at most
// MaxFixedViewsPerPeer live views: opening one more drops its own oldest.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/clock.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"
#include "qel/mesh/sync/peer_route_support.hpp"

namespace qel::mesh::sync {

inline constexpr int kDefaultMaxFixedViewsPerPeer = 8;

struct CatalogPeerRoutesOptions {
  std::shared_ptr<CatalogStore> store;  // null: no catalog
  // This relay's current advertisement; null: no mesh runtime.
  std::function<RelayAdvertisement()> localAdvertisement;
  ::qel::base::http::EndpointPolicy endpointPolicy;
  std::shared_ptr<base::KeyedLimiter> limiter;  // null: unlimited
  std::shared_ptr<const base::Clock> clock;     // null: the system clock
  int maxFixedViewsPerPeer = 0;                 // <= 0: 8
};

class CatalogPeerRoutes {
 public:
  explicit CatalogPeerRoutes(CatalogPeerRoutesOptions options);

  base::http::Reply HandleSummary(base::http::Request& r) const;
  base::http::Reply HandlePrefixes(base::http::Request& r) const;
  base::http::Reply HandleInventory(base::http::Request& r) const;
  base::http::Reply HandleAdvertisements(base::http::Request& r) const;
  base::http::Reply HandlePage(base::http::Request& r) const;

  // The adapter of the Merkle routes (depth 8, page 50, unbounded records,
  // this relay's policy).
  base::Result<CatalogStoreSnapshotAdapter> SnapshotAdapter() const;

 private:
  struct Admitted {
    std::string peerNodeID;
  };
  std::expected<Admitted, base::http::Response> RequireMeshCatalogPeer(const base::http::Request& r) const;
  base::Result<CatalogSnapshotViewPtr> BuildMeshCatalogSnapshot(const base::Context& ctx, MeshTime at,
                                                                const std::string& peerNodeID) const;
  base::Result<CatalogSnapshotViewPtr> LoadMeshCatalogPeerSnapshot(const base::Context& ctx, int64_t snapshotAt,
                                                                   const CatalogSnapshotRef& expected,
                                                                   const std::string& peerNodeID) const;
  int64_t NowMs() const { return clock_->NowMillis(); }

  CatalogPeerRoutesOptions options_;
  std::shared_ptr<const base::Clock> clock_;
};

// The error table of the catalog routes (Cache-Control "no-store").
base::http::Response WriteMeshCatalogPeerError(const base::Error& err);

// An answer of compact JSON and a newline, at most 1 MiB with it.
base::http::Response WriteMeshCatalogPeerEncoded(int status, const base::Result<std::string>& encoded);
template <class T>
base::http::Response WriteMeshCatalogPeerJSON(int status, const T& value) {
  return WriteMeshCatalogPeerEncoded(status, base::EncodeJSON(value));
}

}  // namespace qel::mesh::sync
