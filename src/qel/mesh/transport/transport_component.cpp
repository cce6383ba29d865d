/*
 * Builds the relay-to-relay client and sends each success it reports through one mutex-guarded
 * slot: the observer installed there handles it, otherwise the shared back-off tracker, if given,
 * records it. With no mesh, or one that does not advertise routing, Create still succeeds and the
 * client stays null.
 */
#include "qel/mesh/transport/transport_component.hpp"

#include <utility>

#include "qel/unsea/signing.hpp"

namespace qel::mesh::transport {

base::Result<std::unique_ptr<TransportComponent>> TransportComponent::Create(Options o) {
  std::unique_ptr<TransportComponent> c(new TransportComponent());
  if (!o.mesh || !o.mesh.Advertisement().capabilities.meshRouting) return c;

  // A relay that answers again is cleared of its back-off for every loop
  // that calls it.
  const Runtime mesh = o.mesh;
  DirectClientOptions d;
  d.endpointPolicy = mesh.EndpointPolicy();
  d.localAdvertisement = [mesh] { return mesh.Advertisement(); };
  d.onPeerSuccess = [health = std::move(o.peerHealth), slot = c->peerSuccess_](const RelayAdvertisement& ad) {
    std::function<void(const RelayAdvertisement&)> observer;
    {
      std::lock_guard lock(slot->mu);
      // Copied so that it runs after the lock is released: an observer that calls
      // SetPeerSuccessObserver would otherwise deadlock on this mutex.
      observer = slot->observer;
    }
    if (observer) {
      observer(ad);
    } else if (health) {
      health->RecordSuccess(ad.nodeId, ad.seq);
    }
  };
  unsea::SigningIdentity identity =
      QEL_TRY(unsea::SigningIdentity::Create(o.serverPub, o.serverPriv), "initialize mesh direct client");
  c->client_ = QEL_TRY(DirectClient::Create(identity, std::move(d)), "initialize mesh direct client");
  return c;
}

void TransportComponent::SetPeerSuccessObserver(std::function<void(const RelayAdvertisement&)> observer) {
  std::lock_guard lock(peerSuccess_->mu);
  peerSuccess_->observer = std::move(observer);
}

}  // namespace qel::mesh::transport
