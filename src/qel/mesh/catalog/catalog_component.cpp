/*
 * Assembles the relay catalog once at startup and hands back either a complete component or the
 * first error. The store comes first, because the cursor codec needs its instance id and the hint
 * importer writes through it. Health admission, this relay's own entry and the cursor codec are
 * set up only with discovery on; the identity client and the importer exist either way.
 */
#include "qel/mesh/catalog/catalog_component.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

namespace qel::mesh {
namespace {

using namespace std::chrono_literals;

// Both lifetimes must stay within the ranges CatalogCursorCodec::Create accepts, or startup with
// discovery fails: 5 minutes is below its 1 hour limit, and 35 days lies between 24 hours and 90
// days.
constexpr std::chrono::nanoseconds kCatalogPageCursorTTL = 5min;
constexpr std::chrono::nanoseconds kCatalogVersionTTL = std::chrono::hours(35 * 24);
constexpr std::chrono::milliseconds kRelayIdentityTimeout = 10s;

}  // namespace

AdvertisementValidationOptions SelfAdvertisementValidation(const base::http::EndpointPolicy& policy, MeshTime at) {
  AdvertisementValidationOptions o;
  o.now = at;
  o.endpointPolicy = policy;
  return o;
}

base::Result<std::unique_ptr<CatalogComponent>> CatalogComponent::Create(std::shared_ptr<base::pg::Pool> db,
                                                                         Options options) {
  std::unique_ptr<CatalogComponent> c(new CatalogComponent());
  auto store = CatalogStore::Create(std::move(db));
  if (!store) return base::Fail(store.error().Wrap("initialize mesh catalog"));
  c->store_ = std::move(*store);

  if (options.discoveryEnabled) {
    const std::string nodeID = options.runtime.NodeID();
    c->store_->EnableHealthAdmission(options.policy, nodeID);
    c->store_->EnableDeferredHealthAdmission(options.policy, nodeID);
    const RelayAdvertisement own = options.runtime.Advertisement();
    if (own.scope == kScopePublic && own.capabilities.discoveryProvider) {
      // The composition time serves both as the time of validation and as the time passed to the
      // store, so the two cannot disagree.
      auto stored = c->store_->UpsertAdvertisement(base::Context::Background(), own, kSelfCatalogSource,
                                                   SelfAdvertisementValidation(options.policy, options.composedAt),
                                                   options.composedAt);
      if (!stored) return base::Fail(stored.error().Wrap("store self relay advertisement"));
    }
    const std::string& priv = options.serverPriv;
    auto codec =
        CatalogCursorCodec::Create(nodeID, c->store_->InstanceID(),
                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(priv.data()), priv.size()),
                                   kCatalogPageCursorTTL, kCatalogVersionTTL);
    if (!codec) return base::Fail(codec.error().Wrap("initialize mesh catalog cursor"));
    c->cursor_ = std::move(*codec);
  }

  c->identity_ = std::make_unique<RelayIdentityClient>(options.policy, kRelayIdentityTimeout);
  // The importer's callback keeps this raw pointer. It stays valid when the component changes
  // hands, because the client lives on the heap and identity_ is not replaced after this.
  const RelayIdentityClient* identity = c->identity_.get();
  AdvertisementValidationOptions validation;
  validation.endpointPolicy = options.policy;
  c->relayHints_ = std::make_unique<RelayHintImporter>(
      [identity](const base::Context& ctx, std::string_view endpoint) { return identity->Discover(ctx, endpoint); },
      c->store_, base::DefaultClock(), validation);
  return c;
}

base::Status CatalogComponent::Close(const base::Context&) {
  // Both pointers are set in every component that Create returns, so no null check is needed.
  identity_->CloseIdleConnections();
  store_->CloseIdleConnections();
  return base::Ok();
}

}  // namespace qel::mesh
