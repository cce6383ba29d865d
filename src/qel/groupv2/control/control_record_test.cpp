/*
 * Pins down how group control records are checked, hashed, encoded and tied to their MLS commits,
 * without using a database. The fixture builds valid records from fixed keys and a fixed time. The
 * tests then change a record, sign it again where a stale signature would hide the rule under
 * test, and compare the resulting error text, where an empty text means success. Texts are
 * compared in full, so rewording an error or reordering the validator's checks can fail a case
 * here. The last test covers the wire names of actions and roles.
 */
#include "qel/groupv2/control/control_record.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_testing.hpp"
#include "qel/groupv2/group_errors.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;

// The case dated six minutes ahead of kNow is beyond this zero tolerance, and also beyond the five
// minutes that the store's options give as the meaning of zero.
constexpr auto kSkew = std::chrono::nanoseconds(0);

// Keys and group id are fixed rather than generated, because the golden hash can be reproduced
// only while each input to the record stays the same.
class ControlRecordTest : public ::testing::Test {
 protected:
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity admin_ = FixedAdmin();
  const std::string group_{kFixedGroupID};

  // A signed device_add by the owner for the admin's device "phone".
  GroupControlRecord DeviceAdd() {
    // The record sits at sequence 1 on top of kGenesis and carries the hash of Commit("c");
    // CommitBinding depends on that when it checks those exact bytes against it.
    return Membership(group_, 1, kGenesis, "device_add", owner_, admin_.ServerPub(), {"phone"}, 1).record;
  }
  // Leaves action-specific fields unset, so a case adds just what it needs: "group_close" is valid
  // as it stands, while "descriptor_update" still lacks its hash.
  GroupControlRecord Plain(std::string action) { return Control(group_, 1, kGenesis, std::move(action), owner_); }
  // The admin is the one leaving and so makes the request, while the owner acts in the control
  // record that carries it.
  GroupLeaveRequest Leave() { return LeaveRequest(group_, admin_, 0); }
  std::string Check(GroupControlRecord r, bool resign = true, int64_t nowMs = kNow) {
    // Signing after the mutation makes the signature cover the changed fields, so the case fails
    // on its own rule. Cases such as the one signed by another key pass false, since a new owner
    // signature would overwrite the very thing they test. The record is a by-value copy, so the
    // caller's own is not touched.
    if (resign) SignControl(r, owner_);
    return Text(ValidateGroupControlRecord(At(nowMs), kSkew, r));
  }
};

// Fills a device_add by hand, signs it last so the signature covers each field set before it, and
// then compares its hash with a stored value. A change to field names, field order or encoding
// that alters the hashed bytes shows up here, and would also break the hash links between existing
// records.
TEST_F(ControlRecordTest, SignedRecordValidatesAndHashesToItsGolden) {
  GroupControlRecord r = Control(group_, 1, kGenesis, "device_add", owner_, kNow);
  r.targetUserPub = admin_.ServerPub();
  r.targetDeviceIds = std::vector<std::string>{"phone", "tablet"};
  r.mlsCommitHash = base::Sha256Hex(Commit("c"));
  r.resultingMlsEpoch = 1;
  SignControl(r, owner_);
  EXPECT_EQ(Text(ValidateGroupControlRecord(At(kNow), kSkew, r)), "");
  // Computed once from the fixed keys and kept.
  EXPECT_EQ(GroupControlRecordHash(r).value(), "03938fae9d316ee3c66bbb83548dcb0e6b59da89c3d046398feb6258e3391af3");
  // Empty optional members are left out of what is signed and hashed.
  EXPECT_EQ(base::EncodeJSON(static_cast<const GroupControlPayload&>(Plain("group_close"))).value().find("target"),
            std::string::npos);
  GroupControlRecord decoded;
  // The strict decoder has to accept what the encoder writes, and the equality check then catches
  // a member that is lost or altered on the way.
  ASSERT_TRUE(unsea::DecodeStrictJSON(base::EncodeJSON(r).value(), decoded));
  EXPECT_EQ(decoded, r);
}

// Runs a table of records through Check. Most rows start from a valid record and break one rule,
// so the expected text names that rule; the rows expecting an empty text show that the starting
// records are themselves valid.
TEST_F(ControlRecordTest, MutationsAndTheirTexts) {
  struct Case {
    std::string name;
    // A function rather than a finished record, so each case builds a fresh one when the loop
    // reaches it and no mutation leaks into the next. The lambdas capture by reference, so the
    // helpers and the hash must outlive the loop.
    std::function<GroupControlRecord()> make;
    std::string want;
    bool resign = true;
  };
  // Has the right shape, 64 lowercase hex characters, without being the digest of anything in this
  // test; record validation looks just at the shape.
  const std::string hash(64, 'b');
  const auto with = [&](GroupControlRecord r, const std::function<void(GroupControlRecord&)>& f) {
    f(r);
    return r;
  };
  // Builds a member_leave that passes: the device_add supplies the devices, commit hash and epoch,
  // the target is the same user who made the request, and the claim is 32 lowercase hex
  // characters. The callback runs last so it can spoil one of these.
  const auto leave = [&](const std::function<void(GroupControlRecord&)>& f) {
    GroupControlRecord r = DeviceAdd();
    r.action = "member_leave";
    r.targetUserPub = admin_.ServerPub();
    r.leaveRequest = Leave();
    r.leaveClaim = std::string(32, 'a');
    f(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"device_add", [&] { return DeviceAdd(); }, ""},
      {"group_close", [&] { return Plain("group_close"); }, ""},
      {"role_set",
       [&] {
         return with(Plain("role_set"), [&](auto& r) {
           r.targetUserPub = admin_.ServerPub();
           r.targetRole = "admin";
         });
       },
       ""},
      {"role_set with an empty device list",
       [&] {
         return with(Plain("role_set"), [&](auto& r) {
           r.targetUserPub = admin_.ServerPub();
           r.targetRole = "admin";
           // Present but empty is not the same as absent: role_set refuses the list merely for
           // being there, while device_add treats an empty list as a missing one.
           r.targetDeviceIds = std::vector<std::string>{};
         });
       },
       "role_set contains fields from another action"},
      {"role_set to a role that does not exist",
       [&] {
         return with(Plain("role_set"), [&](auto& r) {
           r.targetUserPub = admin_.ServerPub();
           // Both required fields are filled, so the presence check passes and the role's value is
           // what gets refused.
           r.targetRole = "king";
         });
       },
       "role_set targetRole is unsupported"},
      {"role_set without a role",
       [&] { return with(Plain("role_set"), [&](auto& r) { r.targetUserPub = admin_.ServerPub(); }); },
       "role_set requires targetUserPub and targetRole"},
      {"device_add with an empty device list",
       [&] { return with(DeviceAdd(), [](auto& r) { r.targetDeviceIds = std::vector<std::string>{}; }); },
       "membership and device actions require targetUserPub, targetDeviceIds, mlsCommitHash, and resultingMlsEpoch"},
      {"device_add without an epoch", [&] { return with(DeviceAdd(), [](auto& r) { r.resultingMlsEpoch = 0; }); },
       "membership and device actions require targetUserPub, targetDeviceIds, mlsCommitHash, and resultingMlsEpoch"},
      {"device_add with a role", [&] { return with(DeviceAdd(), [](auto& r) { r.targetRole = "member"; }); },
       "membership and device actions contain fields from another action"},
      {"group_close with a descriptor hash",
       [&] { return with(Plain("group_close"), [&](auto& r) { r.descriptorHash = hash; }); },
       "group_close does not accept action-specific fields"},
      {"descriptor_update", [&] { return with(Plain("descriptor_update"), [&](auto& r) { r.descriptorHash = hash; }); },
       ""},
      {"descriptor_update without its hash", [&] { return Plain("descriptor_update"); },
       "descriptor_update requires descriptorHash"},
      {"descriptor_update with a target",
       [&] {
         return with(Plain("descriptor_update"), [&](auto& r) {
           // The required hash is supplied so that the target is the sole fault; without it the
           // row could fail with the "requires descriptorHash" text instead.
           r.descriptorHash = hash;
           r.targetUserPub = admin_.ServerPub();
         });
       },
       "descriptor_update contains fields from another action"},
      {"relay_set_update without its hash", [&] { return Plain("relay_set_update"); },
       "relay_set_update requires relaySetRecordHash"},
      {"relay_set_update with a descriptor hash",
       [&] {
         return with(Plain("relay_set_update"), [&](auto& r) {
           r.relaySetRecordHash = hash;
           r.descriptorHash = hash;
         });
       },
       "relay_set_update contains fields from another action"},
      {"unknown action", [&] { return Plain("member_promote"); }, "unsupported group control action"},
      {"member_leave with request and claim", [&] { return leave([](auto&) {}); }, ""},
      {"member_remove with a claim", [&] { return leave([](auto& r) { r.action = "member_remove"; }); },
       "Group V2 control actor is not authorized"},
      {"claim of 31 characters", [&] { return leave([](auto& r) { r.leaveClaim.pop_back(); }); },
       "Group V2 control actor is not authorized"},
      {"claim that is not hex", [&] { return leave([](auto& r) { r.leaveClaim[0] = 'z'; }); },
       "Group V2 control actor is not authorized"},
      {"claim without a request", [&] { return leave([](auto& r) { r.leaveRequest.reset(); }); },
       "Group V2 control actor is not authorized"},
      {"request for another user", [&] { return leave([&](auto& r) { r.targetUserPub = owner_.ServerPub(); }); },
       "Group V2 control actor is not authorized"},
      {"request of another group",
       [&] { return leave([&](auto& r) { r.leaveRequest = LeaveRequest(std::string(64, 'c'), admin_, 0); }); },
       "Group V2 control actor is not authorized"},
      {"request with a bad signature", [&] { return leave([](auto& r) { r.leaveRequest->createdAt += 1; }); },
       "Group V2 control actor is not authorized"},
      {"upper-case previous hash",
       [&] { return with(DeviceAdd(), [](auto& r) { r.previousHash = std::string(64, 'A'); }); },
       "group control record is not canonically encoded"},
      {"upper-case commit hash",
       [&] {
         return with(DeviceAdd(), [](auto& r) {
           // The same digits in upper case give the canonical-encoding text, whereas "zz" or "12"
           // give the SHA-256 hex text. The cast to unsigned char is needed because toupper is
           // undefined for negative char values.
           for (auto& ch : r.mlsCommitHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         });
       },
       "group control record is not canonically encoded"},
      {"actor key with spaces",
       [&] { return with(DeviceAdd(), [&](auto& r) { r.actorPub = owner_.ServerPub() + " "; }); },
       "group control record is not canonically encoded", false},
      {"bad previous hash", [&] { return with(DeviceAdd(), [](auto& r) { r.previousHash = "zz"; }); },
       "previousHash must be lowercase SHA-256 hex"},
      {"bad relay set hash",
       [&] { return with(Plain("relay_set_update"), [](auto& r) { r.relaySetRecordHash = "12"; }); },
       "relaySetRecordHash must be lowercase SHA-256 hex"},
      {"bad group id", [&] { return with(DeviceAdd(), [](auto& r) { r.groupId = "x"; }); },
       "invalid group control groupId: groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
      {"actor that does not parse", [&] { return with(DeviceAdd(), [](auto& r) { r.actorPub = "nope"; }); },
       "invalid group control actorPub", false},
      {"target that does not parse", [&] { return with(DeviceAdd(), [](auto& r) { r.targetUserPub = "nope"; }); },
       "invalid group control targetUserPub"},
      {"257 devices",
       [&] {
         return with(DeviceAdd(), [](auto& r) {
           r.targetDeviceIds = std::vector<std::string>{};
           // The names run from "d0" to "d256" and are all distinct, so the count is refused and
           // not a duplicate.
           for (int i = 0; i < 257; ++i) r.targetDeviceIds->push_back("d" + std::to_string(i));
         });
       },
       "group control contains too many target devices"},
      {"device twice",
       [&] { return with(DeviceAdd(), [](auto& r) {
               // Two entries are far below the count limit, which leaves the repetition as the
               // reason for refusal.
               r.targetDeviceIds = std::vector<std::string>{"a", "a"};
             }); },
       "group control contains duplicate target deviceId"},
      {"device with a slash",
       [&] { return with(DeviceAdd(), [](auto& r) { r.targetDeviceIds = std::vector<std::string>{"a/b"}; }); },
       "deviceId contains unsupported characters"},
      {"epoch beyond 2^53-1",
       [&] { return with(DeviceAdd(), [](auto& r) { r.resultingMlsEpoch = 9007199254740992u; }); },
       "resultingMlsEpoch must be a positive JSON-safe integer", false},
      {"version 2", [&] { return with(DeviceAdd(), [](auto& r) { r.version = 2; }); },
       "unsupported group control record version"},
      {"sequence 0", [&] { return with(DeviceAdd(), [](auto& r) { r.controlSeq = 0; }); },
       "group control sequence must be a positive JSON-safe integer"},
      {"negative createdAt", [&] { return with(DeviceAdd(), [](auto& r) { r.createdAt = -1; }); },
       "group control createdAt must be a JSON-safe Unix timestamp"},
      {"createdAt 6 minutes ahead",
       [&] { return with(DeviceAdd(), [](auto& r) { r.createdAt = kNow + 6 * kMinute; }); },
       "group control createdAt is too far in the future"},
      {"createdAt long ago", [&] { return with(DeviceAdd(), [](auto& r) { r.createdAt = 0; }); }, ""},
      {"oversized", [&] { return with(DeviceAdd(), [](auto& r) { r.signature = std::string(70000, 'x'); }); },
       "group control record exceeds its encoded size boundary", false},
      {"signed by another key", [&] { return with(DeviceAdd(), [&](auto& r) { SignControl(r, admin_); }); },
       "invalid group control record signature", false},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(Check(c.make(), c.resign), c.want) << c.name;
}

// Checks the identity of the error as well as its text elsewhere, since callers branch on Is. The
// claim sits on a device_add with no leave request, and the record is signed afterwards so the
// signature cannot be the cause.
TEST_F(ControlRecordTest, LeaveFieldFailuresAreAuthorizationFailures) {
  GroupControlRecord r = DeviceAdd();
  r.leaveClaim = std::string(32, 'a');
  SignControl(r, owner_);
  EXPECT_TRUE(ValidateGroupControlRecord(At(kNow), kSkew, r).error().Is(ErrControlActorUnauthorized));
  // A null payload is reported as an error rather than dereferenced.
  EXPECT_EQ(Text(NormalizeGroupControlPayload(nullptr)), "group control payload required");
}

// Ties a record to the exact commit bytes through mlsCommitHash. The size limits apply at both
// ends, and an action without an MLS commit must come with empty bytes.
TEST_F(ControlRecordTest, CommitBinding) {
  const GroupControlRecord add = DeviceAdd();
  const std::string commit = Commit("c");
  EXPECT_EQ(Text(ValidateControlMLSCommit(commit, add)), "");
  EXPECT_EQ(Text(ValidateControlMLSCommit(commit + "x", add)),
            "mlsCommitHash does not match the exact MLS Commit bytes");
  // Empty bytes do not match the hash either, so this text shows that size is checked before the
  // hash.
  EXPECT_EQ(Text(ValidateControlMLSCommit("", add)), "MLS Commit must contain 1-1048576 bytes");
  GroupControlRecord big = add;
  const std::string tooBig(1048577, 'm');
  // The hash is made to match the oversized bytes, leaving size as the only possible failure. The
  // record is not signed again, as this function does not check the signature.
  big.mlsCommitHash = base::Sha256Hex(tooBig);
  EXPECT_EQ(Text(ValidateControlMLSCommit(tooBig, big)), "MLS Commit must contain 1-1048576 bytes");
  // The upper bound is inclusive: 1,048,576 bytes pass and one more is refused.
  const std::string largest(1048576, 'm');
  big.mlsCommitHash = base::Sha256Hex(largest);
  EXPECT_EQ(Text(ValidateControlMLSCommit(largest, big)), "");
  GroupControlRecord update = Plain("descriptor_update");
  update.descriptorHash = std::string(64, 'b');
  EXPECT_EQ(Text(ValidateControlMLSCommit("x", update)), "MLS Commit bytes are not allowed for this control action");
  // For a descriptor_update empty bytes are the valid input, the reverse of the device_add case
  // above.
  EXPECT_EQ(Text(ValidateControlMLSCommit("", update)), "");
}

// Takes each wire name to its enum value and back, so two names swapped in just one direction
// would be caught. Names are case-sensitive.
TEST(ControlWire, RolesAndActions) {
  for (std::string_view a : {"member_add", "member_remove", "member_leave", "device_add", "device_remove",
                             "device_update", "role_set", "descriptor_update", "relay_set_update", "group_close"}) {
    auto parsed = ControlActionFromWire(a);
    // ASSERT stops the test here, because the next line dereferences the parsed value.
    ASSERT_TRUE(parsed) << a;
    EXPECT_EQ(ControlActionToWire(*parsed), a);
  }
  EXPECT_FALSE(ControlActionFromWire("Member_add"));
  // device_update counts as a membership action although nobody joins or leaves, while role_set
  // does not.
  EXPECT_TRUE(IsMembershipAction("device_update"));
  EXPECT_FALSE(IsMembershipAction("role_set"));
  for (std::string_view r : {"owner", "admin", "member"}) EXPECT_EQ(GroupRoleToWire(*GroupRoleFromWire(r)), r);
  EXPECT_FALSE(GroupRoleFromWire("Owner"));
}

}  // namespace
}  // namespace qel::groupv2
