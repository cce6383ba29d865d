/*
 * Pins the hashes of one fixed batch to known values, then changes one aspect of that batch at a
 * time and checks which hashes move and which stay. FixedBatch supplies the input, Prepare runs it
 * through PrepareGroupInboxBatch, and DeliveryIDs flattens the result so that two preparations can
 * be compared whatever their order. The last tests cover a very large batch, a ciphertext that
 * does not decode, and the availability events, whose delivery ids must agree with the prepared
 * ones.
 */
#include "qel/groupv2/inbox/inbox_identities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "qel/base/crypto/crypto.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"

namespace qel::groupv2 {
namespace {

const std::string kGroup = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kSender = std::string(43, 'S') + "." + std::string(43, 's');
const std::string kHome = std::string(43, 'H') + "." + std::string(43, 'h');
const std::string kOwner1 = std::string(43, 'O') + "." + std::string(43, 'o');
const std::string kOwner2 = std::string(43, 'P') + "." + std::string(43, 'p');
// The two tokens differ first at their second character, and 'Q' sorts before 'g', so recipient 1
// leads after preparation.
const std::string kToken1 = "AQEBAQEBAQEBAQEBAQEBAQ";
const std::string kToken2 = "AgICAgICAgICAgICAgICAg";

// A batch in canonical form with fixed texts in place of signatures: the
// identities hash what they are given and check no signature.
GroupDeliveryBatch FixedBatch() {
  GroupDeliveryBatch b;
  GroupApplicationEnvelope& e = b.envelope;
  e.version = 2;
  e.groupId = kGroup;
  e.messageId = "m-1";
  e.senderPub = kSender;
  e.senderDeviceId = "phone";
  e.mlsEpoch = 3;
  // 32 rounds of two characters give 64, the length of a SHA-256 in hex. The other repeated pairs
  // below are built the same way.
  for (int i = 0; i < 32; ++i) e.stateHeadHash += "ab";
  e.contentType = "application/mls";
  // The unpadded base64url text of "hello", so that the hash on the next line is that of the
  // decoded bytes.
  e.ciphertext = "aGVsbG8";
  e.ciphertextHash = base::Sha256Hex("hello");
  e.createdAt = 1700000000000;
  e.expiresAt = 1700086400000;
  e.senderSignature = "sig-s";
  // Only owner 1 gets a preview; the availability test relies on owner 2 having none.
  e.encryptedPreviews[kOwner1] = {1, std::string(22, 'c'), std::string(16, 'i'), "x"};
  DeviceCredentialRecord& c = b.senderCredential;
  c.version = 1;
  c.ownerPub = kSender;
  c.deviceId = "phone";
  c.credentialEpoch = 1;
  c.deviceSigningPub = kHome;
  for (int i = 0; i < 32; ++i) c.mlsCredentialHash += "cd";
  c.issuedAt = 1699990000000;
  c.expiresAt = 1702000000000;
  c.signature = "sig-c";
  b.version = 1;
  b.groupId = kGroup;
  b.groupSeq = 7;
  b.controlSeq = 4;
  b.messageId = "m-1";
  for (int i = 0; i < 32; ++i) b.homeNodeId += "11", b.targetInboxNodeId += "22";
  b.homeServerPub = kHome;
  // "tablet" stands before "laptop" on purpose, so that the preparation has devices to sort.
  GroupDeliveryRecipient r1{kToken1, kOwner1, 2, "", {{"tablet", 4}, {"laptop", 1}}};
  GroupDeliveryRecipient r2{kToken2, kOwner2, 1, "", {{"phone", 0}}};
  for (int i = 0; i < 32; ++i) r1.routeRecordHash += "33", r2.routeRecordHash += "44";
  // Recipient 2 comes first, against token order. Tests that edit b.recipients by index therefore
  // find recipient 1 at index 1, while in the prepared result it is at index 0.
  b.recipients = {r2, r1};
  b.expiresAt = 1700086400000;
  b.homeSignature = "home-sig";
  return b;
}

// A failed preparation is reported but does not stop the test: the caller goes on with an empty
// result, so check sizes before indexing into it.
PreparedGroupInboxBatch Prepare(const GroupDeliveryBatch& b) {
  auto p = PrepareGroupInboxBatch(b);
  EXPECT_TRUE(p) << p.error().Text();
  return p.value_or(PreparedGroupInboxBatch{});
}

// Delivery id by "<token>/<device>".
std::map<std::string, std::string> DeliveryIDs(const PreparedGroupInboxBatch& p) {
  // A map sorts its keys, so two results compare equal when they hold the same deliveries, in
  // whatever order they were listed.
  std::map<std::string, std::string> out;
  for (const auto& r : p.recipients) {
    for (const auto& d : r.deliveryRefs) out[r.recipientToken + "/" + d.deviceID] = d.deliveryID;
  }
  return out;
}

// Every domain against values computed outside this code base from the
// canonical JSON of the same records.
TEST(InboxIdentitiesTest, GoldenValuesOfEveryDomain) {
  // These values also pin the domain strings and the JSON field names. If one of them moves, rows
  // stored under the old ids no longer match what a repeat of the same batch derives.
  const PreparedGroupInboxBatch p = Prepare(FixedBatch());
  EXPECT_EQ(p.batchID, "0566ccb41ee9e74baf0288ffb6f399b8deae214e0d6f46ed78819ca6ae3142cd");
  EXPECT_EQ(p.batchHash, "72f0159832abc999f5cd4aead2cf07c8a6eff774d8922f4a6dce2b88bc8a7e7b");
  EXPECT_EQ(p.bodyID, "c394ec278372d1c38757a40a06bc7ad6dd10d49385cffc6d71b4f9f257a4349b");
  EXPECT_EQ(p.bodyHash, "81789f6a03891231c03cbcd53f029972fec9a67e34753fc05b459924be4e7fa6");
  EXPECT_EQ(p.envelopeHash, "e360cbeb87ba8243683c330b02dcaad900958a73a5c9616abb6aaedb13f8df73");
  EXPECT_EQ(std::string(p.ciphertext.begin(), p.ciphertext.end()), "hello");
  // Two devices of recipient 1 and one of recipient 2.
  EXPECT_EQ(p.deviceRefCount, 3);
  ASSERT_EQ(p.recipients.size(), 2u);
  // Sorted by token; devices by id.
  const PreparedGroupInboxRecipient& r1 = p.recipients[0];
  const PreparedGroupInboxRecipient& r2 = p.recipients[1];
  EXPECT_EQ(r1.recipientToken, kToken1);
  EXPECT_EQ(r1.routeEpoch, 2u);
  EXPECT_EQ(r1.recipientHash, "646d8fac6faa7ae74d29447a47522f029131311dbe25da26f989af69e3ef291d");
  ASSERT_EQ(r1.deliveryRefs.size(), 2u);
  EXPECT_EQ(r1.deliveryRefs[0].deviceID, "laptop");
  EXPECT_EQ(r1.deliveryRefs[0].deliveryID, "636c9137ddd96ee191e00adfccd9af5cd01f23330547285698a7977eb1ce3d0a");
  EXPECT_EQ(r1.deliveryRefs[0].refHash, "e431c547fb4f66f8b9bf6440746a375f9de85fa5d68582687c3723811c60997f");
  EXPECT_EQ(r1.deliveryRefs[1].deviceID, "tablet");
  EXPECT_EQ(r1.deliveryRefs[1].deliveryID, "0e9ae61bfc80031cc7552764b488b005645a1a940b5adbe43eccd3718bff3628");
  EXPECT_EQ(r1.deliveryRefs[1].refHash, "b6daa8a5f9a8f14dc3ac4f44994d3ab2b3dfa888985f77970853a1606a76a498");
  EXPECT_EQ(r2.recipientHash, "0045616bc3e2e4c17001f6309bbaaf09dfe5f01f2133aeca65681604c57f7874");
  ASSERT_EQ(r2.deliveryRefs.size(), 1u);
  EXPECT_EQ(r2.deliveryRefs[0].deliveryID, "159f7b145bef8c62e96baf208ec1da6322d48867053ecdcbd284b8f78ad6ef9e");
  EXPECT_EQ(r2.deliveryRefs[0].refHash, "37ff0284ec23936d882e1e2ea18c04df727e2a26784ca67c50f96f2dc16fe835");
  // PrepareGroupInboxBatch does not compute the sequence and recipient identities, so they are
  // called directly.
  EXPECT_EQ(GroupInboxSequenceIdentityHash(kGroup, 7).value(),
            "8f1362d7996f51687b8d1bf92045448b719a88236f5d149bcb0f79cce66264a2");
  EXPECT_EQ(GroupInboxRecipientIdentityHash(p.bodyID, kOwner1).value(),
            "929b829a1757bec82865d36db04f5eb952c16cf61ed918f2939f89443942cde5");
}

TEST(InboxIdentitiesTest, ReorderedRecipientsAndDevicesChangeOnlyTheBatchHashes) {
  const GroupDeliveryBatch a = FixedBatch();
  GroupDeliveryBatch b = a;
  std::reverse(b.recipients.begin(), b.recipients.end());
  // With the recipients reversed as well, b lists recipient 1 with laptop, tablet and then
  // recipient 2, the full reverse of a.
  for (auto& r : b.recipients) std::reverse(r.devices.begin(), r.devices.end());
  const PreparedGroupInboxBatch pa = Prepare(a), pb = Prepare(b);
  // Both batch hashes cover the recipients in the order given, so a reordered batch counts as
  // another batch, while its body and deliveries remain the same.
  EXPECT_NE(pa.batchID, pb.batchID);
  EXPECT_NE(pa.batchHash, pb.batchHash);
  EXPECT_EQ(pa.bodyID, pb.bodyID);
  EXPECT_EQ(pa.bodyHash, pb.bodyHash);
  EXPECT_EQ(DeliveryIDs(pa), DeliveryIDs(pb));
  ASSERT_EQ(pa.recipients.size(), pb.recipients.size());
  for (size_t i = 0; i < pa.recipients.size(); ++i) {
    // Comparing index by index works because both results are sorted by token.
    EXPECT_EQ(pa.recipients[i].recipientToken, pb.recipients[i].recipientToken);
    EXPECT_EQ(pa.recipients[i].recipientHash, pb.recipients[i].recipientHash);
  }
  // The caller's batch keeps its own order.
  EXPECT_EQ(b.recipients[0].devices[0].deviceId, "laptop");
}

TEST(InboxIdentitiesTest, ResignedBatchDiffersOnlyInItsWireHash) {
  GroupDeliveryBatch b = FixedBatch();
  b.homeSignature = "another-home-sig";
  const PreparedGroupInboxBatch pa = Prepare(FixedBatch()), pb = Prepare(b);
  // The batch id does not depend on the Home's signature, but the wire hash covers the whole
  // batch. A batch signed anew thus arrives under a known id with a different hash.
  EXPECT_EQ(pa.batchID, pb.batchID);
  EXPECT_NE(pa.batchHash, pb.batchHash);
  EXPECT_EQ(pa.bodyID, pb.bodyID);
  EXPECT_EQ(pa.bodyHash, pb.bodyHash);
  EXPECT_EQ(pa.envelopeHash, pb.envelopeHash);
  EXPECT_EQ(DeliveryIDs(pa), DeliveryIDs(pb));
}

TEST(InboxIdentitiesTest, OtherRecipientSubsetAndPreviewsKeepTheBodyAndCommonDeliveries) {
  GroupDeliveryBatch b = FixedBatch();
  // The batch lists recipient 2 first, so erasing the first element removes that one.
  b.recipients.erase(b.recipients.begin());  // only recipient 1 left
  b.envelope.encryptedPreviews.clear();
  b.envelope.encryptedPreviews[kOwner2] = {1, std::string(22, 'd'), std::string(16, 'j'), "y"};
  const PreparedGroupInboxBatch pa = Prepare(FixedBatch()), pb = Prepare(b);
  EXPECT_EQ(pa.bodyID, pb.bodyID);
  // The previews are part of the envelope, which both the body content and the envelope hash
  // cover. The body id is made of group, message, sender device and sender key alone, so it stays.
  EXPECT_NE(pa.bodyHash, pb.bodyHash);
  EXPECT_NE(pa.envelopeHash, pb.envelopeHash);
  // A delivery id depends on body, token, owner and device, and not on who else is in the batch.
  EXPECT_EQ(DeliveryIDs(pa).at(kToken1 + "/laptop"), DeliveryIDs(pb).at(kToken1 + "/laptop"));
  EXPECT_EQ(pb.deviceRefCount, 2);
}

TEST(InboxIdentitiesTest, MovedControlSeqKeepsTheDeliveryIDButChangesItsContent) {
  GroupDeliveryBatch b = FixedBatch();
  // Index 1, 1 is recipient 1's laptop in the batch as built, and its value goes from 1 to 2.
  // After sorting, the same device is found at recipients[0].deliveryRefs[0].
  b.recipients[1].devices[1].addedControlSeq = 2;  // laptop
  const PreparedGroupInboxBatch pa = Prepare(FixedBatch()), pb = Prepare(b);
  EXPECT_EQ(pa.recipients[0].deliveryRefs[0].deliveryID, pb.recipients[0].deliveryRefs[0].deliveryID);
  EXPECT_NE(pa.recipients[0].deliveryRefs[0].refHash, pb.recipients[0].deliveryRefs[0].refHash);
  // The recipient hash covers its devices with their addedControlSeq, so it moves too; recipient 2
  // was not touched and keeps its hash.
  EXPECT_NE(pa.recipients[0].recipientHash, pb.recipients[0].recipientHash);
  EXPECT_EQ(pa.recipients[1].recipientHash, pb.recipients[1].recipientHash);
}

TEST(InboxIdentitiesTest, LargestBatchAndUndecodableCiphertext) {
  GroupDeliveryBatch b = FixedBatch();
  b.recipients.clear();
  for (int i = 0; i < 100; ++i) {
    GroupDeliveryRecipient r;
    // Sixteen bytes of value i make a distinct token for each of the 100 recipients.
    std::vector<uint8_t> raw(16, static_cast<uint8_t>(i));
    r.recipientToken = base::Base64URLEncode(std::span<const uint8_t>(raw));
    // The digit brings the first part to 43 characters, as in the fixed owners. Only ten owners
    // result, each shared by ten recipients, so the tokens are what tells the recipients apart.
    r.ownerPub = std::string(42, 'O') + std::to_string(i % 10) + "." + std::string(43, 'o');
    r.routeEpoch = 1;
    r.routeRecordHash = std::string(64, 'a');
    for (int d = 0; d < 256; ++d) r.devices.push_back({"d" + std::to_string(d), 0});
    b.recipients.push_back(std::move(r));
  }
  // 100 recipients with 256 devices each.
  EXPECT_EQ(Prepare(b).deviceRefCount, 25600);

  b = FixedBatch();
  // The same bytes as "aGVsbG8" but with padding, which is not the canonical form, so the decoder
  // refuses it and no prepared batch comes back.
  b.envelope.ciphertext = "aGVsbG8=";
  auto p = PrepareGroupInboxBatch(b);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Text().starts_with("decode Group Inbox ciphertext: ")) << p.error().Text();
}

// One event per recipient, for its device with the smallest id, with that
// recipient's preview when the envelope has one.
TEST(InboxIdentitiesTest, AvailabilityEventsUseTheSmallestDeviceID) {
  GroupDeliveryBatch b = FixedBatch();
  GroupDeliveryRecipient r3{"AwMDAwMDAwMDAwMDAwMDAw",
                            std::string(43, 'Q') + "." + std::string(43, 'q'),
                            1,
                            std::string(64, 'e'),
                            {{"watch", 0}}};
  b.recipients.push_back(r3);
  const PreparedGroupInboxBatch p = Prepare(b);
  auto events = GroupInboxAvailableEvents(b);
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 3u);
  // The events follow the batch's own order, not token order: recipient 2, recipient 1, then the
  // added third one.
  EXPECT_EQ((*events)[0].ownerPub, kOwner2);
  EXPECT_FALSE((*events)[0].encryptedPreview);
  EXPECT_EQ((*events)[1].ownerPub, kOwner1);
  // Recipient 1 lists "tablet" first, yet the event is for "laptop", the smaller id, and carries
  // the same delivery id as the preparation gives that device.
  EXPECT_EQ((*events)[1].deliveryID, DeliveryIDs(p).at(kToken1 + "/laptop"));
  ASSERT_TRUE((*events)[1].encryptedPreview);
  EXPECT_EQ((*events)[1].encryptedPreview->sender, "x");
  EXPECT_EQ((*events)[1].groupSeq, 7u);
  EXPECT_EQ((*events)[1].senderPub, kSender);

  // One recipient without a device fails the whole call, although the other two still have theirs.
  b.recipients[0].devices.clear();
  // The && reads error() only once the first call has been seen to fail.
  EXPECT_TRUE(!GroupInboxAvailableEvents(b) &&
              base::Is(GroupInboxAvailableEvents(b).error(), ErrGroupInboxRecipientNoDevice));
}

}  // namespace
}  // namespace qel::groupv2
