#include "qel/groupv2/inbox/inbox_identities.hpp"

#include <algorithm>
#include <utility>

#include "qel/groupv2/field_validators.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Result;

Result<std::string> groupInboxBodyIdentityHash(const groupInboxBodyIdentity& identity) {
  return unsea::DomainHashHex(kGroupInboxBodyIdentityDomain, identity);
}

Result<std::string> groupInboxBodyContentHash(uint64_t groupSeq, uint64_t controlSeq,
                                              const GroupApplicationEnvelope& envelope) {
  groupInboxBodyContent content{controlSeq, groupSeq, envelope};
  return unsea::DomainHashHex(kGroupInboxBodyContentDomain, content);
}

Result<std::string> groupInboxDeliveryIdentityHash(std::string_view bodyID, std::string_view recipientToken,
                                                   std::string_view ownerPub, std::string_view deviceID) {
  groupInboxDeliveryIdentity id{std::string(bodyID), std::string(deviceID), std::string(ownerPub),
                                std::string(recipientToken)};
  return unsea::DomainHashHex(kGroupInboxDeliveryIdentityDomain, id);
}

Result<std::string> groupInboxSequenceIdentityHash(std::string_view groupID, uint64_t groupSeq) {
  groupInboxSequenceIdentity id{std::string(groupID), groupSeq};
  return unsea::DomainHashHex(kGroupInboxSequenceIdentityDomain, id);
}

Result<std::string> groupInboxRecipientIdentityHash(std::string_view bodyID, std::string_view ownerPub) {
  groupInboxRecipientIdentity id{std::string(bodyID), std::string(ownerPub)};
  return unsea::DomainHashHex(kGroupInboxRecipientIdentityDomain, id);
}

Result<PreparedGroupInboxBatch> prepareGroupInboxBatch(const GroupDeliveryBatch& batch) {
  PreparedGroupInboxBatch out;
  out.BatchID = QEL_TRY(GroupDeliveryBatchID(batch), "hash Group Inbox batch identity");
  out.BatchHash = QEL_TRY(unsea::DomainHashHex(kGroupInboxBatchWireDomain, batch), "hash Group Inbox batch content");
  out.BodyIdentity = {batch.groupId, batch.messageId, batch.envelope.senderDeviceId, batch.envelope.senderPub};
  out.BodyID = QEL_TRY(groupInboxBodyIdentityHash(out.BodyIdentity), "hash Group Inbox body identity");
  out.BodyHash = QEL_TRY(groupInboxBodyContentHash(batch.groupSeq, batch.controlSeq, batch.envelope),
                         "hash Group Inbox body content");
  out.EnvelopeHash = QEL_TRY(GroupApplicationEnvelopeHash(batch.envelope), "hash Group Inbox application envelope");
  out.Ciphertext = QEL_TRY(decodeCanonicalBase64URL(batch.envelope.ciphertext, kMaxApplicationCiphertextBytes),
                           "decode Group Inbox ciphertext");
  out.Recipients.reserve(batch.recipients.size());
  for (const GroupDeliveryRecipient& r : batch.recipients) {
    groupInboxRecipientContent content{r.devices, r.ownerPub, r.recipientToken};
    std::sort(content.devices.begin(), content.devices.end(),
              [](const auto& a, const auto& b) { return a.deviceId < b.deviceId; });
    PreparedGroupInboxRecipient p;
    p.RecipientToken = r.recipientToken;
    p.OwnerPub = r.ownerPub;
    p.RouteEpoch = r.routeEpoch;
    p.RouteRecordHash = r.routeRecordHash;
    p.RecipientHash =
        QEL_TRY(unsea::DomainHashHex(kGroupInboxRecipientContentDomain, content), "hash Group Inbox recipient");
    for (const GroupDeliveryRecipientDevice& d : content.devices) {
      PreparedGroupInboxDeliveryRef ref;
      ref.DeviceID = d.deviceId;
      ref.AddedControlSeq = d.addedControlSeq;
      ref.DeliveryID = QEL_TRY(groupInboxDeliveryIdentityHash(out.BodyID, r.recipientToken, r.ownerPub, d.deviceId),
                               "hash Group Inbox delivery identity");
      groupInboxDeliveryRefContent refContent{d.addedControlSeq, ref.DeliveryID};
      ref.RefHash = QEL_TRY(unsea::DomainHashHex(kGroupInboxDeliveryRefContentDomain, refContent),
                            "hash Group Inbox delivery ref");
      p.DeliveryRefs.push_back(std::move(ref));
      ++out.DeviceRefCount;
    }
    out.Recipients.push_back(std::move(p));
  }
  std::sort(out.Recipients.begin(), out.Recipients.end(),
            [](const auto& a, const auto& b) { return a.RecipientToken < b.RecipientToken; });
  out.Batch = batch;
  return out;
}

}  // namespace qel::groupv2
