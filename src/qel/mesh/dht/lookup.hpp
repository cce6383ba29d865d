#pragma once

// The one iterative lookup of the DHT. Given a 256-bit key it asks relays
// of the mesh, a few at a time, for the relays nearest to that key and, in
// record mode, for the records stored under it; it returns the nearest
// healthy relays known at the end, the newest records it could verify, and
// counters and flags that say how complete and trustworthy the answer is.
// Peer failures never fail a lookup: the flags report them.
//
// Relays that peers report enter this relay's view only as valid catalog
// advertisements (CatalogDHTCandidateAdmission). The lookup changes the
// routing table only by recording which peers answered and which failed.
//
// Each call keeps its own working state; one round asks at most Alpha
// peers at once, one thread each, and the lookup's own thread touches the
// working state only after the round's answers are in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/record_verifier.hpp"
#include "qel/mesh/dht/routing_table.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrDHTLookupNotInitialized{"DHT lookup is not initialized"};
inline constexpr base::ErrorCode ErrDHTLookupKey{"DHT lookup requires an exact lowercase SHA-256 key"};
inline constexpr std::chrono::seconds kDHTLookupBudget{10};

// Zero takes the default; K 20, Alpha 3, MaxQueries 4K, MaxResponsePeers K,
// MaxResponseRecords 16, PeerTimeout 10 s (also for a negative one).
struct DHTLookupConfig {
  int64_t k = 0;
  int64_t alpha = 0;
  int64_t maxQueries = 0;
  int64_t maxResponsePeers = 0;
  int64_t maxResponseRecords = 0;
  std::chrono::nanoseconds peerTimeout{0};
};

struct DHTLookupResult {
  std::vector<RoutingPeer> peers;  // up to K healthy peers nearest to the key
  std::vector<DHTRecord> records;  // verified records of HighestVersion, by value hash
  uint64_t highestVersion = 0;
  bool conflicted = false;
  int64_t queriedPeers = 0;
  int64_t successfulResponses = 0;
  int64_t failedResponses = 0;
  int64_t rejectedPeers = 0;
  int64_t rejectedRecords = 0;
  int64_t truncatedResponses = 0;
  bool localReadFailed = false;
  bool exhausted = false;  // every one of the nearest candidates was asked
  bool limited = false;    // stopped on the time or query budget
  bool degraded = false;   // the answer may be incomplete or partly unreliable
};

// ---- what the lookup's users hold ----

class DHTNodeFinder {
 public:
  virtual ~DHTNodeFinder() = default;
  virtual base::Result<DHTLookupResult> FindNode(const base::Context& ctx, std::string_view targetKey,
                                                 MeshTime now) = 0;
};

class DHTRecordNetworkLookup {
 public:
  virtual ~DHTRecordNetworkLookup() = default;
  virtual base::Result<DHTLookupResult> FindRecord(const base::Context& ctx, std::string_view recordType,
                                                   std::string_view key, MeshTime now) = 0;
};

class DHTLookupOps : public DHTNodeFinder, public DHTRecordNetworkLookup {};

// Admits a peer that another relay reported.
class DHTCandidateAdmission {
 public:
  virtual ~DHTCandidateAdmission() = default;
  virtual base::Result<RoutingPeer> AdmitDHTCandidate(const base::Context& ctx, const DHTPeerCandidate& candidate,
                                                      const RoutingPeer& source, MeshTime now) = 0;
};

// Writes the reported advertisement into the catalog and admits the peer
// only as the valid, routing-capable record the catalog then holds.
class CatalogDHTCandidateAdmission final : public DHTCandidateAdmission {
 public:
  CatalogDHTCandidateAdmission(std::shared_ptr<CatalogAdvertisementWriter> writer,
                               std::shared_ptr<CatalogAdvertisementStore> reader,
                               AdvertisementValidationOptions validation)
      : writer_(std::move(writer)), reader_(std::move(reader)), validation_(std::move(validation)) {}

  base::Result<RoutingPeer> AdmitDHTCandidate(const base::Context& ctx, const DHTPeerCandidate& candidate,
                                              const RoutingPeer& source, MeshTime now) override;

 private:
  std::shared_ptr<CatalogAdvertisementWriter> writer_;
  std::shared_ptr<CatalogAdvertisementStore> reader_;
  AdvertisementValidationOptions validation_;
};

// The first 16 characters of the trimmed, lower-cased node id; "unknown"
// when empty.
std::string ShortDHTNodeID(std::string_view nodeID);

// A context whose record lookups hand every record of the requested type
// and key that verifies to the observer as soon as its answer arrives.
using DHTVerifiedRecordObserver = std::function<void(const DHTRecord&)>;
base::Context WithDHTVerifiedRecordObserver(const base::Context& ctx, DHTVerifiedRecordObserver observer);
// The observer the context carries; null without one.
const DHTVerifiedRecordObserver* DHTVerifiedRecordObserverOf(const base::Context& ctx);

class DHTLookup final : public DHTLookupOps {
 public:
  // The verifier is needed for record lookups only; the
  // local reader is optional.
  static base::Result<std::shared_ptr<DHTLookup>> Create(std::shared_ptr<RoutingTable> table,
                                                         std::shared_ptr<DHTLookupClient> client,
                                                         std::shared_ptr<DHTCandidateAdmission> admission,
                                                         std::shared_ptr<const DHTRecordVerifier> verifier,
                                                         std::shared_ptr<DHTRecordReader> local,
                                                         DHTLookupConfig config);

  // When the caller's context ends during the rounds, the error carries the
  // result gathered so far as a DHTLookupResult detail.
  base::Result<DHTLookupResult> FindNode(const base::Context& ctx, std::string_view targetKey, MeshTime now) override;
  base::Result<DHTLookupResult> FindRecord(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                           MeshTime now) override;

  const DHTLookupConfig& config() const { return config_; }

 private:
  DHTLookup() = default;
  base::Result<DHTLookupResult> run(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                    MeshTime now);

  std::shared_ptr<RoutingTable> table_;
  std::shared_ptr<DHTLookupClient> client_;
  std::shared_ptr<DHTCandidateAdmission> admission_;
  std::shared_ptr<const DHTRecordVerifier> verifier_;
  std::shared_ptr<DHTRecordReader> local_;
  DHTLookupConfig config_;
};

}  // namespace qel::mesh::dht
