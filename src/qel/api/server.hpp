#pragma once

// The hub of the relay server process: it holds the composition context
// (composition.hpp: the pool, the clock, the signing identity, the flags,
// the limiters) and an ordered list of components (base/component.hpp), one
// per subsystem part with its stores, background work and routes; its route
// table (server_handler.cpp) turns them into the one HTTP handler the
// process serves.
//
// Create builds the context, then the components family by family
// (compose.hpp), each relying on the ones before it, and starts them in the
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
#include <vector>

#include "qel/api/composition.hpp"
#include "qel/api/secure_routes.hpp"
#include "qel/auth/client_ip.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/answer_budget.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/config/settings.hpp"

namespace qel::api {

struct ServerOptions {
  config::Config meshConfig;
  // Flag id to enabled; a missing flag counts as off.
  std::map<std::string, bool> featureFlags;
  // Settings the process entry reads once at start.
  std::string serviceKeySecret;                  // QELSERVER_SERVICE_KEY_SECRET
  std::string groupTransportKEKSecret;           // QELSERVER_GROUP_TRANSPORT_KEK_SECRET
  auth::TrustedProxies trustedProxyNetworks;     // QELSERVER_TRUSTED_PROXIES
  base::http::AnswerBudgetOptions answerBudget;  // QELSERVER_LARGE_ANSWER_*
  config::RelayCheckSettings relayChecks;        // QELSERVER_RELAY_CHECKS_*
  std::optional<size_t> userDataListMaxBytes;    // QELSERVER_USER_DATA_LIST_MAX_BYTES
  // Null: the process clock.
  std::shared_ptr<const base::Clock> clock;
  // Null: the system resolver, for the public URL of the advertisement.
  std::shared_ptr<const base::http::IPResolver> meshResolver;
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

  ServiceCapabilities Capabilities() const;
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
  // What the composers shared, read by the route table and tests.
  const CompositionContext& context() const { return ctx_; }
  // For the process entry's connection bounds.
  const auth::TrustedProxies& trustedProxies() const { return ctx_.trustedProxies; }
  std::string ClientIP(const base::http::Request& r) const { return ctx_.ClientIP(r); }
  std::string WorkerTurn(const base::http::Request& r) const { return ctx_.WorkerTurn(r); }
  std::string CountedClientAddress(const base::http::Request& r) const { return ctx_.CountedClientAddress(r); }

 private:
  Server() = default;
  base::Status Compose(std::chrono::nanoseconds dataRetention, std::chrono::nanoseconds challengeTTL,
                       std::chrono::nanoseconds authFailWindow, std::chrono::nanoseconds banDuration,
                       int64_t banThreshold, const ServerOptions& opts);

  // Before the components: they may hold pointers into it.
  CompositionContext ctx_;
  // In the system's start order. Destroyed last to first, so that no
  // component outlives one it was built on.
  std::vector<std::unique_ptr<base::Component>> components_;

  bool closed_ = false;
};

}  // namespace qel::api
