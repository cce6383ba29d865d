/*
 * Answers client verification's questions about device credentials by passing each one on. A
 * lookup goes to the credential store, and the record found is cut down to its hash and the
 * device's signing key. A caller can then hand that key to the proof check, which uses neither the
 * store nor the clock.
 */
#include "qel/groupv2/membership/device_credential_verifier.hpp"

#include "qel/groupv2/membership/device_session_proof.hpp"

namespace qel::groupv2 {

DeviceCredentialVerifier::DeviceCredentialVerifier(std::shared_ptr<const DeviceCredentialStore> store,
                                                   std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

base::Result<auth::CurrentDeviceCredential> DeviceCredentialVerifier::GetCurrent(const base::Context& ctx,
                                                                                 std::string_view ownerPub,
                                                                                 std::string_view deviceID,
                                                                                 int64_t nowMillis) const {
  if (!store_) return base::Fail(ErrDeviceCredentialStoreNotInitialized);
  // Zero is handed on as a default MeshTime, not as the first moment of 1970; clock_ is not read
  // here.
  const mesh::MeshTime now = nowMillis == 0 ? mesh::MeshTime{} : mesh::FromUnixMilli(nowMillis);
  CurrentDeviceCredentialRecord current = QEL_TRY(store_->GetCurrent(ctx, ownerPub, deviceID, now));
  return auth::CurrentDeviceCredential{std::move(current.recordHash), std::move(current.record.deviceSigningPub)};
}

base::Status DeviceCredentialVerifier::ValidateDeviceSessionProof(
    std::string_view proof, std::string_view deviceSigningPub, const auth::DeviceSessionProofPayload& payload) const {
  // The namespace must be spelled out: the bare name would find this member, which takes the
  // payload last instead of first.
  return groupv2::ValidateDeviceSessionProof(payload, proof, deviceSigningPub);
}

int64_t DeviceCredentialVerifier::CurrentTimeMillis() const { return clock_->NowMillis(); }

}  // namespace qel::groupv2
