// How far a client's envelope has come, from the sending relay's own
// tables: its outbox rows for remote mailbox relays and its route job, and
// the receipts this relay holds when it is itself a mailbox relay of the
// recipient. Targets are counted, not rows, and a target delivered once
// stays delivered.

#include <map>

#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"

namespace qel::mesh::outbox {

using base::Context;
using base::Fail;
using base::Result;

namespace {

// For a mesh envelope the payload hash is the envelope id at both ends, so
// matching both on the one parameter selects exactly that envelope's rows.
constexpr std::string_view kMailboxDeliveryStatusSQL = R"(
SELECT target_type, target_node_id, status FROM mesh_ingress_outbox
 WHERE envelope_id = $1 AND payload_hash = $1 AND target_type IN ('mailbox', 'mailbox_route')
UNION ALL
SELECT target_type, target_node_id, 'delivered' FROM mesh_delivery_receipts
 WHERE envelope_id = $1 AND payload_hash = $1 AND target_type = 'mailbox')";

}  // namespace

Result<MailboxDeliveryStatus> SQLOutboxRepository::MailboxDeliveryStatus(const Context& ctx,
                                                                         std::string_view envelopeID) {
  QEL_CHECK(dht::ValidateDHTKey(envelopeID));
  base::pg::Rows rows = QEL_TRY(db_->Query(ctx, kMailboxDeliveryStatusSQL, {std::string(envelopeID)}));

  ::qel::mesh::outbox::MailboxDeliveryStatus status;
  std::map<std::string, std::string, std::less<>> targets;
  for (int i = 0; i < rows.Size(); ++i) {
    const base::pg::Row r = rows[i];
    const std::string_view type = r.Text(0);
    const std::string_view state = r.Text(2);
    status.found = true;
    if (type == kOutboxTargetMailboxRoute) {
      status.routePending = state == "pending" || state == "leased";
      continue;
    }
    auto [it, inserted] = targets.try_emplace(std::string(r.Text(1)), state);
    if (!inserted && it->second != "delivered") it->second = state;
  }
  for (const auto& [node, state] : targets) {
    if (state == "delivered") {
      ++status.durableTargets;
    } else if (state == "pending" || state == "leased") {
      ++status.queuedTargets;
    } else {
      ++status.failedTargets;
    }
  }
  return status;
}

}  // namespace qel::mesh::outbox
