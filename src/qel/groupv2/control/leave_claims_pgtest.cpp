/*
 * Runs leave requests and claims against a real database, from storing a request to the accepted
 * member_leave that completes it. Each test starts from the same small group, stores a request
 * through the store, claims it at the current head and, where needed, submits the leave with the
 * claim's token. The fixture's clock is moved by hand, so the end of a claim is tested without
 * waiting. Other accepted records move the head, which makes an earlier claim stale.
 */
#include <gtest/gtest.h>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_pgtest_fixture.hpp"
#include "qel/groupv2/control/control_store.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;

// A group of owner_ with admin_ (device "a1") and member_ (devices "m1",
// "m2"); the member wants to leave, the admin completes it.
class LeaveClaimsPgTest : public ControlPgTest {
 protected:
  // The admin gets a ready device first because claiming requires one. The member's devices are
  // added as "m2", "m1" so that a later test can see them come back sorted.
  void SetUp() override {
    ControlPgTest::SetUp();
    group_ = CreateGroup({admin_.ServerPub()});
    Accept(NextMembership(group_, "device_add", admin_, admin_, {"a1"}));
    // The control sequence of the accepted member_add is the joined sequence that a leave request
    // has to name.
    joined_ = Accept(NextMembership(group_, "member_add", admin_, member_, {"m2", "m1"})).head.controlSeq;
  }

  // The time is left empty so that the store takes it from the fixture's clock.
  base::Status Put(const GroupLeaveRequest& r) { return store_.PutLeaveRequest(ctx_, r, {}); }
  // By default the admin claims from "a1" at the head as it is now; a test passes its own head to
  // claim at another one.
  base::Result<GroupLeaveClaim> Claim(const SigningIdentity& actor = FixedAdmin(), std::string device = "a1",
                                      std::optional<std::string> head = std::nullopt) {
    return store_.ClaimLeaveRequest(ctx_, group_, member_.ServerPub(), actor.ServerPub(), device,
                                    head.value_or(Head(group_).stateHeadHash), {});
  }
  // The member_leave the admin submits with a claim.
  ControlSubmission Leave(const GroupLeaveClaim& claim) {
    // The record is built on the head at the time of this call, not at the time of the claim. A
    // stale claim is therefore the reason for a refusal, not an outdated sequence number.
    GroupHomeHead h = Head(group_);
    ControlSubmission s = Membership(group_, h.controlSeq + 1, h.stateHeadHash, "member_leave", admin_,
                                     member_.ServerPub(), claim.targetDeviceIds, h.mlsEpoch + 1);
    s.record.leaveRequest = claim.request;
    s.record.leaveClaim = claim.token;
    // Signed last, once the request and the token are in the record.
    SignControl(s.record, admin_);
    return s;
  }

  std::string group_;
  uint64_t joined_ = 0;
};

TEST_F(LeaveClaimsPgTest, StoringRequests) {
  const GroupLeaveRequest first = LeaveRequest(group_, member_, joined_);
  ASSERT_TRUE(Put(first));
  // The same joined sequence keeps the first request.
  ASSERT_TRUE(Put(LeaveRequest(group_, member_, joined_, kNow - 2 * kMinute)));
  // The list still holds the first request, so the second call succeeded without replacing
  // anything.
  EXPECT_EQ(store_.ListLeaveRequests(ctx_, group_).value(), std::vector<GroupLeaveRequest>{first});

  struct Case {
    std::string name;
    GroupLeaveRequest request;
    std::string want;
  };
  // The admin has been in the group since its genesis and so has the joined sequence 0; that makes
  // 1 a wrong one. Only the first case is stored, and it adds the admin's request to the member's.
  const std::vector<Case> cases = {
      {"4 minutes ahead", LeaveRequest(group_, admin_, 0, kNow + 4 * kMinute), ""},
      {"6 minutes ahead", LeaveRequest(group_, admin_, 0, kNow + 6 * kMinute),
       "Group V2 control actor is not authorized"},
      {"old joined sequence", LeaveRequest(group_, admin_, 1), "Group V2 control actor is not authorized"},
      {"not a member", LeaveRequest(group_, NewIdentity(), 0), "Group V2 control actor is not authorized"},
      {"the owner", LeaveRequest(group_, owner_, 0), "Group V2 owner transfer is unsupported in V1"},
      {"no such group", LeaveRequest(std::string(64, 'f'), member_, 0), "Group V2 was not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Put(c.request)), c.want) << c.name;
  // Two requests remain, the member's and the admin's; the refused ones left nothing behind.
  EXPECT_EQ(store_.ListLeaveRequests(ctx_, group_).value().size(), 2u);
}

TEST_F(LeaveClaimsPgTest, ClaimedLeaveCompletes) {
  ASSERT_TRUE(Put(LeaveRequest(group_, member_, joined_)));
  auto claim = Claim();
  ASSERT_TRUE(claim) << claim.error().Text();
  // The ids come back in sorted order, although they were added as "m2", "m1".
  EXPECT_EQ(claim->targetDeviceIds, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(claim->token.size(), 32u);
  // The helper checks 64 characters, so the 32-character token is doubled to fit it.
  EXPECT_TRUE(mesh::IsLowerHex64(claim->token + claim->token));
  EXPECT_EQ(claim->expiresAt, kNow + 30'000);
  EXPECT_EQ(Accept(Leave(*claim)).disposition, ControlApplyDisposition::kAccepted);
  EXPECT_FALSE(store_.GetMemberProjection(ctx_, group_, member_.ServerPub()).value().active);
  // The accepted leave makes the member inactive, and the list shows requests of active members
  // only.
  EXPECT_TRUE(store_.ListLeaveRequests(ctx_, group_).value().empty());
}

TEST_F(LeaveClaimsPgTest, BusyStaleAndExpiry) {
  ASSERT_TRUE(Put(LeaveRequest(group_, member_, joined_)));
  const GroupLeaveClaim first = Claim().value();
  // A live claim blocks everyone, its holder too, and other requests at
  // the same head.
  EXPECT_TRUE(Claim().error().Is(ErrLeaveClaimBusy));
  // Another member with a ready device is refused as well, so the claim protects the target and
  // not just its holder.
  EXPECT_TRUE(Claim(owner_, "owner-phone").error().Is(ErrLeaveClaimBusy));
  ASSERT_TRUE(Put(LeaveRequest(group_, admin_, 0)));
  // The target is now the admin, whose request has no claim of its own; the member's live claim at
  // the same head blocks it.
  auto second = store_.ClaimLeaveRequest(ctx_, group_, admin_.ServerPub(), owner_.ServerPub(), "owner-phone",
                                         Head(group_).stateHeadHash, {});
  EXPECT_EQ(Text(second), "Group V2 leave is being completed by another member");

  // After the claim ends another member claims with a new token; the old
  // one no longer completes the leave.
  clock_->Advance(30'000);
  // The clock stands exactly at the end of the first claim, 30000 ms after it was made, and that
  // already counts as ended.
  const GroupLeaveClaim renewed = Claim(owner_, "owner-phone").value();
  EXPECT_NE(renewed.token, first.token);
  // The head has not moved since the first claim, so only the replaced token can make this leave
  // stale.
  auto stale = store_.Apply(ctx_, Leave(first), {});
  EXPECT_EQ(Text(stale), "Group V2 leave claim no longer matches the current state");

  struct Case {
    std::string name;
    SigningIdentity actor;
    std::string device;
    std::optional<std::string> head;
    const base::ErrorCode* want;
  };
  // Lets the renewed claim end too, so that no live claim can be the reason for a refusal below.
  clock_->Advance(30'000);
  // Each case changes one thing about a claim that would otherwise succeed: the actor, the head or
  // the device.
  const std::vector<Case> cases = {
      {"own request", member_, "m1", std::nullopt, &ErrLeaveClaimStale},
      {"other head", admin_, "a1", std::string(64, 'e'), &ErrLeaveClaimStale},
      {"device not ready", admin_, "a9", std::nullopt, &ErrControlActorUnauthorized},
  };
  for (const auto& c : cases) {
    auto r = store_.ClaimLeaveRequest(ctx_, group_, member_.ServerPub(), c.actor.ServerPub(), c.device,
                                      c.head.value_or(Head(group_).stateHeadHash), {});
    // Tests the code and not the text, and prints the text when the code differs.
    EXPECT_TRUE(!r && r.error().Is(*c.want)) << c.name << ": " << Text(r);
  }
}

TEST_F(LeaveClaimsPgTest, ClaimDiesWithTheHead) {
  ASSERT_TRUE(Put(LeaveRequest(group_, member_, joined_)));
  const GroupLeaveClaim claim = Claim().value();
  // Any other accepted record moves the head past the claim.
  Accept(NextMembership(group_, "device_update", admin_, admin_, {"a1"}));
  // The leave itself follows the new head; only its token belongs to the old one.
  EXPECT_TRUE(store_.Apply(ctx_, Leave(claim), {}).error().Is(ErrLeaveClaimStale));
  // The owner's request is refused before it is stored, so it is never claimed.
  EXPECT_TRUE(Put(LeaveRequest(group_, owner_, 0)).error().Is(ErrOwnerTransferUnsupported));
  // No request is stored for the owner, so the claim finds no row to work on.
  EXPECT_TRUE(
      store_
          .ClaimLeaveRequest(ctx_, group_, owner_.ServerPub(), admin_.ServerPub(), "a1", Head(group_).stateHeadHash, {})
          .error()
          .Is(ErrLeaveClaimStale));
}

TEST_F(LeaveClaimsPgTest, RejoinReplacesTheRequestAndItsClaim) {
  ASSERT_TRUE(Put(LeaveRequest(group_, member_, joined_)));
  (void)Claim().value();
  // Removing the member leaves the old request and its claim in the table, tied to the earlier
  // joined sequence.
  Accept(NextMembership(group_, "member_remove", admin_, member_, {"m1", "m2"}));
  // The new member_add has a later control sequence, which becomes the new joined sequence.
  const uint64_t rejoined = Accept(NextMembership(group_, "member_add", admin_, member_, {"m1"})).head.controlSeq;
  const GroupLeaveRequest fresh = LeaveRequest(group_, member_, rejoined);
  // The joined sequence differs from the stored one, so this replaces the row instead of keeping
  // it.
  ASSERT_TRUE(Put(fresh));
  EXPECT_EQ(store_.ListLeaveRequests(ctx_, group_).value(), std::vector<GroupLeaveRequest>{fresh});
  // Zero is the value for no claim. The clock has not moved since the first claim, so without this
  // reset the old one would still be running.
  EXPECT_EQ(Scalar("SELECT claim_until FROM group_v2_leave_requests WHERE user_pub = $1", {member_.ServerPub()}), 0);
  // The new request can be claimed at once, without waiting out the 30 seconds of the earlier
  // claim.
  EXPECT_TRUE(Claim());
}

}  // namespace
}  // namespace qel::groupv2
