#pragma once

// Finds a mailbox relay's advertisement for the direct deliverer even when
// the catalog has never heard of that relay. The catalog answers first;
// failing that, the recipient's own signed user relay route must be
// current, carry exactly the route epoch the envelope was queued under and
// name the target among its unexpired mailboxes. The relay's live
// advertisement is then fetched from the base URL the user signed, checked
// against that mailbox entry, and written back into the catalog.
//
// The URL comes from another user's record, so the fetch goes only through
// the relay identity client: its HTTP client checks every resolved address
// against the endpoint policy when it connects and follows no redirect.
// The write-back goes through the catalog's own merge, health admission
// included, so nothing enters the catalog that its other sources could not
// bring in.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/outbox/advertisement_resolver.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::mesh::outbox {

inline constexpr std::string_view kRouteIdentityCatalogSource = "route-identity";

class RouteAwareAdvertisementResolver final : public AdvertisementResolver {
 public:
  // catalog and catalogWriter may be null; routes and identity may not.
  // An empty source label is "route-identity".
  static base::Result<std::shared_ptr<RouteAwareAdvertisementResolver>> Create(
      std::shared_ptr<CatalogAdvertisementStore> catalog, std::shared_ptr<dht::DHTRecordReader> routes,
      std::shared_ptr<const transport::RelayIdentityVerifier> identity, base::http::EndpointPolicy endpointPolicy,
      std::chrono::nanoseconds clockSkew, std::chrono::nanoseconds maxTTL,
      std::shared_ptr<CatalogAdvertisementWriter> catalogWriter, std::string catalogSource = {});

  // Found only with an advertisement in hand; every refusal is an error,
  // coded (AdvertisementResolutionError) where the deliverer records it.
  base::Result<std::optional<RelayAdvertisement>> ResolveAdvertisement(
      const base::Context& ctx, const AdvertisementResolutionRequest& request) override;

  // The route-backed path.
  base::Result<RelayAdvertisement> ResolveMailboxAdvertisement(const base::Context& ctx,
                                                               const AdvertisementResolutionRequest& request,
                                                               MeshTime now);
  base::Status ValidateFetchedAdvertisement(const base::Context& ctx, MeshTime now,
                                            const RelayAdvertisement& advertisement,
                                            const dht::UserRelayMailbox& mailbox) const;
  base::Status WriteBackAdvertisement(const base::Context& ctx, MeshTime now, const RelayAdvertisement& advertisement);

  const std::string& catalogSource() const { return catalogSource_; }

 private:
  RouteAwareAdvertisementResolver() = default;
  AdvertisementValidationOptions ValidationOptions(MeshTime now) const;

  std::shared_ptr<CatalogAdvertisementStore> catalog_;
  std::shared_ptr<dht::DHTRecordReader> routes_;
  std::shared_ptr<const transport::RelayIdentityVerifier> identity_;
  base::http::EndpointPolicy endpointPolicy_;
  std::chrono::nanoseconds clockSkew_{0};
  std::chrono::nanoseconds maxTTL_{0};
  std::shared_ptr<CatalogAdvertisementWriter> catalogWriter_;
  std::string catalogSource_;
};

// That the stored record envelope agrees with the signed route it carries.
base::Status ValidateUserRelayRouteRecordMetadata(std::string_view routeKey, std::string_view ownerPub,
                                                  const dht::DHTRecord& record, const dht::UserRelayRouteRecord& route);

}  // namespace qel::mesh::outbox
