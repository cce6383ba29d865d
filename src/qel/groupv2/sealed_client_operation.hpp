#pragma once

// What an ingress relay sends to a group's Home to run a user's client
// operation there: the operation sealed to the target's server key, with
// the request hash, the target and the key the answer is sealed back to
// beside it. The record carries no signature of its own; Group transit
// checks only how it is bound to the envelope that carries it.

#include <cstdint>
#include <string>

#include "qel/base/json/json_bind.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::unsea {
QEL_JSON(EncryptedMessageWithMeta, ciphertext, iv, sender, timestamp)
}  // namespace qel::unsea

namespace qel::groupv2 {

struct SealedClientOperation {
  std::string requestHash;  // 64 lowercase hex
  std::string targetNodeId;
  std::string targetServerPub;
  std::string replyServerPub;  // the ingress relay's server key
  int64_t expiresAt = 0;       // Unix ms
  unsea::EncryptedMessageWithMeta encrypted;
  bool operator==(const SealedClientOperation&) const = default;
};
QEL_JSON(SealedClientOperation, requestHash, targetNodeId, targetServerPub, replyServerPub, expiresAt, encrypted)

}  // namespace qel::groupv2
