/*
 * Takes one delivery from request to signed receipt. Deliver normalises the request and gives the
 * repository a callback that stores through the adapter and signs the receipt. Whatever record
 * comes back, created or already stored, is then checked before it is returned. The checks nest:
 * record against request, then record against its own receipt, then the receipt's authenticity.
 * Expiry times are reduced to whole milliseconds before they are compared, so both sides of a
 * comparison have to be normalised.
 */
#include "qel/mesh/delivery/destination_delivery.hpp"

#include <span>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::mesh::delivery {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

std::string_view DestinationDeliveryDispositionToWire(DestinationDeliveryDisposition d) {
  return d == DestinationDeliveryDisposition::kInserted ? "inserted" : "duplicate";
}

std::string DestinationResultHash(std::string_view bytes) {
  base::Sha256Digest d = base::Sha256(bytes);
  return base::HexEncode(std::span<const uint8_t>(d));
}

// The early return keeps the unset time equal to MeshTime{}, which the dm mapping tests for. Other
// times are cut by the trip through integer milliseconds.
MeshTime NormalizeDeliveryTime(MeshTime t) {
  if (t == MeshTime{}) return t;
  return FromUnixMilli(UnixMilli(t));
}

Status ValidatePersistedDestinationDeliveryRecord(const DestinationDeliveryRecord& record) {
  const DeliveryIdentity& id = record.identity;
  QEL_CHECK(ValidateDeliveryIdentity(id.envelopeID, id.targetType, id.targetNodeID));
  QEL_CHECK(ValidateDeliveryHash(record.payloadHash, "destination payloadHash"));
  QEL_CHECK(ValidateDeliveryHash(record.resultHash, "destination resultHash"));
  // The receipt holds its expiry as Unix milliseconds and the record as a MeshTime, so the
  // record's value is normalised here and converted for the comparison below.
  auto expires = NormalizeDeliveryTimestamp(record.expiresAt);
  if (!expires) return Fail(expires.error().Wrap("invalid destination record expiresAt"));
  const DeliveryReceipt& r = record.receipt;
  // The record repeats these six values of its receipt. The authenticity check that follows is
  // given only the receipt, so without this comparison a changed record field would go unnoticed.
  if (r.envelopeId != id.envelopeID || r.targetType != id.targetType || r.targetNodeId != id.targetNodeID ||
      r.payloadHash != record.payloadHash || r.resultHash != record.resultHash || r.expiresAt != UnixMilli(*expires)) {
    return Fail(Error("destination delivery receipt does not match its stored record"));
  }
  return ValidateDeliveryReceiptAuthenticity(r);
}

Status ValidateDestinationDeliveryRecord(const DestinationDeliveryRecord& record,
                                         const DestinationDeliveryRequest& request) {
  QEL_CHECK(ValidateDestinationDeliveryRequest(request));
  if (record.identity != request.identity) {
    return Fail(Error("destination delivery record identity does not match its request"));
  }
  if (record.payloadHash != request.payloadHash) {
    return Fail(Error("destination delivery record payloadHash does not match its request"));
  }
  // Either side may still carry a finer time than milliseconds: expiries at 5.4 ms and 5.9 ms
  // count as equal.
  if (NormalizeDeliveryTime(record.expiresAt) != NormalizeDeliveryTime(request.expiresAt)) {
    return Fail(Error("destination delivery record expiresAt does not match its request"));
  }
  return ValidatePersistedDestinationDeliveryRecord(record);
}

Result<std::shared_ptr<DestinationDeliveryService>> DestinationDeliveryService::Create(
    std::shared_ptr<DestinationDeliveryRepository> repository, unsea::SigningIdentity identity,
    std::shared_ptr<const base::Clock> clock) {
  if (!repository) return Fail(Error("destination delivery repository is required"));
  if (auto st = unsea::ValidateNodeID(identity.NodeID(), identity.ServerPub()); !st) {
    return Fail(st.error().Wrap("invalid destination service identity"));
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<DestinationDeliveryService> s(new DestinationDeliveryService());
  s->repository_ = std::move(repository);
  s->identity_ = std::move(identity);
  s->clock_ = clock ? std::move(clock) : base::DefaultClock();
  return s;
}

MeshTime DestinationDeliveryService::Now() const { return FromUnixMilli(clock_->NowMillis()); }

Result<DestinationDeliveryOutcome> DestinationDeliveryService::Deliver(const base::Context& ctx,
                                                                       DestinationAdapter* adapter,
                                                                       const DestinationDeliveryRequest& given) const {
  if (!repository_) return Fail(Error("destination delivery service is not initialized"));
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(ValidateDestinationDeliveryRequest(given));
  // Works on a copy so that the adapter, the receipt, the record and the later checks all see the
  // same normalised expiry.
  DestinationDeliveryRequest request = given;
  request.expiresAt = NormalizeDeliveryTime(request.expiresAt);
  // The expiry instant itself is already too late: at 5000 ms a request expiring at 5000 is
  // refused and one expiring at 5001 passes.
  if (!(request.expiresAt > Now())) return Fail(Error("destination delivery request has expired"));
  if (request.identity.targetNodeID != identity_.NodeID()) {
    return Fail(Error("destination delivery target nodeId does not match this relay"));
  }
  if (adapter == nullptr) return Fail(Error("destination durable adapter is required"));

  // Captures the request and the adapter by reference, so the repository must run it before
  // deliver returns and must not keep it.
  auto create = [&](const base::Context& c, base::pg::Tx& tx) -> Result<DestinationDeliveryRecord> {
    DestinationDurableResult stored = QEL_TRY(adapter->StoreDurably(c, tx, request));
    QEL_CHECK(ValidateDeliveryHash(stored.resultHash, "destination resultHash"));
    // Read inside the transaction: the receipt says when the rows became
    // part of it.
    MeshTime durableAt = QEL_TRY(NormalizeDeliveryTimestamp(Now()));
    // The receipt includes the result hash, so it can be made only after the adapter has stored
    // the rows.
    DeliveryReceipt receipt = QEL_TRY(NewDeliveryReceipt(identity_, stored.resultHash, request, durableAt));
    return DestinationDeliveryRecord{request.identity, request.payloadHash, stored.resultHash, request.expiresAt,
                                     std::move(receipt)};
  };
  DestinationDeliveryOutcome outcome = QEL_TRY(repository_->deliver(ctx, request, create));

  // For a duplicate the callback did not run, so this is where the stored record is first compared
  // with the present request.
  if (auto st = ValidateDestinationDeliveryRecord(outcome.record, request); !st) {
    return Fail(st.error().Wrap("invalid persisted destination delivery"));
  }
  // The expected values come from the request and this relay's identity, not from the record under
  // test. The clock is read again, so the receipt is judged at the time after the transaction.
  DeliveryReceiptExpectation expect;
  expect.identity = request.identity;
  expect.payloadHash = request.payloadHash;
  expect.responderNodeID = identity_.NodeID();
  expect.expiresAt = request.expiresAt;
  expect.now = Now();
  if (auto st = ValidateDeliveryReceipt(outcome.record.receipt, expect); !st) {
    return Fail(st.error().Wrap("invalid persisted destination receipt"));
  }
  return outcome;
}

}  // namespace qel::mesh::delivery
