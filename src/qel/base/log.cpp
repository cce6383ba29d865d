/*
 * Builds each stamped line in memory and passes it straight to write(2), so nothing waits in a
 * stdio buffer.
 */
#include "qel/base/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace qel::base {

void LogLine(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line so concurrent lines do not interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // An error drops the rest of the line, and the caller is not told.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void FatalLine(std::string_view text) {
  LogLine(text);
  // Runs no atexit handlers or static destructors.
  std::_Exit(1);
}

}  // namespace qel::base
