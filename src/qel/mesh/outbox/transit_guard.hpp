#pragma once

// Admission of the traffic this relay passes on for another relay (a mesh
// envelope forwarded towards its target, a Group V2 transit request, a
// profile query). It keeps one peer or one target from exhausting the
// relay: a request rate per (peer, target, payload type), a byte rate per
// node, concurrency limits globally, per peer and per target, and a
// per-peer failure circuit. Its replay table answers a repeat of a payload
// already relayed with the same durable receipt, and refuses a duplicate
// still in flight.
//
// An admission is a lease that holds its slots and its in-flight replay
// entry until it is finished. The lease finishes itself as a failed attempt
// when it goes out of scope unfinished (an early return, an exception), so
// no payload is ever refused as "in flight" after its attempt ended.
//
// Locks: the two limiters lock themselves and are consulted before the
// guard's one mutex, which covers pruning, the failure circuit, the replay
// table and the counts. Relaying happens outside every lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "qel/base/clock.hpp"
#include "qel/base/error.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::mesh::outbox {

// What a caller asks to relay.
struct MeshTransitAdmissionRequest {
  std::string peerNodeID;    // the authenticated relay that sent it
  std::string targetNodeID;  // the relay it is bound for
  // The envelope's kind, "group_" + the transit kind, or "profile_query".
  std::string payloadType;
  std::string envelopeID;  // 64 lowercase hex: the payload's id
  std::string wireHash;    // SHA-256 hex of the payload bytes as received
  int64_t payloadBytes = 0;
  MeshTime expiresAt{};

  // "peer=<peer> target=<target> type=<type> bytes=<bytes>".
  std::string String() const;
};

// A refusal; its text is the code alone.
struct MeshTransitAdmissionError {
  std::string code;
  base::Error ToError() const;
};

class MeshTransitGuard;

// One admitted payload. Move-only; finishing twice has no further effect.
class MeshTransitLease {
 public:
  MeshTransitLease() = default;
  MeshTransitLease(MeshTransitLease&& other) noexcept;
  MeshTransitLease& operator=(MeshTransitLease&& other) noexcept;
  MeshTransitLease(const MeshTransitLease&) = delete;
  MeshTransitLease& operator=(const MeshTransitLease&) = delete;
  // Unfinished: finished as a failed attempt.
  ~MeshTransitLease();

  // Ends the admission: releases the slots, caches a durable receipt for
  // repeats, or counts a failure against the peer. A zero now is the
  // guard's current time. Only the first call has an effect.
  void Finish(std::string_view receipt, bool durable, MeshTime now = {});
  bool Finished() const { return guard_ == nullptr; }

 private:
  friend class MeshTransitGuard;
  std::shared_ptr<MeshTransitGuard> guard_;
  std::string peer_;
  std::string target_;
  std::string replayKey_;
  MeshTime expiresAt_{};
};

// Acquire's answer: a cached receipt to send back at once (no lease), or a
// lease the caller must finish.
struct MeshTransitAdmission {
  std::optional<std::string> cachedReceipt;
  MeshTransitLease lease;
};

// Every value that is not positive takes the default shown.
struct MeshTransitGuardSettings {
  double requestRate = 0;                     // 20 per second
  double requestBurst = 0;                    // 40
  double byteRate = 0;                        // 2 MiB per second
  double byteBurst = 0;                       // 8 MiB
  int64_t maxGlobal = 0;                      // 64
  int64_t maxPerPeer = 0;                     // 4
  int64_t maxPerTarget = 0;                   // 8
  int64_t failureLimit = 0;                   // 20
  std::chrono::nanoseconds failureWindow{0};  // 60 s
  std::chrono::nanoseconds replayTTL{0};      // 120 s
  int64_t maxReplayEntries = 0;               // 100000; also each limiter's key limit
};

class MeshTransitGuard : public std::enable_shared_from_this<MeshTransitGuard> {
 public:
  using Settings = MeshTransitGuardSettings;

  // newMeshTransitGuard: every setting that is not positive takes its
  // default. A null clock is the system clock.
  static std::shared_ptr<MeshTransitGuard> Create(Settings settings = {},
                                                  std::shared_ptr<const base::Clock> clock = nullptr);

  // A zero now is the current time. Errors are MeshTransitAdmissionError.
  base::Result<MeshTransitAdmission> Acquire(const MeshTransitAdmissionRequest& request, MeshTime now = {});

  // Counts (tests and status).
  int64_t ActiveGlobal() const;
  size_t ReplayEntries() const;
  const Settings& settings() const { return settings_; }

 private:
  friend class MeshTransitLease;
  struct ReplayEntry {
    bool inFlight = false;
    std::string receipt;
    MeshTime expiresAt{};
  };
  struct FailureState {
    MeshTime windowStartedAt{};
    int64_t count = 0;
  };

  MeshTransitGuard(Settings settings, std::shared_ptr<const base::Clock> clock);
  MeshTime NowOr(MeshTime now) const;
  void finish(const MeshTransitLease& lease, std::string_view receipt, bool durable, MeshTime now);
  void PruneLocked(MeshTime now);

  Settings settings_;
  std::shared_ptr<const base::Clock> clock_;
  std::unique_ptr<base::KeyedLimiter> requestLimiter_;
  std::unique_ptr<base::KeyedLimiter> byteLimiter_;

  mutable std::mutex mu_;
  int64_t activeGlobal_ = 0;
  std::unordered_map<std::string, int64_t> activeByPeer_;
  std::unordered_map<std::string, int64_t> activeByTarget_;
  std::unordered_map<std::string, ReplayEntry> replay_;
  std::unordered_map<std::string, FailureState> failures_;
};

base::Status ValidateMeshTransitAdmissionRequest(MeshTime now, const MeshTransitAdmissionRequest& request);

}  // namespace qel::mesh::outbox
