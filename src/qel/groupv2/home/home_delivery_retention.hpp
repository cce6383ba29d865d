#pragma once

// The Home delivery store as the retention janitor holds it: its expiry and
// purge passes behind the janitor's interface.

#include <cstdint>
#include <memory>

#include "qel/core/retention_janitor.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"

namespace qel::groupv2 {

class HomeDeliveryRetention final : public core::GroupHomeRetentionStore {
 public:
  explicit HomeDeliveryRetention(std::shared_ptr<HomeDeliveryStore> store) : store_(std::move(store)) {}

  base::Result<ExpiryCounts> ExpirePendingHomeDeliveries(const base::Context& ctx, int64_t nowMs, int limit) override;
  base::Result<int64_t> PurgeExpiredHomeLifecycle(const base::Context& ctx, int64_t nowMs, int limit) override;

 private:
  std::shared_ptr<HomeDeliveryStore> store_;
};

}  // namespace qel::groupv2
