#pragma once

// Device session proofs: a device's signature, with the signing key of its
// current credential, over a short record binding one challenge to the
// owner, the device and that credential. Session creation checks one over
// the login challenge; a client operation run at the Home checks one over
// the operation's request hash. The proof travels as a bare signature; the
// verifier rebuilds the record from what it knows.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/auth/device_credentials.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"

namespace qel::auth {
// The record is client verification's; its signed form is defined here,
// beside the rule that checks it.
QEL_JSON(DeviceSessionProofPayload, version, ownerPub, deviceId, credentialHash, challengeId, challengeCodeHash)
}  // namespace qel::auth

namespace qel::groupv2 {

// The record a device signs, and the hash of the challenge code it names
// (lowercase hex SHA-256 of the code's bytes as given).
using auth::DeviceSessionChallengeCodeHash;
using auth::DeviceSessionProofPayload;

inline constexpr std::string_view kDeviceSessionProofDomain = "qel:group:device-session-proof:v1";

inline constexpr base::ErrorCode ErrProofOwnerPub{"device session proof ownerPub is invalid"};
inline constexpr base::ErrorCode ErrProofSigningKey{"device session proof signing key is invalid"};
inline constexpr base::ErrorCode ErrProofVersion{"unsupported device session proof version"};
inline constexpr base::ErrorCode ErrProofCredentialHash{"device session proof credentialHash is invalid"};
inline constexpr base::ErrorCode ErrProofChallengeID{"device session proof challengeId is invalid"};
inline constexpr base::ErrorCode ErrProofChallengeCodeHash{"device session proof challengeCodeHash is invalid"};
inline constexpr base::ErrorCode ErrProofSignature{"device session proof signature is invalid"};

// 1 to 128 ASCII letters, digits, "_" and "-"; also the rule of a client
// operation's requestId.
bool ValidDeviceSessionChallengeID(std::string_view id);

// Nothing when `proof` is the device key's signature over the payload with
// both hashes trimmed and lower-cased (the form the client signs).
base::Status ValidateDeviceSessionProof(const DeviceSessionProofPayload& payload, std::string_view proof,
                                        std::string_view deviceSigningPub);

}  // namespace qel::groupv2
