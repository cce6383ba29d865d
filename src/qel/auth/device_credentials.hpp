#pragma once

// The seam between client verification and the Group V2 membership library,
// which implements DeviceCredentials.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"

namespace qel::auth {

// What a device-bound session needs of the Group V2 device credentials. No
// implementation exists while Group V2 device credentials are not built;
// callers hold a null pointer, and then no device-bound session can be made
// ("device credential verification is unavailable") and none stays valid.
struct CurrentDeviceCredential {
  std::string credentialHash;    // 64 lower-case hex characters
  std::string deviceSigningPub;  // the device's canonical signing key text
};

// The record a device signs to bind a session to itself.
struct DeviceSessionProofPayload {
  int64_t version = 1;
  std::string ownerPub;
  std::string deviceId;
  std::string credentialHash;
  std::string challengeId;
  std::string challengeCodeHash;
};

class DeviceCredentials {
 public:
  virtual ~DeviceCredentials() = default;
  // The current, valid credential of (owner, device) at nowMillis.
  virtual base::Result<CurrentDeviceCredential> GetCurrent(const base::Context& ctx, std::string_view ownerPub,
                                                           std::string_view deviceID, int64_t nowMillis) const = 0;
  // Ok when the proof signature holds over the payload with the key.
  virtual base::Status ValidateDeviceSessionProof(std::string_view proof, std::string_view deviceSigningPub,
                                                  const DeviceSessionProofPayload& payload) const = 0;
  // The Group V2 runtime's time, whole Unix milliseconds.
  virtual int64_t CurrentTimeMillis() const = 0;
};

// True when the device's credential is still current with the session's
// credential hash. False without credentials, with an empty device field,
// on any error or on a different hash.
bool CurrentDeviceSessionBinding(const DeviceCredentials* credentials, const base::Context& ctx, int64_t nowMillis,
                                 std::string_view pub, std::string_view deviceID, std::string_view credentialHash);
// The same, with the store's own failures apart: an error when the
// credential store could not answer (its database out of reach or failing,
// or the request's context ended), which says nothing about the session.
base::Result<bool> CheckDeviceSessionBinding(const DeviceCredentials* credentials, const base::Context& ctx,
                                             int64_t nowMillis, std::string_view pub, std::string_view deviceID,
                                             std::string_view credentialHash);

// Lower-case hex SHA-256 of the challenge code: what a device proof names.
std::string DeviceSessionChallengeCodeHash(std::string_view code);

}  // namespace qel::auth
