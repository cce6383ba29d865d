// The process entry, run as the real executable against the test cluster:
// start-up lines, serving, the shutdown on SIGTERM, worker mode and the
// fatal lines of start-up.

#include <libpq-fe.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "qel/base/context.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/db/migrate.hpp"
#include "support/pg_fixture.hpp"
#include "support/process_harness.hpp"
#include "support/test_env.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using testsupport::DeadlineIn;
using testsupport::ProcessHarness;
using testsupport::ProcessOptions;

constexpr auto kStartWait = 60s;

// The text of a log line after its "YYYY/MM/DD HH:MM:SS " stamp.
std::string TextOf(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

std::vector<std::string> Texts(const ProcessHarness& p) {
  std::vector<std::string> out;
  for (const auto& l : p.StderrLines()) out.push_back(TextOf(l));
  return out;
}

std::unique_ptr<ProcessHarness> start(std::map<std::string, std::string> env) {
  ProcessOptions opts;
  opts.env = std::move(env);
  auto p = ProcessHarness::Start(std::move(opts));
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

// A postgres:// form of the test cluster's address for `dbname` (the
// per-port development database needs one); the host in the query wins.
std::string UrlDSN(const std::string& dbname) {
  std::map<std::string, std::string> kv;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(testsupport::TestClusterDSN().c_str(), &err);
  if (err) PQfreemem(err);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (o->val) kv[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  auto esc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string user = kv.count("user") ? esc(kv["user"]) : "postgres";
  if (kv.count("password")) user += ":" + esc(kv["password"]);
  std::string q = "?host=" + esc(kv.count("host") ? kv["host"] : "localhost");
  if (kv.count("port")) q += "&port=" + kv["port"];
  return "postgresql://" + user + "@cluster/" + dbname + q;
}

TEST(Main, ServesAndShutsDownInOrder) {
  auto port = testsupport::FreeTcpPort();
  ASSERT_TRUE(port);
  // The entry's own numbers and switches it cannot read take their defaults
  // without a line: with the role and database creation on, start-up would
  // stop for want of QELSERVER_DB_SUPER_DSN.
  auto p = start({{"QELSERVER_DB_DSN", testsupport::TestDb().dsn},
                  {"QELSERVER_ADDR", "127.0.0.1:" + std::to_string(*port)},
                  {"QELSERVER_MESH_PUBLIC_URL", "auto-loopback"},
                  {"QELSERVER_MESH_ALLOW_HTTP", "1"},
                  {"QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", "1"},
                  {"QELSERVER_SERVICE_KEY_SECRET", "main-test-service-key-secret"},
                  {"QELSERVER_DATA_RETENTION_DAYS", "x"},
                  {"QELSERVER_CHALLENGE_TTL_SECONDS", "0"},
                  {"QELSERVER_AUTH_FAIL_BAN_THRESHOLD", "-1"},
                  {"QELSERVER_DB_AUTO_INIT", "true"},
                  {"QELSERVER_MESH_DIAGNOSTICS", "2"}});
  ASSERT_TRUE(p);
  const std::string listening = "QelServer listening on http://127.0.0.1:" + std::to_string(*port);
  ASSERT_TRUE(p->WaitForLine(listening, DeadlineIn(kStartWait))) << p->Tail();
  ASSERT_TRUE(p->WaitReady("127.0.0.1", *port, DeadlineIn(kStartWait))) << p->Tail();

  // The schema was applied before serving: the core list and every later
  // step, each with its ledger row.
  base::pg::Rows holder;
  auto row = testsupport::TestPool()->QueryRow(base::Context::Background(),
                                               "SELECT count(*) FROM qelserver_schema_migrations", {}, holder);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Int(0), static_cast<int64_t>(db::AdditionalSchemaSteps(true).size() + 1));

  // A second SIGTERM during the shutdown changes nothing.
  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto st = p->WaitExit(DeadlineIn(30s));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->ToString() << "\n" << p->Tail();
  auto lines = Texts(*p);
  // The retention janitor's first pass runs beside serving; while tables of
  // subsystems not built yet are missing from the schema it reports them.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("QelServer retention cleanup failed for "); });
  // Its Group join steps write their lines even when the shutdown cuts the
  // pass short.
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("Group join expiry failed: ") || l.starts_with("Group join retention failed: ");
  });
  // The supervised discovery worker shares the output: a loopback relay
  // offers no catalog for discovery, so its worker ends at start and is
  // started again until the shutdown stops it.
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("discovery ") ||
           l == "mesh direct client local advertisement does not belong to its signing identity";
  });
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], listening);
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with("QelServer listening on ") || l.starts_with("QelServer LAN address: http://")) << l;
  }
}

TEST(Main, TakenPortMovesOnAndNamesTheDevelopmentDatabase) {
  auto held = base::http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  int taken = held->Port();
  if (taken > 65000) GTEST_SKIP() << "ephemeral port too high";
  const std::string base_name = "qelapp" + std::to_string(::getpid());
  auto p = start({{"QELSERVER_DB_DSN", UrlDSN(base_name)},
                  {"QELSERVER_DB_NAME", base_name},
                  {"QELSERVER_DEV_DATABASE_BY_PORT", "1"},
                  {"QELSERVER_DB_AUTO_INIT", "1"},
                  {"QELSERVER_DB_SUPER_DSN", testsupport::TestClusterDSN()},
                  {"QELSERVER_DB_USER", "postgres"},
                  {"QELSERVER_MESH_ENABLED", "0"},
                  {"QELSERVER_ADDR", "127.0.0.1:" + std::to_string(taken)}});
  ASSERT_TRUE(p);
  auto dev_line = p->WaitForLine("QelServer development database: ", DeadlineIn(kStartWait));
  ASSERT_TRUE(dev_line) << p->Tail();
  auto listen_line = p->WaitForLine("QelServer listening on ", DeadlineIn(kStartWait));
  ASSERT_TRUE(listen_line) << p->Tail();

  std::string addr = TextOf(*listen_line).substr(std::string("QelServer listening on http://").size());
  int chosen = std::stoi(addr.substr(addr.rfind(':') + 1));
  EXPECT_GT(chosen, taken);
  EXPECT_LE(chosen, taken + 19);
  const std::string dev_name = base_name + "_dev_" + std::to_string(chosen);
  EXPECT_EQ(TextOf(*dev_line), "QelServer development database: " + dev_name);

  ASSERT_TRUE(p->Signal(SIGINT));
  auto st = p->WaitExit(DeadlineIn(30s));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->ToString() << "\n" << p->Tail();
  EXPECT_EQ(Texts(*p).back(), "QelServer development database connection closed: " + dev_name);
  EXPECT_TRUE(testsupport::DropTestDatabase(dev_name));
}

// The worker acts as this relay: without the relay's own advertisement in
// the catalog (a loopback relay stores none) it ends at start with one
// line. Its parent watchdog is shown end to end (tests/e2e/discovery_test).
TEST(Main, WorkerWithoutItsOwnCatalogRecordEndsAtStart) {
  auto p = start({{"QELSERVER_DB_DSN", testsupport::TestDb().dsn},
                  {"QELSERVER_DISCOVERY_WORKER", "1"},
                  {"QELSERVER_DISCOVERY_PARENT_PID", "1"},
                  {"QELSERVER_SERVICE_KEY_SECRET", "main-test-service-key-secret"},
                  {"QELSERVER_MESH_PUBLIC_URL", "http://127.0.0.1:1"}});
  ASSERT_TRUE(p);
  auto st = p->WaitExit(DeadlineIn(30s));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited && st->code == 1) << st->ToString() << "\n" << p->Tail();
  auto lines = Texts(*p);
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("discovery source admission: "); });
  ASSERT_EQ(lines.size(), 1u) << p->Tail();
  EXPECT_EQ(lines[0], "mesh direct client local advertisement does not belong to its signing identity");
}

TEST(Main, WorkerStopsOnSignal) {
  auto p = start({{"QELSERVER_DB_DSN", testsupport::TestDb().dsn},
                  {"QELSERVER_DISCOVERY_WORKER", "1"},
                  {"QELSERVER_MESH_ENABLED", "0"}});
  ASSERT_TRUE(p);
  // Nothing to wait on: the signal is read whenever it comes, even before
  // the worker blocks it (then the default action applies, exit by signal).
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto st = p->WaitExit(DeadlineIn(30s));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success() || (!st->exited && st->signal == SIGTERM)) << st->ToString();
  EXPECT_TRUE(p->StderrLines().empty()) << p->Tail();
}

TEST(Main, FatalStartLines) {
  const std::string dsn = testsupport::TestDb().dsn;
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{{"QELSERVER_ENV_FILE", "  "}}, "env error: env file path required"},
      {{{"QELSERVER_BODY_GRACE_SECONDS", "5s"}},
       "settings error: QELSERVER_BODY_GRACE_SECONDS must be a positive integer"},
      {{{"QELSERVER_MESH_ENABLED", "enabled"}}, "feature flag config error: QELSERVER_MESH_ENABLED must be a boolean"},
      {{{"QELSERVER_GROUP_V2_ENABLED", "0"}, {"QELSERVER_GROUP_V2_DELIVERY_ENABLED", "1"}},
       "feature flag config error: group_v2_delivery_enabled requires group_v2_enabled"},
      {{{"QELSERVER_ADDR", "8980"}}, "listen error: "},
      {{{"QELSERVER_ADDR", "127.0.0.1:0"}, {"QELSERVER_TLS_KEY_FILE", "key.pem"}},
       "TLS config error: QELSERVER_TLS_CERT_FILE and QELSERVER_TLS_KEY_FILE must be configured together"},
      {{{"QELSERVER_ADDR", "127.0.0.1:0"},
        {"QELSERVER_MESH_PUBLIC_URL", "auto-loopback"},
        {"QELSERVER_MESH_DHT_WRITE_QUORUM", "9"}},
       "mesh config error: QELSERVER_MESH_DHT_WRITE_QUORUM must be between 1 and "
       "QELSERVER_MESH_DHT_REPLICATION_FACTOR"},
      {{{"QELSERVER_ADDR", "127.0.0.1:0"},
        {"QELSERVER_MESH_PUBLIC_URL", "auto-loopback"},
        {"QELSERVER_MESH_MAX_PEERS", "+5"}},
       "mesh config error: QELSERVER_MESH_MAX_PEERS must be an unsigned integer"},
      {{{"QELSERVER_ADDR", "127.0.0.1:0"},
        {"QELSERVER_MESH_PUBLIC_URL", "auto-loopback"},
        {"QELSERVER_MESH_ALLOW_HTTP", "2"}},
       "mesh config error: QELSERVER_MESH_ALLOW_HTTP must be a boolean"},
      {{{"QELSERVER_ADDR", "127.0.0.1:0"}, {"QELSERVER_MESH_ENABLED", "0"}, {"QELSERVER_DEV_DATABASE_BY_PORT", "1"}},
       "development database config error: port-isolated development database requires a valid TCP port"},
      {{{"QELSERVER_DISCOVERY_WORKER", "1"}, {"QELSERVER_DB_DSN", dsn}},
       "QELSERVER_MESH_PUBLIC_URL required when mesh is enabled"},
  };
  for (const auto& c : cases) {
    auto p = start(c.env);
    ASSERT_TRUE(p);
    auto st = p->WaitExit(DeadlineIn(30s));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited && st->code == 1) << c.line << ": " << st->ToString();
    auto lines = Texts(*p);
    ASSERT_EQ(lines.size(), 1u) << c.line << "\n" << p->Tail();
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
  }
}

}  // namespace
}  // namespace qel::app
