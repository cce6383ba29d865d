/*
 * Gives tests their environment settings, a bindable port and a scratch directory that lives as
 * long as its object. A variable set to an empty string counts as unset, so an empty TMPDIR still
 * leads to /tmp. Port failures come back as errors, while TempDir's constructor throws.
 */
#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace qel::testsupport {

std::optional<std::string> EnvValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> PgDSNFromEnv() { return EnvValue("QEL_TEST_PG_DSN"); }

std::filesystem::path VectorsDir() { return std::filesystem::path(QEL_VECTORS_DIR); }

base::Result<uint16_t> FreeTcpPort(const std::string& ip) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return base::Failf("free port: bad IPv4 address {}", ip);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("free port: socket: {}", std::strerror(errno));
  // The zeroed sin_port asks the kernel to pick a port; getsockname then writes the choice back
  // into addr.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Saved first because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Failf("free port on {}: {}", ip, std::strerror(err));
  return ntohs(addr.sin_port);
}

TempDir::TempDir(std::string_view prefix) {
  std::filesystem::path base = EnvValue("TMPDIR").value_or("/tmp");
  std::string templ = (base / fmt::format("{}-XXXXXX", prefix)).string();
  // mkdtemp replaces the X's in place, so templ holds the real path afterwards.
  if (!::mkdtemp(templ.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // With an error_code, remove_all reports filesystem errors without throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qel::testsupport
