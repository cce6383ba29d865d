#pragma once

// The operations status: one record (statusPageData) rebuilt for every
// request, served as the page at "/", as /status.json and every second on
// the /status/stream event stream. Nothing persists between requests.
//
// Banned client addresses are not published: the anonymous routes show
// the number of bans and each ban with its address masked to its network
// (/16 for IPv4, /32 for IPv6) and its end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/db/schema.hpp"
#include "qel/mesh/discovery_status/routes.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/sync/status_tracker.hpp"

namespace qel::mesh::discovery {

// The status page reports the schema this server writes.
inline constexpr int64_t kStatusSchemaVersion = db::kSchemaVersion;

struct statusBanView {
  std::string key;    // the address masked to its network
  std::string until;  // RFC 3339, whole seconds
};
QEL_JSON(statusBanView, key, until)

struct statusPageData {
  std::string serviceName = "QelServer";
  std::string runningStatus = "运行中";
  std::string startedAt;
  int64_t startedAtUnix = 0;
  std::string uptime;
  int64_t connectedUsers = 0;
  std::string connectedLabel = "中继用户总数（按累计唯一连接 IP 统计）";
  std::string connectedNote =
      "该统计通过独立 IP 统计模块按累计唯一连接源 IP "
      "计算，不通过用户公钥统计，以降低通过无限制公钥制造虚假数据的风险。";
  std::string extraLabel;
  int64_t extraValue = 0;
  int64_t bannedIPCount = 0;
  std::vector<statusBanView> bannedIPs;
  std::map<std::string, bool> featureFlags;
  int64_t schemaVersion = kStatusSchemaVersion;
  std::optional<RuntimeStatus> mesh;
  std::optional<sync::CatalogOperationalStatus> catalog;
  int64_t catalogGeneration = 0;
};
QEL_JSON(statusPageData, serviceName, runningStatus, startedAt, startedAtUnix, uptime, connectedUsers, connectedLabel,
         connectedNote, extraLabel, extraValue, bannedIPCount, bannedIPs, featureFlags, schemaVersion,
         (mesh, OmitEmpty), (catalog, OmitEmpty), catalogGeneration)

// A ban of the server's authentication guard.
struct StatusBan {
  std::string key;          // client address
  int64_t bannedUntil = 0;  // Unix ms
};

struct StatusPageDeps {
  const DiscoveryRouteDeps* discovery = nullptr;  // mesh, catalog and its readiness report
  bool hasCatalogRuntime = false;
  int64_t startedAtMs = 0;
  std::function<int64_t()> clientIPCount;                     // empty: 0
  std::function<std::vector<StatusBan>(int64_t nowMs)> bans;  // ban end ascending, ties by key
  std::map<std::string, bool> featureFlags;
  std::shared_ptr<const base::Clock> clock;
  std::chrono::milliseconds streamInterval{1000};
};

std::string FormatUptime(std::chrono::milliseconds d);
// RFC 3339 with whole seconds in the server's local zone ("Z" for UTC).
std::string FormatRFC3339Local(int64_t unixMs);
// The address of a ban masked to its network.
std::string MaskClientAddress(std::string_view address);
std::vector<statusBanView> ToStatusBanViews(const std::vector<StatusBan>& bans);

statusPageData BuildStatusDataContext(const StatusPageDeps& deps, const base::Context& ctx, int64_t nowMs);

// The page template built into the executable, checked once: false when
// it lacks its placeholders.
bool StatusTemplateValid();
// The page with the service name (HTML-escaped) and the record's JSON as
// script data.
std::string RenderStatusPage(std::string_view serviceName, std::string_view initialJSON);

// "/": only the exact path, any method.
base::http::Response HandleStatusPage(const StatusPageDeps& deps, base::http::Request& r);
// GET /status.json.
base::http::Response HandleStatusJSON(const StatusPageDeps& deps, base::http::Request& r);
// GET /status/stream: one "data: {json}\n\n" event at once and then every
// interval until the request context ends.
base::http::Reply HandleStatusStream(const StatusPageDeps& deps, base::http::Request& r);

}  // namespace qel::mesh::discovery
