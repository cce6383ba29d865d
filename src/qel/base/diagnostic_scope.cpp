#include "qel/base/diagnostic_scope.hpp"

#include "qel/base/diagnostics.hpp"

namespace qel::base {

DiagnosticScope::DiagnosticScope(Close close) {
  if (!DiagnosticsEnabled()) return;
  close_ = std::move(close);
  started_ = Clock::now();
}

DiagnosticScope::~DiagnosticScope() {
  if (!close_) return;
  // A line that cannot be written is dropped; it never ends the step.
  try {
    close_(*this);
  } catch (...) {
  }
}

double DiagnosticScope::ElapsedMillis() const {
  return std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
}

std::unexpected<Error> DiagnosticScope::Fail(Error err) {
  outcome_ = err;
  return base::Fail(std::move(err));
}

}  // namespace qel::base
