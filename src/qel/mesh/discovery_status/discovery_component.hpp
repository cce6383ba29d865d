#pragma once

// Relay discovery and operations status as one component of the hub: it
// lets the catalog defer foreign advertisements into the admission inbox,
// and serves the client discovery and relay-hint routes, the status
// discovery routes, the status page with its JSON and stream, the API
// document and the logo. The discovery worker process itself is started by
// the process entry, not by the hub.

#include <memory>
#include <string>

#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/discovery_status/routes.hpp"
#include "qel/mesh/discovery_status/status_page.hpp"

namespace qel::mesh::discovery {

class DiscoveryComponent final : public base::Component {
 public:
  struct Options {
    DiscoveryRouteDeps routes;
    StatusPageDeps status;  // its Discovery member is set by the component
    // Where logo.png is read from; empty: the working directory.
    std::string assetDirectory;
  };

  // Fails when the built-in status page template is unusable.
  static base::Result<std::unique_ptr<DiscoveryComponent>> Create(Options options);

  std::string_view Name() const override { return "stop relay discovery"; }
  void RegisterRoutes(base::Routes& routes) const override;

  const DiscoveryRouteDeps& routes() const { return options_.routes; }
  const StatusPageDeps& status() const { return options_.status; }

 private:
  explicit DiscoveryComponent(Options options) : options_(std::move(options)) {}
  Options options_;
};

}  // namespace qel::mesh::discovery
