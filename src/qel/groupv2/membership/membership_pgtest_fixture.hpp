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
#include "qel/groupv2/control/control_record.hpp"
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
  std::string id;
  DeviceCredentialRecord credential;
  std::string credentialHash;
  SigningIdentity key;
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
    d.credential = Credential(user, std::move(device), epoch, d.key);
    d.credentialHash = CredentialHash(d.credential);
    auto put = credentials_->Put(ctx_, d.credential, {});
    EXPECT_TRUE(put) << put.error().Text();
    return d;
  }

  // A key package of the device under Ref(tag), stored.
  std::string PublishKeyPackage(const SigningIdentity& user, const PublishedDevice& d, std::string_view tag,
                                int64_t issuedAt = kNow - kMinute, int64_t expiresAt = kNow + kDay) {
    auto put = keyPackages_.Put(ctx_, KeyPackage(user, d.id, d.credentialHash, tag, issuedAt, expiresAt), {});
    EXPECT_TRUE(put) << put.error().Text();
    return Ref(tag);
  }

  // A member_add or device_add by `actor` adding `target`'s devices at the
  // head's next position, with one Welcome per (device, key package tag),
  // each key package reserved by the actor under "join:<ref>" unless told
  // otherwise.
  MembershipJoinSubmission Join(const std::string& group, std::string action, const SigningIdentity& actor,
                                const SigningIdentity& target,
                                const std::vector<std::pair<std::string, std::string>>& deviceTags,
                                bool reserve = true) {
    std::vector<std::string> devices;
    for (const auto& [device, tag] : deviceTags) devices.push_back(device);
    MembershipJoinSubmission join;
    join.control = NextMembership(group, std::move(action), actor, target, devices, "join");
    const std::string hash = GroupControlRecordHash(join.control.record).value();
    for (const auto& [device, tag] : deviceTags) {
      MembershipWelcome w{Welcome(group, target, device, tag, hash, join.control.record.resultingMlsEpoch),
                          "join:" + Ref(tag)};
      if (reserve) {
        auto r = keyPackages_.Reserve(ctx_, target.ServerPub(), device, Ref(tag), actor.ServerPub(), w.reservationID,
                                      {}, kFiveMinutes);
        EXPECT_TRUE(r) << r.error().Text();
      }
      join.welcomes.push_back(std::move(w));
    }
    return join;
  }

  // Devices of `user` with a published key package each, tagged
  // "<device>-kp".
  std::vector<std::pair<std::string, std::string>> PublishDevices(const SigningIdentity& user,
                                                                  const std::vector<std::string>& devices) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& id : devices) {
      PublishedDevice d = PublishDevice(user, id);
      PublishKeyPackage(user, d, id + "-kp");
      out.emplace_back(id, id + "-kp");
    }
    return out;
  }

  // The content of every table a join may touch, as one text.
  std::string Snapshot() {
    std::string out;
    for (const char* table :
         {"group_v2_home_heads", "group_v2_members", "group_v2_member_devices", "group_v2_control_records",
          "group_v2_control_pending", "group_v2_control_conflicts", "group_v2_authority_projections",
          "group_v2_welcomes", "group_v2_key_packages", "group_v2_key_package_guards"}) {
      base::pg::Rows holder;
      auto row = pool().QueryRow(
          ctx_, std::string("SELECT COALESCE(string_agg(t::text, '|' ORDER BY t::text), '') FROM ") + table + " t", {},
          holder);
      EXPECT_TRUE(row) << row.error().Text();
      out += std::string(table) + ": " + (row ? std::string(row->Text(0)) : "?") + "\n";
    }
    return out;
  }

  bool DeviceReady(const std::string& group, const SigningIdentity& user, const std::string& device) {
    auto d = controls_->GetDeviceProjection(ctx_, group, user.ServerPub(), device);
    EXPECT_TRUE(d) << d.error().Text();
    return d && d->ready;
  }

  KeyPackageState StateOf(std::string_view ref) {
    auto s = keyPackages_.GetStatus(ctx_, ref);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->state : KeyPackageState::kAvailable;
  }

  std::shared_ptr<DeviceCredentialStore> credentials_ = std::make_shared<DeviceCredentialStore>(PoolPtr(), clock_);
  DeviceCredentialRevocationStore revocations_{PoolPtr(), clock_};
  KeyPackageStore keyPackages_ = KeyPackageStore::Create(PoolPtr(), credentials_, clock_).value();
  std::shared_ptr<WelcomeStore> welcomes_ =
      std::make_shared<WelcomeStore>(WelcomeStore::Create(PoolPtr(), clock_).value());
  std::shared_ptr<ControlStore> controls_ = std::make_shared<ControlStore>(PoolPtr(), Options());
  MembershipStore membership_ = MembershipStore::Create(controls_, welcomes_).value();
};

}  // namespace qel::groupv2::membershiptest
