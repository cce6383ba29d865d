#pragma once

// Runs a server process for end-to-end tests: the qelserver executable by
// default, with exactly the environment the test gives (plus PATH), its
// output captured line by line, optionally inside a network namespace. The
// harness owns its child: the destructor kills it (and the process group it
// leads, which holds whatever it started) when it is still running.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel/base/error.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {

struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = 0;
  int signal = 0;

  bool Success() const { return exited && code == 0; }
  // "exit status 1", "signal 9 (Killed)".
  std::string ToString() const;
};

struct ProcessOptions {
  std::string binary = QEL_SERVER_BINARY;
  std::vector<std::string> args;
  // The child's whole environment besides PATH (and the sanitizer option
  // variables, which only steer the test build's instrumentation).
  std::map<std::string, std::string> env;
  // Runs the child through `ip netns exec NAME` (same pid: ip execs).
  std::string netns;
  // Empty: a fresh temporary directory, so that no stray ".env" above the
  // build tree is picked up.
  std::filesystem::path workingDir;
  // When not empty, every captured line is also copied to the test's own
  // standard error behind this prefix.
  std::string echoPrefix;
};

// Output of a finished helper command.
struct CommandResult {
  ExitStatus status;
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (searched in PATH when it has no "/") with argv and the
// current environment, waits for it, and returns its status and output. An
// error only when it could not be started.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

// True while the process exists and is not a zombie (any process, not only
// a harness's child).
bool ProcessAlive(pid_t pid);

class ProcessHarness {
 public:
  static base::Result<std::unique_ptr<ProcessHarness>> Start(ProcessOptions options);
  ~ProcessHarness();
  ProcessHarness(const ProcessHarness&) = delete;
  ProcessHarness& operator=(const ProcessHarness&) = delete;

  pid_t pid() const { return pid_; }

  // Captured lines so far, without their line ends.
  std::vector<std::string> StderrLines() const;
  std::vector<std::string> StdoutLines() const;
  size_t StderrLineCount() const;

  // The first standard-error line at index `from` or later that contains
  // `substring`, waiting for it until `deadline`. Fails early once the
  // child's output has ended without it.
  base::Result<std::string> WaitForLine(std::string_view substring, SteadyTime deadline, size_t from = 0) const;

  // Waits until something at host:port answers HTTP (GET /healthz; any
  // status counts). Fails early when the child exits first.
  base::Status WaitReady(const std::string& host, uint16_t port, SteadyTime deadline) const;

  base::Status Signal(int sig) const;
  // Waits for the child to end and its output to close; its exit status.
  base::Result<ExitStatus> WaitExit(SteadyTime deadline);
  // The exit status once the child has ended and been reaped.
  std::optional<ExitStatus> Exited() const;

  // The last `n` standard-error lines, one per line (for failure messages).
  std::string Tail(size_t n = 40) const;

 private:
  ProcessHarness() = default;
  void ReadOutput(int out_fd, int err_fd);
  bool Reap(bool block) const;

  ProcessOptions options_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::optional<TempDir> ownDir_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> outLines_;
  std::vector<std::string> errLines_;
  bool outputClosed_ = false;
  mutable std::optional<ExitStatus> status_;
  std::jthread reader_;
};

}  // namespace qel::testsupport
