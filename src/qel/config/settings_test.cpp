#include "qel/config/settings.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qel/config/env.hpp"
#include "qel/config/scoped_env.hpp"

namespace qel::config {
namespace {

// Core numbers fell back to their default on "abc" or "0" while the mesh's
// stopped start-up: one rule now, blank or a value the setting takes.
TEST(Settings, ABadValueOfAnySettingIsRefusedByName) {
  const std::pair<std::string, bool> numbers[] = {
      {"", true},
      {" 42 ", true},
      {"9223372036854775807", true},
      {"0", false},
      {"-5", false},
      {"7.5", false},
      {"abc", false},
      {"+5", false},
      {"1e3", false},
      {"9223372036854775808", false},
  };
  for (const auto& [value, ok] : numbers) {
    ScopedEnv env;
    env.Set("QELSERVER_DATA_RETENTION_DAYS", value);
    auto s = SettingsFromEnv();
    EXPECT_EQ(s.has_value(), ok) << value;
    if (!ok) {
      EXPECT_EQ(s.error().Text(), "QELSERVER_DATA_RETENTION_DAYS must be a positive integer") << value;
    }
  }
  // Every number and switch the process reads says its own name.
  const std::pair<std::string, std::string> bad[] = {
      {"QELSERVER_CHALLENGE_TTL_SECONDS", "QELSERVER_CHALLENGE_TTL_SECONDS must be a positive integer"},
      {"QELSERVER_AUTH_FAIL_WINDOW_MINUTES", "QELSERVER_AUTH_FAIL_WINDOW_MINUTES must be a positive integer"},
      {"QELSERVER_AUTH_FAIL_BAN_MINUTES", "QELSERVER_AUTH_FAIL_BAN_MINUTES must be a positive integer"},
      {"QELSERVER_AUTH_FAIL_BAN_THRESHOLD", "QELSERVER_AUTH_FAIL_BAN_THRESHOLD must be a positive integer"},
      {"QELSERVER_MAX_CONNECTIONS", "QELSERVER_MAX_CONNECTIONS must be a positive integer"},
      {"QELSERVER_MAX_PARKED_REQUESTS", "QELSERVER_MAX_PARKED_REQUESTS must be a positive integer"},
      {"QELSERVER_MAX_QUEUED_REQUESTS", "QELSERVER_MAX_QUEUED_REQUESTS must be a positive integer"},
      {"QELSERVER_BODY_MIN_BYTES_PER_SECOND", "QELSERVER_BODY_MIN_BYTES_PER_SECOND must be a positive integer"},
      {"QELSERVER_BODY_GRACE_SECONDS", "QELSERVER_BODY_GRACE_SECONDS must be a positive integer"},
      {"QELSERVER_BODY_PEER_RESERVE_BYTES", "QELSERVER_BODY_PEER_RESERVE_BYTES must be a positive integer"},
      {"QELSERVER_LARGE_ANSWER_BUDGET_BYTES", "QELSERVER_LARGE_ANSWER_BUDGET_BYTES must be a positive integer"},
      {"QELSERVER_LARGE_ANSWER_THRESHOLD_BYTES", "QELSERVER_LARGE_ANSWER_THRESHOLD_BYTES must be a positive integer"},
      {"QELSERVER_LARGE_ANSWER_WAIT_MS", "QELSERVER_LARGE_ANSWER_WAIT_MS must be a positive integer"},
      {"QELSERVER_USER_DATA_LIST_MAX_BYTES", "QELSERVER_USER_DATA_LIST_MAX_BYTES must be a positive integer"},
      {"QELSERVER_RELAY_CHECKS_MAX", "QELSERVER_RELAY_CHECKS_MAX must be a positive integer"},
      {"QELSERVER_RELAY_CHECKS_PER_ADDRESS", "QELSERVER_RELAY_CHECKS_PER_ADDRESS must be a positive integer"},
      {"QELSERVER_LARGE_ANSWER_TRIM", "QELSERVER_LARGE_ANSWER_TRIM must be a boolean"},
      {"QELSERVER_DB_AUTO_INIT", "QELSERVER_DB_AUTO_INIT must be a boolean"},
      {"QELSERVER_DEV_DATABASE_BY_PORT", "QELSERVER_DEV_DATABASE_BY_PORT must be a boolean"},
      {"QELSERVER_MESH_DIAGNOSTICS", "QELSERVER_MESH_DIAGNOSTICS must be a boolean"},
  };
  for (const auto& [name, text] : bad) {
    ScopedEnv env;
    env.Set(name, "abc");
    auto s = SettingsFromEnv();
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().Text(), text);
  }
  ScopedEnv env;
  env.Set("QELSERVER_BODY_PEER_RESERVE_BYTES", "134217729");
  EXPECT_EQ(SettingsFromEnv().error().Text(), "QELSERVER_BODY_PEER_RESERVE_BYTES must be between 1 and 134217728");
}

TEST(ServerSettings, DefaultsAndHugeValuesCapped) {
  ScopedEnv env;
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
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(s.dataRetention).count(), 0);
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(s.challengeTtl).count(), 0);
}

TEST(Settings, LimitsKeepTheirDefaultsAndAcceptedValues) {
  ScopedEnv env;
  auto s = SettingsFromEnv().value();
  const base::http::AnswerBudgetOptions defaults;
  EXPECT_EQ(s.answerBudget.capacity, defaults.capacity);
  EXPECT_EQ(s.answerBudget.threshold, defaults.threshold);
  EXPECT_EQ(s.answerBudget.wait, defaults.wait);
  EXPECT_TRUE(s.answerBudget.trim);
  EXPECT_FALSE(s.userDataListMaxBytes);
  EXPECT_FALSE(s.relayChecks.total);
  EXPECT_FALSE(s.relayChecks.perAddress);
  EXPECT_FALSE(s.database.autoInit);

  env.Set("QELSERVER_LARGE_ANSWER_BUDGET_BYTES", " 1000 ");
  env.Set("QELSERVER_LARGE_ANSWER_WAIT_MS", "250");
  env.Set("QELSERVER_LARGE_ANSWER_TRIM", " off ");
  env.Set("QELSERVER_USER_DATA_LIST_MAX_BYTES", "4096");
  env.Set("QELSERVER_RELAY_CHECKS_MAX", "3");
  env.Set("QELSERVER_DB_AUTO_INIT", "1");
  env.Set("QELSERVER_MESH_DIAGNOSTICS", "true");
  s = SettingsFromEnv().value();
  EXPECT_EQ(s.answerBudget.capacity, 1000u);
  EXPECT_EQ(s.answerBudget.threshold, defaults.threshold);
  EXPECT_EQ(s.answerBudget.wait, std::chrono::milliseconds(250));
  EXPECT_FALSE(s.answerBudget.trim);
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
  env.Set("QELSERVER_DISCOVERY_WORKER", "1");
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "4242");
  auto dir = std::filesystem::temp_directory_path() / ("qel-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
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
  EXPECT_EQ(SettingsFromEnv().value().database.dsn, "postgres://h/app");
  ScopedEnv clean;
  EXPECT_TRUE(DiscoveryWorkerEnvironment(SettingsFromEnv().value(), "").empty());
}

TEST(DiscoveryParentPID, ParsesOrZero) {
  ScopedEnv env;
  EXPECT_EQ(SettingsFromEnv().value().discoveryParentPID, 0);
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "123");
  EXPECT_EQ(SettingsFromEnv().value().discoveryParentPID, 123);
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "12x");
  EXPECT_EQ(SettingsFromEnv().value().discoveryParentPID, 0);
}

}  // namespace
}  // namespace qel::config
