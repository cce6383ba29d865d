// The destination relay's side of a mailbox delivery: an envelope a peer
// forwarded to this relay (fixture key 1) as a direct message or a friend
// control, through validation, the delivery request, the mapping of its
// payload to what the mailbox stores, and the receipt the relay signs; and
// the owner's acknowledgement of friend controls.
//
// First byte: bit 0 signs the envelope again (see ResignEnvelope); bit 1
// reads the rest as an acknowledgement body of the fixture key 0 owner
// instead of an envelope.

#include <tuple>

#include "fuzz/fuzz_support.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/delivery/destination_delivery.hpp"
#include "qel/mesh/delivery/dm_destination.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"
#include "qel/mesh/delivery_receipt.hpp"

namespace {

using namespace qel;
using namespace qel::mesh::delivery;

// The acknowledgement route's body.
struct AckRequest {
  std::vector<meshFriendControlACKTarget> items;
};
QEL_JSON(AckRequest, items)

void Acknowledge(std::string_view body) {
  AckRequest request;
  if (!base::DecodeJSONRequest(body, request)) return;
  auto sorted = NormalizeMeshFriendControlACKTargets(fuzz::FixturePublicKey(), request.items);
  if (!fuzz::Note("normalize ack", sorted)) return;
  // Distinct identities in ascending lock order, each one of the request's.
  QEL_FUZZ_ASSERT(!sorted->empty() && sorted->size() <= request.items.size(), "ack size");
  for (size_t i = 1; i < sorted->size(); ++i) {
    const auto& a = (*sorted)[i - 1];
    const auto& b = (*sorted)[i];
    QEL_FUZZ_ASSERT(a.kind + '\0' + a.fromPub + '\0' + a.messageId < b.kind + '\0' + b.fromPub + '\0' + b.messageId,
                    b.messageId);
  }
}

// What the delivery service does around the adapter once it has stored
// the rows: the record and receipt, checked as every repeat checks them.
void Receipt(const mesh::DestinationDeliveryRequest& request, const std::string& resultHash) {
  const auto& relay = fuzz::FixtureKey(1).identity;
  QEL_FUZZ_ASSERT(mesh::ValidateDeliveryHash(resultHash, "result hash").has_value(), resultHash);
  auto signed_ = mesh::NewDeliveryReceipt(relay, resultHash, request, fuzz::Now());
  QEL_FUZZ_ASSERT(signed_.has_value(), signed_ ? "" : signed_.error().Text());
  DestinationDeliveryRecord record{request.identity, request.payloadHash, resultHash,
                                   NormalizeDeliveryTime(request.expiresAt), *signed_};
  auto own = ValidateDestinationDeliveryRecord(record, request);
  QEL_FUZZ_ASSERT(own.has_value(), own ? "" : own.error().Text());
  auto persisted = ValidatePersistedDestinationDeliveryRecord(record);
  QEL_FUZZ_ASSERT(persisted.has_value(), persisted ? "" : persisted.error().Text());
  mesh::DeliveryReceiptExpectation expect;
  expect.identity = request.identity;
  expect.payloadHash = request.payloadHash;
  expect.responderNodeID = relay.NodeID();
  expect.expiresAt = record.expiresAt;
  expect.now = fuzz::Now();
  auto checked = mesh::ValidateDeliveryReceipt(record.receipt, expect);
  QEL_FUZZ_ASSERT(checked.has_value(), checked ? "" : checked.error().Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  if (selector & 2) {
    Acknowledge(body);
    return 0;
  }

  auto envelope = mesh::DecodeMeshEnvelope(body);
  if (!fuzz::Note("decode envelope", envelope)) return 0;
  if (selector & 1) fuzz::ResignEnvelope(*envelope);
  if (!fuzz::Note("validate envelope", mesh::ValidateMeshEnvelope(fuzz::Now(), {}, {}, 16, *envelope))) return 0;
  const std::string target = fuzz::FixtureKey(1).identity.NodeID();
  auto request = mesh::NewDestinationDeliveryRequest(*envelope, kMailboxTargetType, target);
  if (!fuzz::Note("destination request", request)) return 0;
  if (!fuzz::Note("service checks", mesh::ValidateDestinationDeliveryRequest(*request))) return 0;
  // The service refuses what has expired before any adapter runs.
  if (!(NormalizeDeliveryTime(request->expiresAt) > fuzz::Now())) return 0;

  if (envelope->kind == "dm") {
    auto payload = MapMeshDMDestinationPayload(*request);
    if (!fuzz::Note("map dm", payload)) return 0;
    QEL_FUZZ_ASSERT(payload->MessageId == envelope->messageId && payload->Ciphertext == envelope->payload.ciphertext,
                    envelope->envelopeId);
    Receipt(*request, MeshDMDurableResultHash(*request, *payload));
    return 0;
  }
  if (!IsMeshFriendControlKind(envelope->kind)) return 0;
  auto mapped = MapMeshFriendControlDestination(*request);
  if (!fuzz::Note("map friend control", mapped)) return 0;
  QEL_FUZZ_ASSERT(mapped->key.ownerPub == envelope->toPub && mapped->key.fromPub == envelope->fromPub,
                  envelope->envelopeId);
  // The stored content reads back as it came in: the owner lists it and
  // every later delivery compares against it.
  auto stored = mesh::DecodeMeshEnvelopeContent(mapped->contentJSON);
  QEL_FUZZ_ASSERT(stored.has_value(), stored ? "" : stored.error().Text());
  QEL_FUZZ_ASSERT(*stored == mapped->content, mapped->contentJSON);
  QEL_FUZZ_ASSERT(mapped->contentHash == DestinationResultHash(mapped->contentJSON), mapped->contentHash);
  Receipt(*request,
          MeshFriendControlResultHash(mapped->key, *request, request->identity.envelopeID, mapped->contentHash));
  return 0;
}
