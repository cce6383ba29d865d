#pragma once

// The relay's one relay-to-relay client as the hub holds it, on a relay that
// advertises mesh routing, and the observer of every call it makes that
// reaches another relay. The DHT, catalog sync, delivery, identity and
// Group V2 all call through this client; the hub installs the observer the
// delivery runtime provides. Until then (and without one) a relay that
// answers is only cleared of its back-off.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::transport {

class TransportComponent final : public base::Component {
 public:
  struct Options {
    Runtime mesh;           // absent with the mesh off
    std::string serverPub;  // this relay's service key pair
    std::string serverPriv;
    std::shared_ptr<MeshPeerBackoffTracker> peerHealth;  // the server's shared back-off
  };

  static base::Result<std::unique_ptr<TransportComponent>> Create(Options options);

  std::string_view Name() const override { return "close mesh direct client"; }

  // Null when this relay does not route.
  const std::shared_ptr<DirectClient>& directClient() const { return client_; }
  // Replaces the default reaction to a relay that answered: the observer
  // then owns that step. Calls already under way see the old observer or
  // the new one.
  void SetPeerSuccessObserver(std::function<void(const RelayAdvertisement&)> observer);

 private:
  TransportComponent() = default;

  struct PeerSuccessSlot {
    std::mutex mu;
    std::function<void(const RelayAdvertisement&)> observer;
  };

  // Shared with the client's callback, which may outlive the component.
  std::shared_ptr<PeerSuccessSlot> peerSuccess_ = std::make_shared<PeerSuccessSlot>();
  std::shared_ptr<DirectClient> client_;
};

}  // namespace qel::mesh::transport
