/*
 * Turns the server's live state into one status record and delivers it as an HTML page, a JSON
 * body or an event stream. The three handlers read the time through nowMillis and hand it to
 * BuildStatusDataContext, so uptime, the ban query and the mesh status of a record refer to the
 * same instant. The stream works by parking: a reply carries a deadline and a callback, and the
 * callback produces the next event along with the next park. Those callbacks refer to the
 * StatusPageDeps they were given, which therefore has to outlive open streams.
 */
#include "qel/mesh/discovery_status/status_page.hpp"

#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/json/json.hpp"

namespace qel::mesh::discovery {

// Defined in the source generated from templates/status.html.
extern const std::string_view kStatusPageTemplate;

using base::Context;
using base::http::Reply;
using base::http::Request;
using base::http::Response;

namespace {

constexpr std::string_view kServiceNamePlaceholder = "{{ServiceName}}";
constexpr std::string_view kInitialJSONPlaceholder = "{{InitialJSON}}";

// The search resumes after the inserted text, so replacing "a" with "aa" ends instead of matching
// its own output. `from` must not be empty: an empty pattern matches at any position and the loop
// would not finish.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

int64_t nowMillis(const StatusPageDeps& deps) {
  return deps.clock ? deps.clock->NowMillis() : base::DefaultClock()->NowMillis();
}

// The blank line ends the event. The JSON has to be a single line, since a raw newline in it would
// cut the data field short. A record that cannot be encoded is sent as {} and the stream goes on.
std::string StatusEvent(const StatusPageDeps& deps, const Context& ctx) {
  auto json = base::EncodeJSON(BuildStatusDataContext(deps, ctx, nowMillis(deps)));
  return "data: " + (json ? *json : std::string("{}")) + "\n\n";
}

// The deadline is counted from now on the steady clock, so wall clock changes do not shift it and
// a late tick delays the following ones instead of making them bunch up. There is no deep
// recursion, because the inner NextTick runs only when the callback is woken.
base::http::Park NextTick(const StatusPageDeps& deps) {
  base::http::Park park;
  park.deadline = std::chrono::steady_clock::now() + deps.streamInterval;
  park.then = [&deps](Request& r, base::http::WakeReason why) -> Reply {
    // Ending without a new park breaks the chain; any other wake reason sends an event.
    if (why == base::http::WakeReason::kCanceled) return Reply::End();
    return Reply::Chunk(StatusEvent(deps, r.ctx), NextTick(deps));
  };
  return park;
}

}  // namespace

// Whole seconds, with negative durations clamped to zero and zero units left out. 3661 s leaves 61
// s after one hour, hence "1小时1分钟1秒"; the seconds are still printed when nothing else was, so zero
// gives "0秒".
std::string FormatUptime(std::chrono::milliseconds d) {
  int64_t total = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  const int64_t days = total / 86400;
  total %= 86400;
  const int64_t hours = total / 3600;
  total %= 3600;
  const int64_t minutes = total / 60;
  const int64_t seconds = total % 60;
  std::string out;
  if (days) out += fmt::format("{}天", days);
  if (hours) out += fmt::format("{}小时", hours);
  if (minutes) out += fmt::format("{}分钟", minutes);
  if (seconds || out.empty()) out += fmt::format("{}秒", seconds);
  return out;
}

std::string FormatRFC3339Local(int64_t unixMs) {
  // Rounds down, as integer division alone would round times before 1970 towards zero: -1 ms
  // becomes second -1, while -1000 ms has no remainder and is also -1.
  std::time_t secs = static_cast<std::time_t>(unixMs / 1000 - (unixMs % 1000 < 0 ? 1 : 0));
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // Decided by the offset at this very instant, so a zone that is at zero only in winter gets "Z"
  // then and "+01:00" in summer.
  if (offset == 0) return std::string(buf) + "Z";
  const long abs = offset < 0 ? -offset : offset;
  // The sign is split off first so that both parts are positive: -12600 gives 3 hours and 30
  // minutes, printed "-03:30".
  return fmt::format("{}{}{:02}:{:02}", buf, offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

// Text that does not parse is replaced by "masked", not echoed. An IPv4 address is read from bytes
// 12 and 13 of the 16-byte form.
std::string MaskClientAddress(std::string_view address) {
  auto ip = base::http::IPAddr::Parse(address);
  if (!ip) return "masked";
  if (ip->Is4()) {
    return fmt::format("{}.{}.x.x", ip->bytes[12], ip->bytes[13]);
  }
  // Two 16-bit groups without leading zeros: bytes 20 01 0d b8 give "2001:db8:x".
  return fmt::format("{:x}:{:x}:x", (ip->bytes[0] << 8) | ip->bytes[1], (ip->bytes[2] << 8) | ip->bytes[3]);
}

// Keeps the order of the input and does not merge bans whose masked addresses coincide, so the
// size remains the number of bans.
std::vector<statusBanView> ToStatusBanViews(const std::vector<StatusBan>& bans) {
  std::vector<statusBanView> out;
  out.reserve(bans.size());
  for (const auto& b : bans) out.push_back({MaskClientAddress(b.key), FormatRFC3339Local(b.bannedUntil)});
  return out;
}

statusPageData BuildStatusDataContext(const StatusPageDeps& deps, const Context& ctx, int64_t nowMs) {
  statusPageData data;
  data.startedAt = FormatRFC3339Local(deps.startedAtMs);
  data.startedAtUnix = deps.startedAtMs;
  data.uptime = FormatUptime(std::chrono::milliseconds(nowMs - deps.startedAtMs));
  data.connectedUsers = deps.clientIPCount ? deps.clientIPCount() : 0;
  if (deps.bans) data.bannedIPs = ToStatusBanViews(deps.bans(nowMs));
  data.bannedIPCount = static_cast<int64_t>(data.bannedIPs.size());
  data.featureFlags = deps.featureFlags;

  const DiscoveryRouteDeps* d = deps.discovery;
  const Runtime* mesh = d ? d->mesh : nullptr;
  const MeshTime now = FromUnixMilli(nowMs);
  if (mesh) data.mesh = mesh->Status(now);
  // A configured report that fails still yields a catalog member, marked degraded, so readers can
  // tell a failure from a server without a catalog.
  if (deps.hasCatalogRuntime && d && d->catalogStatus) {
    if (auto report = d->catalogStatus(ctx, now)) {
      data.catalog = *report;
    } else {
      sync::CatalogOperationalStatus fallback;
      fallback.mode = mesh ? mesh->Advertisement().capabilities.catalogMode : "";
      fallback.state = "degraded";
      fallback.lastErrorCode = "catalog_status_unavailable";
      data.catalog = fallback;
    }
  } else if (mesh && mesh->Advertisement().capabilities.catalogMode == "routing-only") {
    sync::CatalogOperationalStatus local;
    local.mode = "routing-only";
    local.state = "degraded";
    // A flag that is missing counts as switched off.
    auto flag = deps.featureFlags.find("mesh_discovery_enabled");
    local.lastErrorCode =
        flag != deps.featureFlags.end() && flag->second ? "catalog_local_only" : "catalog_discovery_disabled";
    data.catalog = local;
  }
  if (d && d->catalog) {
    // A failed read leaves the generation at 0.
    if (auto state = d->catalog->State(ctx)) data.catalogGeneration = state->currentGeneration;
  }
  return data;
}

// RenderStatusPage does not report a missing placeholder; it would return a page lacking the name
// or the data.
bool StatusTemplateValid() {
  return kStatusPageTemplate.find(kServiceNamePlaceholder) != std::string_view::npos &&
         kStatusPageTemplate.find(kInitialJSONPlaceholder) != std::string_view::npos;
}

std::string RenderStatusPage(std::string_view serviceName, std::string_view initialJSON) {
  std::string page(kStatusPageTemplate);
  // The JSON goes in last so that nothing inside it is taken for a
  // placeholder; its encoder already escaped "<", ">" and "&".
  ReplaceAll(page, kServiceNamePlaceholder, base::http::HtmlEscape(serviceName));
  const size_t at = page.find(kInitialJSONPlaceholder);
  // Only the first occurrence is filled, and the JSON is inserted as given.
  if (at != std::string::npos) page.replace(at, kInitialJSONPlaceholder.size(), initialJSON);
  return page;
}

Response HandleStatusPage(const StatusPageDeps& deps, Request& r) {
  if (r.path != "/") return Response::NotFound();
  auto json = base::EncodeJSON(BuildStatusDataContext(deps, r.ctx, nowMillis(deps)));
  Response page;
  page.status = 200;
  page.headers.Set("Content-Type", "text/html; charset=utf-8");
  page.body = RenderStatusPage("QelServer", json ? *json : "{}");
  return page;
}

Response HandleStatusJSON(const StatusPageDeps& deps, Request& r) {
  if (r.method != "GET") return base::http::MethodNotAllowed();
  return base::http::WriteJSON(200, BuildStatusDataContext(deps, r.ctx, nowMillis(deps)));
}

Reply HandleStatusStream(const StatusPageDeps& deps, Request& r) {
  if (r.method != "GET") return base::http::MethodNotAllowed();
  Response head;
  head.status = 200;
  head.headers.Set("Content-Type", "text/event-stream");
  head.headers.Set("Cache-Control", "no-cache");
  head.headers.Set("Connection", "keep-alive");
  // Tells nginx not to buffer the response, which would hold events back.
  head.headers.Set("X-Accel-Buffering", "no");
  return Reply::Stream(std::move(head), StatusEvent(deps, r.ctx), NextTick(deps));
}

}  // namespace qel::mesh::discovery
