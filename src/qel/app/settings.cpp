#include "qel/app/settings.hpp"

#include <algorithm>
#include <limits>

#include "qel/base/pg/pg.hpp"
#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::app {

namespace {

using config::Getenv;

struct ResolvedPair {
  std::string_view resolved;
  std::string_view target;
};
constexpr ResolvedPair kResolved[] = {
    {kResolvedDBDSNEnv, "QELSERVER_DB_DSN"},
    {kResolvedDBNameEnv, "QELSERVER_DB_NAME"},
    {kResolvedMeshPublicURLEnv, "QELSERVER_MESH_PUBLIC_URL"},
};

}  // namespace

int64_t parseInt64(std::string_view value, int64_t def) {
  auto v = base::ParseInt64(base::TrimSpace(value));
  if (!v || *v <= 0) return def;
  return *v;
}

ServerSettings readServerSettings() {
  // Durations are used as signed nanosecond counts downstream: a huge value
  // is capped at the longest such duration instead of wrapping negative.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  auto capped = [](int64_t v, int64_t unit_seconds) { return std::min(v, kMaxSeconds / unit_seconds); };
  ServerSettings s;
  s.data_retention =
      std::chrono::hours(capped(parseInt64(Getenv("QELSERVER_DATA_RETENTION_DAYS"), 30), 24 * 3600) * 24);
  s.challenge_ttl = std::chrono::seconds(capped(parseInt64(Getenv("QELSERVER_CHALLENGE_TTL_SECONDS"), 60), 1));
  s.auth_fail_window = std::chrono::minutes(capped(parseInt64(Getenv("QELSERVER_AUTH_FAIL_WINDOW_MINUTES"), 30), 60));
  s.auth_fail_ban = std::chrono::minutes(capped(parseInt64(Getenv("QELSERVER_AUTH_FAIL_BAN_MINUTES"), 30), 60));
  s.auth_fail_ban_threshold = parseInt64(Getenv("QELSERVER_AUTH_FAIL_BAN_THRESHOLD"), 10);
  s.max_connections = static_cast<size_t>(parseInt64(Getenv("QELSERVER_MAX_CONNECTIONS"), 0));
  s.max_parked_requests = static_cast<size_t>(parseInt64(Getenv("QELSERVER_MAX_PARKED_REQUESTS"), 0));
  s.max_queued_requests = static_cast<size_t>(parseInt64(Getenv("QELSERVER_MAX_QUEUED_REQUESTS"), 0));
  return s;
}

std::vector<std::pair<std::string, std::string>> discoveryWorkerEnvironment(int64_t parent_pid) {
  std::vector<std::pair<std::string, std::string>> out = {
      {std::string(kDiscoveryWorkerEnv), "1"},
      {std::string(kDiscoveryParentPIDEnv), std::to_string(parent_pid)},
  };
  for (const auto& [resolved, target] : kResolved) {
    if (auto v = config::LookupEnv(target)) out.emplace_back(std::string(resolved), *v);
  }
  return out;
}

base::Status reapplyResolvedServerSettings() {
  for (const auto& [resolved, target] : kResolved) {
    if (auto v = config::LookupEnv(resolved)) QEL_CHECK(config::Setenv(target, *v), "set " + std::string(target));
  }
  return base::Ok();
}

std::string redactDatabaseAddresses(std::string text) {
  for (std::string_view name : {"QELSERVER_DB_DSN", "QELSERVER_DB_SUPER_DSN"}) {
    std::string raw = Getenv(name);
    for (const std::string& dsn : {raw, std::string(config::TrimSpace(raw))}) {
      if (dsn.empty()) continue;
      std::string redacted = base::pg::RedactDSN(dsn);
      if (redacted == dsn) continue;
      for (size_t pos = text.find(dsn); pos != std::string::npos; pos = text.find(dsn, pos + redacted.size())) {
        text.replace(pos, dsn.size(), redacted);
      }
    }
  }
  return text;
}

int64_t discoveryParentPID() { return base::ParseInt64(Getenv(kDiscoveryParentPIDEnv)).value_or(0); }

}  // namespace qel::app
