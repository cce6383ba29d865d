/*
 * Builds the mesh component and publishes its public identity endpoint. Create takes the endpoint
 * policy from the runtime, or from the config flags when there is none, and the route handler
 * later reads the same runtime and limiter.
 */
#include "qel/mesh/mesh_component.hpp"

#include <utility>

#include "qel/mesh/relay_identity_endpoint.hpp"

namespace qel::mesh {

base::Result<std::unique_ptr<MeshComponent>> MeshComponent::Create(const config::Config& config, Options options) {
  std::unique_ptr<MeshComponent> c(new MeshComponent());
  auto runtime = Runtime::Create(base::Context::Background(), options.serverPub, options.serverPriv, options.composedAt,
                                 config, std::move(options.resolver));
  // Only an error stops creation; a successful result may still hold no runtime.
  if (!runtime) return base::Fail(runtime.error().Wrap("initialize mesh runtime"));
  c->runtime_ = std::move(*runtime);
  if (c->runtime_) {
    c->policy_ = c->runtime_.EndpointPolicy();
  } else {
    c->policy_ =
        base::http::EndpointPolicy{base::http::SystemIPResolver(), config.allowHTTP, config.allowPrivateEndpoints,
                                   config.allowLoopbackEndpoints, config.allowLinkLocalEndpoints};
  }
  c->identityLimit_ = options.identityLimit;
  return c;
}

void MeshComponent::RegisterRoutes(base::Routes& routes) const {
  // The handler captures this, so the component must outlive the registered routes.
  routes.Public("/api/mesh/v1/identity", base::http::Handler([this](base::http::Request& r) -> base::http::Reply {
                                           return HandleMeshIdentity(r, runtime_, identityLimit_);
                                         }).Inline());  // from memory
}

}  // namespace qel::mesh
