#include "qel/config/settings.hpp"

#include <algorithm>
#include <limits>

#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::config {

namespace {

bool switchedOn(std::string_view name) { return TrimSpace(Getenv(name)) == "1"; }

// A positive integer, else unset.
std::optional<size_t> positive(std::string_view name) {
  int64_t v = parseInt64(Getenv(name), 0);
  if (v <= 0) return std::nullopt;
  return static_cast<size_t>(v);
}

// The relay-check bounds take an unsigned integer; anything else, or zero,
// keeps the default.
std::optional<size_t> positiveUnsigned(std::string_view name) {
  auto v = parseEnvUint64(name, 0);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<size_t>(*v);
}

base::http::AnswerBudgetOptions answerBudgetOptions() {
  base::http::AnswerBudgetOptions o;
  o.capacity = positive("QELSERVER_LARGE_ANSWER_BUDGET_BYTES").value_or(o.capacity);
  o.threshold = positive("QELSERVER_LARGE_ANSWER_THRESHOLD_BYTES").value_or(o.threshold);
  if (auto ms = positive("QELSERVER_LARGE_ANSWER_WAIT_MS")) o.wait = std::chrono::milliseconds(*ms);
  o.trim = TrimSpace(Getenv("QELSERVER_LARGE_ANSWER_TRIM")) != "0";
  return o;
}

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

Settings SettingsFromEnv() {
  Settings s;
  s.Address = Getenv("QELSERVER_ADDR");
  s.DiscoveryWorker = Getenv(kDiscoveryWorkerEnv) == "1";
  s.DiscoveryParentPID = base::ParseInt64(Getenv(kDiscoveryParentPIDEnv)).value_or(0);
  s.Diagnostics = switchedOn("QELSERVER_MESH_DIAGNOSTICS");

  auto& db = s.Database;
  db.DSN = Getenv("QELSERVER_DB_DSN");
  db.Name = Getenv("QELSERVER_DB_NAME");
  db.User = Getenv("QELSERVER_DB_USER");
  db.Password = Getenv("QELSERVER_DB_PASSWORD");
  db.SuperDSN = Getenv("QELSERVER_DB_SUPER_DSN");
  db.AutoInit = switchedOn("QELSERVER_DB_AUTO_INIT");
  db.DevelopmentByPort = switchedOn("QELSERVER_DEV_DATABASE_BY_PORT");

  s.TLSCertFile = std::string(TrimSpace(Getenv("QELSERVER_TLS_CERT_FILE")));
  s.TLSKeyFile = std::string(TrimSpace(Getenv("QELSERVER_TLS_KEY_FILE")));
  s.MeshPublicURL = Getenv("QELSERVER_MESH_PUBLIC_URL");
  s.MeshSeedURLsConfigured = !TrimSpace(Getenv("QELSERVER_MESH_SEED_URLS")).empty();
  s.ServiceKeySecret = Getenv("QELSERVER_SERVICE_KEY_SECRET");
  s.GroupTransportKEKSecret = Getenv("QELSERVER_GROUP_TRANSPORT_KEK_SECRET");
  s.TrustedProxies = Getenv("QELSERVER_TRUSTED_PROXIES");

  s.Server = readServerSettings();
  s.AnswerBudget = answerBudgetOptions();
  s.UserDataListMaxBytes = positive("QELSERVER_USER_DATA_LIST_MAX_BYTES");
  s.RelayChecks.total = positiveUnsigned("QELSERVER_RELAY_CHECKS_MAX");
  s.RelayChecks.perAddress = positiveUnsigned("QELSERVER_RELAY_CHECKS_PER_ADDRESS");

  if (s.DiscoveryWorker) {
    if (auto v = LookupEnv(kResolvedDBDSNEnv)) db.DSN = *v;
    if (auto v = LookupEnv(kResolvedDBNameEnv)) db.Name = *v;
    if (auto v = LookupEnv(kResolvedMeshPublicURLEnv)) s.MeshPublicURL = *v;
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> discoveryWorkerEnvironment(const Settings& resolved,
                                                                            std::string_view meshPublicURL) {
  std::vector<std::pair<std::string, std::string>> out;
  auto pass = [&](std::string_view name, std::string_view value) {
    if (!value.empty()) out.emplace_back(std::string(name), std::string(value));
  };
  pass(kResolvedDBDSNEnv, resolved.Database.DSN);
  pass(kResolvedDBNameEnv, resolved.Database.Name);
  pass(kResolvedMeshPublicURLEnv, meshPublicURL);
  return out;
}

}  // namespace qel::config
