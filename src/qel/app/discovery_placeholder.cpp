#include "qel/app/discovery_placeholder.hpp"

namespace qel::app {

base::Status RunDiscoveryWorker(const base::Context& ctx, const std::shared_ptr<base::pg::Pool>&,
                                const config::Config&) {
  ctx.Wait();
  return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
}

void superviseDiscovery(const base::Context& ctx, const config::Config&) { ctx.Wait(); }

}  // namespace qel::app
