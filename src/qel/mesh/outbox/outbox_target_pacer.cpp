/*
 * Keeps a token bucket, a count of running attempts and a hold-off time for each target relay, and
 * works out from them which relays the next claim must leave out. Blocked and NextRelease both
 * read Waiting, which joins these entries with the shared back-off. Begin charges an attempt, and
 * End gives the slot back and reads the outcome, so the two belong in pairs under the same name.
 * Times are read before mu_ is taken, so a thread may arrive with an older time than the entry
 * already holds.
 */
#include "qel/mesh/outbox/outbox_target_pacer.hpp"

#include <algorithm>

#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::outbox {

namespace {

constexpr double kDefaultRate = 20;
constexpr double kDefaultBurst = 100;
constexpr int kDefaultMaxInFlight = 2;
constexpr size_t kMaxTargets = 4096;
constexpr int kTooManyRequests = 429;

// A relay may be named by the shared back-off and by its own entry.
std::vector<std::string> SortedUnique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

// A burst under 1 could never hold the whole token ReadyAt asks for, and a rate of 0 would make it
// divide by zero, so both fall back to their defaults.
OutboxTargetPacer::OutboxTargetPacer(OutboxTargetPacerOptions o)
    : clock_(o.clock ? o.clock : base::DefaultClock()),
      rate_(o.rate > 0 ? o.rate : kDefaultRate),
      burst_(o.burst >= 1 ? o.burst : kDefaultBurst),
      maxInFlight_(o.maxInFlight > 0 ? o.maxInFlight : kDefaultMaxInFlight),
      peerBackoff_(std::move(o.peerBackoff)) {}

OutboxTargetPacer::Steady::time_point OutboxTargetPacer::Now() const { return clock_->Monotonic(); }

// The balance may start below zero, and the debt is then paid first: at 20 a second, -1 climbs to
// 1 in 100 ms.
void OutboxTargetPacer::Refill(Target& t, Steady::time_point at) const {
  if (at <= t.refilledAt) return;  // a clock that went back adds nothing
  const double elapsed = std::chrono::duration<double>(at - t.refilledAt).count();
  t.tokens = std::min(burst_, t.tokens + elapsed * rate_);
  t.refilledAt = at;
}

// Call with mu_ held and use the reference only under that lock, since a later Prune may erase the
// entry.
OutboxTargetPacer::Target& OutboxTargetPacer::entry(const std::string& key, Steady::time_point at) {
  auto it = targets_.find(key);
  if (it != targets_.end()) {
    Refill(it->second, at);
    return it->second;
  }
  // Pruning comes before the insert, so the new entry cannot be the one dropped.
  if (targets_.size() >= kMaxTargets) Prune(at);
  Target t;
  t.tokens = burst_;
  t.refilledAt = at;
  return targets_.emplace(key, t).first->second;
}

// Entries that hold nothing back are forgotten first; a relay seen again
// starts afresh, which is what it would have come back to anyway.
void OutboxTargetPacer::Prune(Steady::time_point at) {
  for (auto& [key, t] : targets_) Refill(t, at);
  std::erase_if(targets_, [&](const auto& kv) {
    const Target& t = kv.second;
    return t.inFlight == 0 && t.notBefore <= at && t.tokens >= burst_ && !t.failing;
  });
  // Entries with attempts running stay, because End needs their count; if all are busy, the map
  // grows past the limit.
  if (targets_.size() >= kMaxTargets) {
    // Still full: an idle entry gives way, whatever it held.
    auto idle = std::find_if(targets_.begin(), targets_.end(), [](auto& kv) { return kv.second.inFlight == 0; });
    if (idle != targets_.end()) targets_.erase(idle);
  }
}

OutboxTargetPacer::Steady::time_point OutboxTargetPacer::ReadyAt(const Target& t, Steady::time_point at) const {
  Steady::time_point ready = t.notBefore;
  // With 0.25 tokens at 20 a second the missing 0.75 takes 37.5 ms. Rounding up keeps the wait
  // from ending before the token is due.
  if (t.tokens < 1) {
    const auto wait = std::chrono::duration<double>((1 - t.tokens) / rate_);
    ready = std::max(ready, at + std::chrono::ceil<Steady::duration>(wait));
  }
  return ready;
}

std::vector<std::pair<std::string, OutboxTargetPacer::Steady::duration>> OutboxTargetPacer::Waiting() {
  const Steady::time_point at = Now();
  std::vector<std::pair<std::string, Steady::duration>> out;
  if (peerBackoff_) {
    // The shared tracker is asked in wall-clock time and the entries below in monotonic time, so
    // only durations are put together.
    for (auto& [key, wait] : peerBackoff_->Waiting(FromUnixMilli(clock_->NowMillis()))) {
      out.emplace_back(std::move(key), std::chrono::ceil<Steady::duration>(wait));
    }
  }
  std::lock_guard lock(mu_);
  for (auto& [key, t] : targets_) {
    Refill(t, at);
    const Steady::time_point ready = ReadyAt(t, at);
    const int cap = t.answered ? maxInFlight_ : 1;
    if (ready > at) {
      out.emplace_back(key, ready - at);
    } else if (t.inFlight >= cap) {
      out.emplace_back(key, Steady::duration::zero());  // until an attempt ends
    }
  }
  return out;
}

std::vector<std::string> OutboxTargetPacer::Blocked() {
  std::vector<std::string> out;
  for (auto& [key, wait] : Waiting()) out.push_back(std::move(key));
  return SortedUnique(std::move(out));
}

std::vector<std::string> OutboxTargetPacer::Failing() {
  std::vector<std::string> out;
  if (peerBackoff_) {
    for (auto& [key, wait] : peerBackoff_->Waiting(FromUnixMilli(clock_->NowMillis()))) out.push_back(std::move(key));
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, t] : targets_) {
      if (t.failing) out.push_back(key);
    }
  }
  return SortedUnique(std::move(out));
}

std::optional<OutboxTargetPacer::Steady::duration> OutboxTargetPacer::NextRelease() {
  std::optional<Steady::duration> soonest;
  for (const auto& [key, wait] : Waiting()) {
    // Zero waits are skipped because no passing of time ends them. A relay listed twice counts
    // with its shorter wait, so a caller must ask Blocked again when the time comes.
    if (wait > Steady::duration::zero() && (!soonest || wait < *soonest)) soonest = wait;
  }
  return soonest;
}

void OutboxTargetPacer::Begin(const std::string& target) {
  if (target.empty()) return;
  const Steady::time_point at = Now();
  std::lock_guard lock(mu_);
  auto& t = entry(target, at);
  t.inFlight += 1;
  // A claim that raced a refusal may overdraw by one; the debt is repaid
  // before the next attempt.
  t.tokens -= 1;
}

void OutboxTargetPacer::End(const std::string& target, const std::optional<base::Error>& failure) {
  if (target.empty()) return;
  const Steady::time_point at = Now();
  std::lock_guard lock(mu_);
  auto& t = entry(target, at);
  // The slot is given back before the outcome is looked at, so the early returns below cannot leak
  // it.
  if (t.inFlight > 0) t.inFlight -= 1;
  if (!failure) {
    t.answered = true;
    t.failures = 0;
    t.failing = false;
    t.notBefore = {};
    return;
  }
  if (transport::ShouldIgnoreMeshPeerFailure(failure)) return;
  if (const auto* coded = failure->As<transport::OutboxDeliveryError>(); coded && coded->permanent) return;
  const auto* answer = failure->As<transport::ForwardError>();
  if (answer && answer->httpStatus > 0) {
    t.answered = true;
    t.failures = 0;
    t.failing = answer->httpStatus != kTooManyRequests;
    // The smaller value is kept, so a bucket already in debt at -1 is not raised to 0.
    if (answer->httpStatus == kTooManyRequests) t.tokens = std::min(t.tokens, 0.0);
    if (answer->retryAfter > std::chrono::nanoseconds::zero()) {
      t.notBefore = at + std::chrono::ceil<Steady::duration>(transport::MeshPeerFailureDelay(failure, 1));
    }
    return;
  }
  t.answered = false;
  t.failing = true;
  t.failures += 1;
  // Counted up first, so the first silent attempt asks for the delay of failure 1.
  t.notBefore = at + std::chrono::ceil<Steady::duration>(transport::MeshPeerFailureDelay(failure, t.failures));
}

void OutboxTargetPacer::Reachable(const std::string& target) {
  const Steady::time_point at = Now();
  std::lock_guard lock(mu_);
  auto it = targets_.find(target);
  if (it == targets_.end()) return;
  it->second.failures = 0;
  it->second.failing = false;
  // Only a hold that lies ahead is shortened; tokens and running attempts stay as they are.
  it->second.notBefore = std::min(it->second.notBefore, at);
}

}  // namespace qel::mesh::outbox
