/*
 * Builds the core family's components and, separately, the retention janitor that works over other
 * families' stores. ComposeCore creates each component as a unique_ptr, keeps raw pointers to two
 * of them in the returned CoreFamily, then moves ownership into its component list.
 * ComposeRetention wraps the stores it is given in purge adapters and hands them to one janitor,
 * leaving out those that the configuration does not provide.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "qel/api/compose.hpp"
#include "qel/api/retention_stores.hpp"
#include "qel/auth/challenge_store.hpp"
#include "qel/core/retention_janitor.hpp"
#include "qel/groupv2/home/home_delivery_retention.hpp"

namespace qel::api {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultChallengeTTL = 60s;

// A duration setting below 1 ns takes its default; any other value is used,
// at the millisecond resolution of the stores (at least 1 ms).
std::chrono::milliseconds SettingOr(std::chrono::nanoseconds given, std::chrono::milliseconds def) {
  // Tested in nanoseconds before the conversion, so 500 µs is not mistaken for unset: it truncates
  // to 0 ms and is then raised to 1 ms. Zero and negative values take the default.
  if (given < 1ns) return def;
  return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(given));
}

std::unique_ptr<auth::AuthFailGuard> NewAuthFailGuard(std::chrono::nanoseconds window, std::chrono::nanoseconds ban,
                                                      int64_t threshold) {
  // The threshold is capped before it is narrowed to int: 3000000000 becomes 2147483647 instead of
  // wrapping. Anything below 1 takes the default.
  return std::make_unique<auth::AuthFailGuard>(
      SettingOr(window, auth::AuthFailGuard::kDefaultWindow),
      threshold < 1 ? auth::AuthFailGuard::kDefaultThreshold
                    : static_cast<int>(std::min<int64_t>(threshold, std::numeric_limits<int>::max())),
      SettingOr(ban, auth::AuthFailGuard::kDefaultBanDuration));
}

}  // namespace

base::Result<CoreFamily> ComposeCore(CompositionContext& ctx, const CoreSettings& settings) {
  CoreFamily f;
  // The IP statistics hash their addresses under a key derived from the
  // service key.
  core::ClientIPHashKey ipKey = QEL_TRY(core::DeriveClientIPHashKey(ctx.identity.priv));
  auto ipUsers = QEL_TRY(core::NewPersistentIPUserTracker(ctx.db, ipKey));
  // Taken before the move below, which leaves the local pointer null. The tracker itself stays at
  // the same address, so this pointer is good for as long as its owner keeps it.
  f.ipUsers = ipUsers.get();

  auto challenges = std::make_unique<auth::ChallengeStore>(
      ctx.db, SettingOr(settings.challengeTTL, kDefaultChallengeTTL), auth::ChallengeStoreOptions{.clock = ctx.clock});
  auto sessions = std::make_unique<auth::SessionStore>(ctx.db, auth::SessionStore::kSessionTTL,
                                                       auth::SessionStoreOptions{.clock = ctx.clock});
  f.sessions = sessions.get();
  // The guard goes into the context, not the component list, so it has no start stage of its own.
  ctx.authFails = NewAuthFailGuard(settings.authFailWindow, settings.banDuration, settings.banThreshold);

  f.components.Add(StartStage::kClientStatistics, std::move(ipUsers));
  f.components.Add(StartStage::kClientStores, std::move(challenges));
  f.components.Add(StartStage::kClientStores, std::move(sessions));
  return f;
}

ComponentList ComposeRetention(const CompositionContext& ctx, std::chrono::nanoseconds dataRetention,
                               const MeshFamily& mesh, const GroupV2Family& groupV2) {
  // Wiring: the janitor purges the catalog's change log, the DHT's records,
  // peer session state and, with Group V2, Home deliveries, Inbox batches
  // and join leftovers.
  core::RetentionJanitorStores cleaned;
  // The catalog is optional, so its slot may stay empty. The DHT and peers pointers are
  // dereferenced without a check and must be set by the time this runs.
  if (mesh.catalog) cleaned.catalog = std::make_shared<CatalogChangePurge>(mesh.catalog->store());
  cleaned.dht = std::make_shared<DHTRecordPurge>(mesh.dht->records());
  // Here the peers component must exist, but its store may be absent; peer state is then not
  // purged.
  if (mesh.peers->store()) cleaned.peerState = std::make_shared<MeshPeerStateRetention>(mesh.peers->store());
  // A null runtime means Group V2 is off, and all three group slots stay unset.
  if (const groupv2::GroupV2Runtime* g = groupV2.runtime) {
    cleaned.groupHome = std::make_shared<groupv2::HomeDeliveryRetention>(g->homeDeliveries());
    cleaned.groupInbox = std::make_shared<GroupInboxRetention>(g->inbox());
    // Join cleanup draws on two sources: a retention store over the database and the welcome
    // store, and the runtime's operation results.
    cleaned.groupJoin = std::make_shared<GroupJoinRetention>(
        std::make_shared<groupv2::JoinRetentionStore>(ctx.db, g->welcomeStore(), ctx.clock), g->operationResults());
  }
  ComponentList list;
  // The purge adapters move into the janitor, so cleaned must not be used after this.
  list.Add(StartStage::kRetention,
           std::make_unique<core::RetentionJanitor>(ctx.db, dataRetention, std::move(cleaned), ctx.clock));
  return list;
}

}  // namespace qel::api
