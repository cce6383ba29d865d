/*
 * Decides how long to leave a failing peer alone. RecordFailure stores an attempt count and a next
 * attempt time per peer key, Allow and Waiting compare that time with now, and RecordSuccess
 * removes the entry. Entries are tied to the advertisement's sequence number, so a newer
 * advertisement starts afresh. The delay comes from the peer's own request if the error carries
 * one, otherwise from doubling. One mutex guards the map.
 */
#include "qel/mesh/transport/peer_backoff.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::transport {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kBaseDelay = 1s;
constexpr std::chrono::nanoseconds kMaxDelay = 30s;
// Limits a wait the peer asked for, which may be far longer than the 30 second cap on the doubling
// delay.
constexpr std::chrono::nanoseconds kMaxPeerRequestedDelay = 24h;

// A default-built time means "use the system clock", which lets callers omit it and tests pass a
// fixed one.
MeshTime EffectiveNow(MeshTime now) { return now == MeshTime{} ? std::chrono::system_clock::now() : now; }

}  // namespace

MeshPeerAllowance MeshPeerBackoffTracker::Allow(std::string_view key, uint64_t seq, MeshTime now) {
  if (key.empty()) return {};
  now = EffectiveNow(now);
  std::lock_guard lock(mu_);
  auto it = peers_.find(std::string(key));
  if (it == peers_.end()) return {};
  // The peer has published a newer advertisement: its old failures no longer
  // count.
  if (it->second.seq < seq) {
    peers_.erase(it);
    return {};
  }
  // An entry due at 10 s refuses at 7 s with 3 s left, and no longer refuses at exactly 10 s. It
  // stays in the map once the wait is over, so another failure continues the count.
  if (now < it->second.nextAttemptAt) {
    return MeshPeerAllowance{false,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(it->second.nextAttemptAt - now)};
  }
  return {};
}

void MeshPeerBackoffTracker::RecordFailure(std::string_view key, uint64_t seq, const std::optional<base::Error>& err,
                                           MeshTime now) {
  if (key.empty() || ShouldIgnoreMeshPeerFailure(err)) return;
  now = EffectiveNow(now);
  std::lock_guard lock(mu_);
  std::string k(key);
  auto it = peers_.find(k);
  // Copied before the eviction below, which happens only for a peer not yet in the map; a known
  // peer is updated without displacing another.
  Entry entry = it == peers_.end() ? Entry{} : it->second;
  if (it == peers_.end() && peers_.size() >= kMaxMeshPeerBackoffEntries) {
    // A full map never refuses a new peer: one arbitrary entry gives way.
    peers_.erase(peers_.begin());
  }
  // A different sequence number restarts the count, so the next delay is computed for a first
  // attempt.
  if (entry.seq != seq) entry = Entry{seq, 0, MeshTime{}};
  entry.attempts += 1;
  entry.nextAttemptAt = now + std::chrono::duration_cast<MeshTime::duration>(MeshPeerFailureDelay(err, entry.attempts));
  peers_[k] = entry;
}

// A success under an older advertisement does not clear failures recorded under a newer one.
// Returns true only if an entry was removed.
bool MeshPeerBackoffTracker::RecordSuccess(std::string_view key, uint64_t seq) {
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = peers_.find(std::string(key));
  if (it == peers_.end() || it->second.seq > seq) return false;
  peers_.erase(it);
  return true;
}

int64_t MeshPeerBackoffTracker::FailureCount(std::string_view key, uint64_t seq) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(std::string(key));
  // Failures from an older advertisement count as 0, in line with Allow, but the entry is left in
  // place here.
  if (it == peers_.end() || it->second.seq < seq) return 0;
  return it->second.attempts;
}

std::vector<std::pair<std::string, std::chrono::nanoseconds>> MeshPeerBackoffTracker::Waiting(MeshTime now) const {
  now = EffectiveNow(now);
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, entry] : peers_) {
    if (now < entry.nextAttemptAt) {
      out.emplace_back(key, std::chrono::duration_cast<std::chrono::nanoseconds>(entry.nextAttemptAt - now));
    }
  }
  return out;
}

// Includes peers whose wait has ended, since time alone does not remove entries.
size_t MeshPeerBackoffTracker::Size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

// A wait the peer asked for takes precedence over the attempt count and is held between 1 second
// and 24 hours: 200 ms becomes 1 s, 48 h becomes 24 h.
std::chrono::nanoseconds MeshPeerFailureDelay(const std::optional<base::Error>& err, int64_t attempts) {
  std::chrono::nanoseconds asked = MeshPeerRetryAfter(err);
  if (asked > std::chrono::nanoseconds::zero()) {
    if (asked < kBaseDelay) return kBaseDelay;
    if (asked > kMaxPeerRequestedDelay) return kMaxPeerRequestedDelay;
    return asked;
  }
  if (attempts < 1) attempts = 1;
  std::chrono::nanoseconds delay = kBaseDelay;
  // Gives 1, 2, 4, 8 and 16 seconds; the sixth attempt reaches 32 and is cut to 30. Stopping at
  // the cap also keeps a huge attempt count from overflowing the delay.
  for (int64_t i = 1; i < attempts && delay < kMaxDelay; ++i) delay *= 2;
  return delay > kMaxDelay ? kMaxDelay : delay;
}

// Zero means the error names no wait; zero or negative values inside the error are treated the
// same way.
std::chrono::nanoseconds MeshPeerRetryAfter(const std::optional<base::Error>& err) {
  if (!err) return {};
  if (const auto* fe = err->As<ForwardError>(); fe && fe->retryAfter > std::chrono::nanoseconds::zero()) {
    return fe->retryAfter;
  }
  if (const auto* pe = err->As<PeerClientRetryAfter>(); pe && pe->retryAfter > std::chrono::nanoseconds::zero()) {
    return pe->retryAfter;
  }
  return {};
}

// These outcomes say nothing about the peer's health, so RecordFailure leaves its entry untouched.
bool ShouldIgnoreMeshPeerFailure(const std::optional<base::Error>& err) {
  if (!err) return true;
  return err->Is(base::ErrCanceled) || err->Is(ErrCatalogSnapshotChanged) || err->Is(ErrCatalogGossipDigestChanged);
}

std::chrono::nanoseconds MeshControlStartupDelay(std::chrono::nanoseconds max, const base::RandomSource& random) {
  if (max <= std::chrono::nanoseconds::zero()) return {};
  const uint64_t bound = static_cast<uint64_t>(max.count());
  // Uniform over [0, bound] without modulo bias: draws above the largest
  // multiple of the range are thrown back.
  const uint64_t range = bound + 1;  // bound < 2^63, so no overflow
  // On a small scale, with a maximum of 255 and a range of 10, the limit is 250: draws 250 to 255
  // are repeated, and each remainder comes from exactly 25 values.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % range);
  while (true) {
    std::array<uint8_t, 8> bytes{};
    // If the random source fails, the midpoint is used, so startup is still delayed and the loop
    // ends.
    if (!random.Fill(bytes)) return max / 2;
    uint64_t v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    if (v >= limit) continue;
    return std::chrono::nanoseconds(static_cast<int64_t>(v % range));
  }
}

}  // namespace qel::mesh::transport
