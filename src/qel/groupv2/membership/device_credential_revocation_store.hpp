#pragma once

// Stored device credential revocations. A revocation of the device's
// current credential also takes the device's available and reserved key
// packages out of service in the same transaction. The Inbox store runs the
// same transaction body (applyDeviceCredentialRevocationTx) inside its own
// transaction and adds the terminalisation of the device's pending
// deliveries.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/membership/device_credential_revocation.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr base::ErrorCode ErrRevocationStoreNotInitialized{
    "device credential revocation store is not initialized"};
inline constexpr base::ErrorCode ErrCredentialEpochRange{"credentialEpoch must be a positive JSON-safe integer"};

enum class DeviceCredentialRevocationWriteDisposition { kInserted, kUpdated, kDuplicate };
std::string_view DeviceCredentialRevocationWriteDispositionToWire(DeviceCredentialRevocationWriteDisposition d);

struct DeviceCredentialRevocationWriteResult {
  DeviceCredentialRevocationWriteDisposition disposition = DeviceCredentialRevocationWriteDisposition::kInserted;
  std::string recordHash;  // the revocation hash stored after the write
  // The device's current credential; 0 and empty when none is stored.
  uint64_t currentCredentialEpoch = 0;
  std::string currentCredentialHash;
  bool matchesCurrentCredential = false;
  bool operator==(const DeviceCredentialRevocationWriteResult&) const = default;
};

class DeviceCredentialRevocationStore {
 public:
  // A null pool makes every operation fail as not initialized; a null
  // clock is the system's.
  explicit DeviceCredentialRevocationStore(std::shared_ptr<base::pg::Pool> db,
                                           std::shared_ptr<const base::Clock> clock = nullptr);

  // One serializable transaction, not repeated: a serialization failure is
  // returned. A zero now is the store clock's time.
  base::Result<DeviceCredentialRevocationWriteResult> Put(const base::Context& ctx,
                                                          const DeviceCredentialRevocationRecord& record,
                                                          mesh::MeshTime now);
  // The hash may carry capitals or surrounding space.
  base::Result<bool> IsRevoked(const base::Context& ctx, std::string_view ownerPub, std::string_view deviceID,
                               uint64_t credentialEpoch, std::string_view credentialRecordHash);

 private:
  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
};

// The revocation row alone: inserted, kept (same hash, or a stored
// revocation at or before this one's revokedAt) or replaced by an earlier
// one; then the device's current credential is compared with it.
base::Result<DeviceCredentialRevocationWriteResult> PutDeviceCredentialRevocationTx(
    const base::Context& ctx, base::pg::Execer& tx, int64_t nowMs, const PreparedDeviceCredentialRevocation& prepared);

// Available and reserved key packages of the device that carry the revoked
// credential hash become revoked; consumed and revoked ones stay.
base::Status RevokeAvailableKeyPackagesTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view ownerPub,
                                          std::string_view deviceID, std::string_view credentialRecordHash,
                                          int64_t nowMs);

// The body both revocation writers share, inside the caller's serializable
// transaction (never committed here): the device credential lock, the
// revocation row, and when it names the current credential the revocation
// of the device's key packages. MatchesCurrentCredential of the result
// tells the Inbox store whether to terminalise the device's deliveries.
base::Result<DeviceCredentialRevocationWriteResult> ApplyDeviceCredentialRevocationTx(
    const base::Context& ctx, base::pg::Execer& tx, int64_t nowMs, const PreparedDeviceCredentialRevocation& prepared);

}  // namespace qel::groupv2
