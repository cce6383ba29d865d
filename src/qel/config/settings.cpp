/*
 * Turns the process environment into one Settings value. ParseInt64 and SwitchedOn swallow bad
 * input and give a default or false, while Positive, ParseEnvPositive and Switch return an error
 * that QEL_TRY carries out through ReadServerSettings or answerBudgetOptions to SettingsFromEnv,
 * so the first bad bound ends the read and no half-filled Settings gets out. A server gives its
 * resolved values to DiscoveryWorkerEnvironment, and SettingsFromEnv in the worker lays them over
 * the plain variables as its last step.
 */
#include "qel/config/settings.hpp"

#include <algorithm>
#include <limits>

#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::config {

namespace {

// The process entry's switches: on at "1" only, anything else is off.
bool SwitchedOn(std::string_view name) { return TrimSpace(Getenv(name)) == "1"; }

// The bounds' switches: booleans, read as the feature flags are.
Result<bool> Switch(std::string_view name, bool def = false) { return ParseEnvBool(name, def); }

// A positive integer when set; unset keeps the default of whoever uses it.
Result<std::optional<size_t>> Positive(std::string_view name) {
  // Blank is settled here, so the 1 passed below is only a filler: ParseEnvPositive sees a value
  // that is not blank.
  if (TrimSpace(Getenv(name)).empty()) return std::optional<size_t>();
  return std::optional<size_t>(static_cast<size_t>(QEL_TRY(ParseEnvPositive(name, 1))));
}

Result<base::http::AnswerBudgetOptions> answerBudgetOptions() {
  base::http::AnswerBudgetOptions o;
  o.capacity = QEL_TRY(Positive("QELSERVER_LARGE_ANSWER_BUDGET_BYTES")).value_or(o.capacity);
  o.threshold = QEL_TRY(Positive("QELSERVER_LARGE_ANSWER_THRESHOLD_BYTES")).value_or(o.threshold);
  // Converted only when set, so that an unset variable leaves the default wait of the options in
  // place.
  if (auto ms = QEL_TRY(Positive("QELSERVER_LARGE_ANSWER_WAIT_MS"))) o.wait = std::chrono::milliseconds(*ms);
  o.trim = QEL_TRY(Switch("QELSERVER_LARGE_ANSWER_TRIM", true));
  return o;
}

}  // namespace

int64_t ParseInt64(std::string_view value, int64_t def) {
  // Zero and negatives fall back just like text that does not parse: with a default of 30, "0" and
  // "7.5" both give 30, while " 42 " gives 42.
  auto v = base::ParseInt64(base::TrimSpace(value));
  if (!v || *v <= 0) return def;
  return *v;
}

Result<int64_t> ParseEnvPositive(std::string_view name, int64_t def) {
  // v is a view into raw, so raw has to live until the parse is done.
  const std::string raw = Getenv(name);
  const std::string_view v = TrimSpace(raw);
  if (v.empty()) return def;
  // Digits only, as every unsigned setting is written.
  auto n = base::ParseUint64(v);
  // The parse is unsigned, so the signed limit is checked here: 9223372036854775808 fits a
  // uint64_t but would turn negative in the cast below.
  if (!n || *n < 1 || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Failf("{} must be a positive integer", name);
  }
  return static_cast<int64_t>(*n);
}

Result<ServerSettings> ReadServerSettings() {
  // Durations are used as signed nanosecond counts downstream: a huge value
  // is capped at the longest such duration instead of wrapping negative.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The cap is in the setting's own unit. kMaxSeconds is 9223372036, which allows 9223372036 /
  // 86400 = 106751 days or 153722867 minutes.
  auto capped = [](int64_t v, int64_t unit_seconds) { return std::min(v, kMaxSeconds / unit_seconds); };
  ServerSettings s;
  // Days are capped before they are multiplied into hours, so the product stays at or below 106751
  // * 24 = 2562024.
  s.dataRetention = std::chrono::hours(capped(ParseInt64(Getenv("QELSERVER_DATA_RETENTION_DAYS"), 30), 24 * 3600) * 24);
  s.challengeTtl = std::chrono::seconds(capped(ParseInt64(Getenv("QELSERVER_CHALLENGE_TTL_SECONDS"), 60), 1));
  s.authFailWindow = std::chrono::minutes(capped(ParseInt64(Getenv("QELSERVER_AUTH_FAIL_WINDOW_MINUTES"), 30), 60));
  s.authFailBan = std::chrono::minutes(capped(ParseInt64(Getenv("QELSERVER_AUTH_FAIL_BAN_MINUTES"), 30), 60));
  s.authFailBanThreshold = ParseInt64(Getenv("QELSERVER_AUTH_FAIL_BAN_THRESHOLD"), 10);
  // 0 below: sized from the machine.
  s.maxConnections = QEL_TRY(Positive("QELSERVER_MAX_CONNECTIONS")).value_or(0);
  s.maxParkedRequests = QEL_TRY(Positive("QELSERVER_MAX_PARKED_REQUESTS")).value_or(0);
  s.maxQueuedRequests = QEL_TRY(Positive("QELSERVER_MAX_QUEUED_REQUESTS")).value_or(0);
  s.bodyMinBytesPerSecond = QEL_TRY(Positive("QELSERVER_BODY_MIN_BYTES_PER_SECOND")).value_or(s.bodyMinBytesPerSecond);
  s.bodyGrace =
      std::chrono::seconds(capped(QEL_TRY(ParseEnvPositive("QELSERVER_BODY_GRACE_SECONDS", s.bodyGrace.count())), 1));
  // At most half of the 256 MiB body budget: clients keep the rest.
  constexpr size_t kMaxReserve = size_t{128} << 20;
  s.bodyPeerReserveBytes = QEL_TRY(Positive("QELSERVER_BODY_PEER_RESERVE_BYTES")).value_or(s.bodyPeerReserveBytes);
  // The limit itself is accepted: 134217728 passes and 134217729 does not. Zero was already
  // refused by Positive.
  if (s.bodyPeerReserveBytes > kMaxReserve) {
    return base::Failf("QELSERVER_BODY_PEER_RESERVE_BYTES must be between 1 and {}", kMaxReserve);
  }
  return s;
}

Result<Settings> SettingsFromEnv() {
  Settings s;
  s.address = Getenv("QELSERVER_ADDR");
  // Compared without trimming, unlike SwitchedOn, so " 1" does not make a worker.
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
  // Only whether a list was given is kept, not the list.
  s.meshSeedURLsConfigured = !TrimSpace(Getenv("QELSERVER_MESH_SEED_URLS")).empty();
  s.serviceKeySecret = Getenv("QELSERVER_SERVICE_KEY_SECRET");
  s.groupTransportKEKSecret = Getenv("QELSERVER_GROUP_TRANSPORT_KEK_SECRET");
  s.trustedProxies = Getenv("QELSERVER_TRUSTED_PROXIES");

  s.server = QEL_TRY(ReadServerSettings());
  s.answerBudget = QEL_TRY(answerBudgetOptions());
  s.userDataListMaxBytes = QEL_TRY(Positive("QELSERVER_USER_DATA_LIST_MAX_BYTES"));
  s.relayChecks.total = QEL_TRY(Positive("QELSERVER_RELAY_CHECKS_MAX"));
  s.relayChecks.perAddress = QEL_TRY(Positive("QELSERVER_RELAY_CHECKS_PER_ADDRESS"));

  // This has to come after the plain reads, or they would overwrite the resolved values. A name
  // that is not set leaves its plain variable in force.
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
    // An empty value is left out, so the worker finds no override for it and keeps what its own
    // variable says.
    if (!value.empty()) out.emplace_back(std::string(name), std::string(value));
  };
  pass(kResolvedDBDSNEnv, resolved.database.dsn);
  pass(kResolvedDBNameEnv, resolved.database.name);
  pass(kResolvedMeshPublicURLEnv, meshPublicURL);
  return out;
}

}  // namespace qel::config
