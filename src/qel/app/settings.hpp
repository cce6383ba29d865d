#pragma once

// Settings the process entry reads itself, and what the server hands to the
// discovery worker it supervises.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/error.hpp"

namespace qel::app {

// The trimmed value as a base-10 signed integer when it parses and is
// positive; otherwise `def`, silently.
int64_t parseInt64(std::string_view value, int64_t def);

// The five numeric server settings.
struct ServerSettings {
  std::chrono::hours data_retention{30 * 24};
  std::chrono::seconds challenge_ttl{60};
  std::chrono::minutes auth_fail_window{30};
  std::chrono::minutes auth_fail_ban{30};
  int64_t auth_fail_ban_threshold = 10;
  // HTTP bounds (QELSERVER_MAX_CONNECTIONS, QELSERVER_MAX_PARKED_REQUESTS,
  // QELSERVER_MAX_QUEUED_REQUESTS); 0: sized from the machine.
  size_t max_connections = 0;
  size_t max_parked_requests = 0;
  size_t max_queued_requests = 0;
};
ServerSettings readServerSettings();

// The worker reloads the dotenv file like any process, and a value there
// could replace what the server resolved at start (the per-port development
// database, the automatic public URL), or the file may have changed since.
// The server therefore passes its resolved values under these names and the
// worker puts them back right after loading the file.
inline constexpr std::string_view kResolvedDBDSNEnv = "QELSERVER_DISCOVERY_RESOLVED_DB_DSN";
inline constexpr std::string_view kResolvedDBNameEnv = "QELSERVER_DISCOVERY_RESOLVED_DB_NAME";
inline constexpr std::string_view kResolvedMeshPublicURLEnv = "QELSERVER_DISCOVERY_RESOLVED_MESH_PUBLIC_URL";

inline constexpr std::string_view kDiscoveryWorkerEnv = "QELSERVER_DISCOVERY_WORKER";
inline constexpr std::string_view kDiscoveryParentPIDEnv = "QELSERVER_DISCOVERY_PARENT_PID";

// Variables the supervisor adds to its own environment when it starts the
// worker: the mode switch, its process id and the resolved values that are
// set in the server's environment now.
std::vector<std::pair<std::string, std::string>> discoveryWorkerEnvironment(int64_t parent_pid);

// Worker side: each resolved value that was passed replaces the variable
// it came from.
base::Status reapplyResolvedServerSettings();

// The text with every occurrence of the configured database addresses
// (QELSERVER_DB_DSN, QELSERVER_DB_SUPER_DSN) replaced by their redacted
// form, so that no password reaches a log line.
std::string redactDatabaseAddresses(std::string text);

// QELSERVER_DISCOVERY_PARENT_PID as an integer; 0 when it does not parse.
int64_t discoveryParentPID();

}  // namespace qel::app
