#pragma once

// The destination of "dm" envelopes: the direct-message mailbox. Inside the
// one delivery transaction the envelope becomes a direct message of the
// recipient's mailbox under the mailbox quota, with the recipient's "dm"
// event and push candidate; the long-polls and the push worker are woken
// from the transaction's AfterCommit, only when a new message row was
// written. A message the mailbox already holds gets its own delivery
// record and receipt and wakes nobody; a message id reused with other
// content is refused and recorded in the message conflict table once the
// delivery has rolled back.
//
// Lock order inside the delivery: the envelope lock (repository), the
// message identity lock (direct-message store), the mailbox quota's global
// lock, then its owner locks.

#include <memory>
#include <optional>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/delivery/destination_delivery.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/event_store.hpp"
#include "qel/messaging/push_outbox.hpp"

namespace qel::mesh::delivery {

inline constexpr base::ErrorCode ErrMeshMailboxDestinationUnavailable{
    "mesh mailbox destination adapter is unavailable"};

inline constexpr std::string_view kMeshDMResultDomain = "qel:mesh:destination:dm:v1";

// Marks a message-id conflict of a mesh delivery; the error itself is
// messaging::ErrMessageIDConflict, so callers that test for that treat a
// refused mesh message like a refused local one.
struct MeshDMMessageConflictError {};

// One delivery of a destination kind; both adapters offer it.
class MeshMailboxDestination {
 public:
  virtual ~MeshMailboxDestination() = default;
  virtual base::Result<DestinationDeliveryOutcome> Deliver(const base::Context& ctx,
                                                           const DestinationDeliveryService* service,
                                                           const DestinationDeliveryRequest& request) const = 0;
};

// The stores all work on one pool and outlive the adapter.
class MeshDMDestinationAdapter final : public MeshMailboxDestination {
 public:
  MeshDMDestinationAdapter(std::shared_ptr<base::pg::Pool> db, const messaging::DMStore* dms,
                           messaging::EventStore* events, const messaging::PushOutbox* pushOutbox)
      : db_(std::move(db)), dms_(dms), events_(events), pushOutbox_(pushOutbox) {}

  base::Result<DestinationDeliveryOutcome> Deliver(const base::Context& ctx, const DestinationDeliveryService* service,
                                                   const DestinationDeliveryRequest& request) const override;

  // "mesh dm destination adapter is not initialized" when a part is missing.
  base::Status Ready() const;

 private:
  friend class MeshDMDestinationCallAdapter;
  std::shared_ptr<base::pg::Pool> db_;
  const messaging::DMStore* dms_;
  messaging::EventStore* events_;
  const messaging::PushOutbox* pushOutbox_;
};

// Made for one delivery; read once Deliver has returned.
class MeshDMDestinationCallAdapter final : public DestinationAdapter {
 public:
  explicit MeshDMDestinationCallAdapter(const MeshDMDestinationAdapter* destination) : destination_(destination) {}

  base::Result<DestinationDurableResult> StoreDurably(const base::Context& ctx, base::pg::Tx& tx,
                                                      const DestinationDeliveryRequest& request) override;

  bool created() const { return created_; }
  const std::optional<messaging::DMEnvelopeConflictDiagnostic>& conflict() const { return conflict_; }

 private:
  const MeshDMDestinationAdapter* destination_;
  bool created_ = false;
  std::optional<messaging::DMEnvelopeConflictDiagnostic> conflict_;
};

// The direct message an envelope stands for: its payload copied unchanged,
// without previews, after the binding checks.
base::Result<messaging::DMPayload> MapMeshDMDestinationPayload(const DestinationDeliveryRequest& request);
// DestinationResultHash of the domain, the target node id and the
// message's envelope hash, zero-separated.
std::string MeshDMDurableResultHash(const DestinationDeliveryRequest& request, const messaging::DMPayload& payload);

}  // namespace qel::mesh::delivery
