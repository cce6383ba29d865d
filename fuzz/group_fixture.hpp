#pragma once

// Fixtures of the Group V2 fuzz targets and their seeds: one group id, a
// transport key of the Inbox held by fixture key 1, and re-signing of every
// signed Group record by the fixture key that the record names as its
// signer (see fuzz::ResignAs). Records are signed over their normal form
// when they have one, so a mutant that normalises differently still gets
// past the signature to the check that refuses it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/control/control_record.hpp"
#include "qel/groupv2/control/group_descriptor.hpp"
#include "qel/groupv2/control/leave_request.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/delivery_settlement.hpp"
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/groupv2/home/home_durable_receipt.hpp"
#include "qel/groupv2/home/inbox_durable_receipt.hpp"
#include "qel/groupv2/home/inbox_transport_key.hpp"
#include "qel/groupv2/home/settlement_receipt.hpp"
#include "qel/groupv2/membership/client_operation.hpp"
#include "qel/groupv2/membership/device_credential_revocation.hpp"
#include "qel/groupv2/membership/key_package.hpp"

namespace qel::fuzz {

// The 32 bytes 0x00..0x1f as base64url: the group of every seed.
inline constexpr std::string_view kGroupID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Fills every request with one byte: a repeatable key.
class ConstantRandom final : public base::RandomSource {
 public:
  explicit ConstantRandom(uint8_t byte) : byte_(byte) {}
  base::Status Fill(std::span<uint8_t> out) const override;

 private:
  uint8_t byte_;
};

// The transport key of the Inbox of fixture key 1, live at Now(), with its
// private half.
const groupv2::GroupInboxTransportKeyPair& FixtureTransportKey();

// An accepted record reads back as itself from its own JSON.
template <class T>
void RoundTrip(const T& record) {
  auto json = base::EncodeJSON(record);
  QEL_FUZZ_ASSERT(json.has_value(), "encode");
  T again;
  QEL_FUZZ_ASSERT(DecodeStrict(*json, again) && again == record, *json);
}

// An accepted record is in normal form: normalising it changes nothing.
template <class P>
void NormalFixedPoint(const P& payload, base::Status (*normalize)(P*)) {
  P copy = payload;
  QEL_FUZZ_ASSERT(normalize(&copy) && copy == payload, "normal form");
}

void ResignDescriptor(groupv2::GroupDescriptor& d);
void ResignControl(groupv2::GroupControlRecord& r);
void ResignLeave(groupv2::GroupLeaveRequest& r);
void ResignCredential(groupv2::DeviceCredentialRecord& r);
void ResignRevocation(groupv2::DeviceCredentialRevocationRecord& r);
void ResignKeyPackage(groupv2::GroupKeyPackageRecord& r);
// By the device key of the credential the envelope is checked against.
void ResignApplication(groupv2::GroupApplicationEnvelope& e, std::string_view deviceSigningPub);
void ResignHomeReceipt(groupv2::GroupHomeDurableReceipt& r);
void ResignInboxReceipt(groupv2::GroupInboxDurableReceipt& r);
void ResignSettlement(groupv2::GroupDeliverySettlement& s);
// The sender's credential and envelope first, then the Home's signature.
void ResignBatch(groupv2::GroupDeliveryBatch& b);
void ResignTransportKey(groupv2::GroupInboxTransportKey& k);
void ResignSettlementReceipt(groupv2::GroupSettlementReceipt& r);
// The signed records of the payload first, then the envelope id (whoever
// the origin is) and the origin's signature.
void ResignTransit(groupv2::GroupTransitEnvelope& e);
void ResignClientOperation(groupv2::ClientOperation& op);
void ResignOperationResult(groupv2::ClientOperationResult& r, std::string_view targetServerPub);

}  // namespace qel::fuzz
