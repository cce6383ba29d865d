#pragma once

// Stored Welcomes, one per consumed key package. A Welcome is pending until
// its device acknowledges it (the bytes are dropped and the device becomes
// ready) or until it expires (the bytes are dropped; the device stays not
// ready). Joins store their Welcomes through storeAndConsumeWelcomeTx in
// their own transaction; a Welcome store locks, in this order, the Welcome
// row, the key package row, the group's Home head, and then the Welcome
// quota lock 71403103.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/membership/welcome.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr int64_t kWelcomeLockKey = 71403103;
inline constexpr int64_t kMaxWelcomeRows = 100'000;
inline constexpr int64_t kMaxWelcomeRecipientRows = 4'096;
inline constexpr int64_t kMaxWelcomeDeviceRows = 256;
inline constexpr int64_t kMaxWelcomeStoredBytes = 1'073'741'824;
// Shares of the relay-wide whole, so that one owner adding its own
// throwaway recipients cannot hold every other group's joins off: the bytes
// held for one recipient, the rows and bytes of one owner's groups, and the
// rows and bytes stored from one calling address (CallerShareOf).
// Beyond a share the Welcome is refused as when the whole is full.
inline constexpr int64_t kWelcomeRecipientBytesShare = kMaxWelcomeStoredBytes / 32;   // 32 MiB
inline constexpr int64_t kWelcomeGroupOwnerRowsShare = kMaxWelcomeRows / 8;           // 12,500
inline constexpr int64_t kWelcomeGroupOwnerBytesShare = kMaxWelcomeStoredBytes / 16;  // 64 MiB
inline constexpr int64_t kWelcomeAddressRowsShare = kMaxWelcomeRows / 8;              // 12,500
inline constexpr int64_t kWelcomeAddressBytesShare = kMaxWelcomeStoredBytes / 8;      // 128 MiB
inline constexpr int kDefaultWelcomeExpiryLimit = 1'000;
inline constexpr int kMaxWelcomeExpiryLimit = 10'000;

inline constexpr base::ErrorCode ErrWelcomeStoreNotInitialized{"Group V2 Welcome store is not initialized"};
inline constexpr base::ErrorCode ErrWelcomeStoreNoDB{"db not initialized"};
inline constexpr base::ErrorCode ErrWelcomeTxNotInitialized{"Group V2 Welcome transaction is not initialized"};
inline constexpr base::ErrorCode ErrWelcomeHashForm{"welcomeHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrRecipientPubNotCanonical{"recipientPub must be a canonical P-256 public key"};
inline constexpr base::ErrorCode ErrStoredWelcomeEpoch{"stored Group V2 Welcome MLS epoch is invalid"};
inline constexpr base::ErrorCode ErrStoredWelcomeNoBytes{"pending Group V2 Welcome has no TLS bytes"};
inline constexpr base::ErrorCode ErrStoredWelcomeRetainedBytes{"terminal Group V2 Welcome retained TLS bytes"};
inline constexpr base::ErrorCode ErrStoredWelcomeState{"stored Group V2 Welcome state is invalid"};

enum class WelcomeWriteDisposition { kStored, kDuplicate };
enum class WelcomeAcknowledgeDisposition { kAcknowledged, kDuplicate };
std::string_view WelcomeWriteDispositionToWire(WelcomeWriteDisposition d);
std::string_view WelcomeAcknowledgeDispositionToWire(WelcomeAcknowledgeDisposition d);

// A validated Welcome ready for storing.
struct PreparedWelcomeStoreRequest {
  GroupWelcomeEnvelope envelope;
  std::string reservedBy;     // who reserved the key package; in a join, the control record's actor
  std::string reservationID;  // the key package reservation id
  std::string welcome;        // the decoded bytes
};

struct WelcomeWrite {
  StoredWelcome welcome;
  WelcomeWriteDisposition disposition = WelcomeWriteDisposition::kStored;
};

class WelcomeStore {
 public:
  // "db not initialized" without a pool; a null clock is the system's.
  static base::Result<WelcomeStore> Create(std::shared_ptr<base::pg::Pool> db,
                                           std::shared_ptr<const base::Clock> clock = nullptr);

  // Every zero `now` below is the store clock's time.
  // One serializable transaction: the Welcome stored and its key package
  // consumed, or the stored Welcome of the same identity ("duplicate").
  base::Result<WelcomeWrite> StoreAndConsume(const base::Context& ctx, const GroupWelcomeEnvelope& envelope,
                                             std::string_view reservedBy, std::string_view reservationID,
                                             mesh::MeshTime now);
  base::Result<PreparedWelcomeStoreRequest> PrepareStoreRequest(std::string_view reservedBy,
                                                                std::string_view reservationID, mesh::MeshTime now,
                                                                const GroupWelcomeEnvelope& envelope) const;
  // A pending Welcome past its expiry is expired (committed) and reported
  // ErrWelcomeExpired; another recipient's Welcome is ErrWelcomeNotFound.
  base::Result<StoredWelcome> GetForRecipient(const base::Context& ctx, std::string_view recipientPub,
                                              std::string_view recipientDeviceID, std::string_view keyPackageRef,
                                              mesh::MeshTime now);
  base::Result<WelcomeAcknowledgeDisposition> Acknowledge(const base::Context& ctx, std::string_view recipientPub,
                                                          std::string_view recipientDeviceID,
                                                          std::string_view keyPackageRef, std::string_view welcomeHash,
                                                          mesh::MeshTime now);
  // Expires at most `limit` pending Welcomes past their expiry (1 to 10000,
  // otherwise 1000), skipping rows others hold. Returns how many.
  base::Result<int64_t> ExpirePending(const base::Context& ctx, mesh::MeshTime now, int limit);

  const std::shared_ptr<base::pg::Pool>& db() const { return db_; }
  mesh::MeshTime NowOr(mesh::MeshTime now) const;

 private:
  WelcomeStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock);

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
  std::chrono::nanoseconds clockSkew_;
};

// Stores the Welcome as pending and consumes its reserved key package
// inside the caller's serializable transaction; never commits or rolls
// back. A Welcome already stored under the key package is "duplicate"
// when its identity is the envelope's, before any other check.
base::Result<WelcomeWrite> StoreAndConsumeWelcomeTx(const base::Context& ctx, base::pg::Tx* tx, int64_t nowMs,
                                                    const PreparedWelcomeStoreRequest& request);

// The Welcome of a key package reference, read with its row lock when
// `lock`; nothing when there is none.
base::Result<std::optional<StoredWelcome>> ReadStoredWelcomeTx(const base::Context& ctx, base::pg::Execer& tx,
                                                               std::string_view keyPackageRef, bool lock);

}  // namespace qel::groupv2
