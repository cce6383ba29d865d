#pragma once

// What the outbox workers of one relay know about each target relay between
// attempts, so that no target takes more than its share of the delivery
// slots and none is sent more than it accepts:
//  - attempts in flight: one for a relay that has not answered lately, a few
//    for one that has, so a relay that never answers holds one slot at most;
//  - back-off: a relay that gave no answer waits 1 s doubling up to 30 s (or
//    what it asked for with Retry-After) before its rows are claimed again;
//  - a token bucket at the budget a receiving relay grants one peer (20 a
//    second, burst 100); a 429 empties it and holds the relay for the time
//    it asked.
// Workers ask for the blocked relays before a claim and leave them out of
// it, so a relay that cannot be served costs no attempt and no slot. The
// receiver's budgets and retry rules are unchanged: this only spends them.
//
// In memory only; one mutex guards the map, never held while calling out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::outbox {

// Zero fields take their defaults.
struct OutboxTargetPacerOptions {
  std::shared_ptr<const base::Clock> clock;  // monotonic time only; null: the process clock
  double rate = 0;                           // tokens a second: 20
  double burst = 0;                          // 100
  int maxInFlight = 0;                       // per answering relay: 2
  // The relay's shared back-off, consulted and never written (its entries
  // are keyed by advertisement sequence, which the outbox does not know).
  std::shared_ptr<transport::MeshPeerBackoffTracker> peerBackoff;
};

class OutboxTargetPacer {
 public:
  using Steady = std::chrono::steady_clock;

  explicit OutboxTargetPacer(OutboxTargetPacerOptions options = {});
  OutboxTargetPacer(const OutboxTargetPacer&) = delete;
  OutboxTargetPacer& operator=(const OutboxTargetPacer&) = delete;

  // Relays that cannot take one more attempt now, sorted.
  std::vector<std::string> Blocked();
  // How long until the earliest blocked relay may be tried again (the wait
  // for a token or the end of a back-off); none when no relay waits on time.
  std::optional<Steady::duration> NextRelease();

  // Relays whose last attempt failed (a refusal for load aside) and those
  // the relay's shared back-off holds: what waits for them waits on them,
  // not on this relay's pace. Sorted.
  std::vector<std::string> Failing();

  // An attempt at the relay starts: takes a slot and a token.
  void Begin(const std::string& target);
  // It ended: no failure is a delivery. A failure with the relay's answer
  // keeps it answering (a 429 empties its bucket, a Retry-After holds it);
  // one without an answer backs it off; a permanent or cancelled one is the
  // row's, not the relay's.
  void End(const std::string& target, const std::optional<base::Error>& failure);
  // Another call reached the relay: its back-off ends.
  void Reachable(const std::string& target);

  // Held by a worker from reading Blocked to Begin of what it claimed, so
  // that two workers sharing the pacer never both claim a relay's last slot.
  std::mutex& claimTurn() { return claimTurn_; }

  int maxInFlight() const { return maxInFlight_; }
  double rate() const { return rate_; }
  double burst() const { return burst_; }

 private:
  struct Target {
    int inFlight = 0;
    double tokens = 0;
    Steady::time_point refilledAt{};
    Steady::time_point notBefore{};
    int64_t failures = 0;
    bool answered = false;
    bool failing = false;  // the last attempt that ended failed, for the relay's sake
  };
  Steady::time_point Now() const;
  Target& entry(const std::string& key, Steady::time_point at);
  void Refill(Target& t, Steady::time_point at) const;
  // Locked: the time from which the relay may be tried for its back-off and
  // tokens; at or before `at` when it may be now.
  Steady::time_point ReadyAt(const Target& t, Steady::time_point at) const;
  // Held-back relays with the time left (zero: until an attempt ends); a
  // relay may appear twice.
  std::vector<std::pair<std::string, Steady::duration>> Waiting();
  void Prune(Steady::time_point at);

  std::shared_ptr<const base::Clock> clock_;
  double rate_ = 0;
  double burst_ = 0;
  int maxInFlight_ = 0;
  std::shared_ptr<transport::MeshPeerBackoffTracker> peerBackoff_;
  std::mutex mu_;
  std::unordered_map<std::string, Target> targets_;
  std::mutex claimTurn_;
};

}  // namespace qel::mesh::outbox
