#pragma once

// What the Group delivery loops need of other relays and of this relay's
// stores, each as a small interface so that tests can stand in for peers:
// the authenticated peer JSON calls, the advertisement resolver of outgoing
// Group calls (catalog first, then one DHT node lookup and a second catalog
// read), and the adapters over the real client and stores.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/outbox/advertisement_resolver.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::groupv2 {

class GroupAuthenticatedJSONClient {
 public:
  virtual ~GroupAuthenticatedJSONClient() = default;
  virtual mesh::transport::AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context& ctx,
                                                                          const mesh::transport::ForwardTarget& target,
                                                                          std::string_view path, std::string_view body,
                                                                          int64_t answerLimit) = 0;
  virtual mesh::transport::AuthenticatedJSONOutcome GetAuthenticatedJSON(const base::Context& ctx,
                                                                         const mesh::transport::ForwardTarget& target,
                                                                         std::string_view pathWithQuery,
                                                                         int64_t answerLimit) = 0;
};

// The relay's DirectClient as the loops' client.
std::shared_ptr<GroupAuthenticatedJSONClient> GroupDirectClient(std::shared_ptr<mesh::transport::DirectClient> client);

inline constexpr base::ErrorCode ErrGroupSettlementResolverNotInitialized{
    "Group settlement resolver is not initialized"};

// Finds the advertisement of the target relay of an outgoing Group call:
// the catalog's current record, else (with a lookup) one DHT node lookup,
// which admits the peers it meets into the catalog, and a second catalog
// read. A failed lookup with nothing found reads "resolve Group Home
// through DHT: <cause>" whatever the target is.
class GroupSettlementAdvertisementResolver final : public mesh::outbox::AdvertisementResolver {
 public:
  GroupSettlementAdvertisementResolver(std::shared_ptr<mesh::outbox::AdvertisementResolver> catalog,
                                       std::shared_ptr<mesh::dht::DHTNodeFinder> lookup)
      : catalog_(std::move(catalog)), lookup_(std::move(lookup)) {}
  base::Result<std::optional<mesh::RelayAdvertisement>> ResolveAdvertisement(
      const base::Context& ctx, const mesh::outbox::AdvertisementResolutionRequest& request) override;

 private:
  std::shared_ptr<mesh::outbox::AdvertisementResolver> catalog_;
  std::shared_ptr<mesh::dht::DHTNodeFinder> lookup_;
};

}  // namespace qel::groupv2
