#include "qel/mesh/sync/peer_route_support.hpp"

#include <cctype>
#include <string>

#include "qel/mesh/problem.hpp"

namespace qel::mesh::sync {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Status requireMeshJSONContentType(const base::http::Request& r) {
  const base::Error notJSON("Content-Type must be application/json");
  std::string value = r.headers.Get("Content-Type");
  std::string_view rest = trim(value);
  size_t semi = rest.find(';');
  std::string_view media = trim(rest.substr(0, semi));
  size_t slash = media.find('/');
  if (slash == std::string_view::npos || !isToken(media.substr(0, slash)) || !isToken(media.substr(slash + 1))) {
    return base::Fail(notJSON);
  }
  if (!base::http::EqualFold(media, "application/json")) return base::Fail(notJSON);
  const base::Error badParams("Content-Type must be application/json with no parameters other than charset=utf-8");
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = trim(rest.substr(0, semi));
    if (param.empty()) return base::Fail(notJSON);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) return base::Fail(notJSON);
    std::string_view name = trim(param.substr(0, eq));
    std::string_view val = trim(param.substr(eq + 1));
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    if (!isToken(name)) return base::Fail(notJSON);
    if (!base::http::EqualFold(name, "charset") || !base::http::EqualFold(val, "utf-8")) {
      return base::Fail(badParams);
    }
  }
  return base::Ok();
}

base::http::Response meshMethodNotAllowed() {
  base::http::Response w;
  w.status = 405;
  w.headers.Set("Content-Type", kJSONContentType);
  w.body = "{\"error\":\"method_not_allowed\"}\n";
  return w;
}

base::http::Response retryableMeshProblem(int status, std::string_view code, std::string_view message) {
  base::http::Response w = problemReply(status, code, message, 1000);
  w.headers.Set("Retry-After", "1");
  return w;
}

bool isContextError(const base::Error& err) { return err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded); }

}  // namespace qel::mesh::sync
