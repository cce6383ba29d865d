#pragma once

// The hub of the relay server process: it owns the database pool and every
// store, runtime, rate limiter and background task, and its route table
// (server_handler.cpp) turns them into the one HTTP handler the process
// serves.
//
// Create builds everything once, in a fixed order in which each component
// may rely on the ones before it, and starts the background work; Close
// stops everything at shutdown. Between the two the members are never
// replaced, so request threads read them without locking; each component
// guards its own state.
//
// Many members are optional: with the mesh off, or when this relay's own
// signed advertisement does not offer a capability, the components that
// depend on it are absent and every user checks for that.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/api/auth_fail_guard.hpp"
#include "qel/api/challenge_store.hpp"
#include "qel/api/client_ip.hpp"
#include "qel/api/mesh_peer_auth.hpp"
#include "qel/api/mesh_peer_routes.hpp"
#include "qel/api/secure_routes.hpp"
#include "qel/api/session_store.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/core/client_ip_stats.hpp"
#include "qel/core/retention_janitor.hpp"
#include "qel/core/service_identity.hpp"
#include "qel/mesh/catalog/catalog_cursor.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/catalog/relay_hints.hpp"
#include "qel/mesh/endpoint_policy.hpp"
#include "qel/mesh/keyed_limiter.hpp"
#include "qel/mesh/peers/peer_session_manager.hpp"
#include "qel/mesh/peers/peer_session_store.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/renewal.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"
#include "qel/messaging/dm_routes.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/event_store.hpp"
#include "qel/messaging/friend_store.hpp"
#include "qel/messaging/message_ack_store.hpp"
#include "qel/messaging/push_outbox.hpp"
#include "qel/messaging/push_protocol.hpp"
#include "qel/messaging/user_data_store.hpp"

namespace qel::api {

struct ServerOptions {
  config::Config MeshConfig;
  // Flag id to enabled; a missing flag counts as off.
  std::map<std::string, bool> FeatureFlags;
  // Settings the process entry reads once at start.
  std::string ServiceKeySecret;         // QELSERVER_SERVICE_KEY_SECRET
  TrustedProxies TrustedProxyNetworks;  // QELSERVER_TRUSTED_PROXIES
  // Null: the process clock.
  std::shared_ptr<const base::Clock> Clock;
  // Null: the system resolver, for the public URL of the advertisement.
  std::shared_ptr<const mesh::IPResolver> MeshResolver;
};

// The rate limiters of the hub (token buckets per key).
struct ServerLimiters {
  std::unique_ptr<mesh::KeyedLimiter> meshLimit;        // relay identity endpoint
  std::unique_ptr<mesh::KeyedLimiter> meshPeerLimit;    // peer handshake, catalog peer routes, profile by cid
  std::unique_ptr<mesh::KeyedLimiter> dhtLimit;         // DHT peer routes
  std::unique_ptr<mesh::KeyedLimiter> identityLimit;    // identity publication and resolution
  std::unique_ptr<mesh::KeyedLimiter> catalogLim;       // discovery, relay hints, gossip
  std::unique_ptr<mesh::KeyedLimiter> statusProbeLim;   // status discovery probe
  std::unique_ptr<mesh::KeyedLimiter> statusImportLim;  // status discovery import
  std::unique_ptr<mesh::KeyedLimiter> socialLimit;      // social requests
  std::unique_ptr<mesh::KeyedLimiter> socialByteLimit;  // social bytes
};

class Server {
 public:
  // NewServerWithOptions. Fails with "db not initialized" without a pool;
  // on any failure whatever was started is stopped as far as the system
  // defines and no hub is returned.
  static base::Result<std::unique_ptr<Server>> Create(std::shared_ptr<base::pg::Pool> db,
                                                      std::chrono::nanoseconds dataRetention,
                                                      std::chrono::nanoseconds challengeTTL,
                                                      std::chrono::nanoseconds authFailWindow,
                                                      std::chrono::nanoseconds banDuration, int64_t banThreshold,
                                                      ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table with CORS and client-IP statistics around it. Built
  // from the members as they are now; the hub must outlive it.
  base::http::Handler Handler() const;

  // Stops everything, the database last: every step runs to its end or to
  // the context's end, and every failure is reported ("<step>: <cause>",
  // one per line).
  base::Status Close(const base::Context& ctx);
  base::Status Close() { return Close(base::Context::Background()); }

  // The social abuse guard over the hub's two social budgets: nothing when
  // admitted, else the complete 429 answer.
  std::optional<base::http::Response> admitSocialRequest(const base::http::Request* r, std::string_view kind,
                                                         int64_t bytes, const std::vector<std::string>& keys) const;
  messaging::SocialAdmission socialAdmission() const;

  ServiceCapabilities capabilities() const;
  HealthValues healthValues() const;

  // Read-only views for the route table and tests.
  const std::shared_ptr<base::pg::Pool>& db() const { return db_; }
  const core::ServerIdentity& identity() const { return identity_; }
  const mesh::Runtime& meshRuntime() const { return mesh_; }
  const mesh::EndpointPolicy& endpointPolicy() const { return endpointPolicy_; }
  const std::map<std::string, bool>& features() const { return features_; }
  bool featureEnabled(std::string_view id) const;
  const config::Config& meshConfig() const { return meshConfig_; }
  int64_t startedAt() const { return startedAt_; }
  core::IPUserTracker* ipUsers() const { return ipUsers_.get(); }
  ChallengeStore* challenges() const { return challenges_.get(); }
  SessionStore* sessions() const { return sessions_.get(); }
  messaging::EventStore* events() const { return events_.get(); }
  core::RetentionJanitor* retention() const { return retention_.get(); }
  AuthFailGuard* authFails() const { return authFails_.get(); }
  const ServerLimiters& limiters() const { return limiters_; }
  mesh::RenewalController* meshRenewal() const { return meshRenewal_.get(); }
  messaging::PushOutbox* pushOutbox() const { return pushOutbox_.get(); }
  // Absent while this relay has no peer sessions.
  const MeshPeerRequestAuthenticator* meshPeers() const { return meshPeerAuth_.get(); }
  const mesh::PeerSessionManager* meshPeerSessions() const { return meshPeerManager_.get(); }
  // Present with the mesh runtime.
  mesh::transport::meshPeerBackoffTracker* meshPeerHealth() const { return meshPeerHealth_.get(); }
  // The relay catalog: present with the runtime when this relay runs
  // discovery, routes or provides discovery. The cursor codec exists only
  // with a catalog and discovery; the relay hint importer with a catalog.
  const std::shared_ptr<mesh::CatalogStore>& catalog() const { return catalog_; }
  const mesh::CatalogCursorCodec& catalogCursor() const { return catalogCur_; }
  const mesh::RelayHintImporter* relayHints() const { return relayHints_.get(); }
  const mesh::RelayIdentityClient* relayHintIdentity() const { return relayHintIdentity_.get(); }
  std::string clientIP(const base::http::Request& r) const { return clientIPFromRequest(r, trustedProxies_); }

 private:
  Server() = default;

  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<base::pg::Pool> db_;
  config::Config meshConfig_;
  std::map<std::string, bool> features_;
  TrustedProxies trustedProxies_;
  int64_t startedAt_ = 0;  // serviceStats: when the hub was composed (Unix ms)
  core::ServerIdentity identity_;
  mesh::Runtime mesh_;
  mesh::EndpointPolicy endpointPolicy_;
  ServerLimiters limiters_;

  std::shared_ptr<mesh::CatalogStore> catalog_;
  mesh::CatalogCursorCodec catalogCur_;
  std::unique_ptr<mesh::RelayIdentityClient> relayHintIdentity_;
  // Both the importer of client relay hints and the prober of the status
  // discovery routes.
  std::unique_ptr<mesh::RelayHintImporter> relayHints_;
  // Peer sessions: present with the runtime when this relay offers routing.
  std::shared_ptr<const mesh::SQLPeerSessionStore> meshPeerStore_;
  std::unique_ptr<mesh::PeerSessionManager> meshPeerManager_;
  std::unique_ptr<MeshPeerSessionAuthenticator> meshPeerAuth_;
  std::unique_ptr<mesh::transport::meshPeerBackoffTracker> meshPeerHealth_;

  std::unique_ptr<core::IPUserTracker> ipUsers_;
  std::unique_ptr<ChallengeStore> challenges_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<messaging::EventStore> events_;
  std::unique_ptr<AuthFailGuard> authFails_;
  std::shared_ptr<const messaging::UserDataStore> userData_;
  std::unique_ptr<messaging::FriendStore> friends_;
  std::unique_ptr<messaging::DMStore> dms_;
  std::unique_ptr<messaging::MessageAckStore> acks_;
  // Before the outbox: its worker calls into the delivery.
  std::unique_ptr<messaging::PushDelivery> pushDelivery_;
  std::unique_ptr<messaging::PushOutbox> pushOutbox_;
  std::unique_ptr<messaging::PushCandidateEnqueuer> pushEnqueuer_;
  std::unique_ptr<mesh::RenewalController> meshRenewal_;
  std::unique_ptr<core::RetentionJanitor> retention_;

  bool closed_ = false;

  friend class ServerRoutes;
};

}  // namespace qel::api
