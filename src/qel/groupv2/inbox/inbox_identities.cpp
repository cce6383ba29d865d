/*
 * Turns a delivery batch into the ids and content hashes that the Inbox rows need. Each small
 * function copies its arguments into a record and hashes it under a domain of its own, so equal
 * fields in two kinds of record do not share a hash. PrepareGroupInboxBatch drives most of them:
 * the body id comes first, the delivery ids are built on it, and each ref hash is built on a
 * delivery id. The first failing step ends the preparation with its error.
 */
#include "qel/groupv2/inbox/inbox_identities.hpp"

#include <algorithm>
#include <utility>

#include "qel/groupv2/field_validators.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Result;

Result<std::string> GroupInboxBodyIdentityHash(const groupInboxBodyIdentity& identity) {
  return unsea::DomainHashHex(kGroupInboxBodyIdentityDomain, identity);
}

Result<std::string> GroupInboxBodyContentHash(uint64_t groupSeq, uint64_t controlSeq,
                                              const GroupApplicationEnvelope& envelope) {
  // Filled by position in the record's field order, which is the reverse of the parameters. Both
  // numbers are uint64_t, so a swap would compile and silently change the hash: groupSeq 7 and
  // controlSeq 4 must give {4, 7, envelope}.
  groupInboxBodyContent content{controlSeq, groupSeq, envelope};
  return unsea::DomainHashHex(kGroupInboxBodyContentDomain, content);
}

Result<std::string> GroupInboxDeliveryIdentityHash(std::string_view bodyID, std::string_view recipientToken,
                                                   std::string_view ownerPub, std::string_view deviceID) {
  // The record's order is body, device, owner, token, while the parameters run body, token, owner,
  // device. All four are strings, so the compiler catches no mix-up.
  groupInboxDeliveryIdentity id{std::string(bodyID), std::string(deviceID), std::string(ownerPub),
                                std::string(recipientToken)};
  return unsea::DomainHashHex(kGroupInboxDeliveryIdentityDomain, id);
}

Result<std::string> GroupInboxSequenceIdentityHash(std::string_view groupID, uint64_t groupSeq) {
  groupInboxSequenceIdentity id{std::string(groupID), groupSeq};
  return unsea::DomainHashHex(kGroupInboxSequenceIdentityDomain, id);
}

Result<std::string> GroupInboxRecipientIdentityHash(std::string_view bodyID, std::string_view ownerPub) {
  groupInboxRecipientIdentity id{std::string(bodyID), std::string(ownerPub)};
  return unsea::DomainHashHex(kGroupInboxRecipientIdentityDomain, id);
}

// The body identity holds no Home, so two Homes carrying one message get the same bodyID; adding
// homeNodeID separates their keys.
Result<std::string> GroupInboxHomeBodyKey(std::string_view bodyID, std::string_view homeNodeID) {
  groupInboxHomeBody key{std::string(bodyID), std::string(homeNodeID)};
  return unsea::DomainHashHex(kGroupInboxHomeBodyDomain, key);
}

Result<std::string> GroupInboxHomeDeliveryKey(std::string_view deliveryID, std::string_view homeNodeID) {
  groupInboxHomeDelivery key{std::string(deliveryID), std::string(homeNodeID)};
  return unsea::DomainHashHex(kGroupInboxHomeDeliveryDomain, key);
}

Result<PreparedGroupInboxBatch> PrepareGroupInboxBatch(const GroupDeliveryBatch& batch) {
  PreparedGroupInboxBatch out;
  out.batchID = QEL_TRY(GroupDeliveryBatchID(batch), "hash Group Inbox batch identity");
  out.batchHash = QEL_TRY(unsea::DomainHashHex(kGroupInboxBatchWireDomain, batch), "hash Group Inbox batch content");
  out.bodyIdentity = {batch.groupId, batch.messageId, batch.envelope.senderDeviceId, batch.envelope.senderPub};
  // Has to be set before the recipient loop, which hashes out.bodyID into every delivery id.
  out.bodyID = QEL_TRY(GroupInboxBodyIdentityHash(out.bodyIdentity), "hash Group Inbox body identity");
  out.bodyHash = QEL_TRY(GroupInboxBodyContentHash(batch.groupSeq, batch.controlSeq, batch.envelope),
                         "hash Group Inbox body content");
  out.envelopeHash = QEL_TRY(GroupApplicationEnvelopeHash(batch.envelope), "hash Group Inbox application envelope");
  out.ciphertext = QEL_TRY(DecodeCanonicalBase64URL(batch.envelope.ciphertext, kMaxApplicationCiphertextBytes),
                           "decode Group Inbox ciphertext");
  out.recipients.reserve(batch.recipients.size());
  for (const GroupDeliveryRecipient& r : batch.recipients) {
    // A copy, because the sort must not reorder the caller's const batch. The route epoch and
    // route record hash are left out, so a changed route alone keeps recipientHash.
    groupInboxRecipientContent content{r.devices, r.ownerPub, r.recipientToken};
    std::sort(content.devices.begin(), content.devices.end(),
              [](const auto& a, const auto& b) { return a.deviceId < b.deviceId; });
    PreparedGroupInboxRecipient p;
    p.recipientToken = r.recipientToken;
    p.ownerPub = r.ownerPub;
    p.routeEpoch = r.routeEpoch;
    p.routeRecordHash = r.routeRecordHash;
    p.recipientHash =
        QEL_TRY(unsea::DomainHashHex(kGroupInboxRecipientContentDomain, content), "hash Group Inbox recipient");
    // Walks the sorted copy, not r.devices, which is what puts deliveryRefs in deviceId order. The
    // order is that of text: "d10" comes before "d2".
    for (const GroupDeliveryRecipientDevice& d : content.devices) {
      PreparedGroupInboxDeliveryRef ref;
      ref.deviceID = d.deviceId;
      ref.addedControlSeq = d.addedControlSeq;
      ref.deliveryID = QEL_TRY(GroupInboxDeliveryIdentityHash(out.bodyID, r.recipientToken, r.ownerPub, d.deviceId),
                               "hash Group Inbox delivery identity");
      groupInboxDeliveryRefContent refContent{d.addedControlSeq, ref.deliveryID};
      ref.refHash = QEL_TRY(unsea::DomainHashHex(kGroupInboxDeliveryRefContentDomain, refContent),
                            "hash Group Inbox delivery ref");
      p.deliveryRefs.push_back(std::move(ref));
      ++out.deviceRefCount;
    }
    out.recipients.push_back(std::move(p));
  }
  std::sort(out.recipients.begin(), out.recipients.end(),
            [](const auto& a, const auto& b) { return a.recipientToken < b.recipientToken; });
  // Kept in the order it arrived in, the order batchID and batchHash were computed over.
  out.batch = batch;
  return out;
}

}  // namespace qel::groupv2
