#pragma once

// The checks of a discovery provider's answers, apart from the store that
// writes what they carry: the catalog page route's answer (a snapshot or a
// delta page) and the legacy listing. Nothing here touches the database, so
// the checks can be tested and fuzzed on their own.
//
// A page whose header is wrong is refused before anything is written. Items
// are checked one by one in the crawl's order: when one breaks the order,
// the items before it are still handed to the store and the page fails
// after them, and a broken continuation fails the page after all its items.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/discovery/provider_queue.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"

namespace qel::mesh::discovery {

inline constexpr base::ErrorCode ErrInvalidDiscoveryPage{"invalid discovery page"};
inline constexpr base::ErrorCode ErrDiscoverySnapshotChangedUnexpectedly{"discovery snapshot changed unexpectedly"};
inline constexpr base::ErrorCode ErrDiscoveryPageNotOrdered{"discovery page is not strictly ordered"};
inline constexpr base::ErrorCode ErrInvalidDiscoveryContinuation{"invalid discovery page continuation"};
inline constexpr base::ErrorCode ErrInvalidLegacyDiscoveryPage{"invalid legacy discovery page"};
inline constexpr base::ErrorCode ErrInvalidLegacyDiscoveryItem{"invalid legacy discovery item"};

inline constexpr size_t kMaxDiscoveryPageItems = 50;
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

// A catalog page answer that passed its header checks: the store defers the
// first `ordered` items, then fails with `failure` when there is one.
struct CheckedDiscoveryPage {
  sync::CatalogPageResponse response;
  size_t ordered = 0;
  std::optional<base::Error> failure;
};

// The answer to `request`: decoded strictly, the header checked against the
// request, the items' order and the continuation checked.
base::Result<CheckedDiscoveryPage> CheckDiscoveryPage(std::string_view body, const DiscoveryPageRequest& request);

// A legacy listing that passed its page checks; the store handles the first
// `valid` items, then fails with `failure` when there is one.
struct CheckedLegacyDiscoveryPage {
  discoveryURLPage page;
  size_t valid = 0;
  std::optional<base::Error> failure;
};

// A legacy listing body asked for with `sentCursor`: decoded leniently, the
// page checked, then its items.
base::Result<CheckedLegacyDiscoveryPage> CheckLegacyDiscoveryPage(std::string_view body, std::string_view sentCursor);

}  // namespace qel::mesh::discovery
