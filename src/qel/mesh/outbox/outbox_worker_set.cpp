/*
 * Drives a group of worker loops from one base::Worker task: the first loop runs on the task's own
 * thread, the others on jthreads that share its context.
 */
#include "qel/mesh/outbox/outbox_worker_set.hpp"

#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace qel::mesh::outbox {

using base::Context;
using base::Error;

OutboxWorkerSet::OutboxWorkerSet(std::vector<std::shared_ptr<OutboxWorker>> workers,
                                 std::function<void(const Error&)> onStopped)
    : workers_(std::move(workers)), onStopped_(std::move(onStopped)) {
  // Null entries are dropped here, so run can dereference each worker unchecked.
  std::erase(workers_, nullptr);
  runner_ = std::make_unique<base::Worker>("mesh outbox workers", [this](const Context& ctx) { run(ctx); });
}

OutboxWorkerSet::~OutboxWorkerSet() { runner_.reset(); }

void OutboxWorkerSet::Start() { runner_->Start(); }

base::Status OutboxWorkerSet::Close(const Context& ctx) { return runner_->Close(ctx); }

void OutboxWorkerSet::run(const Context& ctx) const {
  auto runOne = [this, &ctx](const std::shared_ptr<OutboxWorker>& worker) {
    std::optional<Error> stopped;
    // A std::exception that escaped a jthread would end the process; it becomes an internal error
    // for the callback instead.
    try {
      if (auto st = worker->Run(ctx); !st) stopped = st.error();
    } catch (const std::exception& e) {
      stopped = Error::Coded(base::ErrInternal, std::string("outbox worker: ") + e.what());
    }
    // Several loops may end at the same moment on different threads, so the callback needs its own
    // locking.
    if (stopped && !stopped->Is(base::ErrCanceled) && onStopped_) onStopped_(*stopped);
  };
  std::vector<std::jthread> others;
  // Each thread holds its own shared_ptr but borrows runOne.
  for (size_t i = 1; i < workers_.size(); ++i) others.emplace_back([&runOne, w = workers_[i]] { runOne(w); });
  if (!workers_.empty()) runOne(workers_[0]);
  // The jthreads join here: the set has returned once every worker has.
}

}  // namespace qel::mesh::outbox
