#pragma once

// Which deliverer attempts a claimed row, by the row's target type. The
// delivery runtime registers its own types when it is built and the hub adds
// those of the subsystems above it (Group V2's "group_home_route") before
// the workers start; a later registration replaces the earlier one, and an
// attempt already under way keeps the deliverer it found.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qel/mesh/outbox/outbox_worker.hpp"

namespace qel::mesh::outbox {

class OutboxDelivererRegistry {
 public:
  void Register(std::string_view targetType, std::shared_ptr<OutboxDeliverer> deliverer);
  // Null when nothing is registered for the type.
  std::shared_ptr<OutboxDeliverer> Find(std::string_view targetType) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<OutboxDeliverer>, std::less<>> deliverers_;
};

}  // namespace qel::mesh::outbox
