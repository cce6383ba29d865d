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

TEST(ServerSettings, DefaultsAndHugeValuesCapped) {
  ScopedEnv env;
  env.Set("QELSERVER_DATA_RETENTION_DAYS", "0");
  env.Set("QELSERVER_AUTH_FAIL_BAN_THRESHOLD", "3");
  auto s = ReadServerSettings();
  EXPECT_EQ(s.dataRetention, std::chrono::hours(30 * 24));
  EXPECT_EQ(s.challengeTtl, std::chrono::seconds(60));
  EXPECT_EQ(s.authFailWindow, std::chrono::minutes(30));
  EXPECT_EQ(s.authFailBan, std::chrono::minutes(30));
  EXPECT_EQ(s.authFailBanThreshold, 3);

  // A huge value must not wrap into a negative duration.
  env.Set("QELSERVER_DATA_RETENTION_DAYS", "9223372036854775807");
  env.Set("QELSERVER_CHALLENGE_TTL_SECONDS", "9223372036854775807");
  s = ReadServerSettings();
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(s.dataRetention).count(), 0);
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(s.challengeTtl).count(), 0);
}

// Settings read where they were used before keep their defaults and what
// each accepted.
TEST(Settings, LimitsKeepTheirDefaultsAndAcceptedValues) {
  ScopedEnv env;
  auto s = SettingsFromEnv();
  const base::http::AnswerBudgetOptions defaults;
  EXPECT_EQ(s.answerBudget.capacity, defaults.capacity);
  EXPECT_EQ(s.answerBudget.threshold, defaults.threshold);
  EXPECT_EQ(s.answerBudget.wait, defaults.wait);
  EXPECT_TRUE(s.answerBudget.trim);
  EXPECT_FALSE(s.userDataListMaxBytes);
  EXPECT_FALSE(s.relayChecks.total);
  EXPECT_FALSE(s.relayChecks.perAddress);

  env.Set("QELSERVER_LARGE_ANSWER_BUDGET_BYTES", " 1000 ");
  env.Set("QELSERVER_LARGE_ANSWER_THRESHOLD_BYTES", "-3");
  env.Set("QELSERVER_LARGE_ANSWER_WAIT_MS", "250");
  env.Set("QELSERVER_LARGE_ANSWER_TRIM", " 0 ");
  env.Set("QELSERVER_USER_DATA_LIST_MAX_BYTES", "+4096");
  env.Set("QELSERVER_RELAY_CHECKS_MAX", "3");
  env.Set("QELSERVER_RELAY_CHECKS_PER_ADDRESS", "two");
  s = SettingsFromEnv();
  EXPECT_EQ(s.answerBudget.capacity, 1000u);
  EXPECT_EQ(s.answerBudget.threshold, defaults.threshold);
  EXPECT_EQ(s.answerBudget.wait, std::chrono::milliseconds(250));
  EXPECT_FALSE(s.answerBudget.trim);
  EXPECT_EQ(s.userDataListMaxBytes, 4096u);
  EXPECT_EQ(s.relayChecks.total, 3u);
  EXPECT_FALSE(s.relayChecks.perAddress);

  env.Set("QELSERVER_LARGE_ANSWER_TRIM", "");
  env.Set("QELSERVER_RELAY_CHECKS_MAX", "0");
  s = SettingsFromEnv();
  EXPECT_TRUE(s.answerBudget.trim);
  EXPECT_FALSE(s.relayChecks.total);
}

// The worker reloads the dotenv file; what the server resolved must win.
TEST(DiscoveryWorkerHandoff, ResolvedValuesSurviveTheWorkersDotenv) {
  ScopedEnv env;
  env.Set("QELSERVER_DB_DSN", "postgres://h/app");
  env.Set("QELSERVER_DB_NAME", "app");
  Settings server = SettingsFromEnv();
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
  Settings worker = SettingsFromEnv();
  EXPECT_TRUE(worker.discoveryWorker);
  EXPECT_EQ(worker.discoveryParentPID, 4242);
  EXPECT_EQ(worker.database.dsn, "postgres://h/app_dev_8981");
  EXPECT_EQ(worker.database.name, "app_dev_8981");
  EXPECT_EQ(worker.meshPublicURL, "http://192.168.1.7:8981");
  EXPECT_EQ(Getenv("QELSERVER_MESH_MAX_PEERS"), "7");  // other values still come from the file

  // A server takes no resolved values from its environment, and passes
  // none it does not have.
  env.Unset("QELSERVER_DISCOVERY_WORKER");
  EXPECT_EQ(SettingsFromEnv().database.dsn, "postgres://h/app");
  ScopedEnv clean;
  EXPECT_TRUE(DiscoveryWorkerEnvironment(SettingsFromEnv(), "").empty());
}

TEST(DiscoveryParentPID, ParsesOrZero) {
  ScopedEnv env;
  EXPECT_EQ(SettingsFromEnv().discoveryParentPID, 0);
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "123");
  EXPECT_EQ(SettingsFromEnv().discoveryParentPID, 123);
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "12x");
  EXPECT_EQ(SettingsFromEnv().discoveryParentPID, 0);
}

}  // namespace
}  // namespace qel::config
