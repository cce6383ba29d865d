#pragma once

// Store tests of the Home's intake and delivery store (included by pgtests
// only): the schema database with the Group V2 Home tables emptied, a Home
// head for the fixed group written directly (control sequence 4, MLS epoch
// 3, the state head of hometest::Application), member and device rows, and
// published device credentials, all on a fake clock at kNow.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qel/base/clock.hpp"
#include "qel/groupv2/home/application_store.hpp"
#include "qel/groupv2/home/home_record_rules.hpp"
#include "qel/groupv2/home/home_testing.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2::hometest {

inline const std::string kGroup(kFixedGroupID);
inline constexpr uint64_t kHeadControlSeq = 4;

template <class T>
bool Failed(const base::Result<T>& r, const base::ErrorCode& code) {
  return !r && base::Is(r.error(), code);
}
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

class HomePgTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    for (const char* table :
         {"group_v2_message_identity_conflicts", "group_v2_home_settlements", "group_v2_home_delivery_outbox",
          "group_v2_home_route_refs", "group_v2_home_delivery_batches", "group_v2_message_recipient_devices",
          "group_v2_message_recipients", "group_v2_messages", "group_v2_member_devices", "group_v2_members",
          "group_v2_home_heads", "group_v2_device_credential_revocations", "group_v2_device_credentials",
          "mesh_dht_record_conflicts", "mesh_dht_records"}) {
      auto r = pool().Exec(ctx, std::string("DELETE FROM ") + table);
      ASSERT_TRUE(r) << r.error().Text();
    }
    Exec(R"(INSERT INTO group_v2_home_heads (group_id, last_group_seq, control_seq, mls_epoch, state_head_hash,
      owner_pub, relay_epoch, primary_node_id, replica_node_ids, descriptor_hash, forked, closed, updated_at)
      VALUES ($1, 4, $2, 3, $3, $4, 1, $5, '[]'::jsonb, $6, false, false, $7))",
         {kGroup, static_cast<int64_t>(kHeadControlSeq), base::Sha256Hex("state-head"), owner.ServerPub(),
          home.NodeID(), base::Sha256Hex("descriptor"), kNow - kHour});
    AddMember(owner);
    AddDevice(owner, "phone", 0);
    Publish(owner, device, "phone");
  }

 public:
  void Exec(std::string_view sql, const base::pg::Params& params = {}) {
    auto r = pool().Exec(ctx, sql, params);
    ASSERT_TRUE(r) << r.error().Text();
  }
  int64_t Scalar(std::string_view sql, const base::pg::Params& params = {}) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx, sql, params, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }
  std::string Text(std::string_view sql, const base::pg::Params& params = {}) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx, sql, params, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? std::string(row->Text(0)) : std::string();
  }

  void AddMember(const SigningIdentity& user, bool active = true) {
    Exec(R"(INSERT INTO group_v2_members (group_id, user_pub, role, active, joined_control_seq, removed_control_seq,
      updated_at) VALUES ($1, $2, 'member', $3, 0, $4, $5))",
         {kGroup, user.ServerPub(), active, active ? base::pg::Param() : base::pg::Param(int64_t{1}), kNow - kHour});
  }
  void AddDevice(const SigningIdentity& user, std::string device, int64_t added, bool ready = true) {
    Exec(R"(INSERT INTO group_v2_member_devices (group_id, user_pub, device_id, active, ready, added_control_seq,
      removed_control_seq, updated_at) VALUES ($1, $2, $3, true, $4, $5, NULL, $6))",
         {kGroup, user.ServerPub(), device, ready, added, kNow - kHour});
  }
  DeviceCredentialRecord Publish(const SigningIdentity& user, const SigningIdentity& key, std::string device) {
    DeviceCredentialRecord c = Credential(user, key, std::move(device));
    auto put = credentials.Put(ctx, c, {});
    EXPECT_TRUE(put) << put.error().Text();
    return c;
  }

  // `count` copies of message `from` of kGroup with its recipients, their
  // devices, its batches (under ids of their own, bodies as they were),
  // route refs and outbox rows, as messages of `group` from sequence `first`
  // on, due at `next` (0: never planned): a backlog without planning each.
  void CopyMessage(uint64_t from, const std::string& group, int64_t first, int count, int64_t next) {
    // $1 group, $2 first sequence, $3 count, $4 and $5 the message copied.
    const base::pg::Params params{group, first, int64_t{count}, kGroup, static_cast<int64_t>(from)};
    const std::string seq = "$2::bigint + g - 1";
    const std::string message = "'group_id', $1::text, 'group_seq', " + seq;
    const std::string batch =
        "'batch_id', encode(sha256(convert_to(t.batch_id || ':' || (" + seq + "), 'UTF8')), 'hex')";
    const auto copy = [&](std::string_view table, const std::string& set, std::string_view source, std::string_view of,
                          const base::pg::Params& p) {
      Exec(fmt::format("INSERT INTO {0} SELECT (jsonb_populate_record(NULL::{0}, to_jsonb(t) || "
                       "jsonb_build_object({1}))).* FROM {2} CROSS JOIN generate_series(1, $3::int) g "
                       "WHERE {3}.group_id = $4 AND {3}.group_seq = $5",
                       table, set, source, of),
           p);
    };
    base::pg::Params withNext = params;
    withNext.push_back(next);
    copy("group_v2_messages",
         message + ", 'message_id', t.message_id || '-' || (" + seq +
             "), 'home_plan_next_attempt_at', $6::bigint, 'home_plan_attempt_count', 0, 'home_plan_settled_until', 0",
         "group_v2_messages t", "t", withNext);
    for (const char* table : {"group_v2_message_recipients", "group_v2_message_recipient_devices"}) {
      copy(table, message, std::string(table) + " t", "t", params);
    }
    for (const char* table : {"group_v2_home_delivery_batches", "group_v2_home_route_refs"}) {
      copy(table, message + ", " + batch, std::string(table) + " t", "t", params);
    }
    // The outbox names its message through its batch only (the group key
    // given is one it has not, and is left out).
    copy("group_v2_home_delivery_outbox", batch + ", 'group_id', $1::text",
         "group_v2_home_delivery_outbox t JOIN group_v2_home_delivery_batches b USING (batch_id)", "b", params);
  }

  // Accepted at this Home's route.
  base::Result<ApplicationAcceptResult> Submit(const GroupApplicationEnvelope& e, int64_t nowMs = 0) {
    return applications.AcceptAtHome(ctx, e, home.NodeID(), 1, nowMs ? At(nowMs) : mesh::MeshTime{});
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kNow);
  SigningIdentity owner = FixedOwner();
  SigningIdentity home = FixedHome();
  SigningIdentity device = FixedDevice();
  DeviceCredentialStore credentials{PoolPtr(), clock};
  ApplicationStore applications{PoolPtr(), {}, clock};
};

}  // namespace qel::groupv2::hometest
