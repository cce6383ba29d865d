#pragma once

// An Inbox relay's HPKE transport keys: hands out the current key, mints
// the next one shortly before the current one stops being accepted, keeps
// each key's private half until decryptUntil, and opens sealed batches
// with the key they name. Rotation and deletion happen only inside Current;
// nothing runs in the background.
//
// Private halves are stored sealed (AES-256-GCM) under a key-encryption
// key that is not in the database, bound to their row (Inbox node and key
// id) as associated data so a sealed key cannot be moved to another row.
// Without a key-encryption key the store fails closed: it neither mints
// nor opens, and no raw key is ever written.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/crypto/hpke.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/inbox_transport_key.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kInboxTransportKeyLockPrefix = "group-v2-inbox-transport-key-store-v1";
inline constexpr std::chrono::hours kDefaultTransportKeyAcceptTTL{24};
inline constexpr std::chrono::hours kDefaultTransportKeyRotateBefore{1};
inline constexpr std::chrono::hours kTransportKeyDecryptRetentionBase{30 * 24};  // plus the clock skew

inline constexpr base::ErrorCode ErrInboxTransportKeyNotFound{"Group Inbox transport key was not found"};
inline constexpr base::ErrorCode ErrTransportKeyStoreNotInitialized{
    "Group Inbox transport-key store is not initialized"};
// "invalid Group Inbox transport-key identity: <ValidateNodeID's error>"
inline constexpr base::ErrorCode ErrTransportKeyStoreIdentity{"invalid Group Inbox transport-key identity"};
inline constexpr base::ErrorCode ErrTransportKeyRotationWindow{
    "Group Inbox transport-key rotation window must be shorter than its acceptance TTL"};
inline constexpr base::ErrorCode ErrCurrentTransportKeyForeign{
    "current Group Inbox transport key belongs to another service identity"};
inline constexpr base::ErrorCode ErrTransportKeySequenceExhausted{"Group Inbox transport-key sequence is exhausted"};
inline constexpr base::ErrorCode ErrStoredTransportKeyBinding{
    "stored Group Inbox transport key has an invalid identity binding"};
// Neither QELSERVER_GROUP_TRANSPORT_KEK_SECRET nor QELSERVER_SERVICE_KEY_SECRET
// is configured.
inline constexpr base::ErrorCode ErrGroupTransportKEKMissing{
    "Group Inbox transport-key encryption key is not configured"};
inline constexpr base::ErrorCode ErrGroupTransportKEKLength{
    "Group Inbox transport key-encryption key must contain exactly 32 bytes"};
// Wrong key-encryption key, or a sealed key moved from another row.
inline constexpr base::ErrorCode ErrTransportPrivateKeyUnreadable{
    "Group Inbox transport private key cannot be decrypted"};

// The 32-byte key-encryption key of stored transport private keys. Every
// copy wipes its bytes; it is never printed.
class GroupTransportKEK {
 public:
  static constexpr size_t kSize = 32;
  // Exactly 32 bytes.
  static base::Result<GroupTransportKEK> FromBytes(std::span<const uint8_t> bytes);

  GroupTransportKEK(const GroupTransportKEK&) = default;
  GroupTransportKEK& operator=(const GroupTransportKEK&) = default;
  ~GroupTransportKEK();

  std::span<const uint8_t, kSize> Bytes() const { return key_; }

 private:
  GroupTransportKEK() = default;
  std::array<uint8_t, kSize> key_{};
};

// The key-encryption key from the settings: HKDF-SHA256 of the dedicated
// transport secret when it is set, else of the service key secret (so a
// relay that keeps its service key encrypted can serve as an Inbox), each
// under its own label; neither set gives none. Reading the settings is the
// caller's.
std::optional<GroupTransportKEK> DeriveGroupTransportKEK(std::string_view transportKEKSecret,
                                                         std::string_view serviceKeySecret);

// The stored form of a private key: a format byte, a random 12-byte nonce
// and AES-256-GCM of the 32 bytes with the row's Inbox node and key id as
// associated data (61 bytes).
base::Result<std::vector<uint8_t>> SealTransportPrivateKey(const GroupTransportKEK& kek, std::string_view inboxNodeID,
                                                           std::string_view keyID, const base::X25519PrivateKey& key,
                                                           const base::RandomSource& random);
// ErrTransportPrivateKeyUnreadable for anything that does not open under
// this key-encryption key and row.
base::Result<base::X25519PrivateKey> OpenTransportPrivateKey(const GroupTransportKEK& kek, std::string_view inboxNodeID,
                                                             std::string_view keyID, std::span<const uint8_t> stored);

struct GroupInboxTransportKeyStoreOptions {
  std::chrono::nanoseconds clockSkew{};         // zero or less: 5 minutes
  std::chrono::nanoseconds acceptTTL{};         // zero or less: 24 hours
  std::chrono::nanoseconds decryptRetention{};  // zero or less: the skew plus 30 days
  std::chrono::nanoseconds rotateBefore{};      // zero or less: 1 hour
  // None: the store refuses to mint or open keys.
  std::optional<GroupTransportKEK> kek;
  std::shared_ptr<const base::Clock> clock;          // null: the system clock
  std::shared_ptr<const base::RandomSource> random;  // null: the system source
};

class GroupInboxTransportKeyStore {
 public:
  // Fails without a pool ("db not initialized"), for an identity whose node
  // id is not its key's, and for a rotation window not shorter than the
  // acceptance TTL.
  static base::Result<GroupInboxTransportKeyStore> Create(std::shared_ptr<base::pg::Pool> db,
                                                          unsea::SigningIdentity inbox,
                                                          GroupInboxTransportKeyStoreOptions options);

  // The key to publish now (zero: the clock's time), minting and storing
  // the next one when the current one is within RotateBefore of the end of
  // its acceptance. One serializable transaction, not retried: a call that
  // races another rotation of this Inbox fails and may be repeated.
  base::Result<GroupInboxTransportKey> Current(const base::Context& ctx, mesh::MeshTime now);

  // The opened, verified, Home-signed batch sealed to one of this Inbox's
  // keys. Reads only.
  base::Result<GroupDeliveryBatch> Open(const base::Context& ctx, const SealedGroupDeliveryBatch& sealed,
                                        mesh::MeshTime now);

  std::chrono::nanoseconds ClockSkew() const { return clockSkew_; }

 private:
  GroupInboxTransportKeyStore() = default;

  base::Result<std::optional<GroupInboxTransportKey>> ReadCurrentGroupInboxTransportKeyTx(const base::Context& ctx,
                                                                                          base::pg::Tx& tx,
                                                                                          int64_t nowMs);
  base::Result<GroupInboxTransportKey> RotateTx(const base::Context& ctx, base::pg::Tx& tx, int64_t nowMs);
  base::Result<std::string> RandomGroupInboxTransportKeyID();

  std::shared_ptr<base::pg::Pool> db_;
  unsea::SigningIdentity inbox_;
  std::chrono::nanoseconds clockSkew_{};
  std::chrono::nanoseconds acceptTTL_{};
  std::chrono::nanoseconds decryptRetention_{};
  std::chrono::nanoseconds rotateBefore_{};
  std::optional<GroupTransportKEK> kek_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::RandomSource> random_;
};

}  // namespace qel::groupv2
