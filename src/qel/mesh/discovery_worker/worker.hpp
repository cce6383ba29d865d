#pragma once

// The discovery worker process and its supervisor. The server process
// supervises one worker process started from its own executable; the
// worker serves no HTTP, shares the database and fills the shared catalog
// from a few slots: slot 0 re-reads seeds and bootstrap documents every 5
// minutes, the last slot checks admission candidates, and every slot
// crawls provider relays from the leased queue.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/config/settings.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::discovery {

using config::kDiscoveryParentPIDEnv;
using config::kDiscoveryWorkerEnv;
// The worker keeps its footprint small.
inline constexpr base::pg::PoolOptions kDiscoveryWorkerPoolOptions{6, 3};

// One broadcast signal shared by the slots: Wake releases every waiter of
// the current generation.
class DiscoveryWake {
 public:
  uint64_t Current() const;
  void Wake();
  // True when the duration passed or the generation moved on; false when
  // the context ended.
  bool Wait(const base::Context& ctx, uint64_t generation, std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t generation_ = 0;
};

bool WaitDiscovery(const base::Context& ctx, const DiscoveryWake& wake, uint64_t generation,
                   std::chrono::nanoseconds d);

// 1 or 2 for a setting of 1 or 2, else 3.
int DiscoverySlotCount(int64_t catalogSyncPeers);

// The worker's endpoint policy from the mesh configuration.
base::http::EndpointPolicy DiscoveryEndpointPolicy(const config::Config& cfg);

// The seed URLs the worker contacts: only what the operator configured.
// The configuration's built-in placeholder origins are not contacted.
std::vector<std::string> ConfiguredSeedURLs(const config::Config& cfg, bool seedURLsConfigured);

// Feeds a list into the admission inbox under one label, resuming at the
// label's cursor: a full inbox stops the feeding at that entry, which is
// tried first next time.
class DiscoverySourceFeeder {
 public:
  void Feed(const base::Context& ctx, CatalogStore& store, const std::vector<RelayAdvertisement>& list,
            const std::string& label, const base::http::EndpointPolicy& policy);
  size_t Cursor(const std::string& label) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, size_t> cursors_;
};

// The lease token of one slot pass: the process id, the slot and the Unix
// time in nanoseconds, in decimal, joined by "-".
std::string DiscoveryLeaseToken(int slot);

struct DiscoveryWorkerOptions {
  // QELSERVER_SERVICE_KEY_SECRET, to read the stored key pair.
  std::string serviceKeySecret;
  // Whether QELSERVER_MESH_SEED_URLS was set by the operator.
  bool seedURLsConfigured = false;
};

// Runs the slots until the context ends, then returns its error; earlier
// only with a start-up error.
base::Status RunDiscoveryWorker(const base::Context& ctx, const std::shared_ptr<base::pg::Pool>& pool,
                                const config::Config& cfg, const DiscoveryWorkerOptions& options = {});

struct DiscoverySupervisorOptions {
  // Empty: the running executable (/proc/self/exe).
  std::string executable;
  std::vector<std::string> arguments;
  // Added to the server's environment for the worker, each replacing a
  // variable of the same name: the settings the server resolved at start.
  std::vector<std::pair<std::string, std::string>> environment;
  // First restart delay; it doubles for a worker that keeps exiting
  // quickly, up to MaxRestartDelay, and resets after a run of at least
  // StableRun.
  std::chrono::milliseconds restartDelay{1000};
  std::chrono::milliseconds maxRestartDelay{60'000};
  std::chrono::milliseconds stableRun{60'000};
  std::chrono::milliseconds stopGrace{5000};
  // Called with each started worker's pid (tests).
  std::function<void(pid_t)> onStart;
};

// Supervises one worker process until the context ends, then stops it
// (SIGTERM, SIGKILL after the grace time).
void SuperviseDiscovery(const base::Context& ctx, const DiscoverySupervisorOptions& options = {});

// The restart delay after a worker that ran for `ran`, given the previous
// delay.
std::chrono::milliseconds NextDiscoveryRestartDelay(const DiscoverySupervisorOptions& options,
                                                    std::chrono::milliseconds previous,
                                                    std::chrono::steady_clock::duration ran);

}  // namespace qel::mesh::discovery
