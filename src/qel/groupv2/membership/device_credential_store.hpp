#pragma once

// The relay's device credentials: one current credential per owner and
// device, replaced only by a higher credential epoch; two different
// credentials of one epoch are quarantined and the first stays current.
// GetCurrent serves every check of a device (sessions, client operations,
// key packages, application messages) and fails for a revoked or expired
// credential.
//
// Writes and revocations of one device serialise on the device credential
// lock inside serializable transactions; credential writes of one owner
// also take the owner's turn before their transaction begins, and are
// repeated on a serialization failure. An owner's device ids and recorded
// conflicts are bounded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kDeviceCredentialLockDomain = "qel:group:device-credential-lock:v1";
// A session lock per owner, held from before each write's transaction until
// it ends: one owner's credential writes run one at a time.
inline constexpr std::string_view kDeviceCredentialOwnerLockDomain = "qel:group:device-credential-owner-lock:v1";

// Device rows are never deleted: an owner holds at most this many device
// ids on the relay, and a new one beyond it is ErrRetainedResourceQuota.
// Well above one delivery batch (256 devices), which a member may outgrow.
inline constexpr int64_t kMaxDeviceCredentialsPerOwner = 1024;
// Same-epoch conflicts recorded per owner; later ones are answered as
// conflicts without a row.
inline constexpr int64_t kMaxDeviceCredentialConflictsPerOwner = 64;

inline constexpr base::ErrorCode ErrDeviceCredentialStoreNotInitialized{"device credential store is not initialized"};
inline constexpr base::ErrorCode ErrStoredDeviceCredentialEpoch{"stored device credential epoch is invalid"};
inline constexpr base::ErrorCode ErrStoredDeviceCredentialHash{"stored device credential hash mismatch"};
inline constexpr base::ErrorCode ErrOwnerPubNotCanonical{"ownerPub must be a canonical P-256 public key"};

enum class DeviceCredentialWriteDisposition { kInserted, kUpdated, kDuplicate, kStale, kConflict };
std::string_view DeviceCredentialWriteDispositionToWire(DeviceCredentialWriteDisposition d);

// The credential current after the write. A "conflict" is also a failure:
// ErrDeviceCredentialConflict carries this result as its detail
// (As<DeviceCredentialWriteResult>(err)).
struct DeviceCredentialWriteResult {
  DeviceCredentialWriteDisposition disposition = DeviceCredentialWriteDisposition::kInserted;
  uint64_t currentEpoch = 0;
  std::string recordHash;
  bool operator==(const DeviceCredentialWriteResult&) const = default;
};

// A current credential as GetCurrent serves it.
struct CurrentDeviceCredentialRecord {
  DeviceCredentialRecord record;
  std::string recordHash;
};

struct DeviceCredentialHead {
  uint64_t credentialEpoch = 0;
  std::string recordHash;
};

class DeviceCredentialStore {
 public:
  // A null pool makes every operation fail as not initialized; a null
  // clock is the system's.
  explicit DeviceCredentialStore(std::shared_ptr<base::pg::Pool> db,
                                 std::shared_ptr<const base::Clock> clock = nullptr);

  // A zero now is the store clock's time.
  base::Result<DeviceCredentialWriteResult> Put(const base::Context& ctx, const DeviceCredentialRecord& record,
                                                mesh::MeshTime now);
  // The device's current, unrevoked, unexpired credential; the owner key
  // must already be canonical. Reads from the pool without a lock.
  base::Result<CurrentDeviceCredentialRecord> GetCurrent(const base::Context& ctx, std::string_view ownerPub,
                                                         std::string_view deviceID, mesh::MeshTime now) const;

  const std::shared_ptr<base::pg::Pool>& db() const { return db_; }
  // `now`, or the store clock's time when it is zero.
  mesh::MeshTime NowOr(mesh::MeshTime now) const;

 private:
  base::Result<DeviceCredentialWriteResult> PutOnce(const base::Context& ctx, base::pg::Conn& conn,
                                                    const DeviceCredentialRecord& record, const std::string& recordHash,
                                                    const std::string& recordJSON, int64_t nowMs);

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
};

// The transaction lock shared by the credential and revocation writes of
// one owner and device.
base::Status LockDeviceCredentialTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view ownerPub,
                                    std::string_view deviceID);

// The stored head of (owner, device), or nothing. The handle is the pool or
// an open transaction.
base::Result<std::optional<DeviceCredentialHead>> ReadDeviceCredentialHead(const base::Context& ctx,
                                                                           base::pg::Execer& db,
                                                                           std::string_view ownerPub,
                                                                           std::string_view deviceID);

// Whether a revocation is stored for exactly this credential.
base::Result<bool> IsDeviceCredentialRevoked(const base::Context& ctx, base::pg::Execer& db, std::string_view ownerPub,
                                             std::string_view deviceID, uint64_t credentialEpoch,
                                             std::string_view credentialRecordHash);

}  // namespace qel::groupv2
