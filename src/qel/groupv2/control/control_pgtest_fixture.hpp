#pragma once

// Store tests of the Group V2 control plane (included by pgtests only):
// the schema database with every control-plane table emptied, a control
// store on a fake clock whose Home is `home_`, and helpers that create
// groups and submit signed records.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/control/control_testing.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2::controltest {

class ControlPgTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    for (const char* table : {"group_v2_leave_requests", "group_v2_control_conflicts", "group_v2_control_pending",
                              "group_v2_control_records", "group_v2_member_devices", "group_v2_members",
                              "group_v2_authority_projections", "group_v2_home_heads", "group_v2_descriptors",
                              "group_v2_group_creations", "mesh_dht_records", "mesh_dht_record_conflicts"}) {
      auto r = pool().Exec(ctx_, std::string("DELETE FROM ") + table);
      ASSERT_TRUE(r) << r.error().Text();
    }
  }

  ControlStoreOptions Options() {
    ControlStoreOptions o;
    o.endpointPolicy = mesh::dht::dhttest::TestPolicy();
    o.homeNodeID = home_.NodeID();
    o.clock = clock_;
    return o;
  }

  // A group owned by owner_ with the given admins, created at its Home with
  // the owner's device "owner-phone".
  std::string CreateGroup(std::vector<std::string> admins = {}) {
    std::string id = mesh::dht::dhttest::RandomGroupID();
    auto created = store_.CreateGroupWithOwnerDevice(ctx_, Genesis(id, owner_, home_.NodeID(), std::move(admins)),
                                                     "owner-phone", {});
    EXPECT_TRUE(created) << created.error().Text();
    return id;
  }

  GroupHomeHead Head(const std::string& group) {
    auto h = store_.GetHomeHead(ctx_, group);
    EXPECT_TRUE(h) << h.error().Text();
    return h.value_or(GroupHomeHead{});
  }

  // A signed record at the head's next position (or `seq`), chained to the
  // head (or `previous`).
  ControlSubmission Next(const std::string& group, std::string action, const SigningIdentity& actor,
                         std::optional<uint64_t> seq = std::nullopt,
                         std::optional<std::string> previous = std::nullopt) {
    GroupHomeHead h = Head(group);
    ControlSubmission s;
    s.record =
        Control(group, seq.value_or(h.controlSeq + 1), previous.value_or(h.stateHeadHash), std::move(action), actor);
    return s;
  }

  // A signed membership action at the head's next position.
  ControlSubmission NextMembership(const std::string& group, std::string action, const SigningIdentity& actor,
                                   const SigningIdentity& target, std::vector<std::string> devices,
                                   std::string_view tag = "c") {
    GroupHomeHead h = Head(group);
    return Membership(group, h.controlSeq + 1, h.stateHeadHash, std::move(action), actor, target.ServerPub(),
                      std::move(devices), h.mlsEpoch + 1, tag);
  }

  ControlApplyResult Accept(const ControlSubmission& s) {
    auto r = store_.Apply(ctx_, s, {});
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(ControlApplyResult{});
  }

  int64_t Scalar(std::string_view sql, const base::pg::Params& params = {}) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx_, sql, params, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity admin_ = FixedAdmin();
  SigningIdentity home_ = FixedHome();
  SigningIdentity member_ = NewIdentity();
  ControlStore store_{PoolPtr(), Options()};
};

}  // namespace qel::groupv2::controltest
