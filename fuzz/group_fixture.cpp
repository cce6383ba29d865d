#include "fuzz/group_fixture.hpp"

#include <algorithm>

#include "qel/base/base64.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::fuzz {

using namespace groupv2;

namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 24 * kHourMs;

// The normal form of a payload when it has one, else the payload as is.
template <class P>
P NormalOr(const P& payload, base::Status (*normalize)(P*)) {
  P copy = payload;
  return normalize(&copy) ? copy : payload;
}

}  // namespace

base::Status ConstantRandom::Fill(std::span<uint8_t> out) const {
  std::fill(out.begin(), out.end(), byte_);
  return base::Ok();
}

const GroupInboxTransportKeyPair& FixtureTransportKey() {
  static const GroupInboxTransportKeyPair key = [] {
    const int64_t issued = kNowMs - kHourMs;
    const int64_t acceptUntil = issued + kDayMs;
    std::string keyID = base::Base64URLEncode(std::string(16, '\x66'));
    auto pair = NewGroupInboxTransportKey(FixtureKey(1).identity, keyID, 1, mesh::FromUnixMilli(issued),
                                          mesh::FromUnixMilli(acceptUntil),
                                          mesh::FromUnixMilli(acceptUntil + 30 * kDayMs), ConstantRandom(0x66));
    if (!pair) Violation("fixture transport key", pair.error().Text());
    return *pair;
  }();
  return key;
}

void ResignDescriptor(GroupDescriptor& d) {
  const FixtureKeys* key = FixtureKeyOf(d.ownerPub);
  if (key == nullptr) return;
  auto sig =
      key->identity.Sign(kGroupDescriptorDomain, NormalOr<GroupDescriptorPayload>(d, NormalizeGroupDescriptorPayload));
  if (!sig) return;
  for (auto& s : d.signatures) {
    if (s.signerPub == d.ownerPub) {
      s.signature = *sig;
      return;
    }
  }
  d.signatures.push_back({d.ownerPub, *sig});
}

void ResignControl(GroupControlRecord& r) {
  ResignAs(r.signature, r.actorPub, kGroupControlRecordDomain,
           NormalOr<GroupControlPayload>(r, NormalizeGroupControlPayload));
}

void ResignLeave(GroupLeaveRequest& r) {
  ResignAs(r.signature, r.userPub, kGroupLeaveRequestDomain, static_cast<const GroupLeavePayload&>(r));
}

void ResignCredential(DeviceCredentialRecord& r) {
  ResignAs(r.signature, r.ownerPub, kDeviceCredentialDomain,
           NormalOr<DeviceCredentialPayload>(r, NormalizeDeviceCredential));
}

void ResignRevocation(DeviceCredentialRevocationRecord& r) {
  ResignAs(r.signature, r.ownerPub, kDeviceCredentialRevocationDomain,
           NormalOr<DeviceCredentialRevocationPayload>(r, NormalizeDeviceCredentialRevocationPayload));
}

void ResignKeyPackage(GroupKeyPackageRecord& r) {
  ResignAs(r.signature, r.ownerPub, kGroupKeyPackageDomain,
           NormalOr<GroupKeyPackagePayload>(r, NormalizeGroupKeyPackage));
}

void ResignApplication(GroupApplicationEnvelope& e, std::string_view deviceSigningPub) {
  ResignAs(e.senderSignature, deviceSigningPub, kGroupApplicationEnvelopeDomain,
           NormalOr<GroupApplicationPayload>(e, NormalizeGroupApplicationPayload));
}

void ResignHomeReceipt(GroupHomeDurableReceipt& r) {
  ResignAs(r.signature, r.homeServerPub, kGroupHomeDurableReceiptDomain,
           NormalOr<GroupHomeDurableReceiptPayload>(r, NormalizeGroupHomeDurableReceiptPayload));
}

void ResignInboxReceipt(GroupInboxDurableReceipt& r) {
  ResignAs(r.signature, r.inboxServerPub, kGroupInboxDurableReceiptDomain,
           NormalOr<GroupInboxDurableReceiptPayload>(r, NormalizeGroupInboxDurableReceiptPayload));
}

void ResignSettlement(GroupDeliverySettlement& s) {
  ResignAs(s.signature, s.inboxServerPub, kGroupDeliverySettlementDomain,
           NormalOr<GroupDeliverySettlementPayload>(s, NormalizeGroupDeliverySettlementPayload));
}

void ResignBatch(GroupDeliveryBatch& b) {
  ResignCredential(b.senderCredential);
  ResignApplication(b.envelope, b.senderCredential.deviceSigningPub);
  ResignAs(b.homeSignature, b.homeServerPub, kGroupDeliveryBatchDomain,
           NormalOr<GroupDeliveryBatchPayload>(b, NormalizeGroupDeliveryBatchPayload));
}

void ResignTransportKey(GroupInboxTransportKey& k) {
  ResignAs(k.signature, k.serverPub, kGroupInboxTransportKeyDomain,
           NormalOr<GroupInboxTransportKeyPayload>(k, NormalizeGroupInboxTransportKeyPayload));
}

void ResignSettlementReceipt(GroupSettlementReceipt& r) {
  ResignAs(r.signature, r.homeServerPub, kGroupSettlementReceiptDomain,
           static_cast<const GroupSettlementReceiptPayload&>(r));
}

void ResignTransit(GroupTransitEnvelope& e) {
  auto& p = e.payload;
  if (p.settlement) ResignSettlement(*p.settlement);
  if (p.homeSubmission) {
    // The sender's device key is not in the submission: a fixture key is
    // tried as it.
    ResignApplication(p.homeSubmission->envelope, FixtureKey(1).pub);
  }
  const groupTransitSigningProjection projection = GroupTransitProjection(e);
  if (auto id = unsea::DomainHashHex(kGroupTransitEnvelopeDomain, projection)) e.envelopeId = *id;
  ResignAs(e.originSignature, e.originServerPub, kGroupTransitEnvelopeDomain, projection);
}

void ResignClientOperation(ClientOperation& op) {
  ResignAs(op.signature, op.payload.ownerPub, kClientOperationDomain, op.payload);
}

void ResignOperationResult(ClientOperationResult& r, std::string_view targetServerPub) {
  ResignAs(r.signature, targetServerPub, kClientOperationResultDomain, r.payload);
}

}  // namespace qel::fuzz
