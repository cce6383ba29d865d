#pragma once

// Stand-in for the Server hub while the hub is not built yet: it owns the
// database pool, answers every path with the router's plain 404 and closes
// the pool on Close. Same shape as the hub, so the entry does not change
// when the hub replaces it.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http_message.hpp"
#include "qel/base/http_router.hpp"
#include "qel/base/pg.hpp"
#include "qel/config/mesh_config.hpp"

namespace qel::app {

struct ServerOptions {
  config::Config MeshConfig;
  std::map<std::string, bool> FeatureFlags;
};

class StubServer {
 public:
  static base::Result<std::unique_ptr<StubServer>> NewServerWithOptions(
      std::shared_ptr<base::pg::Pool> pool, std::chrono::hours data_retention, std::chrono::seconds challenge_ttl,
      std::chrono::minutes auth_fail_window, std::chrono::minutes auth_fail_ban, int64_t auth_fail_ban_threshold,
      ServerOptions opts);

  base::http::Handler Handler() const { return router_.AsHandler(); }
  // Closes the database last; idempotent.
  base::Status Close(const base::Context& ctx);

 private:
  StubServer() = default;
  std::shared_ptr<base::pg::Pool> pool_;
  base::http::Router router_;
  ServerOptions opts_;
};

}  // namespace qel::app
