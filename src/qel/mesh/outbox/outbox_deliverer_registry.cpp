/*
 * Keeps a mutex-guarded map from target type to deliverer; Find returns shared ownership, so the
 * caller can use a deliverer after the lock is released, even once Register replaced it.
 */
#include "qel/mesh/outbox/outbox_deliverer_registry.hpp"

#include <utility>

namespace qel::mesh::outbox {

void OutboxDelivererRegistry::Register(std::string_view targetType, std::shared_ptr<OutboxDeliverer> deliverer) {
  std::lock_guard lock(mu_);
  deliverers_.insert_or_assign(std::string(targetType), std::move(deliverer));
}

std::shared_ptr<OutboxDeliverer> OutboxDelivererRegistry::Find(std::string_view targetType) const {
  std::lock_guard lock(mu_);
  auto it = deliverers_.find(targetType);
  return it == deliverers_.end() ? nullptr : it->second;
}

}  // namespace qel::mesh::outbox
