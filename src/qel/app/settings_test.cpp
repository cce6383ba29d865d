#include "qel/app/settings.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qel/config/env.hpp"
#include "qel/config/scoped_env.hpp"

namespace qel::app {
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
  for (const auto& [in, want] : cases) EXPECT_EQ(parseInt64(in, 30), want) << in;
}

TEST(ServerSettings, DefaultsAndHugeValuesCapped) {
  config::ScopedEnv env;
  env.Set("QELSERVER_DATA_RETENTION_DAYS", "0");
  env.Set("QELSERVER_AUTH_FAIL_BAN_THRESHOLD", "3");
  auto s = readServerSettings();
  EXPECT_EQ(s.data_retention, std::chrono::hours(30 * 24));
  EXPECT_EQ(s.challenge_ttl, std::chrono::seconds(60));
  EXPECT_EQ(s.auth_fail_window, std::chrono::minutes(30));
  EXPECT_EQ(s.auth_fail_ban, std::chrono::minutes(30));
  EXPECT_EQ(s.auth_fail_ban_threshold, 3);

  // A huge value must not wrap into a negative duration.
  env.Set("QELSERVER_DATA_RETENTION_DAYS", "9223372036854775807");
  env.Set("QELSERVER_CHALLENGE_TTL_SECONDS", "9223372036854775807");
  s = readServerSettings();
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(s.data_retention).count(), 0);
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(s.challenge_ttl).count(), 0);
}

// The worker reloads the dotenv file; what the server resolved must win.
TEST(DiscoveryWorkerHandoff, ResolvedValuesSurviveTheWorkersDotenv) {
  config::ScopedEnv env;
  env.Set("QELSERVER_DB_DSN", "postgres://h/app_dev_8981");
  env.Set("QELSERVER_DB_NAME", "app_dev_8981");
  env.Set("QELSERVER_MESH_PUBLIC_URL", "http://192.168.1.7:8981");
  auto added = discoveryWorkerEnvironment(4242);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"QELSERVER_DISCOVERY_WORKER", "1"},
      {"QELSERVER_DISCOVERY_PARENT_PID", "4242"},
      {"QELSERVER_DISCOVERY_RESOLVED_DB_DSN", "postgres://h/app_dev_8981"},
      {"QELSERVER_DISCOVERY_RESOLVED_DB_NAME", "app_dev_8981"},
      {"QELSERVER_DISCOVERY_RESOLVED_MESH_PUBLIC_URL", "http://192.168.1.7:8981"},
  };
  EXPECT_EQ(added, want);

  // Worker process: inherits, adds the supervisor's variables, loads a
  // dotenv file that names the base database and the automatic URL.
  for (const auto& [k, v] : added) env.Set(k, v);
  auto dir = std::filesystem::temp_directory_path() / ("qel-app-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "w.env") << "QELSERVER_DB_DSN=postgres://h/app\nQELSERVER_DB_NAME=app\n"
                                  "QELSERVER_MESH_PUBLIC_URL=auto-lan\nQELSERVER_MESH_MAX_PEERS=7\n";
  ASSERT_TRUE(config::LoadEnv((dir / "w.env").string()));
  EXPECT_EQ(config::Getenv("QELSERVER_DB_NAME"), "app");
  ASSERT_TRUE(reapplyResolvedServerSettings());
  EXPECT_EQ(config::Getenv("QELSERVER_DB_DSN"), "postgres://h/app_dev_8981");
  EXPECT_EQ(config::Getenv("QELSERVER_DB_NAME"), "app_dev_8981");
  EXPECT_EQ(config::Getenv("QELSERVER_MESH_PUBLIC_URL"), "http://192.168.1.7:8981");
  EXPECT_EQ(config::Getenv("QELSERVER_MESH_MAX_PEERS"), "7");  // other values still come from the file
  std::filesystem::remove_all(dir);

  // Unset values are not passed, and nothing passed changes nothing.
  config::ScopedEnv clean;
  EXPECT_EQ(discoveryWorkerEnvironment(1).size(), 2u);
  ASSERT_TRUE(reapplyResolvedServerSettings());
  EXPECT_FALSE(config::LookupEnv("QELSERVER_DB_DSN"));
}

TEST(RedactDatabaseAddresses, HidesPasswordsOfConfiguredDSNs) {
  config::ScopedEnv env;
  env.Set("QELSERVER_DB_DSN", " postgres://app:hunter22@db.example/app ");
  env.Set("QELSERVER_DB_SUPER_DSN", "host=/tmp user=postgres password=rootpw dbname=postgres");
  std::string text = redactDatabaseAddresses(
      "open postgres://app:hunter22@db.example/app: refused; super host=/tmp user=postgres password=rootpw "
      "dbname=postgres");
  EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  EXPECT_EQ(text.find("rootpw"), std::string::npos) << text;
  EXPECT_NE(text.find("db.example/app"), std::string::npos) << text;
  EXPECT_EQ(redactDatabaseAddresses("no address here"), "no address here");
}

TEST(DiscoveryParentPID, ParsesOrZero) {
  config::ScopedEnv env;
  EXPECT_EQ(discoveryParentPID(), 0);
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "123");
  EXPECT_EQ(discoveryParentPID(), 123);
  env.Set("QELSERVER_DISCOVERY_PARENT_PID", "12x");
  EXPECT_EQ(discoveryParentPID(), 0);
}

}  // namespace
}  // namespace qel::app
