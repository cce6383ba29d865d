/*
 * Gives the Inbox store tests a clean database and one consistent cast: a fixed owner who sends, a
 * fixed Home that signs, a fixed Inbox that receives and users told apart by number. A test builds
 * an Envelope, wraps it with Recipients into a Batch, hands that to Accept or Conflict, and then
 * acknowledges or inspects tables through the SQL helpers. Times are milliseconds around kNow and
 * are mostly passed explicitly, so boundaries can be hit to the millisecond. The helpers that
 * return values report failures without stopping the test.
 */
#pragma once

// Store tests of the Group V2 Inbox (included by pgtests only): the schema
// database with the Inbox and device credential tables emptied, the Inbox
// store of FixedInbox() on a fake clock, and builders of Home-signed batches
// for numbered users.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/groupv2/home/home_testing.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2::inboxtest {

using namespace hometest;

// The SQL of the store writes this span as the literal 3024000000 (35 days of 86400000 ms). Tests
// that step to the exact boundary rely on both being equal.
inline constexpr int64_t kHorizon = kGroupInboxTerminalHorizonMs;

// Holds the store and its clock for one test; derived fixtures add their own wrappers around
// store_.
class InboxPgTest : public testsupport::SchemaTest {
 protected:
  // Can be called again inside a test to start over on empty tables, which loops over several
  // cases use.
  void SetUp() override {
    // Rows that point to others are deleted first: outbox before batches, batch recipient refs
    // before batches, revocations before credentials. Keep a new table ahead of whatever it
    // references.
    for (const char* table :
         {"group_v2_inbox_settlement_outbox", "group_v2_inbox_batch_recipient_refs", "group_v2_inbox_batches",
          "group_v2_inbox_ack_tombstones", "group_v2_inbox_delivery_refs", "group_v2_inbox_recipient_refs",
          "group_v2_inbox_bodies", "group_v2_inbox_conflicts", "group_v2_device_credential_revocations",
          "group_v2_device_credentials", "group_v2_member_homes", "group_v2_inbox_usage_log", "group_v2_inbox_usage"}) {
      auto r = pool().Exec(ctx_, std::string("DELETE FROM ") + table);
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on
      // leftovers.
      ASSERT_TRUE(r) << r.error().Text();
    }
  }

  // User i's key: the P-256 key of bytes 0x60 + i.
  static SigningIdentity User(int i) { return IdentityOfByte(static_cast<uint8_t>(0x60 + i)); }

  // User i with token Token(i) and the given devices.
  static GroupDeliveryRecipient Recipient(int i, std::vector<GroupDeliveryRecipientDevice> devices = {{"phone", 1}},
                                          uint64_t routeEpoch = 2, std::string_view route = "route") {
    // Token and key both follow from i, so the same number in two batches means the same
    // recipient.
    return {Token(static_cast<uint8_t>(i)), User(i).ServerPub(), routeEpoch, base::Sha256Hex(route),
            std::move(devices)};
  }

  // FixedOwner's device "phone" sending `mls` as `messageId`.
  static GroupApplicationEnvelope Envelope(std::string messageId = "m-1", std::string_view mls = "mls",
                                           EncryptedNotificationPreviews previews = {},
                                           int64_t expiresAt = kNow + kDay) {
    // Sent one minute before kNow and, by default, expiring one day after it.
    GroupApplicationEnvelope e = Application(FixedOwner(), FixedDevice(), mls, kNow - kMinute, expiresAt);
    e.messageId = std::move(messageId);
    e.encryptedPreviews = std::move(previews);
    // One message has one sender signature (signing draws a fresh nonce).
    static std::map<std::string, std::string> signatures;
    // Previews are not part of the key: two envelopes that differ in nothing else share one
    // signature. A new parameter that the signature covers has to be added here.
    const std::string key = e.messageId + "|" + std::string(mls) + "|" + std::to_string(expiresAt);
    auto it = signatures.find(key);
    if (it == signatures.end()) {
      SignApplication(e, FixedDevice());
      it = signatures.emplace(key, e.senderSignature).first;
    }
    e.senderSignature = it->second;
    return e;
  }

  // The fill character is what lets a test tell two previews apart.
  static EncryptedNotificationPreviewV1 Preview(char fill) {
    return {1, std::string(24, fill), std::string(16, 'i'), FixedOwner().ServerPub()};
  }

  // The Home's batch of the envelope at (groupSeq, controlSeq) for this Inbox.
  static GroupDeliveryBatch Batch(const GroupApplicationEnvelope& envelope,
                                  std::vector<GroupDeliveryRecipient> recipients, uint64_t groupSeq = 7,
                                  uint64_t controlSeq = 4) {
    // The sender's credential runs from an hour before kNow to 60 days after, which outlasts the
    // one day message plus its 35 day horizon.
    GroupDeliveryBatchPayload p =
        BatchPayload(envelope, Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
                     FixedInbox().NodeID(), User(1));
    p.groupSeq = groupSeq;
    p.controlSeq = controlSeq;
    p.recipients = std::move(recipients);
    // The sequences and recipients are set before this call because the Home signs the payload as
    // it stands here.
    auto b = NewGroupDeliveryBatch(FixedHome(), p);
    EXPECT_TRUE(b) << b.error().Text();
    // ASSERT macros cannot be used in a function that returns a value, hence EXPECT with an empty
    // fallback.
    return b.value_or(GroupDeliveryBatch{});
  }

  GroupInboxAcceptResult Accept(const GroupDeliveryBatch& batch, int64_t at = kNow) {
    auto r = store_.AcceptBatch(ctx_, batch, At(at));
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(GroupInboxAcceptResult{});
  }

  // The conflict result carried by a conflict's error.
  GroupInboxAcceptResult Conflict(const GroupDeliveryBatch& batch, const base::ErrorCode& expected, int64_t at = kNow) {
    auto r = store_.AcceptBatch(ctx_, batch, At(at));
    EXPECT_FALSE(r);
    // An unexpected acceptance is handed back, so the caller's comparisons still have a result to
    // show.
    if (r) return *r;
    EXPECT_TRUE(base::Is(r.error(), expected)) << r.error().Text();
    const GroupInboxAcceptResult* detail = base::As<GroupInboxAcceptResult>(r.error());
    EXPECT_NE(detail, nullptr);
    return detail ? *detail : GroupInboxAcceptResult{};
  }

  // Reads the first column of the first row as a number; -1 marks a failed query, which no count
  // can equal.
  int64_t Count(const std::string& sql) {
    // Declared outside the query call so that it outlives `row`, which is read afterwards.
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx_, sql, {}, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }
  int64_t Rows(std::string_view table) { return Count("SELECT count(*) FROM " + std::string(table)); }
  std::string Text(const std::string& sql) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx_, sql, {}, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? std::string(row->Text(0)) : "?";
  }
  // The ASSERT leaves this helper only; the calling test is marked failed but goes on.
  void Exec(const std::string& sql) {
    auto r = pool().Exec(ctx_, sql);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // The delivery id of user i's device for the batch's message.
  static std::string DeliveryID(const GroupDeliveryBatch& batch, int user, std::string_view device) {
    // Takes the body ID from the batch preparation instead of hashing the identity a second time
    // here.
    auto p = PrepareGroupInboxBatch(batch).value();
    return GroupInboxDeliveryIdentityHash(p.bodyID, Token(static_cast<uint8_t>(user)), User(user).ServerPub(), device)
        .value();
  }

  static GroupDeliveryAckItem AckItem(const GroupDeliveryBatch& batch, int user, std::string_view device) {
    return {DeliveryID(batch, user, device), batch.groupSeq, batch.messageId, batch.envelope.ciphertextHash};
  }

  // Returns the raw result, so that tests can check refusals as well as answers. The items are
  // passed separately from the device and may name other deliveries.
  base::Result<GroupDeliveryAckResult> Ack(const GroupDeliveryBatch& batch, int user, std::string_view device,
                                           std::vector<GroupDeliveryAckItem> items, int64_t at = kNow) {
    return store_.AcknowledgeDevice(ctx_, User(user).ServerPub(), device, batch.groupId, items, At(at));
  }

  // Must stay declared before store_: members are initialised in declaration order, and the
  // store's initialiser copies this pointer.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  base::Context ctx_ = base::Context::Background();
  GroupInboxStore store_ = GroupInboxStore::Create(PoolPtr(), FixedInbox(), {}, {clock_, nullptr}).value();
};

}  // namespace qel::groupv2::inboxtest
