#include "qel/api/retention_stores.hpp"

#include <algorithm>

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

base::Result<int64_t> DHTRecordPurge::PurgeExpired(const base::Context& ctx, int64_t nowMs, int limit) {
  if (!records_) return base::Fail(mesh::dht::ErrRecordStoreNotInitialized);
  return records_->PurgeExpired(ctx, mesh::fromUnixMilli(nowMs), limit);
}

base::Result<int64_t> GroupInboxRetention::ExpirePending(const base::Context& ctx, int64_t nowMs, int limit) {
  auto expired = QEL_TRY(store_->ExpirePending(ctx, mesh::fromUnixMilli(nowMs), limit));
  return expired.ExpiredDeliveryRefs;
}

base::Result<int64_t> GroupInboxRetention::PurgeExpiredLifecycle(const base::Context& ctx, int64_t nowMs, int limit) {
  auto purged = QEL_TRY(store_->PurgeExpiredLifecycle(ctx, mesh::fromUnixMilli(nowMs), limit));
  return purged.Bodies;
}

base::Result<int64_t> GroupJoinRetention::ExpirePendingWelcomes(const base::Context& ctx, int64_t nowMs, int limit) {
  return store_->ExpirePending(ctx, mesh::fromUnixMilli(nowMs), limit);
}

// The larger count decides whether the janitor calls again.
base::Result<int64_t> GroupJoinRetention::Purge(const base::Context& ctx, int64_t nowMs, int limit) {
  const int64_t joins = QEL_TRY(store_->Purge(ctx, mesh::fromUnixMilli(nowMs), limit));
  if (!operations_) return joins;
  const int64_t operations = QEL_TRY(operations_->PurgeExpired(ctx, nowMs, limit));
  return std::max(joins, operations);
}

}  // namespace qel::api
