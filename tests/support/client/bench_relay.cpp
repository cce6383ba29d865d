#include "support/client/bench_relay.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

constexpr auto kStartWait = std::chrono::seconds(60);
constexpr auto kStopWait = std::chrono::seconds(60);

std::string ServerBinary() {
  if (auto b = EnvValue("QEL_SERVER_BINARY")) return *b;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "src" / "qelserver").string();
}

}  // namespace

void BenchDie(std::string_view driver, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(driver.size()), driver.data(), static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::exit(1);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long ProcStatusField(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

long ProcCpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string tok;
  long utime = 0, stime = 0;
  // Fields 14 and 15 of stat, counted from the pid.
  for (int i = 3; i <= 15 && rest >> tok; ++i) {
    if (i == 14) utime = std::atol(tok.c_str());
    if (i == 15) stime = std::atol(tok.c_str());
  }
  return utime + stime;
}

long ProcThreadsNamed(pid_t pid, std::string_view name) {
  long n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

std::unique_ptr<BenchRelay> BenchRelay::Start(std::string driver, std::map<std::string, std::string> env) {
  std::unique_ptr<BenchRelay> r(new BenchRelay());
  r->driver_ = driver;
  // Whatever is already up goes before the process ends.
  auto fail = [&](const std::string& what) {
    r.reset();
    BenchDie(driver, what);
  };
  auto db = CreateTestDatabase("qel_" + driver);
  if (!db) fail("create database: " + db.error().Text());
  r->db_ = std::move(*db);
  auto port = FreeTcpPort();
  if (!port) fail(port.error().Text());
  r->port_ = *port;

  env["QELSERVER_DB_DSN"] = r->db_.dsn;
  env["QELSERVER_ADDR"] = "127.0.0.1:" + std::to_string(r->port_);
  env["QELSERVER_SERVICE_KEY_SECRET"] = "bench-service-key-secret";
  env.emplace("QELSERVER_MESH_ENABLED", "0");
  ProcessOptions opts;
  opts.binary = ServerBinary();
  opts.env = std::move(env);
  auto proc = ProcessHarness::Start(std::move(opts));
  if (!proc) fail(proc.error().Text());
  r->proc_ = std::move(*proc);
  if (auto st = r->proc_->WaitReady("127.0.0.1", r->port_, DeadlineIn(kStartWait)); !st) {
    fail("server not ready: " + st.error().Text());
  }
  return r;
}

BenchRelay::~BenchRelay() {
  // The server goes first: it holds sessions on the database.
  proc_.reset();
  if (!db_.name.empty()) {
    if (auto st = DropTestDatabase(db_); !st) {
      std::fprintf(stderr, "%s: drop database %s: %s\n", driver_.c_str(), db_.name.c_str(), st.error().Text().c_str());
    }
  }
}

int BenchRelay::Stop() {
  if (auto done = proc_->Exited()) return done->exited ? done->code : -done->signal;
  if (auto st = proc_->Signal(SIGTERM); !st) BenchDie(driver_, st.error().Text());
  auto exit = proc_->WaitExit(DeadlineIn(kStopWait));
  if (!exit) BenchDie(driver_, exit.error().Text());
  return exit->exited ? exit->code : -exit->signal;
}

}  // namespace qel::testsupport
