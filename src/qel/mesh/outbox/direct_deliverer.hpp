#pragma once

// One delivery attempt of one leased mailbox row straight to its target
// relay: the row is checked against the envelope bytes it carries (the
// envelope itself was validated when it entered this relay; only what can
// have changed since is checked again), the target's current advertisement
// is resolved, the bytes are
// forwarded over an authenticated peer session, and the attempt counts only
// when the target answers with a durable receipt bound to exactly this
// delivery and signed by the relay that was resolved. Every other outcome
// is a coded outbox failure: permanent when the row itself can never be
// delivered, retryable otherwise. Nothing is written here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/delivery_receipt.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/outbox/advertisement_resolver.hpp"
#include "qel/mesh/outbox/outbox_worker.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::outbox {

// Posts an envelope to one relay's forward route and classifies the answer.
class EnvelopeForwarder {
 public:
  virtual ~EnvelopeForwarder() = default;
  virtual transport::ForwardOutcome Forward(const base::Context& ctx, const transport::ForwardTarget& target,
                                            std::string_view payload) = 0;
};

// The relay's DirectClient as an EnvelopeForwarder.
class DirectClientEnvelopeForwarder final : public EnvelopeForwarder {
 public:
  explicit DirectClientEnvelopeForwarder(std::shared_ptr<transport::DirectClient> client)
      : client_(std::move(client)) {}
  transport::ForwardOutcome Forward(const base::Context& ctx, const transport::ForwardTarget& target,
                                    std::string_view payload) override;

 private:
  std::shared_ptr<transport::DirectClient> client_;
};

// What the row check finds: the expected delivery and the decoded envelope.
struct OutboxDeliveryCheck {
  DestinationDeliveryRequest request;
  MeshEnvelope envelope;
};

// Every failure is a permanent OutboxDeliveryError with an "outbox_" code.
// The envelope is rechecked (RecheckMeshEnvelope), not validated again.
base::Result<OutboxDeliveryCheck> ValidateOutboxDeliveryEntry(MeshTime now, int64_t maxHops, const OutboxEntry& entry);

// Filled by the delivery runtime: the route-aware resolver, the relay's
// DirectClient, the system clock, zero skew (the receipt validator's
// default) and the configured hop maximum.
struct DirectOutboxDeliverer final : OutboxDeliverer {
  std::shared_ptr<AdvertisementResolver> resolver;
  std::shared_ptr<EnvelopeForwarder> forwarder;
  std::shared_ptr<const base::Clock> now;
  std::chrono::nanoseconds clockSkew{0};
  int64_t maxHops = 0;

  // A context already done gives its own error; every other failure is an
  // OutboxDeliveryError.
  base::Status Deliver(const base::Context& ctx, const OutboxEntry& entry) override;

 private:
  base::Status deliver(const base::Context& ctx, const OutboxEntry& entry);
};

}  // namespace qel::mesh::outbox
