/*
 * Builds the discovery component and connects its URL paths to the status, discovery and document
 * handlers. Create checks the page template, links the status record to the route record and hooks
 * the catalog; RegisterRoutes then hands out handlers that read both records through pointers into
 * the component. The component must therefore outlive the routes it registered.
 */
#include "qel/mesh/discovery_status/discovery_component.hpp"

#include "qel/base/http/json_writers.hpp"
#include "qel/mesh/discovery/admission_inbox.hpp"
#include "qel/mesh/discovery_status/llm_doc.hpp"

namespace qel::mesh::discovery {

using base::http::Handler;
using base::http::Reply;
using base::http::Request;

base::Result<std::unique_ptr<DiscoveryComponent>> DiscoveryComponent::Create(Options options) {
  if (!StatusTemplateValid()) return base::Fail("parse status page template: placeholders missing");
  // Plain new is needed because the constructor is private, out of reach of std::make_unique. The
  // heap object also keeps its address when the unique_ptr moves, so the pointer set below stays
  // valid.
  std::unique_ptr<DiscoveryComponent> c(new DiscoveryComponent(std::move(options)));
  // The component owns both records, so the page reads the routes' copy.
  c->options_.status.discovery = &c->options_.routes;
  // Without a catalog there is nothing to hook, and the component is still created.
  if (c->options_.routes.catalog) InstallDeferAdvertisement(*c->options_.routes.catalog);
  return c;
}

void DiscoveryComponent::RegisterRoutes(base::Routes& routes) const {
  const DiscoveryRouteDeps* d = &options_.routes;
  const StatusPageDeps* s = &options_.status;
  // Copied into the logo handlers by value, unlike the two records.
  const std::string assets = options_.assetDirectory;
  routes.Public("/", Handler([s](Request& r) { return HandleStatusPage(*s, r); }));
  routes.Public("/status.json", Handler([s](Request& r) { return HandleStatusJSON(*s, r); }));
  routes.Public("/status/stream", Handler([s](Request& r) { return HandleStatusStream(*s, r); }));
  routes.Public("/llm.md", Handler([](Request& r) { return HandleLLMMarkdown(r); }));
  // Both paths get the same handler and so the same image.
  for (const char* logo : {"/logo.png", "/favicon.ico"}) {
    routes.Public(logo, Handler([assets](Request& r) { return HandleLogoAsset(r, assets); }));
  }
  routes.Public("/status/discovery.json", Handler([d](Request& r) { return HandleStatusDiscovery(*d, r); }));
  routes.Public("/status/discovery/probe.json", Handler([d](Request& r) { return HandleStatusDiscoveryProbe(*d, r); }));
  routes.Public("/status/discovery/sync.json", Handler([d](Request& r) { return HandleStatusDiscoverySync(*d, r); }));
  routes.Owner("mesh", [d](Request& r, std::string_view owner, std::span<const std::string> rest) -> Reply {
    // The rest holds the path segments after "mesh"; exactly one is accepted, so a longer path
    // gets the JSON 404.
    if (rest.size() == 1 && rest[0] == "discovery") return HandleMeshDiscovery(*d, r, owner);
    if (rest.size() == 1 && rest[0] == "relay-hints") return HandleMeshRelayHintImport(*d, r, owner);
    return base::http::NotFoundJSON();
  });
}

}  // namespace qel::mesh::discovery
