#pragma once

// Test helpers of Home delivery records (included by tests only): fixed
// device and Inbox keys beside the control plane's fixed keys, a random
// source that repeats one byte, and builders of signed credentials,
// application envelopes, batches, delivery routes, transport keys, and the
// Inbox's durable receipts and settlements of a stored batch.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/control/control_testing.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/delivery_settlement.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/inbox_durable_receipt.hpp"
#include "qel/groupv2/home/inbox_transport_key.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2::hometest {

using namespace controltest;
using mesh::dht::dhttest::kDay;

// Fills every request with one byte: deterministic keys and nonces.
class ConstantRandom final : public base::RandomSource {
 public:
  explicit ConstantRandom(uint8_t byte) : byte_(byte) {}
  base::Status Fill(std::span<uint8_t> out) const override {
    std::fill(out.begin(), out.end(), byte_);
    return base::Ok();
  }

 private:
  uint8_t byte_;
};

// The P-256 key whose private scalar is 32 bytes of `b`.
inline SigningIdentity IdentityOfByte(uint8_t b) {
  auto pair = unsea::GenerateRandomPair(ConstantRandom(b)).value();
  return SigningIdentity::Create(pair.pub, pair.priv).value();
}
// The owner's device signing key, and the Inbox relay.
inline SigningIdentity FixedDevice() { return IdentityOfByte(0x44); }
inline SigningIdentity FixedInbox() { return IdentityOfByte(0x55); }

// 16 bytes of `b` as a 22-character token.
inline std::string Token(uint8_t b) {
  std::vector<uint8_t> raw(16, b);
  return base::Base64URLEncode(std::span<const uint8_t>(raw));
}

inline DeviceCredentialRecord Credential(const SigningIdentity& owner, const SigningIdentity& device,
                                         std::string deviceID = "phone", int64_t issuedAt = kNow - kHour,
                                         int64_t expiresAt = kNow + 30 * kDay) {
  DeviceCredentialRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.deviceId = std::move(deviceID);
  r.credentialEpoch = 1;
  r.deviceSigningPub = device.ServerPub();
  r.mlsCredentialHash = base::Sha256Hex("mls-credential");
  r.issuedAt = issuedAt;
  r.expiresAt = expiresAt;
  r.signature = owner.Sign(kDeviceCredentialDomain, static_cast<const DeviceCredentialPayload&>(r)).value();
  return r;
}

// A payload that cannot be signed (no canonical JSON) gets no signature.
inline void SignApplication(GroupApplicationEnvelope& e, const SigningIdentity& device) {
  auto signature = device.Sign(kGroupApplicationEnvelopeDomain, static_cast<const GroupApplicationPayload&>(e));
  e.senderSignature = signature ? *signature : "";
}

// A signed envelope of `owner`'s device "phone" carrying `mls`.
inline GroupApplicationEnvelope Application(const SigningIdentity& owner, const SigningIdentity& device,
                                            std::string_view mls = "mls-application-message",
                                            int64_t createdAt = kNow - kMinute, int64_t expiresAt = kNow + kDay) {
  GroupApplicationEnvelope e;
  e.version = 2;
  e.groupId = std::string(kFixedGroupID);
  e.messageId = "m-1";
  e.senderPub = owner.ServerPub();
  e.senderDeviceId = "phone";
  e.mlsEpoch = 3;
  e.stateHeadHash = base::Sha256Hex("state-head");
  e.contentType = "application/mls";
  e.ciphertext = base::Base64URLEncode(base::AsBytes(mls));
  e.ciphertextHash = base::Sha256Hex(mls);
  e.createdAt = createdAt;
  e.expiresAt = expiresAt;
  SignApplication(e, device);
  return e;
}

// A payload for `inboxNodeID` with one recipient (`recipient`, token 0x01,
// devices "laptop" and "tablet") carrying `envelope`.
inline GroupDeliveryBatchPayload BatchPayload(const GroupApplicationEnvelope& envelope,
                                              const DeviceCredentialRecord& credential, std::string inboxNodeID,
                                              const SigningIdentity& recipient) {
  GroupDeliveryBatchPayload p;
  p.groupId = envelope.groupId;
  p.groupSeq = 7;
  p.controlSeq = 4;
  p.messageId = envelope.messageId;
  p.targetInboxNodeId = std::move(inboxNodeID);
  GroupDeliveryRecipient r;
  r.recipientToken = Token(0x01);
  r.ownerPub = recipient.ServerPub();
  r.routeEpoch = 2;
  r.routeRecordHash = base::Sha256Hex("route");
  r.devices = {{"laptop", 1}, {"tablet", 4}};
  p.recipients = {r};
  p.senderCredential = credential;
  p.envelope = envelope;
  p.expiresAt = envelope.expiresAt;
  return p;
}

// A group delivery route of `user` at `epoch` naming `inboxes`, issued a
// minute before kNow for 40 days.
inline mesh::dht::GroupDeliveryRouteRecord SignedDeliveryRoute(const SigningIdentity& user, uint64_t epoch,
                                                               std::vector<mesh::dht::UserRelayMailbox> inboxes) {
  mesh::dht::GroupDeliveryRouteRecord r;
  r.version = 1;
  r.ownerPub = user.ServerPub();
  r.routeEpoch = epoch;
  r.inboxes = std::move(inboxes);
  r.issuedAt = kNow - kMinute;
  r.expiresAt = kNow + 40 * kDay;
  r.signature =
      user.Sign(mesh::dht::kGroupDeliveryRouteDomain, static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(r))
          .value();
  return r;
}

// The Inbox's durable receipt of a batch of the Home `homeNodeID`.
inline GroupInboxDurableReceipt DurableReceiptOf(const SigningIdentity& inbox, std::string homeNodeID,
                                                 const StoredHomeDeliveryBatch& b, int64_t durableAt) {
  GroupInboxDurableReceiptPayload p;
  p.batchId = b.batchID;
  p.homeNodeId = std::move(homeNodeID);
  p.recipientCount = b.recipientCount;
  p.durableAt = durableAt;
  p.expiresAt = b.batch.expiresAt;
  return NewGroupInboxDurableReceipt(inbox, p).value();
}

// The Inbox's settlement `seq` of a batch of the Home `homeNodeID`.
inline GroupDeliverySettlement SettlementOf(const SigningIdentity& inbox, std::string homeNodeID,
                                            const StoredHomeDeliveryBatch& b, uint64_t seq,
                                            std::vector<GroupDeliveryTerminalRecipient> recipients, int64_t settledAt) {
  GroupDeliverySettlementPayload p;
  p.batchId = b.batchID;
  p.homeNodeId = std::move(homeNodeID);
  p.settlementSeq = seq;
  p.terminalRecipients = std::move(recipients);
  p.settledAt = settledAt;
  p.expiresAt = b.batch.expiresAt + kHomeFeedbackWindowMs;
  return NewGroupDeliverySettlement(inbox, p).value();
}

// A transport key of `inbox` minted at `issuedAt` with the default
// windows (accepted 24 h, openable 30 days and 5 minutes beyond); its
// X25519 key is drawn from ConstantRandom(keyByte).
inline GroupInboxTransportKeyPair TransportKey(const SigningIdentity& inbox, int64_t issuedAt = kNow - kHour,
                                               uint8_t keyByte = 0x66, uint64_t seq = 1) {
  const int64_t acceptUntil = issuedAt + 24 * kHour;
  return NewGroupInboxTransportKey(inbox, Token(keyByte), seq, At(issuedAt), At(acceptUntil),
                                   At(acceptUntil + 30 * kDay + 5 * kMinute), ConstantRandom(keyByte))
      .value();
}

}  // namespace qel::groupv2::hometest
