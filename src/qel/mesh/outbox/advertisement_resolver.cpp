/*
 * Builds coded resolution errors and answers lookups from the catalog store. The code travels
 * twice, in the text and as a detail, so a caller can read it without parsing the text.
 */
#include "qel/mesh/outbox/advertisement_resolver.hpp"

#include "qel/base/diagnostics.hpp"

namespace qel::mesh::outbox {

using base::Error;
using base::Fail;
using base::Result;

std::string AdvertisementResolutionError::Text() const {
  if (!err) return code;
  return code + ": " + err->Text();
}

Error AdvertisementResolutionError::ToError() const {
  // Wrapping keeps the cause reachable beneath the new text; without a cause the text is the bare
  // code.
  Error e = err ? Error::Wrapped(Text(), *err) : Error(Text());
  return e.WithDetail(*this).WithDetail(base::DiagnosticCode{code});
}

Error NewAdvertisementResolutionError(std::string code, std::optional<Error> cause) {
  return AdvertisementResolutionError{std::move(code), std::move(cause)}.ToError();
}

Error NewAdvertisementResolutionError(std::string code, std::string_view cause) {
  return NewAdvertisementResolutionError(std::move(code), Error(std::string(cause)));
}

Result<std::optional<RelayAdvertisement>> CatalogAdvertisementResolver::ResolveAdvertisement(
    const base::Context& ctx, const AdvertisementResolutionRequest& request) {
  // This error carries no code, so the direct deliverer records it as target_resolution_failed.
  if (!store_) return Fail("catalog advertisement resolver is not initialized");
  std::optional<CatalogRecord> record = QEL_TRY(store_->GetValid(ctx, request.targetNodeID, request.now));
  // No valid record is an answer, not a failure; errors of the store have already returned above.
  if (!record) return std::optional<RelayAdvertisement>{};
  return std::optional<RelayAdvertisement>{std::move(record->advertisement)};
}

}  // namespace qel::mesh::outbox
