#pragma once

// One qelserver process for a test or a benchmark driver: the settings every
// such relay needs (listen address, database, service key, the mesh's), the
// caller's on top, started and waited for until it answers. The object owns
// the process and, unless the caller named a database, a fresh one of its
// own, which it drops after the process has gone.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qel/base/error.hpp"
#include "support/pg_fixture.hpp"
#include "support/process_harness.hpp"

namespace qel::testsupport {

enum class RelayMesh {
  kOff,       // QELSERVER_MESH_ENABLED=0
  kLoopback,  // advertises its own base URL over plain HTTP; loopback endpoints allowed
  kPrivate,   // the same on a private address (a network namespace's)
};

struct RelaySettings {
  // Over the defaults below: QELSERVER_DB_DSN, QELSERVER_ADDR, a test
  // service key secret and what `mesh` sets.
  std::map<std::string, std::string> env;
  RelayMesh mesh = RelayMesh::kOff;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port on host
  // Runs the process inside this namespace; host is then its address there.
  std::string netns;
  // A database the caller owns (several processes may share one). Empty: a
  // fresh database named after dbPrefix, owned by the relay.
  std::string dsn;
  std::string dbPrefix = "e2e_relay";
  std::string binary = QEL_SERVER_BINARY;
};

class RelayProcess {
 public:
  // An error when the database, the port or the process could not be had,
  // or the process did not answer within a minute (with its last lines).
  static base::Result<std::unique_ptr<RelayProcess>> Start(RelaySettings settings);
  // Kills the process when it still runs, then drops an owned database.
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // "http://host:port".
  std::string baseUrl() const;
  const std::string& dsn() const { return dsn_; }
  ProcessHarness& process() const { return *proc_; }
  pid_t pid() const { return proc_->pid(); }

  // SIGTERM and the exit status, waiting up to a minute; the status at once
  // when the process has already ended.
  base::Result<ExitStatus> Stop();

 private:
  RelayProcess() = default;

  std::string host_;
  uint16_t port_ = 0;
  std::string dsn_;
  TestDatabase ownDb_;
  std::unique_ptr<ProcessHarness> proc_;
};

}  // namespace qel::testsupport
