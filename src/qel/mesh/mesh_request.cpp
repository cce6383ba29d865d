/*
 * Screens a mesh request's headers and body and builds the reply for a failure worth retrying. The
 * content type is read by a small parser that eats a string_view from the front, so each step sees
 * only what the one before left. The content type and body checks share no state; a route that
 * needs both calls both.
 */
#include "qel/mesh/mesh_request.hpp"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"

namespace qel::mesh {

using base::Fail;

namespace {

bool IsTokenChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it
  // is unsigned they fail the second.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A media type (lower-cased) and its parameters (names lower-cased);
// nullopt when the value does not parse, a repeated parameter included.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaTypeWithParams(
    std::string_view value) {
  size_t semi = value.find(';');
  std::string_view type = base::TrimOWS(value.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  std::string_view t = type;
  if (ConsumeToken(t).empty() || t.empty() || t.front() != '/') return std::nullopt;
  t.remove_prefix(1);
  if (ConsumeToken(t).empty() || !t.empty()) return std::nullopt;
  std::map<std::string, std::string> params;
  while (true) {
    rest = base::TrimOWS(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = base::TrimOWS(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string name = base::ToLowerASCII(ConsumeToken(rest));
    if (name.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        v.push_back(rest[i]);
      }
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      v = std::string(ConsumeToken(rest));
      if (v.empty()) return std::nullopt;
    }
    if (!params.emplace(std::move(name), std::move(v)).second) return std::nullopt;
  }
  return std::pair{base::ToLowerASCII(type), std::move(params)};
}

}  // namespace

base::Status RequireMeshForwardJSON(const base::http::Request* request) {
  if (request == nullptr) return Fail(ErrMeshRequestRequired);
  auto media = ParseMediaTypeWithParams(base::TrimOWS(request->headers.Get("Content-Type")));
  // A value that does not parse is reported as not JSON, so "application/json; charset" never
  // reaches the parameter error.
  if (!media || media->first != "application/json") return Fail(ErrMeshContentTypeNotJSON);
  for (const auto& [name, value] : media->second) {
    if (name != "charset" || base::ToLowerASCII(value) != "utf-8") return Fail(ErrMeshContentTypeParams);
  }
  return base::Ok();
}

base::Result<std::string_view> ReadMeshForwardBody(const base::http::Request* request) {
  if (request == nullptr) return Fail(ErrMeshEnvelopeBodyEmpty);
  // Asked before the empty check, as a body the server cut short may be empty here.
  if (request->bodyTooLarge) return Fail(base::http::ErrRequestBodyTooLarge);
  if (auto declared = request->headers.Find("Content-Length")) {
    auto n = base::ParseUint64(base::TrimOWS(*declared));
    // A Content-Length that is not a number is passed over; the size actually read decides below.
    if (n && *n > kMaxMeshForwardBodyBytes) {
      return Fail(base::http::ErrRequestBodyTooLarge);
    }
  }
  if (request->body.empty()) return Fail(ErrMeshEnvelopeBodyEmpty);
  if (request->body.size() > kMaxMeshForwardBodyBytes) return Fail(base::http::ErrRequestBodyTooLarge);
  // The view points into the request's body, so the request must outlive it.
  return std::string_view(request->body);
}

base::http::Response WriteRetryableMeshForwardProblem(int status, std::string_view code, std::string_view message) {
  // One wait in two units, 1000 ms in the body and 1 s in Retry-After; change them together.
  base::http::Response r = base::http::ProblemReply(status, code, message, 1000);
  r.headers.Set("Retry-After", "1");
  return r;
}

}  // namespace qel::mesh
