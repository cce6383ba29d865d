#pragma once

// Optional structured log lines of kind "mesh_diagnostic" that trace
// deliveries, lookups and replication across relays, and per-message stage
// timings. Off by default; when off every call costs one atomic load.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"

namespace qel::base {

// Field name to value; written with the names in ascending byte order.
using DiagnosticFields = boost::json::object;

// The process-wide switch, written once by the process entry before serving.
bool DiagnosticsEnabled();
void SetDiagnosticsEnabled(bool enabled);

// One line {"kind":"mesh_diagnostic","at":...,"event":...,"fields":...}
// through the standard logger when the switch is on; "fields" is null in the
// first form. A value that cannot be written as JSON suppresses the line.
void Diagnostic(std::string_view event);
void Diagnostic(std::string_view event, const DiagnosticFields& fields);

// "at" of a line: UTC, RFC 3339, up to nine fractional digits without
// trailing zeros, "Z".
std::string FormatDiagnosticTime(std::chrono::system_clock::time_point t);

// The stage function of BeginMessageTiming: each call writes the event
// "message_<kind>_<stage>" with envelopeId, messageId, elapsedMs (since the
// previous line) and totalMs (since the start). Used by one task at a time.
class MessageStageFunc {
 public:
  void operator()(std::string_view stage, DiagnosticFields fields = {}) const;

 private:
  friend MessageStageFunc BeginMessageTiming(std::string_view kind, std::string_view envelopeId,
                                             std::string_view messageId);
  using Steady = std::chrono::steady_clock;
  bool enabled_ = false;
  std::string kind_;
  std::string envelopeId_;
  std::string messageId_;
  Steady::time_point start_{};
  mutable Steady::time_point last_{};
};

// Writes "message_<kind>_start" and returns the stage function; with the
// switch off, a stage function that does nothing.
MessageStageFunc BeginMessageTiming(std::string_view kind, std::string_view envelopeId, std::string_view messageId);

// Whole milliseconds left before the context's deadline (negative once
// past), or -1 without a deadline. Callers log it as budgetRemainingMs.
int64_t DiagnosticBudgetMillis(const base::Context& ctx);

// Offered by classified errors (the relay-to-relay client's, the DHT peer
// client's): attached beside their own detail with WithDetail so that
// diagnostic lines can name the class of any error in a chain.
struct DiagnosticCode {
  std::string code;
};

// {"ok": true} without an error; for an error also errorType,
// deadlineExceeded, canceled, and errorCode when the chain carries a
// DiagnosticCode that passes diagnosticCodeSafe.
DiagnosticFields DiagnosticErrorFields(const std::optional<base::Error>& err);
DiagnosticFields DiagnosticErrorFields(const base::Error& err);

// 1 to 128 characters of a-z, 0-9, ".", "_", "-".
bool DiagnosticCodeSafe(std::string_view code);

// {nodeId, healthy, seq, lastSeenAt} for each routing peer, in order.
template <class Peers>
boost::json::array DiagnosticRoutingPeers(const Peers& peers) {
  boost::json::array out;
  for (const auto& p : peers) {
    DiagnosticFields f;
    f["nodeId"] = p.nodeID;
    f["healthy"] = p.healthy;
    f["seq"] = p.seq;
    f["lastSeenAt"] = p.lastSeenAt;
    out.emplace_back(std::move(f));
  }
  return out;
}

// "<prefix>-<n>" from one process-wide counter (the first n is 1).
std::string NextDiagnosticID(std::string_view prefix);
// The trace id that the lines of one operation share.
base::Context WithDiagnosticTraceID(const base::Context& ctx, std::string id);
// Empty when none is attached.
std::string DiagnosticTraceID(const base::Context& ctx);

}  // namespace qel::base
