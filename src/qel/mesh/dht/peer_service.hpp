#pragma once

// The answering relay's side of the DHT peer protocol: which peers it
// offers for a key (its healthy routing entries nearest to the key, each
// confirmed against the catalog's current valid advertisement), which
// records it returns (only records it verifies itself) and how it stores a
// record it is given (verified, then through the record store's write
// rule). It keeps no state; everything comes from the routing table, the
// catalog and the record store at the time of the call.

#include <memory>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/record_verifier.hpp"
#include "qel/mesh/dht/routing_table.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrDHTRecordRejected{"DHT record was rejected by protocol validation"};
inline constexpr base::ErrorCode ErrDHTRecordStale{"DHT record is older than the durable current record"};
inline constexpr base::ErrorCode ErrDHTLocalDataInvalid{"local DHT data failed protocol validation"};
inline constexpr base::ErrorCode ErrDHTPeerServiceNotInitialized{"DHT peer service is not initialized"};
inline constexpr base::ErrorCode ErrDHTConflictNotKept{
    "DHT record was not stored: its version already holds the most conflicts this relay keeps"};

// The three operations behind the DHT routes.
class MeshDHTService {
 public:
  virtual ~MeshDHTService() = default;
  virtual base::Result<DHTFindNodeResponseV1> FindNode(const base::Context& ctx, const DHTFindNodeRequestV1& request,
                                                       MeshTime now) = 0;
  virtual base::Result<DHTFindRecordResponseV1> FindRecord(const base::Context& ctx,
                                                           const DHTFindRecordRequestV1& request, MeshTime now) = 0;
  // The caller is the relay (and its address) asking this one to keep the
  // record.
  virtual base::Result<DHTStoreRecordResponseV1> StoreRecord(const base::Context& ctx,
                                                             const DHTStoreRecordRequestV1& request,
                                                             const DHTStoreCaller& caller, MeshTime now) = 0;
};

class DHTPeerService final : public MeshDHTService {
 public:
  static base::Result<std::shared_ptr<DHTPeerService>> Create(std::string localNodeID,
                                                              std::shared_ptr<const DHTRoutingPeerReader> routing,
                                                              std::shared_ptr<CatalogAdvertisementStore> advertisements,
                                                              std::shared_ptr<DHTBoundedRecordStore> records,
                                                              std::shared_ptr<const DHTRecordVerifier> verifier,
                                                              AdvertisementValidationOptions advertisementValidation,
                                                              DHTStoragePolicy storage = {});

  base::Result<DHTFindNodeResponseV1> FindNode(const base::Context& ctx, const DHTFindNodeRequestV1& request,
                                               MeshTime now) override;
  base::Result<DHTFindRecordResponseV1> FindRecord(const base::Context& ctx, const DHTFindRecordRequestV1& request,
                                                   MeshTime now) override;
  // A verifier refusal is ErrDHTRecordRejected, except an unavailable group
  // authority and a verification cut short by its context (timeouts of
  // name resolution included), which say nothing about the record and
  // pass unchanged. A record beyond the storage bounds is not kept and
  // fails with ErrDHTStorageQuotaFull, never acknowledged.
  base::Result<DHTStoreRecordResponseV1> StoreRecord(const base::Context& ctx, const DHTStoreRecordRequestV1& request,
                                                     const DHTStoreCaller& caller, MeshTime now) override;
  // Without a calling relay: kept as this relay's own write, outside the
  // bounds (the route always names its caller).
  base::Result<DHTStoreRecordResponseV1> StoreRecord(const base::Context& ctx, const DHTStoreRecordRequestV1& request,
                                                     MeshTime now) {
    return StoreRecord(ctx, request, DHTStoreCaller{}, now);
  }

  // The candidates offered for a key, nearest first.
  base::Result<std::vector<DHTPeerCandidate>> Candidates(const base::Context& ctx, std::string_view key, int64_t limit,
                                                         MeshTime now);

 private:
  DHTPeerService() = default;

  std::string localNodeID_;
  std::shared_ptr<const DHTRoutingPeerReader> routing_;
  std::shared_ptr<CatalogAdvertisementStore> advertisements_;
  std::shared_ptr<DHTBoundedRecordStore> records_;
  std::shared_ptr<const DHTRecordVerifier> verifier_;
  AdvertisementValidationOptions advertisementValidation_;
  DHTStoragePolicy storage_;
};

}  // namespace qel::mesh::dht
