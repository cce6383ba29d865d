/*
 * Runs the read side of the control store against a PostgreSQL database and checks what comes back
 * as well as which error is reported. Groups are built through the fixture's submissions, so a
 * test knows how many control records a group holds and what the head's controlSeq must be. States
 * that accepted changes would not leave behind, such as an exhausted sequence, a device that lost
 * its readiness or an edited record, are written with direct SQL before the read.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_pgtest_fixture.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/control/home_head.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;

// Fills a control chain with role_set records, which carry no MLS Commit, so a group can grow to
// many records without touching devices or the epoch.
class ControlReadsPgTest : public ControlPgTest {
 protected:
  // A group with `count` accepted role changes of the admin.
  std::string GroupWithRecords(int count) {
    const std::string group = CreateGroup({admin_.ServerPub()});
    for (int i = 0; i < count; ++i) {
      // Built inside the loop because a record carries the hash of the one before it, so the
      // previous submission must be accepted first.
      ControlSubmission s = Next(group, "role_set", owner_);
      s.record.targetUserPub = admin_.ServerPub();
      // The admin starts as an admin, so beginning with "member" makes each record a real change:
      // i = 0 gives member, 1 admin, 2 member.
      s.record.targetRole = i % 2 ? "admin" : "member";
      // The signature covers the whole payload, so it has to be made after the target fields are
      // set.
      SignControl(s.record, owner_);
      Accept(s);
    }
    return group;
  }
};

TEST_F(ControlReadsPgTest, HeadReadsAndSequenceAllocation) {
  const std::string group = CreateGroup();
  auto tx = pool().Begin(ctx_).value();
  ASSERT_TRUE(ReadGroupHomeHead(ctx_, tx, group, true).value());
  EXPECT_EQ(AllocateGroupSequenceTx(ctx_, tx, group).value(), 1u);
  // A second allocator waits for the row and gets the next number.
  base::Result<uint64_t> second;
  std::thread other([&] {
    auto t2 = pool().Begin(ctx_).value();
    second = AllocateGroupSequenceTx(ctx_, t2, group);
    ASSERT_TRUE(t2.Commit(ctx_));
  });
  // A wait for a row changed by an open transaction shows up in pg_locks as an ungranted lock on
  // that transaction's id. Committing only after it appears proves that the two allocators really
  // overlapped; otherwise the first could finish before the second starts, and 2 would prove
  // nothing about waiting.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'transactionid' AND NOT granted") >= 1; }));
  ASSERT_TRUE(tx.Commit(ctx_));
  // The thread writes second without a lock, so it may be read only after the join.
  other.join();
  EXPECT_EQ(second.value(), 2u);

  // A missing head is an empty value here, not an error: value() succeeds and holds nothing.
  EXPECT_FALSE(ReadGroupHomeHead(ctx_, pool(), std::string(64, 'f'), false).value());
  // With 2^53 - 1, the last JSON-safe integer, already used, the next number would leave the
  // range.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE group_v2_home_heads SET last_group_seq = 9007199254740991 WHERE group_id = $1",
                          {group}));
  // An exhausted sequence and a missing head share one message, so a caller can't tell them apart
  // by its text.
  for (const std::string& id : {group, std::string(64, 'f')}) {
    auto t = pool().Begin(ctx_).value();
    EXPECT_EQ(Text(AllocateGroupSequenceTx(ctx_, t, id)), "Group V2 groupSeq is exhausted or the Home head is missing");
  }
}

TEST_F(ControlReadsPgTest, StoredHeadChecks) {
  const std::string group = CreateGroup();
  GroupHomeHead head = Head(group);
  auto tx = pool().Begin(ctx_).value();
  // The row vanishes inside the same transaction that then persists the head, so the write finds
  // nothing to update and must report it.
  ASSERT_TRUE(tx.Exec(ctx_, "DELETE FROM group_v2_home_heads WHERE group_id = $1", {group}));
  EXPECT_EQ(Text(PersistGroupHomeHeadTx(ctx_, tx, kNow, head)),
            "Group V2 Home head disappeared during the transaction");
  // Rows the table's constraints keep out, in a session table of the same
  // name that hides it until the rollback.
  ASSERT_TRUE(tx.Exec(ctx_, "CREATE TEMP TABLE group_v2_home_heads (LIKE public.group_v2_home_heads)"));
  // $3 fills the state hash, the primary node and the descriptor hash alike, so cases differ only
  // in lastSeq, relayEpoch and replicas.
  const std::string insert = R"(INSERT INTO group_v2_home_heads
      (group_id, last_group_seq, control_seq, mls_epoch, state_head_hash, owner_pub, relay_epoch, primary_node_id,
       replica_node_ids, descriptor_hash, forked, closed, updated_at)
    VALUES ($1, $2, 0, 0, $3, 'o', $4, $3, $5::jsonb, $3, FALSE, FALSE, 0))";
  // want is the beginning of the expected error; an empty one means that the read succeeds.
  struct Case {
    int64_t lastSeq;
    int64_t relayEpoch;
    std::string replicas;
    std::string want;
  };
  // In turn: a relay epoch of 0, a negative sequence, replicas that are valid JSON but not a list,
  // a sequence one past 2^53 - 1, and a row that is accepted.
  const std::vector<Case> cases = {
      {0, 0, "[]", "stored Group V2 Home head contains an invalid sequence"},
      {-1, 1, "[]", "stored Group V2 Home head contains an invalid sequence"},
      {0, 1, "{}", "decode Group V2 Home replicas: "},
      {9007199254740992, 1, "[]", "stored Group V2 Home head exceeds the JSON-safe integer range"},
      {0, 1, "[\"a\"]", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = mesh::dht::dhttest::HexID("d", i);
    ASSERT_TRUE(tx.Exec(ctx_, insert, {id, c.lastSeq, std::string(64, '0'), c.relayEpoch, c.replicas}));
    auto read = ReadGroupHomeHead(ctx_, tx, id, false);
    // Only the prefix is compared, because the replica error goes on with the decoder's own text.
    // An empty want matches anything here, so the next check is what decides the accepted row.
    EXPECT_EQ(Text(read).substr(0, c.want.size()), c.want) << i;
    EXPECT_EQ(read.has_value(), c.want.empty()) << i;
    if (!read && c.want.starts_with("stored")) {
      EXPECT_TRUE(read.error().Is(ErrStoredGroupState)) << i;
    }
  }
}

TEST_F(ControlReadsPgTest, ControlRecordPages) {
  const std::string group = GroupWithRecords(3);
  const GroupHomeHead head = Head(group);
  // Starting after 0 includes the first record, and a limit of 0 selects the default page size,
  // not an empty page.
  auto [all, at] = store_.ListControlRecords(ctx_, group, 0, 0).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(at, head);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].record.controlSeq, i + 1);
  // The start is exclusive: after 1 comes record 2. Starting after the head, 3, gives an empty
  // page, while 4 lies beyond it and is an error.
  EXPECT_EQ(store_.ListControlRecords(ctx_, group, 1, 1).value().first.at(0).record.controlSeq, 2u);
  EXPECT_TRUE(store_.ListControlRecords(ctx_, group, 3, 10).value().first.empty());
  EXPECT_EQ(Text(store_.ListControlRecords(ctx_, group, 4, 10)),
            "afterControlSeq exceeds the confirmed Group V2 control head");

  const std::string hash = all[1].recordHash;
  EXPECT_EQ(store_.GetControlRecordByHash(ctx_, group, hash).value(), all[1]);
  const std::string other = GroupWithRecords(1);
  // A hash cut to 63 characters, a hash from another group and an unknown hash all end as not
  // found.
  for (const auto& [id, h] : std::vector<std::pair<std::string, std::string>>{
           {group, hash.substr(0, 63)}, {other, hash}, {group, std::string(64, '0')}}) {
    EXPECT_TRUE(store_.GetControlRecordByHash(ctx_, id, h).error().Is(ErrGroupNotFound)) << h;
  }
  EXPECT_TRUE(store_.GetControlRecord(ctx_, group, 4).error().Is(ErrGroupNotFound));

  // Both ends of the range are inclusive and the upper one may lie far beyond the last record. A
  // start of 0 or one above the end is refused.
  EXPECT_EQ(store_.ListControlGroupSequences(ctx_, group, 1, 9007199254740991).value(),
            (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(store_.ListControlGroupSequences(ctx_, group, 2, 2).value(), std::vector<uint64_t>{2});
  EXPECT_EQ(Text(store_.ListControlGroupSequences(ctx_, group, 0, 2)), "Group V2 control sequence range is invalid");
  EXPECT_EQ(Text(store_.ListControlGroupSequences(ctx_, group, 3, 2)), "Group V2 control sequence range is invalid");

  // A tampered stored record is reported as such.
  ASSERT_TRUE(
      pool().Exec(ctx_,
                  "UPDATE group_v2_control_records SET record_json = jsonb_set(record_json, '{createdAt}', '1') "
                  "WHERE group_id = $1 AND control_seq = 2",
                  {group}));
  // Only the JSON was edited, so the hash computed from it no longer agrees with the stored one.
  auto tampered = store_.GetControlRecord(ctx_, group, 2);
  EXPECT_EQ(Text(tampered), "stored Group V2 control record hash mismatch");
  EXPECT_TRUE(tampered.error().Is(ErrStoredGroupState));
  // One bad record fails the whole page, although records 1 and 3 are intact.
  EXPECT_EQ(Text(store_.ListControlRecords(ctx_, group, 0, 0)), "stored Group V2 control record hash mismatch");
}

TEST_F(ControlReadsPgTest, LimitsOfControlPages) {
  // One record more than the largest page, so the cut at 100 and the remainder of 1 both show.
  const std::string group = GroupWithRecords(101);
  EXPECT_EQ(store_.ListControlRecords(ctx_, group, 0, 0).value().first.size(), 50u);
  EXPECT_EQ(store_.ListControlRecords(ctx_, group, 0, 500).value().first.size(), 100u);
  EXPECT_EQ(store_.ListControlRecords(ctx_, group, 100, 500).value().first.size(), 1u);
}

TEST_F(ControlReadsPgTest, HeadsDescriptorsAndMembers) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  EXPECT_EQ(Text(store_.GetHomeHead(ctx_, std::string(64, 'f'))), "Group V2 was not found");
  EXPECT_EQ(Text(store_.GetHomeHead(ctx_, "short")),
            "groupId must be canonical 32-byte base64url or lowercase hexadecimal");
  EXPECT_EQ(Text(store_.GetDescriptor(ctx_, std::string(64, 'f'))), "Group V2 was not found");

  // The admin has no device: a member, not a ready one.
  auto admin = store_.GetMemberProjection(ctx_, group, admin_.ServerPub()).value();
  EXPECT_TRUE(admin.active);
  EXPECT_FALSE(admin.ready);
  // Managing members depends on the role, not on having a ready device.
  EXPECT_TRUE(store_.CanManageMembers(ctx_, group, admin_.ServerPub()).value());
  EXPECT_TRUE(store_.GetMemberProjection(ctx_, group, member_.ServerPub()).error().Is(ErrControlActorUnauthorized));
  EXPECT_TRUE(store_.CanManageMembers(ctx_, group, member_.ServerPub()).error().Is(ErrControlActorUnauthorized));

  Accept(NextMembership(group, "member_add", owner_, member_, {"m1"}));
  // A plain member gets false, whereas the same key got an error before it was added.
  EXPECT_FALSE(store_.CanManageMembers(ctx_, group, member_.ServerPub()).value());
  // A device not yet ready (as after a join) makes its member not ready.
  ASSERT_TRUE(
      pool().Exec(ctx_, "UPDATE group_v2_member_devices SET ready = FALSE WHERE user_pub = $1", {member_.ServerPub()}));
  EXPECT_FALSE(store_.GetMemberProjection(ctx_, group, member_.ServerPub()).value().ready);
  EXPECT_EQ(store_.CountReadyMembers(ctx_, group).value(), 1);  // the owner

  // A removed admin manages nothing.
  Accept(NextMembership(group, "device_add", admin_, admin_, {"a1"}));
  Accept(NextMembership(group, "member_remove", owner_, admin_, {"a1"}));
  EXPECT_FALSE(store_.CanManageMembers(ctx_, group, admin_.ServerPub()).value());
  // Removal keeps the device row and marks it with the removing record's controlSeq, here the
  // head's. A device that was never added, a2, is an error instead.
  auto removed = store_.GetDeviceProjection(ctx_, group, admin_.ServerPub(), "a1").value();
  EXPECT_FALSE(removed.active || removed.ready);
  EXPECT_EQ(removed.removedControlSeq, Head(group).controlSeq);
  EXPECT_TRUE(
      store_.GetDeviceProjection(ctx_, group, admin_.ServerPub(), "a2").error().Is(ErrControlActorUnauthorized));
  EXPECT_EQ(Text(store_.GetDeviceProjection(ctx_, group, admin_.ServerPub(), "a/2")),
            "deviceId contains unsupported characters");

  // The flag includes removed rows: owner, member and the removed admin make 3, and without the
  // admin 2. The member still counts though its device is not ready.
  auto everyone = store_.ListMembers(ctx_, group, true).value();
  ASSERT_EQ(everyone.size(), 3u);
  EXPECT_EQ(store_.ListMembers(ctx_, group, false).value().size(), 2u);
  EXPECT_EQ(store_.ListDevices(ctx_, group, admin_.ServerPub(), false).value().size(), 0u);
  EXPECT_EQ(store_.ListDevices(ctx_, group, admin_.ServerPub(), true).value().size(), 1u);
}

TEST_F(ControlReadsPgTest, ReadyMemberPages) {
  const std::string group = CreateGroup();
  std::vector<SigningIdentity> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(NewIdentity());
    Accept(NextMembership(group, "member_add", owner_, members.back(), {"d"}));
  }
  // One member without a ready device never shows.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE group_v2_member_devices SET ready = FALSE WHERE user_pub = $1",
                          {members[0].ServerPub()}));
  // The limit must be from 1 to 100; unlike in ListControlRecords, a value outside is refused and
  // not adjusted.
  for (int limit : {0, 101})
    EXPECT_EQ(Text(store_.ListMemberPage(ctx_, group, "", limit)), "invalid Group V2 member page");

  // The owner and two ready members fill the page exactly, which checks that a full page alone
  // does not set hasMore. controlSeq is 3 from the three member_add records; the direct update
  // adds none.
  auto whole = store_.ListMemberPage(ctx_, group, "", 3).value();
  EXPECT_EQ(whole.members.size(), 3u);
  EXPECT_FALSE(whole.hasMore);
  EXPECT_EQ(whole.readyMemberCount, 3);
  EXPECT_EQ(whole.controlSeq, 3u);
  EXPECT_EQ(whole.nextAfterPub, whole.members.back().userPub);
  std::vector<std::string> paged;
  std::string after;
  // Pages of one, each continued from the last key returned, must give the same members in the
  // same order, with none skipped or repeated at a page border.
  for (bool more = true; more;) {
    auto page = store_.ListMemberPage(ctx_, group, after, 1).value();
    for (const auto& m : page.members) paged.push_back(m.userPub);
    after = page.nextAfterPub;
    more = page.hasMore;
  }
  std::vector<std::string> want;
  for (const auto& m : whole.members) want.push_back(m.userPub);
  EXPECT_EQ(paged, want);
  // An unknown group surfaces as ErrNoRows here, not as ErrGroupNotFound.
  EXPECT_TRUE(store_.ListMemberPage(ctx_, std::string(64, 'f'), "", 100).error().Is(base::pg::ErrNoRows));
}

}  // namespace
}  // namespace qel::groupv2
