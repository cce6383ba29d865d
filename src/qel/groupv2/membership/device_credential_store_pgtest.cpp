/*
 * Runs the credential store, the revocation store, the key package store and the verifier against
 * a PostgreSQL database, and checks both their answers and the rows they leave. A signed record
 * goes in through a store's Put; the test then looks at the verdict, at the credential GetCurrent
 * serves, or at a column read by SQL. The stores follow the fixture's clock, so a test moves time
 * by setting that clock, and an empty time argument to a store means its current time. Steps
 * within a test depend on their order, since they build on the rows and the time left by earlier
 * ones.
 */
#include "qel/groupv2/membership/device_credential_store.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qel/groupv2/membership/device_credential_revocation_store.hpp"
#include "qel/groupv2/membership/device_credential_verifier.hpp"
#include "qel/groupv2/membership/device_session_proof.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/membership/membership_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;
using D = DeviceCredentialWriteDisposition;
using R = DeviceCredentialRevocationWriteDisposition;

// Put and Revoke here are for writes that must succeed. A write that is expected to fail calls the
// store directly, because these helpers turn an error into a test failure.
class DeviceCredentialStorePgTest : public MembershipPgTest {
 protected:
  // The device's signing key inside the credentials, which owner_ signs. googletest builds a new
  // fixture object for each test, so tests do not share this key.
  SigningIdentity key_ = NewIdentity();

  // On an error the expectation fails and a default result is returned, so the test runs on. That
  // default reads kInserted at epoch 0, so only the failed expectation tells it from a real
  // insert. A conflict arrives as an error and cannot be checked through this helper.
  DeviceCredentialWriteResult Put(const DeviceCredentialRecord& r) {
    auto put = credentials_->Put(ctx_, r, {});
    EXPECT_TRUE(put) << put.error().Text();
    return put.value_or(DeviceCredentialWriteResult{});
  }
  DeviceCredentialRevocationWriteResult Revoke(const DeviceCredentialRevocationRecord& r) {
    auto put = revocations_.Put(ctx_, r, {});
    EXPECT_TRUE(put) << put.error().Text();
    return put.value_or(DeviceCredentialRevocationWriteResult{});
  }
  // Gives the hash or the error text in one string, so a single comparison can state either which
  // credential is current or why none is served.
  std::string CurrentHash() {
    auto current = credentials_->GetCurrent(ctx_, owner_.ServerPub(), "phone", {});
    return current ? current->recordHash : current.error().Text();
  }
  // Filters by device id alone, so it fits only a test in which a single owner has a "phone" row.
  int64_t UpdatedAt() { return Scalar("SELECT updated_at FROM group_v2_device_credentials WHERE device_id = 'phone'"); }
};

// Takes one device through epochs 5, 5 again, 4, a rival 5 and then 6, which reaches each of the
// five dispositions once the first write is stored.
TEST_F(DeviceCredentialStorePgTest, WritesFollowTheCredentialEpoch) {
  const DeviceCredentialRecord first = Credential(owner_, "phone", 5, key_);
  const std::string hash = CredentialHash(first);
  EXPECT_EQ(Put(first), (DeviceCredentialWriteResult{D::kInserted, 5, hash}));
  // Time has to move before the repeated write: a rewrite would then store kNow + 1000, while at
  // an unchanged clock it would leave the same updated_at and go unnoticed.
  clock_->Advance(1000);
  EXPECT_EQ(Put(first), (DeviceCredentialWriteResult{D::kDuplicate, 5, hash}));
  EXPECT_EQ(UpdatedAt(), kNow);  // nothing written

  // Epoch 4 is below the stored 5, so the write is stale even though its key is new, and the
  // result names the credential that stays current, not the one sent.
  EXPECT_EQ(Put(Credential(owner_, "phone", 4, NewIdentity())), (DeviceCredentialWriteResult{D::kStale, 5, hash}));

  // Another credential of the same epoch is quarantined once, however
  // often it comes, and the first stays current.
  const DeviceCredentialRecord rival = Credential(owner_, "phone", 5, NewIdentity());
  // The second pass sends the same rival again: it must get the same conflict answer, while the
  // count below stays at one row.
  for (int i = 0; i < 2; ++i) {
    auto conflict = credentials_->Put(ctx_, rival, {});
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(base::Is(conflict.error(), ErrDeviceCredentialConflict));
    // The conflict carries its write result as the error's detail. The pointer is asserted first
    // because the next line dereferences it.
    ASSERT_NE(conflict.error().As<DeviceCredentialWriteResult>(), nullptr);
    EXPECT_EQ(*conflict.error().As<DeviceCredentialWriteResult>(),
              (DeviceCredentialWriteResult{D::kConflict, 5, hash}));
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_device_credential_conflicts WHERE existing_hash = $1 AND "
                   "incoming_hash = $2",
                   {hash, CredentialHash(rival)}),
            1);
  EXPECT_EQ(CurrentHash(), hash);

  // A higher epoch replaces the credential even when it ends sooner.
  const DeviceCredentialRecord next = Credential(owner_, "phone", 6, NewIdentity(), kNow - kMinute, kNow + kHour);
  EXPECT_EQ(Put(next), (DeviceCredentialWriteResult{D::kUpdated, 6, CredentialHash(next)}));
  EXPECT_EQ(CurrentHash(), CredentialHash(next));
  // The expires_at column has to follow the new record, here to kNow + kHour; a value left from
  // epoch 5 would disagree with the record beside it.
  EXPECT_EQ(Scalar("SELECT expires_at FROM group_v2_device_credentials WHERE device_id = 'phone'"), kNow + kHour);
}

TEST_F(DeviceCredentialStorePgTest, GetCurrentRefusesWhatNoLongerServes) {
  EXPECT_EQ(CurrentHash(), "device credential was not found");
  // The owner key is checked before the database is asked.
  DeviceCredentialStore closed(testsupport::ClosedPool(), clock_);
  EXPECT_EQ(Text(closed.GetCurrent(ctx_, " " + owner_.ServerPub(), "phone", {})),
            "ownerPub must be a canonical P-256 public key");
  // The closed pool cannot answer a query, so getting the device id's own error shows that this
  // check, too, comes before the database.
  EXPECT_EQ(Text(closed.GetCurrent(ctx_, owner_.ServerPub(), "a/b", {})), "deviceId contains unsupported characters");

  const DeviceCredentialRecord current = Credential(owner_, "phone", 2, key_, kNow - kMinute, kNow + kHour);
  Put(current);
  auto got = credentials_->GetCurrent(ctx_, owner_.ServerPub(), "phone", {});
  ASSERT_TRUE(got) << got.error().Text();
  // Compares the whole record, so the stored form must give back every field, the signature
  // included.
  EXPECT_EQ(got->record, current);

  // Revocations of an older epoch or of another record leave it current.
  DeviceCredentialRecord older = Credential(owner_, "phone", 1, key_);
  // Epoch 1 was never stored for this device; its revocation is accepted all the same and must not
  // reach the current epoch 2.
  Revoke(Revocation(owner_, older));
  DeviceCredentialRevocationRecord otherHash = Revocation(owner_, current);
  // Same owner, device and epoch as the current credential but another hash, so a match on the
  // epoch alone would wrongly revoke it. The revocation is signed again because its signature
  // covers the hash.
  otherHash.credentialRecordHash = std::string(64, 'e');
  SignRevocation(otherHash, owner_);
  Revoke(otherHash);
  EXPECT_EQ(CurrentHash(), CredentialHash(current));

  // This is exactly expiresAt: the credential is already expired in that millisecond, not one
  // later.
  clock_->Set(kNow + kHour);
  EXPECT_TRUE(
      base::Is(credentials_->GetCurrent(ctx_, owner_.ServerPub(), "phone", {}).error(), ErrDeviceCredentialExpired));
  // Back before the expiry, so that the refusal below can only come from the revocation.
  clock_->Set(kNow);
  Revoke(Revocation(owner_, current));
  EXPECT_EQ(CurrentHash(), "device credential has been revoked");
}

// Revocations of one credential are kept as one row holding the earliest revokedAt: 10 minutes ago
// is stored, 1 minute ago changes nothing, and 20 minutes ago replaces it.
TEST_F(DeviceCredentialStorePgTest, RevocationsKeepTheEarliestSignedTime) {
  const DeviceCredentialRecord c = Credential(owner_, "phone", 1, key_);
  const DeviceCredentialRevocationRecord first = Revocation(owner_, c, kNow - 10 * kMinute);
  const std::string firstHash = DeviceCredentialRevocationHash(first).value();
  // Nothing is stored for the credential: the revocation is kept anyway.
  EXPECT_EQ(Revoke(first), (DeviceCredentialRevocationWriteResult{R::kInserted, firstHash, 0, "", false}));
  EXPECT_EQ(Revoke(first).disposition, R::kDuplicate);
  // A later revokedAt is a differently signed record but still a duplicate, and the answer carries
  // the hash of the stored one.
  const DeviceCredentialRevocationWriteResult later = Revoke(Revocation(owner_, c, kNow - kMinute));
  EXPECT_EQ(later.disposition, R::kDuplicate);
  EXPECT_EQ(later.recordHash, firstHash);

  const DeviceCredentialRevocationRecord earlier = Revocation(owner_, c, kNow - 20 * kMinute);
  // The credential is written after its revocation, and the write still succeeds. From here on the
  // revocation result can name a current credential, so the next one reports epoch 1, its hash and
  // a match.
  Put(c);
  clock_->Advance(5);
  const DeviceCredentialRevocationWriteResult replaced = Revoke(earlier);
  EXPECT_EQ(replaced, (DeviceCredentialRevocationWriteResult{
                          R::kUpdated, DeviceCredentialRevocationHash(earlier).value(), 1, CredentialHash(c), true}));
  EXPECT_EQ(Scalar("SELECT revoked_at FROM group_v2_device_credential_revocations"), kNow - 20 * kMinute);
  // The replacement moves updated_at by the 5 ms the clock advanced, while first_accepted_at keeps
  // the time of the first acceptance.
  EXPECT_EQ(Scalar("SELECT updated_at - first_accepted_at FROM group_v2_device_credential_revocations"), 5);

  // IsRevoked lower-cases the hash it is asked about.
  std::string upper = CredentialHash(c);
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(revocations_.IsRevoked(ctx_, owner_.ServerPub(), "phone", 1, upper).value());
  EXPECT_FALSE(revocations_.IsRevoked(ctx_, owner_.ServerPub(), "phone", 2, upper).value());
  // Epoch 0 is refused as bad input instead of being answered with "not revoked".
  EXPECT_EQ(Text(revocations_.IsRevoked(ctx_, owner_.ServerPub(), "phone", 0, upper)),
            "credentialEpoch must be a positive JSON-safe integer");
}

// One package is left in each of three states, available, reserved and consumed, to show which of
// them a revocation changes.
TEST_F(DeviceCredentialStorePgTest, RevokingTheCurrentCredentialRevokesItsOpenKeyPackages) {
  const PublishedDevice phone = PublishDevice(owner_, "phone");
  const std::string available = PublishKeyPackage(owner_, phone, "available");
  const std::string reserved = PublishKeyPackage(owner_, phone, "reserved");
  const std::string consumed = PublishKeyPackage(owner_, phone, "consumed");
  // The package to be consumed is reserved first, and Consume below names the same holder and
  // reservation "r1".
  for (const std::string& ref : {reserved, consumed}) {
    ASSERT_TRUE(
        keyPackages_.Reserve(ctx_, owner_.ServerPub(), "phone", ref, admin_.ServerPub(), "r1", {}, kFiveMinutes));
  }
  ASSERT_TRUE(keyPackages_.Consume(ctx_, consumed, admin_.ServerPub(), "r1", {}));

  // A revocation of another credential of the device touches nothing.
  const DeviceCredentialRecord older = Credential(owner_, "phone", 7, key_);
  // The revocation is stored, but its credential is not the device's current one, so no match is
  // reported and the packages stay as they are.
  EXPECT_FALSE(Revoke(Revocation(owner_, older)).matchesCurrentCredential);
  EXPECT_EQ(StateOf(available), KeyPackageState::kAvailable);

  // Separates the time of revocation from the time of publishing, so that revokedAt can be checked
  // as kNow + 10.
  clock_->Advance(10);
  const DeviceCredentialRevocationWriteResult r = Revoke(Revocation(owner_, phone.credential));
  EXPECT_TRUE(r.matchesCurrentCredential);
  EXPECT_EQ(r.currentCredentialHash, phone.credentialHash);
  EXPECT_EQ(StateOf(available), KeyPackageState::kRevoked);
  EXPECT_EQ(StateOf(reserved), KeyPackageState::kRevoked);
  // A consumed package keeps its state; only the two still open become revoked.
  EXPECT_EQ(StateOf(consumed), KeyPackageState::kConsumed);
  auto status = keyPackages_.GetStatus(ctx_, reserved).value();
  EXPECT_EQ(status.revokedAt, kNow + 10);
  // Revoking a reserved package also clears its reservation, both the id and the deadline.
  EXPECT_EQ(status.reservationID, "");
  EXPECT_EQ(status.reservedUntil, 0);
}

// Covers what sessions need from the verifier: the time, the current credential, the check of a
// device's proof, and whether a session's binding still holds.
TEST_F(DeviceCredentialStorePgTest, VerifierServesClientVerification) {
  DeviceCredentialVerifier verifier(credentials_, clock_);
  clock_->Advance(3);
  EXPECT_EQ(verifier.CurrentTimeMillis(), kNow + 3);
  EXPECT_EQ(Text(verifier.GetCurrent(ctx_, owner_.ServerPub(), "phone", 0)), "device credential was not found");

  const DeviceCredentialRecord c = Credential(owner_, "phone", 1, key_, kNow - kMinute, kNow + kHour);
  Put(c);
  auto current = verifier.GetCurrent(ctx_, owner_.ServerPub(), "phone", 0);
  ASSERT_TRUE(current) << current.error().Text();
  EXPECT_EQ(current->credentialHash, CredentialHash(c));
  EXPECT_EQ(current->deviceSigningPub, key_.ServerPub());

  // The proof as session creation rebuilds it from the answered challenge.
  const auth::DeviceSessionProofPayload payload{
      1, owner_.ServerPub(), "phone", current->credentialHash, "challenge", DeviceSessionChallengeCodeHash("424242")};
  const std::string proof = key_.Sign(kDeviceSessionProofDomain, payload).value();
  EXPECT_EQ(Text(verifier.ValidateDeviceSessionProof(proof, current->deviceSigningPub, payload)), "");
  // Only the challenge id differs, so the failure shows that the signature binds the proof to one
  // challenge.
  auth::DeviceSessionProofPayload otherChallenge = payload;
  otherChallenge.challengeId = "another";
  EXPECT_EQ(Text(verifier.ValidateDeviceSessionProof(proof, current->deviceSigningPub, otherChallenge)),
            "device session proof signature is invalid");

  // A bound session stays valid only while its credential does.
  const std::string hash = CredentialHash(c);
  EXPECT_TRUE(auth::CurrentDeviceSessionBinding(&verifier, ctx_, kNow, owner_.ServerPub(), "phone", hash));
  // kNow + kHour is the credential's expiresAt, so the binding ends there. The check after the
  // revocation goes back to kNow, where expiry cannot explain the refusal.
  EXPECT_FALSE(auth::CurrentDeviceSessionBinding(&verifier, ctx_, kNow + kHour, owner_.ServerPub(), "phone", hash));
  Revoke(Revocation(owner_, c));
  EXPECT_FALSE(auth::CurrentDeviceSessionBinding(&verifier, ctx_, kNow, owner_.ServerPub(), "phone", hash));
}

// An owner's device ids and recorded conflicts are bounded; what is already
// stored keeps moving, and another owner is untouched.
TEST_F(DeviceCredentialStorePgTest, AnOwnersDeviceIdsAndConflictRowsAreBounded) {
  // Seeds 1023 rows directly, which avoids signing as many credentials. "phone" then takes the
  // last of the 1024 places, "tablet" is refused, and a new epoch of "phone" still passes because
  // it adds no row.
  auto seed = pool().Exec(ctx_, R"(INSERT INTO group_v2_device_credentials
  (owner_pub, device_id, credential_epoch, record_hash, record_json, expires_at, updated_at)
SELECT $1, 'seed-' || g, 1, repeat('0', 64), '{}'::jsonb, 0, 0 FROM generate_series(1, $2::int) g)",
                          {owner_.ServerPub(), kMaxDeviceCredentialsPerOwner - 1});
  ASSERT_TRUE(seed) << seed.error().Text();
  EXPECT_EQ(Put(Credential(owner_, "phone", 1, key_)).disposition, D::kInserted);
  EXPECT_TRUE(Failed(credentials_->Put(ctx_, Credential(owner_, "tablet", 1, key_), {}), ErrRetainedResourceQuota));
  EXPECT_EQ(Put(Credential(owner_, "phone", 2, key_)).disposition, D::kUpdated);
  EXPECT_EQ(Put(Credential(admin_, "tablet", 1, key_)).disposition, D::kInserted);

  // Seeds 63 conflicts of epoch 1, each with its own incoming hash. The first epoch 2 rival below
  // fills the 64th place, so the bound counts an owner's conflicts over all epochs.
  seed = pool().Exec(ctx_, R"(INSERT INTO group_v2_device_credential_conflicts
  (owner_pub, device_id, credential_epoch, existing_hash, incoming_hash, incoming_record_json, detected_at)
SELECT $1, 'phone', 1, repeat('0', 64), lpad(g::text, 64, '0'), '{}'::jsonb, 0 FROM generate_series(1, $2::int) g)",
                     {owner_.ServerPub(), kMaxDeviceCredentialConflictsPerOwner - 1});
  ASSERT_TRUE(seed) << seed.error().Text();
  const std::string current = CurrentHash();
  // Each pass uses a new key and so a new hash. The second and third rivals find the bound
  // reached, yet get the same conflict answer as the first, only without a row.
  for (int i = 0; i < 3; ++i) {
    auto rival = credentials_->Put(ctx_, Credential(owner_, "phone", 2, NewIdentity()), {});
    ASSERT_TRUE(Failed(rival, ErrDeviceCredentialConflict));
    ASSERT_NE(rival.error().As<DeviceCredentialWriteResult>(), nullptr);
    EXPECT_EQ(*rival.error().As<DeviceCredentialWriteResult>(),
              (DeviceCredentialWriteResult{D::kConflict, 2, current}));
  }
  const std::string conflictsOf = "SELECT count(*) FROM group_v2_device_credential_conflicts WHERE owner_pub = $1";
  EXPECT_EQ(Scalar(conflictsOf, {owner_.ServerPub()}), kMaxDeviceCredentialConflictsPerOwner);
  EXPECT_EQ(CurrentHash(), current);
  EXPECT_TRUE(
      Failed(credentials_->Put(ctx_, Credential(admin_, "tablet", 1, NewIdentity()), {}), ErrDeviceCredentialConflict));
  EXPECT_EQ(Scalar(conflictsOf, {admin_.ServerPub()}), 1);
}

// Concurrent writes by one owner, new devices and new epochs of one device
// alike, all end in a verdict: a serialization failure between them is
// repeated, never handed to the caller. Each owner starts with no device, so
// its first writes share one index page.
TEST_F(DeviceCredentialStorePgTest, ConcurrentWritesOfOneOwnerAllReachAVerdict) {
  // Each owner gets 16 * 12 * 2 = 384 writes but only 16 * 12 + 1 = 193 device ids, well under the
  // quota of 1024, so no write may fail.
  constexpr int kThreads = 16;
  constexpr int kRounds = 12;
  constexpr int kOwners = 5;
  for (int o = 0; o < kOwners; ++o) {
    const SigningIdentity owner = NewIdentity();
    std::vector<DeviceCredentialRecord> records;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kRounds; ++i) {
        records.push_back(Credential(owner, "d" + std::to_string(t) + "-" + std::to_string(i), 1, key_));
        // Gives each write to "shared" its own epoch, from 1 to 1 + 15 * 12 + 11 = 192. With no
        // epoch used twice there can be no conflict, only inserted, updated or stale.
        records.push_back(Credential(owner, "shared", static_cast<uint64_t>(1 + t * kRounds + i), key_));
      }
    }
    // One slot per thread, so the threads need no lock between them; the slots are read only after
    // the joins.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const base::Context ctx = base::Context::Background();
        for (int i = 0; i < kRounds * 2; ++i) {
          // Records lie in blocks of 24 per thread, own devices and "shared" in turn: thread 2
          // takes indexes 48 to 71. A stale write is a successful result, so arriving late with a
          // lower epoch is no error.
          auto put = credentials_->Put(ctx, records[static_cast<size_t>(t * kRounds * 2 + i)], {});
          if (!put) errors[static_cast<size_t>(t)] = put.error().Text();
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_device_credentials WHERE owner_pub = $1", {owner.ServerPub()}),
              kThreads * kRounds + 1);
    // Whatever order the threads run in, the highest epoch, 192, must be the one left.
    EXPECT_EQ(Scalar("SELECT credential_epoch FROM group_v2_device_credentials WHERE owner_pub = $1 AND "
                     "device_id = 'shared'",
                     {owner.ServerPub()}),
              kThreads * kRounds);
  }
}
}  // namespace
}  // namespace qel::groupv2
