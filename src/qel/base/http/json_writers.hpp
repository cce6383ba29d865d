#pragma once

// JSON answers and request bodies of the older client routes.
//
// Every answer is one compact JSON value followed by a newline, Content-Type
// "application/json; charset=utf-8", HTML-significant characters escaped.
// Plain errors are {"error": <word>, "message": <text>}; 500, 404 and 405
// carry the bare {"error": <word>}.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json.hpp"

namespace qel::base::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Largest body the plain request reader accepts.
inline constexpr size_t kMaxJSONBodyBytes = size_t{1} << 20;

inline constexpr base::ErrorCode ErrRequestBodyTooLarge{"request body too large"};

// A response with the value as its JSON body. A value that cannot be encoded
// leaves the body empty (the status stands).
template <class T>
base::http::Response WriteJSON(int status, const T& value) {
  base::http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", kJSONContentType);
  if (auto body = base::EncodeJSONBody(value)) r.body = std::move(*body);
  return r;
}

base::http::Response BadRequest(std::string_view message);
base::http::Response Unauthorized(std::string_view message);
base::http::Response UriTooLong(std::string_view message);
base::http::Response TooManyRequests(std::string_view message);
base::http::Response ServiceUnavailable(std::string_view message);
base::http::Response InternalError();
base::http::Response NotFoundJSON();
base::http::Response MethodNotAllowed();

inline base::http::Response BadRequest(const base::Error& err) { return BadRequest(err.Text()); }
inline base::http::Response Unauthorized(const base::Error& err) { return Unauthorized(err.Text()); }
inline base::http::Response TooManyRequests(const base::Error& err) { return TooManyRequests(err.Text()); }
inline base::http::Response ServiceUnavailable(const base::Error& err) { return ServiceUnavailable(err.Text()); }

// The one mapping of a failure to its answer. A storage failure is never
// the client's fault and never an empty success: 503 "service_unavailable"
// with the message "database unavailable" when the database cannot be
// reached or the request's context ended, 500 "internal_error" for any other
// database error. Nothing for every other error, which the route answers
// itself (a refusal of the request).
std::optional<base::http::Response> StorageFailureReply(const base::Error& err);
// A failed store call: storageFailureReply, else 500.
base::http::Response StoreFailure(const base::Error& err);
// A failed request: storageFailureReply, else 400 with the error's text.
base::http::Response ErrorReply(const base::Error& err);

namespace detail {
// The body checks of readJSON: "empty request body" when there is none,
// "request body too large" beyond 1 MiB (also when the server stopped
// reading it at its own limit).
base::Status CheckJSONBody(const base::http::Request& r);
}  // namespace detail

// Decodes the request body into target: a non-empty body of at most 1 MiB,
// exactly one JSON value, no member the target does not have.
template <class T>
base::Status ReadJSON(const base::http::Request& r, T& target) {
  QEL_CHECK(detail::CheckJSONBody(r));
  return base::DecodeJSONRequest(r.body, target);
}

}  // namespace qel::base::http
