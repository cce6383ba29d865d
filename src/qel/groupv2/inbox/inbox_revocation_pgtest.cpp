/*
 * Drives device revocations against deliveries in both orders: revocation after the batch, and
 * batch after the revocation. Credentials are published through the membership store and revoked
 * through the Inbox store, except in the last test, which bypasses the Inbox to leave a gap that a
 * repeated batch must close. Outcomes are read from the recipient states, the tombstones and the
 * counts returned.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qel/groupv2/inbox/inbox_pgtest_fixture.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/groupv2/membership/membership_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace inboxtest;

// Adds a credential store on the same pool and clock as the Inbox store, so both see the same
// rows.
class InboxRevocationPgTest : public InboxPgTest {
 protected:
  // User i's credential of `device` at `epoch`, stored.
  DeviceCredentialRecord Publish(int user, std::string device, uint64_t epoch = 1) {
    // A new key on every call, so two epochs of one device never share a credential key. The 60
    // days of validity also cover the latest time used here, 36 days after kNow.
    DeviceCredentialRecord c = membershiptest::Credential(User(user), std::move(device), epoch, NewIdentity(),
                                                          kNow - kMinute, kNow + 60 * kDay);
    auto put = credentials_.Put(ctx_, c, At(kNow));
    EXPECT_TRUE(put) << put.error().Text();
    return c;
  }

  // User i signs for the credential passed in, which need not be the current one.
  GroupInboxDeviceRevocationResult Revoke(int user, const DeviceCredentialRecord& c, int64_t at = kNow) {
    auto r = store_.ApplyDeviceCredentialRevocation(ctx_, membershiptest::Revocation(User(user), c), At(at));
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(GroupInboxDeviceRevocationResult{});
  }

  // Joined in token order, so the first state belongs to the lowest numbered user.
  std::string States() {
    return Text("SELECT string_agg(state, ',' ORDER BY recipient_token) FROM group_v2_inbox_recipient_refs");
  }

  // Uses clock_ of the base class, which is constructed before the members of this one.
  DeviceCredentialStore credentials_{PoolPtr(), clock_};
};

TEST_F(InboxRevocationPgTest, RevokingTheCurrentCredentialRevokesTheDevicesPendingDeliveries) {
  const DeviceCredentialRecord phone = Publish(1, "phone");
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1), Recipient(2)});
  Accept(b);
  // Clears the due time, so that the value checked below can only come from the revocation.
  Exec("UPDATE group_v2_inbox_batches SET settlement_due_at = NULL");
  const GroupInboxDeviceRevocationResult r = Revoke(1, phone, kNow + 5);
  EXPECT_EQ(r.revocation.disposition, DeviceCredentialRevocationWriteDisposition::kInserted);
  EXPECT_TRUE(r.revocation.matchesCurrentCredential);
  EXPECT_EQ(r.revokedDeliveryRefs, 1);
  EXPECT_EQ(r.terminalRecipients, 1);
  // User 2 is still pending, so the body has to keep its ciphertext.
  EXPECT_EQ(r.bodiesReleased, 0);
  EXPECT_EQ(r.settlementsEnqueued, 1);
  EXPECT_EQ(States(), "revoked,pending");
  EXPECT_EQ(Text("SELECT terminal_state || ' ' || terminal_at FROM group_v2_inbox_ack_tombstones"),
            "revoked " + std::to_string(kNow + 5));
  // The settlement falls due 100 ms after the revocation at kNow + 5.
  EXPECT_EQ(Count("SELECT settlement_due_at FROM group_v2_inbox_batches"), kNow + 105);

  // The same credential again: the record is a duplicate and no pending ref is left to take.
  const GroupInboxDeviceRevocationResult again = Revoke(1, phone, kNow + 10);
  EXPECT_EQ(again.revocation.disposition, DeviceCredentialRevocationWriteDisposition::kDuplicate);
  EXPECT_EQ(again.revokedDeliveryRefs, 0);

  // The device's later acknowledgement is answered from the tombstone.
  auto ack = Ack(b, 1, "phone", {AckItem(b, 1, "phone")}, kNow + 20);
  ASSERT_TRUE(ack) << ack.error().Text();
  // The acknowledgement is not an error; the device learns that its delivery had already ended.
  EXPECT_EQ(ack->results[0].status, "already_revoked");
}

TEST_F(InboxRevocationPgTest, RevocationOfAnOlderCredentialTerminalisesNothing) {
  const DeviceCredentialRecord old = Publish(1, "phone", 1);
  // Epoch 2 replaces epoch 1 as the current credential before the batch arrives.
  Publish(1, "phone", 2);
  Accept(Batch(Envelope(), {Recipient(1)}));
  const GroupInboxDeviceRevocationResult r = Revoke(1, old);
  EXPECT_FALSE(r.revocation.matchesCurrentCredential);
  EXPECT_EQ(r.revocation.currentCredentialEpoch, 2u);
  EXPECT_EQ(r.revokedDeliveryRefs, 0);
  // The phone's delivery stays open, since its current credential was not revoked.
  EXPECT_EQ(Rows("group_v2_inbox_delivery_refs"), 1);
}

// Selected while its feedback window is open, even after its expiry.
TEST_F(InboxRevocationPgTest, PendingRefPastExpiryIsRevokedOnlyInsideItsWindow) {
  // The last millisecond inside the window and the first one outside it: the query compares with a
  // strict less-than.
  for (int64_t offset : {kHorizon - 1, kHorizon}) {
    SCOPED_TRACE(offset);
    // Empties the tables, so that the second round does not meet the credential and the delivery
    // of the first.
    SetUp();
    const DeviceCredentialRecord phone = Publish(1, "phone");
    const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
    Accept(b);
    const GroupInboxDeviceRevocationResult r = Revoke(1, phone, b.expiresAt + offset);
    EXPECT_EQ(r.revokedDeliveryRefs, offset < kHorizon ? 1 : 0);
  }
}

TEST_F(InboxRevocationPgTest, BatchForARevokedDeviceIsRevokedOnArrival) {
  const DeviceCredentialRecord phone = Publish(1, "phone");
  // Nothing is pending yet; this only puts the record in place for the batch to meet.
  Revoke(1, phone);
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1, {{"laptop", 1}, {"phone", 1}})});
  Accept(b, kNow + 1);
  // The revoked phone goes straight to a tombstone, while the laptop of the same user keeps its
  // delivery.
  EXPECT_EQ(Text("SELECT device_id || ' ' || terminal_state FROM group_v2_inbox_ack_tombstones"), "phone revoked");
  EXPECT_EQ(Text("SELECT device_id FROM group_v2_inbox_delivery_refs"), "laptop");
  // The laptop's delivery ends expired: any revoked device makes the
  // recipient revoked unless one processed.
  ASSERT_TRUE(Ack(b, 1, "laptop", {AckItem(b, 1, "laptop")}, b.expiresAt));
  EXPECT_EQ(States(), "revoked");
}

// A revocation stored without the Inbox (by the membership store alone) is
// caught up when the batch arrives again.
TEST_F(InboxRevocationPgTest, DuplicateDeliveryReconcilesRevocationsStoredElsewhere) {
  const DeviceCredentialRecord phone = Publish(1, "phone");
  const GroupDeliveryBatch b = Batch(Envelope(), {Recipient(1)});
  Accept(b);
  // This store writes the record and knows nothing of Inbox deliveries, so the state below is
  // still pending.
  DeviceCredentialRevocationStore revocations(PoolPtr(), clock_);
  ASSERT_TRUE(revocations.Put(ctx_, membershiptest::Revocation(User(1), phone), At(kNow)));
  EXPECT_EQ(States(), "pending");
  // A duplicate batch adds no delivery, yet accepting it still checks the body's devices for
  // revocations.
  EXPECT_EQ(Accept(b, kNow + 1).disposition, GroupInboxAcceptDisposition::kDuplicate);
  EXPECT_EQ(States(), "revoked");
  // The only recipient is finished, so the ciphertext is released as well.
  EXPECT_EQ(Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE ciphertext IS NULL"), 1);
}

}  // namespace
}  // namespace qel::groupv2
