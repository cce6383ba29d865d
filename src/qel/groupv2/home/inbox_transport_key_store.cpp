/*
 * Keeps an Inbox's transport keys in PostgreSQL and uses them to open sealed batches. Current
 * takes a lock for the Inbox, looks for a key with enough acceptance time left and, if there is
 * none, has RotateTx mint, seal and store the next one in the same transaction. Open goes the
 * other way: it finds the row a batch names, checks that the record belongs to this Inbox, unseals
 * the private half and passes both on to open the batch. Both paths depend on the same
 * key-encryption key and on associated data built from the same node and key ids.
 */
#include "qel/groupv2/home/inbox_transport_key_store.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/db/migrate.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// The second parameter is now plus the rotation lead, not now itself. With the defaults of 24
// hours and 1 hour, a key minted at 00:00 is returned until just before 23:00; at 23:00 its
// accept_until is no longer greater and the query finds nothing.
constexpr std::string_view kReadCurrentSQL =
    "SELECT key_id, record_json::text, private_key FROM group_v2_inbox_transport_keys "
    "WHERE inbox_node_id = $1 AND accept_until > $2 AND decrypt_until > $3 ORDER BY seq DESC LIMIT 1 FOR UPDATE";
// With no rows this gives 0, so the first key of an Inbox gets seq 1.
constexpr std::string_view kReadHighestSeqSQL =
    "SELECT COALESCE(MAX(seq), 0) FROM group_v2_inbox_transport_keys WHERE inbox_node_id = $1";
constexpr std::string_view kInsertSQL =
    "INSERT INTO group_v2_inbox_transport_keys (key_id, inbox_node_id, server_pub, seq, record_json, private_key, "
    "issued_at, accept_until, decrypt_until, created_at) VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8, $9, $10)";
constexpr std::string_view kDeleteExpiredSQL =
    "DELETE FROM group_v2_inbox_transport_keys WHERE inbox_node_id = $1 AND decrypt_until <= $2";
// Filtering by Inbox as well makes a key id of another Inbox in the same table come back as not
// found.
constexpr std::string_view kReadStoredSQL =
    "SELECT record_json::text, private_key FROM group_v2_inbox_transport_keys WHERE key_id = $1 AND "
    "inbox_node_id = $2";

// Salt and labels feed the derivation: changing one gives another key-encryption key, and private
// keys already stored stop opening.
constexpr std::string_view kKEKSalt = "qelserver group inbox transport key-encryption key";
// Distinct labels: the two sources never give the same key by accident,
// and neither gives the service identity's own at-rest key.
constexpr std::string_view kKEKInfoDedicated = "qel:group:transport-kek:v1:transport-secret";
constexpr std::string_view kKEKInfoServiceSecret = "qel:group:transport-kek:v1:service-key-secret";
constexpr std::string_view kPrivateKeyAADDomain = "qel:group:inbox-transport-private-key:v1";
// OpenTransportPrivateKey accepts just this value, so changing it makes the stored rows
// unreadable.
constexpr uint8_t kSealedPrivateKeyFormat = 1;
// 1 + 12 + 32 + 16 = 61: format, nonce, encrypted key, tag.
constexpr size_t kSealedPrivateKeySize = 1 + base::kGcmNonceSize + base::kX25519KeySize + base::kGcmTagSize;

// The zero bytes keep the parts apart: without them the ids "ab" and "c" would give the same bytes
// as "a" and "bc". Sealing and opening must build this identically, or the tag check fails.
std::string PrivateKeyAAD(std::string_view inboxNodeID, std::string_view keyID) {
  std::string aad(kPrivateKeyAADDomain);
  aad.push_back('\0');
  aad.append(inboxNodeID);
  aad.push_back('\0');
  aad.append(keyID);
  return aad;
}

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds v, std::chrono::nanoseconds fallback) {
  return v > std::chrono::nanoseconds::zero() ? v : fallback;
}

// Drops the fraction: a rotation lead of 1999999 ns counts as 1 ms, and one below a millisecond as
// 0.
int64_t ToMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A view and not a copy, so the string has to outlive its use.
std::span<const uint8_t> BytesOf(const std::string& s) { return base::AsBytes(s); }

}  // namespace

// ---- key-encryption key ----

Result<GroupTransportKEK> GroupTransportKEK::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSize) return Fail(ErrGroupTransportKEKLength);
  GroupTransportKEK kek;
  std::copy(bytes.begin(), bytes.end(), kek.key_.begin());
  return kek;
}

// OPENSSL_cleanse is used because a plain memset of a dying object may be optimized away. The
// declared copy operations suppress implicit moves, so std::move on this class copies, and the
// source still holds its bytes until this runs.
GroupTransportKEK::~GroupTransportKEK() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::optional<GroupTransportKEK> DeriveGroupTransportKEK(std::string_view transportKEKSecret,
                                                         std::string_view serviceKeySecret) {
  std::string_view secret = transportKEKSecret;
  std::string_view info = kKEKInfoDedicated;
  // The dedicated secret wins when both are set. Adding one later to a relay that ran on the
  // service secret therefore changes the key, and private halves sealed before no longer open.
  if (secret.empty()) {
    secret = serviceKeySecret;
    info = kKEKInfoServiceSecret;
  }
  if (secret.empty()) return std::nullopt;
  base::Sha256Digest prk = base::HkdfSha256Extract(base::AsBytes(kKEKSalt), base::AsBytes(secret));
  auto okm = base::HkdfSha256Expand(prk, base::AsBytes(info), GroupTransportKEK::kSize);
  // Wiped before the result is looked at, so that a failed expansion leaves no key material behind
  // either.
  OPENSSL_cleanse(prk.data(), prk.size());
  // A failed derivation looks to the caller just like no secret being configured.
  if (!okm) return std::nullopt;
  auto kek = GroupTransportKEK::FromBytes(*okm);
  OPENSSL_cleanse(okm->data(), okm->size());
  if (!kek) return std::nullopt;
  return std::move(*kek);
}

Result<std::vector<uint8_t>> SealTransportPrivateKey(const GroupTransportKEK& kek, std::string_view inboxNodeID,
                                                     std::string_view keyID, const base::X25519PrivateKey& key,
                                                     const base::RandomSource& random) {
  // A new nonce for each seal: one key-encryption key seals many private keys, and AES-GCM loses
  // its protection when a nonce repeats under the same key.
  std::vector<uint8_t> nonce = QEL_TRY(base::RandomBytes(random, base::kGcmNonceSize));
  const std::string aad = PrivateKeyAAD(inboxNodeID, keyID);
  std::vector<uint8_t> sealed = QEL_TRY(base::AesGcmSeal(kek.Bytes(), nonce, key.Bytes(), base::AsBytes(aad)));
  std::vector<uint8_t> out;
  out.reserve(kSealedPrivateKeySize);
  out.push_back(kSealedPrivateKeyFormat);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<base::X25519PrivateKey> OpenTransportPrivateKey(const GroupTransportKEK& kek, std::string_view inboxNodeID,
                                                       std::string_view keyID, std::span<const uint8_t> stored) {
  // The exact length is settled first, so the slices below stay in range: byte 0 is the format, 1
  // to 12 the nonce, 13 to 60 the ciphertext with its tag.
  if (stored.size() != kSealedPrivateKeySize || stored[0] != kSealedPrivateKeyFormat) {
    return Fail(ErrTransportPrivateKeyUnreadable);
  }
  const std::string aad = PrivateKeyAAD(inboxNodeID, keyID);
  auto opened = base::AesGcmOpen(kek.Bytes(), stored.subspan(1, base::kGcmNonceSize),
                                 stored.subspan(1 + base::kGcmNonceSize), base::AsBytes(aad));
  if (!opened) return Fail(ErrTransportPrivateKeyUnreadable);
  auto key = ParseGroupInboxTransportPrivateKey(*opened);
  // The plain bytes are wiped after parsing but before the parse result is checked, which covers
  // the failure path too.
  OPENSSL_cleanse(opened->data(), opened->size());
  if (!key) return Fail(ErrTransportPrivateKeyUnreadable);
  return std::move(*key);
}

// ---- store ----

Result<GroupInboxTransportKeyStore> GroupInboxTransportKeyStore::Create(std::shared_ptr<pg::Pool> db,
                                                                        unsea::SigningIdentity inbox,
                                                                        GroupInboxTransportKeyStoreOptions options) {
  if (!db) return Fail(db::ErrDBNotInitialized);
  if (auto st = unsea::ValidateNodeID(inbox.NodeID(), inbox.ServerPub()); !st) {
    return Fail(WrapCoded(ErrTransportKeyStoreIdentity, st.error()));
  }
  GroupInboxTransportKeyStore store;
  // Has to come before the retention, whose default adds this skew to the 30 days.
  store.clockSkew_ = GroupClockSkew(options.clockSkew);
  store.acceptTTL_ = OrDefault(options.acceptTTL, kDefaultTransportKeyAcceptTTL);
  store.decryptRetention_ = OrDefault(options.decryptRetention, store.clockSkew_ + kTransportKeyDecryptRetentionBase);
  store.rotateBefore_ = OrDefault(options.rotateBefore, kDefaultTransportKeyRotateBefore);
  // A new key has exactly acceptTTL left. If the lead were as long, the current-key query would
  // pass over even a fresh key, and each call to Current would mint another.
  if (store.rotateBefore_ >= store.acceptTTL_) return Fail(ErrTransportKeyRotationWindow);
  store.db_ = std::move(db);
  store.inbox_ = std::move(inbox);
  // May be empty: creation still succeeds, and Current and Open then refuse.
  store.kek_ = std::move(options.kek);
  store.clock_ = options.clock ? std::move(options.clock) : base::DefaultClock();
  store.random_ = options.random ? std::move(options.random) : base::DefaultRandom();
  return store;
}

Result<GroupInboxTransportKey> GroupInboxTransportKeyStore::Current(const base::Context& ctx, mesh::MeshTime now) {
  // Create refuses a null pool, so this catches a store that has been moved from.
  if (!db_) return Fail(ErrTransportKeyStoreNotInitialized);
  // Fail closed before anything is read or written: a key this relay could
  // not open must not be published.
  if (!kek_) return Fail(ErrGroupTransportKEKMissing);
  // One instant serves the lookup, the new key's times and the deletion of expired rows.
  const int64_t nowMs = mesh::UnixMilli(GroupNowOr(now, *clock_));
  pg::Tx tx =
      QEL_TRY(db_->Begin(ctx, {pg::Isolation::Serializable, false}), "begin Group Inbox transport-key rotation");
  // One lock per Inbox, held until the transaction ends. It also covers the case where no row
  // exists yet, in which FOR UPDATE has nothing to lock.
  std::string lock(kInboxTransportKeyLockPrefix);
  lock.push_back('\x1f');
  lock.append(inbox_.NodeID());
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, lock), "lock Group Inbox transport-key rotation");
  std::optional<GroupInboxTransportKey> current = QEL_TRY(ReadCurrentGroupInboxTransportKeyTx(ctx, tx, nowMs));
  if (current) {
    QEL_CHECK(tx.Commit(ctx), "commit Group Inbox transport-key read");
    return std::move(*current);
  }
  GroupInboxTransportKey minted = QEL_TRY(RotateTx(ctx, tx, nowMs));
  // The key is handed out only after the commit, so a Home cannot get a key whose private half was
  // not stored.
  QEL_CHECK(tx.Commit(ctx), "commit Group Inbox transport-key rotation");
  return minted;
}

// Gives a key, or none when the caller should rotate: no row has enough time left, or the newest
// one cannot be opened. A malformed, foreign or invalid record is an error instead and stops the
// rotation.
Result<std::optional<GroupInboxTransportKey>> GroupInboxTransportKeyStore::ReadCurrentGroupInboxTransportKeyTx(
    const base::Context& ctx, pg::Tx& tx, int64_t nowMs) {
  pg::Rows rows = QEL_TRY(tx.Query(ctx, kReadCurrentSQL, {inbox_.NodeID(), nowMs + ToMillis(rotateBefore_), nowMs}),
                          "read current Group Inbox transport key");
  if (rows.Empty()) return std::optional<GroupInboxTransportKey>();
  const pg::Row row = rows[0];
  GroupInboxTransportKey record;
  QEL_CHECK(unsea::DecodeStrictJSON(row.Text(1), record), "decode current Group Inbox transport key");
  if (record.nodeId != inbox_.NodeID() || record.serverPub != inbox_.ServerPub()) {
    return Fail(ErrCurrentTransportKeyForeign);
  }
  QEL_CHECK(ValidateGroupInboxTransportKey(record, mesh::FromUnixMilli(nowMs), clockSkew_),
            "validate current Group Inbox transport key");
  // A key whose private half no longer opens (the key-encryption key was
  // changed) is passed over: the rotation below mints one that does, and
  // Homes move to it when they next fetch the current key.
  if (!OpenTransportPrivateKey(*kek_, inbox_.NodeID(), row.Text(0), BytesOf(row.Bytes(2)))) {
    return std::optional<GroupInboxTransportKey>();
  }
  return std::optional<GroupInboxTransportKey>(std::move(record));
}

Result<GroupInboxTransportKey> GroupInboxTransportKeyStore::RotateTx(const base::Context& ctx, pg::Tx& tx,
                                                                     int64_t nowMs) {
  // Read before the expired rows are deleted. An Inbox whose keys have all expired thus continues
  // its sequence: if the last one was 7, the next is 8 and not 1.
  pg::Rows seqRows =
      QEL_TRY(tx.Query(ctx, kReadHighestSeqSQL, {inbox_.NodeID()}), "read Group Inbox transport-key sequence");
  const int64_t highest = seqRows.Empty() ? 0 : seqRows[0].Int(0);
  if (highest >= unsea::kMaxSafeJSONInteger) return Fail(ErrTransportKeySequenceExhausted);
  std::string keyID = QEL_TRY(RandomGroupInboxTransportKeyID(), "generate Group Inbox transport key ID");
  const mesh::MeshTime issued = mesh::FromUnixMilli(nowMs);
  const mesh::MeshTime acceptUntil = issued + acceptTTL_;
  // With the defaults, a key issued at T is accepted until T + 24 hours and kept for decryption 30
  // days and 5 minutes beyond that. keyID is passed as a copy because the sealing below needs it
  // again.
  GroupInboxTransportKeyPair pair =
      QEL_TRY(NewGroupInboxTransportKey(inbox_, keyID, static_cast<uint64_t>(highest) + 1, issued, acceptUntil,
                                        acceptUntil + decryptRetention_, *random_),
              "create Group Inbox transport key");
  // Encodes the public record alone; the private half goes into its own column, sealed.
  std::string json = QEL_TRY(base::EncodeJSON(pair.record), "encode Group Inbox transport key");
  std::vector<uint8_t> sealed =
      QEL_TRY(SealTransportPrivateKey(*kek_, inbox_.NodeID(), keyID, pair.privateKey, *random_),
              "store Group Inbox transport key");
  const GroupInboxTransportKey& r = pair.record;
  // The columns repeat values of the signed record so that the queries can filter and sort on
  // them; they must be taken from the record to stay in step with it.
  QEL_CHECK(tx.Exec(ctx, kInsertSQL,
                    {r.keyId, r.nodeId, r.serverPub, r.seq, json,
                     pg::Param::Bytes(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size())),
                     r.issuedAt, r.acceptUntil, r.decryptUntil, nowMs}),
            "store Group Inbox transport key");
  // The row just inserted survives, as its decryptUntil lies after now. Expired rows go only here,
  // so they can outlast decryptUntil until the next rotation.
  QEL_CHECK(tx.Exec(ctx, kDeleteExpiredSQL, {inbox_.NodeID(), nowMs}), "delete expired Group Inbox transport keys");
  return std::move(pair.record);
}

Result<std::string> GroupInboxTransportKeyStore::RandomGroupInboxTransportKeyID() {
  return base::RandomToken(*random_, 16);
}

Result<GroupDeliveryBatch> GroupInboxTransportKeyStore::Open(const base::Context& ctx,
                                                             const SealedGroupDeliveryBatch& sealed,
                                                             mesh::MeshTime now) {
  if (!db_) return Fail(ErrTransportKeyStoreNotInitialized);
  // Reported as a read failure of the key: the deliver route answers it as
  // unavailable (503), never as a fault of the sender's batch.
  if (!kek_) return Fail(base::Error(ErrGroupTransportKEKMissing).Wrap("read Group Inbox transport key"));
  // The query ignores the key's windows: a batch may arrive after acceptUntil. The record, time
  // and skew are passed on with the batch below.
  pg::Rows rows = QEL_TRY(db_->Query(ctx, kReadStoredSQL, {sealed.transportKeyId, inbox_.NodeID()}),
                          "read Group Inbox transport key");
  if (rows.Empty()) return Fail(ErrInboxTransportKeyNotFound);
  const pg::Row row = rows[0];
  GroupInboxTransportKey record;
  QEL_CHECK(unsea::DecodeStrictJSON(row.Text(0), record), "decode stored Group Inbox transport key");
  // The JSON must agree with the columns it was found by, since its keyId is used next to rebuild
  // the associated data.
  if (record.nodeId != inbox_.NodeID() || record.serverPub != inbox_.ServerPub() ||
      record.keyId != sealed.transportKeyId) {
    return Fail(ErrStoredTransportKeyBinding);
  }
  base::X25519PrivateKey key =
      QEL_TRY(OpenTransportPrivateKey(*kek_, inbox_.NodeID(), record.keyId, BytesOf(row.Bytes(1))),
              "read Group Inbox transport key");
  return OpenSealedGroupDeliveryBatch(key.Bytes(), sealed, record, GroupNowOr(now, *clock_), clockSkew_,
                                      inbox_.NodeID(), "");
}

}  // namespace qel::groupv2
