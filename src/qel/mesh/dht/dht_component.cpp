/*
 * Builds the record store and, where the mesh configuration allows it, the runtime on top of it,
 * then forwards routes, start and close to that runtime. Without a runtime the component is still
 * valid: those three calls do nothing and start and close report success.
 */
#include "qel/mesh/dht/dht_component.hpp"

#include <utility>

namespace qel::mesh::dht {

using base::Context;
using base::Result;
using base::Status;

Result<std::unique_ptr<DHTComponent>> DHTComponent::Create(std::shared_ptr<base::pg::Pool> db, Options o) {
  std::unique_ptr<DHTComponent> c(new DHTComponent());
  c->records_ = std::make_shared<RecordStore>(db);
  // Returning here is a success with runtime_ left null. The mesh is tested before its
  // advertisement is read.
  if (!o.mesh || !o.catalog || !o.mesh.Advertisement().capabilities.meshRouting) return c;

  MeshDHTRuntimeOptions r;
  // Copied, not moved, since the maintenance options below read o.mesh again.
  r.mesh = o.mesh;
  r.catalog = std::move(o.catalog);
  r.db = std::move(db);
  r.records = c->records_;
  r.client = std::move(o.client);
  r.peerHealth = std::move(o.peerHealth);
  r.routeLimit = std::move(o.routeLimit);
  r.groupAuthority = std::move(o.groupAuthority);
  r.replication = o.replication;
  r.storage = o.storage;
  r.maintenance = DHTMaintenanceOptions(o.mesh, std::move(o.maintenance));
  c->runtime_ = QEL_TRY(MeshDHTRuntime::Create(std::move(r)));
  return c;
}

void DHTComponent::RegisterRoutes(base::Routes& routes) const {
  if (!runtime_ || !runtime_->handler()) return;
  // Each route captures its own shared_ptr, which keeps the handler alive for as long as the route
  // is registered.
  std::shared_ptr<MeshDHTHandler> h = runtime_->handler();
  routes.Peer(kDHTFindNodePath, [h](base::http::Request& r) -> base::http::Reply { return h->HandleFindNode(r); });
  routes.Peer(kDHTFindRecordPath, [h](base::http::Request& r) -> base::http::Reply { return h->HandleFindRecord(r); });
  routes.Peer(kDHTStoreRecordPath,
              [h](base::http::Request& r) -> base::http::Reply { return h->HandleStoreRecord(r); });
}

Status DHTComponent::Start() {
  if (runtime_) runtime_->Start();
  return base::Ok();
}

Status DHTComponent::Close(const Context& ctx) {
  if (!runtime_) return base::Ok();
  return runtime_->Close(ctx);
}

}  // namespace qel::mesh::dht
