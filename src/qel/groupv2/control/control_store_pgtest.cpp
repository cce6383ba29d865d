/*
 * Runs the control store against a PostgreSQL database and checks group creation, the acceptance
 * of signed control records, and the parking of records that arrive ahead of their turn. A test
 * usually creates a group, builds submissions against its current head, applies them, and compares
 * the disposition or error text, the returned head and the rows read back by SQL. Order matters
 * throughout: a record names a position and the hash before it, so one built before another is
 * accepted goes stale afterwards. Quota tests insert filler rows directly, so that the store's own
 * calls meet the limit exactly. Two tests run threads against each other to check that one group
 * or one record wins.
 */
#include "qel/groupv2/control/control_store.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_pgtest_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;
using D = ControlApplyDisposition;

// Adds two helpers to the shared fixture, whose store, clock, identities and database pool the
// tests use. Successful and refused applications can both carry a ControlApplyResult, and Outcome
// lets a test read either in the same way.
class ControlStorePgTest : public ControlPgTest {
 protected:
  // The result an outcome carries, as value or as its error's detail.
  static ControlApplyResult Outcome(const base::Result<ControlApplyResult>& r) {
    // A success is copied out directly. The error is looked into only when there is no value.
    if (r) return *r;
    const auto* detail = r.error().As<ControlApplyResult>();
    // An error without a detail gives a default-constructed result, which looks like an ordinary
    // one to the caller. A test that must tell the two apart asks the error for
    // As<ControlApplyResult>() and compares with nullptr, as the gap test does.
    return detail ? *detail : ControlApplyResult{};
  }

  // The owner's role_set of admin_ to `role` at the head's next position
  // (or `seq` after `previous`), signed.
  ControlSubmission RoleSet(const std::string& group, std::string role, std::optional<uint64_t> seq = std::nullopt,
                            std::optional<std::string> previous = std::nullopt, int64_t createdAt = kNow - kMinute) {
    // The signature comes last, after target, role and createdAt are set, because a field changed
    // later would no longer be the one signed. Without `seq` and `previous` the record follows the
    // head at the time of the call, so a stored RoleSet goes stale once another record is
    // accepted. A different `createdAt` gives an otherwise equal record another hash, which the
    // parking test uses.
    ControlSubmission s = Next(group, "role_set", owner_, seq, std::move(previous));
    s.record.targetUserPub = admin_.ServerPub();
    s.record.targetRole = std::move(role);
    s.record.createdAt = createdAt;
    SignControl(s.record, owner_);
    return s;
  }
};

// ---- creation ----

TEST_F(ControlStorePgTest, CreationThenDuplicateThenOtherContent) {
  const std::string id = mesh::dht::dhttest::RandomGroupID();
  const GroupDescriptor genesis = Genesis(id, owner_, home_.NodeID(), {admin_.ServerPub()});
  auto created = store_.CreateGroupWithOwnerDevice(ctx_, genesis, "owner-phone", {});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->disposition, GroupCreateDisposition::kCreated);
  // The store must report the same hash that is computed here from the descriptor, since later
  // calls use it to tell a duplicate from other content.
  EXPECT_EQ(created->descriptorHash, GroupDescriptorHash(genesis).value());
  EXPECT_EQ(created->head, Head(id));
  EXPECT_EQ(created->head.stateHeadHash, kGenesis);
  EXPECT_EQ(created->head.relaySet.primaryNodeId, home_.NodeID());

  // Other signatures over the same payload are the same group.
  GroupDescriptor resigned = genesis;
  resigned.signatures.push_back({admin_.ServerPub(), "not verified"});
  auto again = store_.CreateGroupWithOwnerDevice(ctx_, resigned, "owner-phone", {});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->disposition, GroupCreateDisposition::kDuplicate);
  EXPECT_EQ(again->descriptorHash, created->descriptorHash);
  EXPECT_EQ(again->head, created->head);

  // Same id and owner, but no admin and an earlier createdAt, so the content differs and this is
  // not a duplicate.
  GroupDescriptor other = Genesis(id, owner_, home_.NodeID(), {}, kNow - 2 * kMinute);
  auto refused = store_.CreateGroup(ctx_, other, {});
  EXPECT_EQ(Text(refused), "Group V2 already exists with different content");
  EXPECT_TRUE(refused.error().Is(ErrGroupExists));

  // The owner and the admin named in the first descriptor are both still there: the refused second
  // creation, which listed no admin, changed no member.
  auto members = store_.ListMembers(ctx_, id, true).value();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(store_.GetMemberProjection(ctx_, id, owner_.ServerPub()).value().role, GroupRole::kOwner);
  EXPECT_EQ(store_.GetMemberProjection(ctx_, id, admin_.ServerPub()).value().role, GroupRole::kAdmin);
  auto device = store_.GetDeviceProjection(ctx_, id, owner_.ServerPub(), "owner-phone").value();
  EXPECT_TRUE(device.active && device.ready);
  // Creation also writes the authority projection, and it starts at control epoch 0. Accepted
  // records move it later.
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM group_v2_authority_projections WHERE group_id = $1 AND control_epoch = 0", {id}), 1);
}

TEST_F(ControlStorePgTest, CreationRefusals) {
  const std::string id = mesh::dht::dhttest::RandomGroupID();
  struct Case {
    std::string name;
    GroupDescriptor descriptor;
    std::string device;
    std::string want;
  };
  // One step past kNow is the smallest createdAt that lies in the future, so this case sits right
  // at the boundary.
  GroupDescriptor future = Genesis(id, owner_, home_.NodeID(), {}, kNow + 1);
  GroupDescriptor epoch = Genesis(id, owner_, home_.NodeID());
  epoch.controlEpoch = 1;
  // Signed again after the change, so that the refusal is about the epoch and not about a
  // signature that no longer fits. The head case below does the same.
  SignDescriptor(epoch, owner_);
  GroupDescriptor head = Genesis(id, owner_, home_.NodeID());
  head.stateHeadHash = std::string(64, '1');
  SignDescriptor(head, owner_);
  // The cases share one group id. That works only because none of them creates the group: an
  // accepted one would make the later ones meet an existing group instead of their own refusal.
  const std::vector<Case> cases = {
      {"createdAt 1 ms ahead", future, "d", "new Group V2 descriptor createdAt cannot be in the future"},
      {"control epoch 1", epoch, "d",
       "new Group V2 descriptors must reference control epoch 0, MLS epoch 0, and the protocol genesis hash"},
      {"non-genesis head", head, "d",
       "new Group V2 descriptors must reference control epoch 0, MLS epoch 0, and the protocol genesis hash"},
      {"another relay as Home", Genesis(id, owner_, NewIdentity().NodeID()), "d",
       "new Group V2 relay set does not name this relay as its Home"},
      {"bad device id", Genesis(id, owner_, home_.NodeID()), "a/b", "deviceId contains unsupported characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(store_.CreateGroupWithOwnerDevice(ctx_, c.descriptor, c.device, {})), c.want) << c.name;
  }
  // Counts the whole table, not just this id, so it also relies on the test starting without
  // groups.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_descriptors"), 0);
  // A store built without a pool must answer with an error instead of using the null pointer.
  ControlStore bare(nullptr, Options());
  EXPECT_EQ(Text(bare.CreateGroup(ctx_, Genesis(id, owner_, home_.NodeID()), {})),
            "Group V2 control store is not initialized");
}

// A group may be created without its owner's device. Repeating the creation with a device id then
// answers kDuplicate and still adds the device, but only while no other owner device is active.
TEST_F(ControlStorePgTest, DuplicateCreationRepairsTheOwnerDeviceOnce) {
  const std::string id = mesh::dht::dhttest::RandomGroupID();
  const GroupDescriptor genesis = Genesis(id, owner_, home_.NodeID());
  ASSERT_TRUE(store_.CreateGroup(ctx_, genesis, {}));
  EXPECT_TRUE(store_.ListDevices(ctx_, id, owner_.ServerPub(), true).value().empty());
  auto repaired = store_.CreateGroupWithOwnerDevice(ctx_, genesis, "phone", {});
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(repaired->disposition, GroupCreateDisposition::kDuplicate);
  EXPECT_EQ(store_.ListDevices(ctx_, id, owner_.ServerPub(), false).value().size(), 1u);
  // The same device a second time is accepted and adds nothing: the list still holds one device at
  // the end.
  EXPECT_TRUE(store_.CreateGroupWithOwnerDevice(ctx_, genesis, "phone", {}));
  // "phone" is active by now, so a creation naming "tablet" is a conflict and not a second repair.
  // Otherwise a repeated creation could add devices without a signed record.
  auto other = store_.CreateGroupWithOwnerDevice(ctx_, genesis, "tablet", {});
  EXPECT_EQ(Text(other),
            "Group V2 control action conflicts with the current projection: "
            "a different owner device is already active");
  EXPECT_TRUE(other.error().Is(ErrControlActionConflict));
  EXPECT_EQ(store_.ListDevices(ctx_, id, owner_.ServerPub(), true).value().size(), 1u);
}

TEST_F(ControlStorePgTest, ConcurrentCreationsMakeOneGroup) {
  const std::string id = mesh::dht::dhttest::RandomGroupID();
  const GroupDescriptor genesis = Genesis(id, owner_, home_.NodeID());
  // Hold the creation lock so that both creations queue on it, then let go.
  auto gate = pool().Begin(ctx_).value();
  // The key is built from the creation lock domain and the group id, so it blocks creations of
  // this group. The lock belongs to the gate's transaction and is held until that commits.
  ASSERT_TRUE(gate.AdvisoryXactLock(ctx_, base::pg::HashLockKey(kControlCreateLockDomain, {id})));
  std::vector<base::Result<GroupCreateResult>> results(2);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of `results`, which has its full size before the
  // threads start, so the writes need no lock. `i` is captured by value because the loop variable
  // changes while the threads run.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { results[i] = store_.CreateGroup(ctx_, genesis, {}); });
  // Two advisory locks not yet granted mean that both creations are waiting. Without this wait one
  // could finish before the other began, and the test would no longer show a race. A timeout is
  // reported but does not end the test, so the commit and the joins below still run.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") >= 2; }));
  ASSERT_TRUE(gate.Commit(ctx_));
  for (auto& t : threads) t.join();
  // The disposition chooses which counter goes up: kCreated raises the first and anything else the
  // second. The results are read only after both threads have been joined.
  int created = 0, duplicate = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    (r->disposition == GroupCreateDisposition::kCreated ? created : duplicate)++;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(duplicate, 1);
  // Both calls succeed from the caller's view, so the single head row is what proves that one
  // group was made.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_heads WHERE group_id = $1", {id}), 1);
}

TEST_F(ControlStorePgTest, OneWritingPerGroup) {
  // The 32 equal bytes are written once as 64 hex digits and once in base64url. Both texts decode
  // to the same group id, but they differ as strings and would be two keys if the store compared
  // text alone.
  std::vector<uint8_t> bytes(32, 0x5a);
  const std::string hex = base::HexEncode(std::span<const uint8_t>(bytes));
  const std::string b64 = base::Base64URLEncode(std::span<const uint8_t>(bytes));
  ASSERT_TRUE(store_.CreateGroup(ctx_, Genesis(b64, owner_, home_.NodeID()), {}));
  // The same bytes in hex are not a second group, nor another name of it.
  EXPECT_TRUE(store_.CreateGroup(ctx_, Genesis(hex, owner_, home_.NodeID()), {}).error().Is(ErrGroupExists));
  // Lookup goes by the writing the group was created with. The hex form is refused as a new group
  // and is still not found as an existing one.
  EXPECT_TRUE(store_.GetHomeHead(ctx_, hex).error().Is(ErrGroupNotFound));
  EXPECT_TRUE(store_.GetHomeHead(ctx_, b64));
}

// Groups are never removed, so what one owner, or one address, creates is
// bounded: the owner's groups in all, and the creations of an hour per
// owner and per address. Another owner or address still creates; a
// repeated creation counts nothing.
TEST_F(ControlStorePgTest, CreationIsBoundedPerOwnerAndAddress) {
  // Every call draws a new random group id, so none can be answered as a duplicate. Success or
  // refusal then depends on the quotas alone.
  const auto create = [&](const SigningIdentity& owner, const base::Context& ctx = base::Context::Background()) {
    return store_.CreateGroupWithOwnerDevice(
        ctx, Genesis(mesh::dht::dhttest::RandomGroupID(), owner, home_.NodeID(), {}), "phone", {});
  };
  // Sets the caller's address under the context key that the HTTP layer uses. The store reads it
  // from there, as no parameter carries it.
  const auto from = [&](std::string address) {
    return ctx_.WithValue(base::http::kRemoteAddressContextKey, std::move(address));
  };
  const auto refused = [](const base::Result<GroupCreateResult>& r) {
    return !r && r.error().Is(ErrRetainedResourceQuota);
  };
  // Inserts `n` creations dated ten minutes before kNow. That is inside the hour now, and exactly
  // sixty minutes old once the clock has moved on by fifty. The rows have no matching groups, so
  // they count towards the hourly limits and not towards the owner's total.
  const auto recentCreations = [&](int64_t n, const std::string& owner, const std::string& address) {
    auto r = pool().Exec(ctx_, R"(INSERT INTO group_v2_group_creations (group_id, owner_pub, caller_address, created_at)
SELECT md5(random()::text) || md5(random()::text), $1, $2, $3 FROM generate_series(1, $4::bigint))",
                         {owner, address, kNow - 10 * kMinute, n});
    ASSERT_TRUE(r) << r.error().Text();
  };
  // Empties the record of recent creations, so that the hourly counts below come only from what
  // this test puts there.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM group_v2_group_creations"));

  // The owner's groups in all.
  ASSERT_TRUE(pool().Exec(ctx_, R"(INSERT INTO group_v2_home_heads
  (group_id, state_head_hash, owner_pub, relay_epoch, primary_node_id, descriptor_hash, updated_at)
SELECT md5(g::text) || md5(g::text), repeat('0', 64), $1, 1, $2, repeat('d', 64), 0
FROM generate_series(1, $3::bigint) AS g)",
                          {owner_.ServerPub(), home_.NodeID(), kMaxGroupsPerOwner - 1}));
  // The filler heads leave room for exactly one more group. This creation takes it, and the
  // descriptor is kept so that it can be repeated at the limit.
  const GroupDescriptor last = Genesis(mesh::dht::dhttest::RandomGroupID(), owner_, home_.NodeID(), {});
  EXPECT_EQ(Text(store_.CreateGroupWithOwnerDevice(ctx_, last, "phone", {})), "");
  // The owner is now at kMaxGroupsPerOwner. The filler heads have no rows among the recent
  // creations, so it is the total that refuses here and not the hourly count.
  EXPECT_TRUE(refused(create(owner_)));
  // Being at the limit must not turn a repeat into a refusal: a client that lost the first answer
  // can still learn that its group exists.
  EXPECT_EQ(store_.CreateGroupWithOwnerDevice(ctx_, last, "phone", {}).value().disposition,
            GroupCreateDisposition::kDuplicate);
  EXPECT_EQ(Text(create(admin_)), "");

  // One address's creations of the last hour, whoever the owners.
  recentCreations(kMaxGroupCreationsPerAddressPerWindow, admin_.ServerPub(), "2001:db8:7:7::/64");
  // The owner is new, so only the address can be over its limit. The caller's address ends in ::1
  // while the rows hold 2001:db8:7:7::/64, so an IPv6 caller is counted by its /64 network.
  EXPECT_TRUE(refused(create(NewIdentity(), from("2001:db8:7:7::1"))));
  // The fourth part of the address is 8 instead of 7, which makes it another /64 with a count of
  // its own.
  EXPECT_EQ(Text(create(NewIdentity(), from("2001:db8:7:8::1"))), "");

  // The owner's creations of the last hour, then the hour passes.
  recentCreations(kMaxGroupCreationsPerOwnerPerWindow - 1, member_.ServerPub(), "");
  // The limit less one was inserted, so this creation is the last that fits in the hour and the
  // next one is refused.
  EXPECT_EQ(Text(create(member_)), "");
  EXPECT_TRUE(refused(create(member_)));
  // The inserted rows are now 10 + 50 = 60 minutes old and no longer count, while the creation
  // made a moment ago is 50 minutes old and still does. The 128 address rows and 31 owner rows
  // make 159 old ones. The next creation drops 64 of them, which leaves 95.
  clock_->Advance(50 * kMinute);
  EXPECT_EQ(Text(create(member_)), "");
  // A creation forgets up to 64 of those older than the hour: 128 + 31 here.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_group_creations WHERE created_at < $1", {kNow}), 128 + 31 - 64);
}

// A projection a client's hint left here gives way to the genesis only
// when it is the same owner's and still at control epoch 0; one that saw
// the group advance is never rewound.
TEST_F(ControlStorePgTest, HintProjectionGivesWayToTheSameOwnersGenesisOnly) {
  // Writes only the authority projection, with no descriptor and no head, which is the state a
  // hint leaves behind.
  const std::string insert = R"(INSERT INTO group_v2_authority_projections
    (group_id, control_epoch, owner_pub, state_head_hash, relay_epoch, closed, updated_at)
    VALUES ($1, $2, $3, $4, 1, FALSE, 1))";
  const std::string epochOf = "SELECT control_epoch FROM group_v2_authority_projections WHERE group_id = $1";
  struct Case {
    std::string name;
    int64_t epoch;
    // A reference to one of the fixture's identities, which outlive the table of cases.
    const SigningIdentity& owner;
    bool created;
  };
  const std::vector<Case> cases = {
      {"same owner at genesis", 0, owner_, true},
      {"same owner, advanced", 4, owner_, false},
      {"another owner", 0, admin_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = mesh::dht::dhttest::RandomGroupID();
    // The stored state hash is 64 times 'e' in every case. The first case therefore shows that an
    // owner's own epoch 0 row is replaced even though its hash is an arbitrary one.
    ASSERT_TRUE(pool().Exec(ctx_, insert, {id, c.epoch, c.owner.ServerPub(), std::string(64, 'e')}));
    auto created = store_.CreateGroup(ctx_, Genesis(id, owner_, home_.NodeID()), {});
    EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_descriptors WHERE group_id = $1", {id}), c.created ? 1 : 0);
    // After a refusal the row must keep its epoch, such as 4 in the advanced case. After a
    // creation it stands at the genesis epoch, 0.
    EXPECT_EQ(Scalar(epochOf, {id}), c.created ? 0 : c.epoch);
    ASSERT_EQ(static_cast<bool>(created), c.created);
    if (!created) {
      EXPECT_TRUE(created.error().Is(ErrGroupExists)) << created.error().Text();
    }
  }
}

// ---- acceptance ----

TEST_F(ControlStorePgTest, AcceptedRecordsMoveTheHeadAndDuplicatesKeepTheirSequence) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  ControlSubmission add = NextMembership(group, "member_add", admin_, member_, {"m1", "m2"});
  ControlApplyResult accepted = Accept(add);
  EXPECT_EQ(accepted.disposition, D::kAccepted);
  EXPECT_EQ(accepted.groupSeq, 1u);
  EXPECT_EQ(accepted.recordHash, GroupControlRecordHash(add.record).value());
  EXPECT_EQ(accepted.head.controlSeq, 1u);
  EXPECT_EQ(accepted.head.mlsEpoch, 1u);
  EXPECT_EQ(accepted.head.lastGroupSeq, 1u);
  // The head's hash becomes the hash of the accepted record. The next record must name it as its
  // previousHash, which chains the records together.
  EXPECT_EQ(accepted.head.stateHeadHash, accepted.recordHash);
  EXPECT_EQ(accepted.head, Head(group));
  EXPECT_EQ(Scalar("SELECT control_epoch FROM group_v2_authority_projections WHERE group_id = $1", {group}), 1);

  // The group sequence is shared with messages: take one in between.
  {
    auto tx = pool().Begin(ctx_).value();
    EXPECT_EQ(AllocateGroupSequenceTx(ctx_, tx, group).value(), 2u);
    ASSERT_TRUE(tx.Commit(ctx_));
  }
  ControlApplyResult role = Accept(RoleSet(group, "member"));
  // This is control record 2 but group sequence 3, because the allocation above took 2. The two
  // counters are separate and must not be used for one another.
  EXPECT_EQ(role.groupSeq, 3u);
  // A role change carries no MLS Commit, so the MLS epoch stays at 1.
  EXPECT_EQ(role.head.mlsEpoch, 1u);

  // The head has moved on by two records since `add` was signed. A resubmission is still
  // recognised and answers with the sequence it got the first time, and no new one is spent on it.
  auto again = store_.Apply(ctx_, add, {});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->disposition, D::kDuplicate);
  EXPECT_EQ(again->groupSeq, 1u);

  // Records are read by control sequence, not by group sequence: the role change below is found at
  // 2, though its group sequence is 3.
  auto stored = store_.GetControlRecord(ctx_, group, 1).value();
  EXPECT_EQ(stored.record, add.record);
  EXPECT_EQ(stored.mlsCommit, add.mlsCommit);
  EXPECT_EQ(stored.resultingMLSEpoch, 1u);
  auto roleStored = store_.GetControlRecord(ctx_, group, 2).value();
  EXPECT_TRUE(roleStored.mlsCommitHash.empty());
  // A record without a commit stores 0 here, not the epoch the group is at. The current epoch has
  // to be taken from the head.
  EXPECT_EQ(roleStored.resultingMLSEpoch, 0u);
}

// The submissions are all built against the same head before any is applied. Since each is
// refused, the head stays put and they all remain next in line, so each one reaches the check it
// is meant for.
TEST_F(ControlStorePgTest, RefusalsLeaveTheHeadAlone) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  const GroupHomeHead before = Head(group);
  ControlSubmission sameEpoch = NextMembership(group, "member_add", owner_, member_, {"m1"});
  // The group is at MLS epoch 0, so 2 skips epoch 1. The record is signed again so that the epoch
  // is all that is wrong with it.
  sameEpoch.record.resultingMlsEpoch = 0 + 2;
  SignControl(sameEpoch.record, owner_);
  ControlSubmission adminRoleSet = Next(group, "role_set", admin_);
  adminRoleSet.record.targetUserPub = owner_.ServerPub();
  adminRoleSet.record.targetRole = "admin";
  SignControl(adminRoleSet.record, admin_);
  // `member_` has not been added to this group, so it may not act even on its own devices.
  ControlSubmission stranger = NextMembership(group, "device_add", member_, member_, {"x"});
  ControlSubmission ownerRemoval = NextMembership(group, "member_remove", admin_, owner_, {"owner-phone"});
  // The admin came in with the descriptor and has no device, so "nope" cannot be its complete
  // active set.
  ControlSubmission partialRemoval = NextMembership(group, "member_remove", owner_, admin_, {"nope"});
  ControlSubmission missingCommit = NextMembership(group, "member_add", owner_, member_, {"m1"});
  // The commit bytes travel beside the signed record, so clearing them leaves the record and its
  // signature as they were.
  missingCommit.mlsCommit.clear();
  struct Case {
    std::string name;
    ControlSubmission submission;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"epoch two ahead", sameEpoch, "Group V2 MLS epoch must advance by exactly one"},
      {"admin role_set", adminRoleSet, "Group V2 control actor is not authorized"},
      {"not a member", stranger, "Group V2 control actor is not authorized"},
      {"owner removed", ownerRemoval, "Group V2 owner transfer is unsupported in V1"},
      {"incomplete device set", partialRemoval,
       "Group V2 control action conflicts with the current projection: "
       "member removal must name the complete active device set"},
      {"no commit bytes", missingCommit, "MLS Commit must contain 1-1048576 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(store_.Apply(ctx_, c.submission, {})), c.want) << c.name;
  EXPECT_EQ(Head(group), before);
  // No refused submission may leave a stored record behind, even where the head looks untouched.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_control_records WHERE group_id = $1", {group}), 0);
}

TEST_F(ControlStorePgTest, ProjectionOfMembersAndDevices) {
  // The active devices of `member_` go from {m1, m2} to {m1, m2, m3} and, after the removal of m2,
  // to {m1, m3}. The refused submissions in between take no position, so the next accepted one
  // still follows the head.
  const std::string group = CreateGroup({admin_.ServerPub()});
  Accept(NextMembership(group, "member_add", admin_, member_, {"m1", "m2"}, "1"));
  // A member changes its own devices only.
  Accept(NextMembership(group, "device_add", member_, member_, {"m3"}, "2"));
  EXPECT_EQ(Text(store_.Apply(ctx_, NextMembership(group, "device_add", member_, admin_, {"a1"}, "3"), {})),
            "Group V2 control actor is not authorized");
  Accept(NextMembership(group, "device_update", member_, member_, {"m1"}, "4"));
  Accept(NextMembership(group, "device_remove", member_, member_, {"m2"}, "5"));
  EXPECT_EQ(Text(store_.Apply(ctx_, NextMembership(group, "device_remove", member_, member_, {"m2"}, "6"), {})),
            "Group V2 control action conflicts with the current projection: target device is not active");
  // Removal must name the complete active set: not one too few, not one extra.
  for (const std::vector<std::string>& devices :
       {std::vector<std::string>{"m1"}, std::vector<std::string>{"m1", "m3", "m2"}}) {
    auto r = store_.Apply(ctx_, NextMembership(group, "member_remove", admin_, member_, devices, "7"), {});
    EXPECT_EQ(Text(r),
              "Group V2 control action conflicts with the current projection: "
              "member removal must name the complete active device set");
  }
  // The set is complete though listed in another order, so the removal is accepted. It is the
  // fifth record of this group: add, device add, device update, device remove, member remove.
  // `removedControlSeq` is therefore 5.
  ControlApplyResult removed = Accept(NextMembership(group, "member_remove", admin_, member_, {"m3", "m1"}, "8"));
  auto projection = store_.GetMemberProjection(ctx_, group, member_.ServerPub()).value();
  EXPECT_FALSE(projection.active);
  EXPECT_EQ(projection.removedControlSeq, removed.head.controlSeq);
  // Removed devices keep their row, marked neither active nor ready, so they can still be looked
  // up.
  auto m2 = store_.GetDeviceProjection(ctx_, group, member_.ServerPub(), "m2").value();
  EXPECT_FALSE(m2.active || m2.ready);

  // An admin who leaves and comes back is a plain member.
  Accept(NextMembership(group, "member_add", owner_, member_, {"m1"}, "9"));
  // The admin has no device yet. It gets a1 first, so that the leave record below has an active
  // device to name.
  ControlSubmission adminDevice = NextMembership(group, "device_add", admin_, admin_, {"a1"}, "10");
  Accept(adminDevice);
  Accept(NextMembership(group, "member_leave", admin_, admin_, {"a1"}, "11"));
  ControlApplyResult back = Accept(NextMembership(group, "member_add", owner_, admin_, {"a1"}, "12"));
  auto readmitted = store_.GetMemberProjection(ctx_, group, admin_.ServerPub()).value();
  // The role comes from the new admission and not from the old row. Otherwise someone demoted by
  // leaving would regain admin rights by being added again.
  EXPECT_EQ(readmitted.role, GroupRole::kMember);
  EXPECT_EQ(readmitted.joinedControlSeq, back.head.controlSeq);
  // Device a1 existed before under the same id. Its `addedControlSeq` moves to the readmission,
  // record 9, and does not stay at record 7, where it was first added.
  EXPECT_EQ(store_.GetDeviceProjection(ctx_, group, admin_.ServerPub(), "a1").value().addedControlSeq,
            back.head.controlSeq);
  EXPECT_EQ(Text(store_.Apply(ctx_, RoleSet(group, "owner"), {})), "Group V2 owner transfer is unsupported in V1");
}

// A member holds at most as many active devices as a delivery batch carries
// for one recipient: an add beyond is refused with the quota error and
// changes nothing, and a device that goes makes room for another.
TEST_F(ControlStorePgTest, AMemberHoldsAtMostAsManyDevicesAsABatchCarries) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  // Gives `count` ids from `first` on, padded to three digits, so devices(200, 56) is d200 to
  // d255. Calls with ranges that do not overlap never name the same device twice.
  const auto devices = [](int first, int count) {
    std::vector<std::string> ids;
    for (int i = first; i < first + count; ++i) ids.push_back(fmt::format("d{:03}", i));
    return ids;
  };
  Accept(NextMembership(group, "member_add", admin_, member_, devices(0, 200), "1"));
  Accept(NextMembership(group, "device_add", member_, member_, devices(200, 56), "2"));
  // 200 + 56 = 256 devices are active now, which is exactly the limit.
  const GroupHomeHead before = Head(group);
  // The admin adds for the member here, so the limit belongs to the member who holds the devices
  // and not to the actor who signs.
  auto refused = store_.Apply(ctx_, NextMembership(group, "device_add", admin_, member_, devices(256, 1), "3"), {});
  EXPECT_TRUE(!refused && base::Is(refused.error(), ErrRetainedResourceQuota)) << Text(refused);
  EXPECT_EQ(Head(group).controlSeq, before.controlSeq);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_member_devices WHERE group_id = $1 AND user_pub = $2 AND active",
                   {group, member_.ServerPub()}),
            256);
  // Removing d000 brings the count to 255, so d256, refused a moment ago, now fits. Inactive
  // devices do not count towards the limit.
  Accept(NextMembership(group, "device_remove", member_, member_, devices(0, 1), "4"));
  Accept(NextMembership(group, "device_add", member_, member_, devices(256, 1), "5"));
}

TEST_F(ControlStorePgTest, GapsParkAndResubmissionUnparks) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  const GroupHomeHead head = Head(group);
  ControlSubmission first = RoleSet(group, "member");
  const std::string firstHash = GroupControlRecordHash(first.record).value();
  // Names the hash of `first`, which has not been applied yet, and sits two past the head. Once
  // `first` is accepted, this record follows on correctly.
  ControlSubmission second = RoleSet(group, "admin", head.controlSeq + 2, firstHash);

  auto parked = store_.Apply(ctx_, second, {});
  EXPECT_EQ(Text(parked), "Group V2 control record has a sequence gap");
  EXPECT_TRUE(parked.error().Is(ErrControlSequenceGap));
  // A parked record is still returned as an error. The caller tells it from a real refusal by the
  // detail, which says kPendingGap and carries the hash of the record that was kept.
  EXPECT_EQ(Outcome(parked).disposition, D::kPendingGap);
  EXPECT_EQ(Outcome(parked).recordHash, GroupControlRecordHash(second.record).value());
  EXPECT_EQ(Head(group).pendingCount, 1);

  // 128 missing records may be parked for; 129 may not, and nothing is kept.
  EXPECT_TRUE(Outcome(store_.Apply(ctx_, RoleSet(group, "admin", head.controlSeq + 129, std::string(64, 'a')), {}))
                  .disposition == D::kPendingGap);
  // At head + 130 the records from head + 1 to head + 129 are missing, 129 in all. The error code
  // is the same as for a parked record.
  auto tooFar = store_.Apply(ctx_, RoleSet(group, "admin", head.controlSeq + 130, std::string(64, 'a')), {});
  EXPECT_TRUE(tooFar.error().Is(ErrControlSequenceGap));
  // No detail means that nothing was parked, so the caller must send the record again later.
  EXPECT_EQ(tooFar.error().As<ControlApplyResult>(), nullptr);
  EXPECT_EQ(Head(group).pendingCount, 2);

  // A parked record is never applied on its own, only when submitted again.
  EXPECT_EQ(Accept(first).head.controlSeq, head.controlSeq + 1);
  // The record parked at position 2 would fit now, yet the head has moved by one only.
  EXPECT_EQ(Head(group).controlSeq, head.controlSeq + 1);
  ControlApplyResult resumed = Accept(second);
  EXPECT_EQ(resumed.disposition, D::kAccepted);
  EXPECT_EQ(resumed.groupSeq, 2u);
  // Accepting `second` removed its parked copy. What remains is the record parked far ahead.
  EXPECT_EQ(Head(group).pendingCount, 1);
}

TEST_F(ControlStorePgTest, ParkingQuotas) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  const uint64_t base = Head(group).controlSeq;
  // The previous hash is arbitrary, which does no harm: with records missing in between it cannot
  // be compared yet. `offset` counts from the head, so 2 is the first position that leaves a gap.
  const auto park = [&](uint64_t offset, int64_t createdAt) {
    return store_.Apply(ctx_, RoleSet(group, "admin", base + offset, std::string(64, 'a'), createdAt), {});
  };
  // 128 parked records of one group, then the 129th is refused.
  for (uint64_t i = 0; i < 128; ++i) ASSERT_EQ(Outcome(park(2 + i, kNow - kMinute)).disposition, D::kPendingGap);
  // Offset 2 is already taken by a parked record, but another createdAt makes this one a different
  // record. The quota counts records and not positions, so it is the 129th and is refused.
  auto over = park(2, kNow - 2 * kMinute);
  EXPECT_EQ(Text(over), "Group V2 retained resource quota exceeded");
  EXPECT_TRUE(over.error().Is(ErrRetainedResourceQuota));
  // Parking the same record again counts nothing twice.
  EXPECT_EQ(Outcome(park(2, kNow - kMinute)).disposition, D::kPendingGap);
  EXPECT_EQ(Head(group).pendingCount, 128);

  // The relay's 10000: other groups park the rest.
  ASSERT_TRUE(pool().Exec(ctx_, R"(INSERT INTO group_v2_control_pending
      (group_id, control_seq, record_hash, previous_hash, record_json, received_at)
    SELECT lpad(to_hex(g), 64, '0'), 2, repeat('b', 64), repeat('c', 64), '{}'::jsonb, 1
    FROM generate_series(1, 9871) AS g)"));
  // The first group holds 128 and the fillers add 9871, 9999 in all. This group's first parked
  // record is the 10000th and fits. Its second is refused although the group itself is far below
  // 128, so it is the relay's total that refuses.
  const std::string other = CreateGroup({admin_.ServerPub()});
  const uint64_t otherBase = Head(other).controlSeq;
  EXPECT_EQ(Outcome(store_.Apply(ctx_, RoleSet(other, "admin", otherBase + 2, std::string(64, 'a')), {})).disposition,
            D::kPendingGap);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_control_pending"), 10000);
  EXPECT_TRUE(store_.Apply(ctx_, RoleSet(other, "admin", otherBase + 3, std::string(64, 'a')), {})
                  .error()
                  .Is(ErrRetainedResourceQuota));
}

// One identity parking in 80 groups of its own took the relay's 10000. Each
// actor and each calling address now parks at most its share; another
// actor, or the same from another address, still parks.
TEST_F(ControlStorePgTest, ParkingSharesOfAnActorAndOfAnAddress) {
  const std::string mine = CreateGroup({admin_.ServerPub()});
  // The second group belongs to `member_`, so that another actor can park as an owner. A refusal
  // then says something about the actor or the address, not about rights.
  const std::string theirs = mesh::dht::dhttest::RandomGroupID();
  ASSERT_TRUE(store_.CreateGroupWithOwnerDevice(ctx_, Genesis(theirs, member_, home_.NodeID(), {admin_.ServerPub()}),
                                                "phone", {}));
  // The parked record at `offset` past the head of `group`, by its owner.
  const auto park = [&](const base::Context& ctx, const std::string& group, const SigningIdentity& by,
                        uint64_t offset) {
    // Reads the head at each call and steps `offset` past it, with a previous hash that nothing
    // has yet. The store then sees a gap, which is what parks the record.
    ControlSubmission s = Next(group, "role_set", by, Head(group).controlSeq + offset, std::string(64, 'a'));
    s.record.targetUserPub = admin_.ServerPub();
    s.record.targetRole = "member";
    SignControl(s.record, by);
    return store_.Apply(ctx, s, {});
  };
  // Spreads the rows over as many group ids, so that no single group reaches its own limit. The
  // actor is found in the record's JSON under actorPub, and the address has a column of its own.
  const auto fill = [&](int64_t rows, const std::string& actor, const std::string& address) {
    auto r = pool().Exec(ctx_, R"(INSERT INTO group_v2_control_pending
      (group_id, control_seq, record_hash, previous_hash, record_json, received_at, caller_address)
    SELECT lpad(to_hex(g), 64, '0'), 2, repeat('b', 64), repeat('c', 64), jsonb_build_object('actorPub', $2::text),
      1, $3
    FROM generate_series(1, $1::bigint) AS g)",
                         {rows, actor, address});
    ASSERT_TRUE(r) << r.error().Text();
  };

  fill(kPendingControlActorRowsShare, owner_.ServerPub(), "");
  // Group `mine` has nothing parked yet. The owner's rows in other groups alone use up its share.
  EXPECT_TRUE(park(ctx_, mine, owner_, 2).error().Is(ErrRetainedResourceQuota));
  EXPECT_EQ(Outcome(park(ctx_, theirs, member_, 2)).disposition, D::kPendingGap);

  // Clears the owner's rows and the record just parked, so that only the address share is under
  // test from here on.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM group_v2_control_pending"));
  // The rows name `admin_` as actor while `member_` does the parking, so the refusal below can
  // come only from the shared address.
  fill(kPendingControlAddressRowsShare, admin_.ServerPub(), "198.51.100.7");
  const auto from = [&](std::string address) {
    return ctx_.WithValue(base::http::kRemoteAddressContextKey, std::move(address));
  };
  EXPECT_TRUE(park(from("198.51.100.7"), theirs, member_, 3).error().Is(ErrRetainedResourceQuota));
  EXPECT_EQ(Outcome(park(from("198.51.100.8"), theirs, member_, 3)).disposition, D::kPendingGap);
  // With its rows gone the owner parks again: the share counts what is parked now, not what was
  // parked before.
  EXPECT_EQ(Outcome(park(ctx_, mine, owner_, 2)).disposition, D::kPendingGap);
}

TEST_F(ControlStorePgTest, ParkingByteQuotaOfAGroup) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  const uint64_t base = Head(group).controlSeq;
  ControlSubmission fits = RoleSet(group, "admin", base + 2, std::string(64, 'a'));
  // The record's size is that of its encoded JSON, taken from the same record that is submitted
  // below.
  const int64_t size = static_cast<int64_t>(base::EncodeJSON(fits.record).value().size());
  // A filler of this group brings its total to exactly the limit minus the
  // record's size.
  ASSERT_TRUE(pool().Exec(ctx_, R"(INSERT INTO group_v2_control_pending
      (group_id, control_seq, record_hash, previous_hash, record_json, mls_commit_hash, mls_commit, received_at)
    VALUES ($1, 100, repeat('b', 64), repeat('c', 64), '{}'::jsonb, repeat('d', 64), ''::bytea, 1))",
                          {group}));
  // Measures the filler while its commit is still empty. The size of a jsonb column is not the
  // length of its text, so it has to be asked of the database.
  const int64_t used = Scalar(
      "SELECT sum(pg_column_size(record_json) + COALESCE(pg_column_size(attachment_json), 0)) "
      "FROM group_v2_control_pending WHERE group_id = $1",
      {group});
  // Pads the commit with one-byte characters, so the number of characters is also the number of
  // bytes. With a limit of 1000, 10 used and a record of 300, the commit would take 690: the
  // filler then weighs 700, and the record brings the total to 1000.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE group_v2_control_pending SET mls_commit = convert_to(repeat('x', $2::int), 'UTF8') "
                          "WHERE group_id = $1 AND control_seq = 100",
                          {group, kMaxPendingControlBytesPerGroup - used - size}));
  // A total equal to the limit is accepted. The next record goes past it and is refused, though
  // the group holds just two parked records.
  EXPECT_EQ(Outcome(store_.Apply(ctx_, fits, {})).disposition, D::kPendingGap);
  EXPECT_TRUE(store_.Apply(ctx_, RoleSet(group, "admin", base + 3, std::string(64, 'a')), {})
                  .error()
                  .Is(ErrRetainedResourceQuota));
}

// This Home sequences the group: a record that lost the race for a
// position, or was made against an older head, is refused with the head to
// rebase on. Nothing is kept of it, and the group goes on.
TEST_F(ControlStorePgTest, ConflictingRecordsAreRefusedAndTheGroupGoesOn) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  auto update = [&](const SigningIdentity& actor, std::string_view tag, std::optional<uint64_t> seq = std::nullopt,
                    std::optional<std::string> previous = std::nullopt) {
    // Reads the head at each call, so a record made later is based on whatever was accepted before
    // it.
    const GroupHomeHead h = Head(group);
    return Membership(group, seq.value_or(h.controlSeq + 1), previous.value_or(h.stateHeadHash), "device_update", actor,
                      owner_.ServerPub(), {"owner-phone"}, h.mlsEpoch + 1, tag);
  };
  // Owner and admin each sign the next record against the same head.
  const ControlSubmission mine = update(owner_, "owner");
  // Both are made before either is applied, so both claim position 1 after the genesis hash. Their
  // actors differ, so they are two records and not a duplicate.
  const ControlSubmission theirs = update(admin_, "admin");
  const ControlApplyResult won = Accept(mine);
  // Made against the genesis head, at the next position: its previousHash
  // is no longer the head's.
  ControlSubmission stale = RoleSet(group, "member", 2, kGenesis);
  struct Case {
    std::string name;
    ControlSubmission submission;
  };
  // The two cases reach the same answer in different ways: the first claims a position that holds
  // another record, the second claims the free position 2 but names the wrong hash before it.
  for (const Case& c : {Case{"lost the race for position 1", theirs}, Case{"made against an older head", stale}}) {
    SCOPED_TRACE(c.name);
    auto refused = store_.Apply(ctx_, c.submission, {});
    EXPECT_EQ(Text(refused), "Group V2 control record conflicts at the same sequence or head");
    EXPECT_EQ(Outcome(refused).disposition, D::kForked);
    EXPECT_EQ(Outcome(refused).recordHash, GroupControlRecordHash(c.submission.record).value());
    // The current head, to rebase on.
    EXPECT_EQ(Outcome(refused).head, won.head);
    // kForked describes this submission only. The head's own `forked` flag would halt the group
    // and must stay unset.
    EXPECT_FALSE(Outcome(refused).head.forked);
  }
  EXPECT_EQ(Head(group), won.head);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_control_conflicts WHERE group_id = $1", {group}), 0);

  // The loser rebases and is accepted; a repeat of the race is still only
  // refused, and the winner is still a duplicate.
  const ControlApplyResult rebased = Accept(update(admin_, "admin-rebased"));
  EXPECT_EQ(rebased.head.controlSeq, 2u);
  EXPECT_FALSE(rebased.head.forked);
  // The head is at 2 by now, but position 1 is still held by another record, so a late repeat is
  // refused in the same way.
  EXPECT_TRUE(store_.Apply(ctx_, theirs, {}).error().Is(ErrControlFork));
  EXPECT_EQ(store_.Apply(ctx_, mine, {}).value().disposition, D::kDuplicate);
  EXPECT_EQ(Accept(RoleSet(group, "member")).head.controlSeq, 3u);
}

// Two members post the next record at the same moment: one is accepted,
// the other refused, and the group is not halted.
TEST_F(ControlStorePgTest, SimultaneousNextRecordsAcceptOneAndRefuseTheOther) {
  // Which thread comes first is up to the scheduler, so the race is run several times, each with a
  // new group.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string group = CreateGroup({admin_.ServerPub()});
    const GroupHomeHead h = Head(group);
    const ControlSubmission records[2] = {
        Membership(group, 1, h.stateHeadHash, "device_update", owner_, owner_.ServerPub(), {"owner-phone"}, 1, "o"),
        Membership(group, 1, h.stateHeadHash, "device_update", admin_, owner_.ServerPub(), {"owner-phone"}, 1, "a"),
    };
    base::Result<ControlApplyResult> results[2];
    // Holds each thread until both have arrived, so that the two calls start as close together as
    // possible.
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = store_.Apply(ctx_, records[i], {});
      });
    }
    for (auto& t : threads) t.join();
    // Also covers the wrong outcomes: if both fail, index 1 is taken and the first assertion
    // fails, and if both succeed, index 0 is taken and the second one does.
    const int winner = results[0] ? 0 : 1;
    ASSERT_TRUE(results[winner]) << results[winner].error().Text();
    ASSERT_FALSE(results[1 - winner]);
    EXPECT_TRUE(results[1 - winner].error().Is(ErrControlFork)) << results[1 - winner].error().Text();
    // The loser is given the head that the winner made, so it can rebase without asking for the
    // head again.
    EXPECT_EQ(Outcome(results[1 - winner]).head, results[winner]->head);
    EXPECT_FALSE(Head(group).forked);
    EXPECT_EQ(Accept(RoleSet(group, "member")).head.controlSeq, 2u);
  }
}

// A group halted by an earlier version of the Home stays halted; what it
// accepted still answers as a duplicate.
TEST_F(ControlStorePgTest, GroupHaltedEarlierStaysHalted) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  ControlSubmission first = RoleSet(group, "member");
  Accept(first);
  // Sets the flag by SQL, because a conflicting record no longer sets it.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE group_v2_home_heads SET forked = TRUE WHERE group_id = $1", {group}));
  EXPECT_TRUE(store_.Apply(ctx_, RoleSet(group, "admin"), {}).error().Is(ErrControlProgressHalted));
  // An accepted record is recognised before the halt counts, so a client that repeats it learns
  // that it went through.
  EXPECT_EQ(store_.Apply(ctx_, first, {}).value().disposition, D::kDuplicate);
}

TEST_F(ControlStorePgTest, ClosedGroupRefusesNewRecords) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  ControlSubmission close = Next(group, "group_close", owner_);
  SignControl(close.record, owner_);
  ControlApplyResult closed = Accept(close);
  EXPECT_TRUE(closed.head.closed);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_authority_projections WHERE group_id = $1 AND closed", {group}), 1);
  // Signed by the owner for the next position after the closing record, so the closed state is all
  // that speaks against it.
  auto refused = store_.Apply(ctx_, RoleSet(group, "member"), {});
  EXPECT_EQ(Text(refused), "Group V2 is closed");
  // Closing refuses what is new, but a repeat of the closing record itself still answers as a
  // duplicate.
  EXPECT_EQ(store_.Apply(ctx_, close, {}).value().disposition, D::kDuplicate);
}

TEST_F(ControlStorePgTest, DescriptorUpdates) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  // The admin is demoted first: the next descriptor lists no admin.
  Accept(RoleSet(group, "member"));
  // Read once and used by every update below. This holds because the refused updates do not move
  // the head.
  const GroupHomeHead head = Head(group);
  // The order of steps matters. The stored descriptor is brought up to the head, the case makes
  // its change, and only then is it signed and hashed. The record takes that hash and is signed
  // last. `change` runs after the head fields are set, so a case can also spoil those.
  const auto update = [&](const std::function<void(GroupDescriptor&)>& change) {
    GroupDescriptor d = store_.GetDescriptor(ctx_, group).value().first;
    d.controlEpoch = head.controlSeq;
    d.mlsEpoch = head.mlsEpoch;
    d.stateHeadHash = head.stateHeadHash;
    change(d);
    SignDescriptor(d, owner_);
    ControlSubmission s = Next(group, "descriptor_update", owner_);
    s.record.descriptorHash = GroupDescriptorHash(d).value();
    s.descriptor = d;
    SignControl(s.record, owner_);
    return s;
  };
  const auto noAdmins = [](GroupDescriptor& d) { d.adminPubs = std::vector<std::string>{}; };
  struct Case {
    std::string name;
    std::function<void(GroupDescriptor&)> change;
    std::string want;
  };
  // The cases that test something else also clear the admin list, as `admin_` is a plain member by
  // now and would be refused first. The last case leaves it in place, since the mismatch with the
  // head is found before the admins are looked at.
  const std::vector<Case> cases = {
      {"relay epoch not current",
       [&](GroupDescriptor& d) {
         noAdmins(d);
         // The group is still at relay epoch 1. A descriptor can only restate the relay set, and a
         // change of it needs its own record.
         d.relaySet.relayEpoch = 2;
       },
       "Group V2 control action conflicts with the current projection: descriptor relay projection is not current"},
      {"admin without an active admin row", [](GroupDescriptor&) {},
       "Group V2 control action conflicts with the current projection: descriptor admin projection is not current"},
      {"cipher suite changed",
       [&](GroupDescriptor& d) {
         noAdmins(d);
         d.mlsCipherSuite = "other";
       },
       "Group V2 control action conflicts with the current projection: descriptor immutable fields changed"},
      {"not the head's state", [](GroupDescriptor& d) { d.controlEpoch = 0; },
       "Group V2 control attachment does not match the signed record: "
       "descriptor must checkpoint the confirmed state named by previousHash"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(store_.Apply(ctx_, update(c.change), {})), c.want) << c.name;
  ControlSubmission good = update(noAdmins);
  ControlSubmission wrongAttachment = good;
  // Changed after the hash went into the signed record, so the attachment no longer matches it.
  // This is a copy, and `good` is still intact for the accepted case.
  wrongAttachment.descriptor->createdAt -= 1;
  EXPECT_TRUE(store_.Apply(ctx_, wrongAttachment, {}).error().Is(ErrControlAttachmentMismatch));
  ControlApplyResult accepted = Accept(good);
  EXPECT_EQ(accepted.head.descriptorHash, good.record.descriptorHash);
  auto [stored, hash] = store_.GetDescriptor(ctx_, group).value();
  EXPECT_EQ(hash, good.record.descriptorHash);
  // What is stored is the submitted descriptor as a whole, and it replaces the genesis one that
  // the call returned before.
  EXPECT_EQ(stored, *good.descriptor);
}

TEST_F(ControlStorePgTest, RelaySetUpdates) {
  const std::string group = CreateGroup({admin_.ServerPub()});
  const auto update = [&](uint64_t epoch, const SigningIdentity& primary,
                          std::vector<mesh::dht::RelayLocation> replicas = {}) {
    GroupHomeHead head = Head(group);
    auto set = mesh::dht::dhttest::RelaySet(owner_, group, epoch, primary, std::move(replicas));
    // The relay set names the head it was made against. This is filled in before the set is signed
    // and hashed, and the record that carries the hash is signed after that.
    set.previousStateHeadHash = head.stateHeadHash;
    mesh::dht::dhttest::SignSet(set, owner_);
    ControlSubmission s = Next(group, "relay_set_update", owner_);
    s.record.relaySetRecordHash = mesh::dht::GroupRelaySetHash(set).value();
    s.relaySet = set;
    SignControl(s.record, owner_);
    return s;
  };
  // The group is at relay epoch 1 already, so repeating 1 is refused: the epoch has to go up with
  // each change.
  EXPECT_EQ(Text(store_.Apply(ctx_, update(1, home_), {})),
            "Group V2 control action conflicts with the current projection: relay epoch must increase");
  // The epoch is right here, but the set names another relay as primary. That would move the group
  // to another Home, which a relay set update alone does not do.
  EXPECT_TRUE(store_.Apply(ctx_, update(2, NewIdentity()), {}).error().Is(ErrHomeMigrationNotPrepared));
  const SigningIdentity replica = NewIdentity();
  ControlApplyResult moved = Accept(update(2, home_, {mesh::dht::dhttest::Location(replica, "replica.example.com")}));
  // The primary stays the same and one replica is added, so the update is accepted and the new set
  // is part of the head at once.
  EXPECT_EQ(moved.head.relaySet.relayEpoch, 2u);
  EXPECT_EQ(moved.head.relaySet.Replicas(), std::vector<std::string>{replica.NodeID()});
  EXPECT_EQ(Scalar("SELECT relay_epoch FROM group_v2_authority_projections WHERE group_id = $1", {group}), 2);
}

}  // namespace
}  // namespace qel::groupv2
