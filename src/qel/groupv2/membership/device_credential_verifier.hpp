#pragma once

// Client verification's view of Group V2 device credentials: the current
// credential of a device and the check of a device session proof, over the
// credential store, so that session creation and every device-bound
// request can be checked without client verification knowing Group V2.

#include <cstdint>
#include <memory>
#include <string_view>

#include "qel/auth/device_credentials.hpp"
#include "qel/base/clock.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"

namespace qel::groupv2 {

class DeviceCredentialVerifier final : public auth::DeviceCredentials {
 public:
  // A null clock is the system's; it should be the Group V2 runtime's.
  explicit DeviceCredentialVerifier(std::shared_ptr<const DeviceCredentialStore> store,
                                    std::shared_ptr<const base::Clock> clock = nullptr);

  // GetCurrent of the store at nowMillis (zero: the clock's time).
  base::Result<auth::CurrentDeviceCredential> GetCurrent(const base::Context& ctx, std::string_view ownerPub,
                                                         std::string_view deviceID, int64_t nowMillis) const override;
  base::Status ValidateDeviceSessionProof(std::string_view proof, std::string_view deviceSigningPub,
                                          const auth::DeviceSessionProofPayload& payload) const override;
  int64_t CurrentTimeMillis() const override;

 private:
  std::shared_ptr<const DeviceCredentialStore> store_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::groupv2
