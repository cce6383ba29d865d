/*
 * Counts distinct client addresses and keeps the time each was last seen, storing a keyed hash in
 * place of the address. RecordRequest hashes on the caller's thread, moves the entry to the front
 * of a recency list and queues it when a write is due; a single writer thread takes entries off
 * the queue and calls the store without holding the lock. mu_ guards the list, the map, the queue
 * and the flags, and pending marks an entry whose write is not finished. A failed write drops its
 * entry, so a later request can try again.
 */
#include "qel/core/client_ip_stats.hpp"

#include <iterator>
#include <vector>

#include <openssl/crypto.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/config/env.hpp"

namespace qel::core {

namespace pg = base::pg;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kCountSQL = "SELECT COUNT(1) FROM qelserver_client_ips";
// The affected row count tells a new hash (1) from a stored one (0) in one statement, so two
// processes inserting the same hash cannot both count it as new.
constexpr std::string_view kInsertSQL =
    "INSERT INTO qelserver_client_ips (ip_hash, first_seen_at, last_seen_at) VALUES ($1, $2, $2) "
    "ON CONFLICT (ip_hash) DO NOTHING";
// GREATEST keeps the time from moving backwards when an older observation is written late.
constexpr std::string_view kTouchSQL =
    "UPDATE qelserver_client_ips SET last_seen_at = GREATEST(last_seen_at, $2) WHERE ip_hash = $1";

// Both strings feed the key derivation. Changing either one changes the hash of every address, and
// the rows already stored would no longer match.
constexpr std::string_view kHashKeySalt = "qelserver client ip statistics";
constexpr std::string_view kHashKeyInfo = "qelserver client ip hash key v1";

}  // namespace

Result<ClientIPHashKey> DeriveClientIPHashKey(std::string_view servicePriv) {
  auto scalar = base::Base64URLDecode(config::TrimSpace(servicePriv));
  // The decoder's error names only a position, but say nothing of the key.
  if (!scalar || scalar->size() != 32) {
    if (scalar) OPENSSL_cleanse(scalar->data(), scalar->size());
    return Fail(Error("derive client IP hash key: invalid service private key"));
  }
  base::Sha256Digest prk = base::HkdfSha256Extract(base::AsBytes(kHashKeySalt), *scalar);
  OPENSSL_cleanse(scalar->data(), scalar->size());
  auto okm = base::HkdfSha256Expand(prk, base::AsBytes(kHashKeyInfo), 32);
  // Wiped before okm is checked, so that the error return is covered too.
  OPENSSL_cleanse(prk.data(), prk.size());
  if (!okm) return Fail(okm.error().Wrap("derive client IP hash key"));
  ClientIPHashKey key{};
  std::copy(okm->begin(), okm->end(), key.begin());
  OPENSSL_cleanse(okm->data(), okm->size());
  return key;
}

// The hash is keyed because there are only 2^32 IPv4 addresses, few enough to hash them all and
// look up a plain digest.
std::string HashClientIP(const ClientIPHashKey& key, std::string_view address) {
  base::Sha256Digest mac = base::HmacSha256(key, base::AsBytes(config::TrimSpace(address)));
  return base::HexEncode(mac);
}

// The closing slash matters: "/api/x" is tracked, while "/api" and "/apix" are not.
bool ShouldTrackUserIPRequest(std::string_view path) { return config::TrimSpace(path).starts_with("/api/"); }

// ---- PostgresIPUserStore ----

Result<int64_t> PostgresIPUserStore::CountUnique(const base::Context& ctx) {
  if (!pool_) return Fail(Error("db not initialized"));
  pg::Rows holder;
  pg::Row row = QEL_TRY(pool_->QueryRow(ctx, kCountSQL, {}, holder));
  return row.Int(0);
}

Result<bool> PostgresIPUserStore::InsertUnique(const base::Context& ctx, std::string_view hash, int64_t seenAt) {
  if (!pool_) return Fail(Error("db not initialized"));
  int64_t affected = QEL_TRY(pool_->Exec(ctx, kInsertSQL, {hash, seenAt}));
  // No row affected means the hash was already stored, which is not an error.
  return affected > 0;
}

Status PostgresIPUserStore::Touch(const base::Context& ctx, std::string_view hash, int64_t seenAt) {
  if (!pool_) return Fail(Error("db not initialized"));
  QEL_CHECK(pool_->Exec(ctx, kTouchSQL, {hash, seenAt}));
  return base::Ok();
}

// ---- PersistentIPUserTracker ----

PersistentIPUserTracker::PersistentIPUserTracker(std::shared_ptr<IPUserStore> store, const ClientIPHashKey& key,
                                                 int64_t count, std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)),
      key_(key),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      count_(count),
      writer_("ip statistics writer", [this](const base::Context& ctx) { RunWriter(ctx); }) {
  // Started in the body, once every member is built, because the thread uses the store, the lock
  // and the queue right away.
  writer_.Start();
}

PersistentIPUserTracker::~PersistentIPUserTracker() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // writer_, the last member, is destroyed first: it cancels and joins.
  OPENSSL_cleanse(key_.data(), key_.size());
}

void PersistentIPUserTracker::RecordRequest(std::string_view path, std::string_view clientIP) {
  if (!ShouldTrackUserIPRequest(path)) return;
  std::string_view address = config::TrimSpace(clientIP);
  if (address.empty()) return;
  // Hashed before the lock is taken, so requests do not wait for each other's HMAC.
  std::string hash = HashClientIP(key_, address);
  const int64_t now = clock_->NowMillis();

  std::lock_guard lock(mu_);
  if (closed_) return;
  // A full queue drops the observation rather than make the request wait;
  // the entry is left as it was (never pending without being queued).
  const bool queueFull = queue_.size() >= kQueueSlots;
  if (auto it = entries_.find(hash); it != entries_.end()) {
    // splice moves the node without invalidating the iterator held in entries_. It runs even when
    // nothing gets written, so eviction follows the last request and not the last write.
    recent_.splice(recent_.begin(), recent_, it->second);
    Observation& obs = **it->second;
    // seenAt moves only when a write is queued. With a write queued at T, requests before T +
    // kWriteIntervalMillis add nothing and do not push the next write back, so steady traffic
    // still refreshes the row.
    if (obs.pending || now - obs.seenAt < kWriteIntervalMillis || queueFull) return;
    obs.seenAt = now;
    obs.pending = true;
    queue_.push_back(*it->second);
    queued_.notify_one();
    return;
  }
  if (queueFull) return;
  // Eviction fails only when every entry is pending; the new address is then not recorded this
  // time.
  if (entries_.size() >= kMaxEntries && !EvictOneLocked()) return;
  // The hash is copied here because it is moved into the map below.
  auto obs = std::make_shared<Observation>(Observation{hash, now, true, false});
  recent_.push_front(obs);
  entries_.emplace(std::move(hash), recent_.begin());
  queue_.push_back(std::move(obs));
  queued_.notify_one();
}

// The caller holds mu_. Walks from the least recently used end and skips pending entries, whose
// writes are still to finish.
bool PersistentIPUserTracker::EvictOneLocked() {
  for (auto rit = recent_.rbegin(); rit != recent_.rend(); ++rit) {
    if ((*rit)->pending) continue;
    // The map goes first, since its key is read from the list node that the next line destroys. A
    // reverse iterator's base() is one past its element, hence std::next.
    entries_.erase((*rit)->hash);
    recent_.erase(std::next(rit).base());
    return true;
  }
  return false;
}

Status PersistentIPUserTracker::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Not under mu_: the writer's cancel callback takes it.
  return writer_.Close(ctx);
}

void PersistentIPUserTracker::RunWriter(const base::Context& ctx) {
  base::CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    // Set under mu_, so the writer cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
    queued_.notify_all();
  });
  for (;;) {
    ObservationPtr obs;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // What is still queued is not written.
      if (stopping_) return;
      obs = std::move(queue_.front());
      queue_.pop_front();
    }
    // mu_ is free again here, so a slow store does not hold up requests.
    Write(ctx, obs);
  }
}

void PersistentIPUserTracker::Write(const base::Context& ctx, const ObservationPtr& obs) {
  std::string hash;
  int64_t seenAt = 0;
  bool known = false;
  {
    // Copied under the lock for use without it. Until pending is cleared below, RecordRequest
    // leaves seenAt alone and EvictOneLocked keeps the entry.
    std::lock_guard lock(mu_);
    hash = obs->hash;
    seenAt = obs->seenAt;
    known = obs->known;
  }

  bool ok = false;
  try {
    const base::Context wctx = ctx.WithTimeout(kWriteTimeout);
    if (known) {
      ok = store_->Touch(wctx, hash, seenAt).has_value();
    } else if (auto inserted = store_->InsertUnique(wctx, hash, seenAt); inserted) {
      if (*inserted) {
        // Only a new row raises the count, which started from the number of rows already stored.
        count_.fetch_add(1);
        ok = true;
      } else {
        // Written by an earlier run or another process.
        ok = store_->Touch(wctx, hash, seenAt).has_value();
      }
    }
  } catch (...) {
    // An exception counts as a failed write. It must not leave this function, or pending would
    // stay set and the entry could be neither written nor evicted again.
    ok = false;
  }

  std::lock_guard lock(mu_);
  obs->pending = false;
  if (ok) {
    obs->known = true;
    return;
  }
  // Forgotten: its next request starts again as new.
  if (auto it = entries_.find(hash); it != entries_.end() && *it->second == obs) {
    // The list node goes first because its position is held in the map entry.
    recent_.erase(it->second);
    entries_.erase(it);
  }
}

Result<std::unique_ptr<PersistentIPUserTracker>> NewPersistentIPUserTracker(const std::shared_ptr<pg::Pool>& pool,
                                                                            const ClientIPHashKey& key) {
  if (!pool) return Fail(Error("db not initialized"));
  return NewPersistentIPUserTrackerWithStore(std::make_shared<PostgresIPUserStore>(pool), key);
}

Result<std::unique_ptr<PersistentIPUserTracker>> NewPersistentIPUserTrackerWithStore(
    std::shared_ptr<IPUserStore> store, const ClientIPHashKey& key, std::shared_ptr<const base::Clock> clock) {
  if (!store) return Fail(Error("ip user store required"));
  // Read before the tracker exists, so a store that cannot be read fails the creation instead of
  // starting the count at zero.
  int64_t count = QEL_TRY(store->CountUnique(base::Context::Background()));
  return std::make_unique<PersistentIPUserTracker>(std::move(store), key, count, std::move(clock));
}

}  // namespace qel::core
