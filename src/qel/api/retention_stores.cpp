/*
 * Lets the retention janitor clean up the stores of other subsystems through its own small
 * interfaces. The janitor's Unix milliseconds are turned into the time type the mesh and group
 * stores take, and context and limit are passed on. Where a store reports its work as a struct,
 * one of its counts is picked as the result.
 */
#include "qel/api/retention_stores.hpp"

#include "qel/mesh/envelope.hpp"

namespace qel::api {

base::Status CatalogChangePurge::PurgeChangesBefore(const base::Context& ctx, int64_t beforeMs) {
  QEL_TRY(catalog_->PurgeChangesBefore(ctx, mesh::FromUnixMilli(beforeMs)));
  return base::Ok();
}

base::Status MeshPeerStateRetention::PurgeExpiredPeerState(const base::Context& ctx, int64_t nowMs, int limit) {
  // Without a store the janitor gets an error it can report, not a null dereference.
  if (!store_) return base::Fail(mesh::ErrPeerSessionStoreNotInitialized);
  QEL_TRY(store_->PurgeExpiredPeerState(ctx, mesh::FromUnixMilli(nowMs), limit));
  return base::Ok();
}

base::Result<int64_t> DHTRecordPurge::PurgeExpired(const base::Context& ctx, int64_t nowMs, int limit) {
  if (!records_) return base::Fail(mesh::dht::ErrRecordStoreNotInitialized);
  return records_->PurgeExpired(ctx, mesh::FromUnixMilli(nowMs), limit);
}

base::Result<int64_t> GroupInboxRetention::ExpirePending(const base::Context& ctx, int64_t nowMs, int limit) {
  auto expired = QEL_TRY(store_->ExpirePending(ctx, mesh::FromUnixMilli(nowMs), limit));
  return expired.expiredDeliveryRefs;
}

base::Result<int64_t> GroupInboxRetention::PurgeExpiredLifecycle(const base::Context& ctx, int64_t nowMs, int limit) {
  auto purged = QEL_TRY(store_->PurgeExpiredLifecycle(ctx, mesh::FromUnixMilli(nowMs), limit));
  return purged.bodies;
}

// Client operation answers live two minutes at most: they go with this
// pass, which the janitor runs every few seconds, not with the purge of
// finished join rows, which runs every few hours.
base::Result<int64_t> GroupJoinRetention::ExpirePendingWelcomes(const base::Context& ctx, int64_t nowMs, int limit) {
  const int64_t expired = QEL_TRY(store_->ExpirePending(ctx, mesh::FromUnixMilli(nowMs), limit));
  // A batch that comes back short means nothing expired is left; the cap on calls keeps one pass
  // bounded, and the rest waits for the next. Without an operations store the loop does not run.
  for (int i = 0; operations_ && i < core::kGroupRetentionMaxCalls; ++i) {
    const int64_t purged = QEL_TRY(operations_->PurgeExpired(ctx, nowMs, core::kGroupRetentionBatch));
    if (purged < core::kGroupRetentionBatch) break;
  }
  // Counts the expired Welcomes only, not the answers purged above.
  return expired;
}

base::Result<int64_t> GroupJoinRetention::Purge(const base::Context& ctx, int64_t nowMs, int limit) {
  return store_->Purge(ctx, mesh::FromUnixMilli(nowMs), limit);
}

}  // namespace qel::api
