#pragma once

// Published key packages and their small state machine: available,
// reserved (for a join, by one user under one reservation id, for a bounded
// time), consumed (by the Welcome built from it, or by Consume) and
// revoked. Consumed and revoked are final. Purged key packages leave their
// reference and hashes in the guard table, so a KeyPackage is never
// published again once it was used or purged.
//
// Publication takes the per-reference lock and, for a new reference, the
// store-wide lock 71403102 that join retention also takes before it moves
// rows into the guard table. The other writes serialise on the row lock.
// No operation repeats its transaction.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/groupv2/membership/key_package.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kKeyPackageLockDomain = "qel:group:key-package-lock:v1";
inline constexpr int64_t kKeyPackageLockKey = 71403102;
inline constexpr std::chrono::minutes kMaxKeyPackageReservationTTL{15};

inline constexpr int64_t kMaxKeyPackageRows = 100'000;
inline constexpr int64_t kMaxKeyPackageOwnerRows = 4'096;
inline constexpr int64_t kMaxKeyPackageDeviceRows = 256;
inline constexpr int64_t kMaxKeyPackageStoredBytes = 1'073'741'824;
inline constexpr int64_t kMaxKeyPackageRetainedRows = 1'000'000;  // rows and guards together
// Shares of the relay-wide whole: one owner's stored size, and the rows and
// size stored from one calling address (CallerShareOf), so that a
// few identities, or many minted at one address, cannot fill it. Beyond a
// share the publication is refused as when the whole is full.
inline constexpr int64_t kKeyPackageOwnerStoredBytesShare = kMaxKeyPackageStoredBytes / 64;   // 16 MiB
inline constexpr int64_t kKeyPackageAddressRowsShare = kMaxKeyPackageRows / 8;                // 12,500
inline constexpr int64_t kKeyPackageAddressStoredBytesShare = kMaxKeyPackageStoredBytes / 8;  // 128 MiB

inline constexpr base::ErrorCode ErrKeyPackageStoreNotInitialized{"group key package store is not initialized"};
inline constexpr base::ErrorCode ErrKeyPackageStoreNoDB{"db not initialized"};
inline constexpr base::ErrorCode ErrKeyPackageStoreNoCredentials{"device credential resolver is required"};
inline constexpr base::ErrorCode ErrKeyPackageLifetimeTooLong{"group key package lifetime exceeds 30 days"};
inline constexpr base::ErrorCode ErrKeyPackageRefNotCanonical{"keyPackageRef must be canonical base64url"};
inline constexpr base::ErrorCode ErrReservedByNotCanonical{"reservedBy must be a canonical P-256 public key"};
inline constexpr base::ErrorCode ErrReservationTTL{"reservation TTL must be between 1ns and 15m0s"};
inline constexpr base::ErrorCode ErrStoredKeyPackageHash{"stored group key package record hash mismatch"};
inline constexpr base::ErrorCode ErrStoredKeyPackageState{"stored group key package state is invalid"};

enum class KeyPackageState { kAvailable, kReserved, kConsumed, kRevoked };
std::string_view KeyPackageStateToWire(KeyPackageState s);
std::optional<KeyPackageState> KeyPackageStateFromWire(std::string_view text);

enum class KeyPackageWriteDisposition { kInserted, kDuplicate };
enum class KeyPackageReservationDisposition { kReserved, kDuplicate, kReplacedExpired };
enum class KeyPackageConsumeDisposition { kConsumed, kDuplicate };
std::string_view KeyPackageWriteDispositionToWire(KeyPackageWriteDisposition d);
std::string_view KeyPackageReservationDispositionToWire(KeyPackageReservationDisposition d);
std::string_view KeyPackageConsumeDispositionToWire(KeyPackageConsumeDisposition d);

// The stored state of one key package; empty texts and zero times where a
// column is NULL.
struct KeyPackageStatus {
  GroupKeyPackageRecord record;
  KeyPackageState state = KeyPackageState::kAvailable;
  std::string reservationID;
  std::string reservedBy;
  int64_t reservedUntil = 0;
  int64_t consumedAt = 0;
  int64_t revokedAt = 0;
  std::string storedRecordID;  // the stored record hash
  bool operator==(const KeyPackageStatus&) const = default;
};

struct KeyPackageReservation {
  KeyPackageStatus status;
  KeyPackageReservationDisposition disposition = KeyPackageReservationDisposition::kReserved;
};

struct KeyPackageConsumption {
  KeyPackageStatus status;
  KeyPackageConsumeDisposition disposition = KeyPackageConsumeDisposition::kConsumed;
};

class KeyPackageStore {
 public:
  // "db not initialized" without a pool, "device credential resolver is
  // required" without the credential store. A null clock is the system's.
  static base::Result<KeyPackageStore> Create(std::shared_ptr<base::pg::Pool> db,
                                              std::shared_ptr<DeviceCredentialStore> credentials,
                                              std::shared_ptr<const base::Clock> clock = nullptr);

  // Every zero `now` below is the store clock's time.
  base::Result<KeyPackageWriteDisposition> Put(const base::Context& ctx, const GroupKeyPackageRecord& record,
                                               mesh::MeshTime now);
  base::Result<KeyPackageReservation> Reserve(const base::Context& ctx, std::string_view ownerPub,
                                              std::string_view deviceID, std::string_view keyPackageRef,
                                              std::string_view reservedBy, std::string_view reservationID,
                                              mesh::MeshTime now, std::chrono::nanoseconds ttl);
  // Frees the device's lapsed reservations first (committed even when the
  // list is empty). A limit of zero or less is 10, above 100 is 100.
  base::Result<std::vector<GroupKeyPackageRecord>> ListAvailable(const base::Context& ctx, std::string_view ownerPub,
                                                                 std::string_view deviceID, mesh::MeshTime now,
                                                                 int limit);
  base::Result<KeyPackageConsumption> Consume(const base::Context& ctx, std::string_view keyPackageRef,
                                              std::string_view reservedBy, std::string_view reservationID,
                                              mesh::MeshTime now);
  // Whether a reservation was released.
  base::Result<bool> Release(const base::Context& ctx, std::string_view keyPackageRef, std::string_view reservedBy,
                             std::string_view reservationID, mesh::MeshTime now);
  base::Status Revoke(const base::Context& ctx, std::string_view ownerPub, std::string_view deviceID,
                      std::string_view keyPackageRef, mesh::MeshTime now);
  base::Result<KeyPackageStatus> GetStatus(const base::Context& ctx, std::string_view keyPackageRef);

 private:
  KeyPackageStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<DeviceCredentialStore> credentials,
                  std::shared_ptr<const base::Clock> clock);
  mesh::MeshTime NowOr(mesh::MeshTime now) const;

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<DeviceCredentialStore> credentials_;
  std::shared_ptr<const base::Clock> clock_;
  std::chrono::nanoseconds maxReservationTTL_ = kMaxKeyPackageReservationTTL;
};

// The row of a reference, read with its row lock when `lock`; nothing when
// there is none. A purged (guarded) reference is ErrKeyPackageExpired. The
// handle is the pool or an open transaction.
base::Result<std::optional<KeyPackageStatus>> ReadKeyPackageStatus(const base::Context& ctx, base::pg::Execer& db,
                                                                   std::string_view keyPackageRef, bool lock);

}  // namespace qel::groupv2
