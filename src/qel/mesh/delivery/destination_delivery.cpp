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

std::string_view destinationDeliveryDispositionToWire(DestinationDeliveryDisposition d) {
  return d == DestinationDeliveryDisposition::kInserted ? "inserted" : "duplicate";
}

std::string DestinationResultHash(std::string_view bytes) {
  base::Sha256Digest d = base::Sha256(bytes);
  return base::HexEncode(std::span<const uint8_t>(d));
}

MeshTime normalizeDeliveryTime(MeshTime t) {
  if (t == MeshTime{}) return t;
  return fromUnixMilli(unixMilli(t));
}

Status validatePersistedDestinationDeliveryRecord(const DestinationDeliveryRecord& record) {
  const DeliveryIdentity& id = record.Identity;
  QEL_CHECK(validateDeliveryIdentity(id.EnvelopeID, id.TargetType, id.TargetNodeID));
  QEL_CHECK(validateDeliveryHash(record.PayloadHash, "destination payloadHash"));
  QEL_CHECK(validateDeliveryHash(record.ResultHash, "destination resultHash"));
  auto expires = normalizeDeliveryTimestamp(record.ExpiresAt);
  if (!expires) return Fail(expires.error().Wrap("invalid destination record expiresAt"));
  const DeliveryReceipt& r = record.Receipt;
  if (r.envelopeId != id.EnvelopeID || r.targetType != id.TargetType || r.targetNodeId != id.TargetNodeID ||
      r.payloadHash != record.PayloadHash || r.resultHash != record.ResultHash || r.expiresAt != unixMilli(*expires)) {
    return Fail(Error("destination delivery receipt does not match its stored record"));
  }
  return validateDeliveryReceiptAuthenticity(r);
}

Status validateDestinationDeliveryRecord(const DestinationDeliveryRecord& record,
                                         const DestinationDeliveryRequest& request) {
  QEL_CHECK(validateDestinationDeliveryRequest(request));
  if (record.Identity != request.Identity) {
    return Fail(Error("destination delivery record identity does not match its request"));
  }
  if (record.PayloadHash != request.PayloadHash) {
    return Fail(Error("destination delivery record payloadHash does not match its request"));
  }
  if (normalizeDeliveryTime(record.ExpiresAt) != normalizeDeliveryTime(request.ExpiresAt)) {
    return Fail(Error("destination delivery record expiresAt does not match its request"));
  }
  return validatePersistedDestinationDeliveryRecord(record);
}

Result<std::shared_ptr<DestinationDeliveryService>> DestinationDeliveryService::Create(
    std::shared_ptr<DestinationDeliveryRepository> repository, unsea::SigningIdentity identity,
    std::shared_ptr<const base::Clock> clock) {
  if (!repository) return Fail(Error("destination delivery repository is required"));
  if (auto st = unsea::ValidateNodeID(identity.NodeID(), identity.ServerPub()); !st) {
    return Fail(st.error().Wrap("invalid destination service identity"));
  }
  std::shared_ptr<DestinationDeliveryService> s(new DestinationDeliveryService());
  s->repository_ = std::move(repository);
  s->identity_ = std::move(identity);
  s->clock_ = clock ? std::move(clock) : base::DefaultClock();
  return s;
}

MeshTime DestinationDeliveryService::now() const { return fromUnixMilli(clock_->NowMillis()); }

Result<DestinationDeliveryOutcome> DestinationDeliveryService::Deliver(const base::Context& ctx,
                                                                       DestinationAdapter* adapter,
                                                                       const DestinationDeliveryRequest& given) const {
  if (!repository_) return Fail(Error("destination delivery service is not initialized"));
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(validateDestinationDeliveryRequest(given));
  DestinationDeliveryRequest request = given;
  request.ExpiresAt = normalizeDeliveryTime(request.ExpiresAt);
  if (!(request.ExpiresAt > now())) return Fail(Error("destination delivery request has expired"));
  if (request.Identity.TargetNodeID != identity_.NodeID()) {
    return Fail(Error("destination delivery target nodeId does not match this relay"));
  }
  if (adapter == nullptr) return Fail(Error("destination durable adapter is required"));

  auto create = [&](const base::Context& c, base::pg::Tx& tx) -> Result<DestinationDeliveryRecord> {
    DestinationDurableResult stored = QEL_TRY(adapter->StoreDurably(c, tx, request));
    QEL_CHECK(validateDeliveryHash(stored.ResultHash, "destination resultHash"));
    // Read inside the transaction: the receipt says when the rows became
    // part of it.
    MeshTime durableAt = QEL_TRY(normalizeDeliveryTimestamp(now()));
    DeliveryReceipt receipt = QEL_TRY(newDeliveryReceipt(identity_, stored.ResultHash, request, durableAt));
    return DestinationDeliveryRecord{request.Identity, request.PayloadHash, stored.ResultHash, request.ExpiresAt,
                                     std::move(receipt)};
  };
  DestinationDeliveryOutcome outcome = QEL_TRY(repository_->deliver(ctx, request, create));

  if (auto st = validateDestinationDeliveryRecord(outcome.Record, request); !st) {
    return Fail(st.error().Wrap("invalid persisted destination delivery"));
  }
  DeliveryReceiptExpectation expect;
  expect.Identity = request.Identity;
  expect.PayloadHash = request.PayloadHash;
  expect.ResponderNodeID = identity_.NodeID();
  expect.ExpiresAt = request.ExpiresAt;
  expect.Now = now();
  if (auto st = ValidateDeliveryReceipt(outcome.Record.Receipt, expect); !st) {
    return Fail(st.error().Wrap("invalid persisted destination receipt"));
  }
  return outcome;
}

}  // namespace qel::mesh::delivery
