/*
 * Reads what verification and the server put into the request context, takes the owner and the
 * segments after it out of "/api/pub/" paths, and writes timing entries to responses. A context
 * value that is absent gives null, nullopt or an empty string rather than an error.
 */
#include "qel/base/http/caller.hpp"

#include <fmt/format.h>

namespace qel::base::http {
namespace {

// Keeps empty pieces: "/api/pub/x" gives "", "api", "pub", "x", so the owner stands at index 3.
// The views point into path and must not outlive it.
std::vector<std::string_view> SplitSlash(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

const Identity* IdentityFromContext(const Context& ctx) { return ctx.Value<Identity>(kIdentityContextKey); }
const Identity* IdentityFromContext(const Request& r) { return IdentityFromContext(r.ctx); }

std::optional<std::chrono::nanoseconds> AuthDurationFromContext(const Context& ctx) {
  if (const auto* d = ctx.Value<std::chrono::nanoseconds>(kAuthDurationContextKey)) return *d;
  return std::nullopt;
}

std::optional<PubPath> SplitPubPath(std::string_view path) {
  auto parts = SplitSlash(path);
  if (parts.size() <= 3 || parts[1] != "api" || parts[2] != "pub" || parts[3].empty()) return std::nullopt;
  PubPath out;
  out.owner = std::string(parts[3]);
  for (size_t i = 4; i < parts.size(); ++i) out.segments.emplace_back(parts[i]);
  return out;
}

bool IsGroupV2PubPath(std::string_view path) {
  auto p = SplitPubPath(path);
  return p && p->segments.size() >= 2 && p->segments[0] == "groups" && p->segments[1] == "v2";
}

std::string ExtractOwnerPubFromPath(std::string_view path) {
  auto parts = SplitSlash(path);
  // Stopping one short makes sure parts[i + 1] exists; "/api/pub" gives an empty string.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "pub") return std::string(parts[i + 1]);
  }
  return {};
}

void AppendServerTiming(Response& resp, std::string_view stage, std::chrono::nanoseconds d) {
  // Cuts to whole microseconds first: 1,234,567 ns becomes 1234 and is written as 1.234.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  std::string entry = fmt::format("{};dur={:.3f}", stage, static_cast<double>(micros) / 1000.0);
  resp.headers.Add("Server-Timing", entry);
}

std::string RemoteAddressFromContext(const Context& ctx) {
  const auto* addr = ctx.Value<std::string>(kRemoteAddressContextKey);
  return addr ? *addr : std::string();
}

}  // namespace qel::base::http
