#include "qel/config/settings.hpp"

#include <algorithm>
#include <limits>

#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::config {

namespace {

bool SwitchedOn(std::string_view name) { return TrimSpace(Getenv(name)) == "1"; }

// A positive integer, else unset.
std::optional<size_t> Positive(std::string_view name) {
  int64_t v = ParseInt64(Getenv(name), 0);
  if (v <= 0) return std::nullopt;
  return static_cast<size_t>(v);
}

// The relay-check bounds take an unsigned integer; anything else, or zero,
// keeps the default.
std::optional<size_t> PositiveUnsigned(std::string_view name) {
  auto v = ParseEnvUint64(name, 0);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<size_t>(*v);
}

base::http::AnswerBudgetOptions answerBudgetOptions() {
  base::http::AnswerBudgetOptions o;
  o.capacity = Positive("QELSERVER_LARGE_ANSWER_BUDGET_BYTES").value_or(o.capacity);
  o.threshold = Positive("QELSERVER_LARGE_ANSWER_THRESHOLD_BYTES").value_or(o.threshold);
  if (auto ms = Positive("QELSERVER_LARGE_ANSWER_WAIT_MS")) o.wait = std::chrono::milliseconds(*ms);
  o.trim = TrimSpace(Getenv("QELSERVER_LARGE_ANSWER_TRIM")) != "0";
  return o;
}

}  // namespace

int64_t ParseInt64(std::string_view value, int64_t def) {
  auto v = base::ParseInt64(base::TrimSpace(value));
  if (!v || *v <= 0) return def;
  return *v;
}

ServerSettings ReadServerSettings() {
  // Durations are used as signed nanosecond counts downstream: a huge value
  // is capped at the longest such duration instead of wrapping negative.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  auto capped = [](int64_t v, int64_t unit_seconds) { return std::min(v, kMaxSeconds / unit_seconds); };
  ServerSettings s;
  s.dataRetention = std::chrono::hours(capped(ParseInt64(Getenv("QELSERVER_DATA_RETENTION_DAYS"), 30), 24 * 3600) * 24);
  s.challengeTtl = std::chrono::seconds(capped(ParseInt64(Getenv("QELSERVER_CHALLENGE_TTL_SECONDS"), 60), 1));
  s.authFailWindow = std::chrono::minutes(capped(ParseInt64(Getenv("QELSERVER_AUTH_FAIL_WINDOW_MINUTES"), 30), 60));
  s.authFailBan = std::chrono::minutes(capped(ParseInt64(Getenv("QELSERVER_AUTH_FAIL_BAN_MINUTES"), 30), 60));
  s.authFailBanThreshold = ParseInt64(Getenv("QELSERVER_AUTH_FAIL_BAN_THRESHOLD"), 10);
  s.maxConnections = static_cast<size_t>(ParseInt64(Getenv("QELSERVER_MAX_CONNECTIONS"), 0));
  s.maxParkedRequests = static_cast<size_t>(ParseInt64(Getenv("QELSERVER_MAX_PARKED_REQUESTS"), 0));
  s.maxQueuedRequests = static_cast<size_t>(ParseInt64(Getenv("QELSERVER_MAX_QUEUED_REQUESTS"), 0));
  return s;
}

Settings SettingsFromEnv() {
  Settings s;
  s.address = Getenv("QELSERVER_ADDR");
  s.discoveryWorker = Getenv(kDiscoveryWorkerEnv) == "1";
  s.discoveryParentPID = base::ParseInt64(Getenv(kDiscoveryParentPIDEnv)).value_or(0);
  s.diagnostics = SwitchedOn("QELSERVER_MESH_DIAGNOSTICS");

  auto& db = s.database;
  db.dsn = Getenv("QELSERVER_DB_DSN");
  db.name = Getenv("QELSERVER_DB_NAME");
  db.user = Getenv("QELSERVER_DB_USER");
  db.password = Getenv("QELSERVER_DB_PASSWORD");
  db.superDSN = Getenv("QELSERVER_DB_SUPER_DSN");
  db.autoInit = SwitchedOn("QELSERVER_DB_AUTO_INIT");
  db.developmentByPort = SwitchedOn("QELSERVER_DEV_DATABASE_BY_PORT");

  s.tlsCertFile = std::string(TrimSpace(Getenv("QELSERVER_TLS_CERT_FILE")));
  s.tlsKeyFile = std::string(TrimSpace(Getenv("QELSERVER_TLS_KEY_FILE")));
  s.meshPublicURL = Getenv("QELSERVER_MESH_PUBLIC_URL");
  s.meshSeedURLsConfigured = !TrimSpace(Getenv("QELSERVER_MESH_SEED_URLS")).empty();
  s.serviceKeySecret = Getenv("QELSERVER_SERVICE_KEY_SECRET");
  s.groupTransportKEKSecret = Getenv("QELSERVER_GROUP_TRANSPORT_KEK_SECRET");
  s.trustedProxies = Getenv("QELSERVER_TRUSTED_PROXIES");

  s.server = ReadServerSettings();
  s.answerBudget = answerBudgetOptions();
  s.userDataListMaxBytes = Positive("QELSERVER_USER_DATA_LIST_MAX_BYTES");
  s.relayChecks.total = PositiveUnsigned("QELSERVER_RELAY_CHECKS_MAX");
  s.relayChecks.perAddress = PositiveUnsigned("QELSERVER_RELAY_CHECKS_PER_ADDRESS");

  if (s.discoveryWorker) {
    if (auto v = LookupEnv(kResolvedDBDSNEnv)) db.dsn = *v;
    if (auto v = LookupEnv(kResolvedDBNameEnv)) db.name = *v;
    if (auto v = LookupEnv(kResolvedMeshPublicURLEnv)) s.meshPublicURL = *v;
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> DiscoveryWorkerEnvironment(const Settings& resolved,
                                                                            std::string_view meshPublicURL) {
  std::vector<std::pair<std::string, std::string>> out;
  auto pass = [&](std::string_view name, std::string_view value) {
    if (!value.empty()) out.emplace_back(std::string(name), std::string(value));
  };
  pass(kResolvedDBDSNEnv, resolved.database.dsn);
  pass(kResolvedDBNameEnv, resolved.database.name);
  pass(kResolvedMeshPublicURLEnv, meshPublicURL);
  return out;
}

}  // namespace qel::config
