/*
 * Tests the leave request check with fixed identities: a well-formed request passes and signs a
 * pinned digest, and a table of changed requests gives the expected error texts. Changed payloads
 * are signed again, so a refusal points at the changed field and not at a stale signature.
 */
#include "qel/groupv2/control/leave_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/control/control_testing.hpp"
#include "qel/groupv2/group_errors.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;

TEST(LeaveRequest, SignedRequestValidatesAndSignsItsGoldenDigest) {
  const SigningIdentity admin = FixedAdmin();
  GroupLeaveRequest r = LeaveRequest(std::string(kFixedGroupID), admin, 3, kNow);
  EXPECT_EQ(Text(ValidateGroupLeaveRequest(r)), "");
  // The digest the member signs, computed once from the fixed key and kept.
  auto digest = unsea::SigningDigest(kGroupLeaveRequestDomain, static_cast<const GroupLeavePayload&>(r)).value();
  // A change to the domain string, a field or its encoding shows up here; it would also make
  // signatures from existing members fail.
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(digest)),
            "9f47cf5d5e482b01f53ea433c675ab0cbae88badb0add3bb13a9b75d8be4f2bc");
}

TEST(LeaveRequest, MutationsAndTheirTexts) {
  const SigningIdentity admin = FixedAdmin();
  const SigningIdentity other = FixedOwner();
  const std::string unauthorized = "Group V2 control actor is not authorized";
  struct Case {
    std::string name;
    std::function<void(GroupLeaveRequest&)> mutate;
    std::string want;
  };
  // The fallback "x" lets such a case still reach the validator, which must refuse it.
  const auto resign = [&](GroupLeaveRequest& r, const SigningIdentity& by) {
    // An out-of-range number has no canonical JSON and cannot be signed.
    r.signature = by.Sign(kGroupLeaveRequestDomain, static_cast<const GroupLeavePayload&>(r)).value_or("x");
  };
  const std::vector<Case> cases = {
      {"key with spaces",
       [&](auto& r) {
         r.userPub = " " + r.userPub;
         resign(r, admin);
       },
       unauthorized},
      {"version 2",
       [&](auto& r) {
         r.version = 2;
         resign(r, admin);
       },
       unauthorized},
      {"signed by another key", [&](auto& r) { resign(r, other); }, unauthorized},
      {"joined sequence beyond 2^53-1",
       [&](auto& r) {
         // This is 2^53, one above the largest integer the check accepts.
         r.joinedControlSeq = 9007199254740992u;
         resign(r, admin);
       },
       unauthorized},
      {"negative createdAt",
       [&](auto& r) {
         r.createdAt = -5;
         resign(r, admin);
       },
       unauthorized},
      {"far future createdAt",
       [&](auto& r) {
         // A year ahead still passes, because the validator reads no clock.
         r.createdAt = kNow + 365 * 24 * kHour;
         resign(r, admin);
       },
       ""},
      {"group id of 42 characters",
       [&](auto& r) {
         // Unpadded base64url needs 43 characters for 32 bytes. The id is checked first, so its
         // own text comes back.
         r.groupId.pop_back();
         resign(r, admin);
       },
       "groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
  };
  for (const auto& c : cases) {
    GroupLeaveRequest r = LeaveRequest(std::string(kFixedGroupID), admin, 3);
    c.mutate(r);
    auto st = ValidateGroupLeaveRequest(r);
    EXPECT_EQ(Text(st), c.want) << c.name;
    if (c.want == unauthorized) {
      EXPECT_TRUE(st.error().Is(ErrControlActorUnauthorized)) << c.name;
    }
  }
}

}  // namespace
}  // namespace qel::groupv2
