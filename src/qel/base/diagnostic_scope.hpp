#pragma once

// The scoped tracer of a traced step (a lookup, a replication, one peer
// call): it notes when the step began and the outcome it ended with, and
// when it goes out of scope hands both to its close function, which writes
// the step's closing diagnostic line. Every exit of the step, early returns
// included, is traced exactly once, and the step's body reads as its logic.
// While diagnostics are off it is inert: no clock read, no close call.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "qel/base/error.hpp"

namespace qel::base {

class DiagnosticScope {
 public:
  using Clock = std::chrono::steady_clock;
  using Close = std::function<void(const DiagnosticScope&)>;

  explicit DiagnosticScope(Close close);
  ~DiagnosticScope();
  DiagnosticScope(const DiagnosticScope&) = delete;
  DiagnosticScope& operator=(const DiagnosticScope&) = delete;

  bool Enabled() const { return static_cast<bool>(close_); }
  Clock::time_point Started() const { return started_; }
  // Milliseconds since the start, with their fraction.
  double ElapsedMillis() const;

  // Success unless set otherwise.
  const std::optional<Error>& Outcome() const { return outcome_; }
  void SetOutcome(std::optional<Error> err) { outcome_ = std::move(err); }
  // Sets the outcome and returns it, for `return scope.Fail(err);`.
  std::unexpected<Error> Fail(Error err);

 private:
  Close close_;
  Clock::time_point started_{};
  std::optional<Error> outcome_;
};

}  // namespace qel::base
