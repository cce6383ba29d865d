/*
 * Pins the rules of Group Inbox durable receipts: which ones validate, and the exact text of the
 * refusals. A fixed Inbox identity signs a payload naming a batch and a Home, and Check validates
 * the result against that batch, Home, Inbox and a count. The cases bend one field of a good
 * receipt and, but for the signature case, sign it again, so that the rule for that field is what
 * fails and not the signature.
 */
#include "qel/groupv2/home/inbox_durable_receipt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

class InboxDurableReceiptTest : public ::testing::Test {
 protected:
  SigningIdentity inbox_ = FixedInbox();
  SigningIdentity home_ = FixedHome();
  const std::string batch_ = base::Sha256Hex("batch");

  // A payload inside its lifetime at kNow. It leaves inboxServerPub unset, since
  // NewGroupInboxDurableReceipt fills that in from the signing identity.
  GroupInboxDurableReceiptPayload Payload() {
    GroupInboxDurableReceiptPayload p;
    p.batchId = batch_;
    p.homeNodeId = home_.NodeID();
    p.recipientCount = 3;
    p.durableAt = kNow - kMinute;
    p.expiresAt = kNow + kDay;
    return p;
  }
  // Signs the payload part alone, as the signature cannot cover itself. Should signing fail, the
  // field becomes empty instead of keeping the signature of the old payload.
  void Resign(GroupInboxDurableReceipt& r) {
    auto sig = inbox_.Sign(kGroupInboxDurableReceiptDomain, static_cast<const GroupInboxDurableReceiptPayload&>(r));
    r.signature = sig ? *sig : "";
  }
  std::string Check(const GroupInboxDurableReceipt& r, int64_t count = 3, int64_t nowMs = kNow) {
    return Text(ValidateGroupInboxDurableReceipt(r, At(nowMs), {}, batch_, home_.NodeID(), inbox_.NodeID(), count));
  }
};

TEST_F(InboxDurableReceiptTest, SignedReceiptValidatesAndHashesToItsGolden) {
  auto r = NewGroupInboxDurableReceipt(inbox_, Payload());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->inboxServerPub, inbox_.ServerPub());
  EXPECT_EQ(Check(*r), "");
  // Identity, batch and times are fixed, so the hash is reproducible; a change to the domain or to
  // the payload's encoding shows up here.
  EXPECT_EQ(
      unsea::DomainHashHex(kGroupInboxDurableReceiptDomain, static_cast<const GroupInboxDurableReceiptPayload&>(*r))
          .value(),
      "d8a437c2afffca6b9bdb8acf1c06bcfd7f36150893787e4a06d70555784e2b86");
  GroupInboxDurableReceiptPayload bad = Payload();
  bad.recipientCount = 0;
  EXPECT_EQ(Text(NewGroupInboxDurableReceipt(inbox_, bad)), "Group Inbox durable receipt recipientCount must be 1-100");
}

TEST_F(InboxDurableReceiptTest, MutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(GroupInboxDurableReceipt&)> mutate;
    std::string want;
    // The count the validator is told to expect. With 0 a receipt for 100 recipients passes, so 0
    // switches the comparison off.
    int64_t count = 3;
    // False keeps the original signature, for the case where it must no longer fit the payload.
    bool resign = true;
  };
  // The time cases sit on the edges: durableAt equal to expiresAt is refused, as is an expiry
  // equal to now, and a durableAt 5 minutes and 1 ms ahead is just past the default skew.
  const std::vector<Case> cases = {
      {"as signed", [](auto&) {}, ""},
      {"no expected count", [](auto& r) { r.recipientCount = 100; }, "", 0},
      {"count 101", [](auto& r) { r.recipientCount = 101; }, "Group Inbox durable receipt recipientCount must be 1-100",
       0},
      {"batch id upper case", [](auto& r) { r.batchId[1] = 'F'; },
       "Group Inbox durable receipt is not canonically encoded"},
      {"batch id", [](auto& r) { r.batchId = "x"; },
       "Group Inbox durable receipt batchId must be lowercase SHA-256 hex"},
      {"inbox key", [](auto& r) { r.inboxServerPub = "k"; }, "invalid Group Inbox durable receipt inboxServerPub"},
      {"inbox key of another relay", [&](auto& r) { r.inboxServerPub = home_.ServerPub(); },
       "invalid Group Inbox durable receipt node binding: nodeId does not match serverPub"},
      {"durable at expiry", [](auto& r) { r.durableAt = r.expiresAt; },
       "Group Inbox durable receipt lifetime is invalid"},
      {"version", [](auto& r) { r.version = 2; }, "unsupported Group Inbox durable receipt version"},
      {"other batch", [](auto& r) { r.batchId = base::Sha256Hex("b2"); },
       "Group Inbox durable receipt batchId mismatch"},
      {"other home", [&](auto& r) { r.homeNodeId = inbox_.NodeID(); },
       "Group Inbox durable receipt Home node mismatch"},
      {"other count", [](auto& r) { r.recipientCount = 2; }, "Group Inbox durable receipt recipient count mismatch"},
      {"durable beyond the skew", [](auto& r) { r.durableAt = kNow + 5 * kMinute + 1; },
       "Group Inbox durable receipt durableAt is too far in the future"},
      {"expires now", [](auto& r) { r.expiresAt = kNow; }, "Group Inbox durable receipt has expired"},
      {"signature over another payload", [](auto& r) { r.durableAt -= 1; },
       "invalid Group Inbox durable receipt signature", 3, false},
  };
  for (const auto& c : cases) {
    GroupInboxDurableReceipt r = NewGroupInboxDurableReceipt(inbox_, Payload()).value();
    c.mutate(r);
    if (c.resign) Resign(r);
    EXPECT_EQ(Check(r, c.count), c.want) << c.name;
  }
  // Check passes the right Inbox node on each call, so this mismatch needs a direct one: the
  // Home's node id is given as the expected Inbox.
  GroupInboxDurableReceipt r = NewGroupInboxDurableReceipt(inbox_, Payload()).value();
  EXPECT_EQ(Text(ValidateGroupInboxDurableReceipt(r, At(kNow), {}, "", "", home_.NodeID(), 0)),
            "Group Inbox durable receipt Inbox node mismatch");
}

}  // namespace
}  // namespace qel::groupv2
