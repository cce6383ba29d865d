#pragma once

// Envelope ingress and destination mailboxes as the hub holds them: the
// friend-control mailbox (always, mesh or not), and on a relay that
// advertises mesh routing the delivery runtime with its outbox workers. It
// serves the client routes "mesh/envelopes", "mesh/envelopes/status",
// "mesh/friend-controls" and "mesh/friend-controls/acks", and the peer
// route of envelope forwarding; without the runtime they answer that
// delivery is not enabled here. The hub shows messaging's event route the
// friend-control items and installs the runtime's peer-success observer on
// the transport component.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/delivery/delivery_runtime.hpp"
#include "qel/mesh/delivery/envelope_ingress.hpp"
#include "qel/mesh/delivery/forward_endpoint.hpp"
#include "qel/mesh/delivery/friend_control_routes.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"
#include "qel/mesh/delivery/mailbox_routing.hpp"
#include "qel/mesh/dht/dht_component.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"
#include "qel/messaging/messaging_component.hpp"

namespace qel::mesh::delivery {

inline constexpr std::string_view kEnvelopeForwardRoute = "/api/mesh/v1/envelopes/forward";

class DeliveryComponent final : public base::Component {
 public:
  struct Options {
    Runtime mesh;  // absent with the mesh off
    std::string serverPub;
    std::string serverPriv;
    config::Config meshConfig;
    std::shared_ptr<CatalogStore> catalog;
    std::shared_ptr<transport::MeshPeerBackoffTracker> peerHealth;
    dht::DHTComponent* dht = nullptr;
    std::shared_ptr<transport::DirectClient> direct;  // the relay's one; null without mesh routing
    // Outlives this.
    const messaging::MessagingComponent* messaging = nullptr;
    base::http::SocialAdmission admit;
    std::function<void(const RelayAdvertisement&)> peerObserver;
    std::shared_ptr<const base::Clock> clock;
  };

  static base::Result<std::unique_ptr<DeliveryComponent>> Create(std::shared_ptr<base::pg::Pool> db, Options options);
  ~DeliveryComponent() override;

  std::string_view Name() const override { return "stop mesh delivery runtime"; }
  void RegisterRoutes(base::Routes& routes) const override;
  base::Status Start() override;
  base::Status Close(const base::Context& ctx) override;

  const MeshFriendControlStore* FriendControls() const { return friendControls_.get(); }
  // For messaging's event route; lives as long as this.
  const messaging::FriendControlEventItems* FriendControlItems() const { return feed_.get(); }
  // Null when this relay does not route.
  MeshDeliveryRuntime* runtime() const { return runtime_.get(); }

 private:
  DeliveryComponent() = default;

  std::unique_ptr<MeshFriendControlStore> friendControls_;
  std::unique_ptr<MeshFriendControlEventFeed> feed_;
  std::unique_ptr<EnvelopeIngress> ingress_;
  std::unique_ptr<ForwardEndpoint> forward_;
  std::unique_ptr<FriendControlRoutes> friendRoutes_;
  // Last: its workers read everything above.
  std::unique_ptr<MeshDeliveryRuntime> runtime_;
};

}  // namespace qel::mesh::delivery
