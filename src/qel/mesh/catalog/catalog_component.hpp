#pragma once

// The relay catalog as the hub holds it: the catalog store with health
// admission of foreign endpoints, this relay's own advertisement in it when
// it is a public discovery provider, the cursor codec of catalog pages, and
// the importer of relay hints handed in by clients.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/catalog/catalog_cursor.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/catalog/relay_hints.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/runtime.hpp"

namespace qel::mesh {

// How this relay's own advertisement is validated on its way into the
// catalog: at the given time, default clock skew and lifetime.
AdvertisementValidationOptions SelfAdvertisementValidation(const base::http::EndpointPolicy& policy, MeshTime at);

// The source of this relay's own catalog entry.
inline constexpr std::string_view kSelfCatalogSource = "self";

class CatalogComponent final : public base::Component {
 public:
  struct Options {
    Runtime runtime;  // present
    base::http::EndpointPolicy policy;
    bool discoveryEnabled = false;
    std::string serverPriv;  // the cursor secret
    MeshTime composedAt;
  };

  // Failures: "initialize mesh catalog: ...", "store self relay
  // advertisement: ...", "initialize mesh catalog cursor: ...". With
  // discovery on, foreign advertisements wait for the discovery worker's
  // admission instead of being probed inside a request.
  static base::Result<std::unique_ptr<CatalogComponent>> Create(std::shared_ptr<base::pg::Pool> db, Options options);

  std::string_view Name() const override { return "mesh catalog"; }
  // Closes the idle connections of the identity client and of health
  // admission; nothing runs in the background.
  base::Status Close(const base::Context& ctx) override;

  const std::shared_ptr<CatalogStore>& store() const { return store_; }
  // Valid only with discovery on.
  const CatalogCursorCodec& cursor() const { return cursor_; }
  // Both the importer of client relay hints and the prober of the status
  // discovery routes.
  const RelayHintImporter* RelayHints() const { return relayHints_.get(); }
  const RelayIdentityClient* RelayHintIdentity() const { return identity_.get(); }

 private:
  CatalogComponent() = default;

  std::shared_ptr<CatalogStore> store_;
  CatalogCursorCodec cursor_;
  std::unique_ptr<RelayIdentityClient> identity_;
  std::unique_ptr<RelayHintImporter> relayHints_;  // after identity_: it calls into it
};

}  // namespace qel::mesh
