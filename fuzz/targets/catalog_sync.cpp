// The catalog peer protocol: Merkle and page requests a relay answers, and
// the answers it reads from a peer, through the validators and the
// anti-entropy planner that consume them. The first byte picks the record
// (modulo 11). Answers that are checked against a summary take it, as a
// summary answer, from the first line; the record follows on the next.

#include "fuzz/fuzz_support.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/mesh/sync/anti_entropy.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"

namespace {

using namespace qel;
using namespace qel::mesh::sync;

// The summary of the first line, when it is a valid summary answer.
std::optional<mesh::CatalogSyncSummary> SummaryOf(std::string_view line) {
  CatalogSummaryResponseV1 response;
  if (!fuzz::DecodeStrict(line, response) || !ValidateCatalogSummaryResponseV1(response)) return std::nullopt;
  return response.summary;
}

void PrefixTexts(const fuzz::Fields& f) {
  for (size_t i = 0; i < 3; ++i) {
    std::string_view text = f.at(i);
    (void)mesh::DecodeNodeID(text);
    (void)mesh::DecodeCatalogHash(text);
    (void)mesh::ValidateCatalogPrefix(text, 16);
    (void)mesh::CatalogNodeMatchesPrefix(f.at(0), text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  fuzz::Fields f(body);
  AntiEntropyPlanner planner(kCatalogMaxInventoryLimit);

  switch (data[0] % 11) {
    case 0: {
      CatalogSummaryRequestV1 r;
      (void)fuzz::DecodeStrict(body, r);
      break;
    }
    case 1: {
      CatalogPrefixesRequestV1 r;
      if (fuzz::DecodeStrict(body, r)) (void)ValidateCatalogPrefixesRequestV1(r);
      break;
    }
    case 2: {
      CatalogInventoryRequestV1 r;
      if (fuzz::DecodeStrict(body, r)) (void)ValidateCatalogInventoryRequestV1(r);
      break;
    }
    case 3: {
      CatalogAdvertisementsRequestV1 r;
      if (fuzz::DecodeStrict(body, r) && ValidateCatalogAdvertisementsRequestV1(r)) {
        (void)NormalizeCatalogRecordRequests(r.requests);
      }
      break;
    }
    case 4: {
      CatalogSummaryResponseV1 r;
      if (fuzz::DecodeStrict(body, r) && ValidateCatalogSummaryResponseV1(r)) {
        // A valid summary compared with itself needs no further round.
        auto plan = planner.CompareSummaries(r.summary, r.summary);
        QEL_FUZZ_ASSERT(plan && plan->inSync, r.summary.rootHash);
      }
      break;
    }
    case 5: {
      auto summary = SummaryOf(f.at(0));
      CatalogPrefixesResponseV1 r;
      if (!summary || !fuzz::DecodeStrict(f.rest(1), r)) break;
      if (ValidateCatalogPrefixesResponseV1(r, *summary)) {
        auto plan = planner.ComparePrefixSummaries(*summary, *summary, r.set, r.set);
        QEL_FUZZ_ASSERT(plan && plan->comparePrefixes.empty() && plan->compareInventories.empty(), r.set.parent.prefix);
      }
      break;
    }
    case 6: {
      auto summary = SummaryOf(f.at(0));
      CatalogInventoryResponseV1 r;
      if (!summary || !fuzz::DecodeStrict(f.rest(1), r)) break;
      mesh::CatalogSyncInventoryPage page = InventoryPageFromWire(r.page);
      CatalogInventorySet set{page.snapshot, page.summary, page.entries};
      if (auto plan = planner.CompareInventories(*summary, *summary, set, set)) {
        QEL_FUZZ_ASSERT(plan->requestFromRemote.empty() && plan->requestFromLocal.empty() && plan->conflicts.empty(),
                        page.summary.prefix);
      }
      break;
    }
    case 7: {
      CatalogAdvertisementsResponseV1 r;
      (void)fuzz::DecodeStrict(body, r);
      break;
    }
    case 8: {
      CatalogPageRequest r;
      if (fuzz::DecodeStrict(body, r)) (void)ValidateCatalogPageRequest(r);
      break;
    }
    case 9: {
      CatalogPageResponse r;
      (void)fuzz::DecodeStrict(body, r);
      break;
    }
    default: PrefixTexts(f); break;
  }
  return 0;
}
