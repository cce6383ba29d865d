/*
 * Takes key packages through the real PostgreSQL store: publication, reservation, release,
 * consumption, revocation and listing. SetUp empties the tables and stores a credential for the
 * owner's phone, and Make binds its records to that credential because publication checks it
 * against the device's current one. Time comes from a fake clock that the tests move by hand, so
 * limits are probed to the exact millisecond. Where a test needs more rows than the store would
 * accept, it writes them with SQL and then calls the store to see the refusal.
 */
#include "qel/groupv2/membership/key_package_store.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "qel/base/http/caller.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/membership/membership_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;
using W = KeyPackageWriteDisposition;
using RD = KeyPackageReservationDisposition;

// In milliseconds: 30 * 86,400 * 1,000. The value does not fit a signed 32-bit integer, so keep
// the 64-bit type.
constexpr int64_t kThirtyDays = 2'592'000'000;

class KeyPackageStorePgTest : public MembershipPgTest {
 protected:
  // The base class empties the tables first, so the credential has to be published after it. Tests
  // with several parts call SetUp again to start from empty tables; phone_ then holds a new
  // credential, and records made before that call no longer match it.
  void SetUp() override {
    MembershipPgTest::SetUp();
    phone_ = PublishDevice(owner_, "phone");
  }

  base::Result<KeyPackageWriteDisposition> Put(const GroupKeyPackageRecord& r) { return keyPackages_.Put(ctx_, r, {}); }
  // The record is stored under Ref(tag), so a test can find it again from the tag alone. The same
  // tag also gives the same key package bytes, which the conflict tests rely on.
  GroupKeyPackageRecord Make(std::string_view tag, int64_t issuedAt = kNow - kMinute, int64_t expiresAt = kNow + kDay) {
    return KeyPackage(owner_, "phone", phone_.credentialHash, tag, issuedAt, expiresAt);
  }
  base::Result<KeyPackageReservation> Reserve(std::string_view ref, const SigningIdentity& by, std::string_view id,
                                              std::chrono::nanoseconds ttl = kFiveMinutes) {
    return keyPackages_.Reserve(ctx_, owner_.ServerPub(), "phone", ref, by.ServerPub(), id, {}, ttl);
  }
  // `n` rows of the device (or of other devices of the owner, or of other
  // owners) written straight into the table.
  void Fill(int64_t n, std::string_view owner, std::string_view device) {
    // The rows are revoked and long expired, yet they still count towards the quotas, which cover
    // every retained row. The random prefix keeps references and hashes of separate calls apart,
    // and two md5 texts joined give the 64 hex characters of a SHA-256 hash.
    auto r = pool().Exec(ctx_, R"(INSERT INTO group_v2_key_packages
  (key_package_ref, owner_pub, device_id, device_credential_hash, key_package_hash, record_hash, record_json,
   issued_at, expires_at, state, revoked_at, updated_at)
SELECT 'fill-' || $1 || '-' || i, $2, $3, $4, md5($1 || i::text) || md5(i::text || $1), $4, '{}'::jsonb,
  0, 1, 'revoked', 0, 0
FROM generate_series(1, $5::bigint) AS i)",
                         {base::RandomHex(*base::DefaultRandom(), 8).value(), owner, device, std::string(64, 'a'), n});
    // A failed ASSERT returns only from this helper, not from the test that called it.
    ASSERT_TRUE(r) << r.error().Text();
  }

  // `n` rows of about `bytes` stored bytes each (hex text that does not
  // compress) from the calling address share key `address`.
  void FillFrom(int64_t n, std::string_view owner, std::string_view address, int64_t bytes) {
    // The padding is built from md5 texts of 32 characters, so 128 KiB takes 4,096 of them.
    // Passing fewer than 32 bytes would give an empty series and a null pad. The device is
    // 'old-device', which leaves the phone's own row count untouched.
    auto r = pool().Exec(
        ctx_, R"(INSERT INTO group_v2_key_packages
  (key_package_ref, owner_pub, device_id, device_credential_hash, key_package_hash, record_hash, record_json,
   issued_at, expires_at, state, revoked_at, updated_at, caller_address)
SELECT 'fill-' || $1 || '-' || i, $2, 'old-device', $3, md5($1 || i::text) || md5(i::text || $1), $3,
  jsonb_build_object('pad', (SELECT string_agg(md5(i::text || '/' || j::text), '')
                             FROM generate_series(1, $5::bigint / 32) AS j)),
  0, 1, 'revoked', 0, 0, $6
FROM generate_series(1, $4::bigint) AS i)",
        {base::RandomHex(*base::DefaultRandom(), 8).value(), owner, std::string(64, 'a'), n, bytes, address});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Calls made with plain ctx_ carry no address and so are not charged to an address share.
  base::Context From(std::string address) {
    return ctx_.WithValue(base::http::kRemoteAddressContextKey, std::move(address));
  }

  // Read by Make at each call. Publishing a newer epoch inside a test does not refresh it, so Make
  // would then bind to the replaced credential.
  PublishedDevice phone_;
};

TEST_F(KeyPackageStorePgTest, PublicationIsOncePerReferenceAndPerKeyPackage) {
  const GroupKeyPackageRecord one = Make("one");
  EXPECT_EQ(Put(one).value(), W::kInserted);
  // The same payload with another signature, in any later state.
  GroupKeyPackageRecord resigned = one;
  // Signing again changes the signature but not the record hash, which leaves the signature out,
  // so the store sees a repeat and not a conflict.
  SignKeyPackage(resigned, owner_);
  EXPECT_EQ(Put(resigned).value(), W::kDuplicate);
  // The reservation and then the revocation change the row's state; a repeated Put must answer as
  // a duplicate in both.
  ASSERT_TRUE(Reserve(one.keyPackageRef, admin_, "r1"));
  EXPECT_EQ(Put(one).value(), W::kDuplicate);
  ASSERT_TRUE(keyPackages_.Revoke(ctx_, owner_.ServerPub(), "phone", one.keyPackageRef, {}));
  EXPECT_EQ(Put(one).value(), W::kDuplicate);

  // Same reference but issued a minute earlier, so the payload and its hash differ.
  GroupKeyPackageRecord otherPayload = Make("one", kNow - 2 * kMinute);
  EXPECT_TRUE(Failed(Put(otherPayload), ErrKeyPackageConflict));
  // The reverse case: the bytes of "one" offered under a reference not used before.
  GroupKeyPackageRecord sameBytes = Make("one");
  sameBytes.keyPackageRef = Ref("elsewhere");
  // The reference was changed after signing; without a new signature the record could be refused
  // before the conflict check is reached.
  SignKeyPackage(sameBytes, owner_);
  EXPECT_TRUE(Failed(Put(sameBytes), ErrKeyPackageConflict));

  // Purged references and bytes stay unpublishable.
  const GroupKeyPackageRecord purged = Make("purged");
  // Writes the guard by hand in place of a purge, with no row in the key package table, so only
  // the guard can cause the two refusals below.
  ASSERT_TRUE(pool().Exec(ctx_, "INSERT INTO group_v2_key_package_guards VALUES ($1, $2, $3)",
                          {purged.keyPackageRef, purged.keyPackageHash, std::string(64, 'b')}));
  // A guarded reference answers as expired, while guarded bytes under a new reference answer as a
  // conflict.
  EXPECT_TRUE(Failed(Put(purged), ErrKeyPackageExpired));
  GroupKeyPackageRecord purgedBytes = purged;
  purgedBytes.keyPackageRef = Ref("fresh");
  SignKeyPackage(purgedBytes, owner_);
  EXPECT_TRUE(Failed(Put(purgedBytes), ErrKeyPackageConflict));
}

TEST_F(KeyPackageStorePgTest, PublicationChecksLifetimeAndCredential) {
  // Lifetime runs from issuedAt to expiresAt, not from now: exactly 30 days passes, and one
  // millisecond more is refused.
  EXPECT_EQ(Put(Make("thirty", kNow - kMinute, kNow - kMinute + kThirtyDays)).value(), W::kInserted);
  EXPECT_EQ(Text(Put(Make("longer", kNow - kMinute, kNow - kMinute + kThirtyDays + 1))),
            "group key package lifetime exceeds 30 days");
  // Five minutes ahead is the furthest issuedAt that validation tolerates.
  EXPECT_EQ(Put(Make("ahead", kNow + 5 * kMinute, kNow + kDay)).value(), W::kInserted);

  // Bound to an older credential of the device.
  const std::string oldHash = phone_.credentialHash;
  // Epoch 2 becomes the current credential, so a record bound to the epoch 1 hash is stale
  // although its own signature is good.
  PublishDevice(owner_, "phone", 2);
  EXPECT_TRUE(Failed(Put(KeyPackage(owner_, "phone", oldHash, "stale")), ErrKeyPackageCredentialMismatch));
  // The tablet never had a credential, which is a different error from having a newer one.
  EXPECT_TRUE(Failed(Put(KeyPackage(owner_, "tablet", oldHash, "none")), ErrDeviceCredentialNotFound));
}

// Each case fills up to one row short of its limit. For the device that is 255 rows: the next Put
// makes 256 and is accepted, and the one after it is refused.
TEST_F(KeyPackageStorePgTest, RetainedResourceQuotasAtAndPastTheirLimits) {
  struct Case {
    std::string name;
    std::function<void(int64_t)> fill;
    int64_t limit;
  };
  const std::string owner = owner_.ServerPub();
  // Each fill avoids the narrower limits, so only the limit under test can refuse. The 4,095 owner
  // rows sit on another device, and the 99,999 rows of the last case belong to another owner.
  const std::vector<Case> cases = {
      {"device rows", [&](int64_t n) { Fill(n, owner, "phone"); }, 256},
      {"owner rows", [&](int64_t n) { Fill(n, owner, "other-device"); }, 4096},
      {"all rows", [&](int64_t n) { Fill(n, admin_.ServerPub(), "other"); }, 100'000},
  };
  int tag = 0;
  for (const Case& c : cases) {
    // Without emptying the tables, rows of the previous case would count towards this one.
    SetUp();
    c.fill(c.limit - 1);
    EXPECT_EQ(Text(Put(Make("at-" + std::to_string(++tag)))), "") << c.name;
    EXPECT_TRUE(Failed(Put(Make("past-" + std::to_string(++tag))), ErrRetainedResourceQuota)) << c.name;
  }
}

// An owner's stored size and a calling address's rows each have a share of
// the whole: past it the caller is refused as when the whole is full, while
// another owner or address still publishes.
TEST_F(KeyPackageStorePgTest, OwnersAndAddressesEachHaveAShareOfTheWhole) {
  // Published before the fill, so that a second owner is ready to show that the refusal is not
  // global.
  const PublishedDevice other = PublishDevice(member_, "laptop");
  const auto otherPackage = [&](std::string_view tag) {
    return KeyPackage(member_, "laptop", other.credentialHash, tag);
  };
  // About the owner's 16 MiB, as three identities filled a third of the
  // whole each before.
  FillFrom(kKeyPackageOwnerStoredBytesShare / (128 * 1024), owner_.ServerPub(), "", 128 * 1024);
  // At 128 KiB a row, 16 MiB is only 128 rows, below the device and owner row limits, so the
  // refusal has to come from stored size.
  EXPECT_TRUE(Failed(Put(Make("owner-over")), ErrRetainedResourceQuota));
  EXPECT_EQ(Text(Put(otherPackage("another-owner"))), "");

  // The rows of one address, its IPv6 /64 as one; loopback and trusted
  // proxies (no address) are not held to it.
  SetUp();
  // Small rows under another owner keep size and the publishing owner's share out of play; only
  // the address can be what refuses.
  FillFrom(kKeyPackageAddressRowsShare, admin_.ServerPub(), "2001:db8:1:2::/64", 32);
  // The address ending in ::99 lies inside the filled /64, while 2001:db8:1:3::1 below belongs to
  // the neighbouring one.
  EXPECT_TRUE(Failed(keyPackages_.Put(From("2001:db8:1:2::99"), Make("address-over"), {}), ErrRetainedResourceQuota));
  EXPECT_EQ(Text(keyPackages_.Put(From("2001:db8:1:3::1"), Make("another-address"), {})), "");
  EXPECT_EQ(Text(keyPackages_.Put(ctx_, Make("no-address"), {})), "");
  // The row keeps the /64 prefix as its share key, not the full address.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_key_packages WHERE caller_address = '2001:db8:1:3::/64'"), 1);
}

TEST_F(KeyPackageStorePgTest, ReservationsByHolderAndTime) {
  const std::string ref = Ref("r");
  ASSERT_EQ(Put(Make("r")).value(), W::kInserted);
  // Just outside both ends of the allowed range: zero, and 15 minutes plus a nanosecond. Exactly
  // 15 minutes is accepted below.
  for (auto ttl :
       {std::chrono::nanoseconds(0), std::chrono::nanoseconds(kFiveMinutes * 3) + std::chrono::nanoseconds(1)}) {
    EXPECT_EQ(Text(Reserve(ref, admin_, "a", ttl)), "reservation TTL must be between 1ns and 15m0s");
  }
  auto first = Reserve(ref, admin_, "a", std::chrono::minutes(15));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->disposition, RD::kReserved);
  EXPECT_EQ(first->status.reservedUntil, kNow + 15 * kMinute);

  // The same holder again: a duplicate that does not extend the reservation.
  clock_->Advance(kMinute);
  // This asks for five minutes at kNow + 1 minute. Extending or replacing would give kNow + 6
  // minutes, so the unchanged 15 shows that the first reservation stands.
  auto again = Reserve(ref, admin_, "a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->disposition, RD::kDuplicate);
  EXPECT_EQ(again->status.reservedUntil, kNow + 15 * kMinute);
  // A holder is the identity together with the reservation id: the same admin under another id is
  // refused.
  EXPECT_TRUE(Failed(Reserve(ref, admin_, "b"), ErrKeyPackageReserved));

  // A reservation holds while now is before reservedUntil. One millisecond earlier it still blocks
  // others; at reservedUntil itself another holder may replace it.
  clock_->Set(kNow + 15 * kMinute - 1);
  EXPECT_TRUE(Failed(Reserve(ref, owner_, "c"), ErrKeyPackageReserved));
  clock_->Set(kNow + 15 * kMinute);
  auto replaced = Reserve(ref, owner_, "c");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->disposition, RD::kReplacedExpired);
  EXPECT_EQ(replaced->status.reservedBy, owner_.ServerPub());

  // The reference exists but belongs to the phone, so asking for it under another device finds
  // nothing.
  EXPECT_TRUE(
      Failed(keyPackages_.Reserve(ctx_, owner_.ServerPub(), "tablet", ref, admin_.ServerPub(), "x", {}, kFiveMinutes),
             ErrKeyPackageNotFound));
  // The key package is held by the owner at this point, yet the malformed input is what gets
  // reported, so input checks come before the state check.
  EXPECT_EQ(Text(Reserve(ref, admin_, "a b")), "reservationId contains unsupported characters");
  EXPECT_EQ(Text(Reserve(ref + "=", admin_, "a")), "keyPackageRef must be canonical base64url");
}

TEST_F(KeyPackageStorePgTest, TwoHoldersRaceForOneKeyPackage) {
  const std::string ref = Ref("race");
  ASSERT_EQ(Put(Make("race")).value(), W::kInserted);
  for (int round = 0; round < 5; ++round) {
    // Puts the row back to available so that every round is a new race.
    ASSERT_TRUE(pool().Exec(ctx_,
                            "UPDATE group_v2_key_packages SET state = 'available', reservation_id = NULL, "
                            "reserved_by = NULL, reserved_until = NULL"));
    // Holds both threads until each is running, so that the two calls overlap as closely as
    // possible.
    std::latch start(2);
    base::Result<KeyPackageReservation> results[2];
    const SigningIdentity* holders[2] = {&owner_, &admin_};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      // Each thread writes only its own slot of results, so no lock is needed; i is captured by
      // value because the loop goes on changing it.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = Reserve(ref, *holders[i], "join-" + std::to_string(i));
      });
    }
    // Destroying a jthread joins it, so both results are complete before they are read.
    threads.clear();
    const int won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    EXPECT_EQ(won, 1) << "round " << round;
    // The loser must get the named refusal, not a raw serialization error from the database.
    for (const auto& r : results) {
      if (r)
        EXPECT_EQ(r->disposition, RD::kReserved);
      else
        EXPECT_TRUE(Failed(r, ErrKeyPackageReserved)) << r.error().Text();
    }
  }
}

TEST_F(KeyPackageStorePgTest, ListingFreesLapsedReservationsAndOrdersByExpiry) {
  // Expiries kNow+day-i so that the list comes back in reverse creation order.
  std::vector<std::string> refs;
  // 103 rows, one of them kept reserved, leave 102 available: enough to go past the cap of 100.
  for (int i = 0; i < 103; ++i) {
    const std::string tag = "list-" + std::to_string(i);
    ASSERT_EQ(Put(Make(tag, kNow - kMinute, kNow + kDay - i * kMinute)).value(), W::kInserted);
    refs.push_back(Ref(tag));
  }
  // Lapses exactly when the clock moves one minute, while the reservation of refs[101] still has
  // four minutes left.
  ASSERT_TRUE(Reserve(refs[102], admin_, "lapse", std::chrono::minutes(1)));
  ASSERT_TRUE(Reserve(refs[101], admin_, "keep", kFiveMinutes));
  clock_->Advance(kMinute);

  // A limit of 0 selects the default of ten.
  auto ten = keyPackages_.ListAvailable(ctx_, owner_.ServerPub(), "phone", {}, 0).value();
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[0].keyPackageRef, refs[102]);  // freed, and earliest to expire
  // refs[101] expires earlier than this one but is still reserved, so the list skips it.
  EXPECT_EQ(ten[1].keyPackageRef, refs[100]);
  EXPECT_EQ(StateOf(refs[102]), KeyPackageState::kAvailable);
  EXPECT_EQ(StateOf(refs[101]), KeyPackageState::kReserved);
  // A limit of 500 is cut to 100 although 102 are available.
  EXPECT_EQ(keyPackages_.ListAvailable(ctx_, owner_.ServerPub(), "phone", {}, 500).value().size(), 100u);

  // A key package whose expiry is now is neither listed nor reservable, but
  // can still be revoked.
  clock_->Set(kNow + kDay - 102 * kMinute);
  // The list puts the earliest expiry first, so the cap of 100 cannot be why refs[102] is absent.
  auto list = keyPackages_.ListAvailable(ctx_, owner_.ServerPub(), "phone", {}, 100).value();
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](const auto& r) { return r.keyPackageRef == refs[102]; }));
  EXPECT_TRUE(Failed(Reserve(refs[102], admin_, "late"), ErrKeyPackageExpired));
  EXPECT_TRUE(keyPackages_.Revoke(ctx_, owner_.ServerPub(), "phone", refs[102], {}));
  // Revoking twice succeeds both times, so a caller may repeat it.
  EXPECT_TRUE(keyPackages_.Revoke(ctx_, owner_.ServerPub(), "phone", refs[102], {}));
  EXPECT_EQ(StateOf(refs[102]), KeyPackageState::kRevoked);
}

TEST_F(KeyPackageStorePgTest, ConsumeAndRelease) {
  const std::string ref = Ref("c");
  ASSERT_EQ(Put(Make("c")).value(), W::kInserted);
  // Releasing a key package that nobody holds is no error; it reports false.
  EXPECT_FALSE(keyPackages_.Release(ctx_, ref, admin_.ServerPub(), "r", {}).value());
  EXPECT_TRUE(Failed(keyPackages_.Consume(ctx_, ref, admin_.ServerPub(), "r", {}), ErrKeyPackageReservationRequired));
  ASSERT_TRUE(Reserve(ref, admin_, "r"));
  // The id matches but the identity does not, so the reservation stays with the admin.
  EXPECT_TRUE(Failed(keyPackages_.Release(ctx_, ref, owner_.ServerPub(), "r", {}), ErrKeyPackageReserved));
  EXPECT_TRUE(keyPackages_.Release(ctx_, ref, admin_.ServerPub(), "r", {}).value());
  ASSERT_TRUE(Reserve(ref, admin_, "r"));
  // One minute into a five-minute reservation, so it is still live when consumed.
  clock_->Advance(kMinute);
  auto consumed = keyPackages_.Consume(ctx_, ref, admin_.ServerPub(), "r", {});
  ASSERT_TRUE(consumed) << consumed.error().Text();
  EXPECT_EQ(consumed->disposition, KeyPackageConsumeDisposition::kConsumed);
  // The holder may repeat a consume and gets the first status back unchanged, even though the
  // reservation has been used up.
  auto again = keyPackages_.Consume(ctx_, ref, admin_.ServerPub(), "r", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->disposition, KeyPackageConsumeDisposition::kDuplicate);
  EXPECT_EQ(again->status, consumed->status);
  EXPECT_TRUE(Failed(keyPackages_.Consume(ctx_, ref, owner_.ServerPub(), "r", {}), ErrKeyPackageConsumed));
  // Consumption is final: even the owning device cannot revoke afterwards.
  EXPECT_TRUE(Failed(keyPackages_.Revoke(ctx_, owner_.ServerPub(), "phone", ref, {}), ErrKeyPackageConsumed));
}

}  // namespace
}  // namespace qel::groupv2
