/*
 * Builds signed test data in a chain: an identity signs an advertisement or an envelope, the
 * envelope is encoded into a leased row, and a receipt is signed over the same envelope. All times
 * are offsets from one fixed instant, so a test's clock should stand near it. The scripted
 * resolver and forwarder take the place of lookup and network, and record what they were asked.
 * Helpers unwrap results with value(), so they are meant for input that is known to be valid.
 */
#pragma once

// Test fixtures of the outbox tests: relays with their keys and signed
// advertisements, valid signed envelopes bound for one of them, the outbox
// row that carries such an envelope, the receipt its target would sign,
// and scripted resolvers and envelope forwarders.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/delivery_receipt.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/outbox/advertisement_resolver.hpp"
#include "qel/mesh/outbox/direct_deliverer.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::outbox::testing {

// Unix time in milliseconds. Advertisements run from one minute before it to 24 hours after,
// envelopes by default from one second before to one hour after.
inline constexpr int64_t kT0 = 1'700'000'000'000;
inline const MeshTime kT0Time = FromUnixMilli(kT0);

// Keys are random on each call, so tests should take node ids from the identity and not write them
// out.
inline unsea::SigningIdentity NewIdentity() {
  auto pair = unsea::GenerateRandomPair().value();
  return unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
}

struct TestRelay {
  unsea::SigningIdentity id;
  RelayAdvertisement ad;
};

struct RelayCaps {
  bool meshRouting = true;
  bool meshForwarding = true;
  std::vector<std::string> protocols{std::string(kMeshProtocolV1)};
};

inline TestRelay NewRelay(std::string url = "https://relay.example", RelayCaps caps = {}) {
  TestRelay r{NewIdentity(), {}};
  RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {RelayEndpoint{std::move(url), "https", 1}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = caps.meshRouting;
  // Forwarding is on only together with routing: asking for forwarding with meshRouting false
  // yields both off.
  p.capabilities.meshForwarding = caps.meshForwarding && caps.meshRouting;
  p.capabilities.protocols = caps.protocols;
  p.seq = 3;
  p.issuedAt = kT0 - 60'000;
  p.expiresAt = kT0 + 24 * 3'600'000;
  // Signs the payload as it stands here, so fields have to be set before this call.
  r.ad = NewRelayAdvertisement(r.id, p).value();
  return r;
}

struct EnvelopeFields {
  int64_t createdAt = kT0 - 1000;
  int64_t expiresAt = kT0 + 3'600'000;
  uint64_t routeEpoch = 7;
  int64_t hopLimit = 4;
  std::vector<std::string> visited;
  std::string messageId = "msg-1";
};

// A valid sealed envelope from a fresh sender to `toPub`, bound for `target`.
inline MeshEnvelope MakeEnvelope(const unsea::SigningIdentity& sender, const std::string& toPub,
                                 const std::string& target, const EnvelopeFields& f = {}) {
  MeshEnvelope e;
  e.version = 1;
  e.kind = "dm";
  e.fromPub = sender.ServerPub();
  e.toPub = toPub;
  e.createdAt = f.createdAt;
  e.expiresAt = f.expiresAt;
  e.messageId = f.messageId;
  // Filled by position, so the order must match the payload's fields. The contents are filler: 48
  // and 12 bytes, which become 64 and 16 characters once encoded.
  e.payload = {base::Base64URLEncode(std::string(48, 'c')),
               base::Base64URLEncode(std::string(12, 'i')),
               NewIdentity().ServerPub(),
               f.createdAt,
               f.messageId,
               "",
               "p256-sha256-ciphertext-v1"};
  // The order matters from here on: the payload signature is filled in first, then the id is
  // hashed from the envelope, and only then does the sender sign.
  e.payload.signature = sender.Sign(kMeshCiphertextDomain, MeshCiphertextSignatureDocumentOf(e)).value();
  e.envelopeId = MeshEnvelopeContentRecordHash(e).value();
  e.senderSignature = sender.Sign(kMeshEnvelopeDomain, MeshEnvelopeSigningProjectionOf(e)).value();
  // Set after the hash and signatures, which were therefore made with an empty transit. The fourth
  // value is the hops left: a limit of 4 with one visited relay gives 3.
  e.transit = {target, f.routeEpoch, f.hopLimit, f.hopLimit - static_cast<int64_t>(f.visited.size()), f.visited};
  return e;
}

// The leased outbox row that carries the envelope to its transit target.
inline OutboxEntry RowFor(const MeshEnvelope& e, std::string targetType = "mailbox") {
  OutboxEntry row;
  row.envelopeID = e.envelopeId;
  row.payloadHash = e.envelopeId;
  row.payload = base::EncodeJSON(e).value();
  // Hash and size are taken from the encoded bytes, so a test that changes payload must redo both.
  row.wireHash = OutboxPayloadHash(row.payload);
  row.payloadBytes = static_cast<int64_t>(row.payload.size());
  row.targetType = std::move(targetType);
  row.targetNodeID = e.transit.targetNodeId;
  // State, attempt count, owner and generation together make the row look freshly claimed for its
  // first attempt.
  row.state = OutboxState::kLeased;
  row.attemptCount = 1;
  row.leaseOwner = "w";
  row.leaseGeneration = 1;
  row.createdAt = kT0Time;
  row.expiresAt = FromUnixMilli(e.expiresAt);
  return row;
}

// The receipt `signer` gives for the envelope stored at itself.
inline std::string ReceiptBytes(const unsea::SigningIdentity& signer, const MeshEnvelope& e,
                                const std::string& targetType = "mailbox") {
  DeliveryReceipt r;
  r.version = 1;
  r.schema = std::string(kDeliveryReceiptSchema);
  r.status = std::string(kDeliveryReceiptStatusDurable);
  r.envelopeId = e.envelopeId;
  // Uses the record hash of the envelope, a different function from the one that gave envelopeId,
  // which the row uses as its payloadHash.
  r.payloadHash = MeshEnvelopeRecordHash(e).value();
  r.targetType = targetType;
  // The signer is both target and responder. For a receipt from the wrong relay, pass another
  // identity.
  r.targetNodeId = signer.NodeID();
  r.durableAt = kT0;
  r.expiresAt = e.expiresAt;
  r.resultHash = std::string(64, 'e');
  r.responderNodeId = signer.NodeID();
  r.responderServerPub = signer.ServerPub();
  // Signed last and over the payload part alone, so the signature does not cover itself.
  r.signature = signer.Sign(kDeliveryReceiptDomain, static_cast<const DeliveryReceiptPayload&>(r)).value();
  return base::EncodeJSON(r).value();
}

// Answers from a table by node id, or with a fixed error.
class ScriptedResolver final : public AdvertisementResolver {
 public:
  std::map<std::string, RelayAdvertisement> ads;
  std::optional<base::Error> err;
  std::vector<AdvertisementResolutionRequest> requests;

  base::Result<std::optional<RelayAdvertisement>> ResolveAdvertisement(
      const base::Context&, const AdvertisementResolutionRequest& request) override {
    std::lock_guard lock(mu_);
    // Recorded before the outcome is chosen, so failed lookups are counted too.
    requests.push_back(request);
    // A set error wins over the table.
    if (err) return base::Fail(*err);
    auto it = ads.find(request.targetNodeID);
    // An unknown id is a successful lookup that found nothing, not an error.
    if (it == ads.end()) return std::optional<RelayAdvertisement>{};
    return std::optional<RelayAdvertisement>{it->second};
  }

 private:
  std::mutex mu_;
};

// Runs a per-test function for each post and records the targets.
class ScriptedForwarder final : public EnvelopeForwarder {
 public:
  using Fn = std::function<transport::ForwardOutcome(const transport::ForwardTarget&, std::string_view)>;
  // Must be set before the first Forward; calling an empty std::function throws.
  Fn fn;
  std::vector<std::string> posted;  // node ids, in order

  transport::ForwardOutcome Forward(const base::Context&, const transport::ForwardTarget& target,
                                    std::string_view payload) override {
    {
      // The lock covers the record only. fn runs outside it, so attempts may overlap and fn must
      // guard its own state.
      std::lock_guard lock(mu_);
      posted.push_back(target.advertisement.nodeId);
    }
    return fn(target, payload);
  }

 private:
  std::mutex mu_;
};

inline transport::ForwardOutcome Durable(const RelayAdvertisement& ad, std::string receipt, int status = 201) {
  transport::ForwardResult r;
  r.classification = transport::ForwardClassification::kDurable;
  r.httpStatus = status;
  r.receipt = std::move(receipt);
  r.advertisement = ad;
  return {r, std::nullopt};
}

inline transport::ForwardOutcome Failed(transport::ForwardClassification c, std::string code, int status = 0,
                                        const RelayAdvertisement& ad = {}) {
  transport::ForwardError e = transport::ForwardFailure(c, std::move(code), "scripted");
  // Set before the two conversions, so both the result and the error carry it. Status 0 stands for
  // no answer.
  e.httpStatus = status;
  return {transport::ForwardFailureResult(e, ad), e.ToError()};
}

// Gives tests one string to compare: empty for success, "rate_limited" for a passing failure,
// "outbox_envelope_invalid!" with the mark for a permanent one, and "uncoded: " plus the text for
// the rest.
inline std::string CodeOf(const base::Status& st) {
  if (st) return "";
  const auto* coded = st.error().As<transport::OutboxDeliveryError>();
  return coded ? coded->code + (coded->permanent ? "!" : "") : "uncoded: " + st.error().Text();
}

}  // namespace qel::mesh::outbox::testing
