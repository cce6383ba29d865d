#pragma once

// The discovery page sync client: for one leased provider endpoint, pages
// the provider's catalog (its peer-only catalog page route over an
// authenticated peer session, or its public legacy listing when it has no
// page route) and defers every relay it learns into the admission inbox.
// It works in bounded steps, at most 16 catalog pages or one legacy page
// per call, saving its place in the task's progress after every step, so a
// crawl spreads over many claims of the same endpoint.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/discovery/provider_queue.hpp"
#include "qel/mesh/endpoint_policy.hpp"

namespace qel::mesh::transport {
class DirectClient;
}

namespace qel::mesh::discovery {

inline constexpr base::ErrorCode ErrDiscoveryLocalStorageFailure{"discovery local storage failure"};
inline constexpr base::ErrorCode ErrInvalidDiscoveryPage{"invalid discovery page"};
inline constexpr base::ErrorCode ErrDiscoverySnapshotChangedUnexpectedly{"discovery snapshot changed unexpectedly"};
inline constexpr base::ErrorCode ErrDiscoveryPageNotOrdered{"discovery page is not strictly ordered"};
inline constexpr base::ErrorCode ErrInvalidDiscoveryContinuation{"invalid discovery page continuation"};
inline constexpr base::ErrorCode ErrLegacyDiscoveryPageUnavailable{"legacy discovery page unavailable"};
inline constexpr base::ErrorCode ErrInvalidLegacyDiscoveryPage{"invalid legacy discovery page"};
inline constexpr base::ErrorCode ErrInvalidLegacyDiscoveryItem{"invalid legacy discovery item"};

inline constexpr std::string_view kCatalogPagePath = "/api/mesh/v1/catalog/page";
inline constexpr std::string_view kLegacyDiscoveryPath = "/status/discovery.json";
inline constexpr int kMaxDiscoveryPagesPerCall = 16;
inline constexpr size_t kMaxDiscoveryPageItems = 50;
inline constexpr int64_t kMaxDiscoveryPageBytes = 1 << 20;
inline constexpr size_t kMaxLegacyCursorChars = 4096;
inline constexpr size_t kMaxLegacyItemEndpoints = 8;

// The legacy listing as the crawl reads it; other members are ignored.
struct discoveryURLItem {
  std::string nodeId;
  std::optional<std::vector<std::string>> endpoints;
  uint64_t seq = 0;
};
QEL_JSON(discoveryURLItem, nodeId, endpoints, seq)

struct discoveryURLPage {
  std::string type;
  std::optional<std::vector<discoveryURLItem>> items;
  std::string nextCursor;
  bool hasMore = false;
  bool snapshotResetRequired = false;
};
QEL_JSON(discoveryURLPage, type, items, nextCursor, hasMore, snapshotResetRequired)

// "discovery:" and the provider's node id.
std::string discoveryProviderSource(std::string_view providerNodeID);

// Complete is true only when the provider's last page was stored in this
// call. The task's progress is updated in place.
base::Result<bool> SyncDiscoveryPages(const base::Context& ctx, CatalogStore& store, transport::DirectClient& direct,
                                      const EndpointPolicy& policy, DiscoveryTask& task);

// The page route call: the answer body, or the call's error (a
// ForwardError detail carries the provider's HTTP status).
using DiscoveryPageCaller =
    std::function<base::Result<std::string>(const base::Context&, const DiscoveryTask&, const std::string& body)>;

// SyncDiscoveryPages over any page caller (tests use a fake provider).
base::Result<bool> syncDiscoveryPagesWith(const base::Context& ctx, CatalogStore& store,
                                          const DiscoveryPageCaller& call, const EndpointPolicy& policy,
                                          DiscoveryTask& task, const PolicyHTTPClient* legacyClient = nullptr);

// One page of the provider's legacy listing. A test may hand its own
// policy client.
base::Result<bool> syncLegacyDiscoveryPage(const base::Context& ctx, CatalogStore& store, const EndpointPolicy& policy,
                                           DiscoveryTask& task, const PolicyHTTPClient* client = nullptr);

}  // namespace qel::mesh::discovery
