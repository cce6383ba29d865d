/*
 * Runs the slots that fill the shared relay catalog until the context ends. Start-up loads the
 * signing identity, opens the store and builds the direct client; each slot thread then claims a
 * leased task, syncs that provider's pages and records the outcome. Slot 0 also feeds seeds and
 * bootstrap documents into the admission inbox, which the last slot empties before it looks for
 * provider work. The slots share one WorkerState and a generation counter, read before a claim and
 * raised after work, so that an idle slot does not sleep through a change.
 */
#include "qel/mesh/discovery_worker/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "qel/base/log.hpp"
#include "qel/core/service_identity.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/discovery/admission_inbox.hpp"
#include "qel/mesh/discovery/bootstrap.hpp"
#include "qel/mesh/discovery/provider_queue.hpp"
#include "qel/mesh/discovery_worker/page_sync.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/relay_call.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::discovery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using std::chrono::milliseconds;

namespace {

// Measured from the end of one refresh to the start of the next, so a slow refresh does not
// shorten the pause.
constexpr auto kRefreshEvery = std::chrono::minutes(5);
constexpr auto kNetworkStep = std::chrono::seconds(10);
constexpr auto kProviderSync = std::chrono::seconds(20);
constexpr auto kLocalAdvertisementRead = std::chrono::seconds(2);
// Work queued by another process raises no wake here, so this bounds how long an idle slot can
// overlook it.
constexpr auto kIdleWait = std::chrono::seconds(1);
constexpr size_t kMaxLoggedErrorBytes = 512;

std::string ErrText(const std::optional<Error>& err) { return err ? err->Text() : "<nil>"; }

// At most n bytes, never cutting a UTF-8 sequence in two.
std::string CutUTF8(std::string text, size_t n) {
  if (text.size() <= n) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut lies inside
  // a sequence, so end moves back to the lead byte. For "aé" (3 bytes) and n = 2, end goes from 2
  // to 1 and "a" remains.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// One instance is shared by all slot threads. feeder and wake lock themselves, nextRefresh belongs
// to slot 0, and the other fields are assigned before the threads start.
struct WorkerState {
  std::shared_ptr<CatalogStore> store;
  std::shared_ptr<transport::DirectClient> direct;
  base::http::EndpointPolicy policy;
  unsea::SigningIdentity identity;
  config::Config cfg;
  DiscoveryWorkerOptions options;
  DiscoveryWake wake;
  DiscoverySourceFeeder feeder;
  std::vector<RelayAdvertisement> seedRelays;
  std::vector<std::string> seedURLs;
  // The default is the clock's epoch, so slot 0 finds a refresh due on its first pass.
  std::chrono::steady_clock::time_point nextRefresh{};
};

// A source that cannot be fetched is logged and skipped, so one dead host does not keep the later
// ones from being read. Each fetch and the feeding after it share a single kNetworkStep budget.
void SeedRefresh(const Context& ctx, WorkerState& w) {
  w.feeder.Feed(ctx, *w.store, w.seedRelays, "seed", w.policy);

  RelayIdentityClient identity(w.policy, kNetworkStep);
  BootstrapFetcher fetcher(w.policy, kNetworkStep, nullptr, BootstrapValidationOptions{});
  // Declared after both clients and so destroyed before them, which keeps the references valid on
  // the early returns too.
  struct CloseIdle {
    RelayIdentityClient& i;
    BootstrapFetcher& f;
    ~CloseIdle() {
      i.CloseIdleConnections();
      f.CloseIdleConnections();
    }
  } closer{identity, fetcher};

  for (const auto& url : w.seedURLs) {
    if (ctx.Done()) return;
    Context step = ctx.WithTimeout(kNetworkStep);
    auto ad = identity.Discover(step, url);
    if (!ad) {
      // Once the context has ended the error is just the shutdown showing through, so it is not
      // logged.
      if (!ctx.Done()) base::Logf("discovery seed: {}", ad.error().Text());
      continue;
    }
    w.feeder.Feed(step, *w.store, {*ad}, "seed-url", w.policy);
  }
  for (size_t j = 0; j < w.cfg.bootstrapURLs.size(); ++j) {
    if (ctx.Done()) return;
    Context step = ctx.WithTimeout(kNetworkStep);
    auto doc = fetcher.Fetch(step, w.cfg.bootstrapURLs[j]);
    if (!doc) {
      if (!ctx.Done()) base::Logf("discovery bootstrap: {}", doc.error().Text());
      continue;
    }
    // The index gives each bootstrap document a cursor of its own; under a shared label, one long
    // list would make another resume in the wrong place.
    w.feeder.Feed(step, *w.store, doc->relays, "bootstrap-" + std::to_string(j), w.policy);
  }
}

// The admission step of the last slot; true when a candidate was claimed.
bool ServeInbox(const Context& ctx, WorkerState& w, const std::string& token) {
  auto claimed = ClaimDiscoveryAdmission(ctx, *w.store, token);
  if (!claimed) {
    base::Logf("discovery admission claim: {}", claimed.error().Text());
    return false;
  }
  if (!*claimed) return false;
  const DiscoveryAdmissionTask& task = **claimed;
  // The timeout covers the admission alone. Finishing uses the plain context, so a candidate that
  // ran out of time can still be finished.
  auto admitted = AdmitDiscoveryCandidate(ctx.WithTimeout(kNetworkStep), *w.store, w.policy, task);
  if (ctx.Done()) return true;  // the claim lapses with its lease
  if (auto finished = FinishDiscoveryAdmission(ctx, *w.store, task); !finished) {
    base::Logf("discovery admission finish: {}", finished.error().Text());
  }
  // Finishing happens whether or not the candidate was admitted, but only a success gives the
  // other slots a reason to look again.
  if (admitted) w.wake.Wake();
  return true;
}

struct TaskOutcome {
  bool failed = false;
  std::string message;
  bool throttled = false;
};

// Sorts a sync result into completed (empty message), yielded (kDiscoveryYield) or failed. Only
// the last sets `failed`, so trouble that is not the provider's fault is not reported against it.
TaskOutcome Classify(const Result<bool>& synced) {
  if (synced) return {false, *synced ? "" : std::string(kDiscoveryYield), false};
  const Error& err = synced.error();
  // HTTP 429 asks for a slower pace and says nothing about the provider's health, so it counts as
  // a yield.
  if (const auto* fe = err.As<transport::ForwardError>(); fe && fe->httpStatus == 429) {
    return {false, std::string(kDiscoveryYield), true};
  }
  if (err.Is(ErrCatalogSnapshotChanged) || err.Is(ErrDiscoveryLocalStorageFailure)) {
    return {false, std::string(kDiscoveryYield), false};
  }
  return {true, CutUTF8(err.Text(), kMaxLoggedErrorBytes), false};
}

// Each pass makes at most one claim of each type and goes back to the top, so slot 0 tests the
// refresh deadline between tasks.
void RunSlot(const Context& ctx, WorkerState& w, int slot, int slots, std::mutex& refreshMu) {
  while (!ctx.Done()) {
    if (slot == 0) {
      // Other slots do not take this lock, so a long refresh holds up slot 0 alone.
      std::unique_lock lock(refreshMu);
      if (std::chrono::steady_clock::now() >= w.nextRefresh) {
        SeedRefresh(ctx, w);
        (void)PruneDiscoveryHistory(ctx, *w.store);  // a failure waits for the next refresh
        w.nextRefresh = std::chrono::steady_clock::now() + kRefreshEvery;
        w.wake.Wake();
      }
    }
    // Must be read before the claims. A wake that arrives between an empty claim and the wait then
    // changes the number and ends the wait at once; read later, it would go unnoticed until
    // kIdleWait ran out.
    const uint64_t generation = w.wake.Current();
    const std::string token = DiscoveryLeaseToken(slot);

    // `continue` empties the inbox before any crawling. With a single slot, slot 0 is also the
    // last one and does all three jobs.
    if (slot == slots - 1 && ServeInbox(ctx, w, token)) continue;
    if (ctx.Done()) return;

    auto claimed = ClaimDiscoveryTask(ctx, *w.store, w.identity.NodeID(), token, slot == 1);
    if (!claimed) base::Logf("discovery claim: {}", claimed.error().Text());
    // A failed claim waits just like an empty queue, so a store that keeps failing is not asked in
    // a tight loop.
    if (!claimed || !*claimed) {
      if (!WaitDiscovery(ctx, w.wake, generation, kIdleWait)) return;
      continue;
    }
    DiscoveryTask task = std::move(**claimed);
    const auto started = std::chrono::steady_clock::now();
    auto synced = SyncDiscoveryPages(ctx.WithTimeout(kProviderSync), *w.store, *w.direct, w.policy, task);
    // A sync cut short by shutdown is not recorded, as it would otherwise count as a provider
    // failure.
    if (ctx.Done()) return;
    const TaskOutcome outcome = Classify(synced);
    auto finished = FinishDiscoveryTask(ctx, *w.store, outcome.failed, outcome.message, task);
    if (ctx.Done()) return;
    w.wake.Wake();
    // A throttled task that was recorded properly skips the log line; a store error is still
    // reported.
    if (outcome.throttled && finished) continue;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    const bool completed = synced && *synced;
    std::optional<Error> syncErr = synced ? std::nullopt : std::optional<Error>(synced.error());
    std::optional<Error> storeErr = finished ? std::nullopt : std::optional<Error>(finished.error());
    base::Logf(
        "discovery task node={} endpoint={} duration_ms={} success={} yielded={} failures={} removed={} error={} "
        "store_error={}",
        task.nodeID, task.endpoint, elapsed.count(), completed, !completed && !outcome.failed,
        finished ? finished->failures : 0, finished ? finished->lostAdmission : false, ErrText(syncErr),
        ErrText(storeErr));
  }
}

}  // namespace

// ---- wake signal ----

uint64_t DiscoveryWake::Current() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void DiscoveryWake::Wake() {
  {
    // Raising the number under the lock keeps a waiter from checking the old value and then
    // sleeping past the notification.
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool DiscoveryWake::Wait(const Context& ctx, uint64_t generation, std::chrono::nanoseconds d) const {
  // Fixed once, so spurious wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + d;
  // The context's cancellation wakes the condition variable too.
  auto reg = ctx.OnCancel([this] {
    // Taking the lock keeps a cancellation from falling between a waiter's ctx.Done() test and its
    // sleep.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Declared after `reg`, so mu_ is released before the registration goes away and a callback
  // still running can obtain it.
  std::unique_lock lock(mu_);
  while (true) {
    if (ctx.Done()) return false;
    if (generation_ != generation) return true;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return !ctx.Done();
  }
}

bool WaitDiscovery(const Context& ctx, const DiscoveryWake& wake, uint64_t generation, std::chrono::nanoseconds d) {
  return wake.Wait(ctx, generation, d);
}

// ---- configuration ----

int DiscoverySlotCount(int64_t catalogSyncPeers) {
  if (catalogSyncPeers == 1 || catalogSyncPeers == 2) return static_cast<int>(catalogSyncPeers);
  return 3;
}

base::http::EndpointPolicy DiscoveryEndpointPolicy(const config::Config& cfg) {
  base::http::EndpointPolicy policy;
  policy.allowHTTP = cfg.allowHTTP;
  policy.allowPrivateNetworks = cfg.allowPrivateEndpoints;
  policy.allowLoopback = cfg.allowLoopbackEndpoints;
  policy.allowLinkLocal = cfg.allowLinkLocalEndpoints;
  return policy;
}

std::vector<std::string> ConfiguredSeedURLs(const config::Config& cfg, bool seedURLsConfigured) {
  if (!seedURLsConfigured) return {};
  return cfg.seedURLs;
}

std::string DiscoveryLeaseToken(int slot) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Process 4242, slot 2 gives something like "4242-2-1700000000000000000"; the slot keeps two
  // threads apart even within the same nanosecond.
  return std::to_string(::getpid()) + "-" + std::to_string(slot) + "-" + std::to_string(ns);
}

// ---- source feeding ----

void DiscoverySourceFeeder::Feed(const Context& ctx, CatalogStore& store, const std::vector<RelayAdvertisement>& list,
                                 const std::string& label, const base::http::EndpointPolicy& policy) {
  size_t at;
  {
    std::lock_guard lock(mu_);
    at = cursors_[label];
  }
  // The list may have become shorter since the cursor was stored.
  if (at >= list.size()) at = 0;
  AdvertisementValidationOptions options;
  options.endpointPolicy = policy;
  for (; at < list.size(); ++at) {
    auto deferred = DeferAdvertisement(ctx, store, list[at], label, options, MeshTime{});
    if (deferred) continue;
    base::Logf("discovery source admission: {}", deferred.error().Text());
    // Other errors only skip their entry. If the inbox is full at index 3 of 5, the cursor stays
    // at 3; the next call offers 3 and 4, then resets to 0.
    if (deferred.error().Is(ErrDiscoveryAdmissionInboxFull) || ctx.Done()) {
      std::lock_guard lock(mu_);
      cursors_[label] = at;
      return;
    }
  }
  std::lock_guard lock(mu_);
  cursors_[label] = 0;
}

size_t DiscoverySourceFeeder::Cursor(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = cursors_.find(label);
  return it == cursors_.end() ? 0 : it->second;
}

// ---- the worker ----

Status RunDiscoveryWorker(const Context& ctx, const std::shared_ptr<base::pg::Pool>& pool, const config::Config& cfg,
                          const DiscoveryWorkerOptions& options) {
  auto w = std::make_shared<WorkerState>();
  w->cfg = cfg;
  w->options = options;

  core::ServerIdentityOptions identityOptions;
  identityOptions.keySecret = options.serviceKeySecret;
  const core::ServerIdentity stored = QEL_TRY(core::EnsureServerIdentity(pool, identityOptions));
  w->identity = QEL_TRY(unsea::SigningIdentity::Create(stored.pub, stored.priv));
  w->policy = DiscoveryEndpointPolicy(cfg);
  for (const auto& text : cfg.seedRelays) {
    RelayAdvertisement ad;
    // Decoding is strict, and one malformed seed relay ends start-up with an error.
    QEL_CHECK(unsea::DecodeStrictJSON(text, ad), "decode seed relay");
    w->seedRelays.push_back(std::move(ad));
  }
  w->seedURLs = ConfiguredSeedURLs(cfg, options.seedURLsConfigured);

  w->store = QEL_TRY(CatalogStore::Create(pool));
  w->store->EnableHealthAdmission(w->policy, w->identity.NodeID());
  struct CloseProber {
    CatalogStore& s;
    ~CloseProber() { s.CloseIdleConnections(); }
  } proberCloser{*w->store};

  QEL_CHECK(InitializeDiscoveryQueue(ctx, *w->store, w->identity.NodeID()));

  // This relay's own catalog record, remembered once read.
  auto localMu = std::make_shared<std::mutex>();
  auto remembered = std::make_shared<RelayAdvertisement>();
  // A weak pointer keeps the callback from prolonging the store's life. When the store is gone or
  // the read fails, the last remembered record is returned.
  std::weak_ptr<CatalogStore> weakStore = w->store;
  const std::string nodeID = w->identity.NodeID();
  transport::DirectClientOptions directOptions;
  directOptions.endpointPolicy = w->policy;
  directOptions.maxCachedSessions = 32;
  directOptions.localAdvertisement = [ctx, localMu, remembered, weakStore, nodeID]() {
    std::lock_guard lock(*localMu);
    if (auto store = weakStore.lock()) {
      auto record = store->GetValid(ctx.WithTimeout(kLocalAdvertisementRead), nodeID, MeshTime{});
      if (record && *record) *remembered = (*record)->advertisement;
    }
    return *remembered;
  };
  w->direct = QEL_TRY(transport::DirectClient::Create(w->identity, directOptions));
  struct CloseDirect {
    transport::DirectClient& d;
    ~CloseDirect() { d.CloseIdleConnections(); }
  } directCloser{*w->direct};

  const int slots = DiscoverySlotCount(cfg.catalogSyncPeers);
  base::Logf("discovery worker started pid={} slots={}", ::getpid(), slots);

  // Declared outside the block below because the threads hold a reference to it.
  std::mutex refreshMu;
  {
    // The vector's destructor joins the threads, so the block ends only when the slots have
    // returned; connections are closed after that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < slots; ++i) {
      threads.emplace_back([&ctx, w, i, slots, &refreshMu] {
        // An exception leaving a thread function would terminate the whole process.
        try {
          RunSlot(ctx, *w, i, slots, refreshMu);
        } catch (const std::exception& e) {
          base::Logf("discovery slot {}: {}", i, e.what());
        }
      });
    }
  }
  return Fail(ctx.Err().value_or(Error(base::ErrCanceled)));
}

}  // namespace qel::mesh::discovery
