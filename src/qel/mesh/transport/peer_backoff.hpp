#pragma once

// Per-peer failure backoff shared by every loop that calls other relays
// (catalog sync, gossip, DHT, delivery). Per peer it counts the failures
// since the last success at the peer's current advertisement sequence and
// holds the earliest time of the next call: 1 s doubling up to 30 s, or the
// delay the peer itself asked for (bounded to 1 s .. 24 h). A success that any
// user reports clears the peer for all of them; a newer advertisement
// sequence forgets old failures.
//
// In memory only, at most 4096 peers; every operation takes the one mutex
// for a single map access and never calls out under it. The mesh-off case
// has no tracker at all: callers holding none allow every call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::mesh::transport {

inline constexpr size_t kMaxMeshPeerBackoffEntries = 4096;

// The retry delay a classified peer-client failure other than ForwardError
// carries (the gossip peer client's, the DHT peer client's), attached to its
// error value with WithDetail so that the tracker can read it without
// knowing the client.
struct PeerClientRetryAfter {
  std::chrono::nanoseconds retryAfter{0};
};

struct MeshPeerAllowance {
  bool allowed = true;
  std::chrono::nanoseconds wait{0};
};

class MeshPeerBackoffTracker {
 public:
  MeshPeerBackoffTracker() = default;
  MeshPeerBackoffTracker(const MeshPeerBackoffTracker&) = delete;
  MeshPeerBackoffTracker& operator=(const MeshPeerBackoffTracker&) = delete;

  // A zero `now` stands for the system clock's current time.
  MeshPeerAllowance Allow(std::string_view key, uint64_t seq, MeshTime now = {});
  void RecordFailure(std::string_view key, uint64_t seq, const std::optional<base::Error>& err, MeshTime now = {});
  // True when an entry was removed: a peer that was backing off answered.
  bool RecordSuccess(std::string_view key, uint64_t seq);
  int64_t FailureCount(std::string_view key, uint64_t seq) const;
  // Every peer that must wait at `now`, with the time left, so that a loop
  // can leave them out before it picks work rather than after.
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> Waiting(MeshTime now = {}) const;

  size_t Size() const;

 private:
  struct Entry {
    uint64_t seq = 0;
    int64_t attempts = 0;
    MeshTime nextAttemptAt{};
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> peers_;
};

// The delay after `attempts` failures: the peer's own retry delay bounded to
// 1 s .. 24 h, else 1 s doubling per failure up to 30 s.
std::chrono::nanoseconds MeshPeerFailureDelay(const std::optional<base::Error>& err, int64_t attempts);

// The retry delay a peer's answer carried, found in the error chain: the
// first ForwardError's when positive, else the first PeerClientRetryAfter's.
std::chrono::nanoseconds MeshPeerRetryAfter(const std::optional<base::Error>& err);

// No error, a cancellation of the caller's context, or an error that is or
// wraps the catalog's "catalog snapshot changed" or "catalog gossip digest
// changed" (by identity): the data moved under the exchange. An expired
// deadline is the peer's: it did not answer in time.
bool ShouldIgnoreMeshPeerFailure(const std::optional<base::Error>& err);

// Uniform in [0, max] from the cryptographic source; max / 2 when the
// source fails; zero for max <= 0.
std::chrono::nanoseconds MeshControlStartupDelay(std::chrono::nanoseconds max,
                                                 const base::RandomSource& random = *base::DefaultRandom());

}  // namespace qel::mesh::transport
