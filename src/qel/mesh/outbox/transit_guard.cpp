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

Error admissionError(std::string code) { return MeshTransitAdmissionError{std::move(code)}.ToError(); }

template <class T>
void orDefault(T& v, T def) {
  if (!(v > T{})) v = def;
}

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
  return fmt::format("peer={} target={} type={} bytes={}", PeerNodeID, TargetNodeID, PayloadType, PayloadBytes);
}

Error MeshTransitAdmissionError::ToError() const {
  return Error(Code).WithDetail(*this).WithDetail(base::DiagnosticCode{Code});
}

Status validateMeshTransitAdmissionRequest(MeshTime now, const MeshTransitAdmissionRequest& r) {
  if (!isLowerHex64(r.PeerNodeID)) return Fail(admissionError("transit_peer_invalid"));
  if (!isLowerHex64(r.TargetNodeID)) return Fail(admissionError("transit_target_invalid"));
  if (!isLowerHex64(r.EnvelopeID)) return Fail(admissionError("transit_envelope_invalid"));
  if (!isLowerHex64(r.WireHash)) return Fail(admissionError("transit_wire_hash_invalid"));
  const int64_t limit = r.PayloadType == "group_client_operation" ? kMaxGroupOperationBytes : kMaxTransitPayloadBytes;
  if (r.PayloadBytes < 1 || r.PayloadBytes > limit) return Fail(admissionError("transit_payload_size_invalid"));
  const std::string_view type = config::TrimSpace(r.PayloadType);
  if (type.empty() || type.size() > kMaxPayloadTypeBytes) return Fail(admissionError("transit_payload_type_invalid"));
  // Compared in whole milliseconds, like every mesh expiry.
  if (r.ExpiresAt == MeshTime{} || unixMilli(r.ExpiresAt) <= unixMilli(now)) {
    return Fail(admissionError("transit_expired"));
  }
  return Ok();
}

// ---- the guard ----

std::shared_ptr<MeshTransitGuard> MeshTransitGuard::Create(Settings s, std::shared_ptr<const base::Clock> clock) {
  orDefault(s.requestRate, 20.0);
  orDefault(s.requestBurst, 40.0);
  orDefault(s.byteRate, 2097152.0);
  orDefault(s.byteBurst, 8388608.0);
  orDefault<int64_t>(s.maxGlobal, 64);
  orDefault<int64_t>(s.maxPerPeer, 4);
  orDefault<int64_t>(s.maxPerTarget, 8);
  orDefault<int64_t>(s.failureLimit, 20);
  orDefault<std::chrono::nanoseconds>(s.failureWindow, std::chrono::seconds(60));
  orDefault<std::chrono::nanoseconds>(s.replayTTL, std::chrono::seconds(120));
  orDefault<int64_t>(s.maxReplayEntries, 100000);
  if (!clock) clock = base::DefaultClock();
  return std::shared_ptr<MeshTransitGuard>(new MeshTransitGuard(s, std::move(clock)));
}

MeshTransitGuard::MeshTransitGuard(Settings s, std::shared_ptr<const base::Clock> clock)
    : settings_(s),
      clock_(std::move(clock)),
      requestLimiter_(std::make_unique<base::KeyedLimiter>(s.requestRate, s.requestBurst,
                                                           static_cast<int>(s.maxReplayEntries), kLimiterIdleTTL)),
      byteLimiter_(std::make_unique<base::KeyedLimiter>(s.byteRate, s.byteBurst, static_cast<int>(s.maxReplayEntries),
                                                        kLimiterIdleTTL)) {}

MeshTime MeshTransitGuard::nowOr(MeshTime now) const {
  if (now == MeshTime{}) return fromUnixMilli(clock_->NowMillis());
  return fromUnixMilli(unixMilli(now));
}

Result<MeshTransitAdmission> MeshTransitGuard::Acquire(const MeshTransitAdmissionRequest& r, MeshTime now) {
  if (!requestLimiter_ || !byteLimiter_) return Fail(admissionError("transit_guard_unavailable"));
  now = nowOr(now);
  QEL_CHECK(validateMeshTransitAdmissionRequest(now, r));

  std::string rateKey = r.PeerNodeID;
  rateKey.push_back('\0');
  rateKey += r.TargetNodeID;
  rateKey.push_back('\0');
  rateKey += r.PayloadType;
  if (!requestLimiter_->Allow(rateKey, now)) return Fail(admissionError("transit_rate_limited"));
  const auto bytes = static_cast<double>(r.PayloadBytes);
  if (!byteLimiter_->AllowN(r.PeerNodeID, now, bytes) || !byteLimiter_->AllowN(r.TargetNodeID, now, bytes)) {
    return Fail(admissionError("transit_byte_quota_exceeded"));
  }

  std::string replayKey = r.TargetNodeID;
  replayKey.push_back('\0');
  replayKey += r.EnvelopeID;

  std::lock_guard lock(mu_);
  pruneLocked(now);
  if (auto it = failures_.find(r.PeerNodeID); it != failures_.end() && it->second.count >= settings_.failureLimit &&
                                              now - it->second.windowStartedAt < settings_.failureWindow) {
    return Fail(admissionError("transit_failure_rate_limited"));
  }
  if (auto it = replay_.find(replayKey); it != replay_.end()) {
    if (it->second.inFlight) return Fail(admissionError("transit_replay_in_flight"));
    if (!it->second.receipt.empty() && it->second.expiresAt > now) {
      return MeshTransitAdmission{it->second.receipt, {}};
    }
    replay_.erase(it);
  }
  if (static_cast<int64_t>(replay_.size()) >= settings_.maxReplayEntries) {
    return Fail(admissionError("transit_replay_capacity_exceeded"));
  }
  auto peerCount = activeByPeer_.find(r.PeerNodeID);
  auto targetCount = activeByTarget_.find(r.TargetNodeID);
  if (activeGlobal_ >= settings_.maxGlobal ||
      (peerCount != activeByPeer_.end() && peerCount->second >= settings_.maxPerPeer) ||
      (targetCount != activeByTarget_.end() && targetCount->second >= settings_.maxPerTarget)) {
    return Fail(admissionError("transit_concurrency_limited"));
  }

  ++activeGlobal_;
  ++activeByPeer_[r.PeerNodeID];
  ++activeByTarget_[r.TargetNodeID];
  replay_[replayKey] = ReplayEntry{true, {}, r.ExpiresAt};
  MeshTransitAdmission out;
  out.Lease.guard_ = shared_from_this();
  out.Lease.peer_ = r.PeerNodeID;
  out.Lease.target_ = r.TargetNodeID;
  out.Lease.replayKey_ = std::move(replayKey);
  out.Lease.expiresAt_ = r.ExpiresAt;
  return out;
}

void MeshTransitGuard::finish(const MeshTransitLease& lease, std::string_view receipt, bool durable, MeshTime now) {
  now = nowOr(now);
  std::lock_guard lock(mu_);
  --activeGlobal_;
  release(activeByPeer_, lease.peer_);
  release(activeByTarget_, lease.target_);
  if (durable && !receipt.empty()) {
    replay_[lease.replayKey_] =
        ReplayEntry{false, std::string(receipt), std::min(lease.expiresAt_, now + settings_.replayTTL)};
    return;
  }
  replay_.erase(lease.replayKey_);
  if (durable) return;
  FailureState& f = failures_[lease.peer_];
  if (f.windowStartedAt == MeshTime{} || now - f.windowStartedAt >= settings_.failureWindow) {
    f = FailureState{now, 1};
  } else {
    ++f.count;
  }
}

void MeshTransitGuard::pruneLocked(MeshTime now) {
  std::erase_if(replay_, [&](const auto& kv) { return !kv.second.inFlight && kv.second.expiresAt <= now; });
  std::erase_if(failures_, [&](const auto& kv) {
    return kv.second.windowStartedAt == MeshTime{} || now - kv.second.windowStartedAt >= settings_.failureWindow;
  });
}

int64_t MeshTransitGuard::activeGlobal() const {
  std::lock_guard lock(mu_);
  return activeGlobal_;
}

size_t MeshTransitGuard::replayEntries() const {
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
  if (guard) guard->finish(*this, receipt, durable, now);
}

}  // namespace qel::mesh::outbox
