#pragma once

// The hub of the relay server process: it owns the database pool, the rate
// limiters and an ordered list of components (base/component.hpp), one per
// subsystem part with its stores, background work and routes; its route
// table (server_handler.cpp) turns them into the one HTTP handler the
// process serves.
//
// Create builds the components once, in the system's composition order, in
// which each may rely on the ones before it, and starts them in the
// system's start order; Close runs their close steps at shutdown. Between
// the two nothing is replaced, so request threads read the hub without
// locking; each component guards its own state.
//
// Many components are optional: with the mesh off, or when this relay's own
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

#include "qel/api/mesh_peer_auth.hpp"
#include "qel/api/secure_routes.hpp"
#include "qel/auth/auth_fail_guard.hpp"
#include "qel/auth/challenge_store.hpp"
#include "qel/auth/client_ip.hpp"
#include "qel/auth/device_credentials.hpp"
#include "qel/auth/session_store.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/core/client_ip_stats.hpp"
#include "qel/core/retention_janitor.hpp"
#include "qel/core/service_identity.hpp"
#include "qel/mesh/catalog/catalog_component.hpp"
#include "qel/mesh/delivery/delivery_component.hpp"
#include "qel/mesh/dht/dht_component.hpp"
#include "qel/mesh/discovery_status/discovery_component.hpp"
#include "qel/mesh/identity/identity_component.hpp"
#include "qel/mesh/mesh_component.hpp"
#include "qel/mesh/peers/peers_component.hpp"
#include "qel/mesh/renewal.hpp"
#include "qel/mesh/sync/sync_component.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"
#include "qel/messaging/messaging_component.hpp"

namespace qel::api {

struct ServerOptions {
  config::Config MeshConfig;
  // Flag id to enabled; a missing flag counts as off.
  std::map<std::string, bool> FeatureFlags;
  // Settings the process entry reads once at start.
  std::string ServiceKeySecret;               // QELSERVER_SERVICE_KEY_SECRET
  std::string GroupTransportKEKSecret;        // QELSERVER_GROUP_TRANSPORT_KEK_SECRET
  auth::TrustedProxies TrustedProxyNetworks;  // QELSERVER_TRUSTED_PROXIES
  // Null: the process clock.
  std::shared_ptr<const base::Clock> Clock;
  // Null: the system resolver, for the public URL of the advertisement.
  std::shared_ptr<const base::http::IPResolver> MeshResolver;
};

// The rate limiters of the hub (token buckets per key).
struct ServerLimiters {
  std::unique_ptr<base::KeyedLimiter> meshLimit;        // relay identity endpoint
  std::unique_ptr<base::KeyedLimiter> meshPeerLimit;    // peer handshake, catalog peer routes, profile by cid
  std::unique_ptr<base::KeyedLimiter> dhtLimit;         // DHT peer routes
  std::unique_ptr<base::KeyedLimiter> identityLimit;    // identity publication and resolution
  std::unique_ptr<base::KeyedLimiter> catalogLim;       // discovery, relay hints, gossip
  std::unique_ptr<base::KeyedLimiter> statusProbeLim;   // status discovery probe
  std::unique_ptr<base::KeyedLimiter> statusImportLim;  // status discovery import
  std::unique_ptr<base::KeyedLimiter> socialLimit;      // social requests
  std::unique_ptr<base::KeyedLimiter> socialByteLimit;  // social bytes
};

class Server {
 public:
  // Fails with "db not initialized" without a pool;
  // on any failure whatever was started is stopped and no hub is returned.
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
  // from the components as they are now; the hub must outlive it.
  base::http::Handler Handler() const;

  // Stops everything, the database last: every component's close step runs
  // at once, each to its end or to the context's end, and every failure is
  // reported ("<step>: <cause>", one per line).
  base::Status Close(const base::Context& ctx);
  base::Status Close() { return Close(base::Context::Background()); }

  // The social abuse guard over the hub's two social budgets: nothing when
  // admitted, else the complete 429 answer.
  std::optional<base::http::Response> admitSocialRequest(const base::http::Request* r, std::string_view kind,
                                                         int64_t bytes, const std::vector<std::string>& keys) const;
  base::http::SocialAdmission socialAdmission() const;

  ServiceCapabilities capabilities() const;
  HealthValues healthValues() const;

  // The component of type T, or null when this relay runs none.
  template <class T>
  T* component() const {
    for (const auto& c : components_) {
      if (auto* t = dynamic_cast<T*>(c.get())) return t;
    }
    return nullptr;
  }
  const std::vector<std::unique_ptr<base::Component>>& components() const { return components_; }

  // Read-only views for the route table and tests.
  const std::shared_ptr<base::pg::Pool>& db() const { return db_; }
  const std::shared_ptr<const base::Clock>& clock() const { return clock_; }
  const core::ServerIdentity& identity() const { return identity_; }
  const mesh::Runtime& meshRuntime() const { return component<mesh::MeshComponent>()->runtime(); }
  const base::http::EndpointPolicy& endpointPolicy() const {
    return component<mesh::MeshComponent>()->endpointPolicy();
  }
  const std::map<std::string, bool>& features() const { return features_; }
  bool featureEnabled(std::string_view id) const;
  const config::Config& meshConfig() const { return meshConfig_; }
  int64_t startedAt() const { return startedAt_; }
  core::IPUserTracker* ipUsers() const { return component<core::PersistentIPUserTracker>(); }
  auth::ChallengeStore* challenges() const { return component<auth::ChallengeStore>(); }
  auth::SessionStore* sessions() const { return component<auth::SessionStore>(); }
  auth::AuthFailGuard* authFails() const { return authFails_.get(); }
  // The Group V2 device credentials behind device-bound sessions; null with
  // Group V2 off, and then no device-bound session is made or kept.
  const auth::DeviceCredentials* deviceCredentials() const { return deviceCredentials_.get(); }
  const ServerLimiters& limiters() const { return limiters_; }
  mesh::RenewalController* meshRenewal() const { return component<mesh::RenewalController>(); }
  // Absent while this relay has no peer sessions.
  const MeshPeerRequestAuthenticator* meshPeers() const { return meshPeerAuth_.get(); }
  // Present with the mesh runtime.
  mesh::transport::meshPeerBackoffTracker* meshPeerHealth() const { return meshPeerHealth_.get(); }
  // The relay catalog: present with the runtime when this relay runs
  // discovery, routes or provides discovery. The cursor codec is valid only
  // with a catalog and discovery.
  std::shared_ptr<mesh::CatalogStore> catalog() const;
  const mesh::CatalogCursorCodec& catalogCursor() const;
  const mesh::RelayHintImporter* relayHints() const;
  const mesh::RelayIdentityClient* relayHintIdentity() const;
  // The DHT runtime: present when this relay advertises mesh routing.
  mesh::dht::MeshDHTRuntime* meshDHT() const;
  const auth::TrustedProxies& trustedProxies() const { return trustedProxies_; }
  std::string clientIP(const base::http::Request& r) const { return auth::clientIPFromRequest(r, trustedProxies_); }
  auth::ClientAddress clientAddress(const base::http::Request& r) const {
    return auth::clientAddressFromRequest(r, trustedProxies_);
  }

 private:
  Server() = default;
  base::Status compose(std::chrono::nanoseconds dataRetention, std::chrono::nanoseconds challengeTTL,
                       std::chrono::nanoseconds authFailWindow, std::chrono::nanoseconds banDuration,
                       int64_t banThreshold, const ServerOptions& opts);
  base::Result<std::unique_ptr<mesh::discovery::DiscoveryComponent>> composeDiscovery(
      const mesh::MeshComponent& mesh, const mesh::CatalogComponent* catalog,
      const mesh::sync::CatalogSyncComponent* catalogSync, const core::IPUserTracker* ipUsers);
  base::Result<std::unique_ptr<mesh::RenewalController>> composeRenewal(const mesh::MeshComponent& mesh,
                                                                        const mesh::CatalogComponent* catalog);

  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<base::pg::Pool> db_;
  config::Config meshConfig_;
  std::map<std::string, bool> features_;
  auth::TrustedProxies trustedProxies_;
  int64_t startedAt_ = 0;  // serviceStats: when the hub was composed (Unix ms)
  core::ServerIdentity identity_;
  ServerLimiters limiters_;
  std::unique_ptr<auth::AuthFailGuard> authFails_;
  std::unique_ptr<const auth::DeviceCredentials> deviceCredentials_;
  std::shared_ptr<mesh::transport::meshPeerBackoffTracker> meshPeerHealth_;
  std::unique_ptr<MeshPeerSessionAuthenticator> meshPeerAuth_;
  // In the system's start order. Destroyed last to first, so that no
  // component outlives one it was built on.
  std::vector<std::unique_ptr<base::Component>> components_;

  bool closed_ = false;
};

}  // namespace qel::api
