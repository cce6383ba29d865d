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

base::http::Response plain(int status, std::string_view word, std::string_view message) {
  return writeJSON(status, PlainError{std::string(word), std::string(message)});
}

}  // namespace

base::http::Response badRequest(std::string_view message) { return plain(400, "bad_request", message); }
base::http::Response unauthorized(std::string_view message) { return plain(401, "unauthorized", message); }
base::http::Response uriTooLong(std::string_view message) { return plain(414, "uri_too_long", message); }
base::http::Response tooManyRequests(std::string_view message) { return plain(429, "too_many_requests", message); }
base::http::Response serviceUnavailable(std::string_view message) { return plain(503, "service_unavailable", message); }
base::http::Response internalError() { return writeJSON(500, BareError{"internal_error"}); }
base::http::Response notFoundJSON() { return writeJSON(404, BareError{"not_found"}); }
base::http::Response methodNotAllowed() { return writeJSON(405, BareError{"method_not_allowed"}); }

std::optional<base::http::Response> storageFailureReply(const base::Error& err) {
  if (pg::IsDatabaseUnavailable(err) || err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded)) {
    return serviceUnavailable("database unavailable");
  }
  if (pg::IsDatabaseError(err)) return internalError();
  return std::nullopt;
}

base::http::Response storeFailure(const base::Error& err) { return storageFailureReply(err).value_or(internalError()); }

base::http::Response errorReply(const base::Error& err) {
  if (auto reply = storageFailureReply(err)) return std::move(*reply);
  return badRequest(err);
}

namespace detail {

base::Status checkJSONBody(const base::http::Request& r) {
  if (r.body_too_large || r.body.size() > kMaxJSONBodyBytes) return base::Fail(ErrRequestBodyTooLarge);
  if (r.body.empty()) return base::Fail(base::ErrEmptyRequestBody);
  return base::Ok();
}

}  // namespace detail
}  // namespace qel::base::http
