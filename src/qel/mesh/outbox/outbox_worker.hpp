#pragma once

// The outbox worker turns leased rows into delivery attempts: it claims no
// more rows than it has free attempt slots, hands each row to the deliverer
// under a per-attempt deadline on a thread of its own, and settles the row
// by the outcome (delivered, or failed with a code and a permanent flag,
// which the repository turns into a retry, a dead letter or an expiry).
// When it has nothing to do it sweeps expired rows.
//
// An attempt cut short by the worker's own stop is not settled: its lease
// runs out and any worker claims the row again, with a higher generation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/worker/worker.hpp"
#include "qel/base/worker/worker_wake_queue.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/outbox/outbox_target_pacer.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::outbox {

using transport::OutboxDeliveryError;

// An OutboxDeliveryError for a code of ^[a-z][a-z0-9._-]{0,127}$; any other
// code gives the plain error "invalid outbox delivery error code " and the
// code quoted (base::QuoteText), which
// does not keep the cause.
base::Error NewOutboxDeliveryError(std::string code, bool permanent, std::optional<base::Error> cause);
base::Error NewOutboxDeliveryError(std::string code, bool permanent, std::string_view cause);

// One attempt at one row. No error: the envelope is durably stored at its
// target (a verified receipt was obtained). A failure carries its reason as
// an OutboxDeliveryError somewhere in its chain.
class OutboxDeliverer {
 public:
  virtual ~OutboxDeliverer() = default;
  virtual base::Status Deliver(const base::Context& ctx, const OutboxEntry& entry) = 0;
};

// The code and permanence of a failed attempt: the first OutboxDeliveryError
// along the chain with a valid code; else "delivery_timeout" when the
// attempt's deadline had passed; else "delivery_failed". Both retryable.
OutboxFailure ClassifyOutboxDeliveryFailure(const base::Error& deliveryError,
                                            const std::optional<base::Error>& attemptError);

// Zero fields take their defaults.
struct OutboxWorkerOptions {
  std::string workerID;                             // "mesh-outbox"
  Duration pollInterval{0};                         // 1 s, at most 1 h
  Duration leaseDuration{0};                        // 30 s
  Duration attemptTimeout{0};                       // 25 s, at most the lease
  int claimLimit = 0;                               // 32
  int maxConcurrent = 0;                            // 4, never above the claim limit
  std::function<void(const base::Error&)> onError;  // absent: errors dropped
  // Shared by the workers of one outbox. When set, the loop claims one row
  // at a time, leaving out the target relays the pacer holds back, and
  // tells it how each attempt ended. Absent: rows are claimed as they come.
  std::shared_ptr<OutboxTargetPacer> pacer;
};

class OutboxWorker {
 public:
  static base::Result<std::shared_ptr<OutboxWorker>> Create(std::shared_ptr<OutboxRepository> repository,
                                                            std::shared_ptr<OutboxDeliverer> deliverer,
                                                            OutboxWorkerOptions options);
  ~OutboxWorker();
  OutboxWorker(const OutboxWorker&) = delete;
  OutboxWorker& operator=(const OutboxWorker&) = delete;

  // Asks for a cycle soon; never blocks, and wakes made before the loop
  // gets to them coalesce into one cycle. The repository's enqueue wakes
  // the worker by itself.
  void Wake() const { wake_.Offer(); }

  // The loop, until the context ends; returns the context's error once
  // every attempt it started has returned.
  base::Status Run(const base::Context& ctx);
  // One pass for a caller that drives the worker itself: claims up to the
  // claim limit and runs them, at most MaxConcurrent at once.
  struct PassResult {
    int claimed = 0;
    std::optional<base::Error> err;  // the attempts' errors joined, in row order
  };
  PassResult RunOnce(const base::Context& ctx);

  // Run on a thread of its own (once); Close cancels it and waits for it,
  // or for the end of ctx.
  void Start();
  base::Status Close(const base::Context& ctx);

  const std::string& workerID() const { return workerID_; }
  Duration pollInterval() const { return pollInterval_; }
  Duration leaseDuration() const { return leaseDuration_; }
  Duration attemptTimeout() const { return attemptTimeout_; }
  int claimLimit() const { return claimLimit_; }
  int maxConcurrent() const { return maxConcurrent_; }
  const std::shared_ptr<OutboxTargetPacer>& pacer() const { return pacer_; }

  // One attempt at a claimed row, settled by its outcome.
  base::Status ProcessEntry(const base::Context& ctx, const OutboxEntry& entry);

 private:
  OutboxWorker() = default;
  void ReportError(const base::Context& ctx, const base::Error& err) const;
  // Up to `free` rows: at once without a pacer, else one claim a row under
  // the pacer's claim turn. Rows claimed before a failed claim are kept and
  // the failure reported.
  base::Result<std::vector<OutboxEntry>> ClaimRows(const base::Context& ctx, int free);

  std::shared_ptr<OutboxRepository> repository_;
  std::shared_ptr<OutboxDeliverer> deliverer_;
  std::string workerID_;
  Duration pollInterval_{0};
  Duration leaseDuration_{0};
  Duration attemptTimeout_{0};
  int claimLimit_ = 0;
  int maxConcurrent_ = 0;
  std::function<void(const base::Error&)> onError_;
  std::shared_ptr<OutboxTargetPacer> pacer_;
  base::WakeQueue wake_;
  std::unique_ptr<base::Worker> thread_;  // last: its task uses the members above
};

}  // namespace qel::mesh::outbox
