/*
 * Takes one well-formed credential, changes a single thing per case and compares the error text of
 * validation with the expected one. The keys come from a constant byte source, so the same
 * identities arise on each run and the record hash at the end can be compared with a stored text.
 */
#include "qel/groupv2/device_credential.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qel/base/crypto/crypto.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {
namespace {

using unsea::SigningIdentity;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kMinute = 60'000;

// Success gives the empty text, so a case that wants "" demands an Ok status.
std::string Text(const base::Status& st) { return st ? "" : st.error().Text(); }

// Fills the whole output with one byte, which makes key generation repeatable; the stored hash
// below depends on it.
class ConstantRandom final : public base::RandomSource {
 public:
  explicit ConstantRandom(uint8_t byte) : byte_(byte) {}
  base::Status Fill(std::span<uint8_t> out) const override {
    std::fill(out.begin(), out.end(), byte_);
    return base::Ok();
  }

 private:
  uint8_t byte_;
};

SigningIdentity IdentityOfByte(uint8_t b) {
  auto pair = unsea::GenerateRandomPair(ConstantRandom(b)).value();
  return SigningIdentity::Create(pair.pub, pair.priv).value();
}

// The record comes back unsigned, issued an hour before kNow and expiring 30 days (2,592,000,000
// ms) after it. The caller signs it once its changes are made.
DeviceCredentialRecord Credential(const SigningIdentity& owner, const SigningIdentity& device) {
  DeviceCredentialRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.deviceId = "phone";
  r.credentialEpoch = 1;
  r.deviceSigningPub = device.ServerPub();
  r.mlsCredentialHash = base::Sha256Hex("mls-credential");
  r.issuedAt = kNow - 60 * kMinute;
  r.expiresAt = kNow + 30LL * 24 * 60 * kMinute;
  return r;
}

TEST(DeviceCredential, MutationsAndTheirTexts) {
  const SigningIdentity owner = IdentityOfByte(0x11);
  const SigningIdentity device = IdentityOfByte(0x44);
  struct Case {
    std::string name;
    std::function<void(DeviceCredentialRecord&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as signed", [](auto&) {}, ""},
      {"owner key", [](auto& r) { r.ownerPub = "o"; }, "invalid device credential ownerPub"},
      {"device key", [](auto& r) { r.deviceSigningPub = "d"; }, "invalid device credential deviceSigningPub"},
      {"device id", [](auto& r) { r.deviceId = std::string(129, 'd'); }, "deviceId must contain 1-128 characters"},
      {"MLS hash", [](auto& r) { r.mlsCredentialHash = "m"; }, "mlsCredentialHash must be lowercase SHA-256 hex"},
      {"MLS hash with a trailing space", [](auto& r) { r.mlsCredentialHash += " "; },
       "device credential is not canonically encoded"},
      {"version", [](auto& r) { r.version = 2; }, "unsupported device credential version"},
      {"epoch 0", [](auto& r) { r.credentialEpoch = 0; },
       "device credential epoch must be a positive JSON-safe integer"},
      {"issued beyond the skew", [](auto& r) { r.issuedAt = kNow + 5 * kMinute + 1; },
       "invalid device credential lifetime: issuedAt is too far in the future"},
      {"expired with a malformed interval too",
       [](auto& r) {
         // The interval is empty and kNow has already reached expiresAt, so two checks could fail;
         // the case fixes that expiry is the one reported.
         r.issuedAt = kNow;
         r.expiresAt = kNow;
       },
       "device credential has expired"},
      {"signed by the device",
       [&](auto& r) {
         // A real signature over the right payload and domain, but by the wrong key.
         r.signature = device.Sign(kDeviceCredentialDomain, static_cast<const DeviceCredentialPayload&>(r)).value();
       },
       "invalid device credential signature"},
  };
  for (const auto& c : cases) {
    DeviceCredentialRecord r = Credential(owner, device);
    c.mutate(r);
    // Signing again after the change keeps the signature valid for the changed payload, so the
    // error must come from the field under test. The case signed by the device keeps its own
    // signature.
    if (c.name != "signed by the device") {
      auto sig = owner.Sign(kDeviceCredentialDomain, static_cast<const DeviceCredentialPayload&>(r));
      r.signature = sig ? *sig : "";
    }
    // The zero skew selects the default of 5 minutes, or 300,000 ms, which the case issued at kNow
    // + 300,001 passes by one.
    EXPECT_EQ(Text(ValidateDeviceCredential(r, mesh::FromUnixMilli(kNow), {})), c.want) << c.name;
  }
  // Computed once from the fixed keys and kept.
  EXPECT_EQ(DeviceCredentialRecordHash(Credential(owner, device)).value(),
            "fff6852547fae406818775688bb085344f36395ff3bb6831cf8aba391acd8955");
}

}  // namespace
}  // namespace qel::groupv2
