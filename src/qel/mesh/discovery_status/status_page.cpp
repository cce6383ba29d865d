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

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

int64_t nowMillis(const StatusPageDeps& deps) {
  return deps.Clock ? deps.Clock->NowMillis() : base::DefaultClock()->NowMillis();
}

std::string statusEvent(const StatusPageDeps& deps, const Context& ctx) {
  auto json = base::EncodeJSON(buildStatusDataContext(deps, ctx, nowMillis(deps)));
  return "data: " + (json ? *json : std::string("{}")) + "\n\n";
}

base::http::Park nextTick(const StatusPageDeps& deps) {
  base::http::Park park;
  park.deadline = std::chrono::steady_clock::now() + deps.StreamInterval;
  park.then = [&deps](Request& r, base::http::WakeReason why) -> Reply {
    if (why == base::http::WakeReason::kCanceled) return Reply::End();
    return Reply::Chunk(statusEvent(deps, r.ctx), nextTick(deps));
  };
  return park;
}

}  // namespace

std::string formatUptime(std::chrono::milliseconds d) {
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

std::string formatRFC3339Local(int64_t unixMs) {
  std::time_t secs = static_cast<std::time_t>(unixMs / 1000 - (unixMs % 1000 < 0 ? 1 : 0));
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf) + "Z";
  const long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", buf, offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

std::string maskClientAddress(std::string_view address) {
  auto ip = base::http::IPAddr::Parse(address);
  if (!ip) return "masked";
  if (ip->Is4()) {
    return fmt::format("{}.{}.x.x", ip->bytes[12], ip->bytes[13]);
  }
  return fmt::format("{:x}:{:x}:x", (ip->bytes[0] << 8) | ip->bytes[1], (ip->bytes[2] << 8) | ip->bytes[3]);
}

std::vector<statusBanView> toStatusBanViews(const std::vector<StatusBan>& bans) {
  std::vector<statusBanView> out;
  out.reserve(bans.size());
  for (const auto& b : bans) out.push_back({maskClientAddress(b.Key), formatRFC3339Local(b.BannedUntil)});
  return out;
}

statusPageData buildStatusDataContext(const StatusPageDeps& deps, const Context& ctx, int64_t nowMs) {
  statusPageData data;
  data.startedAt = formatRFC3339Local(deps.StartedAtMs);
  data.startedAtUnix = deps.StartedAtMs;
  data.uptime = formatUptime(std::chrono::milliseconds(nowMs - deps.StartedAtMs));
  data.connectedUsers = deps.ClientIPCount ? deps.ClientIPCount() : 0;
  if (deps.Bans) data.bannedIPs = toStatusBanViews(deps.Bans(nowMs));
  data.bannedIPCount = static_cast<int64_t>(data.bannedIPs.size());
  data.featureFlags = deps.FeatureFlags;

  const DiscoveryRouteDeps* d = deps.Discovery;
  const Runtime* mesh = d ? d->Mesh : nullptr;
  const MeshTime now = fromUnixMilli(nowMs);
  if (mesh) data.mesh = mesh->Status(now);
  if (deps.HasCatalogRuntime && d && d->CatalogStatus) {
    if (auto report = d->CatalogStatus(ctx, now)) {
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
    auto flag = deps.FeatureFlags.find("mesh_discovery_enabled");
    local.lastErrorCode =
        flag != deps.FeatureFlags.end() && flag->second ? "catalog_local_only" : "catalog_discovery_disabled";
    data.catalog = local;
  }
  if (d && d->Catalog) {
    if (auto state = d->Catalog->State(ctx)) data.catalogGeneration = state->CurrentGeneration;
  }
  return data;
}

bool statusTemplateValid() {
  return kStatusPageTemplate.find(kServiceNamePlaceholder) != std::string_view::npos &&
         kStatusPageTemplate.find(kInitialJSONPlaceholder) != std::string_view::npos;
}

std::string renderStatusPage(std::string_view serviceName, std::string_view initialJSON) {
  std::string page(kStatusPageTemplate);
  // The JSON goes in last so that nothing inside it is taken for a
  // placeholder; its encoder already escaped "<", ">" and "&".
  replaceAll(page, kServiceNamePlaceholder, base::http::HtmlEscape(serviceName));
  const size_t at = page.find(kInitialJSONPlaceholder);
  if (at != std::string::npos) page.replace(at, kInitialJSONPlaceholder.size(), initialJSON);
  return page;
}

Response handleStatusPage(const StatusPageDeps& deps, Request& r) {
  if (r.path != "/") return Response::NotFound();
  auto json = base::EncodeJSON(buildStatusDataContext(deps, r.ctx, nowMillis(deps)));
  Response page;
  page.status = 200;
  page.headers.Set("Content-Type", "text/html; charset=utf-8");
  page.body = renderStatusPage("QelServer", json ? *json : "{}");
  return page;
}

Response handleStatusJSON(const StatusPageDeps& deps, Request& r) {
  if (r.method != "GET") return base::http::methodNotAllowed();
  return base::http::writeJSON(200, buildStatusDataContext(deps, r.ctx, nowMillis(deps)));
}

Reply handleStatusStream(const StatusPageDeps& deps, Request& r) {
  if (r.method != "GET") return base::http::methodNotAllowed();
  Response head;
  head.status = 200;
  head.headers.Set("Content-Type", "text/event-stream");
  head.headers.Set("Cache-Control", "no-cache");
  head.headers.Set("Connection", "keep-alive");
  head.headers.Set("X-Accel-Buffering", "no");
  return Reply::Stream(std::move(head), statusEvent(deps, r.ctx), nextTick(deps));
}

}  // namespace qel::mesh::discovery
