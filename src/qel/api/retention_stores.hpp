#pragma once

// The retention janitor's views of the stores of other subsystems, which
// the hub hands to it.

#include <cstdint>
#include <memory>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/core/retention_janitor.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/membership/client_operation_results.hpp"
#include "qel/groupv2/membership/join_retention_store.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/peers/peer_session_store.hpp"

namespace qel::api {

// The catalog: change history before a time.
class CatalogChangePurge final : public core::CatalogChangeRetention {
 public:
  explicit CatalogChangePurge(std::shared_ptr<mesh::CatalogStore> catalog) : catalog_(std::move(catalog)) {}
  base::Status PurgeChangesBefore(const base::Context& ctx, int64_t beforeMs) override;

 private:
  std::shared_ptr<mesh::CatalogStore> catalog_;
};

// The peer session store: expired challenges, sessions and request nonces.
class MeshPeerStateRetention final : public core::PeerStateRetention {
 public:
  explicit MeshPeerStateRetention(std::shared_ptr<const mesh::SQLPeerSessionStore> store) : store_(std::move(store)) {}
  base::Status PurgeExpiredPeerState(const base::Context& ctx, int64_t nowMs, int limit) override;

 private:
  std::shared_ptr<const mesh::SQLPeerSessionStore> store_;
};

// The DHT record store: expired records and conflict candidates.
class DHTRecordPurge final : public core::DHTRecordRetention {
 public:
  explicit DHTRecordPurge(std::shared_ptr<mesh::dht::RecordStore> records) : records_(std::move(records)) {}
  base::Result<int64_t> PurgeExpired(const base::Context& ctx, int64_t nowMs, int limit) override;

 private:
  std::shared_ptr<mesh::dht::RecordStore> records_;
};

// The Group Inbox store: expiry of pending deliveries, purge of what ended.
class GroupInboxRetention final : public core::GroupInboxRetentionStore {
 public:
  explicit GroupInboxRetention(std::shared_ptr<groupv2::GroupInboxStore> store) : store_(std::move(store)) {}
  base::Result<int64_t> ExpirePending(const base::Context& ctx, int64_t nowMs, int limit) override;
  base::Result<int64_t> PurgeExpiredLifecycle(const base::Context& ctx, int64_t nowMs, int limit) override;

 private:
  std::shared_ptr<groupv2::GroupInboxStore> store_;
};

// Group join state: Welcome expiry, with which the answers of expired
// client operations go, and the purge of finished join rows.
class GroupJoinRetention final : public core::GroupJoinRetentionStore {
 public:
  explicit GroupJoinRetention(std::shared_ptr<groupv2::JoinRetentionStore> store,
                              std::shared_ptr<groupv2::ClientOperationResultStore> operations = nullptr)
      : store_(std::move(store)), operations_(std::move(operations)) {}
  base::Result<int64_t> ExpirePendingWelcomes(const base::Context& ctx, int64_t nowMs, int limit) override;
  base::Result<int64_t> Purge(const base::Context& ctx, int64_t nowMs, int limit) override;

 private:
  std::shared_ptr<groupv2::JoinRetentionStore> store_;
  std::shared_ptr<groupv2::ClientOperationResultStore> operations_;
};

}  // namespace qel::api
