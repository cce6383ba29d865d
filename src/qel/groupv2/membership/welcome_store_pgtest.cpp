/*
 * Checks the life cycle of stored Welcomes against a PostgreSQL database: storing with key package
 * consumption, fetching, acknowledging, expiring, and the quotas on retained rows and bytes.
 * Welcomes get in either through a whole join (ApplyJoin) or step by step: publish a key package,
 * accept an add, reserve the package, store. The store is passed a zero time throughout, so moving
 * clock_ is what moves expiry and acknowledgement times. The quota tests write their filling rows
 * straight into group_v2_welcomes, because going through the store would need a reserved key
 * package for every row.
 */
#include "qel/groupv2/membership/welcome_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qel/base/http/caller.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/membership/membership_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;
using WD = WelcomeWriteDisposition;
using AD = WelcomeAcknowledgeDisposition;

// Gives each test a new group in which owner_ adds and reserves and member_ receives. ReserveFor
// and Store share the default reservation id "r", so a package reserved by the one can be consumed
// by the other without naming an id.
class WelcomeStorePgTest : public MembershipPgTest {
 protected:
  void SetUp() override {
    MembershipPgTest::SetUp();
    group_ = CreateGroup();
  }

  // Accepts a member_add of member_'s devices without Welcomes; returns its
  // record hash.
  std::string AcceptAdd(const std::vector<std::string>& devices) {
    // Accepting the add moves the group's head, so the epoch is read again afterwards: a Welcome
    // for this record is refused unless it carries exactly that epoch.
    ControlApplyResult r = Accept(NextMembership(group_, "member_add", owner_, member_, devices));
    epoch_ = Head(group_).mlsEpoch;
    return r.recordHash;
  }
  // Store passes the same owner_ key as reservedBy, so between the two helpers only the id can
  // make a reservation mismatch. A failed assertion here returns from this helper only; the
  // calling test runs on.
  void ReserveFor(std::string_view device, std::string_view tag, std::string_view id = "r") {
    auto r =
        keyPackages_.Reserve(ctx_, member_.ServerPub(), device, Ref(tag), owner_.ServerPub(), id, {}, kFiveMinutes);
    ASSERT_TRUE(r) << r.error().Text();
  }
  base::Result<WelcomeWrite> Store(const GroupWelcomeEnvelope& e, std::string_view id = "r") {
    return welcomes_->StoreAndConsume(ctx_, e, owner_.ServerPub(), id, {});
  }
  base::Result<AD> Ack(std::string_view device, const GroupWelcomeEnvelope& e) {
    return welcomes_->Acknowledge(ctx_, member_.ServerPub(), device, e.keyPackageRef, e.welcomeHash, {});
  }
  base::Result<StoredWelcome> Fetch(std::string_view device, const GroupWelcomeEnvelope& e) {
    return welcomes_->GetForRecipient(ctx_, member_.ServerPub(), device, e.keyPackageRef, {});
  }
  // Reads the row past the store as "state:bytes gone", for example "pending:false" while the
  // bytes are held and "expired:true" once they are dropped. A failed read returns its error text,
  // which then shows up in the failing comparison.
  std::string StateText(std::string_view ref) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx_,
                               "SELECT state || ':' || (welcome IS NULL) FROM group_v2_welcomes WHERE "
                               "key_package_ref = $1",
                               {ref}, holder);
    return row ? std::string(row->Text(0)) : row.error().Text();
  }

  std::string group_;
  // Stays 0 until AcceptAdd runs, so Welcomes that use it must be built after that call.
  uint64_t epoch_ = 0;
};

TEST_F(WelcomeStorePgTest, FetchAndAcknowledgeBelongToTheRecipientDevice) {
  PublishDevices(member_, {"a", "b"});
  const MembershipJoinSubmission join = Join(group_, "member_add", owner_, member_, {{"a", "a-kp"}, {"b", "b-kp"}});
  ASSERT_TRUE(membership_.ApplyJoin(ctx_, join, {}));
  const GroupWelcomeEnvelope& a = join.welcomes[0].envelope;
  const GroupWelcomeEnvelope& b = join.welcomes[1].envelope;

  EXPECT_TRUE(
      Failed(welcomes_->GetForRecipient(ctx_, admin_.ServerPub(), "a", a.keyPackageRef, {}), ErrWelcomeNotFound));
  // The right recipient is not enough: device b of the same member gets the same "not found" as a
  // stranger, which does not reveal that the Welcome exists.
  EXPECT_TRUE(Failed(Fetch("b", a), ErrWelcomeNotFound));
  auto pending = Fetch("a", a);
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->state, WelcomeState::kPending);
  EXPECT_EQ(pending->envelope, a);

  // Sixty-four zeros are well-formed SHA-256 hex, so this hash passes the form check and fails
  // only on comparison, while "xyz" below is already refused for its form.
  GroupWelcomeEnvelope wrongHash = a;
  wrongHash.welcomeHash = std::string(64, '0');
  EXPECT_TRUE(Failed(Ack("a", wrongHash), ErrWelcomeNotFound));
  EXPECT_EQ(Text(welcomes_->Acknowledge(ctx_, member_.ServerPub(), "a", a.keyPackageRef, "xyz", {})),
            "welcomeHash must be lowercase SHA-256 hex");

  // Moves the clock off kNow so that acknowledgedAt can be told apart from the time of the join.
  clock_->Advance(7);
  EXPECT_EQ(Ack("a", a).value(), AD::kAcknowledged);
  EXPECT_EQ(Ack("a", a).value(), AD::kDuplicate);
  auto acknowledged = Fetch("a", a);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->state, WelcomeState::kAcknowledged);
  EXPECT_EQ(acknowledged->acknowledgedAt, kNow + 7);
  // With the bytes dropped, the stored envelope no longer equals the one sent, so the comparison
  // below is by identity, which has to hold without them.
  EXPECT_EQ(acknowledged->envelope.welcome, "");
  EXPECT_TRUE(acknowledged->MatchesEnvelopeIdentity(a));

  // A device removed before it acknowledged cannot become ready.
  Accept(NextMembership(group_, "device_remove", owner_, member_, {"b"}, "remove"));
  EXPECT_TRUE(Failed(Ack("b", b), ErrWelcomeRecipientInactive));
  // The refusal changes nothing in the row: it is still pending and still holds its bytes.
  EXPECT_EQ(StateText(b.keyPackageRef), "pending:false");
}

TEST_F(WelcomeStorePgTest, PendingWelcomesExpireAtTheirExpiry) {
  PublishDevices(member_, {"a", "b"});
  MembershipJoinSubmission join = Join(group_, "member_add", owner_, member_, {{"a", "a-kp"}, {"b", "b-kp"}});
  for (auto& w : join.welcomes) w.envelope.expiresAt = kNow + kHour;
  ASSERT_TRUE(membership_.ApplyJoin(ctx_, join, {}));

  // The expiry instant itself already counts as expired: now equals expiresAt here, not one past
  // it.
  clock_->Set(kNow + kHour);
  // Acknowledging and fetching each expire the row on their own, so one Welcome is used for each
  // path. The error comes back although the change to "expired" is committed.
  EXPECT_TRUE(Failed(Ack("a", join.welcomes[0].envelope), ErrWelcomeExpired));
  EXPECT_EQ(StateText(join.welcomes[0].envelope.keyPackageRef), "expired:true");
  EXPECT_TRUE(Failed(Fetch("b", join.welcomes[1].envelope), ErrWelcomeExpired));
  EXPECT_EQ(StateText(join.welcomes[1].envelope.keyPackageRef), "expired:true");
  EXPECT_FALSE(DeviceReady(group_, member_, "a"));
  // Expiry does not hand the key package back; it stays consumed.
  EXPECT_EQ(StateOf(Ref("a-kp")), KeyPackageState::kConsumed);

  // Batches of at most 1000 unless the limit is between 1 and 10000.
  auto filled = pool().Exec(ctx_, R"(INSERT INTO group_v2_welcomes
  (key_package_ref, group_id, recipient_pub, recipient_device_id, control_record_hash, mls_epoch, state_head_hash,
   welcome, welcome_hash, created_at, expires_at, state, updated_at)
SELECT 'bulk' || i, $1, $2, 'd' || i, md5(i::text) || md5(i::text), 1, md5(i::text) || md5(i::text), '\x00',
  md5(i::text) || md5(i::text), 0, $3::bigint - i, 'pending', 0
FROM generate_series(1, 1001) AS i)",
                            {group_, member_.ServerPub(), kNow});
  ASSERT_TRUE(filled) << filled.error().Text();
  // Row i expires at kNow - i, so at kNow all 1001 are past their expiry. The two Welcomes of the
  // join are expired already and do not add to the counts.
  clock_->Set(kNow);
  // Limit 0 falls back to 1000 and leaves one of the 1001 rows; 20000 is out of range too and
  // takes that last one; the third call finds nothing and returns 0.
  EXPECT_EQ(welcomes_->ExpirePending(ctx_, {}, 0).value(), 1000);
  EXPECT_EQ(welcomes_->ExpirePending(ctx_, {}, 20000).value(), 1);
  EXPECT_EQ(welcomes_->ExpirePending(ctx_, {}, 5).value(), 0);
}

TEST_F(WelcomeStorePgTest, StoringChecksTheKeyPackageAndTheControlRecord) {
  const PublishedDevice a = PublishDevice(member_, "a");
  for (const char* tag : {"a-kp", "a-kp2", "a-kp3"}) PublishKeyPackage(member_, a, tag);
  PublishKeyPackage(member_, PublishDevice(member_, "b"), "b-kp");
  const std::string hash = AcceptAdd({"a"});
  // Leaves a-kp2 unreserved and puts a-kp3 under another id, while b-kp is properly reserved, so
  // that its case can fail only on the control record.
  ReserveFor("a", "a-kp");
  ReserveFor("b", "b-kp");
  ReserveFor("a", "a-kp3", "other");

  struct Case {
    std::string name;
    GroupWelcomeEnvelope envelope;
    std::string want;
  };
  // Each envelope is wrong in one chosen way. The last also names a device the record does not
  // add, yet reports the key package, which shows that the package is checked before the control
  // record.
  const std::vector<Case> cases = {
      {"the genesis record", Welcome(group_, member_, "a", "a-kp", kGenesis, epoch_),
       "Group V2 Welcome does not match its confirmed Add control record"},
      {"a device the record does not add", Welcome(group_, member_, "b", "b-kp", hash, epoch_),
       "Group V2 Welcome does not match its confirmed Add control record"},
      {"another MLS epoch", Welcome(group_, member_, "a", "a-kp", hash, epoch_ + 1),
       "Group V2 Welcome does not match its confirmed Add control record"},
      {"a key package nobody reserved", Welcome(group_, member_, "a", "a-kp2", hash, epoch_),
       "group key package requires an active reservation"},
      {"a key package reserved under another id", Welcome(group_, member_, "a", "a-kp3", hash, epoch_),
       "group key package is reserved by another operation"},
      {"a key package of another device", Welcome(group_, member_, "b", "a-kp", hash, epoch_),
       "group key package was not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(Store(c.envelope)), c.want) << c.name;

  // Three of the refused cases named a-kp. This store succeeds only because a refusal leaves the
  // reservation as it was.
  const GroupWelcomeEnvelope good = Welcome(group_, member_, "a", "a-kp", hash, epoch_);
  auto stored = Store(good);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->disposition, WD::kStored);
  ASSERT_TRUE(Ack("a", good));
  // Again after acknowledgement, with other times: the same Welcome.
  GroupWelcomeEnvelope later = good;
  // createdAt is not part of a Welcome's identity. The repeat also finds its key package consumed,
  // so it can succeed only because the duplicate check comes first.
  later.createdAt += 1;
  auto again = Store(later);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->disposition, WD::kDuplicate);
  EXPECT_EQ(again->welcome.state, WelcomeState::kAcknowledged);
  GroupWelcomeEnvelope other = Welcome(group_, member_, "a", "other-bytes", hash, epoch_);
  // Taking over the stored Welcome's reference makes the lookup find that row, whose identity
  // differs: a conflict, not a duplicate.
  other.keyPackageRef = good.keyPackageRef;
  EXPECT_TRUE(Failed(Store(other), ErrWelcomeConflict));
}

TEST_F(WelcomeStorePgTest, RetainedResourceQuotasAtAndPastTheirLimits) {
  const PublishedDevice a = PublishDevice(member_, "a");
  PublishKeyPackage(member_, a, "q1");
  PublishKeyPackage(member_, a, "q2");
  const std::string hash = AcceptAdd({"a"});
  struct Case {
    std::string name;
    std::string recipient;
    std::string devicePrefix;  // 'a' alone for the device's own rows
    int64_t limit;
  };
  // Each case reaches one limit only: "other-" spreads the rows over other devices of member_, and
  // the last case gives them to admin_, so neither of member_'s own limits is near.
  const std::vector<Case> cases = {
      {"device rows", member_.ServerPub(), "", 256},
      {"recipient rows", member_.ServerPub(), "other-", 4096},
      {"all rows", admin_.ServerPub(), "d", 100'000},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM group_v2_welcomes"));
    // The previous round consumed q1 and left q2 reserved; both must be available again before
    // they can be reserved. The Welcomes are deleted first, or storing q1 again would be a
    // duplicate.
    ASSERT_TRUE(pool().Exec(ctx_,
                            "UPDATE group_v2_key_packages SET state = 'available', reservation_id = NULL, "
                            "reserved_by = NULL, reserved_until = NULL, consumed_at = NULL"));
    ReserveFor("a", "q1");
    ReserveFor("a", "q2");
    ASSERT_TRUE(pool().Exec(ctx_, R"(INSERT INTO group_v2_welcomes
  (key_package_ref, group_id, recipient_pub, recipient_device_id, control_record_hash, mls_epoch, state_head_hash,
   welcome_hash, created_at, expires_at, state, updated_at)
SELECT 'fill' || i, $1, $2, CASE WHEN $3 = '' THEN 'a' ELSE $3 || i END, md5(i::text) || md5(i::text), 1,
  md5(i::text) || md5(i::text), md5(i::text) || md5(i::text), 0, 1, 'expired', 0
FROM generate_series(1, $4::bigint) AS i)",
                            {group_, c.recipient, c.devicePrefix, c.limit - 1}));
    // The fill stops one short of the limit: with 255 device rows, q1 becomes the 256th and is
    // stored, and q2 would be the 257th. The filling rows are expired and hold no bytes, so this
    // also shows that finished Welcomes still count.
    EXPECT_EQ(Text(Store(Welcome(group_, member_, "a", "q1", hash, epoch_))), "") << c.name;
    EXPECT_TRUE(Failed(Store(Welcome(group_, member_, "a", "q2", hash, epoch_)), ErrRetainedResourceQuota)) << c.name;
  }
}

// One owner adding throwaway recipients used to fill the relay's 1 GiB of
// Welcomes, and every other group's joins were refused for up to 30 days.
// Each share is filled once by someone else (this join is still stored)
// and once by this join's own group owner, recipient or address (refused
// as when the whole is full).
TEST_F(WelcomeStorePgTest, GroupOwnersRecipientsAndAddressesEachHaveAShareOfTheWhole) {
  const PublishedDevice a = PublishDevice(member_, "a");
  PublishKeyPackage(member_, a, "q1");
  const std::string hash = AcceptAdd({"a"});
  const std::string attacker = NewIdentity().ServerPub();
  const std::string address = "198.51.100.7";
  struct Case {
    std::string name;
    int64_t rows;
    int64_t bytesEach;                           // 0: rows that hold no bytes any more
    std::string recipient, groupOwner, address;  // of the filling rows, when they are the caller's own
    std::string from;                            // the join's calling address
  };
  // Shares are filled with rows of the largest size, and the division must leave no remainder: 64
  // MiB in 4 MiB rows is 16 rows, exactly the share, so one more Welcome goes past it.
  const int64_t fourMiB = kMaxWelcomeBytes;
  // Only the value under test is the join's own; the others belong to an unrelated identity or
  // stay empty, so a refusal can come from no other share.
  const std::vector<Case> cases = {
      {"group owner's bytes", kWelcomeGroupOwnerBytesShare / fourMiB, fourMiB, attacker, owner_.ServerPub(), "", ""},
      {"group owner's rows", kWelcomeGroupOwnerRowsShare, 0, attacker, owner_.ServerPub(), "", ""},
      {"recipient's bytes", kWelcomeRecipientBytesShare / fourMiB, fourMiB, member_.ServerPub(), attacker, "", ""},
      {"address's rows", kWelcomeAddressRowsShare, 0, attacker, attacker, address, address},
      {"address's bytes", kWelcomeAddressBytesShare / fourMiB, fourMiB, attacker, attacker, address, address},
  };
  for (const Case& c : cases) {
    // The same amount is stored both times and only its ownership changes. The rows carry this
    // join's group_id even in the "someone else's" round, so the owner's share must go by
    // group_owner_pub.
    for (const bool own : {false, true}) {
      SCOPED_TRACE(c.name + (own ? ", own" : ", someone else's"));
      ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM group_v2_welcomes"));
      ASSERT_TRUE(pool().Exec(ctx_,
                              "UPDATE group_v2_key_packages SET state = 'available', reservation_id = NULL, "
                              "reserved_by = NULL, reserved_until = NULL, consumed_at = NULL"));
      ReserveFor("a", "q1");
      const std::string other = NewIdentity().ServerPub();
      auto seed = pool().Exec(ctx_, R"(INSERT INTO group_v2_welcomes
  (key_package_ref, group_id, recipient_pub, recipient_device_id, control_record_hash, mls_epoch, state_head_hash,
   welcome_hash, welcome, created_at, expires_at, state, updated_at, group_owner_pub, caller_address)
SELECT 'fill' || i, $1, $2, 'd' || i, md5(i::text) || md5(i::text), 1, md5(i::text) || md5(i::text),
  md5(i::text) || md5(i::text), CASE WHEN $4::bigint > 0 THEN convert_to(repeat('x', $4::int), 'UTF8') END, 0, 1,
  CASE WHEN $4::bigint > 0 THEN 'pending' ELSE 'expired' END, 0, $5, $6
FROM generate_series(1, $3::bigint) AS i)",
                              {group_, own ? c.recipient : other, c.rows, c.bytesEach, own ? c.groupOwner : other,
                               own ? c.address : std::string("203.0.113.5")});
      ASSERT_TRUE(seed) << seed.error().Text();
      // The calling address reaches the store through the context, not as an argument.
      const base::Context from = c.from.empty() ? ctx_ : ctx_.WithValue(base::http::kRemoteAddressContextKey, c.from);
      auto stored = welcomes_->StoreAndConsume(from, Welcome(group_, member_, "a", "q1", hash, epoch_),
                                               owner_.ServerPub(), "r", {});
      if (own) {
        EXPECT_TRUE(Failed(stored, ErrRetainedResourceQuota)) << Text(stored);
      } else {
        EXPECT_EQ(Text(stored), "");
      }
    }
  }
}

}  // namespace
}  // namespace qel::groupv2
