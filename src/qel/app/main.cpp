#include "qel/app/main.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "qel/api/server.hpp"
#include "qel/app/dev_database.hpp"
#include "qel/app/listener.hpp"
#include "qel/app/public_url.hpp"
#include "qel/app/settings.hpp"
#include "qel/app/signals.hpp"
#include "qel/auth/client_ip.hpp"
#include "qel/base/context.hpp"
#include "qel/base/diagnostics.hpp"
#include "qel/base/http/answer_budget.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/log.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/worker/worker_cpus.hpp"
#include "qel/config/env.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/config/settings.hpp"
#include "qel/db/bootstrap.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/discovery_worker/worker.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::app {

namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;
using base::Fatalf;
using base::FatalLine;
using base::Logf;
using config::TrimSpace;

constexpr auto kDiscoveryStopWait = 10s;
constexpr auto kHTTPShutdownWait = 10s;
constexpr auto kServerCloseWait = 10s;
constexpr auto kParentCheckInterval = 1s;

// HTTP limits. The longest long-poll waits 30 s; a write that takes longer
// than the write timeout is a stuck client, never a waiting one.
constexpr auto kReadHeaderTimeout = 5s;
constexpr auto kIdleTimeout = 120s;
constexpr auto kWriteTimeout = 60s;
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

// Seed relays are strictly decoded relay advertisements; their signatures
// are checked where they are used.
config::MeshConfigOptions meshConfigOptions(std::string public_url) {
  config::MeshConfigOptions opts;
  opts.publicUrl = std::move(public_url);
  opts.decodeSeedRelay = [](std::string_view element) {
    mesh::RelayAdvertisement ad;
    return unsea::DecodeStrictJSON(element, ad);
  };
  return opts;
}

// Handlers block on the database: no more of them wait there than the
// database pool has connections, and one client's requests (a flood of
// sends queued on one lock, say) hold at most half the kept threads while
// other clients' requests take their turns. What a client has this relay
// pass on to another relay takes a turn of its own (see WorkerTurn).
void SizeWorkerPool(base::http::ServerOptions& http, const base::pg::Pool& db, const api::Server& hub) {
  const size_t cpus = base::UsableCpus();
  http.pool.databaseThreads = static_cast<size_t>(std::max(1, db.MaxConns()));
  http.pool.perKeyThreads = std::max<size_t>(2, cpus / 2);
  // The client's address after trusted proxies: the turn is taken before
  // any credential is checked, and a credential the caller merely names
  // would make each request of one anonymous caller a new client.
  http.clientKey = [&hub](const base::http::Request& r) { return hub.WorkerTurn(r); };
}

// Every database address this process was given or made, hidden in its
// last words. Written only by the entry's own thread, before any other runs.
std::vector<std::string>& DatabaseAddresses() {
  static std::vector<std::string> dsns;
  return dsns;
}

[[noreturn]] void FatalError(std::string_view prefix, const Error& err) {
  std::string text = RedactDatabaseAddresses(err.Text(), DatabaseAddresses());
  if (prefix.empty()) FatalLine(text);
  Fatalf("{}: {}", prefix, text);
}

TerminationSignals BlockSignals() {
  auto s = TerminationSignals::Block();
  if (!s) FatalError("signal setup error", s.error());
  return std::move(*s);
}

// db::Open with the worker's pool limits: the DSN trimmed and required, one
// ping, the pool closed again when the ping fails.
base::Result<std::shared_ptr<base::pg::Pool>> OpenWorkerPool(std::string_view raw) {
  const std::string dsn(TrimSpace(raw));
  if (dsn.empty()) return base::Fail("QELSERVER_DB_DSN required");
  auto pool = QEL_TRY(base::pg::Pool::Create(dsn, mesh::discovery::kDiscoveryWorkerPoolOptions));
  if (auto st = pool->Ping(Context::Background()); !st) {
    pool->Close();
    return base::Fail(st.error());
  }
  return pool;
}

int RunWorker(const config::Settings& settings, const config::FeatureFlagSnapshot& flags) {
  config::Config cfg;
  if (auto st = config::MeshConfigFromFeatureFlags(flags, cfg, meshConfigOptions(settings.meshPublicURL)); !st) {
    FatalError("", st.error());
  }
  // The worker keeps a small pool of its own; the schema is the server's.
  auto pool = OpenWorkerPool(settings.database.dsn);
  if (!pool) FatalError("", pool.error());

  // From here on signals are read, never delivered: no thread exists yet.
  TerminationSignals signals = BlockSignals();
  Context ctx = Context::Background().WithCancel();
  int64_t parent = settings.discoveryParentPID;

  int done_fd = ::eventfd(0, EFD_CLOEXEC);
  if (done_fd < 0) FatalLine("eventfd failed");
  std::optional<base::Status> result;
  std::thread discovery([&] {
    mesh::discovery::DiscoveryWorkerOptions options;
    options.serviceKeySecret = settings.serviceKeySecret;
    options.seedURLsConfigured = settings.meshSeedURLsConfigured;
    result = mesh::discovery::RunDiscoveryWorker(ctx, *pool, cfg, options);
    uint64_t one = 1;
    (void)!::write(done_fd, &one, sizeof one);
  });

  // The parent watchdog and the signals only cancel the one context; the
  // worker's return ends the loop.
  auto next_check = std::chrono::steady_clock::now() + kParentCheckInterval;
  bool watching = parent > 0;
  for (;;) {
    int timeout = -1;
    if (watching) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int r = signals.Wait(timeout, done_fd);
    if (r == 0) break;
    if (r > 0) {
      ctx.Cancel();
      watching = false;
      continue;
    }
    if (!watching) continue;
    next_check += kParentCheckInterval;
    if (static_cast<int64_t>(::getppid()) != parent) {
      ctx.Cancel();
      watching = false;
    }
  }
  discovery.join();
  ::close(done_fd);
  if (result && !*result && !result->error().Is(base::ErrCanceled)) FatalError("", result->error());
  (*pool)->Close();
  return 0;
}

int RunServer(config::Settings settings, const config::FeatureFlagSnapshot& flags) {
  auto bound = PickAvailableListener(settings.address.empty() ? ":8980" : settings.address);
  if (!bound) FatalError("listen error", bound.error());
  const std::string listen_addr = bound->address;

  auto dev_name = ConfigureDevelopmentDatabase(settings.database, listen_addr);
  if (!dev_name) {
    bound->listener.Close();
    FatalError("development database config error", dev_name.error());
  }
  if (!dev_name->empty()) {
    DatabaseAddresses().push_back(settings.database.dsn);
    Logf("QelServer development database: {}", *dev_name);
  }

  const std::string cert_file = settings.tlsCertFile;
  const std::string key_file = settings.tlsKeyFile;
  if (cert_file.empty() != key_file.empty()) {
    FatalLine("TLS config error: QELSERVER_TLS_CERT_FILE and QELSERVER_TLS_KEY_FILE must be configured together");
  }
  const std::string scheme = cert_file.empty() ? "http" : "https";

  // With the mesh off the URL is never used: it stays as set.
  std::string public_url = settings.meshPublicURL;
  if (flags.Enabled(config::FlagMeshEnabled)) {
    auto url = ResolveMeshPublicURL(settings.meshPublicURL, listen_addr, scheme);
    if (!url) FatalError("mesh public URL config error", url.error());
    public_url = std::move(*url);
  }

  // Written once here, read by the discovery task afterwards.
  auto cfg = std::make_shared<config::Config>();
  if (auto st = config::MeshConfigFromFeatureFlags(flags, *cfg, meshConfigOptions(public_url)); !st) {
    FatalError("mesh config error", st.error());
  }
  if (cfg->enabled && !TrimSpace(config::Getenv("QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES")).empty()) {
    // Still checked for the operators who set it, but never used.
    Logf(
        "QELSERVER_MESH_CATALOG_SYNC_INTERVAL_MINUTES is not used: the catalog sync interval is "
        "QELSERVER_MESH_CATALOG_SYNC_INTERVAL_SECONDS ({} s)",
        std::chrono::duration_cast<std::chrono::seconds>(cfg->catalogSyncInterval).count());
  }
  auto trusted = auth::TrustedProxies::Parse(settings.trustedProxies);
  if (!trusted) FatalError("trusted proxy config error", trusted.error());

  const config::DatabaseSettings& database = settings.database;
  if (database.autoInit) {
    auto st = db::EnsureDatabase(database.superDSN, database.name, database.user, database.password);
    if (!st) FatalError("db init error", st.error());
  }
  auto pool = db::Open(database.dsn);
  if (!pool) FatalError("db error", pool.error());
  if (auto st = db::EnsureSchemaWithOptions(*pool, flags.Enabled(config::FlagGroupV2Enabled)); !st) {
    (*pool)->Close();
    FatalError("db schema error", st.error());
  }

  // Until here a signal ends the process as by default. The hub starts the
  // first threads: from now on signals are blocked everywhere and read below.
  TerminationSignals signals = BlockSignals();

  api::ServerOptions opts;
  opts.meshConfig = *cfg;
  opts.featureFlags = flags.Public();
  opts.serviceKeySecret = settings.serviceKeySecret;
  opts.groupTransportKEKSecret = settings.groupTransportKEKSecret;
  opts.trustedProxyNetworks = std::move(*trusted);
  opts.answerBudget = settings.answerBudget;
  opts.relayChecks = settings.relayChecks;
  opts.userDataListMaxBytes = settings.userDataListMaxBytes;
  // The allocator is the process's: set before any answer is built.
  base::http::KeepLargeBlocksInOwnMappings();
  const config::ServerSettings& limits = settings.server;
  auto server = api::Server::Create(*pool, limits.dataRetention, limits.challengeTtl, limits.authFailWindow,
                                    limits.authFailBan, limits.authFailBanThreshold, std::move(opts));
  if (!server) {
    (*pool)->Close();
    FatalError("server error", server.error());
  }

  Context base_ctx = Context::Background().WithCancel();
  base::http::ServerOptions http_opts;
  http_opts.handler = (*server)->Handler();
  http_opts.baseContext = base_ctx;
  http_opts.readHeaderTimeout = kReadHeaderTimeout;
  http_opts.idleTimeout = kIdleTimeout;
  http_opts.writeTimeout = kWriteTimeout;
  http_opts.maxHeaderBytes = kMaxHeaderBytes;
  http_opts.maxConnections = limits.maxConnections;
  // A trusted proxy speaks for all of its clients: no per-address bound
  // counts them as one address.
  http_opts.perAddressUnlimited = [proxies = (*server)->trustedProxies()](std::string_view ip) {
    auto addr = base::http::IPAddr::Parse(ip);
    return (addr && addr->IsLoopback()) || proxies.Contains(ip);
  };
  // Bodies count under the client behind the trusted proxies: one client
  // of a proxy must not take the room of all the others.
  http_opts.bodyCaller = [&hub = **server](const base::http::Request& r) { return hub.CountedClientAddress(r); };
  http_opts.maxParked = limits.maxParkedRequests;
  http_opts.maxQueued = limits.maxQueuedRequests;
  // Holding the body budget costs the holder its bandwidth, and the mesh's
  // peer calls and handshakes keep a part of it no client can take.
  http_opts.bodyMinBytesPerSecond = limits.bodyMinBytesPerSecond;
  http_opts.bodyGrace = limits.bodyGrace;
  http_opts.bodyReserveBytes = limits.bodyPeerReserveBytes;
  http_opts.tlsCertFile = cert_file;
  http_opts.tlsKeyFile = key_file;
  SizeWorkerPool(http_opts, **pool, **server);
  base::http::Server http_server(std::move(http_opts));

  std::thread serving([&, listener = std::move(bound->listener)]() mutable {
    Logf("QelServer listening on {}://{}", scheme, listen_addr);
    if (std::string lan = BuildLanURL(listen_addr, scheme); !lan.empty()) Logf("QelServer LAN address: {}", lan);
    auto st = http_server.Serve(std::move(listener));
    if (!st && !st.error().Is(base::http::ErrServerClosed)) FatalError("listen error", st.error());
  });

  Context discovery_ctx = Context::Background().WithCancel();
  auto discovery_done = std::make_shared<std::promise<void>>();
  std::future<void> discovery_finished = discovery_done->get_future();
  mesh::discovery::DiscoverySupervisorOptions supervision;
  supervision.environment = config::DiscoveryWorkerEnvironment(settings, cfg->enabled ? public_url : "");
  std::thread discovery([cfg, discovery_ctx, discovery_done, supervision = std::move(supervision)] {
    if (cfg->enabled && cfg->discoveryEnabled) mesh::discovery::SuperviseDiscovery(discovery_ctx, supervision);
    discovery_done->set_value();
  });

  // The first signal starts the shutdown; later ones stay unread.
  signals.Wait(-1);

  discovery_ctx.Cancel();
  if (discovery_finished.wait_for(kDiscoveryStopWait) == std::future_status::timeout) {
    Logf("discovery shutdown timed out");
    discovery.detach();  // the process exit ends it
  } else {
    discovery.join();
  }

  base_ctx.Cancel();

  if (auto st = http_server.Shutdown(Context::Background().WithTimeout(kHTTPShutdownWait)); !st) {
    Logf("QelServer HTTP shutdown error: {}", st.error().Text());
    http_server.Close();
  }
  serving.join();

  if (auto st = (*server)->Close(Context::Background().WithTimeout(kServerCloseWait)); !st) {
    Logf("QelServer shutdown error: {}", RedactDatabaseAddresses(st.error().Text(), DatabaseAddresses()));
  } else if (!dev_name->empty()) {
    Logf("QelServer development database connection closed: {}", *dev_name);
  }
  return 0;
}

int RunMain() {
  IgnoreBrokenPipes();
  if (auto st = config::LoadConfiguredEnv(); !st) FatalError("env error", st.error());

  // Read once; everything below gets its values from here.
  auto read = config::SettingsFromEnv();
  if (!read) FatalError("settings error", read.error());
  config::Settings settings = std::move(*read);
  DatabaseAddresses() = {settings.database.dsn, settings.database.superDSN};
  base::SetDiagnosticsEnabled(settings.diagnostics);

  auto flags = config::FeatureFlagsFromEnv();
  if (!flags) FatalError("feature flag config error", flags.error());

  if (settings.discoveryWorker) return RunWorker(settings, *flags);
  return RunServer(std::move(settings), *flags);
}

}  // namespace

int Main() {
  try {
    return RunMain();
  } catch (const std::exception& e) {
    Fatalf("internal error: {}", e.what());
  }
}

}  // namespace qel::app
