/*
 * Builds the answering side of peer sessions in order of dependency, identity, store, then
 * manager, and hands the manager to the two public handshake routes. They get it as a raw pointer,
 * so the component must outlive them.
 */
#include "qel/mesh/peers/peers_component.hpp"

#include <utility>

#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

base::Result<std::unique_ptr<PeersComponent>> PeersComponent::Create(std::shared_ptr<base::pg::Pool> db,
                                                                     Options options) {
  std::unique_ptr<PeersComponent> c(new PeersComponent());
  c->handshakeLimit_ = options.handshakeLimit;
  c->clock_ = std::move(options.clock);
  // A disabled component is still returned, with limiter and clock set but store and manager null,
  // so its routes can be registered all the same.
  if (!options.enabled) return c;

  auto signer = unsea::SigningIdentity::Create(options.serverPub, options.serverPriv);
  if (!signer) return base::Fail(signer.error().Wrap("initialize mesh peer identity"));
  c->store_ = std::make_shared<const SQLPeerSessionStore>(std::move(db));
  PeerSessionManagerOptions po;
  po.advertisementOptions.endpointPolicy = options.policy;
  auto manager = PeerSessionManager::Create(*signer, c->store_, std::move(po));
  if (!manager) return base::Fail(manager.error().Wrap("initialize mesh peer sessions"));
  c->manager_ = std::move(*manager);
  return c;
}

void PeersComponent::RegisterRoutes(base::Routes& routes) const {
  const MeshPeerHandshake handshake{manager_.get(), handshakeLimit_, clock_};
  routes.Public(kMeshPeerChallengePath, MeshPeerChallengeHandler(handshake));
  routes.Public(kMeshPeerSessionPath, MeshPeerSessionHandler(handshake));
}

}  // namespace qel::mesh
