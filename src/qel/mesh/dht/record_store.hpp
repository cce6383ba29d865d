#pragma once

// The PostgreSQL store of DHT record envelopes on every relay: one current
// record per record type and key in mesh_dht_records and, beside it, the
// candidates that arrived with the same version but other content in
// mesh_dht_record_conflicts. Every write passes one write rule under the
// key's transaction advisory lock (hashtextextended of "<type>:<key>", seed
// 0, shared with the repair queue's enqueue), with six outcomes and an
// optional compare-and-swap on the current version. Reads run in one
// read-only repeatable-read transaction and never return an expired row.
//
// Rules of our own beside the write rule:
// - A key's current row is also its version watermark. Once it has
//   retired (expired, or past the time this relay keeps it) it no longer
//   reads, but a write of an older version is still "stale": a superseded
//   record cannot be replayed into currency. The row remembers the latest
//   expiry among the versions it superseded; PurgeExpired deletes a retired
//   row once that has passed (no older record can be stored any more) and
//   reduces the others to their watermark (payload emptied, lease state
//   dropped).
// - Records stored for a calling peer are kept at most DHTStoragePolicy's
//   MaxKeepMs from their latest store, and count against that peer, its
//   address and a total; when the total is full the keys farthest from
//   this node go first, and a write beyond its own bound is refused with
//   ErrDHTStorageQuotaFull.
// - At most kMaxDHTRecordConflictsPerVersion candidates are kept per key
//   and version; further variants of an equivocating publisher are
//   reported as "conflict" with NotKept set, and not stored (the peer
//   service then acknowledges no durable copy).
// - A stored row that no longer passes the row check is skipped by reads
//   (and counted, SkippedRows) instead of failing its key for good; a
//   write that is not older than it replaces it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/dht/dht_record.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrRecordStoreNotInitialized{"record store is not initialized"};
inline constexpr base::ErrorCode ErrDHTRecordExpiredOnWrite{"expired DHT records cannot be stored"};
inline constexpr base::ErrorCode ErrDHTRecordCAS{"DHT record compare-and-swap version mismatch"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteBatch{"group delivery route read exceeds 100 keys"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteSnapshot{"group delivery route snapshot is inconsistent"};
inline constexpr base::ErrorCode ErrDHTRecordCursor{"DHT record cursor must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrStoredDHTVersion{"stored DHT record contains an invalid version"};
inline constexpr base::ErrorCode ErrStoredDHTLeaseIncomplete{"stored DHT group relay lease state is incomplete"};

inline constexpr base::ErrorCode ErrDHTStorageQuotaFull{
    "DHT record was not stored: this relay's storage bound is full"};

inline constexpr int kMaxDHTRecordReadLimit = 64;

// What this relay keeps for calling peers.
inline constexpr int64_t kMaxDHTKeepMs = 30LL * 24 * 3600 * 1000;
struct DHTStoragePolicy {
  std::string localNodeID;  // distances for eviction are taken from it
  int64_t maxKeepMs = kMaxDHTKeepMs;
  int64_t perPeer = 1000;
  int64_t perAddress = 4000;
  int64_t total = 100000;
};

// The relay that asks this one to keep a record, and its address (empty:
// exempt from the per-address bound).
struct DHTStoreCaller {
  std::string peer;
  std::string address;
};
inline constexpr size_t kMaxGroupDeliveryRouteBatch = 100;
inline constexpr int kMaxDHTRecordConflictsPerVersion = 63;

// One key's records as a read found them.
struct DHTRecordRead {
  DHTRecordSet set;
  bool found = false;       // a live current record exists
  bool truncated = false;   // GetLimited left conflicts out
  bool unreadable = false;  // a row of the key was skipped: what is stored is not all shown
};

// ---- the store as its users hold it ----

class DHTRecordReader {
 public:
  virtual ~DHTRecordReader() = default;
  // The live current record and all its live conflicts; a zero now is the
  // current time.
  virtual base::Result<DHTRecordRead> Get(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                          MeshTime now) = 0;
};

class DHTRecordWriter {
 public:
  virtual ~DHTRecordWriter() = default;
  // The write rule for a record the caller has verified; never a
  // compare-and-swap.
  virtual base::Result<DHTRecordWriteResult> PutVerifiedDHTRecord(const base::Context& ctx, const DHTRecord& record,
                                                                  MeshTime now) = 0;
};

// The DHT-backed reader's local store.
class DHTDurableRecordStore : public virtual DHTRecordReader, public virtual DHTRecordWriter {};

// The DHT peer service's store.
class DHTBoundedRecordStore : public virtual DHTRecordWriter {
 public:
  // The write rule for a record a calling peer asks this relay to keep,
  // under the policy's bounds.
  virtual base::Result<DHTRecordWriteResult> PutPeerDHTRecord(const base::Context& ctx, const DHTRecord& record,
                                                              MeshTime now, const DHTStoreCaller& caller,
                                                              const DHTStoragePolicy& policy) = 0;
  // At most `limit` (1..64) records in all: the current one and limit-1
  // conflicts, Truncated when more were held.
  virtual base::Result<DHTRecordRead> GetLimited(const base::Context& ctx, std::string_view recordType,
                                                 std::string_view key, MeshTime now, int limit) = 0;
};

class GroupDeliveryRouteBatchReader {
 public:
  virtual ~GroupDeliveryRouteBatchReader() = default;
  // Local data only; keys without a live route are absent.
  virtual base::Result<std::map<std::string, DHTRecordSet>> GetGroupDeliveryRoutes(const base::Context& ctx,
                                                                                   const std::vector<std::string>& keys,
                                                                                   MeshTime now) = 0;
};

class RecordStore final : public DHTDurableRecordStore,
                          public DHTBoundedRecordStore,
                          public GroupDeliveryRouteBatchReader {
 public:
  // A null pool makes every operation fail as not initialized; a null
  // clock is the system clock.
  explicit RecordStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock = nullptr);

  base::Result<DHTRecordWriteResult> PutUserRelayRoute(const base::Context& ctx, const UserRelayRouteRecord& route,
                                                       const DHTRecordPutOptions& options);
  base::Result<DHTRecordWriteResult> PutGroupDeliveryRoute(const base::Context& ctx,
                                                           const GroupDeliveryRouteRecord& route,
                                                           const DHTRecordPutOptions& options);
  base::Result<DHTRecordWriteResult> PutGroupRelaySet(const base::Context& ctx, const GroupRelaySetRecord& set,
                                                      std::string_view ownerPub, const DHTRecordPutOptions& options);
  base::Result<DHTRecordWriteResult> PutGroupRelaySetWithLeaseState(
      const base::Context& ctx, const GroupRelaySetRecord& set, std::string_view ownerPub,
      const std::optional<GroupRelayLeaseState>& leaseState, const DHTRecordPutOptions& options);

  // A lost compare-and-swap is an error wrapping ErrDHTRecordCAS that carries
  // the DHTRecordWriteResult ("cas_mismatch", current version and hash) as a
  // detail.
  base::Result<DHTRecordWriteResult> PutVerifiedDHTRecord(const base::Context& ctx, const DHTRecord& record,
                                                          MeshTime now) override;
  base::Result<DHTRecordWriteResult> PutPeerDHTRecord(const base::Context& ctx, const DHTRecord& record, MeshTime now,
                                                      const DHTStoreCaller& caller,
                                                      const DHTStoragePolicy& policy) override;
  base::Result<DHTRecordRead> Get(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                  MeshTime now) override;
  base::Result<DHTRecordRead> GetLimited(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                         MeshTime now, int limit) override;
  base::Result<std::map<std::string, DHTRecordSet>> GetGroupDeliveryRoutes(const base::Context& ctx,
                                                                           const std::vector<std::string>& keys,
                                                                           MeshTime now) override;
  // Live relay-set keys carrying a lease state, after the cursor, ascending;
  // a limit outside 1..1000 is 100.
  base::Result<std::vector<std::string>> ListGroupRelaySetKeysAfter(const base::Context& ctx, std::string_view cursor,
                                                                    MeshTime now, int limit);
  // Retired current rows go once no version they superseded can still be
  // stored, the others become bare watermarks; conflict rows that are
  // retired or not of their key's current version go. At most `limit` rows
  // in all (outside 1..1000: 100).
  base::Result<int64_t> PurgeExpired(const base::Context& ctx, MeshTime now, int limit);

  // Stored rows that failed the row check and were skipped since start.
  uint64_t SkippedRows() const { return skipped_.load(); }

  // The write rule with an optional expected version; with a caller, under
  // the policy's bounds.
  struct PeerWrite {
    const DHTStoreCaller& caller;
    const DHTStoragePolicy& policy;
  };
  base::Result<DHTRecordWriteResult> put(const base::Context& ctx, const DHTRecord& record,
                                         std::optional<uint64_t> expectedVersion, MeshTime now,
                                         std::optional<PeerWrite> peer = std::nullopt);

 private:
  MeshTime NowOr(MeshTime now) const;
  base::Result<DHTRecordRead> Read(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                   MeshTime now, std::optional<int> limit);
  base::Result<DHTRecordWriteResult> PutTyped(
      const base::Context& ctx, const DHTRecordPutOptions& options,
      const std::function<base::Result<DHTRecord>(const RouteValidationOptions&)>& build);
  void SkipRow(std::string_view recordType, std::string_view key, const base::Error& why);
  base::Status MakeRoom(const base::Context& ctx, base::pg::Tx& tx, const DHTRecord& record, const PeerWrite& peer,
                        bool addsPeerRow, bool addsAddressRow, bool addsTotalRow);
  base::Status EvictOwnStalest(const base::Context& ctx, base::pg::Tx& tx, const DHTRecord& record,
                               const std::string& caller, int64_t excess);

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
  std::atomic<uint64_t> skipped_{0};
  std::atomic<int64_t> lastSkipLogMs_{0};
};

// The row check of every stored row: version, lease columns together, a
// lease state that decodes strictly, then the envelope check.
base::Result<DHTRecord> StoredDHTRecord(std::string_view recordType, std::string_view key, std::string_view valueHash,
                                        int64_t version, int64_t expiresAt, std::string_view publisher,
                                        std::string_view payload, const std::optional<std::string>& leaseHash,
                                        const std::optional<std::string>& leaseState);

}  // namespace qel::mesh::dht
