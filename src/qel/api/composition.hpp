#pragma once

// What every family composer of the hub shares (compose.hpp): the pool, the
// clock, the relay's one signing identity, the flags, the mesh settings, the
// limiters and the client address rules, and the few things one composer
// makes for those after it and for the route table. The hub builds it
// before the composers run and keeps it, at one address, for as long as it
// serves; components may hold pointers into it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/api/mesh_peer_auth.hpp"
#include "qel/auth/auth_fail_guard.hpp"
#include "qel/auth/client_ip.hpp"
#include "qel/auth/device_credentials.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/http/answer_budget.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/config/settings.hpp"
#include "qel/core/service_identity.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::api {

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

ServerLimiters NewServerLimiters();

struct CompositionContext {
  CompositionContext() = default;
  // Components and the social admission hold pointers into it.
  CompositionContext(const CompositionContext&) = delete;
  CompositionContext& operator=(const CompositionContext&) = delete;

  std::shared_ptr<base::pg::Pool> db;
  std::shared_ptr<const base::Clock> clock;
  // Flag id to enabled; a missing flag counts as off.
  std::map<std::string, bool> features;
  bool FeatureEnabled(std::string_view id) const;
  // The relay's service key pair: the one identity every component signs
  // with.
  core::ServerIdentity identity;
  // This relay's copy of the mesh settings, after the feature gates and the
  // catalog mode and advertisement sequence resolved at start.
  config::Config meshConfig;
  ServerLimiters limiters;
  auth::TrustedProxies trustedProxies;
  // The one budget of what large answers hold at once, shared by every
  // route that builds them.
  std::shared_ptr<base::http::AnswerBudget> answerBudget;
  config::RelayCheckSettings relayChecks;
  std::optional<size_t> userDataListMaxBytes;  // unset: the listing's default

  // Made by the core composer.
  std::unique_ptr<auth::AuthFailGuard> authFails;
  int64_t startedAt = 0;  // serviceStats: when the hub was composed (Unix ms)

  // Made by the mesh composer. The policy every outbound call obeys (the
  // mesh runtime's, or the settings' three endpoint switches without one).
  base::http::EndpointPolicy endpointPolicy;
  // Present with the mesh runtime.
  std::shared_ptr<mesh::transport::MeshPeerBackoffTracker> peerHealth;
  // Absent while this relay has no peer sessions.
  std::unique_ptr<MeshPeerSessionAuthenticator> peerAuth;

  // Made by the Group V2 composer: the device credentials behind
  // device-bound sessions; null with Group V2 off, and then no device-bound
  // session is made or kept.
  std::unique_ptr<const auth::DeviceCredentials> deviceCredentials;

  std::string ClientIP(const base::http::Request& r) const { return auth::ClientIPFromRequest(r, trustedProxies); }
  // The request's turn on the worker pool: its client. A Group transit
  // request waits on the relays after this one, so a peer's transit takes
  // a turn of its own beside its client's: a next relay that hangs then
  // holds the caller's transit here, never its calls to this relay. The
  // turn is taken before the request is authenticated, so only a caller
  // that presents a peer session verified here gets that second one.
  std::string WorkerTurn(const base::http::Request& r) const;
  auth::ClientAddress clientAddress(const base::http::Request& r) const {
    return auth::ClientAddressFromRequest(r, trustedProxies);
  }
  // The client address a per-address share counts the request under: the
  // client behind the trusted proxies; empty for a loopback peer and for a
  // trusted proxy that names no client, which speak for many clients.
  std::string CountedClientAddress(const base::http::Request& r) const;
  // The social abuse guard over the two social budgets: nothing when
  // admitted, else the complete 429 answer.
  std::optional<base::http::Response> AdmitSocialRequest(const base::http::Request* r, std::string_view kind,
                                                         int64_t bytes, const std::vector<std::string>& keys) const;
  base::http::SocialAdmission socialAdmission() const;
};

// The system's start order. Of the components only the catalog runtime, the
// renewal, the DHT, the janitor, the push outbox, envelope delivery (built
// on messaging), then identity (built on delivery), then Group V2 start
// work; the others start nothing (their stores started their clean-up when
// they were made). The hub destroys them last to first, so that none
// outlives one it was built on.
enum class StartStage {
  kClientStatistics,  // client-IP statistics
  kMeshRecords,       // mesh runtime, catalog, peer sessions
  kClientStores,      // challenges, sessions
  kCatalogRuntimes,   // gossip, catalog sync, renewal, DHT
  kRetention,         // the janitor
  kMessaging,         // the push outbox
  kDelivery,          // envelope delivery, then user identities
  kGroupV2,           // the Group V2 runtime, then its routes
  kDiscovery,         // discovery and status
};

// A family's components with their stages, in the order they were added
// within each stage. Absent (null) components are left out.
class ComponentList {
 public:
  ComponentList() = default;
  ComponentList(ComponentList&&) = default;
  ComponentList& operator=(ComponentList&&) = delete;
  // Last to first, as the hub does: a family whose composition failed
  // later stops its components before what they were built on.
  ~ComponentList();

  void Add(StartStage stage, std::unique_ptr<base::Component> c) {
    if (c) entries_.emplace_back(stage, std::move(c));
  }
  void Append(ComponentList&& other);
  // Every component in start order; the list is left empty.
  std::vector<std::unique_ptr<base::Component>> TakeInStartOrder();

 private:
  std::vector<std::pair<StartStage, std::unique_ptr<base::Component>>> entries_;
};

}  // namespace qel::api
