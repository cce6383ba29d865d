#pragma once

// The DHT as the hub holds it: the record store over the server's database
// and, on a relay that advertises mesh routing, the DHT runtime with its
// three peer routes and its maintenance and repair workers, calling other
// relays through the transport component's direct client.

#include <memory>
#include <string>
#include <string_view>

#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/runtime.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::dht {

class DHTComponent final : public base::Component {
 public:
  struct Options {
    Runtime mesh;                                                   // absent with the mesh off
    std::shared_ptr<CatalogStore> catalog;                          // absent without a catalog
    std::shared_ptr<transport::DirectClient> client;                // the relay's one; null without mesh routing
    std::shared_ptr<transport::MeshPeerBackoffTracker> peerHealth;  // the server's shared back-off
    std::shared_ptr<base::KeyedLimiter> routeLimit;                 // the server's DHT route limiter
    std::shared_ptr<GroupRelayAuthorityResolver> groupAuthority;    // absent with Group V2 off
    DHTReplicationConfig replication;                               // R, W, AllowDegraded of the mesh configuration
    DHTStoragePolicy storage;                                       // store-record bounds of the mesh configuration
    DHTMaintenanceWorkerOptions maintenance;
  };

  // The record store always; the runtime as MeshDHTRuntime::Create decides
  // (its errors unchanged).
  static base::Result<std::unique_ptr<DHTComponent>> Create(std::shared_ptr<base::pg::Pool> db, Options options);

  std::string_view Name() const override { return "stop mesh DHT maintenance"; }
  // The three DHT peer routes, only while the runtime holds its handler.
  void RegisterRoutes(base::Routes& routes) const override;
  base::Status Start() override;
  base::Status Close(const base::Context& ctx) override;

  const std::shared_ptr<RecordStore>& records() const { return records_; }
  // Null when this relay runs no DHT.
  MeshDHTRuntime* runtime() const { return runtime_.get(); }

 private:
  DHTComponent() = default;

  std::shared_ptr<RecordStore> records_;
  std::unique_ptr<MeshDHTRuntime> runtime_;
};

}  // namespace qel::mesh::dht
