/*
 * Decrypts a wire challenge's ciphertext with the client's private key, handing over its iv,
 * sender and timestamp as metadata.
 */
#include "support/client/qel_client.hpp"

#include "qel/unsea/unsea.hpp"

namespace qel::testsupport {

base::Result<std::string> OpenChallengeCode(const WireChallenge& ch, const std::string& priv) {
  return unsea::DecryptMessageWithMeta(
      {ch.challenge.ciphertext, ch.challenge.iv, ch.challenge.sender, ch.challenge.timestamp}, priv);
}

}  // namespace qel::testsupport
