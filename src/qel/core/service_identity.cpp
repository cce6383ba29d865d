/*
 * Keeps a signing key pair and an advertisement counter in one database row. EnsureServerIdentity
 * reads the row, or inserts a new pair and reads back whichever row won, and passes it to
 * LoadIdentity, which opens the key, checks the pair and seals a clear key if a secret is set.
 * Sealing and opening share one key derivation and byte layout, so they have to change together.
 * Allocation locks the same row, computes the next number with a pure function and writes it back
 * in one transaction, so the row must have been created first.
 */
#include "qel/core/service_identity.hpp"

#include "qel/db/migrate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <openssl/crypto.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/log.hpp"
#include "qel/config/env.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::core {

namespace pg = base::pg;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// ReadStoredIdentity reads these columns by position, so the order here and there must match.
constexpr std::string_view kSelectIdentitySQL =
    "SELECT server_pub, server_priv, mesh_catalog_mode, created_at, updated_at "
    "FROM qelserver_service_identity WHERE id = $1";
// A second insert of the same id does nothing instead of failing, which lets the loser of a
// start-up race carry on. $4 fills both times, so they start out equal.
constexpr std::string_view kInsertIdentitySQL =
    "INSERT INTO qelserver_service_identity (id, server_pub, server_priv, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $4) ON CONFLICT (id) DO NOTHING";
// Conditional on the clear value, so that two processes upgrading at once
// leave exactly one encrypted value (of the same key) behind.
constexpr std::string_view kEncryptKeyInPlaceSQL =
    "UPDATE qelserver_service_identity SET server_priv = $2 WHERE id = $1 AND server_priv = $3";
// FOR UPDATE keeps the row locked until the transaction ends, so no other allocation can read the
// old sequence in between.
constexpr std::string_view kLockSequenceSQL =
    "SELECT advertisement_seq FROM qelserver_service_identity WHERE id = $1 FOR UPDATE";
constexpr std::string_view kUpdateSequenceSQL =
    "UPDATE qelserver_service_identity SET advertisement_seq = $2, updated_at = $3 WHERE id = $1";
constexpr std::string_view kUpdateSequenceAndModeSQL =
    "UPDATE qelserver_service_identity SET advertisement_seq = $2, mesh_catalog_mode = $3, updated_at = $4 "
    "WHERE id = $1";

// Shorter than the versioned prefix on purpose: a value starting with "enc:v2:" still counts as
// encrypted and is refused as unsupported, rather than being taken for a clear key.
constexpr std::string_view kEncryptedAnyPrefix = "enc:";
// Salt and info feed the key derivation. Changing either gives another key, and values already
// stored would no longer open.
constexpr std::string_view kAtRestSalt = "qelserver service identity";
constexpr std::string_view kAtRestInfo = "qelserver service private key at rest v1";

std::atomic<bool> clearKeyWarned{false};

void WarnClearKeyOnce() {
  // exchange returns the previous value, so even with several threads just one of them sees false
  // and logs.
  if (clearKeyWarned.exchange(true)) return;
  base::LogLine(
      "warning: QELSERVER_SERVICE_KEY_SECRET is not set; the service private key is stored unencrypted in the "
      "database");
}

// Wipes a secret buffer when it goes out of scope.
template <class Buffer>
struct Wipe {
  // Held by reference, so a Wipe must be declared after its buffer: it is then destroyed first,
  // while the bytes still exist. OPENSSL_cleanse is used because a plain memset before destruction
  // may be optimised away.
  Buffer& buf;
  ~Wipe() { OPENSSL_cleanse(buf.data(), buf.size()); }
};

// HKDF in two steps, extract then expand, to the 32 bytes an AES-256 key needs. The intermediate
// digest is wiped here; wiping the returned key is up to the caller.
Result<std::vector<uint8_t>> DeriveAtRestKey(std::string_view secret) {
  base::Sha256Digest prk = base::HkdfSha256Extract(base::AsBytes(kAtRestSalt), base::AsBytes(secret));
  Wipe<base::Sha256Digest> wipe{prk};
  return base::HkdfSha256Expand(prk, base::AsBytes(kAtRestInfo), 32);
}

std::string LowerTrimmed(std::string_view s) {
  std::string out(config::TrimSpace(s));
  for (char& c : out) {
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct StoredIdentity {
  std::string pub;
  std::string priv;  // as stored: clear or encrypted
  std::string mode;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

Result<std::optional<StoredIdentity>> ReadStoredIdentity(const base::Context& ctx, pg::Pool& pool) {
  pg::Rows rows = QEL_TRY(pool.Query(ctx, kSelectIdentitySQL, {kServiceIdentityID}));
  // An empty optional means there is no row yet; a failed query comes back as an error instead.
  // EnsureServerIdentity relies on the difference to decide whether to create a pair.
  if (rows.Empty()) return std::optional<StoredIdentity>();
  pg::Row row = rows[0];
  return StoredIdentity{std::string(row.Text(0)), std::string(row.Text(1)), std::string(row.Text(2)), row.Int(3),
                        row.Int(4)};
}

// Turns a stored row into the identity: decrypts when needed, checks the
// pair, and encrypts a clear key in place when a secret is configured.
Result<ServerIdentity> LoadIdentity(const base::Context& ctx, pg::Pool& pool, const StoredIdentity& stored,
                                    const ServerIdentityOptions& opts, const base::RandomSource& rnd) {
  const bool encrypted = internal::IsEncryptedServicePrivateKey(stored.priv);
  ServerIdentity id{stored.pub, {}, stored.mode, stored.createdAt, stored.updatedAt};
  if (encrypted) {
    // Reported separately from a wrong secret, before any decryption is tried.
    if (opts.keySecret.empty()) return Fail(ErrServiceKeySecretMissing);
    id.priv = QEL_TRY(internal::OpenServicePrivateKey(opts.keySecret, kServiceIdentityID, stored.priv));
  } else {
    id.priv = stored.priv;
  }
  // Checked before the key is sealed below, so a pair that does not match is not written back in
  // encrypted form.
  if (auto st = unsea::ValidateSigningKeyPair(id.pub, id.priv); !st) {
    return Fail(Error::Wrapped("persisted QelServer identity is invalid: " + st.error().Text(), st.error()));
  }
  // An encrypted row needs neither the warning nor the upgrade.
  if (encrypted) return id;
  if (opts.keySecret.empty()) {
    WarnClearKeyOnce();
    return id;
  }
  std::string sealed = QEL_TRY(internal::SealServicePrivateKey(opts.keySecret, kServiceIdentityID, id.priv, rnd),
                               "encrypt persisted QelServer identity");
  // Matches on the clear value that was read. If another process has already replaced it, no row
  // changes and that is not an error: id.priv holds the same key either way.
  QEL_CHECK(pool.Exec(ctx, kEncryptKeyInPlaceSQL, {kServiceIdentityID, sealed, stored.priv}),
            "encrypt persisted QelServer identity");
  return id;
}

}  // namespace

namespace internal {

bool IsEncryptedServicePrivateKey(std::string_view stored) { return stored.starts_with(kEncryptedAnyPrefix); }

Result<std::string> SealServicePrivateKey(std::string_view secret, std::string_view id, std::string_view priv,
                                          const base::RandomSource& rnd) {
  std::vector<uint8_t> key = QEL_TRY(DeriveAtRestKey(secret));
  Wipe<std::vector<uint8_t>> wipe{key};
  // A fresh nonce for each call, as GCM must not reuse one under the same key. Sealing one key
  // twice therefore gives two different texts.
  std::vector<uint8_t> nonce = QEL_TRY(base::RandomBytes(rnd, base::kGcmNonceSize));
  // Binding the row id means that a value copied to a row with another id will not open.
  std::vector<uint8_t> sealed = QEL_TRY(base::AesGcmSeal(key, nonce, base::AsBytes(priv), base::AsBytes(id)));
  // The nonce goes in front, because OpenServicePrivateKey splits the decoded bytes at
  // kGcmNonceSize.
  nonce.insert(nonce.end(), sealed.begin(), sealed.end());
  return std::string(kEncryptedKeyPrefix) + base::Base64URLEncode(nonce);
}

Result<std::string> OpenServicePrivateKey(std::string_view secret, std::string_view id, std::string_view stored) {
  if (!stored.starts_with(kEncryptedKeyPrefix)) return Fail(ErrServiceKeyFormatUnsupported);
  auto raw = base::Base64URLDecode(stored.substr(kEncryptedKeyPrefix.size()));
  // "<=" asks for at least one byte of ciphertext besides nonce and tag, and keeps the split below
  // within range.
  if (!raw || raw->size() <= base::kGcmNonceSize + base::kGcmTagSize) return Fail(ErrServiceKeyMalformed);
  std::vector<uint8_t> key = QEL_TRY(DeriveAtRestKey(secret));
  Wipe<std::vector<uint8_t>> wipe{key};
  std::span<const uint8_t> all(*raw);
  auto opened =
      base::AesGcmOpen(key, all.first(base::kGcmNonceSize), all.subspan(base::kGcmNonceSize), base::AsBytes(id));
  // GCM does not tell why it failed: a wrong secret, another id and altered bytes all end in this
  // one error.
  if (!opened) return Fail(ErrServiceKeySecretMismatch);
  // The returned string is built before the locals are destroyed, so the wipe clears the buffer
  // but not the copy handed out.
  Wipe<std::vector<uint8_t>> wipeClear{*opened};
  return std::string(opened->begin(), opened->end());
}

void ResetClearKeyWarning() { clearKeyWarned.store(false); }

}  // namespace internal

Result<ServerIdentity> EnsureServerIdentity(const std::shared_ptr<pg::Pool>& pool, const ServerIdentityOptions& opts) {
  if (!pool) return Fail(qel::db::ErrDBNotInitialized);
  // The caller can neither cancel nor limit this work; the context has no deadline.
  const base::Context ctx = base::Context::Background();
  const auto clock = opts.clock ? opts.clock : base::DefaultClock();
  const auto rnd = opts.random ? opts.random : base::DefaultRandom();

  auto stored = QEL_TRY(ReadStoredIdentity(ctx, *pool));
  if (stored) return LoadIdentity(ctx, *pool, *stored, opts, *rnd);

  // Only the signing pair of the two is used.
  unsea::RandomPair pair = QEL_TRY(unsea::GenerateRandomPair(*rnd));
  std::string storedPriv = pair.priv;
  if (!opts.keySecret.empty()) {
    storedPriv = QEL_TRY(internal::SealServicePrivateKey(opts.keySecret, kServiceIdentityID, pair.priv, *rnd),
                         "encrypt new QelServer identity");
  }
  const int64_t now = clock->NowMillis();
  // The result does not show whether our row was inserted; the read that follows settles it. If
  // another process was first, the local pair is dropped.
  QEL_CHECK(pool->Exec(ctx, kInsertIdentitySQL, {kServiceIdentityID, pair.pub, storedPriv, now}));

  // Whatever was inserted first, by us or by a process starting at the same
  // time, is the identity.
  stored = QEL_TRY(ReadStoredIdentity(ctx, *pool));
  if (!stored) return Fail(pg::ErrNoRows);
  // A new row takes the same path as an old one. So the value just sealed is opened and checked,
  // and a clear row inserted first by a process without a secret is encrypted here.
  return LoadIdentity(ctx, *pool, *stored, opts, *rnd);
}

Result<std::string> EffectiveMeshCatalogMode(std::string_view configured, bool discoveryEnabled,
                                             std::string_view persisted) {
  // The result comes from the configuration alone. The persisted mode is just checked: blank
  // passes, and so does " Adaptive ", while other text is refused.
  std::string mode = QEL_TRY(config::NormalizeCatalogMode(configured, discoveryEnabled));
  std::string p = LowerTrimmed(persisted);
  if (!p.empty() && p != "adaptive") return Fail(Error("persisted mesh catalog mode is invalid"));
  return mode;
}

Result<uint64_t> NextMeshAdvertisementSeq(int64_t persisted, uint64_t requested, int64_t nowMillis) {
  constexpr int64_t kMax = kMaxSafeAdvertisementInteger;
  if (persisted < 0 || persisted > kMax) {
    return base::Failf("persisted advertisement sequence {} is invalid", persisted);
  }
  // Compared as unsigned before the cast below, where a huge request could turn negative.
  if (requested > static_cast<uint64_t>(kMax)) {
    return Fail(Error("requested advertisement sequence exceeds JSON safe integer range"));
  }
  if (nowMillis < 0 || nowMillis > kMax) {
    return Fail(Error("advertisement timestamp exceeds JSON safe integer range"));
  }
  // All three are within 2^53, so the sum cannot overflow.
  int64_t candidate = std::max({persisted + 1, static_cast<int64_t>(requested), nowMillis});
  // Of the three, persisted + 1 alone can exceed the limit: a stored 9007199254740991 gives
  // 9007199254740992 and is refused.
  if (candidate > kMax) return Fail(Error("advertisement sequence exhausted JSON safe integer range"));
  return static_cast<uint64_t>(candidate);
}

Result<uint64_t> AllocateMeshAdvertisementState(const base::Context& ctx, const std::shared_ptr<pg::Pool>& pool,
                                                uint64_t requested, std::string_view mode, int64_t timeMillis,
                                                const base::Clock& clock) {
  if (!pool) return Fail(qel::db::ErrDBNotInitialized);
  // Tested again in NextMeshAdvertisementSeq; doing it here refuses a bad request without opening
  // a transaction.
  if (requested > static_cast<uint64_t>(kMaxSafeAdvertisementInteger)) {
    return Fail(Error("requested advertisement sequence exceeds JSON safe integer range"));
  }
  // Taken before the lock, so it may be stale after a long wait. The sequence still grows, because
  // persisted + 1 is one of the candidates.
  const int64_t now = timeMillis == 0 ? clock.NowMillis() : timeMillis;

  // The row lock serialises allocations of every process on this database;
  // the transaction rolls back on any early return.
  pg::Tx tx = QEL_TRY(pool->Begin(ctx));
  pg::Rows holder;
  pg::Row row = QEL_TRY(tx.QueryRow(ctx, kLockSequenceSQL, {kServiceIdentityID}, holder));
  const int64_t stored = row.Int(0);
  const uint64_t seq = QEL_TRY(NextMeshAdvertisementSeq(stored, requested, now));
  // A separate statement leaves the mode column untouched, where the other one would overwrite it
  // with an empty string.
  if (mode.empty()) {
    QEL_CHECK(tx.Exec(ctx, kUpdateSequenceSQL, {kServiceIdentityID, seq, now}));
  } else {
    QEL_CHECK(tx.Exec(ctx, kUpdateSequenceAndModeSQL, {kServiceIdentityID, seq, mode, now}));
  }
  // The number is handed out after a successful commit; if the commit reports an error, the caller
  // gets that instead.
  QEL_CHECK(tx.Commit(ctx));
  return seq;
}

Result<uint64_t> AllocateMeshAdvertisementSeq(const std::shared_ptr<pg::Pool>& pool, uint64_t requested,
                                              int64_t timeMillis, const base::Clock& clock) {
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  return AllocateMeshAdvertisementState(ctx, pool, requested, "", timeMillis, clock);
}

Result<uint64_t> AllocateMeshAdvertisementSeqForCatalogMode(const base::Context& ctx,
                                                            const std::shared_ptr<pg::Pool>& pool, uint64_t requested,
                                                            std::string_view mode, int64_t timeMillis,
                                                            const base::Clock& clock) {
  // Normalised as if discovery were enabled. Spellings that normalise to "adaptive" are accepted,
  // and the literal is what gets stored, not the caller's text.
  auto normalized = config::NormalizeCatalogMode(mode, true);
  if (!normalized || *normalized != "adaptive") {
    return Fail(Error("persisted catalog mode transition must target adaptive"));
  }
  return AllocateMeshAdvertisementState(ctx, pool, requested, "adaptive", timeMillis, clock);
}

}  // namespace qel::core
