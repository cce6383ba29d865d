// Signed delivery receipts that destination relays return. A receipt that
// decodes is stored in its encoded form, so that form must decode to the
// same receipt. It is then checked against the expectation its own members
// describe, which reaches every rule of the expectation check; bit 0 of the
// first byte signs it again with the fixture key when it names that key.

#include "qel/mesh/delivery_receipt.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  if (size == 0) return 0;
  uint8_t selector = data[0];
  auto receipt = mesh::DecodeDeliveryReceipt(fuzz::AsText(data + 1, size - 1));
  if (!fuzz::Note("decode receipt", receipt)) return 0;

  auto encoded = mesh::EncodeDeliveryReceipt(*receipt);
  QEL_FUZZ_ASSERT(encoded.has_value(), encoded.error().Text());
  auto again = mesh::DecodeDeliveryReceipt(*encoded);
  QEL_FUZZ_ASSERT(again.has_value(), *encoded);
  QEL_FUZZ_ASSERT(*again == *receipt, *encoded);

  if ((selector & 1) && receipt->responderServerPub == fuzz::FixturePublicKey()) {
    const mesh::DeliveryReceiptPayload& payload = *receipt;
    if (auto sig = fuzz::FixtureIdentity().Sign(mesh::kDeliveryReceiptDomain, payload)) receipt->signature = *sig;
  }
  mesh::DeliveryReceiptExpectation expect;
  expect.identity = {receipt->envelopeId, receipt->targetType, receipt->targetNodeId};
  expect.payloadHash = receipt->payloadHash;
  expect.responderNodeID = receipt->targetNodeId;
  expect.expiresAt = mesh::FromUnixMilli(receipt->expiresAt);
  expect.now = fuzz::Now();
  fuzz::Note("validate receipt", mesh::ValidateDeliveryReceipt(*receipt, expect));
  return 0;
}
