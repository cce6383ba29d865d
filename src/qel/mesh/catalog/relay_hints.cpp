/*
 * Resolves a relay URL to an advertisement and stores it in the catalog. Import runs Probe, which
 * calls the discoverer and checks scope and capabilities, then writes through the catalog and maps
 * the merge outcome to a result or an error. The clock is read once, after the probe, so the time
 * written and the time returned agree.
 */
#include "qel/mesh/catalog/relay_hints.hpp"

#include <utility>

#include <fmt/format.h>

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// Callers can match the code with Is while the text carries the detail after a colon.
Error Rejected(std::string_view detail) {
  return Error::Coded(ErrRelayHintRejected, fmt::format("{}: {}", ErrRelayHintRejected.text, detail));
}

}  // namespace

RelayHintImporter::RelayHintImporter(RelayHintIdentityDiscoverer discoverer,
                                     std::shared_ptr<RelayHintCatalogWriter> catalog,
                                     std::shared_ptr<const base::Clock> clock,
                                     AdvertisementValidationOptions validation)
    : discoverer_(std::move(discoverer)),
      catalog_(std::move(catalog)),
      now_(clock ? std::move(clock) : base::DefaultClock()),
      validation_(std::move(validation)) {}

Result<RelayAdvertisement> RelayHintImporter::Probe(const Context& ctx, std::string_view relayURL) const {
  if (!discoverer_) return Fail(ErrRelayHintCatalogUnavailable);
  RelayAdvertisement ad = QEL_TRY(discoverer_(ctx, relayURL));
  if (ad.scope != "public") return Fail(Rejected("relay hint must resolve to a public advertisement"));
  const RelayCapabilities& caps = ad.capabilities;
  if (!caps.clientMailbox || !caps.meshRouting || !caps.profileProvider) {
    return Fail(Rejected("relay hint target lacks required mailbox, routing, or profile capabilities"));
  }
  return ad;
}

Result<RelayHintImportResult> RelayHintImporter::Import(const Context& ctx, std::string_view relayURL) const {
  // Tests the catalog before probing, so no discovery is made when the result could not be stored.
  if (!discoverer_ || !catalog_) return Fail(ErrRelayHintCatalogUnavailable);
  RelayAdvertisement ad = QEL_TRY(Probe(ctx, relayURL));
  MeshTime importedAt = FromUnixMilli(now_->NowMillis());

  Result<CatalogMergeResult> merged;
  // The choice follows the object's runtime type: implementing the reachable interface is enough
  // to get that path.
  if (auto* reachable = dynamic_cast<RelayHintReachableCatalogWriter*>(catalog_.get())) {
    merged = reachable->UpsertReachableAdvertisement(ctx, ad, kRelayHintSource, validation_, importedAt);
  } else {
    merged = catalog_->UpsertAdvertisement(ctx, ad, kRelayHintSource, validation_, importedAt);
  }
  if (!merged) {
    // The catalog error's text is kept, but its code is replaced by the unavailable one.
    return Fail(Error::Coded(ErrRelayHintCatalogUnavailable,
                             fmt::format("{}: {}", ErrRelayHintCatalogUnavailable.text, merged.error().Text())));
  }
  // A conflict arrives as a successful merge, so the error check above does not catch it.
  if (merged->disposition == CatalogMergeDisposition::kConflict) return Fail(ErrRelayHintConflict);

  RelayHintImportResult result;
  result.disposition = merged->disposition;
  result.nodeID = ad.nodeId;
  result.serverPub = ad.serverPub;
  result.recordHash = merged->recordHash;
  result.importedAt = UnixMilli(importedAt);
  return result;
}

}  // namespace qel::mesh
