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
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/discovery/provider_queue.hpp"
#include "qel/mesh/discovery_worker/page_answer.hpp"

namespace qel::mesh::transport {
class DirectClient;
}

namespace qel::mesh::discovery {

inline constexpr base::ErrorCode ErrDiscoveryLocalStorageFailure{"discovery local storage failure"};
inline constexpr base::ErrorCode ErrLegacyDiscoveryPageUnavailable{"legacy discovery page unavailable"};

inline constexpr std::string_view kCatalogPagePath = "/api/mesh/v1/catalog/page";
inline constexpr std::string_view kLegacyDiscoveryPath = "/status/discovery.json";
inline constexpr int kMaxDiscoveryPagesPerCall = 16;
inline constexpr int64_t kMaxDiscoveryPageBytes = 1 << 20;

// Page items skipped by this process because they failed their own check.
uint64_t DiscoveryPageItemsSkipped();

// "discovery:" and the provider's node id.
std::string DiscoveryProviderSource(std::string_view providerNodeID);

// Complete is true only when the provider's last page was stored in this
// call. The task's progress is updated in place.
base::Result<bool> SyncDiscoveryPages(const base::Context& ctx, CatalogStore& store, transport::DirectClient& direct,
                                      const base::http::EndpointPolicy& policy, DiscoveryTask& task);

// The page route call: the answer body, or the call's error (a
// ForwardError detail carries the provider's HTTP status).
using DiscoveryPageCaller =
    std::function<base::Result<std::string>(const base::Context&, const DiscoveryTask&, const std::string& body)>;

// SyncDiscoveryPages over any page caller (tests use a fake provider).
base::Result<bool> SyncDiscoveryPagesWith(const base::Context& ctx, CatalogStore& store,
                                          const DiscoveryPageCaller& call, const base::http::EndpointPolicy& policy,
                                          DiscoveryTask& task,
                                          const base::http::PolicyHTTPClient* legacyClient = nullptr);

// One page of the provider's legacy listing. A test may hand its own
// policy client.
base::Result<bool> SyncLegacyDiscoveryPage(const base::Context& ctx, CatalogStore& store,
                                           const base::http::EndpointPolicy& policy, DiscoveryTask& task,
                                           const base::http::PolicyHTTPClient* client = nullptr);

}  // namespace qel::mesh::discovery
