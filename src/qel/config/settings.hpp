#pragma once

// Every process setting outside the mesh record and the feature flags, read
// once by the process entry (after the dotenv file) and passed down from
// there: nothing below the entry looks at the environment.
//
// Two rules. The process entry's own numbers (retention, challenge, bans)
// and switches never stop start-up: a number that is not a positive integer
// takes its default and a switch is on only at "1", silently. The bounds
// (connections, bodies, answers, listings, relay checks) take blank as their
// default and stop start-up, naming the variable, on anything else they
// cannot take.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/http/answer_budget.hpp"

namespace qel::config {

using base::Result;

// The trimmed value as a base-10 signed integer when it parses and is
// positive; otherwise `def`, silently.
int64_t ParseInt64(std::string_view value, int64_t def);

// A whole number of at least 1: blank gives `def`; anything else that is
// not such a number is "<name> must be a positive integer".
Result<int64_t> ParseEnvPositive(std::string_view name, int64_t def);

// The numeric server settings.
struct ServerSettings {
  std::chrono::hours dataRetention{30 * 24};
  std::chrono::seconds challengeTtl{60};
  std::chrono::minutes authFailWindow{30};
  std::chrono::minutes authFailBan{30};
  int64_t authFailBanThreshold = 10;
  // HTTP bounds (QELSERVER_MAX_CONNECTIONS, QELSERVER_MAX_PARKED_REQUESTS,
  // QELSERVER_MAX_QUEUED_REQUESTS); 0: sized from the machine.
  size_t maxConnections = 0;
  size_t maxParkedRequests = 0;
  size_t maxQueuedRequests = 0;
  // Request bodies: the floor a body must keep after its grace
  // (QELSERVER_BODY_MIN_BYTES_PER_SECOND, QELSERVER_BODY_GRACE_SECONDS) and
  // the part of the body budget kept for the mesh's peer calls and
  // handshakes (QELSERVER_BODY_PEER_RESERVE_BYTES).
  size_t bodyMinBytesPerSecond = 4096;
  std::chrono::seconds bodyGrace{5};
  size_t bodyPeerReserveBytes = size_t{32} << 20;
};
Result<ServerSettings> ReadServerSettings();

struct DatabaseSettings {
  std::string dsn;                 // QELSERVER_DB_DSN, as set
  std::string name;                // QELSERVER_DB_NAME, as set
  std::string user;                // QELSERVER_DB_USER
  std::string password;            // QELSERVER_DB_PASSWORD
  std::string superDSN;            // QELSERVER_DB_SUPER_DSN
  bool autoInit = false;           // QELSERVER_DB_AUTO_INIT "1"
  bool developmentByPort = false;  // QELSERVER_DEV_DATABASE_BY_PORT "1"
};

// Bounds of the outbound relay checks; unset keeps the gate's default.
struct RelayCheckSettings {
  std::optional<size_t> total;       // QELSERVER_RELAY_CHECKS_MAX
  std::optional<size_t> perAddress;  // QELSERVER_RELAY_CHECKS_PER_ADDRESS
};

// The discovery worker reloads the dotenv file like any process, and a value
// there could replace what the server resolved at start (the per-port
// development database, the automatic public URL), or the file may have
// changed since. The server therefore hands its resolved values to the
// worker under these names, and the worker's settings take them over the
// variables they came from.
inline constexpr std::string_view kResolvedDBDSNEnv = "QELSERVER_DISCOVERY_RESOLVED_DB_DSN";
inline constexpr std::string_view kResolvedDBNameEnv = "QELSERVER_DISCOVERY_RESOLVED_DB_NAME";
inline constexpr std::string_view kResolvedMeshPublicURLEnv = "QELSERVER_DISCOVERY_RESOLVED_MESH_PUBLIC_URL";

inline constexpr std::string_view kDiscoveryWorkerEnv = "QELSERVER_DISCOVERY_WORKER";
inline constexpr std::string_view kDiscoveryParentPIDEnv = "QELSERVER_DISCOVERY_PARENT_PID";

struct Settings {
  std::string address;             // QELSERVER_ADDR
  bool discoveryWorker = false;    // QELSERVER_DISCOVERY_WORKER "1"
  int64_t discoveryParentPID = 0;  // QELSERVER_DISCOVERY_PARENT_PID; 0 when it does not parse
  bool diagnostics = false;        // QELSERVER_MESH_DIAGNOSTICS "1"
  DatabaseSettings database;
  std::string tlsCertFile;              // trimmed
  std::string tlsKeyFile;               // trimmed
  std::string meshPublicURL;            // as set: "auto-lan", "auto-loopback" or a URL
  bool meshSeedURLsConfigured = false;  // QELSERVER_MESH_SEED_URLS not blank
  std::string serviceKeySecret;         // QELSERVER_SERVICE_KEY_SECRET
  std::string groupTransportKEKSecret;  // QELSERVER_GROUP_TRANSPORT_KEK_SECRET
  std::string trustedProxies;           // QELSERVER_TRUSTED_PROXIES, parsed by auth
  ServerSettings server;
  base::http::AnswerBudgetOptions answerBudget;
  std::optional<size_t> userDataListMaxBytes;  // unset: the listing's default
  RelayCheckSettings relayChecks;
};

// Reads every setting above; the first value one of the bounds cannot take
// is the error. QELSERVER_DISCOVERY_WORKER and QELSERVER_DISCOVERY_PARENT_PID
// are what a server hands its own worker, read as it writes them.
Result<Settings> SettingsFromEnv();

// What a server hands its discovery worker: the resolved values, under the
// names above.
std::vector<std::pair<std::string, std::string>> DiscoveryWorkerEnvironment(const Settings& resolved,
                                                                            std::string_view meshPublicURL);

}  // namespace qel::config
