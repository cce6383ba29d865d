#pragma once

// The durable memory of a record's duty to reach its R nearest relays. A
// publication path stores the record locally, then enqueues its key; the
// repair worker claims due jobs, re-reads the current record, has the
// replicator write it out, and either deletes the job (quorum met, or the
// record superseded or gone) or releases it with a retry time and a
// failure code. A job ends when it succeeds, when a newer version replaces
// it, or when its record expires.
//
// At most one job per DHT key (mesh_dht_replication_queue). Enqueue shares
// the record store's per-key advisory lock; claims are skip-locked and the
// lease generation is the fencing token of Complete and Fail.
//
// Retries: the retry policy's delay (1 s doubling to 30 s, jittered), and
// for relay sets, once a job has failed kDHTRepairSlowdownAfter claims of
// its version, a growing floor up to kDHTRepairMaxBackoff on top: a relay
// set that can never reach its quorum (a mesh smaller than W) no longer
// comes back every half minute for ever. User and delivery routes keep the
// 30 s ceiling: their owners are unreachable while their quorum is missed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/dht/dht_record.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrDHTReplicationLeaseLost{"DHT replication job lease lost"};
inline constexpr base::ErrorCode ErrDHTReplicationWorkerID{"DHT replication worker id is invalid"};
inline constexpr base::ErrorCode ErrDHTReplicationLeaseDuration{"DHT replication lease duration is invalid"};
inline constexpr base::ErrorCode ErrDHTReplicationClaimLimit{"DHT replication claim limit is invalid"};

inline constexpr int64_t kDHTRepairSlowdownAfter = 10;
inline constexpr std::chrono::hours kDHTRepairMaxBackoff{1};

// A retry delay for the n-th claim of a job (the lease generation).
using DHTRetryDelay = std::function<std::chrono::nanoseconds(int64_t attempt)>;

// The outbox's default policy: a ceiling of 1 s doubled per attempt after
// the first, at most 30 s, and a delay drawn uniformly up to the ceiling
// from the cryptographic source (half the ceiling when it fails).
std::chrono::nanoseconds DefaultDHTRetryDelay(int64_t attempt);

// The extra wait of a relay-set job that keeps failing: none for the first
// kDHTRepairSlowdownAfter attempts, then 30 s doubling per attempt, at
// most kDHTRepairMaxBackoff. None for any other record type.
std::chrono::nanoseconds DhtRepairSlowdown(std::string_view recordType, int64_t attempt);

// The proof of a claim that Complete and Fail demand.
struct DHTReplicationLease {
  std::string recordType;
  std::string recordKey;
  std::string valueHash;
  std::string workerID;
  int64_t generation = 0;
};

// One claimed row.
struct DHTReplicationJob {
  std::string recordType;
  std::string recordKey;
  std::string valueHash;
  uint64_t version = 0;
  MeshTime expiresAt{};
  int64_t attemptCount = 0;
  MeshTime nextAttemptAt{};
  std::string leaseOwner;
  int64_t leaseGeneration = 0;
  MeshTime leaseUntil{};
  std::string lastErrorCode;
  MeshTime createdAt{};
  MeshTime updatedAt{};

  // The proof of the claim; lease lost without an owner or a generation.
  base::Result<DHTReplicationLease> Lease() const;
};

class DHTReplicationQueue {
 public:
  virtual ~DHTReplicationQueue() = default;
  virtual base::Status Enqueue(const base::Context& ctx, const DHTRecord& record, MeshTime now) = 0;
  virtual base::Result<std::vector<DHTReplicationJob>> Claim(const base::Context& ctx, std::string_view workerID,
                                                             std::chrono::nanoseconds leaseDuration, int64_t limit,
                                                             MeshTime now) = 0;
  virtual base::Status Complete(const base::Context& ctx, const DHTReplicationLease& lease) = 0;
  virtual base::Status Fail(const base::Context& ctx, const DHTReplicationLease& lease, std::string_view code,
                            MeshTime now) = 0;
};

class SQLDHTReplicationQueue final : public DHTReplicationQueue {
 public:
  // Null retry: defaultDHTRetryDelay; null clock: the system clock (for a
  // zero `now`).
  explicit SQLDHTReplicationQueue(std::shared_ptr<base::pg::Pool> db, DHTRetryDelay retry = nullptr,
                                  std::shared_ptr<const base::Clock> clock = nullptr);

  base::Status Enqueue(const base::Context& ctx, const DHTRecord& record, MeshTime now) override;
  base::Result<std::vector<DHTReplicationJob>> Claim(const base::Context& ctx, std::string_view workerID,
                                                     std::chrono::nanoseconds leaseDuration, int64_t limit,
                                                     MeshTime now) override;
  base::Status Complete(const base::Context& ctx, const DHTReplicationLease& lease) override;
  base::Status Fail(const base::Context& ctx, const DHTReplicationLease& lease, std::string_view code,
                    MeshTime now) override;

 private:
  MeshTime NowOr(MeshTime now) const;

  std::shared_ptr<base::pg::Pool> db_;
  DHTRetryDelay retry_;
  std::shared_ptr<const base::Clock> clock_;
};

base::Status ValidateDHTReplicationClaim(std::string_view workerID, std::chrono::nanoseconds leaseDuration,
                                         int64_t limit);
base::Status ValidateDHTReplicationLease(const DHTReplicationLease& lease);

}  // namespace qel::mesh::dht
