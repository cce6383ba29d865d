/*
 * Starts child processes with fork and execve and watches them. RunCommand runs one to its end and
 * returns its output, while ProcessHarness keeps one running and collects its lines on a reader
 * thread. That thread appends under mu_ and notifies cv_, on which the waiting methods sleep; the
 * exit status is collected in Reap alone and kept in status_, since the kernel hands it out once.
 * The destructor kills what still runs, then stops the reader, and only then closes the
 * descriptors.
 */
#include "support/process_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace qel::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left, as a poll timeout. Rounding up keeps 0.3 ms from becoming 0, which WaitExit
// reads as the deadline. A past deadline gives 0 and not a negative number, which poll would take
// as waiting forever. With a cap of 1000, 2500 ms left gives 1000; a negative cap means none.
int MillisUntil(SteadyTime deadline, int cap_ms = -1) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  if (cap_ms >= 0 && left > cap_ms) left = cap_ms;
  return static_cast<int>(left);
}

// An exit with code 3 gives exited and code 3; a death by SIGKILL leaves exited unset and gives
// signal 9.
ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Names with a slash are taken as they are. A name that is not found comes back unchanged, so the
// caller's access check or exec reports it. Empty PATH entries are skipped and do not mean the
// current directory.
std::string FindInPath(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  // For "/usr/bin:/bin" start goes 0, 9, 14; 14 is past the size of 13 and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return name;
}

// Tries the usual places first, so `ip` is found even when PATH has no sbin directory.
std::string IpTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return FindInPath("ip", std::getenv("PATH") ? std::getenv("PATH") : "");
}

// Owns both ends of a pipe. -1 marks an end that is closed or handed over, so closing twice does
// no harm. Close-on-exec keeps the ends out of programs that other threads start.
struct Pipe {
  int r = -1;
  int w = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void CloseRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
};

// Forks and execs; in the child only async-signal-safe calls. `out` and
// `err` become the child's fd 1 and 2 (the same fd may serve both). The
// child leads a new process group when `own_group` is set. A failure to
// change directory or to exec comes back through a close-on-exec pipe.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& dir, int out, int err, bool own_group) {
  // Built before the fork, because allocating memory in the child could block on a lock that
  // another thread held at that moment.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  Pipe report;
  if (!report.Open()) return base::Failf("pipe: {}", std::strerror(errno));

  pid_t pid = ::fork();
  if (pid < 0) return base::Failf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // Lets the destructor signal the whole group through -pid. Spawn returns only after the exec
    // has succeeded, so the group exists by then.
    if (own_group) ::setpgid(0, 0);
    // Dispositions set to "ignore" survive exec; the child starts clean.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) ::signal(sig, SIG_DFL);
    // The signal mask survives exec too, so a signal blocked in the forking thread would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The child reads end of file on stdin and does not wait for the test's terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Nothing else of the test process leaks into the child.
    constexpr unsigned kCloseRangeCloexec = 1U << 2;
    ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
    // First the step that failed, 1 for chdir and 2 for exec, then its errno. The descriptors
    // above were only marked close-on-exec, so the report pipe still works until exec succeeds.
    int failure[2] = {0, 0};
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      failure[0] = 1;
    } else {
      ::execve(cargv[0], cargv.data(), cenv.data());
      failure[0] = 2;
    }
    failure[1] = errno;
    (void)!::write(report.w, failure, sizeof failure);
    ::_exit(127);
  }
  // With our copy closed, a successful exec closes the last write end and the read below returns
  // 0. A full record means that the child failed before it became the program.
  report.CloseWrite();
  int failure[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report.r, failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int st;
    // The failed child is collected here, as the caller gets no pid to wait for.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (failure[0] == 1) return base::Failf("chdir {}: {}", dir, std::strerror(failure[1]));
    return base::Failf("exec {}: {}", argv[0], std::strerror(failure[1]));
  }
  return pid;
}

}  // namespace

std::string ExitStatus::ToString() const {
  if (exited) return fmt::format("exit status {}", code);
  return fmt::format("signal {} ({})", signal, ::strsignal(signal));
}

// A zombie counts as not alive: it has ended and only waits for its parent to collect it.
bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The line looks like "123 (my prog) S 1 ...". The name may itself contain spaces and
  // parentheses, so the state letter is found two characters after the last one that closes.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Runs a command with the test's environment and waits for it without a time limit. Stdout and
// stderr share one pipe, so the output is in the order written. A non-zero exit is not an error
// here; the caller checks status.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::Error("run command: empty argv"));
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<std::string> args = argv;
  args[0] = argv[0] == "ip" ? IpTool() : FindInPath(argv[0], path);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  Pipe out;
  if (!out.Open()) return base::Failf("pipe: {}", std::strerror(errno));
  auto pid = Spawn(args, env, "", out.w, out.w, false);
  if (!pid) return base::Fail(pid.error().Wrap(fmt::format("run {}", argv[0])));
  // While this process holds a write end, the loop below would never see the end of the output.
  out.CloseWrite();
  CommandResult result;
  char buf[4096];
  // Reads to the end before waiting, since a child that fills the pipe blocks until someone reads
  // it.
  for (;;) {
    ssize_t n = ::read(out.r, buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int st = 0;
  while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  result.status = FromWaitStatus(st);
  return result;
}

base::Result<std::unique_ptr<ProcessHarness>> ProcessHarness::Start(ProcessOptions options) {
  std::unique_ptr<ProcessHarness> h(new ProcessHarness());
  h->options_ = std::move(options);
  const ProcessOptions& o = h->options_;

  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<std::string> env;
  // The child does not inherit the test's environment: it gets PATH, the sanitizer options and
  // what the caller lists, and the caller's values win.
  if (!o.env.contains("PATH")) env.push_back("PATH=" + path);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep); v && !o.env.contains(keep)) env.push_back(fmt::format("{}={}", keep, v));
  }
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);

  std::vector<std::string> argv;
  std::string binary = FindInPath(o.binary, path);
  // Checked here because with a namespace the program executed is `ip`, and Spawn would not notice
  // that the real binary is missing.
  if (::access(binary.c_str(), X_OK) != 0) return base::Failf("start {}: not an executable file", o.binary);
  if (!o.netns.empty()) argv = {IpTool(), "netns", "exec", o.netns};
  argv.push_back(binary);
  argv.insert(argv.end(), o.args.begin(), o.args.end());

  std::string dir = o.workingDir.string();
  if (dir.empty()) {
    h->ownDir_.emplace("qel-server");
    dir = h->ownDir_->path().string();
  }

  Pipe out, err;
  if (!out.Open() || !err.Open() || ::pipe2(h->stopPipe_, O_CLOEXEC) != 0) {
    return base::Failf("start {}: pipe: {}", o.binary, std::strerror(errno));
  }
  auto pid = Spawn(argv, env, dir, out.w, err.w, true);
  if (!pid) return base::Fail(pid.error().Wrap(fmt::format("start {}", o.binary)));
  h->pid_ = *pid;
  // On failure this is -1, and WaitExit falls back to short sleeps.
  h->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, h->pid_, 0));
  // Our write ends must go, or the reader would never see end of file once the child is gone.
  out.CloseWrite();
  err.CloseWrite();
  int out_fd = out.r;
  int err_fd = err.r;
  out.r = err.r = -1;  // the reader owns them now
  // The raw pointer stays good: moving the unique_ptr does not move the object, and the destructor
  // joins the thread.
  h->reader_ = std::jthread([hp = h.get(), out_fd, err_fd] { hp->ReadOutput(out_fd, err_fd); });
  return h;
}

ProcessHarness::~ProcessHarness() {
  if (pid_ > 0 && !Reap(false)) {
    // The child is not reaped yet, so its pid (and group id) cannot have
    // been reused: the group holds only what it started.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Blocking is fine after SIGKILL, and it leaves no zombie behind.
    Reap(true);
  }
  // A process that left the group may still hold the output pipes open, so the reader is told to
  // stop instead of waiting for end of file.
  if (stopPipe_[1] >= 0) {
    char c = 'x';
    (void)!::write(stopPipe_[1], &c, 1);
  }
  // The reader polls stopPipe_, so it must be finished before the descriptors are closed.
  if (reader_.joinable()) reader_.join();
  for (int fd : {pidfd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void ProcessHarness::ReadOutput(int out_fd, int err_fd) {
  // The unfinished last line of each stream, kept between reads.
  std::string partial[2];
  int fds[2] = {out_fd, err_fd};
  auto emit = [&](int which, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!options_.echoPrefix.empty()) {
      std::string copy = fmt::format("{}{}\n", options_.echoPrefix, line);
      (void)!::write(2, copy.data(), copy.size());
    }
    {
      // The lock covers only the append; the echo is written before it, so a slow terminal does
      // not hold up methods that need mu_.
      std::lock_guard lk(mu_);
      (which == 0 ? outLines_ : errLines_).push_back(std::move(line));
    }
    cv_.notify_all();
  };
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll skips negative descriptors, so a closed stream can keep its slot.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop request wins over output that is still waiting, which is then left unread.
    if (p[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !p[i].revents) continue;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Output that ends without a newline still counts as a line.
        if (!partial[i].empty()) emit(i, std::move(partial[i]));
        partial[i].clear();
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      partial[i].append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may bring several lines or part of one: "ab\ncd" emits "ab" and keeps "cd" for
      // the next read.
      while ((nl = partial[i].find('\n')) != std::string::npos) {
        emit(i, partial[i].substr(0, nl));
        partial[i].erase(0, nl + 1);
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
  }
  {
    // Set on each way out of the loop, so waiting methods learn that no more lines will come.
    std::lock_guard lk(mu_);
    outputClosed_ = true;
  }
  cv_.notify_all();
}

// Collects the exit status if there is one and returns whether it is known. waitpid delivers it
// once, so it is cached under mu_ and later calls use the copy. The lock is held during the wait,
// so block is for a child that has just been killed.
bool ProcessHarness::Reap(bool block) const {
  std::lock_guard lk(mu_);
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = FromWaitStatus(st);
  return true;
}

std::optional<ExitStatus> ProcessHarness::Exited() const {
  // Reap takes mu_ itself, so it has to run before the lock below.
  Reap(false);
  std::lock_guard lk(mu_);
  return status_;
}

// Returns a copy, because the reader may go on appending once the lock is released.
std::vector<std::string> ProcessHarness::StderrLines() const {
  std::lock_guard lk(mu_);
  return errLines_;
}

std::vector<std::string> ProcessHarness::StdoutLines() const {
  std::lock_guard lk(mu_);
  return outLines_;
}

// Taken before an action and passed as `from` to WaitForLine, this limits the search to lines that
// come after it.
size_t ProcessHarness::StderrLineCount() const {
  std::lock_guard lk(mu_);
  return errLines_.size();
}

std::string ProcessHarness::Tail(size_t n) const {
  std::lock_guard lk(mu_);
  // With 10 lines and n = 3 it starts at index 7; with fewer than n lines it starts at 0.
  size_t start = errLines_.size() > n ? errLines_.size() - n : 0;
  std::string out;
  for (size_t i = start; i < errLines_.size(); ++i) out += errLines_[i] + "\n";
  return out;
}

// Looks through the stored stderr lines from index `from`, then sleeps until more arrive. next
// keeps its place across wake-ups, so no line is searched twice.
base::Result<std::string> ProcessHarness::WaitForLine(std::string_view substring, SteadyTime deadline,
                                                      size_t from) const {
  std::unique_lock lk(mu_);
  size_t next = from;
  for (;;) {
    for (; next < errLines_.size(); ++next) {
      if (errLines_[next].find(substring) != std::string::npos) return errLines_[next];
    }
    // Tested after the scan, so the last lines before the output closed are searched too.
    if (outputClosed_) break;
    // If lines arrived just as the time ran out, they get one more scan before giving up.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && next == errLines_.size()) break;
  }
  bool closed = outputClosed_;
  // Tail locks mu_ again, so it must be free by now.
  lk.unlock();
  return base::Failf("no stderr line containing \"{}\" ({}); last lines:\n{}", substring,
                     closed ? "output ended" : "deadline passed", Tail());
}

// Tries a fresh connection in a loop until something answers with HTTP/1.x. The status code does
// not matter: a 503 counts as ready. If the process ends first, the wait stops at once with its
// last lines.
base::Status ProcessHarness::WaitReady(const std::string& host, uint16_t port, SteadyTime deadline) const {
  std::string last_error = "not tried";
  std::string request = fmt::format("GET /healthz HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", host, port);
  for (;;) {
    if (auto st = Exited()) {
      // The last lines may still be in the pipe.
      std::unique_lock lk(mu_);
      // Limited to five seconds, because another process may keep the output open after this one
      // has ended.
      cv_.wait_until(lk, std::min(deadline, DeadlineIn(std::chrono::seconds(5))), [&] { return outputClosed_; });
      lk.unlock();
      return base::Failf("{} ended before it answered HTTP ({}); last lines:\n{}", options_.binary, st->ToString(),
                         Tail());
    }
    if (Clock::now() >= deadline) break;

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric addresses only, so no name lookup can delay the loop past its deadline.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* ai = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai); rc != 0) {
      return base::Failf("wait ready: bad address {}: {}", host, ::gai_strerror(rc));
    }
    // Non-blocking, so that poll can limit how long a connect takes.
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    ::freeaddrinfo(ai);
    bool answered = false;
    if (rc == 0 || errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // A socket also becomes writable when the connect failed; SO_ERROR tells the two apart.
      if (::poll(&p, 1, MillisUntil(deadline, 1000)) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[256];
        p = {fd, POLLIN, 0};
        // The answer may come in pieces. Eight bytes are enough for the seven-character prefix
        // tested below.
        while (got.size() < 8 && ::poll(&p, 1, MillisUntil(deadline, 2000)) == 1) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        answered = got.starts_with("HTTP/1.");
        last_error = answered ? "" : got.empty() ? "no answer" : "not an HTTP answer";
      } else {
        last_error = soerr ? std::strerror(soerr) : "connect timed out";
      }
    } else {
      last_error = std::strerror(errno);
    }
    ::close(fd);
    if (answered) return base::Ok();
    // Poll again shortly; the deadline bounds the whole wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, MillisUntil(deadline))));
  }
  return base::Failf("{} did not answer HTTP at {}:{} before the deadline ({}); last lines:\n{}", options_.binary, host,
                     port, last_error, Tail());
}

// Signals the process alone and not its group. Once the status has been collected the pid may
// belong to another process, so the call is refused.
base::Status ProcessHarness::Signal(int sig) const {
  {
    std::lock_guard lk(mu_);
    if (status_) return base::Failf("signal {}: the process has already ended", sig);
  }
  if (::kill(pid_, sig) != 0) return base::Failf("signal {}: {}", sig, std::strerror(errno));
  return base::Ok();
}

// Returns the exit status, or an error if the process still runs at the deadline. Once it has
// ended, the status is returned even if its output does not close in time.
base::Result<ExitStatus> ProcessHarness::WaitExit(SteadyTime deadline) {
  while (!Reap(false)) {
    int ms = MillisUntil(deadline);
    if (ms == 0) return base::Failf("{} still running at the deadline; last lines:\n{}", options_.binary, Tail());
    if (pidfd_ >= 0) {
      // A pidfd becomes readable when its process ends, so this wakes at once.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      // Without a pidfd, checks again at least every 10 ms or so.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
  }
  // Its output closes once everything it started has let go of it too.
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return outputClosed_; });
  return *status_;
}

}  // namespace qel::testsupport
