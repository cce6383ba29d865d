#pragma once

// The outcome of every relay-to-relay call that DirectClient makes: the
// classified failure (ForwardError), the result record (ForwardResult), how
// another relay's non-success answer is classified (status table, its
// problem record, its Retry-After), the Cache-Control test of authenticated
// answers, and the transport's diagnostic lines.
//
// Everything here is a pure function of its arguments except the trace
// counter (one atomic) and the diagnostics switch (read atomically); safe
// from any number of threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/diagnostics.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::transport {

// ---- records of a relay call ----

enum class ForwardClassification { kDurable, kRetryable, kPermanent };

// "durable", "retryable", "permanent".
std::string_view ForwardClassificationToWire(ForwardClassification c);

// The coded failure the envelope outbox records for a failed delivery
// attempt.
struct OutboxFailure {
  std::string code;
  bool permanent = false;
  bool operator==(const OutboxFailure&) const = default;
};

// The delivery failure of the outbox deliverers: "<code>: <cause>", or the
// code alone. Attached to its error value with WithDetail, like ForwardError.
struct OutboxDeliveryError {
  std::string code;
  bool permanent = false;
  std::optional<base::Error> err;

  std::string Text() const;
  base::Error ToError() const;
};

// A classified failure of a relay call. As an error value (ToError) it
// reads "mesh direct forward <code>[ (HTTP <status>)][: <cause>]", keeps the
// cause in its chain (Is/As reach through it), and carries itself and a
// DiagnosticCode as details, so As<ForwardError>(err) finds it through any
// wrapping.
struct ForwardError {
  ForwardClassification classification = ForwardClassification::kRetryable;
  std::string code;
  int httpStatus = 0;
  std::chrono::nanoseconds retryAfter{0};
  std::optional<base::Error> cause;
  // Code was taken from the other relay's problem record: the target chose
  // it, so it never decides where this relay sends traffic next.
  bool remoteCode = false;

  std::string Text() const;
  base::Error ToError() const;
  std::string_view DiagnosticCode() const { return code; }
};

// A failure with no answer from the other relay (status 0, no delay).
ForwardError ForwardFailure(ForwardClassification c, std::string code, std::optional<base::Error> cause);
ForwardError ForwardFailure(ForwardClassification c, std::string code, std::string_view causeText);

struct ForwardResult {
  ForwardClassification classification = ForwardClassification::kDurable;
  std::string code;
  int httpStatus = 0;
  std::chrono::nanoseconds retryAfter{0};
  std::string receipt;  // raw JSON; on success the whole answer body
  RelayAdvertisement advertisement;

  // Nothing for "durable"; otherwise {Code, Permanent = "permanent"}.
  std::optional<transport::OutboxFailure> OutboxFailure() const;
  bool operator==(const ForwardResult&) const = default;
};

// The result mirroring a failure, about the given relay.
ForwardResult ForwardFailureResult(const ForwardError& err, const RelayAdvertisement& advertisement);

// What Forward and the other relay calls give back: the result, and on
// failure the result's ForwardError as an error value.
struct ForwardOutcome {
  ForwardResult result;
  std::optional<base::Error> err;
};

// ---- classification of another relay's answers ----

// ^[a-z][a-z0-9_]{0,63}$: remote problem codes and every code written into a
// diagnostic field.
bool IsProblemCode(std::string_view code);

// The problem record another relay sends with an error answer.
struct remoteProblem {
  std::string code;
  std::string message;
  int64_t retryAfterMs = 0;
  std::string requestId;
  bool operator==(const remoteProblem&) const = default;
};
QEL_JSON(remoteProblem, code, message, (retryAfterMs, OmitEmpty), (requestId, OmitEmpty))

// Bodies above this are never read for a problem record.
inline constexpr size_t kMaxRemoteProblemBytes = 16384;

// Never fails: a malformed header, media type or body only means no problem
// record and no delay. The cause of the result is always empty.
ForwardError ClassifyHTTPFailure(const base::http::ClientResponse& response, std::string_view body, MeshTime now);

std::optional<remoteProblem> DecodeRemoteProblem(const base::http::ClientHeaders& headers, std::string_view body);
std::optional<remoteProblem> DecodeRemoteProblemPayload(std::string_view body);

// Delay asked for by a Retry-After value (seconds, or an HTTP date within
// 24 h ahead); zero when it asks for none or for something out of bounds.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, MeshTime now);

// Whether a Cache-Control value holds the directive "no-store".
bool HasNoStore(std::string_view value);

// ---- transport diagnostics ----

// The context for one relay call: unchanged while diagnostics are off or
// when it already carries a trace id; else a child with "transport-<n>".
base::Context TransportDiagnosticContext(const base::Context& ctx);

// Completes the fields (traceId, targetNodeId, elapsedMs, remainingMs,
// contextState) and writes one event. Does nothing while diagnostics are off.
void TransportDiagnostic(const base::Context& ctx, std::string_view event, std::string_view targetNodeID,
                         std::optional<std::chrono::steady_clock::time_point> start, base::DiagnosticFields fields);

// Adds the outcome of a call to the fields.
void TransportDiagnosticError(base::DiagnosticFields& fields, const std::optional<base::Error>& err);

// The label under which a mesh path is logged; a relay's own identifiers
// never reach it.
std::string_view DiagnosticMeshPath(std::string_view path);

}  // namespace qel::mesh::transport
