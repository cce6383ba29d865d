#include "qel/mesh/dht/replication_worker.hpp"

#include "qel/base/log.hpp"

#include <algorithm>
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

namespace {

// No relay asked holds a copy, and each one refused the record itself.
bool RefusedByEveryPeer(const DHTReplicationResult& r) {
  return r.acknowledged <= (r.localDurable ? 1 : 0) && !r.failures.empty() &&
         std::all_of(r.failures.begin(), r.failures.end(),
                     [](const DHTReplicationFailure& f) { return f.code == "rejected"; });
}

}  // namespace

Result<std::shared_ptr<DHTReplicationWorker>> DHTReplicationWorker::Create(
    std::shared_ptr<DHTReplicationQueue> queue, std::shared_ptr<DHTRecordReader> records,
    std::shared_ptr<DHTReplicationExecutor> replicator, DHTReplicationWorkerOptions o) {
  if (!queue || !records || !replicator) {
    return Fail(Error("DHT replication worker requires queue, record store, and replicator"));
  }
  if (o.workerID.empty()) o.workerID = "mesh-dht-replication";
  if (o.leaseDuration <= 0ns) o.leaseDuration = 30s;
  if (o.attemptTimeout <= 0ns) o.attemptTimeout = 15s;
  if (o.claimLimit <= 0) o.claimLimit = 32;
  if (o.maxConcurrent <= 0) o.maxConcurrent = 2;
  o.maxConcurrent = std::min(o.maxConcurrent, o.claimLimit);
  QEL_CHECK(ValidateDHTReplicationClaim(o.workerID, o.leaseDuration, o.claimLimit));
  if (o.attemptTimeout > o.leaseDuration) {
    return Fail(Error("DHT replication attempt timeout cannot exceed its lease duration"));
  }
  if (o.pollInterval <= 0ns) o.pollInterval = 1s;
  std::shared_ptr<DHTReplicationWorker> w(new DHTReplicationWorker());
  w->queue_ = std::move(queue);
  w->records_ = std::move(records);
  w->replicator_ = std::move(replicator);
  w->workerID_ = std::move(o.workerID);
  w->pollInterval_ = o.pollInterval;
  w->initialDelay_ = o.initialDelay;
  w->leaseDuration_ = o.leaseDuration;
  w->attemptTimeout_ = o.attemptTimeout;
  w->claimLimit_ = o.claimLimit;
  w->maxConcurrent_ = o.maxConcurrent;
  w->clock_ = o.now ? std::move(o.now) : base::DefaultClock();
  w->onError_ = std::move(o.onError);
  return w;
}

MeshTime DHTReplicationWorker::Now() const { return FromUnixMilli(clock_->NowMillis()); }

Status DHTReplicationWorker::Run(const Context& ctx) {
  std::chrono::nanoseconds wait = initialDelay_;
  while (true) {
    if (wait > 0ns && !ctx.SleepFor(std::chrono::duration_cast<Context::Duration>(wait))) break;
    if (ctx.Done()) break;
    DHTRepairPass pass = RunOnce(ctx);
    if (pass.err && !ctx.Done() && onError_) onError_(*pass.err);
    if (ctx.Done()) break;
    // A full claim means more jobs may be due at once.
    wait = pass.claimed == claimLimit_ ? 0ns : pollInterval_;
  }
  return Fail(ctx.Err().value_or(Error(base::ErrCanceled)));
}

DHTRepairPass DHTReplicationWorker::RunOnce(const Context& ctx) {
  auto jobs = queue_->Claim(ctx, workerID_, leaseDuration_, claimLimit_, Now());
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
          auto st = Process(ctx, (*jobs)[i]);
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
  if (!failed.empty()) pass.err = Error::Join(std::move(failed));
  return pass;
}

Status DHTReplicationWorker::Process(const Context& ctx, const DHTReplicationJob& job) {
  DHTReplicationLease lease = QEL_TRY(job.Lease());
  const MeshTime at = Now();
  auto read = records_->Get(ctx, job.recordType, job.recordKey, at);
  if (!read) return queue_->Fail(ctx, lease, "record_read_failed", at);
  const auto& current = read->set.current;
  if (read->found && current && current->version == job.version && current->valueHash == job.valueHash) {
    DHTReplicationOutcome out;
    {
      const Context attempt = ctx.WithTimeout(std::chrono::duration_cast<Context::Duration>(attemptTimeout_));
      out = replicator_->Replicate(ReplicateQuorumFirst(attempt), *current, true, at);
    }
    // At the quorum with copies still to make: they come on the next claim,
    // after the quorum of the jobs waiting behind this one.
    if (!out.err && out.result.quorumMet && out.result.deferred) {
      return queue_->Fail(ctx, lease, "replication_copies_deferred", at);
    }
    if (!out.err && out.result.quorumMet) return queue_->Complete(ctx, lease);
    // Shutting down: the lease runs out and another claim takes the job.
    if (auto err = ctx.Err()) return Fail(*err);
    // A relay keeps a group's relay set only when it knows the group: once
    // every relay asked has refused it, none will take it on a later try.
    // The set stays here, where relays that meet the group look it up.
    if (job.recordType == kGroupRelaySetRecordType && RefusedByEveryPeer(out.result)) {
      base::Logf("DHT relay set {} version {} was refused by every relay asked; not replicated further",
                 ShortDHTNodeID(job.recordKey), job.version);
      return queue_->Complete(ctx, lease);
    }
    return queue_->Fail(ctx, lease, "replication_quorum_unavailable", at);
  }
  // Superseded, or its record has expired or gone.
  return queue_->Complete(ctx, lease);
}

}  // namespace qel::mesh::dht
