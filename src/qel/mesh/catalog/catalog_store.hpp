#pragma once

// The relay catalog: for every relay node id at most one current signed
// relay advertisement, kept in PostgreSQL with a history numbered by catalog
// generations (one version row per accepted advertisement, one change row
// per generation), a per-node watermark of the highest advertisement ever
// accepted, and a log of conflicting advertisements.
//
// Every writer goes through UpsertAdvertisement, which applies one merge
// rule under a per-node lock. Both processes of the system (server and
// discovery worker) open a store on the same database and coordinate only
// through PostgreSQL locks.
//
// Lock order of a merge: mutationMu (in process), the node's transaction
// advisory lock (hashtextextended(node id, 0)), the record row, the
// watermark row, the discovery endpoint rows, the state row. Generations are
// reserved under the state row lock, which is held until commit, so they
// follow commit order: a reader that sees current generation G sees every
// change and version up to G. Readers take no locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh {

inline constexpr base::ErrorCode ErrCatalogStoreNotInitialized{"catalog store is not initialized"};
inline constexpr base::ErrorCode ErrCatalogSourceLabel{"catalog source must be a bounded opaque label"};
inline constexpr base::ErrorCode ErrCatalogSourceMetadata{"catalog contains invalid source metadata"};
inline constexpr base::ErrorCode ErrCatalogNotPublic{"only public relay advertisements may enter DiscoveryCatalog"};
inline constexpr base::ErrorCode ErrCatalogWatermarkInconsistent{
    "catalog watermark is inconsistent with current record"};
inline constexpr base::ErrorCode ErrCatalogNegativeSequence{"catalog contains an invalid negative sequence"};
inline constexpr base::ErrorCode ErrCatalogNegativeWatermark{"catalog contains an invalid negative watermark"};
inline constexpr base::ErrorCode ErrCatalogReservationNotPositive{"catalog generation reservation must be positive"};
inline constexpr base::ErrorCode ErrCatalogGenerationOverflow{"catalog generation overflow"};
inline constexpr base::ErrorCode ErrCatalogStateInvalid{"catalog state is invalid"};
inline constexpr base::ErrorCode ErrCatalogVersionMissing{"catalog current version is missing or duplicated"};
inline constexpr base::ErrorCode ErrCatalogInvalidChange{"invalid catalog change"};
inline constexpr base::ErrorCode ErrCatalogMissingHistory{"catalog records are missing committed generation history"};
inline constexpr base::ErrorCode ErrCatalogDeferredAdmissionUnavailable{
    "catalog deferred admission is not initialized"};

inline constexpr size_t kMaxCatalogSources = 32;

// ---- merge results ----

// How the catalog took an advertisement.
enum class CatalogMergeDisposition { kInserted, kUpdated, kDuplicate, kStale, kConflict, kUnavailable };

std::string_view CatalogMergeDispositionToWire(CatalogMergeDisposition disposition);
// Exact, case-sensitive.
std::optional<CatalogMergeDisposition> CatalogMergeDispositionFromWire(std::string_view text);

// Generation is set only for "inserted" and "updated"; RecordHash is the
// incoming advertisement's, empty for "unavailable".
struct CatalogMergeResult {
  CatalogMergeDisposition disposition = CatalogMergeDisposition::kInserted;
  int64_t generation = 0;
  std::string recordHash;  // 64 lowercase hex characters
  bool operator==(const CatalogMergeResult&) const = default;
};

// ---- writers ----

class CatalogAdvertisementWriter {
 public:
  virtual ~CatalogAdvertisementWriter() = default;
  virtual base::Result<CatalogMergeResult> UpsertAdvertisement(const base::Context& ctx,
                                                               const RelayAdvertisement& advertisement,
                                                               std::string_view source,
                                                               const AdvertisementValidationOptions& options,
                                                               MeshTime now) = 0;
};

// A catalog that can also admit a relay's endpoints by probing them at
// once, even where admission is otherwise deferred.
class CatalogReachableAdvertisementWriter : public virtual CatalogAdvertisementWriter {
 public:
  virtual base::Result<CatalogMergeResult> UpsertReachableAdvertisement(const base::Context& ctx,
                                                                        const RelayAdvertisement& advertisement,
                                                                        std::string_view source,
                                                                        const AdvertisementValidationOptions& options,
                                                                        MeshTime now) = 0;
};

// Snapshot reads plus the writer: what catalog sync holds.
class CatalogSyncStore : public virtual CatalogSnapshotReader, public virtual CatalogAdvertisementWriter {};

// ---- source labels ----

// The trimmed label when it matches ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$,
// else ErrCatalogSourceLabel.
base::Result<std::string> NormalizeCatalogSource(std::string_view label);
// The existing labels (each normalised; a bad one gives
// ErrCatalogSourceMetadata) plus the new one, distinct and in ascending byte
// order. A new label is dropped silently once 32 labels are held.
base::Result<std::vector<std::string>> MergeCatalogSources(const std::vector<std::string>& existing,
                                                           std::string_view label);

// ---- failure domains ----

// From the host of the first endpoint: "ip4:" and the /24 network of an
// IPv4 address, "ip6:" and the /48 network of any other address, "dns:" and
// the last two labels of a name; empty when none can be derived.
std::string CatalogPeerFailureDomain(const RelayAdvertisement& advertisement);
// catalogPeerFailureDomain, or "node:" and the node id when that is empty:
// every relay then has a domain of its own at least.
std::string CatalogFailureDomain(const RelayAdvertisement& advertisement);

// ---- health admission in front of the merge ----

// The request-context key under which the admission paths hand the merge
// the endpoint URLs they admitted (value type std::vector<std::string>).
// Only with it present does the merge write discovery endpoint rows.
extern const base::ContextKey admittedEndpointsKey;
base::Context WithAdmittedEndpoints(const base::Context& ctx, std::vector<std::string> urls);
const std::vector<std::string>* AdmittedEndpointsFrom(const base::Context& ctx);

class CatalogStore;

// Endpoint health admission as the store sees it (implemented by the
// health admission component). check lists the advertisement's endpoints,
// in advertised order, that are admitted already or pass a probe now.
class CatalogEndpointAdmission {
 public:
  virtual ~CatalogEndpointAdmission() = default;
  virtual const std::string& LocalNodeID() const = 0;
  virtual bool Deferred() const = 0;
  virtual base::Result<std::vector<std::string>> Check(const base::Context& ctx, CatalogStore& store,
                                                       const RelayAdvertisement& advertisement) = 0;
  virtual void CloseIdleConnections() = 0;
};

// The deferred-admission hand-off of a foreign advertisement (installed by
// discovery; its DeferAdvertisement).
using CatalogDeferredAdmission = std::function<base::Result<CatalogMergeResult>(
    const base::Context& ctx, CatalogStore& store, const RelayAdvertisement& advertisement, std::string_view source,
    const AdvertisementValidationOptions& options, MeshTime now)>;

// Failure of the deferred hand-off that UpsertAdvertisement answers with
// "unavailable" (recognised by identity or by its text).
inline constexpr base::ErrorCode ErrDiscoveryAdmissionInboxFull{"discovery admission inbox full"};

// A node's current record as the merge and discovery read it, under a row
// lock.
struct CatalogCurrentRecord {
  uint64_t seq = 0;
  std::string recordHash;
  std::vector<std::string> sources;
  int64_t firstSeenAt = 0;
};

struct CatalogWatermark {
  uint64_t seq = 0;
  std::string recordHash;
};

// The shared Merkle snapshot caches live on the store (one per
// configuration); their type belongs to the snapshot adapter.
struct CatalogSnapshotCacheConfig {
  int prefixBits = 0;
  int64_t maxRecords = 0;
  bool allowHTTP = false;
  bool allowPrivateNetworks = false;
  bool allowLoopback = false;
  bool allowLinkLocal = false;
  auto operator<=>(const CatalogSnapshotCacheConfig&) const = default;
};
class CatalogSnapshotCache;

class CatalogStore final : public CatalogSyncStore,
                           public CatalogReachableAdvertisementWriter,
                           public CatalogSnapshotDeltaReader,
                           public CatalogAdvertisementStore,
                           public CatalogStorageMetricsReader {
 public:
  // Fails with "db not initialized" without a pool; otherwise runs the
  // start-up repair, whose error is returned unchanged. The instance id is
  // the state row's (a fresh random one when the row is made now). A null
  // clock is the system clock, a null random source the system's.
  static base::Result<std::shared_ptr<CatalogStore>> Create(std::shared_ptr<base::pg::Pool> db,
                                                            std::shared_ptr<const base::Clock> clock = nullptr,
                                                            std::shared_ptr<const base::RandomSource> random = nullptr);

  const std::string& InstanceID() const { return instanceID_; }
  const std::shared_ptr<base::pg::Pool>& db() const { return db_; }

  base::Result<CatalogState> State(const base::Context& ctx) override;

  // Health admission (when attached) first, outside mutationMu; then the
  // merge under mutationMu. A zero now is the current time.
  base::Result<CatalogMergeResult> UpsertAdvertisement(const base::Context& ctx,
                                                       const RelayAdvertisement& advertisement, std::string_view source,
                                                       const AdvertisementValidationOptions& options,
                                                       MeshTime now) override;
  // Always probes when admission is attached (deferred or not, own node
  // included); without admission it is UpsertAdvertisement.
  base::Result<CatalogMergeResult> UpsertReachableAdvertisement(const base::Context& ctx,
                                                                const RelayAdvertisement& advertisement,
                                                                std::string_view source,
                                                                const AdvertisementValidationOptions& options,
                                                                MeshTime now) override;
  // The merge itself, for callers that hold mutationMu (lockMutation) and
  // have put the admitted endpoints into the context.
  base::Result<CatalogMergeResult> upsertAdvertisement(const base::Context& ctx,
                                                       const RelayAdvertisement& advertisement, std::string_view source,
                                                       const AdvertisementValidationOptions& options, MeshTime now);
  [[nodiscard]] std::unique_lock<std::mutex> LockMutation() { return std::unique_lock<std::mutex>(mutationMu_); }

  // ---- health admission ----
  // Defined with the health admission component: attach immediate or
  // deferred admission (replacing any earlier one), and the first endpoint
  // admitted here.
  void EnableHealthAdmission(const base::http::EndpointPolicy& policy, std::string localNodeID);
  void EnableDeferredHealthAdmission(const base::http::EndpointPolicy& policy, std::string localNodeID);
  base::Result<std::string> PreferredEndpoint(const base::Context& ctx, const RelayAdvertisement& advertisement);
  // The probe client's idle connections; nothing without admission.
  void CloseIdleConnections();
  void SetAdmission(std::shared_ptr<CatalogEndpointAdmission> admission);
  std::shared_ptr<CatalogEndpointAdmission> admission() const;
  void SetDeferredAdmission(CatalogDeferredAdmission defer);

  // ---- reads, history, metrics (catalog_reads.cpp) ----
  base::Result<std::optional<CatalogRecord>> GetValid(const base::Context& ctx, std::string_view nodeID,
                                                      MeshTime now) override;
  base::Result<CatalogSnapshotPage> ListSnapshot(const base::Context& ctx, std::string_view expectedInstanceID,
                                                 std::optional<int64_t> generation, MeshTime snapshotAt,
                                                 std::string_view afterNodeID, int limit) override;
  base::Result<CatalogDeltaPage> ListDelta(const base::Context& ctx, std::string_view expectedInstanceID, int64_t since,
                                           std::optional<int64_t> target, MeshTime snapshotAt,
                                           std::string_view afterNodeID, int limit) override;
  // Deletes history below the first generation made after the cut-off; the
  // number of change rows deleted.
  base::Result<int64_t> PurgeChangesBefore(const base::Context& ctx, MeshTime cutoff);
  // Expired advertisements stay: removes nothing.
  base::Result<int64_t> PurgeExpired(const base::Context& ctx, MeshTime now, int limit);
  base::Result<::qel::mesh::CatalogStorageMetrics> CatalogStorageMetrics(const base::Context& ctx,
                                                                         MeshTime now) override;
  // Both keep every record: all-zero results.
  base::Result<AdaptiveCatalogPruneResult> EnableAdaptiveRetention(const base::Context& ctx,
                                                                   const AdaptiveCatalogRetentionOptions& options,
                                                                   MeshTime now);
  base::Result<AdaptiveCatalogPruneResult> PruneAdaptive(const base::Context& ctx, MeshTime now);

  CatalogSnapshotCountCache& snapshotCounts() { return snapshotCounts_; }

  // ---- shared snapshot caches ----
  // Under snapshotCacheMu: the cache of this configuration, made by make()
  // on first request.
  std::shared_ptr<CatalogSnapshotCache> SnapshotCacheFor(
      const CatalogSnapshotCacheConfig& config, const std::function<std::shared_ptr<CatalogSnapshotCache>()>& make);
  // Every cache, collected under snapshotCacheMu and returned after it is
  // released (so each cache's own lock is never taken under it).
  std::vector<std::shared_ptr<CatalogSnapshotCache>> SnapshotCacheList() const;

  // ---- transaction operations (also used by discovery) ----
  // Each runs inside the caller's open transaction; the caller holds the
  // node's advisory lock where a node is named.
  base::Result<std::optional<CatalogCurrentRecord>> LoadCurrentCatalogRecord(const base::Context& ctx, base::pg::Tx& tx,
                                                                             std::string_view nodeID);
  base::Result<std::optional<CatalogWatermark>> LoadCatalogWatermark(const base::Context& ctx, base::pg::Tx& tx,
                                                                     std::string_view nodeID);
  base::Status RecordCatalogConflict(const base::Context& ctx, base::pg::Tx& tx, std::string_view nodeID, uint64_t seq,
                                     std::string_view existingHash, int64_t detectedAt, std::string_view incomingHash,
                                     std::string_view source);
  // The state row under FOR UPDATE; another or a malformed instance id is
  // ErrCatalogSnapshotResetRequired.
  base::Result<CatalogState> LockCatalogState(const base::Context& ctx, base::pg::Tx& tx,
                                              std::string_view expectedInstanceID);
  // The first of n new generations.
  base::Result<int64_t> ReserveCatalogGenerations(const base::Context& ctx, base::pg::Tx& tx, int64_t n, int64_t nowMs);
  base::Status CloseCatalogVersion(const base::Context& ctx, base::pg::Tx& tx, std::string_view nodeID,
                                   int64_t generation);
  base::Status InsertCatalogChange(const base::Context& ctx, base::pg::Tx& tx, int64_t generation,
                                   std::string_view nodeID, std::string_view kind, uint64_t seq,
                                   std::string_view recordHash, int64_t changedAt);
  // The node's unchanged record becomes visible again at a new generation
  // (its admitted endpoints changed). Nothing without a record.
  base::Status AdvanceEndpointVisibility(const base::Context& ctx, base::pg::Tx& tx, std::string_view nodeID,
                                         int64_t nowMs);
  // Removal of the node's record, a "remove" change; the watermark stays.
  // Nothing without a record. The caller holds the node's advisory lock.
  base::Status RemoveCatalogRecord(const base::Context& ctx, base::pg::Tx& tx, std::string_view nodeID, int64_t nowMs);

  // The current time, truncated to the millisecond, when now is unset.
  MeshTime NowOr(MeshTime now) const;

 private:
  CatalogStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock);

  std::shared_ptr<base::pg::Pool> db_;
  std::string instanceID_;
  std::mutex mutationMu_;
  CatalogSnapshotCountCache snapshotCounts_;
  mutable std::mutex snapshotCacheMu_;
  std::map<CatalogSnapshotCacheConfig, std::shared_ptr<CatalogSnapshotCache>> snapshotCaches_;
  mutable std::mutex admissionMu_;
  std::shared_ptr<CatalogEndpointAdmission> admission_;
  CatalogDeferredAdmission defer_;
  std::shared_ptr<const base::Clock> clock_;
};

// Read without a lock through the pool or a transaction; the state row's
// invariants are checked.
base::Result<CatalogState> QueryCatalogState(const base::Context& ctx, base::pg::Execer& db);

// Record hash of an advertisement: DomainHashHex over its payload in the
// relay advertisement domain. The signature does not count.
base::Result<std::string> CatalogRecordHash(const RelayAdvertisement& advertisement);

// 16 random bytes as 32 lowercase hex characters.
base::Result<std::string> NewCatalogInstanceID(const base::RandomSource& random);

}  // namespace qel::mesh
