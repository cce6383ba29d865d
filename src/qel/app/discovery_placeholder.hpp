#pragma once

// Placeholders for the discovery worker and its supervisor, which live in
// modules not built yet. Each keeps the signature the entry calls, so
// replacing it changes no caller.

#include <memory>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"

namespace qel::app {

// Placeholder: does no discovery work; returns the context's error once it
// ends.
base::Status RunDiscoveryWorker(const base::Context& ctx, const std::shared_ptr<base::pg::Pool>& pool,
                                const config::Config& cfg);

// Placeholder: starts no worker process; returns once ctx ends.
void superviseDiscovery(const base::Context& ctx, const config::Config& cfg);

}  // namespace qel::app
