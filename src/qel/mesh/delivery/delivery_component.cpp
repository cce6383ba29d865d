/*
 * Assembles envelope delivery and friend controls and binds them to routes. Create builds the
 * friend-control store first, because the feed, the friend routes and the runtime are all given
 * pointers to it, then the runtime, then the two endpoints that share one routing object. Start
 * and Close act on the runtime alone, which may be absent; the routes are registered either way.
 */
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
  // Must come before db is moved into the runtime options. Without messaging the store gets null
  // for both events and push outbox.
  c->friendControls_ = std::make_unique<MeshFriendControlStore>(db, messaging ? messaging->Events() : nullptr,
                                                                messaging ? messaging->pushOutbox() : nullptr,
                                                                o.meshConfig.destinationMailboxQuota, o.clock);
  c->feed_ = std::make_unique<MeshFriendControlEventFeed>(c->friendControls_.get());

  c->friendRoutes_ = std::make_unique<FriendControlRoutes>(o.mesh, c->friendControls_.get(), o.admit, o.clock);

  MeshDeliveryRuntimeOptions r;
  // mesh and clock are copied, not moved, because the bare routing below may still need them.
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
  // An error returns at once and destroys c, whose destructor then finds runtime_ null. Success
  // can also leave it null, which the branch below handles.
  c->runtime_ = QEL_TRY(MeshDeliveryRuntime::Create(std::move(r)));

  // A relay that does not route has the mesh runtime and clock only: its
  // routes answer that delivery is not enabled here.
  std::shared_ptr<const MailboxRouting> routing;
  // Both stay null without a runtime, and ForwardEndpoint receives them that way.
  std::shared_ptr<outbox::BoundedMultihopForwarder> multihop;
  std::shared_ptr<outbox::MeshTransitGuard> transit;
  if (c->runtime_) {
    routing = c->runtime_->routing();
    multihop = c->runtime_->multihop();
    transit = c->runtime_->transit();
  } else {
    MailboxRouting::Options bare;
    bare.mesh = o.mesh;
    bare.clock = o.clock;
    routing = std::make_shared<const MailboxRouting>(std::move(bare));
  }
  c->ingress_ = std::make_unique<EnvelopeIngress>(routing, o.admit);
  c->forward_ = std::make_unique<ForwardEndpoint>(routing, std::move(multihop), std::move(transit), o.admit);
  return c;
}

DeliveryComponent::~DeliveryComponent() {
  // The workers stop before the components they call go.
  if (runtime_) (void)runtime_->Close(base::Context::Background());
}

// The handlers capture raw pointers to parts this component owns, so it must outlive the routes.
void DeliveryComponent::RegisterRoutes(base::Routes& routes) const {
  const ForwardEndpoint* forward = forward_.get();
  const EnvelopeIngress* ingress = ingress_.get();
  const FriendControlRoutes* friends = friendRoutes_.get();
  routes.Peer(kEnvelopeForwardRoute, [forward](Request& r) -> Reply { return forward->HandleMeshEnvelopeForward(r); });
  routes.Owner("mesh/envelopes",
               [ingress](Request& r, std::string_view owner, std::span<const std::string> rest) -> Reply {
                 // An empty rest is the envelope request itself and "status" alone sets the flag;
                 // other remainders, such as two segments, get not found.
                 if (rest.empty()) return ingress->HandleMeshDMIngressRequest(r, owner, false);
                 if (rest.size() == 1 && rest[0] == "status")
                   return ingress->HandleMeshDMIngressRequest(r, owner, true);
                 return base::http::NotFoundJSON();
               });
  routes.Owner("mesh/friend-controls",
               [friends](Request& r, std::string_view owner, std::span<const std::string> rest) -> Reply {
                 return friends->HandleMeshFriendControls(r, owner, rest);
               });
}

base::Status DeliveryComponent::Start() {
  if (runtime_) runtime_->Start();
  return base::Ok();
}

// With no runtime there are no workers to stop, so closing succeeds at once. The destructor closes
// the runtime again after this, so a second Close has to be harmless.
base::Status DeliveryComponent::Close(const base::Context& ctx) {
  if (!runtime_) return base::Ok();
  return runtime_->Close(ctx);
}

}  // namespace qel::mesh::delivery
