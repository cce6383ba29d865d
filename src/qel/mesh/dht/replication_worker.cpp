#include "qel/mesh/dht/replication_worker.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

Result<std::shared_ptr<DHTReplicationWorker>> DHTReplicationWorker::Create(
    std::shared_ptr<DHTReplicationQueue> queue, std::shared_ptr<DHTRecordReader> records,
    std::shared_ptr<DHTReplicationExecutor> replicator, DHTReplicationWorkerOptions o) {
  if (!queue || !records || !replicator) {
    return Fail(Error("DHT replication worker requires queue, record store, and replicator"));
  }
  if (o.WorkerID.empty()) o.WorkerID = "mesh-dht-replication";
  if (o.LeaseDuration <= 0ns) o.LeaseDuration = 30s;
  if (o.AttemptTimeout <= 0ns) o.AttemptTimeout = 15s;
  if (o.ClaimLimit <= 0) o.ClaimLimit = 32;
  if (o.MaxConcurrent <= 0) o.MaxConcurrent = 2;
  o.MaxConcurrent = std::min(o.MaxConcurrent, o.ClaimLimit);
  QEL_CHECK(validateDHTReplicationClaim(o.WorkerID, o.LeaseDuration, o.ClaimLimit));
  if (o.AttemptTimeout > o.LeaseDuration) {
    return Fail(Error("DHT replication attempt timeout cannot exceed its lease duration"));
  }
  if (o.PollInterval <= 0ns) o.PollInterval = 1s;
  std::shared_ptr<DHTReplicationWorker> w(new DHTReplicationWorker());
  w->queue_ = std::move(queue);
  w->records_ = std::move(records);
  w->replicator_ = std::move(replicator);
  w->workerID_ = std::move(o.WorkerID);
  w->pollInterval_ = o.PollInterval;
  w->initialDelay_ = o.InitialDelay;
  w->leaseDuration_ = o.LeaseDuration;
  w->attemptTimeout_ = o.AttemptTimeout;
  w->claimLimit_ = o.ClaimLimit;
  w->maxConcurrent_ = o.MaxConcurrent;
  w->clock_ = o.Now ? std::move(o.Now) : base::DefaultClock();
  w->onError_ = std::move(o.OnError);
  return w;
}

MeshTime DHTReplicationWorker::now() const { return fromUnixMilli(clock_->NowMillis()); }

Status DHTReplicationWorker::Run(const Context& ctx) {
  std::chrono::nanoseconds wait = initialDelay_;
  while (true) {
    if (wait > 0ns && !ctx.SleepFor(std::chrono::duration_cast<Context::Duration>(wait))) break;
    if (ctx.Done()) break;
    DHTRepairPass pass = RunOnce(ctx);
    if (pass.Err && !ctx.Done() && onError_) onError_(*pass.Err);
    if (ctx.Done()) break;
    // A full claim means more jobs may be due at once.
    wait = pass.Claimed == claimLimit_ ? 0ns : pollInterval_;
  }
  return Fail(ctx.Err().value_or(Error(base::ErrCanceled)));
}

DHTRepairPass DHTReplicationWorker::RunOnce(const Context& ctx) {
  auto jobs = queue_->Claim(ctx, workerID_, leaseDuration_, claimLimit_, now());
  if (!jobs) return {0, jobs.error()};
  std::vector<std::optional<Error>> errors(jobs->size());
  std::atomic<size_t> next{0};
  {
    // maxConcurrent workers take the jobs in claim order.
    std::vector<std::jthread> slots;
    const auto n = std::min<size_t>(static_cast<size_t>(maxConcurrent_), jobs->size());
    for (size_t s = 0; s < n; ++s) {
      slots.emplace_back([&] {
        for (size_t i = next++; i < jobs->size(); i = next++) {
          if (auto err = ctx.Err()) {
            errors[i] = *err;
            continue;
          }
          auto st = process(ctx, (*jobs)[i]);
          if (!st) errors[i] = st.error();
        }
      });
    }
  }
  std::vector<Error> failed;
  for (auto& e : errors) {
    if (e) failed.push_back(std::move(*e));
  }
  DHTRepairPass pass{static_cast<int64_t>(jobs->size()), std::nullopt};
  if (!failed.empty()) pass.Err = Error::Join(std::move(failed));
  return pass;
}

Status DHTReplicationWorker::process(const Context& ctx, const DHTReplicationJob& job) {
  DHTReplicationLease lease = QEL_TRY(job.Lease());
  const MeshTime at = now();
  auto read = records_->Get(ctx, job.RecordType, job.RecordKey, at);
  if (!read) return queue_->Fail(ctx, lease, "record_read_failed", at);
  const auto& current = read->Set.current;
  if (read->Found && current && current->version == job.Version && current->valueHash == job.ValueHash) {
    DHTReplicationOutcome out;
    {
      const Context attempt = ctx.WithTimeout(std::chrono::duration_cast<Context::Duration>(attemptTimeout_));
      out = replicator_->Replicate(replicateQuorumFirst(attempt), *current, true, at);
    }
    // At the quorum with copies still to make: they come on the next claim,
    // after the quorum of the jobs waiting behind this one.
    if (!out.Err && out.Result.QuorumMet && out.Result.Deferred) {
      return queue_->Fail(ctx, lease, "replication_copies_deferred", at);
    }
    if (!out.Err && out.Result.QuorumMet) return queue_->Complete(ctx, lease);
    // Shutting down: the lease runs out and another claim takes the job.
    if (auto err = ctx.Err()) return Fail(*err);
    return queue_->Fail(ctx, lease, "replication_quorum_unavailable", at);
  }
  // Superseded, or its record has expired or gone.
  return queue_->Complete(ctx, lease);
}

}  // namespace qel::mesh::dht
