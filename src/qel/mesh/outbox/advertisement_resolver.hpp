#pragma once

// How a component that calls another relay finds that relay's current
// signed advertisement, the coded refusal a resolver may give, and the
// simplest resolver, which answers from the relay catalog alone. The
// caller's own verification of the target follows when it connects.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::outbox {

struct AdvertisementResolutionRequest {
  std::string targetNodeID;
  // The caller's kind of target: the outbox row's target type for the
  // deliverers, labels of their own ("dht_peer", "mesh_forwarding") else.
  std::string targetType;
  std::string ownerPub;     // on whose behalf; may be empty
  uint64_t routeEpoch = 0;  // 0 when none is known
  MeshTime now{};
};

// Found: the advertisement; nullopt: nothing is known and nothing failed.
class AdvertisementResolver {
 public:
  virtual ~AdvertisementResolver() = default;
  virtual base::Result<std::optional<RelayAdvertisement>> ResolveAdvertisement(
      const base::Context& ctx, const AdvertisementResolutionRequest& request) = 0;
};

// A refusal whose reason the caller records: "<code>: <cause>" or the code
// alone. Attached to its error value as a detail, so As<> finds it through
// any wrapping.
struct AdvertisementResolutionError {
  std::string code;
  std::optional<base::Error> err;

  std::string Text() const;
  base::Error ToError() const;
};

base::Error NewAdvertisementResolutionError(std::string code, std::optional<base::Error> cause);
base::Error NewAdvertisementResolutionError(std::string code, std::string_view cause);

// Answers from the catalog only, whatever the target type, owner or epoch.
class CatalogAdvertisementResolver final : public AdvertisementResolver {
 public:
  explicit CatalogAdvertisementResolver(std::shared_ptr<CatalogAdvertisementStore> store) : store_(std::move(store)) {}
  base::Result<std::optional<RelayAdvertisement>> ResolveAdvertisement(
      const base::Context& ctx, const AdvertisementResolutionRequest& request) override;

 private:
  std::shared_ptr<CatalogAdvertisementStore> store_;
};

}  // namespace qel::mesh::outbox
