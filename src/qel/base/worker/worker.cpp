/*
 * Runs one task on one thread and lets callers cancel it and wait for its end. Start launches the
 * thread, which sets done under the lock and then notifies; Close cancels the task's context and
 * sleeps until done is set or the caller's context ends. The flags and the condition variable live
 * in a shared Sync block, and its mutex guards the flags.
 */
#include "qel/base/worker/worker.hpp"

#include <exception>

#include "qel/base/log.hpp"

namespace qel::base {

Worker::Worker(std::string name, Task task)
    : name_(std::move(name)),
      task_(std::move(task)),
      ctx_(Context::Background().WithCancel()),
      sync_(std::make_shared<Sync>()) {}

Worker::~Worker() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void Worker::Start() {
  std::lock_guard lk(sync_->mu);
  if (sync_->started || sync_->closed) return;
  sync_->started = true;
  thread_ = std::jthread([this, sync = sync_] {
    try {
      task_(ctx_);
    } catch (const std::exception& e) {
      Logf("{}: {}: {}", name_, ErrInternal.text, e.what());
    } catch (...) {
      Logf("{}: {}", name_, ErrInternal.text);
    }
    {
      std::lock_guard lk(sync->mu);
      sync->done = true;
    }
    sync->cv.notify_all();
  });
}

Status Worker::Close(const Context& ctx) {
  {
    std::lock_guard lk(sync_->mu);
    sync_->closed = true;
    if (!sync_->started) {
      sync_->done = true;
      return Ok();
    }
  }
  ctx_.Cancel();
  // Registered before the lock is taken: OnCancel may run the callback at once.
  std::weak_ptr<Sync> weak = sync_;
  CancelRegistration reg = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      // Taking the lock keeps this notify from falling between the waiter's check of ctx and its
      // sleep, where it would be lost.
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    }
  });
  std::unique_lock lk(sync_->mu);
  for (;;) {
    // Checked before ctx, so a finished task gives Ok even when the caller's context has ended
    // too.
    if (sync_->done) return Ok();
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto d = ctx.Deadline()) {
      sync_->cv.wait_until(lk, *d);
    } else {
      sync_->cv.wait(lk);
    }
  }
}

bool Worker::Done() const {
  std::lock_guard lk(sync_->mu);
  return sync_->done;
}

}  // namespace qel::base
