/*
 * Tests the two parts of the projection that need no database: the rule of which role may submit
 * which action, and the comparison of device lists. Records are filled in by hand with just the
 * fields the role rule reads, and nothing is signed or stored.
 */
#include "qel/groupv2/control/control_projection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/groupv2/control/control_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;

// The role is passed as text, so the fixed keys matter only for whether actor and target are
// equal.
TEST(ControlAuthorization, RoleTable) {
  const std::string actor = FixedAdmin().ServerPub();
  const std::string other = FixedOwner().ServerPub();
  // The last three flags are the expected answers for each role.
  struct Case {
    std::string action;
    bool self;
    bool leaveRequest;
    bool owner, admin, member;
  };
  // The third row shows that this rule alone lets an owner submit a leave for somebody else
  // without a request; ApplyMemberRemovalTx refuses it later.
  const std::vector<Case> cases = {
      {"member_leave", false, true, true, true, true},        {"member_leave", true, false, true, true, true},
      {"member_leave", false, false, true, false, false},     {"member_add", false, false, true, true, false},
      {"member_add", true, false, true, true, false},         {"member_remove", false, false, true, true, false},
      {"device_add", false, false, true, true, false},        {"device_add", true, false, true, true, true},
      {"device_remove", false, false, true, true, false},     {"device_remove", true, false, true, true, true},
      {"device_update", false, false, true, true, false},     {"device_update", true, false, true, true, true},
      {"descriptor_update", false, false, true, true, false}, {"role_set", false, false, true, false, false},
      {"role_set", true, false, true, false, false},          {"relay_set_update", false, false, true, false, false},
      {"group_close", false, false, true, false, false},
  };
  for (const auto& c : cases) {
    GroupControlPayload r;
    r.action = c.action;
    r.actorPub = actor;
    // Leaves the target empty for descriptor_update, which names no member.
    if (c.self || c.action != "descriptor_update") r.targetUserPub = c.self ? actor : other;
    // An empty request is enough, since the rule looks at its presence and not its content.
    if (c.leaveRequest) r.leaveRequest = GroupLeaveRequest{};
    const std::string name = c.action + (c.self ? " self" : "") + (c.leaveRequest ? " with request" : "");
    EXPECT_EQ(ControlActionAuthorized("owner", r), c.owner) << name;
    EXPECT_EQ(ControlActionAuthorized("admin", r), c.admin) << name;
    EXPECT_EQ(ControlActionAuthorized("member", r), c.member) << name;
    // Role texts match exactly, including case, and a leave request does not help an unknown role.
    for (std::string_view role : {"", "Owner", "guest"}) EXPECT_FALSE(ControlActionAuthorized(role, r)) << name;
  }
  // Without a target the actor is never itself.
  GroupControlPayload leave;
  leave.action = "member_leave";
  leave.actorPub = actor;
  EXPECT_FALSE(ControlActionAuthorized("member", leave));
  // An action outside the known set is refused even for the owner.
  leave.action = "member_promote";
  EXPECT_FALSE(ControlActionAuthorized("owner", leave));
}

TEST(ControlProjection, SameStringSet) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(SameStringSet(V{"b", "a"}, V{"a", "b"}));
  EXPECT_TRUE(SameStringSet(V{}, V{}));
  EXPECT_FALSE(SameStringSet(V{"a", "a"}, V{"a", "b"}));
  EXPECT_FALSE(SameStringSet(V{"a"}, V{"a", "b"}));
  // Equal sizes and equal distinct texts; the counts alone differ.
  EXPECT_FALSE(SameStringSet(V{"a", "b", "b"}, V{"a", "a", "b"}));
}

}  // namespace
}  // namespace qel::groupv2
