// Group V2 transit envelopes as a relay on the way or the target receives
// them: validation, the hop advance, and the target's final receipt for
// the envelope's kind (the receipts of a Home submission, an Inbox
// delivery and a settlement, a client operation result, a transport key),
// checked against the envelope as its origin checks it. The envelope is on
// the first line and the receipt on the rest.
//
// First byte: the low four bits are the relay's hop maximum (outside 1-8
// it counts as 8); bit 7 signs the envelope (and the records in its
// payload) again with the fixture key it names and recomputes its id;
// bit 6 signs the receipt again the same way.

#include "qel/groupv2/ingress/group_transit.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/group_fixture.hpp"
#include "qel/base/json/json.hpp"

namespace {

using namespace qel;
using namespace qel::groupv2;

template <class T>
std::string ResignedJSON(std::string_view text, void (*resign)(T&)) {
  T record;
  if (!fuzz::DecodeStrict(text, record)) return std::string(text);
  resign(record);
  return base::EncodeJSON(record).value_or(std::string(text));
}

// The receipt signed again by the fixture key it names.
std::string ResignReceipt(std::string_view text, const GroupTransitEnvelope& e) {
  auto kind = GroupTransitKindFromWire(e.kind);
  if (!kind) return std::string(text);
  switch (*kind) {
    case GroupTransitKind::kInboxDelivery:
      return ResignedJSON<GroupInboxDurableReceipt>(text, fuzz::ResignInboxReceipt);
    case GroupTransitKind::kHomeSubmission: return ResignedJSON<GroupHomeDurableReceipt>(text, fuzz::ResignHomeReceipt);
    case GroupTransitKind::kDeliverySettlement:
      return ResignedJSON<GroupSettlementReceipt>(text, fuzz::ResignSettlementReceipt);
    case GroupTransitKind::kInboxTransportKey:
      return ResignedJSON<GroupInboxTransportKey>(text, fuzz::ResignTransportKey);
    case GroupTransitKind::kClientOperation: {
      ClientOperationResult r;
      if (!fuzz::DecodeStrict(text, r)) return std::string(text);
      fuzz::ResignOperationResult(r, e.targetServerPub);
      return base::EncodeJSON(r).value_or(std::string(text));
    }
  }
  return std::string(text);
}

// A valid envelope moves one hop on through a relay it has not visited,
// and stays valid with its signed part untouched.
void Advance(const GroupTransitEnvelope& e, int64_t maxHops) {
  const std::string node = fuzz::FixtureIdentity().NodeID();
  auto next = AdvanceGroupTransitEnvelope(node, e);
  const bool visited = std::find(e.transit.visited.begin(), e.transit.visited.end(), node) != e.transit.visited.end();
  QEL_FUZZ_ASSERT(next.has_value() == (e.transit.remainingHops > 0 && !visited), e.envelopeId);
  if (!next) return;
  QEL_FUZZ_ASSERT(GroupTransitProjection(*next) == GroupTransitProjection(e) && next->envelopeId == e.envelopeId &&
                      next->transit.remainingHops == e.transit.remainingHops - 1,
                  e.envelopeId);
  auto again = ValidateGroupTransitEnvelope(*next, fuzz::Now(), {}, {}, maxHops);
  QEL_FUZZ_ASSERT(again.has_value(), again ? "" : again.error().Text());
}

// The Home's settlement receipt for a valid settlement envelope addressed
// to a fixture key passes the origin's check.
void SettlementReceipt(const GroupTransitEnvelope& e) {
  if (e.kind != GroupTransitKindToWire(GroupTransitKind::kDeliverySettlement) || !e.payload.settlement) return;
  const fuzz::FixtureKeys* home = fuzz::FixtureKeyOf(e.targetServerPub);
  if (home == nullptr || home->identity.NodeID() != e.targetNodeId) return;
  const auto& s = *e.payload.settlement;
  HomeSettlementApplyResult result{s.batchId, s.inboxNodeId, s.settlementSeq, HomeSettlementDisposition::kApplied,
                                   false,     fuzz::kNowMs};
  auto receipt = NewGroupSettlementReceipt(home->identity, fuzz::Now(), e, result);
  if (!fuzz::Note("settlement receipt", receipt)) return;
  auto json = base::EncodeJSON(*receipt);
  QEL_FUZZ_ASSERT(json && ValidateGroupTransitFinalReceipt(*json, fuzz::Now(), {}, e), e.envelopeId);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const int64_t maxHops = selector & 0x0f;
  fuzz::Fields f(fuzz::AsText(data + 1, size - 1));
  GroupTransitEnvelope e;
  if (!fuzz::DecodeStrict(f.at(0), e)) return 0;
  if (selector & 0x80) fuzz::ResignTransit(e);
  (void)GroupTransitKindFromWire(e.kind);
  if (!fuzz::Note("transit", ValidateGroupTransitEnvelope(e, fuzz::Now(), {}, {}, maxHops))) return 0;
  groupTransitSigningProjection normal = GroupTransitProjection(e);
  QEL_FUZZ_ASSERT(NormalizeGroupTransitProjection(&normal) && normal == GroupTransitProjection(e), e.envelopeId);
  QEL_FUZZ_ASSERT(GroupTransitKindFromWire(e.kind).has_value(), e.kind);
  Advance(e, maxHops);
  SettlementReceipt(e);

  std::string receipt = (selector & 0x40) ? ResignReceipt(f.rest(1), e) : std::string(f.rest(1));
  fuzz::Note("final receipt", ValidateGroupTransitFinalReceipt(receipt, fuzz::Now(), {}, e));
  return 0;
}
