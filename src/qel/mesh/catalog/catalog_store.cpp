/*
 * Merges relay advertisements into PostgreSQL tables that hold one current record per node, and
 * stamps catalog changes with a generation drawn from a single state row. Create repairs those
 * tables and pins the store to the instance ID it finds there. An upsert passes endpoint admission
 * when one is set, takes the mutation lock, and then runs one transaction that compares sequence
 * number and hash with what is stored and picks a disposition. The admitted URLs reach that
 * transaction through the Context. Removal and endpoint visibility work inside a caller's
 * transaction and share its steps: lock the record, reserve a generation, close the open version,
 * write, log the change.
 */
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/base/text.hpp"

#include "qel/db/migrate.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/url.hpp"
#include "qel/config/env.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Row;
using base::pg::Rows;
using base::pg::Tx;

namespace {

// Both wire conversions scan this one table, so a disposition without a row here is written as an
// empty string and cannot be read back. The array size has to follow the number of rows.
constexpr std::array<std::pair<CatalogMergeDisposition, std::string_view>, 6> kDispositions{{
    {CatalogMergeDisposition::kInserted, "inserted"},
    {CatalogMergeDisposition::kUpdated, "updated"},
    {CatalogMergeDisposition::kDuplicate, "duplicate"},
    {CatalogMergeDisposition::kStale, "stale"},
    {CatalogMergeDisposition::kConflict, "conflict"},
    {CatalogMergeDisposition::kUnavailable, "unavailable"},
}};

// FOR UPDATE keeps the row locked until the transaction ends, so the sequence and hash the merge
// compares are still the stored ones when it writes.
constexpr std::string_view kLoadRecordSQL =
    "SELECT seq, record_hash, sources::text, first_seen_at FROM mesh_catalog_records WHERE node_id = $1 FOR UPDATE";

// The watermark is the sequence and hash last accepted for a node. It is kept apart from the
// record so that it outlives a removal.
constexpr std::string_view kLoadWatermarkSQL =
    "SELECT seq, record_hash FROM mesh_catalog_watermarks WHERE node_id = $1 FOR UPDATE";

// The same clash reported again by the same source lands on one row: after three sightings
// occurrences is 3, detected_at still holds the first time and last_detected_at the third.
constexpr std::string_view kRecordConflictSQL = R"(INSERT INTO mesh_catalog_conflicts
  (node_id, seq, existing_hash, incoming_hash, source, detected_at, last_detected_at, occurrences)
VALUES ($1, $2, $3, $4, $5, $6, $6, 1)
ON CONFLICT (node_id, seq, existing_hash, incoming_hash, source) DO UPDATE SET
  last_detected_at = EXCLUDED.last_detected_at,
  occurrences = mesh_catalog_conflicts.occurrences + 1)";

constexpr std::string_view kStateSQL =
    "SELECT instance_id, current_generation, retained_from_generation FROM mesh_catalog_state WHERE id = 'default'";
// Same columns as kStateSQL, but the row lock makes concurrent generation reservations wait for
// each other until commit.
constexpr std::string_view kLockStateSQL =
    "SELECT instance_id, current_generation, retained_from_generation FROM mesh_catalog_state "
    "WHERE id = 'default' FOR UPDATE";
// Writes an absolute number, not an increment, so it is only correct while the lock from
// kLockStateSQL is held.
constexpr std::string_view kAdvanceStateSQL =
    "UPDATE mesh_catalog_state SET current_generation = $1, updated_at = $2 WHERE id = 'default'";

// A NULL to_generation marks the open version. A version opened at 5 and replaced at 9 ends up as
// 5 to 9, and its successor starts at 9 with NULL.
constexpr std::string_view kCloseVersionSQL =
    "UPDATE mesh_catalog_record_versions SET to_generation = $2 WHERE node_id = $1 AND to_generation IS NULL";

constexpr std::string_view kInsertChangeSQL =
    "INSERT INTO mesh_catalog_changes (generation, node_id, change_kind, seq, record_hash, changed_at) "
    "VALUES ($1, $2, $3, $4, $5, $6)";

// The conflict branch overwrites first_seen_at too, so the caller must pass the old value to keep
// it.
constexpr std::string_view kWriteRecordSQL = R"(INSERT INTO mesh_catalog_records
  (node_id, seq, record_hash, advertisement, sources, first_seen_at, last_seen_at, expires_at, validation_status,
   generation)
VALUES ($1, $2, $3, $4::jsonb, $5::jsonb, $6, $7, $8, 'valid', $9)
ON CONFLICT (node_id) DO UPDATE SET
  seq = EXCLUDED.seq,
  record_hash = EXCLUDED.record_hash,
  advertisement = EXCLUDED.advertisement,
  sources = EXCLUDED.sources,
  first_seen_at = EXCLUDED.first_seen_at,
  last_seen_at = EXCLUDED.last_seen_at,
  expires_at = EXCLUDED.expires_at,
  validation_status = EXCLUDED.validation_status,
  generation = EXCLUDED.generation)";

// Overwrites without comparing sequences. The merge only gets here with a sequence at or above the
// stored one, and a new caller would have to ensure the same.
constexpr std::string_view kWriteWatermarkSQL =
    R"(INSERT INTO mesh_catalog_watermarks (node_id, seq, record_hash, updated_at)
VALUES ($1, $2, $3, $4)
ON CONFLICT (node_id) DO UPDATE SET
  seq = EXCLUDED.seq, record_hash = EXCLUDED.record_hash, updated_at = EXCLUDED.updated_at)";

// Opens a version. The node's previous one must be closed first, or two rows would have a NULL
// to_generation.
constexpr std::string_view kInsertVersionSQL =
    "INSERT INTO mesh_catalog_record_versions "
    "(node_id, from_generation, to_generation, seq, record_hash, advertisement, expires_at) "
    "VALUES ($1, $2, NULL, $3, $4, $5::jsonb, $6)";

// The generation is left alone, so a repeated sighting is not a catalog change. The sequence and
// hash in the condition keep it from touching a different record.
constexpr std::string_view kTouchDuplicateSQL =
    "UPDATE mesh_catalog_records SET sources = $4::jsonb, last_seen_at = $5 "
    "WHERE node_id = $1 AND seq = $2 AND record_hash = $3";

constexpr std::string_view kEndpointAdmittedSQL =
    "SELECT admitted FROM mesh_discovery_endpoints WHERE node_id = $1 AND endpoint = $2";

// A row that was admitted keeps its place and failure count; a withdrawn one
// comes back with a clean slate at the back of the queue.
constexpr std::string_view kAdmitEndpointSQL = R"(INSERT INTO mesh_discovery_endpoints (node_id, endpoint, updated_at)
VALUES ($1, $2, $3)
ON CONFLICT (node_id, endpoint) DO UPDATE SET
  admitted = true,
  failures = CASE WHEN mesh_discovery_endpoints.admitted THEN mesh_discovery_endpoints.failures ELSE 0 END,
  rank = CASE WHEN mesh_discovery_endpoints.admitted THEN mesh_discovery_endpoints.rank
              ELSE nextval('mesh_discovery_queue_rank') END,
  updated_at = EXCLUDED.updated_at)";

// $2 is a JSON array of the URLs to keep. An empty array makes NOT IN true for each row and so
// deletes all endpoints of the node.
constexpr std::string_view kDropUnlistedEndpointsSQL =
    "DELETE FROM mesh_discovery_endpoints WHERE node_id = $1 "
    "AND endpoint NOT IN (SELECT jsonb_array_elements_text($2::jsonb))";

constexpr std::string_view kVisibilityRecordSQL = "UPDATE mesh_catalog_records SET generation = $2 WHERE node_id = $1";
// Copies the stored record into a new open version, so the content is unchanged and only the
// generation moves.
constexpr std::string_view kVisibilityVersionSQL =
    "INSERT INTO mesh_catalog_record_versions "
    "(node_id, from_generation, to_generation, seq, record_hash, advertisement, expires_at) "
    "SELECT node_id, $2, NULL, seq, record_hash, advertisement, expires_at FROM mesh_catalog_records "
    "WHERE node_id = $1";

// Leaves the watermark table alone, which is what keeps older advertisements stale after a
// removal.
constexpr std::string_view kDeleteRecordSQL = "DELETE FROM mesh_catalog_records WHERE node_id = $1";

// ---- start-up repair ----
constexpr std::string_view kRepairMaxChangeSQL = "SELECT COALESCE(MAX(generation), 0) FROM mesh_catalog_changes";
// DO NOTHING preserves an existing instance ID; the candidate in $1 counts only when there is no
// state row yet.
constexpr std::string_view kRepairInsertStateSQL =
    "INSERT INTO mesh_catalog_state (id, instance_id, current_generation, retained_from_generation, updated_at) "
    "VALUES ('default', $1, $2, 0, $3) ON CONFLICT (id) DO NOTHING";
// GREATEST lets the counter rise but not fall: with a logged change at 42, a state of 40 becomes
// 42 and a state of 50 stays 50.
constexpr std::string_view kRepairRaiseStateSQL =
    "UPDATE mesh_catalog_state SET current_generation = GREATEST(current_generation, $1), updated_at = $2 "
    "WHERE id = 'default'";
// Takes the newest upsert per node and uses its generation only if the hash matches the record. A
// record with no such change stays at 0 and is caught by the count that follows.
constexpr std::string_view kRepairRecordGenerationSQL = R"(UPDATE mesh_catalog_records r
SET generation = c.generation
FROM (SELECT DISTINCT ON (node_id) node_id, generation, record_hash
        FROM mesh_catalog_changes
       WHERE change_kind = 'upsert'
       ORDER BY node_id, generation DESC) c
WHERE r.generation = 0 AND c.node_id = r.node_id AND c.record_hash = r.record_hash)";
constexpr std::string_view kRepairCountMissingSQL = "SELECT count(*) FROM mesh_catalog_records WHERE generation <= 0";
// A watermark only ever moves up; rows that would not change are left alone.
constexpr std::string_view kRepairWatermarksSQL =
    R"(INSERT INTO mesh_catalog_watermarks (node_id, seq, record_hash, updated_at)
SELECT node_id, seq, record_hash, last_seen_at FROM mesh_catalog_records
ON CONFLICT (node_id) DO UPDATE SET
  seq = CASE WHEN EXCLUDED.seq > mesh_catalog_watermarks.seq THEN EXCLUDED.seq ELSE mesh_catalog_watermarks.seq END,
  record_hash = CASE WHEN EXCLUDED.seq > mesh_catalog_watermarks.seq THEN EXCLUDED.record_hash
                     ELSE mesh_catalog_watermarks.record_hash END,
  updated_at = GREATEST(mesh_catalog_watermarks.updated_at, EXCLUDED.updated_at)
WHERE EXCLUDED.seq > mesh_catalog_watermarks.seq OR EXCLUDED.updated_at > mesh_catalog_watermarks.updated_at)";
// Adds the version that belongs to a record's current generation. Where that pair of node and
// generation already exists, the row is kept as it is, which makes a second run harmless.
constexpr std::string_view kRepairVersionsSQL = R"(INSERT INTO mesh_catalog_record_versions
  (node_id, from_generation, to_generation, seq, record_hash, advertisement, expires_at)
SELECT node_id, generation, NULL, seq, record_hash, advertisement, expires_at FROM mesh_catalog_records
ON CONFLICT (node_id, from_generation) DO NOTHING)";

const base::ContextKey kAdmittedEndpointsKeyStorage{"qel_catalog_admitted_endpoints"};

// The host of a URL's authority without port or IPv6 brackets.
std::string HostnameOf(std::string_view hostport) {
  // "[2001:db8::1]:443" gives "2001:db8::1". Without the closing bracket, everything after the
  // opening one is returned.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::string(hostport.substr(1));
    return std::string(hostport.substr(1, close - 1));
  }
  // Only a suffix made of digits counts as a port: "relay.example:8443" gives "relay.example",
  // while "relay.example:abc" comes back whole. An empty port, as in "relay.example:", is cut as
  // well.
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::string(hostport.substr(0, colon));
    }
  }
  return std::string(hostport);
}

// One bad label rejects the whole list. The metadata error tells damaged stored data apart from a
// bad label handed in by a caller, which fails with ErrCatalogSourceLabel.
Result<std::vector<std::string>> DecodeSources(std::string_view text) {
  std::vector<std::string> labels;
  if (!base::DecodeJSONLenient(text, labels)) return Fail(ErrCatalogSourceMetadata);
  for (auto& label : labels) {
    auto normalized = NormalizeCatalogSource(label);
    if (!normalized) return Fail(ErrCatalogSourceMetadata);
    label = std::move(*normalized);
  }
  return labels;
}

// The columns are read as signed numbers. A plain cast would turn -1 into 18446744073709551615,
// and nearly any later advertisement would then look stale.
Result<uint64_t> NonNegative(int64_t v, const base::ErrorCode& code) {
  if (v < 0) return Fail(code);
  return static_cast<uint64_t>(v);
}

// Reads by position, so it depends on both state queries selecting instance ID, current generation
// and retained generation in that order.
Result<CatalogState> ReadState(const Row& row) {
  CatalogState state{std::string(row.Text(0)), row.Int(1), row.Int(2)};
  return state;
}

// History is kept from retainedFromGeneration up to currentGeneration, so 5 and 12 are valid while
// 13 and 12 are not.
bool StateInvariantsHold(const CatalogState& s) {
  return unsea::IsCatalogInstanceID(s.instanceID) && s.currentGeneration >= 0 && s.retainedFromGeneration >= 0 &&
         s.currentGeneration >= s.retainedFromGeneration;
}

// The start-up repair: the state row, generations of records written before
// the history existed, watermarks and open versions of every record. Each
// statement is idempotent; run by both processes at once, the state row
// serialises them.
Result<CatalogState> EnsureCatalogState(base::pg::Pool& pool, std::string_view candidateID, int64_t nowMs) {
  const Context ctx = Context::Background();
  Tx tx = QEL_TRY(pool.Begin(ctx));
  Rows holder;
  Row maxRow = QEL_TRY(tx.QueryRow(ctx, kRepairMaxChangeSQL, {}, holder));
  // Zero when the change log is empty. If the log reaches 42 but the state row is gone, the new
  // row starts at 42, so later generations do not reuse logged numbers.
  const int64_t maxChange = maxRow.Int(0);
  QEL_CHECK(tx.Exec(ctx, kRepairInsertStateSQL, {candidateID, maxChange, nowMs}));
  QEL_CHECK(tx.Exec(ctx, kRepairRaiseStateSQL, {maxChange, nowMs}));
  QEL_CHECK(tx.Exec(ctx, kRepairRecordGenerationSQL));
  Rows countHolder;
  Row missing = QEL_TRY(tx.QueryRow(ctx, kRepairCountMissingSQL, {}, countHolder));
  // Must come after the generations are filled in and before the versions are written, because
  // those take the record's generation as their start. Returning here skips the commit, so the
  // earlier repairs are dropped too.
  if (missing.Int(0) > 0) return Fail(ErrCatalogMissingHistory);
  QEL_CHECK(tx.Exec(ctx, kRepairWatermarksSQL));
  QEL_CHECK(tx.Exec(ctx, kRepairVersionsSQL));
  // Read inside the transaction to see its own writes. The ID that comes back may be one stored
  // earlier or by another process instead of candidateID.
  CatalogState state = QEL_TRY(QueryCatalogState(ctx, tx));
  QEL_CHECK(tx.Commit(ctx));
  return state;
}

}  // namespace

// Copied from a key defined earlier in the same source file, so that key is already initialised at
// this point.
const base::ContextKey admittedEndpointsKey = kAdmittedEndpointsKeyStorage;

// ---- merge results ----

std::string_view CatalogMergeDispositionToWire(CatalogMergeDisposition disposition) {
  for (const auto& [d, text] : kDispositions) {
    if (d == disposition) return text;
  }
  return "";
}

// The match is exact and case-sensitive; unknown text yields nullopt, not a default disposition.
std::optional<CatalogMergeDisposition> CatalogMergeDispositionFromWire(std::string_view text) {
  for (const auto& [d, wire] : kDispositions) {
    if (wire == text) return d;
  }
  return std::nullopt;
}

// ---- source labels ----

Result<std::string> NormalizeCatalogSource(std::string_view label) {
  // Trimming comes before the check, so labels that differ only in surrounding spaces end up as
  // the same stored label.
  std::string_view trimmed = config::TrimSpace(label);
  if (!unsea::IsCatalogSourceLabel(trimmed)) return Fail(ErrCatalogSourceLabel);
  return std::string(trimmed);
}

// The set removes duplicates and sorts, so the stored list does not depend on the order in which
// sources reported. The new label is inserted as given, so callers pass it already normalised.
Result<std::vector<std::string>> MergeCatalogSources(const std::vector<std::string>& existing, std::string_view label) {
  std::set<std::string> set;
  for (const auto& e : existing) {
    auto normalized = NormalizeCatalogSource(e);
    if (!normalized) return Fail(ErrCatalogSourceMetadata);
    set.insert(std::move(*normalized));
  }
  std::string incoming(label);
  // At the limit a new label is dropped silently and the merge still succeeds; a label already
  // present stays.
  if (set.contains(incoming) || set.size() < kMaxCatalogSources) set.insert(std::move(incoming));
  return std::vector<std::string>(set.begin(), set.end());
}

// ---- failure domains ----

std::string CatalogPeerFailureDomain(const RelayAdvertisement& advertisement) {
  // Only the first listed endpoint decides the domain. With no endpoint, or a URL that cannot be
  // parsed, the result is empty and CatalogFailureDomain supplies the fallback.
  if (advertisement.endpoints.empty()) return "";
  auto parts = base::ParseURL(advertisement.endpoints.front().url);
  if (!parts) return "";
  std::string host = base::ToLowerASCII(config::TrimSpace(HostnameOf(parts->host)));

  std::string addr = host;
  // inet_pton does not accept a zone suffix, so "fe80::1%eth0" is tested as "fe80::1". The cut is
  // made on a copy, and host keeps its full text for the name branch.
  if (size_t zone = addr.find('%'); zone != std::string::npos) addr.resize(zone);
  if (addr.find(':') == std::string::npos) {
    std::array<uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, addr.c_str(), v4.data()) == 1) {
      return fmt::format("ip4:{}.{}.{}.0/24", v4[0], v4[1], v4[2]);
    }
  } else {
    std::array<uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, addr.c_str(), v6.data()) == 1) {
      // The first six bytes are the 48 prefix bits; clearing the rest turns 2001:db8:1:2::5 into
      // "ip6:2001:db8:1::/48".
      std::fill(v6.begin() + 6, v6.end(), 0);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, v6.data(), text, sizeof text);
      return fmt::format("ip6:{}/48", text);
    }
  }

  std::string_view name = host;
  // A fully qualified name with its final dot must group with the same name without it; otherwise
  // the last label would be empty.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() >= 2) {
    // Keeps the last two labels, so "a.eu.example.org" and "b.example.org" both become
    // "dns:example.org". A single label such as "localhost" falls through and is used whole.
    return fmt::format("dns:{}.{}", labels[labels.size() - 2], labels.back());
  }
  if (!host.empty()) return "dns:" + host;
  return "";
}

std::string CatalogFailureDomain(const RelayAdvertisement& advertisement) {
  std::string domain(config::TrimSpace(CatalogPeerFailureDomain(advertisement)));
  // Without this, relays that have no usable endpoint would all share the empty domain and count
  // as one group. The node ID gives each its own.
  if (domain.empty()) return "node:" + advertisement.nodeId;
  return domain;
}

// ---- admitted endpoints in the context ----

Context WithAdmittedEndpoints(const Context& ctx, std::vector<std::string> urls) {
  return ctx.WithValue(admittedEndpointsKey, std::move(urls));
}

// A null result means no admission step ran, and the merge then leaves the endpoint table
// untouched.
const std::vector<std::string>* AdmittedEndpointsFrom(const Context& ctx) {
  return ctx.Value<std::vector<std::string>>(admittedEndpointsKey);
}

// ---- helpers ----

Result<std::string> CatalogRecordHash(const RelayAdvertisement& advertisement) {
  // Binding to the payload type limits the hash to the payload's fields. Whatever the
  // advertisement carries beyond them does not affect whether two records count as equal.
  const RelayAdvertisementPayload& payload = advertisement;
  return unsea::DomainHashHex(kRelayAdvertisementDomain, payload);
}

// The ID has to satisfy IsCatalogInstanceID, because start-up reads the state back and fails with
// ErrCatalogStateInvalid otherwise.
Result<std::string> NewCatalogInstanceID(const base::RandomSource& random) { return base::RandomHex(random, 16); }

// Works on the pool or inside an open transaction. It takes no lock, so the generation may already
// have moved on when the caller looks at it; reservations go through LockCatalogState instead.
Result<CatalogState> QueryCatalogState(const Context& ctx, base::pg::Execer& db) {
  Rows holder;
  Row row = QEL_TRY(db.QueryRow(ctx, kStateSQL, {}, holder));
  CatalogState state = QEL_TRY(ReadState(row));
  if (!StateInvariantsHold(state)) return Fail(ErrCatalogStateInvalid);
  return state;
}

// ---- the store ----

CatalogStore::CatalogStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

// A null clock or random source falls back to the default, while a null pool is an error. The
// store is handed out only after the repair has committed.
Result<std::shared_ptr<CatalogStore>> CatalogStore::Create(std::shared_ptr<base::pg::Pool> db,
                                                           std::shared_ptr<const base::Clock> clock,
                                                           std::shared_ptr<const base::RandomSource> random) {
  if (!db) return Fail(qel::db::ErrDBNotInitialized);
  if (!random) random = base::DefaultRandom();
  std::shared_ptr<CatalogStore> store(new CatalogStore(std::move(db), std::move(clock)));
  std::string candidate = QEL_TRY(NewCatalogInstanceID(*random));
  CatalogState state = QEL_TRY(EnsureCatalogState(*store->db_, candidate, store->clock_->NowMillis()));
  // Later reservations compare the state row with this ID, so a catalog that is recreated under a
  // running store is noticed.
  store->instanceID_ = state.instanceID;
  return store;
}

// A default-constructed time means "use the clock". Any other value goes through milliseconds, so
// validation and the stored columns work with the same instant.
MeshTime CatalogStore::NowOr(MeshTime now) const {
  if (now == MeshTime{}) return FromUnixMilli(clock_->NowMillis());
  return FromUnixMilli(UnixMilli(now));
}

Result<CatalogState> CatalogStore::State(const Context& ctx) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  return QueryCatalogState(ctx, *db_);
}

void CatalogStore::SetAdmission(std::shared_ptr<CatalogEndpointAdmission> admission) {
  std::lock_guard lock(admissionMu_);
  admission_ = std::move(admission);
}

// Hands out a shared pointer taken under the lock, so a caller can go on using the admission
// object after SetAdmission has replaced it.
std::shared_ptr<CatalogEndpointAdmission> CatalogStore::admission() const {
  std::lock_guard lock(admissionMu_);
  return admission_;
}

void CatalogStore::SetDeferredAdmission(CatalogDeferredAdmission defer) {
  std::lock_guard lock(admissionMu_);
  defer_ = std::move(defer);
}

void CatalogStore::CloseIdleConnections() {
  if (auto adm = admission()) adm->CloseIdleConnections();
}

std::shared_ptr<CatalogSnapshotCache> CatalogStore::SnapshotCacheFor(
    const CatalogSnapshotCacheConfig& config, const std::function<std::shared_ptr<CatalogSnapshotCache>()>& make) {
  // The lock is held while make runs, which gives one cache per configuration even when callers
  // race. For the same reason make must not call back into the snapshot cache methods.
  std::lock_guard lock(snapshotCacheMu_);
  auto it = snapshotCaches_.find(config);
  if (it != snapshotCaches_.end()) return it->second;
  auto cache = make();
  snapshotCaches_.emplace(config, cache);
  return cache;
}

// Returns copies of the pointers, so callers can work on the caches without holding the lock.
std::vector<std::shared_ptr<CatalogSnapshotCache>> CatalogStore::SnapshotCacheList() const {
  std::lock_guard lock(snapshotCacheMu_);
  std::vector<std::shared_ptr<CatalogSnapshotCache>> out;
  out.reserve(snapshotCaches_.size());
  for (const auto& [config, cache] : snapshotCaches_) out.push_back(cache);
  return out;
}

// ---- entry points ----

namespace {

// Comparing the text as well catches an error that carries the message but not the code.
bool IsInboxFull(const Error& err) {
  return err.Is(ErrDiscoveryAdmissionInboxFull) || err.Text() == ErrDiscoveryAdmissionInboxFull.text;
}

// Generation 0 and an empty hash, since no merge took place. A stale or duplicate result also has
// generation 0 but does carry the hash.
CatalogMergeResult Unavailable() { return CatalogMergeResult{CatalogMergeDisposition::kUnavailable, 0, ""}; }

}  // namespace

Result<CatalogMergeResult> CatalogStore::UpsertAdvertisement(const Context& ctx,
                                                             const RelayAdvertisement& advertisement,
                                                             std::string_view source,
                                                             const AdvertisementValidationOptions& options,
                                                             MeshTime now) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  Context mergeCtx = ctx;
  // Probes and the deferred staging run before mutationMu: a slow endpoint
  // must never hold up merges. This relay's own advertisement is exempt.
  if (auto adm = admission(); adm && advertisement.nodeId != adm->LocalNodeID()) {
    if (adm->Deferred()) {
      CatalogDeferredAdmission defer;
      {
        // Only the copy is made under the lock. The callback runs afterwards, so it can take its
        // time without blocking the setters.
        std::lock_guard lock(admissionMu_);
        defer = defer_;
      }
      if (!defer) return Fail(ErrCatalogDeferredAdmissionUnavailable);
      auto result = defer(ctx, *this, advertisement, source, options, now);
      // A full inbox is reported as an ordinary unavailable result; other errors from the callback
      // pass through unchanged.
      if (!result && IsInboxFull(result.error())) return Unavailable();
      return result;
    }
    // Validated before the check so that endpoints of an invalid advertisement are not probed. The
    // merge validates again, this time against its own timestamp.
    QEL_CHECK(ValidateRelayAdvertisement(ctx, advertisement, options));
    std::vector<std::string> admitted = QEL_TRY(adm->Check(ctx, *this, advertisement));
    if (admitted.empty()) return Unavailable();
    mergeCtx = WithAdmittedEndpoints(ctx, std::move(admitted));
  }
  auto lock = LockMutation();
  return upsertAdvertisement(mergeCtx, advertisement, source, options, now);
}

// Unlike UpsertAdvertisement, this checks endpoints right away even when admission is deferred,
// and does so for the local node as well. With no admission set, the two behave the same.
Result<CatalogMergeResult> CatalogStore::UpsertReachableAdvertisement(const Context& ctx,
                                                                      const RelayAdvertisement& advertisement,
                                                                      std::string_view source,
                                                                      const AdvertisementValidationOptions& options,
                                                                      MeshTime now) {
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  auto adm = admission();
  if (!adm) return UpsertAdvertisement(ctx, advertisement, source, options, now);
  QEL_CHECK(ValidateRelayAdvertisement(ctx, advertisement, options));
  std::vector<std::string> admitted = QEL_TRY(adm->Check(ctx, *this, advertisement));
  if (admitted.empty()) return Unavailable();
  Context mergeCtx = WithAdmittedEndpoints(ctx, std::move(admitted));
  auto lock = LockMutation();
  return upsertAdvertisement(mergeCtx, advertisement, source, options, now);
}

// ---- the merge ----

Result<CatalogMergeResult> CatalogStore::upsertAdvertisement(const Context& ctx,
                                                             const RelayAdvertisement& advertisement,
                                                             std::string_view source,
                                                             const AdvertisementValidationOptions& options,
                                                             MeshTime now) {
  // Both entry points call this with the mutation lock held.
  if (!db_) return Fail(ErrCatalogStoreNotInitialized);
  const std::string label = QEL_TRY(NormalizeCatalogSource(source));
  const MeshTime at = NowOr(now);
  const int64_t nowMs = UnixMilli(at);
  AdvertisementValidationOptions validation = options;
  // Replaces any time the caller put in the options, so validity is judged at the same instant
  // that is written to the rows.
  validation.now = at;
  QEL_CHECK(ValidateRelayAdvertisement(ctx, advertisement, validation), "validate relay advertisement");
  if (advertisement.scope != "public") return Fail(ErrCatalogNotPublic);
  const std::string recordHash = QEL_TRY(CatalogRecordHash(advertisement));
  const std::string adJSON = QEL_TRY(base::EncodeJSON(advertisement));
  const std::string& nodeID = advertisement.nodeId;
  const uint64_t seq = advertisement.seq;

  Tx tx = QEL_TRY(db_->Begin(ctx));
  // Row locks cannot cover a node that has no row yet. The advisory lock on its ID stops two first
  // merges from both seeing an empty catalog, and ends with the transaction.
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, nodeID));
  std::optional<CatalogCurrentRecord> current = QEL_TRY(LoadCurrentCatalogRecord(ctx, tx, nodeID));
  std::optional<CatalogWatermark> watermark = QEL_TRY(LoadCatalogWatermark(ctx, tx, nodeID));
  // The watermark may be ahead of the record but not behind it, and at equal sequence the hashes
  // must agree. A record at 7 with a watermark at 9 passes; a watermark at 6 fails.
  if (current && watermark &&
      (watermark->seq < current->seq ||
       (watermark->seq == current->seq && watermark->recordHash != current->recordHash))) {
    return Fail(ErrCatalogWatermarkInconsistent);
  }

  CatalogMergeDisposition disposition;
  if (!current && !watermark) {
    disposition = CatalogMergeDisposition::kInserted;
  } else {
    // The watermark wins when present, because it is at least as high as the record. With a base
    // of 7, sequence 6 is stale and 8 is an update, while 7 is a duplicate if the hash matches and
    // a conflict if not.
    const uint64_t baseSeq = watermark ? watermark->seq : current->seq;
    const std::string& baseHash = watermark ? watermark->recordHash : current->recordHash;
    if (seq < baseSeq) {
      disposition = CatalogMergeDisposition::kStale;
    } else if (seq > baseSeq) {
      disposition = CatalogMergeDisposition::kUpdated;
    } else if (recordHash == baseHash) {
      disposition = CatalogMergeDisposition::kDuplicate;
    } else {
      disposition = CatalogMergeDisposition::kConflict;
    }
    // The record was removed and its watermark remains: it comes back.
    if (disposition == CatalogMergeDisposition::kDuplicate && !current)
      disposition = CatalogMergeDisposition::kInserted;
  }

  CatalogMergeResult result{disposition, 0, recordHash};

  bool newlyAdmitted = false;
  const std::vector<std::string>* admitted = AdmittedEndpointsFrom(ctx);
  // Stale and conflicting advertisements must not change which endpoints are admitted, so they
  // skip this block.
  if (admitted &&
      (disposition == CatalogMergeDisposition::kInserted || disposition == CatalogMergeDisposition::kUpdated ||
       disposition == CatalogMergeDisposition::kDuplicate)) {
    for (const auto& url : *admitted) {
      if (disposition == CatalogMergeDisposition::kDuplicate) {
        // Has to run before the upsert below, which sets admitted to true. Only duplicates need
        // the answer, since an insert or update gets a new generation anyway.
        Rows rows = QEL_TRY(tx.Query(ctx, kEndpointAdmittedSQL, {nodeID, url}));
        if (rows.Empty() || !rows[0].Bool(0)) newlyAdmitted = true;
      }
      QEL_CHECK(tx.Exec(ctx, kAdmitEndpointSQL, {nodeID, url, nowMs}));
    }
    // Rows are kept for every listed URL, not just the admitted ones; only endpoints the
    // advertisement no longer names are deleted.
    std::vector<std::string> listed;
    listed.reserve(advertisement.endpoints.size());
    for (const auto& e : advertisement.endpoints) listed.push_back(e.url);
    const std::string listedJSON = QEL_TRY(base::EncodeJSON(listed));
    QEL_CHECK(tx.Exec(ctx, kDropUnlistedEndpointsSQL, {nodeID, listedJSON}));
  }

  switch (disposition) {
    case CatalogMergeDisposition::kStale:
    case CatalogMergeDisposition::kUnavailable:
      return result;  // rolled back: nothing is written, not even last_seen_at

    case CatalogMergeDisposition::kConflict:
      // The record and watermark stay as they were. The commit is still needed, or the conflict
      // row would be lost.
      QEL_CHECK(RecordCatalogConflict(ctx, tx, nodeID, seq, watermark ? watermark->recordHash : current->recordHash,
                                      nowMs, recordHash, label));
      QEL_CHECK(tx.Commit(ctx));
      return result;

    case CatalogMergeDisposition::kInserted:
    case CatalogMergeDisposition::kUpdated: {
      // From here on the state row is locked until commit, so generations become visible in order.
      // The node is locked before the state row, and new code should keep that order to avoid
      // deadlocks.
      const int64_t generation = QEL_TRY(ReserveCatalogGenerations(ctx, tx, 1, nowMs));
      // These defaults also apply to a record that returns after removal: it starts over with this
      // one source and a new first-seen time.
      std::vector<std::string> sources{label};
      int64_t firstSeen = nowMs;
      if (current) {
        sources = QEL_TRY(MergeCatalogSources(current->sources, label));
        firstSeen = current->firstSeenAt;
        // Must precede the version insert below, because the close statement matches whichever
        // version of the node is open. After a removal there is none, so it is skipped when no
        // record exists.
        QEL_CHECK(CloseCatalogVersion(ctx, tx, nodeID, generation));
      }
      const std::string sourcesJSON = QEL_TRY(base::EncodeJSON(sources));
      QEL_CHECK(tx.Exec(
          ctx, kWriteRecordSQL,
          {nodeID, seq, recordHash, adJSON, sourcesJSON, firstSeen, nowMs, advertisement.expiresAt, generation}));
      QEL_CHECK(tx.Exec(ctx, kWriteWatermarkSQL, {nodeID, seq, recordHash, nowMs}));
      // The record, the version and the change entry all carry the same generation, and the
      // start-up repair relies on that link.
      QEL_CHECK(
          tx.Exec(ctx, kInsertVersionSQL, {nodeID, generation, seq, recordHash, adJSON, advertisement.expiresAt}));
      QEL_CHECK(InsertCatalogChange(ctx, tx, generation, nodeID, "upsert", seq, recordHash, nowMs));
      QEL_CHECK(tx.Commit(ctx));
      result.generation = generation;
      return result;
    }

    case CatalogMergeDisposition::kDuplicate: {
      // Sync peers must see a relay again once one of its endpoints is
      // admitted here, although its advertisement did not change.
      if (newlyAdmitted) QEL_CHECK(AdvanceEndpointVisibility(ctx, tx, nodeID, nowMs));
      // A duplicate is judged against the watermark, which may be ahead of the record. With the
      // watermark at 9 and the record at 7, a repeated 9 must not refresh the older record.
      if (current && current->seq == seq && current->recordHash == recordHash) {
        std::vector<std::string> sources = QEL_TRY(MergeCatalogSources(current->sources, label));
        const std::string sourcesJSON = QEL_TRY(base::EncodeJSON(sources));
        QEL_CHECK(tx.Exec(ctx, kTouchDuplicateSQL, {nodeID, seq, recordHash, sourcesJSON, nowMs}));
      }
      QEL_CHECK(tx.Commit(ctx));
      // The generation in the result stays 0, even when the visibility step above has reserved
      // one.
      return result;
    }
  }
  return result;
}

// ---- transaction operations ----

Result<std::optional<CatalogCurrentRecord>> CatalogStore::LoadCurrentCatalogRecord(const Context& ctx, Tx& tx,
                                                                                   std::string_view nodeID) {
  Rows rows = QEL_TRY(tx.Query(ctx, kLoadRecordSQL, {nodeID}));
  // A missing row is a normal outcome, returned as an empty optional rather than an error.
  if (rows.Empty()) return std::optional<CatalogCurrentRecord>{};
  Row row = rows[0];
  CatalogCurrentRecord record;
  record.seq = QEL_TRY(NonNegative(row.Int(0), ErrCatalogNegativeSequence));
  record.recordHash = std::string(row.Text(1));
  record.sources = QEL_TRY(DecodeSources(row.Text(2)));
  record.firstSeenAt = row.Int(3);
  return std::optional<CatalogCurrentRecord>(std::move(record));
}

Result<std::optional<CatalogWatermark>> CatalogStore::LoadCatalogWatermark(const Context& ctx, Tx& tx,
                                                                           std::string_view nodeID) {
  Rows rows = QEL_TRY(tx.Query(ctx, kLoadWatermarkSQL, {nodeID}));
  if (rows.Empty()) return std::optional<CatalogWatermark>{};
  CatalogWatermark mark;
  mark.seq = QEL_TRY(NonNegative(rows[0].Int(0), ErrCatalogNegativeWatermark));
  mark.recordHash = std::string(rows[0].Text(1));
  return std::optional<CatalogWatermark>(std::move(mark));
}

Status CatalogStore::RecordCatalogConflict(const Context& ctx, Tx& tx, std::string_view nodeID, uint64_t seq,
                                           std::string_view existingHash, int64_t detectedAt,
                                           std::string_view incomingHash, std::string_view source) {
  QEL_CHECK(tx.Exec(ctx, kRecordConflictSQL, {nodeID, seq, existingHash, incomingHash, source, detectedAt}));
  return {};
}

// The instance ID is checked first, so a replaced catalog asks for a reset instead of being
// reported as invalid state. The row lock lasts until the caller's transaction ends.
Result<CatalogState> CatalogStore::LockCatalogState(const Context& ctx, Tx& tx, std::string_view expectedInstanceID) {
  Rows holder;
  Row row = QEL_TRY(tx.QueryRow(ctx, kLockStateSQL, {}, holder));
  CatalogState state = QEL_TRY(ReadState(row));
  if (state.instanceID != expectedInstanceID || !unsea::IsCatalogInstanceID(state.instanceID)) {
    return Fail(ErrCatalogSnapshotResetRequired);
  }
  if (!StateInvariantsHold(state)) return Fail(ErrCatalogStateInvalid);
  return state;
}

// Returns the first of n consecutive numbers: with the counter at 41 and n at 3, it stores 44 and
// the caller owns 42 to 44. A rollback gives the numbers back.
Result<int64_t> CatalogStore::ReserveCatalogGenerations(const Context& ctx, Tx& tx, int64_t n, int64_t nowMs) {
  if (n <= 0) return Fail(ErrCatalogReservationNotPositive);
  CatalogState state = QEL_TRY(LockCatalogState(ctx, tx, instanceID_));
  // Subtracting from the maximum avoids the signed overflow that adding first could cause. It
  // relies on n being positive, which was checked above.
  if (state.currentGeneration > std::numeric_limits<int64_t>::max() - n) return Fail(ErrCatalogGenerationOverflow);
  QEL_CHECK(tx.Exec(ctx, kAdvanceStateSQL, {state.currentGeneration + n, nowMs}));
  return state.currentGeneration + 1;
}

Status CatalogStore::CloseCatalogVersion(const Context& ctx, Tx& tx, std::string_view nodeID, int64_t generation) {
  int64_t changed = QEL_TRY(tx.Exec(ctx, kCloseVersionSQL, {nodeID, generation}));
  // Exactly one open version is expected. Zero means the history has a gap and more than one means
  // it overlaps; either way the caller's transaction must not commit.
  if (changed != 1) return Fail(ErrCatalogVersionMissing);
  return {};
}

Status CatalogStore::InsertCatalogChange(const Context& ctx, Tx& tx, int64_t generation, std::string_view nodeID,
                                         std::string_view kind, uint64_t seq, std::string_view recordHash,
                                         int64_t changedAt) {
  // Generation 0 is refused because it marks records from before the history existed, and the
  // repair looks for just these two kinds of change.
  if (generation <= 0 || (kind != "upsert" && kind != "remove")) return Fail(ErrCatalogInvalidChange);
  QEL_CHECK(tx.Exec(ctx, kInsertChangeSQL, {generation, nodeID, kind, seq, recordHash, changedAt}));
  return {};
}

// Publishes the unchanged record under a new generation, so readers that follow generations see it
// again. A node without a record is left alone and uses up no number. The caller commits.
Status CatalogStore::AdvanceEndpointVisibility(const Context& ctx, Tx& tx, std::string_view nodeID, int64_t nowMs) {
  std::optional<CatalogCurrentRecord> current = QEL_TRY(LoadCurrentCatalogRecord(ctx, tx, nodeID));
  if (!current) return {};
  const int64_t generation = QEL_TRY(ReserveCatalogGenerations(ctx, tx, 1, nowMs));
  QEL_CHECK(CloseCatalogVersion(ctx, tx, nodeID, generation));
  QEL_CHECK(tx.Exec(ctx, kVisibilityRecordSQL, {nodeID, generation}));
  QEL_CHECK(tx.Exec(ctx, kVisibilityVersionSQL, {nodeID, generation}));
  return InsertCatalogChange(ctx, tx, generation, nodeID, "upsert", current->seq, current->recordHash, nowMs);
}

// The sequence and hash for the log entry are loaded before the delete. With the watermark left at
// 9, sequence 8 is stale afterwards, while the same advertisement with sequence 9 is inserted
// again. Removing a missing record succeeds without a change entry.
Status CatalogStore::RemoveCatalogRecord(const Context& ctx, Tx& tx, std::string_view nodeID, int64_t nowMs) {
  std::optional<CatalogCurrentRecord> current = QEL_TRY(LoadCurrentCatalogRecord(ctx, tx, nodeID));
  if (!current) return {};
  const int64_t generation = QEL_TRY(ReserveCatalogGenerations(ctx, tx, 1, nowMs));
  QEL_CHECK(CloseCatalogVersion(ctx, tx, nodeID, generation));
  QEL_CHECK(tx.Exec(ctx, kDeleteRecordSQL, {nodeID}));
  return InsertCatalogChange(ctx, tx, generation, nodeID, "remove", current->seq, current->recordHash, nowMs);
}

}  // namespace qel::mesh
