#include "qel/app/dev_database.hpp"

#include <gtest/gtest.h>

#include "qel/config/env.hpp"
#include "qel/config/scoped_env.hpp"

namespace qel::app {
namespace {

TEST(DatabaseDSNWithName, Table) {
  const std::string scheme_error =
      "port-isolated development databases require a postgres:// or postgresql:// QELSERVER_DB_DSN";
  struct Case {
    std::string dsn, want, error;
  };
  const Case cases[] = {
      {"postgres://localhost:5432/app?sslmode=disable", "postgres://localhost:5432/x_dev_1?sslmode=disable", ""},
      {" postgresql://user:p%40ss@db.example/app%2Fold ", "postgresql://user:p%40ss@db.example/x_dev_1", ""},
      {"POSTGRES://u:p@h", "postgres://u:p@h/x_dev_1", ""},
      {"postgres://h:1/a?b=c&d=e#frag", "postgres://h:1/x_dev_1?b=c&d=e#frag", ""},
      {"postgres://[::1]:5432/a", "postgres://[::1]:5432/x_dev_1", ""},
      {"host=/tmp dbname=app", "", scheme_error},
      {"postgres:///app?host=/tmp", "", scheme_error},
      {"mysql://h/app", "", scheme_error},
      {"", "", scheme_error},
      {":nope", "", "parse QELSERVER_DB_DSN: missing protocol scheme"},
      {"postgres://u:se%zzcret@h/db", "", "parse QELSERVER_DB_DSN: invalid URL escape"},
      {"postgres://h ost/db", "", "parse QELSERVER_DB_DSN: invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto r = DatabaseDSNWithName(c.dsn, "x_dev_1");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.dsn << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.dsn;
    } else {
      ASSERT_FALSE(r) << c.dsn;
      EXPECT_EQ(r.error().Text(), c.error) << c.dsn;
    }
  }
  // A name that needs escaping in a path.
  EXPECT_EQ(*DatabaseDSNWithName("postgres://h/a", "a b/c"), "postgres://h/a%20b%2Fc");
}

TEST(ConfigureDevelopmentDatabase, RewritesNameAndDSN) {
  config::ScopedEnv env;
  env.Set("QELSERVER_DB_DSN", "postgres://localhost:5432/app?sslmode=disable");
  env.Set("QELSERVER_DB_NAME", " app ");

  auto settings = config::SettingsFromEnv().value();
  auto off = ConfigureDevelopmentDatabase(settings.database, ":8980");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, "");
  EXPECT_EQ(settings.database.name, " app ");

  env.Set("QELSERVER_DEV_DATABASE_BY_PORT", " 1 ");
  settings = config::SettingsFromEnv().value();
  auto name = ConfigureDevelopmentDatabase(settings.database, ":8980");
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "app_dev_8980");
  EXPECT_EQ(settings.database.name, "app_dev_8980");
  EXPECT_EQ(settings.database.dsn, "postgres://localhost:5432/app_dev_8980?sslmode=disable");
  // The environment is the operator's: nothing is written back.
  EXPECT_EQ(config::Getenv("QELSERVER_DB_NAME"), " app ");
}

TEST(ConfigureDevelopmentDatabase, Refusals) {
  struct Case {
    std::string listener, name, dsn, error;
  };
  const std::string long_name(63 - 10, 'n');  // + "_dev_8980" (9) = 62, + "_dev_10000"(10) = 63
  const Case cases[] = {
      {"8980", "app", "postgres://h/app", "port-isolated development database requires a valid TCP port"},
      {":0", "app", "postgres://h/app", "port-isolated development database requires a valid TCP port"},
      {":65536", "app", "postgres://h/app", "port-isolated development database requires a valid TCP port"},
      {":http", "app", "postgres://h/app", "port-isolated development database requires a valid TCP port"},
      {":8980", "  ", "postgres://h/app", "QELSERVER_DB_NAME is required for port-isolated development databases"},
      {":10000", long_name + "x", "postgres://h/app",
       "port-isolated development database name exceeds PostgreSQL's 63-byte limit"},
      {":8980", "app", "host=/tmp dbname=app",
       "port-isolated development databases require a postgres:// or postgresql:// QELSERVER_DB_DSN"},
  };
  for (const auto& c : cases) {
    config::ScopedEnv env;
    env.Set("QELSERVER_DEV_DATABASE_BY_PORT", "1");
    env.Set("QELSERVER_DB_NAME", c.name);
    env.Set("QELSERVER_DB_DSN", c.dsn);
    auto settings = config::SettingsFromEnv().value();
    auto r = ConfigureDevelopmentDatabase(settings.database, c.listener);
    ASSERT_FALSE(r) << c.listener << " " << c.name;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(settings.database.dsn, c.dsn);  // nothing changed
  }
  config::ScopedEnv env;
  env.Set("QELSERVER_DEV_DATABASE_BY_PORT", "1");
  env.Set("QELSERVER_DB_NAME", long_name);
  env.Set("QELSERVER_DB_DSN", "postgres://h/app");
  auto settings = config::SettingsFromEnv().value();
  auto at_limit = ConfigureDevelopmentDatabase(settings.database, "[::1]:10000");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 63u);
}

}  // namespace
}  // namespace qel::app
