// The server side of the discovery worker: start the worker process from
// the running executable, restart it when it exits, stop it when the
// server stops.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/log.hpp"
#include "qel/mesh/discovery_worker/worker.hpp"

// POSIX leaves this declaration to the program. WorkerEnvironment reads it to copy the server's
// entries.
extern char** environ;

namespace qel::mesh::discovery {

using base::Context;
using std::chrono::milliseconds;

namespace {

// Turns a raw wait status into log text: a worker that calls exit(3) gives "exit status 3", one
// ended by SIGTERM gives the signal's name. The -1 from a failed Reap matches neither test and is
// printed as a number.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The server's environment with the two worker entries and the given
// settings replaced.
std::vector<std::string> WorkerEnvironment(const std::vector<std::pair<std::string, std::string>>& added) {
  // getpid() runs here in the server, before the spawn, so the value is the worker's parent and
  // not the worker itself.
  std::vector<std::pair<std::string, std::string>> own = {
      {std::string(kDiscoveryWorkerEnv), "1"},
      {std::string(kDiscoveryParentPIDEnv), std::to_string(::getpid())},
  };
  own.insert(own.end(), added.begin(), added.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // Inherited entries with these names are left out, since a name listed twice would leave it
    // open which value the worker reads. Whole names are compared, so a longer name with the same
    // beginning stays.
    if (std::any_of(own.begin(), own.end(), [&](const auto& kv) { return kv.first == name; })) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : own) env.push_back(name + "=" + value);
  return env;
}

// Started with a clean signal mask and default dispositions: the server
// blocks SIGINT and SIGTERM in all its threads, and the worker must see
// them.
int SpawnWorker(const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& added, pid_t& pid) {
  std::vector<std::string> env = WorkerEnvironment(added);
  std::vector<char*> envp;
  // envp and argv point into the strings of env and argStore, so neither vector may change between
  // here and the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default as well.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The error number is the return value and not errno; pid is meaningful only when it is 0.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Waits for the child without a time limit; EINTR is retried.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The worker's exit, handed from its waiter thread; poke wakes a waiter to
// look at its own stop condition.
class ChildExit {
 public:
  // Status and flag change under one lock, so whoever sees done() true also reads the final
  // status.
  void Set(int status) {
    {
      std::lock_guard lock(mu_);
      status_ = status;
      done_ = true;
    }
    cv_.notify_all();
  }
  // Taking the lock keeps the wake-up from falling between a waiter's stop() check and its sleep,
  // where it would be lost.
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  int status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  // True once the child exited; false when stop() held first or the
  // timeout passed.
  template <class Stop>
  bool WaitUntil(Stop stop, std::optional<milliseconds> timeout) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(milliseconds::zero());
    while (!done_) {
      // Called with the lock held, so stop must not call back into this object. It is asked again
      // after every wake-up.
      if (stop()) return false;
      if (!timeout) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        // The child may have exited just as the time ran out, so the flag decides and not the
        // timeout.
        return done_;
      }
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int status_ = 0;
};

}  // namespace

// Doubles the wait after each short run, up to the maximum, and returns to the first delay after a
// run of at least stableRun. With a delay of 1 s and a maximum of 10 s, quick exits wait 1, 2, 4,
// 8, 10 and 10 s. A previous delay of zero means that there was none yet.
milliseconds NextDiscoveryRestartDelay(const DiscoverySupervisorOptions& options, milliseconds previous,
                                       std::chrono::steady_clock::duration ran) {
  if (ran >= options.stableRun || previous <= milliseconds::zero()) return options.restartDelay;
  return std::min(previous * 2, options.maxRestartDelay);
}

// Blocks until ctx is cancelled, running one worker at a time. It returns early only if its own
// executable path cannot be read.
void SuperviseDiscovery(const Context& ctx, const DiscoverySupervisorOptions& options) {
  std::string path = options.executable;
  if (path.empty()) {
    std::error_code ec;
    path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
      base::Logf("discovery executable: {}", ec.message());
      return;
    }
  }
  milliseconds delay{0};
  while (!ctx.Done()) {
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    if (const int rc = SpawnWorker(path, options.arguments, options.environment, pid); rc != 0) {
      base::Logf("discovery start: {}", std::strerror(rc));
      // A failed start counts as a run of no length, so repeated failures back off like quick
      // crashes.
      delay = NextDiscoveryRestartDelay(options, delay, std::chrono::steady_clock::duration::zero());
    } else {
      base::Logf("discovery child started pid={}", pid);
      // Runs before the waiter thread exists, so the child cannot have been reaped and pid still
      // names it.
      if (options.onStart) options.onStart(pid);
      // Shared between this loop, the waiter thread and the cancel callback, so it lives as long
      // as the last of them needs it.
      auto exit = std::make_shared<ChildExit>();
      std::thread waiter([pid, exit] { exit->Set(Reap(pid)); });
      {
        auto reg = ctx.OnCancel([exit] { exit->Poke(); });
        exit->WaitUntil([&] { return ctx.Done(); }, std::nullopt);
      }
      if (!exit->done()) {
        ::kill(pid, SIGTERM);
        // The stop test is always false here: ctx is already cancelled and would end the wait at
        // once. After SIGKILL there is no time limit, because the child has to be reaped before
        // returning.
        if (!exit->WaitUntil([] { return false; }, options.stopGrace)) {
          ::kill(pid, SIGKILL);
          exit->WaitUntil([] { return false; }, std::nullopt);
        }
        waiter.join();
        return;
      }
      // The thread has handed over the status; it must be joined before its object goes out of
      // scope, or the program would terminate.
      waiter.join();
      base::Logf("discovery child exited: {}; restarting", ExitText(exit->status()));
      delay = NextDiscoveryRestartDelay(options, delay, std::chrono::steady_clock::now() - started);
    }
    if (!ctx.SleepFor(delay)) return;
  }
}

}  // namespace qel::mesh::discovery
