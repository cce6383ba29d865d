/*
 * Compares the credential hash a session was bound to with the one its device holds now. The two
 * checks differ only in what they do with a store failure: one reports it, the other answers
 * false.
 */
#include "qel/auth/device_credentials.hpp"

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::auth {

std::string DeviceSessionChallengeCodeHash(std::string_view code) { return base::Sha256Hex(code); }

base::Result<bool> CheckDeviceSessionBinding(const DeviceCredentials* credentials, const base::Context& ctx,
                                             int64_t nowMillis, std::string_view pub, std::string_view deviceID,
                                             std::string_view credentialHash) {
  if (credentials == nullptr || deviceID.empty() || credentialHash.empty()) return false;
  auto current = credentials->GetCurrent(ctx, pub, deviceID, nowMillis);
  if (!current) {
    const base::Error& err = current.error();
    // No verdict was reached, so the error goes up and the caller can tell an outage from a stale
    // session.
    if (base::pg::IsDatabaseError(err) || err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) {
      return base::Fail(err);
    }
    // Other errors count as a verdict: no usable current credential.
    return false;
  }
  return current->credentialHash == credentialHash;
}

bool CurrentDeviceSessionBinding(const DeviceCredentials* credentials, const base::Context& ctx, int64_t nowMillis,
                                 std::string_view pub, std::string_view deviceID, std::string_view credentialHash) {
  if (credentials == nullptr || deviceID.empty() || credentialHash.empty()) return false;
  auto current = credentials->GetCurrent(ctx, pub, deviceID, nowMillis);
  // The left operand guards the dereference when the lookup failed.
  return current && current->credentialHash == credentialHash;
}

}  // namespace qel::auth
