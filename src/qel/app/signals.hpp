#pragma once

// SIGINT and SIGTERM as readable events: blocked in the thread that calls
// Block() (and so in every thread started after it) and read on that thread
// from a signalfd. A signal that is not read stays pending and harmless.

#include <csignal>

#include "qel/base/error.hpp"

namespace qel::app {

// Writes to a peer that has gone report EPIPE instead of ending the
// process (the socket libraries expect this; it is a server).
void IgnoreBrokenPipes();

class TerminationSignals {
 public:
  static base::Result<TerminationSignals> Block();

  TerminationSignals(TerminationSignals&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TerminationSignals& operator=(TerminationSignals&&) = delete;
  TerminationSignals(const TerminationSignals&) = delete;
  ~TerminationSignals();

  // Waits up to timeout_ms (-1: no limit) for a signal, or for `also_fd` to
  // become readable. Returns the signal number, 0 when also_fd is readable,
  // -1 on time-out.
  int Wait(int timeout_ms, int also_fd = -1);

 private:
  explicit TerminationSignals(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qel::app
