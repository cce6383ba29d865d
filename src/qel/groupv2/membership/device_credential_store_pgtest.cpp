#include "qel/groupv2/membership/device_credential_store.hpp"

#include <gtest/gtest.h>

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

class DeviceCredentialStorePgTest : public MembershipPgTest {
 protected:
  SigningIdentity key_ = NewIdentity();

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
  std::string CurrentHash() {
    auto current = credentials_->GetCurrent(ctx_, owner_.ServerPub(), "phone", {});
    return current ? current->recordHash : current.error().Text();
  }
  int64_t UpdatedAt() { return Scalar("SELECT updated_at FROM group_v2_device_credentials WHERE device_id = 'phone'"); }
};

TEST_F(DeviceCredentialStorePgTest, WritesFollowTheCredentialEpoch) {
  const DeviceCredentialRecord first = Credential(owner_, "phone", 5, key_);
  const std::string hash = CredentialHash(first);
  EXPECT_EQ(Put(first), (DeviceCredentialWriteResult{D::kInserted, 5, hash}));
  clock_->Advance(1000);
  EXPECT_EQ(Put(first), (DeviceCredentialWriteResult{D::kDuplicate, 5, hash}));
  EXPECT_EQ(UpdatedAt(), kNow);  // nothing written

  EXPECT_EQ(Put(Credential(owner_, "phone", 4, NewIdentity())), (DeviceCredentialWriteResult{D::kStale, 5, hash}));

  // Another credential of the same epoch is quarantined once, however
  // often it comes, and the first stays current.
  const DeviceCredentialRecord rival = Credential(owner_, "phone", 5, NewIdentity());
  for (int i = 0; i < 2; ++i) {
    auto conflict = credentials_->Put(ctx_, rival, {});
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(base::Is(conflict.error(), ErrDeviceCredentialConflict));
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
  EXPECT_EQ(Scalar("SELECT expires_at FROM group_v2_device_credentials WHERE device_id = 'phone'"), kNow + kHour);
}

TEST_F(DeviceCredentialStorePgTest, GetCurrentRefusesWhatNoLongerServes) {
  EXPECT_EQ(CurrentHash(), "device credential was not found");
  // The owner key is checked before the database is asked.
  DeviceCredentialStore closed(testsupport::ClosedPool(), clock_);
  EXPECT_EQ(Text(closed.GetCurrent(ctx_, " " + owner_.ServerPub(), "phone", {})),
            "ownerPub must be a canonical P-256 public key");
  EXPECT_EQ(Text(closed.GetCurrent(ctx_, owner_.ServerPub(), "a/b", {})), "deviceId contains unsupported characters");

  const DeviceCredentialRecord current = Credential(owner_, "phone", 2, key_, kNow - kMinute, kNow + kHour);
  Put(current);
  auto got = credentials_->GetCurrent(ctx_, owner_.ServerPub(), "phone", {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->record, current);

  // Revocations of an older epoch or of another record leave it current.
  DeviceCredentialRecord older = Credential(owner_, "phone", 1, key_);
  Revoke(Revocation(owner_, older));
  DeviceCredentialRevocationRecord otherHash = Revocation(owner_, current);
  otherHash.credentialRecordHash = std::string(64, 'e');
  SignRevocation(otherHash, owner_);
  Revoke(otherHash);
  EXPECT_EQ(CurrentHash(), CredentialHash(current));

  clock_->Set(kNow + kHour);
  EXPECT_TRUE(
      base::Is(credentials_->GetCurrent(ctx_, owner_.ServerPub(), "phone", {}).error(), ErrDeviceCredentialExpired));
  clock_->Set(kNow);
  Revoke(Revocation(owner_, current));
  EXPECT_EQ(CurrentHash(), "device credential has been revoked");
}

TEST_F(DeviceCredentialStorePgTest, RevocationsKeepTheEarliestSignedTime) {
  const DeviceCredentialRecord c = Credential(owner_, "phone", 1, key_);
  const DeviceCredentialRevocationRecord first = Revocation(owner_, c, kNow - 10 * kMinute);
  const std::string firstHash = DeviceCredentialRevocationHash(first).value();
  // Nothing is stored for the credential: the revocation is kept anyway.
  EXPECT_EQ(Revoke(first), (DeviceCredentialRevocationWriteResult{R::kInserted, firstHash, 0, "", false}));
  EXPECT_EQ(Revoke(first).disposition, R::kDuplicate);
  const DeviceCredentialRevocationWriteResult later = Revoke(Revocation(owner_, c, kNow - kMinute));
  EXPECT_EQ(later.disposition, R::kDuplicate);
  EXPECT_EQ(later.recordHash, firstHash);

  const DeviceCredentialRevocationRecord earlier = Revocation(owner_, c, kNow - 20 * kMinute);
  Put(c);
  clock_->Advance(5);
  const DeviceCredentialRevocationWriteResult replaced = Revoke(earlier);
  EXPECT_EQ(replaced, (DeviceCredentialRevocationWriteResult{
                          R::kUpdated, DeviceCredentialRevocationHash(earlier).value(), 1, CredentialHash(c), true}));
  EXPECT_EQ(Scalar("SELECT revoked_at FROM group_v2_device_credential_revocations"), kNow - 20 * kMinute);
  EXPECT_EQ(Scalar("SELECT updated_at - first_accepted_at FROM group_v2_device_credential_revocations"), 5);

  // IsRevoked lower-cases the hash it is asked about.
  std::string upper = CredentialHash(c);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(revocations_.IsRevoked(ctx_, owner_.ServerPub(), "phone", 1, upper).value());
  EXPECT_FALSE(revocations_.IsRevoked(ctx_, owner_.ServerPub(), "phone", 2, upper).value());
  EXPECT_EQ(Text(revocations_.IsRevoked(ctx_, owner_.ServerPub(), "phone", 0, upper)),
            "credentialEpoch must be a positive JSON-safe integer");
}

TEST_F(DeviceCredentialStorePgTest, RevokingTheCurrentCredentialRevokesItsOpenKeyPackages) {
  const PublishedDevice phone = PublishDevice(owner_, "phone");
  const std::string available = PublishKeyPackage(owner_, phone, "available");
  const std::string reserved = PublishKeyPackage(owner_, phone, "reserved");
  const std::string consumed = PublishKeyPackage(owner_, phone, "consumed");
  for (const std::string& ref : {reserved, consumed}) {
    ASSERT_TRUE(
        keyPackages_.Reserve(ctx_, owner_.ServerPub(), "phone", ref, admin_.ServerPub(), "r1", {}, kFiveMinutes));
  }
  ASSERT_TRUE(keyPackages_.Consume(ctx_, consumed, admin_.ServerPub(), "r1", {}));

  // A revocation of another credential of the device touches nothing.
  const DeviceCredentialRecord older = Credential(owner_, "phone", 7, key_);
  EXPECT_FALSE(Revoke(Revocation(owner_, older)).matchesCurrentCredential);
  EXPECT_EQ(StateOf(available), KeyPackageState::kAvailable);

  clock_->Advance(10);
  const DeviceCredentialRevocationWriteResult r = Revoke(Revocation(owner_, phone.credential));
  EXPECT_TRUE(r.matchesCurrentCredential);
  EXPECT_EQ(r.currentCredentialHash, phone.credentialHash);
  EXPECT_EQ(StateOf(available), KeyPackageState::kRevoked);
  EXPECT_EQ(StateOf(reserved), KeyPackageState::kRevoked);
  EXPECT_EQ(StateOf(consumed), KeyPackageState::kConsumed);
  auto status = keyPackages_.GetStatus(ctx_, reserved).value();
  EXPECT_EQ(status.revokedAt, kNow + 10);
  EXPECT_EQ(status.reservationID, "");
  EXPECT_EQ(status.reservedUntil, 0);
}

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
  auth::DeviceSessionProofPayload otherChallenge = payload;
  otherChallenge.challengeId = "another";
  EXPECT_EQ(Text(verifier.ValidateDeviceSessionProof(proof, current->deviceSigningPub, otherChallenge)),
            "device session proof signature is invalid");

  // A bound session stays valid only while its credential does.
  const std::string hash = CredentialHash(c);
  EXPECT_TRUE(auth::CurrentDeviceSessionBinding(&verifier, ctx_, kNow, owner_.ServerPub(), "phone", hash));
  EXPECT_FALSE(auth::CurrentDeviceSessionBinding(&verifier, ctx_, kNow + kHour, owner_.ServerPub(), "phone", hash));
  Revoke(Revocation(owner_, c));
  EXPECT_FALSE(auth::CurrentDeviceSessionBinding(&verifier, ctx_, kNow, owner_.ServerPub(), "phone", hash));
}

}  // namespace
}  // namespace qel::groupv2
