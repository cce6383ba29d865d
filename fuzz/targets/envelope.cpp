// Mesh envelopes as clients submit them (content) and as relays forward
// them (content and transit). First byte: bit 0 picks content only; bit 1
// recomputes the envelope id and, when fromPub is the fixture key, signs
// the envelope and its ciphertext again, so mutated records reach the
// checks behind the signatures; bits 2-7 are the hop limit.

#include "qel/mesh/envelope.hpp"
#include "fuzz/fuzz_support.hpp"
#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/mesh/delivery_receipt.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/outbox/transit_guard.hpp"

namespace {

using namespace qel;

// What a relay does next with a valid envelope: admit it as transit from a
// peer, bind its delivery at the destination, and queue it in the outbox.
void ingress(const mesh::MeshEnvelope& e, std::string_view body) {
  const std::string& target = e.transit.targetNodeId;
  mesh::outbox::MeshTransitAdmissionRequest transit;
  transit.peerNodeID = fuzz::FixtureKey(1).identity.NodeID();
  transit.targetNodeID = target;
  transit.payloadType = e.kind;
  transit.envelopeID = e.envelopeId;
  transit.wireHash = base::Sha256Hex(body);
  transit.payloadBytes = static_cast<int64_t>(body.size());
  transit.expiresAt = mesh::FromUnixMilli(e.expiresAt);
  fuzz::Note("admit transit", mesh::outbox::ValidateMeshTransitAdmissionRequest(fuzz::Now(), transit));

  fuzz::Note("destination request", mesh::NewDestinationDeliveryRequest(e, "mailbox", target));

  auto scope = mesh::outbox::NewOutboxQuotaScope(e.fromPub, e.toPub, "203.0.113.7");
  if (!fuzz::Note("quota scope", scope)) return;
  mesh::outbox::OutboxEnqueueRequest request;
  request.envelopeID = e.envelopeId;
  request.payloadHash = mesh::outbox::OutboxPayloadHash(body);
  request.targetType = "mailbox";
  request.targetNodeID = target;
  request.quotaScope = *scope;
  request.payload = std::string(body);
  request.expiresAt = mesh::FromUnixMilli(e.expiresAt);
  mesh::outbox::OutboxRuntimeOptions options;
  options.now = std::make_shared<base::FakeClock>(fuzz::kNowMs);
  fuzz::Note("outbox entry", mesh::outbox::PrepareOutboxEntry(request, mesh::outbox::NormalizeOutboxOptions(options)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  int64_t hopLimit = selector >> 2;
  std::chrono::nanoseconds skew{0}, retention{0};

  if (selector & 1) {
    auto content = mesh::DecodeMeshEnvelopeContent(body);
    if (!content) return 0;
    if (selector & 2) fuzz::ResignEnvelope(*content);
    fuzz::Note("validate content", mesh::ValidateMeshEnvelopeContent(fuzz::Now(), skew, retention, hopLimit, *content));
    return 0;
  }

  auto envelope = mesh::DecodeMeshEnvelope(body);
  if (!fuzz::Note("decode envelope", envelope)) return 0;
  if (selector & 2) fuzz::ResignEnvelope(*envelope);
  (void)mesh::MeshEnvelopeRecordHash(*envelope);
  if (!fuzz::Note("validate envelope", mesh::ValidateMeshEnvelope(fuzz::Now(), skew, retention, hopLimit, *envelope))) {
    return 0;
  }
  ingress(*envelope, body);
  // A valid envelope moves one hop on, or says why it cannot.
  auto next = mesh::AdvanceMeshEnvelopeTransit(*envelope, fuzz::FixtureIdentity().NodeID());
  if (next) {
    QEL_FUZZ_ASSERT(next->transit.remainingHops == envelope->transit.remainingHops - 1, envelope->envelopeId);
    (void)mesh::ValidateMeshEnvelope(fuzz::Now(), skew, retention, hopLimit, *next);
  }
  return 0;
}
