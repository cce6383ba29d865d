#include "qel/app/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::app {

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

base::Result<TerminationSignals> TerminationSignals::Block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Failf("block signals: {}", std::strerror(rc));
  }
  int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return base::Failf("signalfd: {}", std::strerror(errno));
  return TerminationSignals(fd);
}

TerminationSignals::~TerminationSignals() {
  if (fd_ >= 0) ::close(fd_);
}

int TerminationSignals::Wait(int timeout_ms, int also_fd) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {also_fd, POLLIN, 0}};
  nfds_t n = also_fd >= 0 ? 2 : 1;
  for (;;) {
    int rc = ::poll(fds, n, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t got = ::read(fd_, &info, sizeof info);
      if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      continue;
    }
    if (n == 2 && fds[1].revents) return 0;
  }
}

}  // namespace qel::app
