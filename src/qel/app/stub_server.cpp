#include "qel/app/stub_server.hpp"

namespace qel::app {

base::Result<std::unique_ptr<StubServer>> StubServer::NewServerWithOptions(
    std::shared_ptr<base::pg::Pool> pool, std::chrono::hours, std::chrono::seconds, std::chrono::minutes,
    std::chrono::minutes, int64_t, ServerOptions opts) {
  if (!pool) return base::Fail(base::Error("database pool is required"));
  std::unique_ptr<StubServer> s(new StubServer());
  s->pool_ = std::move(pool);
  s->opts_ = std::move(opts);
  return s;
}

base::Status StubServer::Close(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (pool_) {
    pool_->Close();
    pool_.reset();
  }
  return base::Ok();
}

}  // namespace qel::app
