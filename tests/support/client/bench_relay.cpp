/*
 * Runs a relay server process for a benchmark driver and measures processes through /proc. A
 * failed start or stop ends the whole driver through BenchDie, so callers get no error to handle.
 * The /proc readers keep no state and return a fallback number when the process is gone.
 */
#include "support/client/bench_relay.hpp"

#include <algorithm>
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

// Resolved from the running executable, not the working directory: build/tests/x gives
// build/tests/../src/qelserver.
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
  // Adding 0.5 before truncation rounds to the nearest rank: 4 samples at p 0.5 give 0.5 * 3 + 0.5
  // = 2, the third smallest.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long ProcStatusField(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon check keeps a field from matching a longer name that starts with it.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

long ProcCpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The command name may itself hold spaces and parentheses, so only the last one ends it; the
  // next token is field 3.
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

// The kernel cuts thread names to 15 characters, so a longer name matches nothing.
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
  // Replaces any value the caller passed for this key.
  env["QELSERVER_SERVICE_KEY_SECRET"] = "bench-service-key-secret";
  auto relay = RelayProcess::Start({.env = std::move(env), .dbPrefix = "qel_" + driver, .binary = ServerBinary()});
  if (!relay) BenchDie(driver, relay.error().Text());
  std::unique_ptr<BenchRelay> r(new BenchRelay());
  r->driver_ = std::move(driver);
  r->relay_ = std::move(*relay);
  return r;
}

int BenchRelay::Stop() {
  auto exit = relay_->Stop();
  if (!exit) BenchDie(driver_, exit.error().Text());
  // A death by signal comes back negative, so signal 9 gives -9.
  return exit->exited ? exit->code : -exit->signal;
}

}  // namespace qel::testsupport
