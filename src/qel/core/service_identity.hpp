#pragma once

// The relay's persistent service key pair and its advertisement sequence,
// kept in the one row "qelserver:v1" of qelserver_service_identity.
//
// The private key is a secret: it never appears in a log line, an error
// text or an answer. With a key secret configured it is also encrypted at
// rest (AES-256-GCM under a key derived from the secret, the row id as
// associated data); rows stored in the clear stay readable and are
// re-encrypted in place as soon as a secret is configured.
//
// Advertisement sequences are strictly increasing across restarts and
// processes and never below the current Unix millisecond time, so they keep
// growing when the clock is set back.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"

namespace qel::core {

// The id of the single identity row.
inline constexpr std::string_view kServiceIdentityID = "qelserver:v1";
// Largest sequence, request and time (2^53 - 1): the "JSON safe integer range".
inline constexpr int64_t kMaxSafeAdvertisementInteger = 9007199254740991;

// Prefix of a private key stored encrypted (version 1). A key in the clear is
// unpadded base64url and never contains ':'.
inline constexpr std::string_view kEncryptedKeyPrefix = "enc:v1:";

// Refusals of a stored private key at start. None of them carries the
// secret, the stored value or the key.
inline constexpr base::ErrorCode ErrServiceKeySecretMissing{
    "persisted QelServer identity is encrypted at rest but QELSERVER_SERVICE_KEY_SECRET is not set"};
inline constexpr base::ErrorCode ErrServiceKeySecretMismatch{
    "persisted QelServer identity cannot be decrypted with the configured QELSERVER_SERVICE_KEY_SECRET"};
inline constexpr base::ErrorCode ErrServiceKeyMalformed{
    "persisted QelServer identity has a malformed encrypted private key"};
inline constexpr base::ErrorCode ErrServiceKeyFormatUnsupported{
    "persisted QelServer identity uses an unsupported private key encryption format"};

struct ServerIdentity {
  std::string pub;
  std::string priv;  // secret: only for signing and the catalog cursor key
  std::string meshCatalogMode;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

struct ServerIdentityOptions {
  // QELSERVER_SERVICE_KEY_SECRET as configured; empty keeps the private key
  // in the clear (with one warning per process).
  std::string keySecret;
  // Null: the process clock and generator.
  std::shared_ptr<const base::Clock> clock;
  std::shared_ptr<const base::RandomSource> random;
};

// Reads the identity row, creating it on the first start. Two processes
// starting at once both return the pair that was inserted first.
base::Result<ServerIdentity> EnsureServerIdentity(const std::shared_ptr<base::pg::Pool>& pool,
                                                  const ServerIdentityOptions& opts = {});

// The configured catalog mode, normalised, after checking the persisted one.
base::Result<std::string> EffectiveMeshCatalogMode(std::string_view configured, bool discoveryEnabled,
                                                   std::string_view persisted);

// The pure rule: max(persisted + 1, requested, now) within the safe range.
base::Result<uint64_t> NextMeshAdvertisementSeq(int64_t persisted, uint64_t requested, int64_t nowMillis);

// Allocates the next sequence under the row lock. `mode` empty leaves the
// persisted catalog mode alone. `timeMillis` 0 means the clock's now.
base::Result<uint64_t> AllocateMeshAdvertisementState(const base::Context& ctx,
                                                      const std::shared_ptr<base::pg::Pool>& pool, uint64_t requested,
                                                      std::string_view mode, int64_t timeMillis,
                                                      const base::Clock& clock = *base::DefaultClock());

// The start-up allocation: no mode, its own 5-second deadline.
base::Result<uint64_t> AllocateMeshAdvertisementSeq(const std::shared_ptr<base::pg::Pool>& pool, uint64_t requested,
                                                    int64_t timeMillis,
                                                    const base::Clock& clock = *base::DefaultClock());

// The allocation of a catalog-mode transition; the only target is "adaptive".
base::Result<uint64_t> AllocateMeshAdvertisementSeqForCatalogMode(const base::Context& ctx,
                                                                  const std::shared_ptr<base::pg::Pool>& pool,
                                                                  uint64_t requested, std::string_view mode,
                                                                  int64_t timeMillis,
                                                                  const base::Clock& clock = *base::DefaultClock());

// Exposed for tests of this component only.
namespace internal {

// kEncryptedKeyPrefix + base64url(nonce || ciphertext || tag), `id` bound as
// associated data.
base::Result<std::string> SealServicePrivateKey(std::string_view secret, std::string_view id, std::string_view priv,
                                                const base::RandomSource& rnd);
// The clear key of a stored encrypted value. Errors never carry the secret,
// the stored value or the key.
base::Result<std::string> OpenServicePrivateKey(std::string_view secret, std::string_view id, std::string_view stored);
bool IsEncryptedServicePrivateKey(std::string_view stored);
// Lets the next clear-key start warn again.
void ResetClearKeyWarning();

}  // namespace internal

}  // namespace qel::core
