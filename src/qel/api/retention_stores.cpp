#include "qel/api/retention_stores.hpp"

#include "qel/mesh/envelope.hpp"

namespace qel::api {

base::Status CatalogChangePurge::PurgeChangesBefore(const base::Context& ctx, int64_t beforeMs) {
  QEL_TRY(catalog_->PurgeChangesBefore(ctx, mesh::fromUnixMilli(beforeMs)));
  return base::Ok();
}

base::Status MeshPeerStateRetention::PurgeExpiredPeerState(const base::Context& ctx, int64_t nowMs, int limit) {
  if (!store_) return base::Fail(mesh::ErrPeerSessionStoreNotInitialized);
  QEL_TRY(store_->PurgeExpiredPeerState(ctx, mesh::fromUnixMilli(nowMs), limit));
  return base::Ok();
}

}  // namespace qel::api
