/*
 * Validates provider answers in two stages. A bad page as a whole returns an error and leaves
 * nothing to use, while a fault found later is stored in `failure` beside the count of leading
 * items that passed. A successful Result is therefore not yet a good page: callers have to look at
 * `failure` too.
 */
#include "qel/mesh/discovery_worker/page_answer.hpp"

#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::discovery {

using base::Fail;
using base::Result;

Result<CheckedDiscoveryPage> CheckDiscoveryPage(std::string_view body, const DiscoveryPageRequest& request) {
  CheckedDiscoveryPage checked;
  sync::CatalogPageResponse& response = checked.response;
  QEL_CHECK(unsea::DecodeStrictJSON(body, response));
  if (response.version != 1 || response.type != "catalog_page" || response.snapshot.instanceId.empty() ||
      response.snapshot.generation < request.since || response.items.size() > kMaxDiscoveryPageItems) {
    return Fail(ErrInvalidDiscoveryPage);
  }
  // A nonzero snapshotAt pins the request to one snapshot; a pinned request without an expected
  // snapshot is refused as well.
  if (request.snapshotAt != 0 &&
      (!request.expected || *request.expected != response.snapshot || response.snapshotAt != request.snapshotAt)) {
    return Fail(ErrDiscoverySnapshotChangedUnexpectedly);
  }

  // Starting from the request's position makes the first item lie beyond it, and the strict
  // comparison also rejects duplicates.
  std::string_view previous = request.after;
  for (const auto& item : response.items) {
    if (!(item.nodeId > previous)) {
      checked.failure = base::Error(ErrDiscoveryPageNotOrdered);
      return checked;
    }
    previous = item.nodeId;
    ++checked.ordered;
  }
  if (response.hasMore &&
      (response.nextAfter.empty() || !(response.nextAfter > request.after) || !IsLowerHex64(response.nextAfter))) {
    checked.failure = base::Error(ErrInvalidDiscoveryContinuation);
  }
  return checked;
}

Result<CheckedLegacyDiscoveryPage> CheckLegacyDiscoveryPage(std::string_view body, std::string_view sentCursor) {
  CheckedLegacyDiscoveryPage checked;
  discoveryURLPage& page = checked.page;
  QEL_CHECK(base::DecodeJSONLenient(body, page));
  const size_t count = page.items ? page.items->size() : 0;
  // A next cursor equal to the one sent would make the crawl ask for the same page again.
  if (page.type != "ok" || count > kMaxDiscoveryPageItems ||
      (page.hasMore &&
       (page.nextCursor.empty() || page.nextCursor.size() > kMaxLegacyCursorChars || page.nextCursor == sentCursor))) {
    return Fail(ErrInvalidLegacyDiscoveryPage);
  }

  // Starts empty because the cursor is not compared with node ids, so order is checked within this
  // page only.
  std::string_view previous;
  for (size_t i = 0; i < count; ++i) {
    const discoveryURLItem& item = (*page.items)[i];
    const size_t endpoints = item.endpoints ? item.endpoints->size() : 0;
    if (!IsLowerHex64(item.nodeId) || !(item.nodeId > previous) || endpoints > kMaxLegacyItemEndpoints) {
      checked.failure = base::Error(ErrInvalidLegacyDiscoveryItem);
      break;
    }
    previous = item.nodeId;
    ++checked.valid;
  }
  return checked;
}

}  // namespace qel::mesh::discovery
