#pragma once

// The problem answer of the mesh routes and the newer client routes, and the
// address key of address-based rate limits.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json_bind.hpp"

namespace qel::base::http {

// Body of every problem answer: a machine code in lower snake case, a text
// for humans and, for retryable answers, the delay the caller should wait.
struct problemResponse {
  std::string code;
  std::string message;
  int64_t retryAfterMs = 0;  // left out when 0
};
QEL_JSON(problemResponse, code, message, (retryAfterMs, OmitEmpty))

inline constexpr std::string_view kProblemContentType = "application/problem+json; charset=utf-8";

// Replaces the Content-Type, sets the status and writes the problem as one
// compact JSON object and a newline. Sets no other header: a caller that
// announces a retry sets "Retry-After" itself.
void WriteProblem(base::http::Response& w, int status, std::string_view code, std::string_view message,
                  int64_t retryAfterMs = 0);

// A ready problem answer; header fields set on the result afterwards are
// kept.
base::http::Response ProblemReply(int status, std::string_view code, std::string_view message,
                                  int64_t retryAfterMs = 0);

// The TCP peer's address in canonical form (IPv4 dotted, also for an
// IPv4-mapped peer; IPv6 compressed lower case), or "unknown" when there is
// no request or the address does not parse, so that every such caller shares
// one rate-limit key. Forwarding headers are never consulted.
std::string RemoteAddressIP(const base::http::Request* request);

}  // namespace qel::base::http
