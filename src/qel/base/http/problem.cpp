/*
 * Builds problem answers and turns a request's peer address into one canonical text. ProblemReply
 * is WriteProblem on a fresh response. RemoteAddressIP tries the address as host and port first,
 * then as a bare address, and falls back to one fixed word, so callers get a usable key in every
 * case.
 */
#include "qel/base/http/problem.hpp"

#include <optional>
#include <string>

#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/text.hpp"

namespace qel::base::http {

namespace {

// "[" and "]" removed, then an IP address with an optional zone.
std::optional<std::string> CanonicalIP(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '[' && c != ']') s.push_back(c);
  }
  std::string zone;
  // The zone is cut off before parsing and put back afterwards: "fe80::1%eth0" is parsed as
  // "fe80::1" and then given the zone "eth0". A "%" with nothing after it is refused.
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  auto ip = IPAddr::Parse(s);
  if (!ip) return std::nullopt;
  if (!zone.empty()) {
    if (ip->Is4()) return std::nullopt;  // a zone belongs to IPv6 only
    ip->zone = zone;
  }
  return ip->String();
}

}  // namespace

void WriteProblem(base::http::Response& w, int status, std::string_view code, std::string_view message,
                  int64_t retryAfterMs) {
  w.headers.Set("Content-Type", kProblemContentType);
  w.status = status;
  problemResponse body{std::string(code), std::string(message), retryAfterMs};
  // An encoding failure leaves the body empty: the status is already set.
  auto encoded = base::EncodeJSONBody(body);
  w.body = encoded ? std::move(*encoded) : std::string();
}

base::http::Response ProblemReply(int status, std::string_view code, std::string_view message, int64_t retryAfterMs) {
  base::http::Response w;
  WriteProblem(w, status, code, message, retryAfterMs);
  return w;
}

std::string RemoteAddressIP(const base::http::Request* request) {
  if (request == nullptr) return "unknown";
  std::string remote(base::TrimSpace(request->RemoteAddr()));
  // A failed split, or a host part that is no address, is not final: the whole text gets a second
  // try below.
  if (auto hp = base::http::SplitHostPort(remote)) {
    if (auto ip = CanonicalIP(hp->first)) return *ip;
  }
  if (auto ip = CanonicalIP(remote)) return *ip;
  return "unknown";
}

}  // namespace qel::base::http
