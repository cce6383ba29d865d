/*
 * Builds JSON error responses and maps errors to HTTP statuses. Storage errors pass through one
 * classifier, whose empty result leaves the fallback status to the caller. A separate body check
 * returns a status for its caller to act on, not a response.
 */
#include "qel/base/http/json_writers.hpp"

#include <string>

#include "qel/base/pg/pg.hpp"

namespace qel::base::http {
namespace {

struct PlainError {
  std::string error;
  std::string message;
};
QEL_JSON(PlainError, error, message)

struct BareError {
  std::string error;
};
QEL_JSON(BareError, error)

base::http::Response Plain(int status, std::string_view word, std::string_view message) {
  return WriteJSON(status, PlainError{std::string(word), std::string(message)});
}

}  // namespace

base::http::Response BadRequest(std::string_view message) { return Plain(400, "bad_request", message); }
base::http::Response Unauthorized(std::string_view message) { return Plain(401, "unauthorized", message); }
base::http::Response UriTooLong(std::string_view message) { return Plain(414, "uri_too_long", message); }
base::http::Response TooManyRequests(std::string_view message) { return Plain(429, "too_many_requests", message); }
base::http::Response ServiceUnavailable(std::string_view message) { return Plain(503, "service_unavailable", message); }
base::http::Response InternalError() { return WriteJSON(500, BareError{"internal_error"}); }
base::http::Response NotFoundJSON() { return WriteJSON(404, BareError{"not_found"}); }
base::http::Response MethodNotAllowed() { return WriteJSON(405, BareError{"method_not_allowed"}); }

std::optional<base::http::Response> StorageFailureReply(const base::Error& err) {
  // Tested before the general database check, so an error matching both yields 503 rather than
  // 500. Cancellation and expired deadlines also count as unavailability.
  if (pg::IsDatabaseUnavailable(err) || err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded)) {
    return ServiceUnavailable("database unavailable");
  }
  if (pg::IsDatabaseError(err)) return InternalError();
  return std::nullopt;
}

// Anything unclassified becomes 500 here, whereas ErrorReply answers 400 for the same error.
base::http::Response StoreFailure(const base::Error& err) { return StorageFailureReply(err).value_or(InternalError()); }

base::http::Response ErrorReply(const base::Error& err) {
  if (auto reply = StorageFailureReply(err)) return std::move(*reply);
  // The error itself supplies the message text, so its wording reaches the client.
  return BadRequest(err);
}

namespace detail {

base::Status CheckJSONBody(const base::http::Request& r) {
  // Comes before the empty check, so a flagged request with an empty body still reports too large.
  // A body of exactly kMaxJSONBodyBytes passes.
  if (r.bodyTooLarge || r.body.size() > kMaxJSONBodyBytes) return base::Fail(ErrRequestBodyTooLarge);
  if (r.body.empty()) return base::Fail(base::ErrEmptyRequestBody);
  return base::Ok();
}

}  // namespace detail
}  // namespace qel::base::http
