/*
 * Decides whether one relay payload may pass, and tracks it until its attempt ends. Acquire
 * validates the request, charges the request and byte limiters, then under one mutex prunes old
 * state and checks the failure circuit, replay table and concurrency counts, in that order. It
 * returns either a cached receipt or a lease that owns one slot in each count plus an in-flight
 * replay entry. Ending the lease calls back into finish, which gives the slots back and either
 * stores the receipt for repeats or clears the entry.
 */
#include "qel/mesh/outbox/transit_guard.hpp"

#include <fmt/format.h>

#include "qel/base/diagnostics.hpp"
#include "qel/config/env.hpp"

namespace qel::mesh::outbox {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr int64_t kMaxTransitPayloadBytes = 1048576;
constexpr int64_t kMaxGroupOperationBytes = 25165824;
constexpr size_t kMaxPayloadTypeBytes = 64;
constexpr std::chrono::minutes kLimiterIdleTTL{10};

Error AdmissionError(std::string code) { return MeshTransitAdmissionError{std::move(code)}.ToError(); }

// Written as a negated comparison so that a NaN rate or burst also takes the default; v <= 0 would
// let it through.
template <class T>
void OrDefault(T& v, T def) {
  if (!(v > T{})) v = def;
}

// Drops the key when its last slot goes, so the count maps hold only nodes with admissions in
// progress and do not grow with every node ever seen.
void release(std::unordered_map<std::string, int64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (it->second <= 1) {
    counts.erase(it);
  } else {
    --it->second;
  }
}

}  // namespace

std::string MeshTransitAdmissionRequest::String() const {
  return fmt::format("peer={} target={} type={} bytes={}", peerNodeID, targetNodeID, payloadType, payloadBytes);
}

Error MeshTransitAdmissionError::ToError() const {
  return Error(code).WithDetail(*this).WithDetail(base::DiagnosticCode{code});
}

Status ValidateMeshTransitAdmissionRequest(MeshTime now, const MeshTransitAdmissionRequest& r) {
  if (!IsLowerHex64(r.peerNodeID)) return Fail(AdmissionError("transit_peer_invalid"));
  if (!IsLowerHex64(r.targetNodeID)) return Fail(AdmissionError("transit_target_invalid"));
  if (!IsLowerHex64(r.envelopeID)) return Fail(AdmissionError("transit_envelope_invalid"));
  if (!IsLowerHex64(r.wireHash)) return Fail(AdmissionError("transit_wire_hash_invalid"));
  // The larger limit, 24 MiB against 1 MiB, applies only to an exact match of the type.
  const int64_t limit = r.payloadType == "group_client_operation" ? kMaxGroupOperationBytes : kMaxTransitPayloadBytes;
  if (r.payloadBytes < 1 || r.payloadBytes > limit) return Fail(AdmissionError("transit_payload_size_invalid"));
  const std::string_view type = config::TrimSpace(r.payloadType);
  if (type.empty() || type.size() > kMaxPayloadTypeBytes) return Fail(AdmissionError("transit_payload_type_invalid"));
  // Compared in whole milliseconds, like every mesh expiry.
  if (r.expiresAt == MeshTime{} || UnixMilli(r.expiresAt) <= UnixMilli(now)) {
    return Fail(AdmissionError("transit_expired"));
  }
  return Ok();
}

// ---- the guard ----

std::shared_ptr<MeshTransitGuard> MeshTransitGuard::Create(Settings s, std::shared_ptr<const base::Clock> clock) {
  OrDefault(s.requestRate, 20.0);
  OrDefault(s.requestBurst, 40.0);
  OrDefault(s.byteRate, 2097152.0);
  OrDefault(s.byteBurst, 8388608.0);
  OrDefault<int64_t>(s.maxGlobal, 64);
  OrDefault<int64_t>(s.maxPerPeer, 4);
  OrDefault<int64_t>(s.maxPerTarget, 8);
  OrDefault<int64_t>(s.failureLimit, 20);
  OrDefault<std::chrono::nanoseconds>(s.failureWindow, std::chrono::seconds(60));
  OrDefault<std::chrono::nanoseconds>(s.replayTTL, std::chrono::seconds(120));
  OrDefault<int64_t>(s.maxReplayEntries, 100000);
  if (!clock) clock = base::DefaultClock();
  // The constructor is private, so make_shared cannot reach it. The guard must be owned by a
  // shared_ptr because Acquire calls shared_from_this.
  return std::shared_ptr<MeshTransitGuard>(new MeshTransitGuard(s, std::move(clock)));
}

MeshTransitGuard::MeshTransitGuard(Settings s, std::shared_ptr<const base::Clock> clock)
    : settings_(s),
      clock_(std::move(clock)),
      requestLimiter_(std::make_unique<base::KeyedLimiter>(s.requestRate, s.requestBurst,
                                                           static_cast<int>(s.maxReplayEntries), kLimiterIdleTTL)),
      byteLimiter_(std::make_unique<base::KeyedLimiter>(s.byteRate, s.byteBurst, static_cast<int>(s.maxReplayEntries),
                                                        kLimiterIdleTTL)) {}

// Cuts the time to whole milliseconds, so window and expiry checks use the same precision as the
// request validation.
MeshTime MeshTransitGuard::NowOr(MeshTime now) const {
  if (now == MeshTime{}) return FromUnixMilli(clock_->NowMillis());
  return FromUnixMilli(UnixMilli(now));
}

Result<MeshTransitAdmission> MeshTransitGuard::Acquire(const MeshTransitAdmissionRequest& r, MeshTime now) {
  if (!requestLimiter_ || !byteLimiter_) return Fail(AdmissionError("transit_guard_unavailable"));
  now = NowOr(now);
  QEL_CHECK(ValidateMeshTransitAdmissionRequest(now, r));

  // The ids were just checked to be fixed-length hex, so the NUL separators keep the three parts
  // distinct, and the free-form type comes last.
  std::string rateKey = r.peerNodeID;
  rateKey.push_back('\0');
  rateKey += r.targetNodeID;
  rateKey.push_back('\0');
  rateKey += r.payloadType;
  if (!requestLimiter_->Allow(rateKey, now)) return Fail(AdmissionError("transit_rate_limited"));
  const auto bytes = static_cast<double>(r.payloadBytes);
  // Both roles share one limiter keyed by node id, so a node's sent and received bytes draw on the
  // same budget. When the peer is refused, the target is not charged.
  if (!byteLimiter_->AllowN(r.peerNodeID, now, bytes) || !byteLimiter_->AllowN(r.targetNodeID, now, bytes)) {
    return Fail(AdmissionError("transit_byte_quota_exceeded"));
  }

  std::string replayKey = r.targetNodeID;
  replayKey.push_back('\0');
  replayKey += r.envelopeID;

  std::lock_guard lock(mu_);
  PruneLocked(now);
  // Tested before the replay lookup, so a peer over its failure limit is refused even when a
  // receipt is cached for the payload.
  if (auto it = failures_.find(r.peerNodeID); it != failures_.end() && it->second.count >= settings_.failureLimit &&
                                              now - it->second.windowStartedAt < settings_.failureWindow) {
    return Fail(AdmissionError("transit_failure_rate_limited"));
  }
  if (auto it = replay_.find(replayKey); it != replay_.end()) {
    if (it->second.inFlight) return Fail(AdmissionError("transit_replay_in_flight"));
    if (!it->second.receipt.empty() && it->second.expiresAt > now) {
      // The lease stays empty: a repeat takes no concurrency slot, though it has already been
      // charged by both limiters.
      return MeshTransitAdmission{it->second.receipt, {}};
    }
    replay_.erase(it);
  }
  // In-flight and cached entries both count. A full table refuses new payloads rather than
  // evicting a receipt that is still valid.
  if (static_cast<int64_t>(replay_.size()) >= settings_.maxReplayEntries) {
    return Fail(AdmissionError("transit_replay_capacity_exceeded"));
  }
  auto peerCount = activeByPeer_.find(r.peerNodeID);
  auto targetCount = activeByTarget_.find(r.targetNodeID);
  // A node missing from a map has nothing active. With maxPerPeer at 4, a peer holding four leases
  // is refused its fifth. The counts change only after every check has passed, so a refusal has
  // nothing to undo here.
  if (activeGlobal_ >= settings_.maxGlobal ||
      (peerCount != activeByPeer_.end() && peerCount->second >= settings_.maxPerPeer) ||
      (targetCount != activeByTarget_.end() && targetCount->second >= settings_.maxPerTarget)) {
    return Fail(AdmissionError("transit_concurrency_limited"));
  }

  ++activeGlobal_;
  ++activeByPeer_[r.peerNodeID];
  ++activeByTarget_[r.targetNodeID];
  replay_[replayKey] = ReplayEntry{true, {}, r.expiresAt};
  MeshTransitAdmission out;
  out.lease.guard_ = shared_from_this();
  out.lease.peer_ = r.peerNodeID;
  out.lease.target_ = r.targetNodeID;
  out.lease.replayKey_ = std::move(replayKey);
  out.lease.expiresAt_ = r.expiresAt;
  // Moving the lease out empties its guard pointer. That matters because the local is destroyed
  // while mu_ is still held, and a live lease would call finish and lock mu_ again.
  return out;
}

void MeshTransitGuard::finish(const MeshTransitLease& lease, std::string_view receipt, bool durable, MeshTime now) {
  now = NowOr(now);
  std::lock_guard lock(mu_);
  --activeGlobal_;
  release(activeByPeer_, lease.peer_);
  release(activeByTarget_, lease.target_);
  if (durable && !receipt.empty()) {
    // The receipt is kept until the earlier of the two times: finished at 10 s with a 120 s TTL
    // and an envelope expiring at 60 s, it lasts until 60 s.
    replay_[lease.replayKey_] =
        ReplayEntry{false, std::string(receipt), std::min(lease.expiresAt_, now + settings_.replayTTL)};
    return;
  }
  // Without a receipt to replay, the entry goes, so the same envelope can be tried again at once.
  // A durable result with an empty receipt ends here and is not counted as a failure.
  replay_.erase(lease.replayKey_);
  if (durable) return;
  FailureState& f = failures_[lease.peer_];
  // The window is fixed from its first failure and does not slide. With 20 failures allowed in 60
  // s, a peer failing first at 0 s and for the twentieth time at 30 s is refused until 60 s. A new
  // map entry has a zero start and so opens a window.
  if (f.windowStartedAt == MeshTime{} || now - f.windowStartedAt >= settings_.failureWindow) {
    f = FailureState{now, 1};
  } else {
    ++f.count;
  }
}

// The caller must hold mu_. In-flight entries stay even past their expiry, since their lease still
// has to finish them.
void MeshTransitGuard::PruneLocked(MeshTime now) {
  std::erase_if(replay_, [&](const auto& kv) { return !kv.second.inFlight && kv.second.expiresAt <= now; });
  std::erase_if(failures_, [&](const auto& kv) {
    return kv.second.windowStartedAt == MeshTime{} || now - kv.second.windowStartedAt >= settings_.failureWindow;
  });
}

int64_t MeshTransitGuard::ActiveGlobal() const {
  std::lock_guard lock(mu_);
  return activeGlobal_;
}

// Includes expired receipts that no Acquire has pruned yet.
size_t MeshTransitGuard::ReplayEntries() const {
  std::lock_guard lock(mu_);
  return replay_.size();
}

// ---- the lease ----

MeshTransitLease::MeshTransitLease(MeshTransitLease&& o) noexcept
    : guard_(std::move(o.guard_)),
      peer_(std::move(o.peer_)),
      target_(std::move(o.target_)),
      replayKey_(std::move(o.replayKey_)),
      expiresAt_(o.expiresAt_) {
  o.guard_.reset();
}

MeshTransitLease& MeshTransitLease::operator=(MeshTransitLease&& o) noexcept {
  if (this != &o) {
    // The admission held so far must give back its slots before its keys are overwritten; it
    // counts as a failed attempt.
    Finish({}, false);
    guard_ = std::move(o.guard_);
    peer_ = std::move(o.peer_);
    target_ = std::move(o.target_);
    replayKey_ = std::move(o.replayKey_);
    expiresAt_ = o.expiresAt_;
    o.guard_.reset();
  }
  return *this;
}

MeshTransitLease::~MeshTransitLease() { Finish({}, false); }

void MeshTransitLease::Finish(std::string_view receipt, bool durable, MeshTime now) {
  // The guard pointer is the once-only latch: a lease is used by one task.
  std::shared_ptr<MeshTransitGuard> guard = std::move(guard_);
  guard_.reset();
  // Only the guard pointer was moved out, so finish can still read the peer, target and replay key
  // from this lease. The local pointer keeps the guard alive during the call.
  if (guard) guard->finish(*this, receipt, durable, now);
}

}  // namespace qel::mesh::outbox
