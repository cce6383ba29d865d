/*
 * Drives a pass function from a Worker's thread until the worker's context ends. Run waits on the
 * ticker and the wake queue together, or on the queue alone when there is no interval, and calls
 * RunPass for each event. RunPass turns errors and exceptions into one log line, so neither ends
 * the loop.
 */
#include "qel/base/worker/worker_loop.hpp"

#include <exception>
#include <optional>

#include "qel/base/log.hpp"
#include "qel/base/worker/worker_ticker.hpp"

namespace qel::base {

BackgroundLoop::BackgroundLoop(LoopOptions options, Pass pass, WakeQueue wake)
    : options_(std::move(options)),
      pass_(std::move(pass)),
      wake_(std::move(wake)),
      worker_(options_.step, [this](const Context& ctx) { Run(ctx); }) {}

void BackgroundLoop::Run(const Context& ctx) {
  std::optional<Ticker> ticker;
  // Created before the first pass, so the first tick falls one interval after the loop's start,
  // however long that pass takes.
  if (options_.interval > std::chrono::steady_clock::duration::zero()) ticker.emplace(options_.interval);
  if (options_.runAtStart) RunPass(ctx);
  for (;;) {
    bool again = ticker ? ticker->Wait(ctx, &wake_) != Ticker::Event::kDone : wake_.Wait(ctx);
    if (!again) return;
    RunPass(ctx);
  }
}

void BackgroundLoop::RunPass(const Context& ctx) {
  std::optional<Error> err;
  try {
    if (Status s = pass_(ctx); !s) err = s.error();
  } catch (const std::exception& e) {
    err = Error(fmt::format("{}: {}", ErrInternal.text, e.what()));
  } catch (...) {
    err = Error(ErrInternal);
  }
  if (err && !ctx.Done()) Logf("{}: {}", options_.step, err->Text());
}

}  // namespace qel::base
