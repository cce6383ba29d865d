#pragma once

// The deliverer of mailbox rows on a relay that offers multi-hop
// forwarding: the direct deliverer first, under a shorter deadline of its
// own; when that fails for a reason another path could avoid (the target
// cannot be resolved or reached, its identity or endpoint cannot be
// confirmed, the peer session cannot be set up), the same envelope goes
// over bounded multi-hop through peers closer to the target, the target
// itself excluded. Every multi-hop failure is retryable for the outbox.

#include <chrono>
#include <cstdint>
#include <memory>

#include "qel/base/clock.hpp"
#include "qel/mesh/outbox/multihop_forwarder.hpp"
#include "qel/mesh/outbox/outbox_worker.hpp"

namespace qel::mesh::outbox {

class DirectFirstOutboxDeliverer final : public OutboxDeliverer {
 public:
  // A null clock is the system clock; hops
  // outside 1..32 become 32; a timeout that is not positive becomes 10 s.
  static base::Result<std::shared_ptr<DirectFirstOutboxDeliverer>> Create(
      std::shared_ptr<OutboxDeliverer> direct, std::shared_ptr<BoundedMultihopForwarder> fallback,
      std::shared_ptr<const base::Clock> now, int64_t maxHops, std::chrono::nanoseconds directAttemptTimeout);

  base::Status Deliver(const base::Context& ctx, const OutboxEntry& entry) override;

  std::chrono::nanoseconds directAttemptTimeout() const { return directAttemptTimeout_; }
  int64_t maxHops() const { return maxHops_; }

 private:
  DirectFirstOutboxDeliverer() = default;

  std::shared_ptr<OutboxDeliverer> direct_;
  std::shared_ptr<BoundedMultihopForwarder> fallback_;
  std::shared_ptr<const base::Clock> now_;
  int64_t maxHops_ = 32;
  std::chrono::nanoseconds directAttemptTimeout_{0};
};

// The direct failure codes after which multi-hop is worth a try.
bool IsDirectFirstFallbackCode(std::string_view code);

}  // namespace qel::mesh::outbox
