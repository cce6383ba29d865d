#include "qel/auth/device_credentials.hpp"

#include "qel/base/crypto/crypto.hpp"

namespace qel::auth {

std::string DeviceSessionChallengeCodeHash(std::string_view code) { return base::Sha256Hex(code); }

bool CurrentDeviceSessionBinding(const DeviceCredentials* credentials, const base::Context& ctx, int64_t nowMillis,
                                 std::string_view pub, std::string_view deviceID, std::string_view credentialHash) {
  if (credentials == nullptr || deviceID.empty() || credentialHash.empty()) return false;
  auto current = credentials->GetCurrent(ctx, pub, deviceID, nowMillis);
  return current && current->credentialHash == credentialHash;
}

}  // namespace qel::auth
