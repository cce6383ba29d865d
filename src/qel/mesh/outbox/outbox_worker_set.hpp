#pragma once

// Outbox workers that start and stop together. They run under one context,
// so a stop cancels every one of them before it waits for any: no worker
// claims another row while the stop waits for a slower one's attempts.

#include <functional>
#include <memory>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/worker/worker.hpp"
#include "qel/mesh/outbox/outbox_worker.hpp"

namespace qel::mesh::outbox {

class OutboxWorkerSet {
 public:
  // onStopped hears each worker whose loop ended for another reason than
  // the stop; such a worker is not restarted.
  OutboxWorkerSet(std::vector<std::shared_ptr<OutboxWorker>> workers,
                  std::function<void(const base::Error&)> onStopped);
  ~OutboxWorkerSet();
  OutboxWorkerSet(const OutboxWorkerSet&) = delete;
  OutboxWorkerSet& operator=(const OutboxWorkerSet&) = delete;

  // Once; each worker runs on a thread of its own.
  void Start();
  // Cancels every worker, then waits until all have returned or ctx ends.
  base::Status Close(const base::Context& ctx);

 private:
  void run(const base::Context& ctx) const;

  std::vector<std::shared_ptr<OutboxWorker>> workers_;
  std::function<void(const base::Error&)> onStopped_;
  std::unique_ptr<base::Worker> runner_;  // last: its task uses the members above
};

}  // namespace qel::mesh::outbox
