/*
 * Start settles the database and the address first, since both go into the child's environment,
 * then launches the process and blocks until it answers HTTP. An early return destroys the
 * half-built object, so the destructor must cope with a process or a database that was never set.
 * Stop ends only the process; the database stays until destruction.
 */
#include "support/relay_process.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

constexpr auto kStartWait = std::chrono::seconds(60);
constexpr auto kStopWait = std::chrono::seconds(60);

}  // namespace

base::Result<std::unique_ptr<RelayProcess>> RelayProcess::Start(RelaySettings settings) {
  std::unique_ptr<RelayProcess> r(new RelayProcess());
  r->host_ = settings.host;
  if (settings.dsn.empty()) {
    auto db = CreateTestDatabase(settings.dbPrefix);
    if (!db) return base::Fail(db.error().Wrap("create database"));
    r->ownDb_ = std::move(*db);
    r->dsn_ = r->ownDb_.dsn;
  } else {
    r->dsn_ = settings.dsn;
  }
  r->port_ = settings.port;
  // Must be settled before the environment is built: QELSERVER_ADDR and baseUrl() both read port_.
  if (r->port_ == 0) {
    auto port = FreeTcpPort(r->host_);
    if (!port) return base::Fail(port.error().Wrap("free port"));
    r->port_ = *port;
  }

  std::map<std::string, std::string> env = {
      {"QELSERVER_DB_DSN", r->dsn_},
      {"QELSERVER_ADDR", r->host_ + ":" + std::to_string(r->port_)},
      {"QELSERVER_SERVICE_KEY_SECRET", "e2e-service-key-secret"},
  };
  if (settings.mesh == RelayMesh::kOff) {
    env["QELSERVER_MESH_ENABLED"] = "0";
  } else {
    env["QELSERVER_MESH_PUBLIC_URL"] = r->baseUrl();
    env["QELSERVER_MESH_ALLOW_HTTP"] = "1";
    env[settings.mesh == RelayMesh::kLoopback ? "QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS"
                                              : "QELSERVER_MESH_ALLOW_PRIVATE_ENDPOINTS"] = "1";
  }
  // Applied last, so a caller's entry replaces a default of the same name, even one set by the
  // mesh mode.
  for (auto& [k, v] : settings.env) env[k] = std::move(v);

  ProcessOptions opts;
  opts.binary = std::move(settings.binary);
  opts.env = std::move(env);
  opts.netns = std::move(settings.netns);
  auto proc = ProcessHarness::Start(std::move(opts));
  if (!proc) return base::Fail(proc.error().Wrap("start qelserver"));
  r->proc_ = std::move(*proc);
  // On failure the message takes Tail() while the harness still exists; returning then destroys r,
  // which kills the child and drops an owned database.
  if (auto ready = r->proc_->WaitReady(r->host_, r->port_, DeadlineIn(kStartWait)); !ready) {
    return base::Fail(base::Error(ready.error().Text() + "\n" + r->proc_->Tail()));
  }
  return r;
}

RelayProcess::~RelayProcess() {
  // The process goes first: it holds sessions on the database.
  proc_.reset();
  // The name stays empty when the caller supplied a DSN or creation failed, so a shared database
  // is never dropped here.
  if (!ownDb_.name.empty()) {
    if (auto st = DropTestDatabase(ownDb_); !st) {
      std::fprintf(stderr, "drop database %s: %s\n", ownDb_.name.c_str(), st.error().Text().c_str());
    }
  }
}

std::string RelayProcess::baseUrl() const { return "http://" + host_ + ":" + std::to_string(port_); }

base::Result<ExitStatus> RelayProcess::Stop() {
  if (auto done = proc_->Exited()) return *done;
  if (auto st = proc_->Signal(SIGTERM); !st) return base::Fail(st.error());
  return proc_->WaitExit(DeadlineIn(kStopWait));
}

}  // namespace qel::testsupport
