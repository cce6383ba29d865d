// A discovery provider's answers as the crawl reads them: the catalog page
// route's answer (a snapshot or a delta page) to the request of the first
// line, or the legacy listing asked for with the cursor of the first line;
// the answer is the rest. First byte: bit 0 the legacy listing, bits 1-3 the
// endpoint policy, bit 4 signs each usable item again with the fixture key
// before the check every deferred advertisement passes.

#include "fuzz/fuzz_support.hpp"
#include "qel/mesh/discovery/admission_inbox.hpp"
#include "qel/mesh/discovery_worker/page_answer.hpp"

namespace {

using namespace qel;
using namespace qel::mesh::discovery;

// Signature checks are slow; a few items show what the rest would.
constexpr size_t kCheckedItems = 8;

void CatalogPage(uint8_t selector, const fuzz::Fields& f) {
  DiscoveryPageRequest request;
  if (!fuzz::DecodeStrict(f.at(0), request)) request = DiscoveryPageRequest{1};
  auto checked = CheckDiscoveryPage(f.rest(1), request);
  if (!fuzz::Note("check discovery page", checked)) return;

  const auto& r = checked->response;
  QEL_FUZZ_ASSERT(r.version == 1 && r.type == "catalog_page" && !r.snapshot.instanceId.empty(), r.type);
  QEL_FUZZ_ASSERT(r.snapshot.generation >= request.since && r.items.size() <= kMaxDiscoveryPageItems, "page header");
  QEL_FUZZ_ASSERT(request.snapshotAt == 0 || (request.expected == r.snapshot && r.snapshotAt == request.snapshotAt),
                  "pinned snapshot");
  QEL_FUZZ_ASSERT(checked->ordered <= r.items.size(), "ordered count");
  std::string_view previous = request.after;
  for (size_t i = 0; i < checked->ordered; ++i) {
    QEL_FUZZ_ASSERT(r.items[i].nodeId > previous, r.items[i].nodeId);
    previous = r.items[i].nodeId;
  }
  if (checked->ordered < r.items.size()) {
    QEL_FUZZ_ASSERT(checked->failure && checked->failure->Is(ErrDiscoveryPageNotOrdered), "unordered item passed");
    QEL_FUZZ_ASSERT(!(r.items[checked->ordered].nodeId > previous), "ordered item refused");
  } else if (r.hasMore) {
    const bool continues = mesh::IsLowerHex64(r.nextAfter) && r.nextAfter > request.after;
    QEL_FUZZ_ASSERT(continues == !checked->failure, r.nextAfter);
  } else {
    QEL_FUZZ_ASSERT(!checked->failure, checked->failure->Text());
  }

  mesh::AdvertisementValidationOptions options;
  options.now = fuzz::Now();
  options.endpointPolicy = fuzz::Policy(selector >> 1);
  auto ctx = base::Context::Background();
  for (size_t i = 0; i < checked->ordered && i < kCheckedItems; ++i) {
    mesh::RelayAdvertisement item = r.items[i];
    if (selector & 16) {
      auto resigned = mesh::NewRelayAdvertisement(fuzz::FixtureIdentity(), item);
      if (!resigned) continue;
      item = *resigned;
    }
    (void)fuzz::Note("check deferred advertisement", CheckDeferredAdvertisement(ctx, item, options));
  }
}

void LegacyPage(const fuzz::Fields& f) {
  const std::string_view sentCursor = f.at(0);
  auto checked = CheckLegacyDiscoveryPage(f.rest(1), sentCursor);
  if (!fuzz::Note("check legacy discovery page", checked)) return;

  const auto& page = checked->page;
  const size_t count = page.items ? page.items->size() : 0;
  QEL_FUZZ_ASSERT(page.type == "ok" && count <= kMaxDiscoveryPageItems, page.type);
  QEL_FUZZ_ASSERT(!page.hasMore || (!page.nextCursor.empty() && page.nextCursor.size() <= kMaxLegacyCursorChars &&
                                    page.nextCursor != sentCursor),
                  page.nextCursor);
  QEL_FUZZ_ASSERT(checked->valid <= count && (checked->valid == count) == !checked->failure, "valid count");
  std::string_view previous;
  for (size_t i = 0; i < checked->valid; ++i) {
    const auto& item = (*page.items)[i];
    QEL_FUZZ_ASSERT(mesh::IsLowerHex64(item.nodeId) && item.nodeId > previous, item.nodeId);
    QEL_FUZZ_ASSERT(!item.endpoints || item.endpoints->size() <= kMaxLegacyItemEndpoints, item.nodeId);
    previous = item.nodeId;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  fuzz::Fields f(fuzz::AsText(data + 1, size - 1));
  if (selector & 1) {
    LegacyPage(f);
  } else {
    CatalogPage(selector, f);
  }
  return 0;
}
