/*
 * Runs the purge against a real database and checks which rows go, which stay and what the guard
 * table holds afterwards. Most rows are written straight into the tables, since the tests need
 * ages and states at exact milliseconds around each cut-off. Each test then purges at the
 * fixture's clock and compares the number removed with the rows left. Where one step unblocks
 * another, such as a Welcome ending, the test purges again to see the next row follow.
 */
#include "qel/groupv2/membership/join_retention_store.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/membership/membership_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;

// Written out again rather than taken from the header, so that a changed retention constant fails
// these tests.
constexpr int64_t k35Days = 3'024'000'000;
constexpr int64_t k65Days = 5'616'000'000;

class JoinRetentionStorePgTest : public MembershipPgTest {
 protected:
  void SetUp() override {
    MembershipPgTest::SetUp();
    group_ = CreateGroup();
  }

  // The default of 0 selects the store's own limit of 500, and the empty time selects its clock. A
  // failed purge is reported and yields -1, which no expected count matches.
  int64_t Purge(int limit = 0) {
    auto n = retention_.Purge(ctx_, {}, limit);
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  }
  // Table and condition are pasted into the SQL text, so pass only literals written in the tests.
  int64_t Count(std::string_view table, std::string_view where = "TRUE") {
    return Scalar(std::string("SELECT count(*) FROM ") + std::string(table) + " WHERE " + std::string(where));
  }
  // A key package row written straight into the table.
  void RawKeyPackage(std::string_view ref, std::string_view hash, std::string_view state, int64_t issuedAt,
                     int64_t expiresAt, std::optional<int64_t> consumedAt = std::nullopt,
                     std::optional<int64_t> revokedAt = std::nullopt) {
    // The reservation columns are filled for these two states and left null for the others.
    const bool held = state == "reserved" || state == "consumed";
    auto r = pool().Exec(ctx_, R"(INSERT INTO group_v2_key_packages
  (key_package_ref, owner_pub, device_id, device_credential_hash, key_package_hash, record_hash, record_json,
   issued_at, expires_at, state, reservation_id, reserved_by, reserved_until, consumed_at, revoked_at, updated_at)
VALUES ($1, $2, 'raw', $3, $4, $3, '{}'::jsonb, $5, $6, $7, $8, $9, $10, $11, $12, 0))",
                         {ref, owner_.ServerPub(), std::string(64, 'a'), hash, issuedAt, expiresAt, state,
                          held ? base::pg::Param("r") : base::pg::Param(),
                          held ? base::pg::Param(owner_.ServerPub()) : base::pg::Param(),
                          held ? base::pg::Param(int64_t{0}) : base::pg::Param(), consumedAt, revokedAt});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A Welcome row of the key package written straight into the table.
  void RawWelcome(std::string_view ref, std::string_view state, int64_t expiresAt) {
    // Only a pending row carries Welcome bytes, and only an acknowledged one a time of
    // acknowledgement. The doubled md5 gives 64 hex characters, the length of a SHA-256 hash.
    const bool pending = state == "pending";
    auto r = pool().Exec(ctx_, R"(INSERT INTO group_v2_welcomes
  (key_package_ref, group_id, recipient_pub, recipient_device_id, control_record_hash, mls_epoch, state_head_hash,
   welcome, welcome_hash, created_at, expires_at, state, acknowledged_at, updated_at)
VALUES ($1, $2, $3, 'raw', md5($1) || md5($1), 1, md5($1) || md5($1), $4, md5($1) || md5($1), 0, $5, $6, $7, 0))",
                         {ref, group_, owner_.ServerPub(), pending ? base::pg::Param::Bytes("w") : base::pg::Param(),
                          expiresAt, state, state == "acknowledged" ? base::pg::Param(int64_t{1}) : base::pg::Param()});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A parked record of `actor` at `seq` received at `receivedAt`.
  void RawParked(std::string_view tag, uint64_t seq, const SigningIdentity& actor, std::string_view action,
                 int64_t receivedAt, std::string_view target = "") {
    // The JSON is joined without escaping, so the arguments must not contain quotes or
    // backslashes. It has no leaveRequest, so that branch of the purge's rule is not reached
    // through this helper.
    std::string json = R"({"actorPub":")" + actor.ServerPub() + R"(","action":")" + std::string(action) + "\"";
    if (!target.empty()) json += R"(,"targetUserPub":")" + std::string(target) + "\"";
    json += "}";
    auto r = pool().Exec(ctx_, R"(INSERT INTO group_v2_control_pending
  (group_id, control_seq, record_hash, previous_hash, record_json, received_at)
VALUES ($1, $2, md5($3) || md5($3), md5($3) || md5($3), $4::jsonb, $5))",
                         {group_, seq, tag, json, receivedAt});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A missing row and a failed query both give "none".
  std::string GuardHash(std::string_view ref) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(
        ctx_, "SELECT key_package_hash FROM group_v2_key_package_guards WHERE key_package_ref = $1", {ref}, holder);
    return row ? std::string(row->Text(0)) : "none";
  }

  // Shares the fixture's Welcome store and clock, so expiry and purge see the same rows and the
  // same time.
  JoinRetentionStore retention_{PoolPtr(), welcomes_, clock_};
  std::string group_;
};

// The two ended rows exactly at the cut-off go and the one a millisecond younger stays. The
// pending row stays too, though its expiry is 70 days past.
TEST_F(JoinRetentionStorePgTest, EndedWelcomesGoThirtyFiveDaysAfterTheirExpiry) {
  RawWelcome("acked-at-cutoff", "acknowledged", kNow - k35Days);
  RawWelcome("acked-younger", "acknowledged", kNow - k35Days + 1);
  RawWelcome("expired-at-cutoff", "expired", kNow - k35Days);
  RawWelcome("pending-long-ago", "pending", kNow - 2 * k35Days);
  EXPECT_EQ(Purge(), 2);
  EXPECT_EQ(Count("group_v2_welcomes", "key_package_ref IN ('acked-younger', 'pending-long-ago')"), 2);
  EXPECT_EQ(Count("group_v2_welcomes"), 2);

  // Expired first, then purged.
  EXPECT_EQ(retention_.ExpirePending(ctx_, {}, 100).value(), 1);
  // The purge counts from the expiry time, not from the moment the state changed, so the row just
  // marked expired goes at once.
  EXPECT_EQ(Purge(), 1);
  EXPECT_EQ(Count("group_v2_welcomes"), 1);
}

TEST_F(JoinRetentionStorePgTest, FinishedKeyPackagesMoveToTheGuardsAtTheirCutOffs) {
  const std::string h = std::string(64, 'b');
  auto hash = [](char c) { return std::string(64, c); };
  RawKeyPackage("expired-at-cutoff", hash('1'), "available", 0, kNow - k35Days);
  // One millisecond inside both the expiry and the issue cut-off, so neither condition takes it.
  RawKeyPackage("expired-younger", hash('2'), "available", kNow - k65Days + 1, kNow - k35Days + 1);
  RawKeyPackage("consumed-at-cutoff", hash('3'), "consumed", kNow - kDay, kNow + kDay, kNow - k35Days);
  RawKeyPackage("revoked-younger", hash('4'), "revoked", kNow - kDay, kNow + kDay, std::nullopt, kNow - k35Days + 1);
  RawKeyPackage("issued-at-cutoff", hash('5'), "available", kNow - k65Days, kNow + kDay);
  // Old enough by its issue time, but the pending Welcome below holds it back.
  RawKeyPackage("issued-bound", hash('6'), "consumed", kNow - k65Days, kNow + kDay, kNow - kDay);
  RawWelcome("issued-bound", "pending", kNow + kDay);

  // The three rows named "at-cutoff" go, each for the time its name gives, and each leaves a
  // guard.
  EXPECT_EQ(Purge(), 3);
  EXPECT_EQ(Count("group_v2_key_packages"), 3);
  EXPECT_EQ(Count("group_v2_key_package_guards"), 3);
  EXPECT_EQ(GuardHash("consumed-at-cutoff"), hash('3'));
  EXPECT_EQ(GuardHash("issued-bound"), "none");

  // Once its Welcome ends, the key package follows with the next purge.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE group_v2_welcomes SET state = 'acknowledged', welcome = NULL, "
                          "acknowledged_at = 1 WHERE key_package_ref = 'issued-bound'"));
  // The count is the key package alone: its Welcome expires a day from now and so outlasts this
  // purge.
  EXPECT_EQ(Purge(), 1);
  EXPECT_EQ(GuardHash("issued-bound"), hash('6'));

  // A purged reference stays unpublishable.
  const PublishedDevice phone = PublishDevice(owner_, "phone");
  const GroupKeyPackageRecord kp = KeyPackage(owner_, "phone", phone.credentialHash, "old");
  ASSERT_TRUE(keyPackages_.Put(ctx_, kp, {}));
  // Ageing the column is enough for the purge and leaves the signed record untouched for the
  // second Put.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE group_v2_key_packages SET issued_at = $1 WHERE key_package_ref = $2",
                          {kNow - k65Days, kp.keyPackageRef}));
  EXPECT_EQ(Purge(), 1);
  // The same record was accepted before, so what turns it away now is the trace left by the purge.
  EXPECT_TRUE(Failed(keyPackages_.Put(ctx_, kp, {}), ErrKeyPackageExpired));
}

TEST_F(JoinRetentionStorePgTest, AnExistingGuardKeepsItsFirstHash) {
  // The reference comes first; the two hash columns get the same value, so their order does not
  // matter here.
  ASSERT_TRUE(pool().Exec(ctx_, "INSERT INTO group_v2_key_package_guards VALUES ('same', $1, $1), ('differs', $2, $2)",
                          {std::string(64, '1'), std::string(64, '2')}));
  RawKeyPackage("same", std::string(64, '1'), "available", 0, 1);
  RawKeyPackage("differs", std::string(64, '3'), "available", 0, 1);
  // Both inserts hit an existing guard and add nothing. "same" is still deleted because its hash
  // equals the guard's, whereas "differs" has threes against the guard's twos.
  EXPECT_EQ(Purge(), 1);
  EXPECT_EQ(GuardHash("differs"), std::string(64, '2'));
  // The row whose hash no guard could take stays, and keeps that hash out
  // of reach too.
  EXPECT_EQ(Count("group_v2_key_packages", "key_package_ref = 'differs'"), 1);
  EXPECT_EQ(Count("group_v2_key_packages", "key_package_ref = 'same'"), 0);
}

TEST_F(JoinRetentionStorePgTest, ParkedRecordsGoWhenTheyCanNeverApply) {
  group_ = CreateGroup({admin_.ServerPub()});
  Accept(NextMembership(group_, "device_add", owner_, owner_, {"owner-laptop"}));
  const uint64_t seq = Head(group_).controlSeq;
  // Two ahead of the head leaves room for the demotion accepted further down: these rows still lie
  // beyond the head after it moves by one.
  RawParked("old", seq + 2, owner_, "member_add", kNow - kDay);
  RawParked("young", seq + 2, owner_, "member_add", kNow - kDay + 1);
  RawParked("passed", seq, owner_, "member_add", kNow);
  // The last place inside the window: the purge takes what lies more than 129 past the head, so
  // this row stays and the next one goes.
  RawParked("window-edge", seq + 129, owner_, "member_add", kNow);
  RawParked("beyond-window", seq + 130, owner_, "member_add", kNow);
  // A member could submit this for their own device; it goes because the actor has no row in the
  // group.
  RawParked("not-a-member", seq + 2, member_, "device_add", kNow, member_.ServerPub());
  RawParked("admin-role-set", seq + 2, admin_, "role_set", kNow);
  // Aimed at the owner, so it rests on the admin role alone and not on the rule for one's own
  // devices.
  RawParked("admin-device-add", seq + 2, admin_, "device_add", kNow, owner_.ServerPub());
  // Gone are "old", "passed", "beyond-window", "not-a-member" and "admin-role-set", the last
  // because role_set is not among an admin's actions.
  EXPECT_EQ(Purge(), 5);
  EXPECT_EQ(Count("group_v2_control_pending"), 3);
  EXPECT_EQ(Count("group_v2_control_pending", "received_at = " + std::to_string(kNow - kDay + 1)), 1);
  EXPECT_EQ(Count("group_v2_control_pending", "control_seq = " + std::to_string(seq + 129)), 1);
  EXPECT_EQ(Count("group_v2_control_pending", "record_json->>'action' = 'device_add'"), 1);

  // Once the admin is a plain member, its record for another user goes too.
  ControlSubmission demote = Next(group_, "role_set", owner_);
  demote.record.targetUserPub = admin_.ServerPub();
  demote.record.targetRole = "member";
  SignControl(demote.record, owner_);
  Accept(demote);
  // Only the former admin's record goes: the owner's two are still young, ahead of the head and
  // within the window.
  EXPECT_EQ(Purge(), 1);
  EXPECT_EQ(Count("group_v2_control_pending", "record_json->>'action' = 'device_add'"), 0);
}

TEST_F(JoinRetentionStorePgTest, EachStatementRemovesAtMostTheLimit) {
  // One row more of each kind than the default limit. The Welcomes are already expired, so they do
  // not hold back the key packages that share their references.
  for (int i = 0; i < 501; ++i) {
    const std::string tag = "r" + std::to_string(i);
    RawWelcome(tag, "expired", kNow - k35Days - i);
    RawKeyPackage(tag, base::Sha256Hex(tag), "available", 0, kNow - k35Days - i);
    RawParked(tag, 1, owner_, "member_add", kNow - kDay - i);
  }
  // Each statement takes its 500 oldest rows and leaves "r0", the youngest. The next call removes
  // those three, one per statement, and the last finds nothing.
  EXPECT_EQ(Purge(0), 1500);
  EXPECT_EQ(Purge(2), 3);
  EXPECT_EQ(Purge(), 0);
}

}  // namespace
}  // namespace qel::groupv2
