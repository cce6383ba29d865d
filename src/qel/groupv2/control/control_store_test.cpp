/*
 * Pins two lock keys to known numbers, then checks which attachments the store accepts beside a
 * signed control record. Each table case sets the record's hash and the attached object
 * separately, so a test can make them agree, disagree or leave one out. PrepareControlSubmission
 * runs these checks on a store that has no database, while Apply on the same store stops with an
 * error.
 */
#include "qel/groupv2/control/control_store.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/control/authority_store.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;

TEST(ControlLockKeys, Golden) {
  // The first 8 bytes of SHA-256(domain, 0x00, group id), computed once.
  EXPECT_EQ(base::pg::HashLockKey(kControlCreateLockDomain, {kFixedGroupID}), 1373230498161429108);
  // Both keys come from the same group id, so the differing numbers show that the domain alone
  // keeps the two locks apart.
  EXPECT_EQ(base::pg::HashLockKey(kAuthorityLockDomain, {kFixedGroupID}), 50796727240986302);
}

class SubmissionShapeTest : public ::testing::Test {
 protected:
  SigningIdentity owner_ = FixedOwner();
  const std::string group_{kFixedGroupID};
  ControlStore store_{nullptr, ControlStoreOptions{.clock = std::make_shared<base::FakeClock>(kNow)}};

  // Runs `fill` before signing, so the hashes it puts in the record are covered by the signature.
  // The attachments sit outside the record, and changing them never breaks that signature.
  ControlSubmission Signed(std::string action, const std::function<void(ControlSubmission&)>& fill) {
    ControlSubmission s;
    s.record = Control(group_, 1, kGenesis, std::move(action), owner_);
    fill(s);
    SignControl(s.record, owner_);
    return s;
  }
};

TEST_F(SubmissionShapeTest, AttachmentsMatchTheirAction) {
  const GroupDescriptor descriptor = Genesis(group_, owner_, FixedHome().NodeID());
  const auto set = mesh::dht::dhttest::RelaySet(owner_, group_, 2, FixedHome());
  const auto withDescriptor = [&](ControlSubmission& s) {
    s.record.descriptorHash = GroupDescriptorHash(descriptor).value();
    s.descriptor = descriptor;
  };
  const auto withSet = [&](ControlSubmission& s) {
    s.record.relaySetRecordHash = mesh::dht::GroupRelaySetHash(set).value();
    s.relaySet = set;
  };
  struct Case {
    std::string name;
    ControlSubmission submission;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"descriptor_update", Signed("descriptor_update", withDescriptor), true},
      {"relay_set_update", Signed("relay_set_update", withSet), true},
      {"descriptor_update without its descriptor",
       Signed("descriptor_update",
              [&](auto& s) {
                withDescriptor(s);
                // The record still carries descriptorHash, so a signed hash with nothing attached
                // must fail too.
                s.descriptor.reset();
              }),
       false},
      {"descriptor_update with a relay set too",
       Signed("descriptor_update",
              [&](auto& s) {
                withDescriptor(s);
                s.relaySet = set;
              }),
       false},
      {"descriptor of other content",
       Signed("descriptor_update",
              [&](auto& s) {
                withDescriptor(s);
                // One millisecond is enough: the hash was taken before the change, so the record
                // now names other content.
                s.descriptor->createdAt += 1;
              }),
       false},
      {"relay set of other content",
       Signed("relay_set_update",
              [&](auto& s) {
                withSet(s);
                s.relaySet->relayEpoch = 3;
              }),
       false},
      {"group_close with a descriptor", Signed("group_close", [&](auto& s) { s.descriptor = descriptor; }), false},
  };
  for (const auto& c : cases) {
    auto prepared = store_.PrepareControlSubmission({}, c.submission);
    EXPECT_EQ(prepared.has_value(), c.ok) << c.name << ": " << Text(prepared);
    if (!c.ok) {
      // Every rejected case must give this same text, which shows that it failed on the attachment
      // and not on an earlier check.
      EXPECT_EQ(Text(prepared), "Group V2 control attachment does not match the signed record") << c.name;
    }
  }
  auto prepared = store_.PrepareControlSubmission({}, cases[0].submission).value();
  // The JSON is compared in full, so a stray key for the absent relay set would fail here.
  EXPECT_EQ(prepared.attachmentJSON, "{\"descriptor\":" + base::EncodeJSON(descriptor).value() + "}");
  EXPECT_EQ(prepared.recordHash, GroupControlRecordHash(cases[0].submission.record).value());
  EXPECT_FALSE(store_.PrepareControlSubmission({}, Signed("group_close", [](auto&) {})).value().attachmentJSON);
  // A store without its database does nothing else.
  EXPECT_EQ(Text(store_.Apply(base::Context::Background(), cases[0].submission, {})),
            "Group V2 control store is not initialized");
}

}  // namespace
}  // namespace qel::groupv2
