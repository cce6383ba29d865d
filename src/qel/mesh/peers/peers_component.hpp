#pragma once

// The answering side of relay peer sessions as the hub holds it: the peer
// session store and manager, present only when this relay routes (the mesh
// runtime exists and its advertisement offers "meshRouting"), and the two
// handshake routes, which answer 404 "mesh_peer_session_unavailable" while
// there are no peer sessions.

#include <memory>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/peers/peer_session_manager.hpp"
#include "qel/mesh/peers/peer_session_store.hpp"

namespace qel::mesh {

class PeersComponent final : public base::Component {
 public:
  struct Options {
    bool enabled = false;  // this relay offers meshRouting
    std::string serverPub;
    std::string serverPriv;
    base::http::EndpointPolicy policy;
    base::KeyedLimiter* handshakeLimit = nullptr;  // per address and per node; null: no limit
    std::shared_ptr<const base::Clock> clock;      // of the limiter; null: the process clock
  };

  // Enabled: "initialize mesh peer identity: ..." or "initialize mesh peer
  // sessions: ..." on failure. The manager keeps its defaults but for the
  // endpoint policy.
  static base::Result<std::unique_ptr<PeersComponent>> Create(std::shared_ptr<base::pg::Pool> db, Options options);

  std::string_view Name() const override { return "mesh peer sessions"; }
  void RegisterRoutes(base::Routes& routes) const override;

  // Null while this relay has no peer sessions.
  const PeerSessionManager* Manager() const { return manager_.get(); }
  // For the components that observe the handshakes (before any is served).
  PeerSessionManager* Manager() { return manager_.get(); }
  const std::shared_ptr<const SQLPeerSessionStore>& store() const { return store_; }

 private:
  PeersComponent() = default;

  std::shared_ptr<const SQLPeerSessionStore> store_;
  std::unique_ptr<PeerSessionManager> manager_;
  base::KeyedLimiter* handshakeLimit_ = nullptr;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::mesh
