/*
 * Checks how settings are read from the environment: which bad values fall back silently, which
 * ones stop the read with an error, and how a server's resolved values reach its discovery worker.
 * The tests change the real process environment, so those that read settings first create a
 * ScopedEnv, which clears the QELSERVER_ variables and restores them when the scope ends. They
 * then set variables, call SettingsFromEnv or ReadServerSettings again, and compare the result,
 * since nothing is cached between calls.
 */
#include "qel/config/settings.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qel/config/env.hpp"
#include "qel/config/scoped_env.hpp"

namespace qel::config {
namespace {

TEST(ParseInt64, PositiveOrDefault) {
  // One leading sign is accepted and two are not. The two long numbers sit on either side of the
  // int64_t limit: the largest value parses, and one more falls back to 30.
  const std::pair<std::string, int64_t> cases[] = {
      {"", 30},
      {"0", 30},
      {"-5", 30},
      {"7.5", 30},
      {"abc", 30},
      {" 42 ", 42},
      {"+5", 5},
      {"++5", 30},
      {"+-5", 30},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 30},
      {"1e3", 30},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseInt64(in, 30), want) << in;
}

// A value each setting cannot take, and what reading the settings does with
// it: the entry's numbers and switches fall back without a word, a bound
// stops start-up naming itself.
TEST(Settings, ABadValueFollowsItsSettingsRule) {
  using Read = int64_t (*)(const Settings&);
  // Each reader turns one setting into an int64_t, so that a single table can hold durations,
  // counts and switches. They must stay without captures to convert to the Read function pointer.
  // Retention is stored in hours, so 720 hours divided by 24 compares as 30 days.
  const Read days = [](const Settings& s) -> int64_t { return s.server.dataRetention.count() / 24; };
  const Read ttl = [](const Settings& s) -> int64_t { return s.server.challengeTtl.count(); };
  const Read window = [](const Settings& s) -> int64_t { return s.server.authFailWindow.count(); };
  const Read ban = [](const Settings& s) -> int64_t { return s.server.authFailBan.count(); };
  const Read threshold = [](const Settings& s) -> int64_t { return s.server.authFailBanThreshold; };
  const Read autoInit = [](const Settings& s) -> int64_t { return s.database.autoInit; };
  const Read byPort = [](const Settings& s) -> int64_t { return s.database.developmentByPort; };
  const Read diagnostics = [](const Settings& s) -> int64_t { return s.diagnostics; };
  const Read worker = [](const Settings& s) -> int64_t { return s.discoveryWorker; };
  const Read parent = [](const Settings& s) -> int64_t { return s.discoveryParentPID; };
  // read picks the expected outcome: when it is set, the read must succeed and give want; when it
  // is null, the read must fail with error. Rows that expect success leave error empty.
  struct Case {
    std::string name;
    std::string value;
    Read read = nullptr;  // start-up goes on with `want`...
    int64_t want = 0;
    std::string error;  // ...or stops with this
  };
  // The same text can fare differently by group: "+5" is 5 for the ban threshold but an error for
  // the relay bound, which takes digits only. Likewise " 1 " turns on a trimmed switch, while " 1"
  // does not make a worker. 134217729 is one byte over the 128 MiB limit.
  const Case cases[] = {
      {"QELSERVER_DATA_RETENTION_DAYS", "abc", days, 30},
      {"QELSERVER_DATA_RETENTION_DAYS", "0", days, 30},
      {"QELSERVER_CHALLENGE_TTL_SECONDS", "-5", ttl, 60},
      {"QELSERVER_CHALLENGE_TTL_SECONDS", "7.5", ttl, 60},
      {"QELSERVER_AUTH_FAIL_WINDOW_MINUTES", "1e3", window, 30},
      {"QELSERVER_AUTH_FAIL_BAN_MINUTES", "9223372036854775808", ban, 30},
      {"QELSERVER_AUTH_FAIL_BAN_THRESHOLD", "+5", threshold, 5},
      {"QELSERVER_AUTH_FAIL_BAN_THRESHOLD", " 7 ", threshold, 7},
      {"QELSERVER_DB_AUTO_INIT", "true", autoInit, 0},
      {"QELSERVER_DB_AUTO_INIT", "2", autoInit, 0},
      {"QELSERVER_DB_AUTO_INIT", " 1 ", autoInit, 1},
      {"QELSERVER_DEV_DATABASE_BY_PORT", "yes", byPort, 0},
      {"QELSERVER_MESH_DIAGNOSTICS", "on", diagnostics, 0},
      {"QELSERVER_DISCOVERY_WORKER", " 1", worker, 0},
      {"QELSERVER_DISCOVERY_WORKER", "true", worker, 0},
      {"QELSERVER_DISCOVERY_PARENT_PID", "12x", parent, 0},
      {"QELSERVER_MAX_CONNECTIONS", "0", nullptr, 0, "QELSERVER_MAX_CONNECTIONS must be a positive integer"},
      {"QELSERVER_BODY_GRACE_SECONDS", "abc", nullptr, 0, "QELSERVER_BODY_GRACE_SECONDS must be a positive integer"},
      {"QELSERVER_RELAY_CHECKS_MAX", "+5", nullptr, 0, "QELSERVER_RELAY_CHECKS_MAX must be a positive integer"},
      {"QELSERVER_LARGE_ANSWER_TRIM", "2", nullptr, 0, "QELSERVER_LARGE_ANSWER_TRIM must be a boolean"},
      {"QELSERVER_BODY_PEER_RESERVE_BYTES", "134217729", nullptr, 0,
       "QELSERVER_BODY_PEER_RESERVE_BYTES must be between 1 and 134217728"},
  };
  // The environment is rebuilt for each row, so a bad bound from one row cannot make the next one
  // fail.
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set(c.name, c.value);
    auto s = SettingsFromEnv();
    if (c.read) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(s) << c.name << "=" << c.value << ": " << s.error().Text();
      EXPECT_EQ(c.read(*s), c.want) << c.name << "=" << c.value;
    } else {
      ASSERT_FALSE(s) << c.name << "=" << c.value;
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }

  // Every bound says its own name.
  const char* bounds[] = {
      "QELSERVER_MAX_CONNECTIONS",           "QELSERVER_MAX_PARKED_REQUESTS",
      "QELSERVER_MAX_QUEUED_REQUESTS",       "QELSERVER_BODY_MIN_BYTES_PER_SECOND",
      "QELSERVER_BODY_GRACE_SECONDS",        "QELSERVER_BODY_PEER_RESERVE_BYTES",
      "QELSERVER_LARGE_ANSWER_BUDGET_BYTES", "QELSERVER_LARGE_ANSWER_THRESHOLD_BYTES",
      "QELSERVER_LARGE_ANSWER_WAIT_MS",      "QELSERVER_USER_DATA_LIST_MAX_BYTES",
      "QELSERVER_RELAY_CHECKS_MAX",          "QELSERVER_RELAY_CHECKS_PER_ADDRESS",
  };
  // The names are copied into std::string so that the expected message can be built with +. The
  // trim switch is not in this list because its error speaks of a boolean.
  for (const std::string name : bounds) {
    ScopedEnv env;
    env.Set(name, "abc");
    auto s = SettingsFromEnv();
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().Text(), name + " must be a positive integer");
  }
}

TEST(ServerSettings, DefaultsAndHugeValuesCapped) {
  ScopedEnv env;
  // The one value that differs from its default of 10, which shows that the variable is read while
  // its unset neighbours keep their defaults.
  env.Set("QELSERVER_AUTH_FAIL_BAN_THRESHOLD", "3");
  auto s = ReadServerSettings().value();
  EXPECT_EQ(s.dataRetention, std::chrono::hours(30 * 24));
  EXPECT_EQ(s.challengeTtl, std::chrono::seconds(60));
  EXPECT_EQ(s.authFailWindow, std::chrono::minutes(30));
  EXPECT_EQ(s.authFailBan, std::chrono::minutes(30));
  EXPECT_EQ(s.authFailBanThreshold, 3);
  EXPECT_EQ(s.maxConnections, 0u);
  EXPECT_EQ(s.bodyMinBytesPerSecond, 4096u);
  EXPECT_EQ(s.bodyGrace, std::chrono::seconds(5));
  EXPECT_EQ(s.bodyPeerReserveBytes, size_t{32} << 20);

  // A huge value must not wrap into a negative duration.
  env.Set("QELSERVER_DATA_RETENTION_DAYS", "9223372036854775807");
  env.Set("QELSERVER_CHALLENGE_TTL_SECONDS", "9223372036854775807");
  s = ReadServerSettings().value();
  // Nanoseconds are where an uncapped value would overflow. The cap of 106751 days is
  // 9223286400000000000 ns, just below the int64_t limit, so the count stays positive.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(s.dataRetention).count(), 0);
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(s.challengeTtl).count(), 0);
}

TEST(Settings, LimitsKeepTheirDefaultsAndAcceptedValues) {
  ScopedEnv env;
  auto s = SettingsFromEnv().value();
  // Compared with freshly built options instead of literals, so the test still holds when those
  // defaults change.
  const base::http::AnswerBudgetOptions defaults;
  EXPECT_EQ(s.answerBudget.capacity, defaults.capacity);
  EXPECT_EQ(s.answerBudget.threshold, defaults.threshold);
  EXPECT_EQ(s.answerBudget.wait, defaults.wait);
  // Checked as a literal because answerBudgetOptions passes its own default of true and does not
  // use the one in the options.
  EXPECT_TRUE(s.answerBudget.trim);
  EXPECT_FALSE(s.userDataListMaxBytes);
  EXPECT_FALSE(s.relayChecks.total);
  EXPECT_FALSE(s.relayChecks.perAddress);
  EXPECT_FALSE(s.database.autoInit);

  // Blanks around a bound or a boolean are trimmed: " 1000 " reads as 1000 and " off " as false.
  env.Set("QELSERVER_LARGE_ANSWER_BUDGET_BYTES", " 1000 ");
  env.Set("QELSERVER_LARGE_ANSWER_WAIT_MS", "250");
  env.Set("QELSERVER_LARGE_ANSWER_TRIM", " off ");
  env.Set("QELSERVER_USER_DATA_LIST_MAX_BYTES", "4096");
  env.Set("QELSERVER_RELAY_CHECKS_MAX", "3");
  env.Set("QELSERVER_DB_AUTO_INIT", "1");
  env.Set("QELSERVER_MESH_DIAGNOSTICS", "1");
  s = SettingsFromEnv().value();
  EXPECT_EQ(s.answerBudget.capacity, 1000u);
  // The threshold was not set in the second round either, so changing its neighbours must leave it
  // alone.
  EXPECT_EQ(s.answerBudget.threshold, defaults.threshold);
  EXPECT_EQ(s.answerBudget.wait, std::chrono::milliseconds(250));
  EXPECT_FALSE(s.answerBudget.trim);
  // An empty optional does not equal a number, so this also checks that a value is present.
  EXPECT_EQ(s.userDataListMaxBytes, 4096u);
  EXPECT_EQ(s.relayChecks.total, 3u);
  EXPECT_TRUE(s.database.autoInit);
  EXPECT_TRUE(s.diagnostics);
}

// The worker reloads the dotenv file; what the server resolved must win.
TEST(DiscoveryWorkerHandoff, ResolvedValuesSurviveTheWorkersDotenv) {
  ScopedEnv env;
  env.Set("QELSERVER_DB_DSN", "postgres://h/app");
  env.Set("QELSERVER_DB_NAME", "app");
  Settings server = SettingsFromEnv().value();
  // Plays the server's start-up, which picks a database for its port. From here on the Settings
  // and the environment disagree, and the worker has to follow the Settings.
  server.database.dsn = "postgres://h/app_dev_8981";
  server.database.name = "app_dev_8981";
  auto added = DiscoveryWorkerEnvironment(server, "http://192.168.1.7:8981");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"QELSERVER_DISCOVERY_RESOLVED_DB_DSN", "postgres://h/app_dev_8981"},
      {"QELSERVER_DISCOVERY_RESOLVED_DB_NAME", "app_dev_8981"},
      {"QELSERVER_DISCOVERY_RESOLVED_MESH_PUBLIC_URL", "http://192.168.1.7:8981"},
  };
  EXPECT_EQ(added, want);

  // Worker process: inherits, gets the supervisor's variables, loads a
  // dotenv file that names the base database and the automatic URL.
  for (const auto& [k, v] : added) env.Set(k, v);
  // Server and worker share this one environment, so the worker switch is what makes the next
  // SettingsFromEnv look at the resolved names.
  env.Set("QELSERVER_DISCOVERY_WORKER", "1");
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "4242");
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qel-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before LoadEnv opens it.
  std::ofstream(dir / "w.env") << "QELSERVER_DB_DSN=postgres://h/app\nQELSERVER_DB_NAME=app\n"
                                  "QELSERVER_MESH_PUBLIC_URL=auto-lan\nQELSERVER_MESH_MAX_PEERS=7\n";
  ASSERT_TRUE(LoadEnv((dir / "w.env").string()));
  std::filesystem::remove_all(dir);
  Settings worker = SettingsFromEnv().value();
  EXPECT_TRUE(worker.discoveryWorker);
  EXPECT_EQ(worker.discoveryParentPID, 4242);
  EXPECT_EQ(worker.database.dsn, "postgres://h/app_dev_8981");
  EXPECT_EQ(worker.database.name, "app_dev_8981");
  EXPECT_EQ(worker.meshPublicURL, "http://192.168.1.7:8981");
  EXPECT_EQ(Getenv("QELSERVER_MESH_MAX_PEERS"), "7");  // other values still come from the file

  // A server takes no resolved values from its environment, and passes
  // none it does not have.
  env.Unset("QELSERVER_DISCOVERY_WORKER");
  // The resolved variables are still set here; only the worker switch is gone, and that alone
  // brings the plain DSN back.
  EXPECT_EQ(SettingsFromEnv().value().database.dsn, "postgres://h/app");
  // Clears what was set through env as well, so the settings read next have an empty DSN and name.
  // It is destroyed before env, which then restores the state from before the test.
  ScopedEnv clean;
  EXPECT_TRUE(DiscoveryWorkerEnvironment(SettingsFromEnv().value(), "").empty());
}

TEST(DiscoveryParentPID, ParsesOrZero) {
  ScopedEnv env;
  EXPECT_EQ(SettingsFromEnv().value().discoveryParentPID, 0);
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "123");
  EXPECT_EQ(SettingsFromEnv().value().discoveryParentPID, 123);
  // The whole value has to parse: "12x" gives 0, not 12.
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "12x");
  EXPECT_EQ(SettingsFromEnv().value().discoveryParentPID, 0);
}

}  // namespace
}  // namespace qel::config
