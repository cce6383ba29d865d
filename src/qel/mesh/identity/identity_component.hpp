#pragma once

// User identities as the hub holds them: on a relay that routes and is a
// profile provider, the identity runtime over the DHT and delivery
// runtimes; and always the identity routes, which answer that the feature
// is not enabled when the runtime is absent. No background work.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/delivery/delivery_component.hpp"
#include "qel/mesh/dht/dht_component.hpp"
#include "qel/mesh/identity/identity_server.hpp"
#include "qel/mesh/runtime.hpp"

namespace qel::mesh::identity {

class IdentityComponent final : public base::Component {
 public:
  struct Options {
    Runtime mesh;  // absent with the mesh off
    std::string serverPub;
    std::string serverPriv;
    std::shared_ptr<CatalogStore> catalog;
    dht::DHTComponent* dht = nullptr;  // both outlive this component
    delivery::DeliveryComponent* delivery = nullptr;
    base::KeyedLimiter* identityLimit = nullptr;  // the hub's limiters
    base::KeyedLimiter* meshPeerLimit = nullptr;
    base::http::SocialAdmission admit;
    std::function<base::Result<std::pair<std::string, int64_t>>(const base::Context&, std::string_view owner)>
        createSession;
    std::shared_ptr<const base::Clock> clock;
  };

  // newMeshIdentityRuntime inside: no runtime (and no error) unless the mesh,
  // the delivery and DHT runtimes exist and the advertisement declares
  // meshRouting and profileProvider.
  static base::Result<std::unique_ptr<IdentityComponent>> Create(std::shared_ptr<base::pg::Pool> db, Options options);

  std::string_view Name() const override { return "stop mesh identity runtime"; }
  void RegisterRoutes(base::Routes& routes) const override;

  const MeshIdentityServer& server() const { return *server_; }
  // Null when this relay is not a mailbox and profile provider.
  MeshIdentityRuntime* runtime() const { return server_->runtime.get(); }

 private:
  IdentityComponent() = default;
  std::unique_ptr<MeshIdentityServer> server_;
};

}  // namespace qel::mesh::identity
