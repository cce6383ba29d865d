/*
 * Two relays compare catalog digests with these messages, then fetch the full advertisements
 * behind the digests they want. SyncPeer runs the calling side of a round and reaches the other
 * relay through CatalogGossipPeer; on that relay the gossip routes hand the posted sample to
 * Exchange and requests for records to Advertisements. The validators serve both ends: the routes
 * run them before calling the service and before answering, the client before posting and after
 * decoding. A changed field or limit therefore has to hold for both.
 */
#pragma once

// Digest gossip, push-pull keyed by a random round seed. The caller posts a
// seeded sample of its digests; the answerer pulls back from the caller what
// it lacks, merges it, and answers with its own sample under the same seed;
// the caller then pulls what it lacks. Nothing is ever pushed, and only
// public advertisements that verify enter the catalog, under "gossip:" and
// the node id of the relay they came from.
//
// The service is immutable and takes no lock.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/sync/anti_entropy.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"

namespace qel::mesh::sync {

inline constexpr std::string_view kGossipSelectionDomain = "qel:mesh:catalog-gossip-selection:v1";
// Counts raw bytes, before EncodeGossipRoundSeed turns them into the text carried in roundSeed.
inline constexpr size_t kGossipSeedBytes = 16;
inline constexpr int kGossipMaxDigests = 256;
inline constexpr int kGossipMaxRequests = 32;

// The routes answer this one with a 400. The response error below has no branch of its own in
// WriteMeshGossipServiceError and ends as the general 503.
inline constexpr base::ErrorCode ErrCatalogGossipRequestInvalid{"catalog gossip request is invalid"};
inline constexpr base::ErrorCode ErrCatalogGossipResponseInvalid{"catalog gossip response is invalid"};
// ErrCatalogGossipDigestChanged lives beside the catalog's other "data moved
// under the exchange" error (catalog_snapshot.hpp), where the peer backoff
// tracker can see it.

struct GossipExchangeRequestV1 {
  // Member order matters beyond JSON, because the tests fill the message by position: {1, seed,
  // 32, digests} sets version, roundSeed, limit and digests.
  int64_t version = 0;
  std::string roundSeed;
  int64_t limit = 0;
  std::optional<std::vector<CatalogInventoryEntry>> digests;  // null or absent: invalid
};
QEL_JSON(GossipExchangeRequestV1, version, roundSeed, limit, digests)

struct GossipExchangeResponseV1 {
  int64_t version = 0;
  std::string type;
  // An empty list is a proper answer, given when the catalog held nothing at sampling time; the
  // optional keeps that apart from a list that is absent.
  std::optional<std::vector<CatalogInventoryEntry>> digests;
};
QEL_JSON(GossipExchangeResponseV1, version, type, digests)

struct GossipAdvertisementsRequestV1 {
  int64_t version = 0;
  std::vector<CatalogRecordRequest> requests;
};
QEL_JSON(GossipAdvertisementsRequestV1, version, requests)

struct GossipAdvertisementsResponseV1 {
  int64_t version = 0;
  std::string type;
  std::vector<RelayAdvertisement> records;
};
QEL_JSON(GossipAdvertisementsResponseV1, version, type, records)

struct GossipExchangeResult {
  // The one member the exchange route sends to the caller. The counts and pullError stay with the
  // answering relay.
  GossipExchangeResponseV1 response;
  int64_t pullRequests = 0;
  int64_t mergedRecords = 0;
  // Set when pulling from the caller failed. It sits beside the response instead of replacing it,
  // so the caller can still be sent its sample.
  std::optional<base::Error> pullError;
};

struct GossipSyncResult {
  int64_t remoteDigests = 0;
  int64_t pullRequests = 0;
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t duplicates = 0;
  int64_t stale = 0;
  int64_t conflicts = 0;
  // Compares member by member, which lets a test check a whole round at once. The expected value
  // is filled by position, so a counter added between others would shift those after it.
  bool operator==(const GossipSyncResult&) const = default;
};

// The outcome of comparing two digest lists, before anything is fetched. Conflicts are kept as
// entries here, while GossipSyncResult carries just their number.
struct GossipDigestMerge {
  std::vector<CatalogRecordRequest> requests;
  std::vector<CatalogDigestConflict> conflicts;
  int64_t duplicates = 0;
  int64_t stale = 0;
};

// The calling side of gossip (the peer client).
class CatalogGossipPeer {
 public:
  virtual ~CatalogGossipPeer() = default;
  // Here peerNodeID names the relay to be called, whereas in MeshGossipService::Exchange it names
  // the relay that is calling.
  virtual base::Result<GossipExchangeResponseV1> ExchangeCatalogDigests(const base::Context& ctx,
                                                                        std::string_view peerNodeID,
                                                                        const GossipExchangeRequestV1& request) = 0;
  virtual base::Result<GossipAdvertisementsResponseV1> PullCatalogAdvertisements(
      const base::Context& ctx, std::string_view peerNodeID, const GossipAdvertisementsRequestV1& request) = 0;
};

// ---- shared functions ----

base::Result<std::string> EncodeGossipRoundSeed(const std::vector<uint8_t>& seed);
// The selection functions below take these raw bytes, while SyncPeer and the exchange request
// carry the encoded text.
base::Result<std::vector<uint8_t>> DecodeGossipRoundSeed(std::string_view text);
base::Result<std::vector<CatalogInventoryEntry>> SelectGossipDigests(const std::vector<CatalogInventoryEntry>& digests,
                                                                     const std::vector<uint8_t>& seed, int limit);
base::Result<GossipDigestMerge> MergeGossipDigests(const std::vector<CatalogInventoryEntry>& local,
                                                   const std::vector<CatalogInventoryEntry>& remote, int limit);
base::Result<std::vector<CatalogRecordRequest>> SelectGossipRecordRequests(std::vector<CatalogRecordRequest> requests,
                                                                           const std::vector<uint8_t>& seed, int limit);
base::Status ValidateGossipExchangeRequestV1(const GossipExchangeRequestV1& request);
// Takes the request being answered, so both ends must keep it until the response has been checked.
base::Status ValidateGossipExchangeResponseV1(const GossipExchangeResponseV1& response,
                                              const GossipExchangeRequestV1& request);
base::Status ValidateGossipAdvertisementsRequestV1(const GossipAdvertisementsRequestV1& request);
base::Status ValidateGossipAdvertisementsResponseV1(const GossipAdvertisementsResponseV1& response,
                                                    const GossipAdvertisementsRequestV1& request);
base::Status ValidateGossipPeerNodeID(std::string_view nodeID);
GossipExchangeResponseV1 NewGossipExchangeResponseV1(std::vector<CatalogInventoryEntry> digests);
GossipAdvertisementsResponseV1 NewGossipAdvertisementsResponseV1(std::vector<RelayAdvertisement> records);

// The operations the gossip routes serve.
class MeshGossipService {
 public:
  virtual ~MeshGossipService() = default;
  virtual base::Result<GossipExchangeResult> Exchange(const base::Context& ctx, std::string_view peerNodeID,
                                                      MeshTime at, const GossipExchangeRequestV1& request) const = 0;
  // Takes no peer ID, as the answer does not depend on who asks. A requested digest that no longer
  // matches the catalog fails with ErrCatalogGossipDigestChanged, and the caller has to exchange
  // digests again.
  virtual base::Result<GossipAdvertisementsResponseV1> Advertisements(const base::Context& ctx,
                                                                      const GossipAdvertisementsRequestV1& request,
                                                                      MeshTime at) const = 0;
};

class CatalogGossipService final : public MeshGossipService {
 public:
  // A null clock is the system's.
  static base::Result<std::shared_ptr<CatalogGossipService>> Create(std::shared_ptr<CatalogSyncStore> store,
                                                                    std::shared_ptr<CatalogGossipPeer> peer,
                                                                    int maxDigests, int maxAdvertisements,
                                                                    CatalogStoreSnapshotAdapterOptions snapshot,
                                                                    AdvertisementValidationOptions validation,
                                                                    std::shared_ptr<const base::Clock> clock = nullptr);

  base::Result<GossipExchangeResult> Exchange(const base::Context& ctx, std::string_view peerNodeID, MeshTime at,
                                              const GossipExchangeRequestV1& request) const override;
  base::Result<GossipAdvertisementsResponseV1> Advertisements(const base::Context& ctx,
                                                              const GossipAdvertisementsRequestV1& request,
                                                              MeshTime at) const override;
  base::Result<GossipSyncResult> SyncPeer(const base::Context& ctx, std::string_view peerNodeID,
                                          std::string_view roundSeed, MeshTime at) const;

 private:
  // What one pull led to. The error stands next to the counts, so records merged before a failure
  // can still be reported.
  struct Pulled {
    int64_t upserted = 0;
    std::vector<CatalogMergeDisposition> dispositions;
    std::optional<base::Error> err;
  };
  // Private, so outside code has to go through Create, which can report a failure in its Result.
  CatalogGossipService() = default;
  base::Status RequireReady(std::string_view peerNodeID) const;
  MeshTime NormalizedGossipNow(MeshTime at) const;
  base::Result<CatalogSnapshotViewPtr> SnapshotView(const base::Context& ctx, MeshTime at) const;
  base::Result<std::vector<CatalogInventoryEntry>> SnapshotInventory(const base::Context& ctx, MeshTime at) const;
  Pulled PullAndMerge(const base::Context& ctx, std::string_view peerNodeID,
                      const std::vector<CatalogRecordRequest>& requests, MeshTime at) const;

  // Exchange and SyncPeer are const yet change the catalog: const covers this pointer, not the
  // store behind it.
  std::shared_ptr<CatalogSyncStore> store_;
  std::shared_ptr<CatalogGossipPeer> peer_;
  // The tests pass 0 for both bounds to Create and still expect three records to be pulled, so
  // zero does not mean that nothing may be fetched.
  int maxDigests_ = 32;
  int maxAdvertisements_ = 32;
  CatalogStoreSnapshotAdapterOptions snapshot_;
  AdvertisementValidationOptions validation_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::mesh::sync
