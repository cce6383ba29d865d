#pragma once

// Store tests of Group V2 device identity and membership (included by
// pgtests only): the control-plane fixture with the membership tables
// emptied as well, the membership stores on the fake clock, and helpers
// that publish devices with their key packages and build joins.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qel/groupv2/control/control_pgtest_fixture.hpp"
#include "qel/groupv2/membership/device_credential_revocation_store.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/groupv2/membership/key_package_store.hpp"
#include "qel/groupv2/membership/membership_store.hpp"
#include "qel/groupv2/membership/membership_testing.hpp"
#include "qel/groupv2/membership/welcome_store.hpp"

namespace qel::groupv2::membershiptest {

inline constexpr auto kFiveMinutes = std::chrono::minutes(5);

// The call failed with the named error.
template <class T>
bool Failed(const base::Result<T>& r, const base::ErrorCode& code) {
  return !r && base::Is(r.error(), code);
}

// A device as published: its credential and its key package references.
struct PublishedDevice {
  std::string ID;
  DeviceCredentialRecord Credential;
  std::string CredentialHash;
  SigningIdentity Key;
};

class MembershipPgTest : public ControlPgTest {
 protected:
  void SetUp() override {
    ControlPgTest::SetUp();
    for (const char* table : {"group_v2_welcomes", "group_v2_key_package_guards", "group_v2_key_packages",
                              "group_v2_device_credential_revocations", "group_v2_device_credential_conflicts",
                              "group_v2_device_credentials"}) {
      auto r = pool().Exec(ctx_, std::string("DELETE FROM ") + table);
      ASSERT_TRUE(r) << r.error().Text();
    }
  }

  // A credential of `device` for `user`, stored.
  PublishedDevice PublishDevice(const SigningIdentity& user, std::string device, uint64_t epoch = 1) {
    PublishedDevice d{device, {}, {}, NewIdentity()};
    d.Credential = Credential(user, std::move(device), epoch, d.Key);
    d.CredentialHash = CredentialHash(d.Credential);
    auto put = credentials_->Put(ctx_, d.Credential, {});
    EXPECT_TRUE(put) << put.error().Text();
    return d;
  }

  // A key package of the device under Ref(tag), stored.
  std::string PublishKeyPackage(const SigningIdentity& user, const PublishedDevice& d, std::string_view tag,
                                int64_t issuedAt = kNow - kMinute, int64_t expiresAt = kNow + kDay) {
    auto put = keyPackages_.Put(ctx_, KeyPackage(user, d.ID, d.CredentialHash, tag, issuedAt, expiresAt), {});
    EXPECT_TRUE(put) << put.error().Text();
    return Ref(tag);
  }

  KeyPackageState StateOf(std::string_view ref) {
    auto s = keyPackages_.GetStatus(ctx_, ref);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->State : KeyPackageState::kAvailable;
  }

  std::shared_ptr<DeviceCredentialStore> credentials_ = std::make_shared<DeviceCredentialStore>(poolPtr(), clock_);
  DeviceCredentialRevocationStore revocations_{poolPtr(), clock_};
  KeyPackageStore keyPackages_ = KeyPackageStore::Create(poolPtr(), credentials_, clock_).value();
  std::shared_ptr<WelcomeStore> welcomes_ =
      std::make_shared<WelcomeStore>(WelcomeStore::Create(poolPtr(), clock_).value());
};

}  // namespace qel::groupv2::membershiptest
