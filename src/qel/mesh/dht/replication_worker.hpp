#pragma once

// The repair worker of the DHT: claims due jobs of the repair queue under a
// lease, re-replicates each job's current record (a few at a time, each
// attempt under its own deadline, quorum first: replicateQuorumFirst),
// completes the jobs that reached their write quorum with no copy left to
// make or whose record was superseded or has gone, and fails the others
// with a retry time (a job that met its quorum and put off its other
// copies comes back for them). A relay set that every relay asked refused
// as unverifiable (it does not know the group) is completed too: relay
// sets live where their group is known. A full claim looks again at once;
// otherwise it polls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/replication_queue.hpp"
#include "qel/mesh/dht/replicator.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrDHTReplicationWorkerNotInitialized{"DHT replication worker is not initialized"};

// Zero or negative values take their defaults: worker id
// "mesh-dht-replication", poll 1 s, lease 30 s, attempt 15 s, claim 32,
// concurrency 2 (never above the claim limit), the system clock. The
// initial delay is used as given.
struct DHTReplicationWorkerOptions {
  std::string workerID;
  std::chrono::nanoseconds pollInterval{0};
  std::chrono::nanoseconds initialDelay{0};
  std::chrono::nanoseconds leaseDuration{0};
  std::chrono::nanoseconds attemptTimeout{0};
  int64_t claimLimit = 0;
  int64_t maxConcurrent = 0;
  std::shared_ptr<const base::Clock> now;
  std::function<void(const base::Error&)> onError;
};

// One claim and its jobs: how many were claimed, and the claim's error or
// the jobs' errors joined in job order.
struct DHTRepairPass {
  int64_t claimed = 0;
  std::optional<base::Error> err;
};

class DHTReplicationWorker {
 public:
  static base::Result<std::shared_ptr<DHTReplicationWorker>> Create(std::shared_ptr<DHTReplicationQueue> queue,
                                                                    std::shared_ptr<DHTRecordReader> records,
                                                                    std::shared_ptr<DHTReplicationExecutor> replicator,
                                                                    DHTReplicationWorkerOptions options);

  // Loops until the context ends; returns its error.
  base::Status Run(const base::Context& ctx);
  DHTRepairPass RunOnce(const base::Context& ctx);
  base::Status Process(const base::Context& ctx, const DHTReplicationJob& job);

  const std::string& workerID() const { return workerID_; }
  int64_t maxConcurrent() const { return maxConcurrent_; }

 private:
  DHTReplicationWorker() = default;
  MeshTime Now() const;

  std::shared_ptr<DHTReplicationQueue> queue_;
  std::shared_ptr<DHTRecordReader> records_;
  std::shared_ptr<DHTReplicationExecutor> replicator_;
  std::string workerID_;
  std::chrono::nanoseconds pollInterval_{0};
  std::chrono::nanoseconds initialDelay_{0};
  std::chrono::nanoseconds leaseDuration_{0};
  std::chrono::nanoseconds attemptTimeout_{0};
  int64_t claimLimit_ = 0;
  int64_t maxConcurrent_ = 0;
  std::shared_ptr<const base::Clock> clock_;
  std::function<void(const base::Error&)> onError_;
};

}  // namespace qel::mesh::dht
