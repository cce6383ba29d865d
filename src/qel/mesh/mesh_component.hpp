#pragma once

// This relay's place in the mesh as the hub holds it: the mesh runtime with
// the current signed advertisement (absent with the mesh off), the endpoint
// policy that every outbound call obeys, and the relay identity endpoint
// GET /api/mesh/v1/identity, which answers 404 "mesh_disabled" while there
// is no runtime.

#include <memory>
#include <string>
#include <string_view>

#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/runtime.hpp"

namespace qel::mesh {

class MeshComponent final : public base::Component {
 public:
  struct Options {
    std::string serverPub;
    std::string serverPriv;
    MeshTime composedAt;
    // Null: the system resolver, for the public URL of the advertisement.
    std::shared_ptr<const base::http::IPResolver> resolver;
    base::KeyedLimiter* identityLimit = nullptr;  // per caller address; null: no limit
  };

  // With the mesh on, the runtime signs its first advertisement with the
  // configuration's sequence; failure: "initialize mesh runtime: <cause>".
  static base::Result<std::unique_ptr<MeshComponent>> Create(const config::Config& config, Options options);

  std::string_view Name() const override { return "mesh runtime"; }
  void RegisterRoutes(base::Routes& routes) const override;

  // Absent (false) with the mesh off.
  const Runtime& runtime() const { return runtime_; }
  // The runtime's policy; without a runtime one made of the configuration's
  // three endpoint switches over the system resolver.
  const base::http::EndpointPolicy& endpointPolicy() const { return policy_; }
  // The current advertisement; empty without a runtime, so that all its
  // capabilities count as off.
  RelayAdvertisement advertisement() const { return runtime_ ? runtime_.Advertisement() : RelayAdvertisement{}; }

 private:
  MeshComponent() = default;

  Runtime runtime_;
  base::http::EndpointPolicy policy_;
  base::KeyedLimiter* identityLimit_ = nullptr;
};

}  // namespace qel::mesh
