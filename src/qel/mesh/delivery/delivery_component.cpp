#include "qel/mesh/delivery/delivery_component.hpp"

#include <utility>

#include "qel/base/http/json_writers.hpp"

namespace qel::mesh::delivery {

using base::http::Reply;
using base::http::Request;

base::Result<std::unique_ptr<DeliveryComponent>> DeliveryComponent::Create(std::shared_ptr<base::pg::Pool> db,
                                                                           Options o) {
  std::unique_ptr<DeliveryComponent> c(new DeliveryComponent());
  const messaging::MessagingComponent* messaging = o.messaging;
  c->friendControls_ = std::make_unique<meshFriendControlStore>(db, messaging ? messaging->events() : nullptr,
                                                                messaging ? messaging->pushOutbox() : nullptr,
                                                                o.meshConfig.DestinationMailboxQuota, o.clock);
  c->feed_ = std::make_unique<meshFriendControlEventFeed>(c->friendControls_.get());

  c->server_ = std::make_unique<MeshDeliveryServer>();
  c->server_->mesh = o.mesh;
  c->server_->meshFriendControls = c->friendControls_.get();
  c->server_->admit = o.admit;
  c->server_->clock = o.clock;

  meshDeliveryRuntimeOptions r;
  r.mesh = o.mesh;
  r.db = std::move(db);
  r.serverPub = std::move(o.serverPub);
  r.serverPriv = std::move(o.serverPriv);
  r.meshConfig = o.meshConfig;
  r.catalog = std::move(o.catalog);
  r.peerHealth = std::move(o.peerHealth);
  r.dht = o.dht;
  r.direct = std::move(o.direct);
  r.messaging = messaging;
  r.friendControls = c->friendControls_.get();
  r.peerObserver = std::move(o.peerObserver);
  r.clock = o.clock;
  c->runtime_ = QEL_TRY(meshDeliveryRuntime::Create(std::move(r), *c->server_));
  return c;
}

DeliveryComponent::~DeliveryComponent() {
  // The workers stop before the components they call go.
  if (runtime_) (void)runtime_->Close(base::Context::Background());
}

void DeliveryComponent::RegisterRoutes(base::Routes& routes) const {
  const MeshDeliveryServer* s = server_.get();
  routes.Peer(kEnvelopeForwardRoute, [s](Request& r) -> Reply { return s->handleMeshEnvelopeForward(r); });
  routes.Owner("mesh/envelopes", [s](Request& r, std::string_view owner, std::span<const std::string> rest) -> Reply {
    if (rest.empty()) return s->handleMeshDMIngressRequest(r, owner, false);
    if (rest.size() == 1 && rest[0] == "status") return s->handleMeshDMIngressRequest(r, owner, true);
    return base::http::notFoundJSON();
  });
  routes.Owner("mesh/friend-controls",
               [s](Request& r, std::string_view owner, std::span<const std::string> rest) -> Reply {
                 return s->handleMeshFriendControls(r, owner, rest);
               });
}

base::Status DeliveryComponent::Start() {
  if (runtime_) runtime_->Start();
  return base::Ok();
}

base::Status DeliveryComponent::Close(const base::Context& ctx) {
  if (!runtime_) return base::Ok();
  return runtime_->Close(ctx);
}

}  // namespace qel::mesh::delivery
