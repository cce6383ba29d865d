// DirectClient request signing, the JSON exchange and its answer checks.

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "qel/base/http/http_message.hpp"
#include "qel/base/text.hpp"
#include "qel/base/url.hpp"
#include "qel/config/env.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::mesh::transport {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kMinAuthenticatedPathBytes = 14;
constexpr size_t kMaxAuthenticatedPathBytes = 256;
// Bounds path and query together, while the 256 above applies to the path alone. A path of 300
// bytes is refused even without a query.
constexpr size_t kMaxAuthenticatedTargetBytes = 512;

// "x-qel-mesh-nonce" -> "X-Qel-Mesh-Nonce"; a name with other than token
// letters, digits and "-" stays as given.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  // The name is checked in full before anything is changed, so one with an odd character, such as
  // `x_qel-id`, comes back untouched and not half converted.
  for (char c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The character after a "-" starts a new word. Letters elsewhere are lowered, so `X-QEL-ID`
    // becomes `X-Qel-Id`.
    upper = c == '-';
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lies outside 0 to 15, so the caller can tell a bad digit from the value 0.
  return -1;
}

// Form-style unescaping: "+" is a space, "%" needs two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: `%4` at the end is refused, while `%4A` gives 4 * 16
      // + 10 = 74, the letter J.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Form-style escaping: only letters, digits and "-_.~" stay; a space is "+".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The unsigned value matters for bytes above 0x7F, which a signed char would hold as negative
    // numbers. The byte 0xC3 is written as `%C3`.
    auto u = static_cast<unsigned char>(c);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (keep) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// The raw query must be exactly the canonical form-encoding of its pairs:
// keys ascending, each once.
bool CanonicalUniqueQuery(std::string_view raw) {
  // The map sorts the decoded keys, so rebuilding the query from it gives the one accepted order.
  // Values are gathered in a vector so that a repeated key can be noticed below.
  std::map<std::string, std::vector<std::string>> pairs;
  std::string_view rest = raw;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (item.find(';') != std::string_view::npos) return false;
    // Skipping an empty item does not accept it: `a=1&&b=2` is rebuilt as `a=1&b=2` and fails the
    // final comparison.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    auto key = QueryUnescape(item.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!key || !value) return false;
    pairs[*key].push_back(*value);
  }
  std::string encoded;
  for (const auto& [k, values] : pairs) {
    if (values.size() != 1) return false;
    if (!encoded.empty()) encoded.push_back('&');
    encoded += QueryEscape(k) + "=" + QueryEscape(values.front());
  }
  // Other spellings of the same pairs fail here. `b=1&a=2` is rebuilt as `a=2&b=1`, a bare `a` as
  // `a=`, `%2f` as `%2F` and `%20` as `+`.
  return encoded == raw;
}

}  // namespace

// ---- credentials and headers ----

std::expected<MeshRequestCredentials, ForwardError> DirectClient::RequestCredentials(
    std::string_view method, std::string_view target, std::string_view body, const PeerSessionResponse& grant) const {
  const MeshTime t = Now();
  // Nonce and request id are drawn separately for each request, and a failure of either ends the
  // call before anything is signed. All failures here are retryable and carry no HTTP status from
  // the target.
  auto nonce = RandomValue();
  if (!nonce) {
    return std::unexpected(
        ForwardFailure(ForwardClassification::kRetryable, "random_generation_failed", nonce.error()));
  }
  auto requestID = RandomValue();
  if (!requestID) {
    return std::unexpected(
        ForwardFailure(ForwardClassification::kRetryable, "random_generation_failed", requestID.error()));
  }
  auto creds = NewMeshRequestCredentials(identity_, grant, method, target, body, t, *nonce, *requestID);
  if (!creds) {
    return std::unexpected(
        ForwardFailure(ForwardClassification::kRetryable, "mesh_request_auth_invalid", creds.error()));
  }
  return std::move(*creds);
}

base::http::ClientHeaders MeshRequestHeaders(const MeshRequestCredentials& c) {
  base::http::ClientHeaders h;
  h.Add("Authorization", "Bearer " + c.sessionToken);
  h.Add("X-Qel-Mesh-Session-Id", c.sessionID);
  h.Add("X-Qel-Mesh-Timestamp", std::to_string(c.timestamp));
  h.Add("X-Qel-Mesh-Nonce", c.nonce);
  h.Add("X-Qel-Mesh-Request-Id", c.requestID);
  h.Add("X-Qel-Mesh-Signature", c.signature);
  return h;
}

// ---- sending ----

Result<base::http::ClientResponse> DirectClient::RequestJSON(const Context& ctx, std::string_view method,
                                                             std::string_view endpoint, std::string_view target,
                                                             std::string_view body,
                                                             const base::http::ClientHeaders& extraHeaders,
                                                             size_t readLimit) const {
  // An endpoint or target that cannot be parsed returns here, before a request exists. Callers
  // report this error as `target_unreachable`, like a failed connection.
  std::string url = QEL_TRY(EndpointTarget(endpoint, target));
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = std::string(body);
  req.connectTimeout = connectTimeout_;
  if (method != "GET") req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  // Asks for an unencoded answer, because ReadBoundedBody refuses encoded ones.
  req.headers.Add("Accept-Encoding", "identity");
  req.headers.Add("Cache-Control", "no-store");
  for (const auto& [name, value] : extraHeaders.Fields()) req.headers.Add(CanonicalHeaderName(name), value);
  // Any answer, whatever its status, is read no further than one byte past
  // the caller's limit; readBoundedBody then refuses it.
  req.readAtMost = [readLimit](int) -> std::optional<size_t> { return readLimit; };
  return httpClient_->Do(ctx, req);
}

Result<std::string> EndpointTarget(std::string_view endpoint, std::string_view target) {
  base::URLParts base = QEL_TRY(qel::base::ParseURL(endpoint));
  auto t = boost::urls::parse_origin_form(target);
  if (!t) return Fail(Error("invalid relay request target"));
  std::string out = base.scheme + "://" + base.authority;
  out += std::string_view(t->encoded_path());
  if (t->has_query() && !t->encoded_query().empty()) {
    out.push_back('?');
    out += std::string_view(t->encoded_query());
  }
  return out;
}

// ---- request paths ----

bool ValidAuthenticatedMeshPath(std::string_view path) {
  if (path.size() < kMinAuthenticatedPathBytes || path.size() > kMaxAuthenticatedPathBytes) return false;
  if (!path.starts_with(kMeshRequestTargetPrefix)) return false;
  // A query is refused here, so ValidAuthenticatedMeshTarget has to split it off and pass the path
  // alone.
  if (path.find_first_of("?#\\") != std::string_view::npos) return false;
  if (path.find("//") != std::string_view::npos || path.find("/../") != std::string_view::npos) return false;
  // The search for `/../` misses a parent step at the very end, which has no slash after it. A
  // name that merely begins with two dots, as in `/..x`, is allowed.
  return !path.ends_with("/..");
}

bool ValidAuthenticatedMeshTarget(std::string_view target) {
  if (target.empty() || target.size() > kMaxAuthenticatedTargetBytes) return false;
  if (target.find_first_of("#\\") != std::string_view::npos) return false;
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return false;
  // The path is checked in its encoded form, as it will be sent, so its length counts `%41` as
  // three bytes.
  if (!ValidAuthenticatedMeshPath(std::string_view(u->encoded_path()))) return false;
  if (!u->has_query() || u->encoded_query().empty()) return true;
  return CanonicalUniqueQuery(std::string_view(u->encoded_query()));
}

// ---- answers ----

Result<std::string_view> ReadBoundedBody(const base::http::ClientResponse* response, int64_t limit) {
  if (response == nullptr) return Fail(Error("target response body is empty"));
  std::string_view encoding = config::TrimSpace(response->headers.Get("Content-Encoding").value_or(""));
  // The header may be absent, empty or `identity` in any letter case. Another encoding is refused,
  // as the size checks and the JSON decoding below work on the bytes as received.
  if (!encoding.empty() && !base::http::EqualFold(encoding, "identity")) {
    return Fail(Error("mesh response must not be content-encoded"));
  }
  // Must precede the casts to unsigned below, where a negative limit would become a huge one and
  // let every body through.
  if (limit <= 0) return Fail(Error("mesh response body limit is invalid"));
  const Error tooLarge("mesh response exceeds its encoded body limit");
  // The declared length can refuse an answer early but cannot approve it. A value that does not
  // parse is ignored, and the size of the body decides below.
  if (auto declared = response->headers.Get("Content-Length")) {
    auto n = base::ParseUint64(base::TrimSpace(*declared));
    if (n && *n > static_cast<uint64_t>(limit)) return Fail(tooLarge);
  }
  // With a limit of 10, a body of 10 bytes passes and one of 11 is refused. A body marked as
  // truncated is refused whatever its size.
  if (response->bodyTruncated || response->body.size() > static_cast<uint64_t>(limit)) return Fail(tooLarge);
  // The view points into `response`, so it is valid only while the caller keeps the response alive
  // and unchanged.
  return std::string_view(response->body);
}

base::Status RequireJSONResponse(const base::http::ClientResponse& response) {
  // A missing header is parsed as empty text. Both callers run this check after ReadBoundedBody
  // and before decoding, so a body of another type does not reach the JSON decoder.
  auto media = ParseMediaType(response.headers.Get("Content-Type").value_or(""));
  if (!media || *media != "application/json") return Fail(Error("mesh success response must use application/json"));
  return base::Ok();
}

}  // namespace qel::mesh::transport
