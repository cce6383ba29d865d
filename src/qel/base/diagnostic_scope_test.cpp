/*
 * Checks that DiagnosticScope calls its close function once per step with the step's outcome, and
 * not at all while the process-wide diagnostics switch is off; the fixture records the outcomes
 * and resets the switch.
 */
#include "qel/base/diagnostic_scope.hpp"

#include <gtest/gtest.h>

#include "qel/base/diagnostics.hpp"

namespace qel::base {
namespace {

class DiagnosticScopeTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDiagnosticsEnabled(false); }

  // The outcomes the close saw, one per call.
  std::vector<std::string> closes_;
  // The closure captures the fixture, so closes_ must outlive the scope using it.
  DiagnosticScope::Close Record() {
    return [this](const DiagnosticScope& s) { closes_.push_back(s.Outcome() ? s.Outcome()->Text() : "ok"); };
  }
};

TEST_F(DiagnosticScopeTest, ClosesOnceOnEveryExitWithItsOutcome) {
  SetDiagnosticsEnabled(true);
  auto step = [&](bool fail) -> Status {
    DiagnosticScope trace(Record());
    EXPECT_TRUE(trace.Enabled());
    EXPECT_GE(trace.ElapsedMillis(), 0.0);
    if (fail) return trace.Fail(Error("broke"));
    return Ok();
  };
  EXPECT_EQ(step(true).error().Text(), "broke");
  EXPECT_TRUE(step(false));
  EXPECT_EQ(closes_, (std::vector<std::string>{"broke", "ok"}));
}

TEST_F(DiagnosticScopeTest, InertWhileDiagnosticsAreOff) {
  {
    DiagnosticScope trace(Record());
    EXPECT_FALSE(trace.Enabled());
    // The default time_point shows that the constructor returned before reading the clock.
    EXPECT_EQ(trace.Started(), DiagnosticScope::Clock::time_point{});
    (void)trace.Fail(Error("broke"));
  }
  EXPECT_TRUE(closes_.empty());
}

}  // namespace
}  // namespace qel::base
