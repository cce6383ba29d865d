// Relay advertisements as peers, bootstrap documents and the catalog hand
// them over. The first byte chooses the endpoint policy (bits 0-2) and
// whether the decoded payload is first signed again with the fixture key
// (bit 3), which lets mutated records past the signature check into the
// rest of validation and into the catalog's digest of them.

#include "qel/mesh/relay_advertisement.hpp"
#include "fuzz/fuzz_support.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  if (size == 0) return 0;
  uint8_t selector = data[0];
  std::string_view body = fuzz::AsText(data + 1, size - 1);

  mesh::RelayAdvertisement ad;
  if (!unsea::DecodeStrictJSON(body, ad)) return 0;

  auto ctx = base::Context::Background();
  mesh::AdvertisementValidationOptions options;
  options.now = fuzz::Now();
  options.endpointPolicy = fuzz::Policy(selector);

  if (selector & 8) {
    auto resigned = mesh::NewRelayAdvertisement(fuzz::FixtureIdentity(), ad);
    if (!resigned) return 0;
    ad = *resigned;
  }
  (void)mesh::ValidateRelayAdvertisementEncodedSize(ad);
  if (!fuzz::Note("validate advertisement", mesh::ValidateRelayAdvertisement(ctx, ad, options))) return 0;
  // A valid advertisement is a valid catalog entry.
  auto entry = mesh::CatalogInventoryEntryFromAdvertisement(ad);
  QEL_FUZZ_ASSERT(entry.has_value(), entry.error().Text());
  QEL_FUZZ_ASSERT(mesh::ValidateCatalogInventoryEntry(*entry).has_value(), entry->nodeId);
  return 0;
}
