#pragma once

// A background loop: one pass at start (optional), then one pass per tick of
// a coalescing ticker and one per wake, on the loop's own thread. A failed
// pass logs one line, "<step>: <error>", and the loop carries on; errors of a
// pass cut short by close are not logged.

#include <chrono>
#include <functional>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/worker/worker.hpp"
#include "qel/base/worker/worker_wake_queue.hpp"

namespace qel::base {

struct LoopOptions {
  // Names the step in the failure line, e.g. "push outbox delivery cycle failed".
  std::string step;
  // Time between ticks; zero or less: passes run only when woken.
  std::chrono::steady_clock::duration interval{};
  bool runAtStart = true;
};

class BackgroundLoop {
 public:
  using Pass = std::function<Status(const Context&)>;

  // `wake` may be shared with producers; a wake never resets the ticker.
  BackgroundLoop(LoopOptions options, Pass pass, WakeQueue wake = WakeQueue());
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  void Start() { worker_.Start(); }
  // Cancels the running pass and waits for the loop's end, or returns the
  // error of `ctx` when it ends first.
  Status Close(const Context& ctx) { return worker_.Close(ctx); }

  // Asks for a pass soon. Never blocks; offers made while one is pending
  // coalesce into one pass.
  void Wake() const { wake_.Offer(); }
  const WakeQueue& wake_queue() const { return wake_; }

 private:
  void Run(const Context& ctx);
  void RunPass(const Context& ctx);

  LoopOptions options_;
  Pass pass_;
  WakeQueue wake_;
  Worker worker_;  // last: its thread uses the members above
};

}  // namespace qel::base
