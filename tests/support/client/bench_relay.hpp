#pragma once

// The relay a load driver measures: a fresh database on the cluster named by
// QEL_TEST_PG_DSN and one qelserver process on it, listening on a free
// loopback port. Outside any test framework: a failure ends the process with
// a message behind the driver's name.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/client/qel_client.hpp"
#include "support/relay_process.hpp"

namespace qel::testsupport {

// Prints "<driver>: <what>" to standard error and ends the process.
[[noreturn]] void BenchDie(std::string_view driver, std::string_view what);

// The value at fraction p (0..1) of the sorted samples; 0 when empty.
double Percentile(std::vector<double> samples, double p);

// A number field of /proc/<pid>/status ("Threads", "VmRSS" in KiB); -1 when
// absent.
long ProcStatusField(pid_t pid, std::string_view field);
// CPU time the process used so far (user and system), in clock ticks.
long ProcCpuTicks(pid_t pid);
// Threads of the process with this name ("qel-worker", "qel-io").
long ProcThreadsNamed(pid_t pid, std::string_view name);

class BenchRelay {
 public:
  // Creates the database and starts the server with env on top of the
  // defaults (mesh off, the listen address and the database; the service
  // key is always set here), then waits until it answers. QEL_SERVER_BINARY
  // in the environment overrides the server executable (default:
  // ../src/qelserver beside the driver). QEL_TEST_PG_DSN must be set.
  static std::unique_ptr<BenchRelay> Start(std::string driver, std::map<std::string, std::string> env);
  BenchRelay(const BenchRelay&) = delete;
  BenchRelay& operator=(const BenchRelay&) = delete;

  RelayAddress address() const { return {"127.0.0.1", relay_->port()}; }
  pid_t Pid() const { return relay_->pid(); }
  // The database's DSN.
  const std::string& dsn() const { return relay_->dsn(); }

  // SIGTERM, then the exit status as a number: the exit code, or minus the
  // signal that ended it.
  int Stop();

 private:
  BenchRelay() = default;

  std::string driver_;
  // Kills the server when it still runs, then drops the database.
  std::unique_ptr<RelayProcess> relay_;
};

}  // namespace qel::testsupport
