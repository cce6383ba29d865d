#include "qel/app/discovery_placeholder.hpp"

#include <atomic>

namespace qel::app {

namespace {
std::atomic<bool> g_diagnostics{false};
}

base::Status RunDiscoveryWorker(const base::Context& ctx, const std::shared_ptr<base::pg::Pool>&,
                                const config::Config&) {
  ctx.Wait();
  return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
}

void superviseDiscovery(const base::Context& ctx, const config::Config&) { ctx.Wait(); }

void SetDiagnosticsEnabled(bool on) { g_diagnostics.store(on); }
bool DiagnosticsEnabled() { return g_diagnostics.load(); }

}  // namespace qel::app
