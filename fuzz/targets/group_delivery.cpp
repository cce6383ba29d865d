// Group V2 delivery records: the application envelope with the sender's
// device credential, the Home and Inbox durable receipts, the delivery
// batch, the sealed batch opened with the fixture transport key (of the
// Inbox held by fixture key 1), the settlement and the Inbox transport key.
// First byte: the low seven bits pick the record (modulo 7); bit 7 signs it
// again with the fixture key it names. An application envelope is the
// credential on the first line and the envelope on the rest; a Home
// receipt is the receipt on the first line and, on the rest, the envelope
// it must answer (none when that does not decode).

#include "fuzz/fuzz_support.hpp"
#include "fuzz/group_fixture.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"

namespace {

using namespace qel;
using namespace qel::groupv2;

void Application(std::string_view credentialText, std::string_view envelopeText, bool resign) {
  DeviceCredentialRecord credential;
  GroupApplicationEnvelope e;
  if (!fuzz::DecodeStrict(credentialText, credential) || !fuzz::DecodeStrict(envelopeText, e)) return;
  if (resign) {
    fuzz::ResignCredential(credential);
    fuzz::ResignApplication(e, credential.deviceSigningPub);
  }
  const bool early = fuzz::Note("application early", NormalizeAndCheckApplicationEnvelope(fuzz::Now(), {}, e));
  (void)ValidateHistoricalGroupApplicationEnvelope(e, credential, fuzz::Now(), {});
  (void)ValidateApplicationReplaySignature(e, credential);
  if (!fuzz::Note("application", ValidateGroupApplicationEnvelope(fuzz::Now(), {}, {}, e, credential))) return;
  // The full check includes every check the Home runs first.
  QEL_FUZZ_ASSERT(early, e.messageId);
  fuzz::NormalFixedPoint<GroupApplicationPayload>(e, NormalizeGroupApplicationPayload);
  QEL_FUZZ_ASSERT(GroupApplicationEnvelopeHash(e).has_value(), e.messageId);
  fuzz::RoundTrip(e);
}

void HomeReceipt(std::string_view receiptText, std::string_view envelopeText, bool resign) {
  GroupHomeDurableReceipt r;
  if (!fuzz::DecodeStrict(receiptText, r)) return;
  if (resign) fuzz::ResignHomeReceipt(r);
  GroupApplicationEnvelope e;
  const GroupApplicationEnvelope* expected = fuzz::DecodeStrict(envelopeText, e) ? &e : nullptr;
  if (!fuzz::Note("home receipt", ValidateGroupHomeDurableReceipt(r, fuzz::Now(), {}, expected, 0, "", ""))) return;
  fuzz::NormalFixedPoint<GroupHomeDurableReceiptPayload>(r, NormalizeGroupHomeDurableReceiptPayload);
  if (expected != nullptr) QEL_FUZZ_ASSERT(r.messageId == e.messageId && r.groupId == e.groupId, r.messageId);
  fuzz::RoundTrip(r);
}

void InboxReceipt(std::string_view body, bool resign) {
  GroupInboxDurableReceipt r;
  if (!fuzz::DecodeStrict(body, r)) return;
  if (resign) fuzz::ResignInboxReceipt(r);
  if (!fuzz::Note("inbox receipt", ValidateGroupInboxDurableReceipt(r, fuzz::Now(), {}, "", "", "", 0))) return;
  fuzz::NormalFixedPoint<GroupInboxDurableReceiptPayload>(r, NormalizeGroupInboxDurableReceiptPayload);
  QEL_FUZZ_ASSERT(r.recipientCount >= 1 && r.recipientCount <= kMaxInboxReceiptRecipients, r.batchId);
  fuzz::RoundTrip(r);
}

// A valid batch for the fixture Inbox seals to its transport key and opens
// back as the same batch.
void SealRoundTrip(const GroupDeliveryBatch& batch) {
  const auto& key = fuzz::FixtureTransportKey();
  if (batch.targetInboxNodeId != key.record.nodeId ||
      !ValidateGroupInboxTransportKeyForSeal(key.record, fuzz::Now(), {}, batch.expiresAt)) {
    return;
  }
  auto sealed = SealGroupDeliveryBatch(key.record, batch, fuzz::Now(), {}, fuzz::ConstantRandom(0x77));
  if (!fuzz::Note("seal", sealed)) return;
  auto opened = OpenSealedGroupDeliveryBatch(key.privateKey.Bytes(), *sealed, key.record, fuzz::Now(), {},
                                             key.record.nodeId, batch.homeServerPub);
  QEL_FUZZ_ASSERT(opened.has_value() && *opened == batch, opened ? "" : opened.error().Text());
}

void Batch(std::string_view body, bool resign) {
  GroupDeliveryBatch b;
  if (!fuzz::DecodeStrict(body, b)) return;
  if (resign) fuzz::ResignBatch(b);
  if (!fuzz::Note("batch", ValidateGroupDeliveryBatch(b, fuzz::Now(), {}, "", ""))) return;
  fuzz::NormalFixedPoint<GroupDeliveryBatchPayload>(b, NormalizeGroupDeliveryBatchPayload);
  QEL_FUZZ_ASSERT(GroupDeliveryBatchID(b).has_value(), b.messageId);
  fuzz::RoundTrip(b);
  SealRoundTrip(b);
}

void SealedBatch(std::string_view body) {
  SealedGroupDeliveryBatch sealed;
  if (!fuzz::DecodeStrict(body, sealed)) return;
  const auto& key = fuzz::FixtureTransportKey();
  const bool outer = fuzz::Note("sealed outer", ValidateSealedGroupDeliveryBatch(sealed, key.record, fuzz::Now(), {}));
  auto opened = OpenSealedGroupDeliveryBatch(key.privateKey.Bytes(), sealed, key.record, fuzz::Now(), {}, "", "");
  if (!fuzz::Note("open sealed", opened)) return;
  // Nothing opens that the outer check refuses, and the inside is the
  // batch the outside names.
  QEL_FUZZ_ASSERT(outer, sealed.batchId);
  QEL_FUZZ_ASSERT(GroupDeliveryBatchID(*opened).value_or("") == sealed.batchId, sealed.batchId);
  QEL_FUZZ_ASSERT(opened->targetInboxNodeId == key.record.nodeId, opened->targetInboxNodeId);
}

void Settlement(std::string_view body, bool resign) {
  GroupDeliverySettlement s;
  if (!fuzz::DecodeStrict(body, s)) return;
  if (resign) fuzz::ResignSettlement(s);
  for (const auto& t : s.terminalRecipients) (void)GroupDeliveryTerminalStatusFromWire(t.status);
  if (!fuzz::Note("settlement", ValidateGroupDeliverySettlement(s, fuzz::Now(), {}, "", "", ""))) return;
  fuzz::NormalFixedPoint<GroupDeliverySettlementPayload>(s, NormalizeGroupDeliverySettlementPayload);
  QEL_FUZZ_ASSERT(GroupDeliverySettlementHash(s).has_value(), s.batchId);
  // Re-read as stored: judged at its own settledAt, it still holds. (A
  // settledAt of 0 reads as the current time; no stored one has it, as the
  // Home refuses a settlement older than its batch.)
  if (s.settledAt > 0) {
    auto again = ValidateGroupDeliverySettlement(s, mesh::FromUnixMilli(s.settledAt), {}, s.batchId, s.homeNodeId,
                                                 s.inboxNodeId);
    QEL_FUZZ_ASSERT(again.has_value(), again ? "" : again.error().Text());
  }
  fuzz::RoundTrip(s);
}

void TransportKey(std::string_view body, bool resign) {
  GroupInboxTransportKey k;
  if (!fuzz::DecodeStrict(body, k)) return;
  if (resign) fuzz::ResignTransportKey(k);
  (void)ValidateGroupInboxTransportKeyForSeal(k, fuzz::Now(), {}, fuzz::kNowMs);
  if (!fuzz::Note("transport key", ValidateGroupInboxTransportKey(k, fuzz::Now(), {}))) return;
  fuzz::NormalFixedPoint<GroupInboxTransportKeyPayload>(k, NormalizeGroupInboxTransportKeyPayload);
  auto pub = ParseGroupInboxTransportPublicKey(k);
  QEL_FUZZ_ASSERT(pub.has_value(), k.publicKey);
  fuzz::RoundTrip(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool resign = (data[0] & 0x80) != 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  fuzz::Fields f(body);
  switch ((data[0] & 0x7f) % 7) {
    case 0: Application(f.at(0), f.rest(1), resign); break;
    case 1: HomeReceipt(f.at(0), f.rest(1), resign); break;
    case 2: InboxReceipt(body, resign); break;
    case 3: Batch(body, resign); break;
    case 4: SealedBatch(body); break;
    case 5: Settlement(body, resign); break;
    default: TransportKey(body, resign); break;
  }
  return 0;
}
