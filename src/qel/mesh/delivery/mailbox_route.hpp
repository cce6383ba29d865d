#pragma once

// Mailbox route authorization and the user route loaders.
//
// A relay stores an envelope for a user only while that user's own signed
// relay route names this relay, with this relay's own server key, as an
// unexpired mailbox under the envelope's route epoch. The loaders read the
// recipient's current route through the server's route reader and validate
// the stored record the same way for every caller; every failure is a
// MeshMailboxRouteError whose code the callers turn into answers or retry
// decisions.
//
// Nothing here keeps state or takes a lock; concurrency of lookups is the
// reader's concern.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/record_reader.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::mesh::delivery {

// The failure of every route check and route load. As an error value its
// text is the code, or "<code>: <cause>"; it keeps the cause in its chain
// and carries itself as a detail, so As<MeshMailboxRouteError> finds it
// through any wrapping or joining.
struct MeshMailboxRouteError {
  std::string code;
  bool retryable = false;
  uint64_t knownEpoch = 0;  // the route epoch this relay knows, 0 for none
  std::optional<base::Error> err;

  std::string Text() const;
  base::Error ToError() const;
};

base::Error NewMeshMailboxRouteError(std::string code, bool retryable, uint64_t knownEpoch, base::Error cause);
// The first MeshMailboxRouteError along the chain, joined errors included.
const MeshMailboxRouteError* FindMeshMailboxRouteError(const base::Error& err);

// Where user relay routes are read: the DHT's read-through reader when this
// relay runs a DHT, else the plain record store. Only the DHT's reader
// offers resolution and refresh; without them GetResolved and Resolve read
// the store (Get).
class MeshUserRouteReader {
 public:
  virtual ~MeshUserRouteReader() = default;
  virtual base::Result<dht::DHTRecordRead> Get(const base::Context& ctx, std::string_view recordType,
                                               std::string_view key, MeshTime now) = 0;
  virtual bool offersRefresh() const { return false; }
  virtual base::Result<dht::DHTRecordRead> GetResolved(const base::Context& ctx, std::string_view recordType,
                                                       std::string_view key, MeshTime now) {
    return Get(ctx, recordType, key, now);
  }
  virtual base::Result<dht::DHTRecordRead> Resolve(const base::Context& ctx, std::string_view recordType,
                                                   std::string_view key, MeshTime now) {
    return Get(ctx, recordType, key, now);
  }
  // Called only when offersRefresh().
  virtual base::Result<dht::DHTRecordRead> Refresh(const base::Context& ctx, std::string_view recordType,
                                                   std::string_view key, MeshTime now);
};

// The plain record store.
class StoreUserRouteReader final : public MeshUserRouteReader {
 public:
  explicit StoreUserRouteReader(std::shared_ptr<dht::DHTRecordReader> store) : store_(std::move(store)) {}
  base::Result<dht::DHTRecordRead> Get(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                       MeshTime now) override;

 private:
  std::shared_ptr<dht::DHTRecordReader> store_;
};

// The DHT's read-through reader.
class DhtUserRouteReader final : public MeshUserRouteReader {
 public:
  explicit DhtUserRouteReader(std::shared_ptr<dht::DHTBackedRecordReader> reader) : reader_(std::move(reader)) {}
  base::Result<dht::DHTRecordRead> Get(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                       MeshTime now) override;
  bool offersRefresh() const override { return true; }
  base::Result<dht::DHTRecordRead> GetResolved(const base::Context& ctx, std::string_view recordType,
                                               std::string_view key, MeshTime now) override;
  base::Result<dht::DHTRecordRead> Resolve(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                           MeshTime now) override;
  base::Result<dht::DHTRecordRead> Refresh(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                           MeshTime now) override;

 private:
  std::shared_ptr<dht::DHTBackedRecordReader> reader_;
};

// The stored set of one owner's route, validated: the current record,
// without same-version conflicts, decoding strictly to a valid route whose
// owner, epoch and DHT metadata agree with the record.
base::Result<dht::UserRelayRouteRecord> ValidateCurrentMeshUserRouteSet(const base::Context& ctx,
                                                                        const dht::DHTRecordRead& read,
                                                                        std::string_view ownerPub,
                                                                        const base::http::EndpointPolicy& policy,
                                                                        MeshTime now);

// The owner's validated route read with Get, GetResolved, Resolve or
// Refresh of the reader. A null reader is "route_store_unavailable".
base::Result<dht::UserRelayRouteRecord> LoadCurrentMeshUserRoute(const base::Context& ctx, MeshUserRouteReader* reader,
                                                                 std::string_view ownerPub, MeshTime now,
                                                                 const base::http::EndpointPolicy& policy);
base::Result<dht::UserRelayRouteRecord> LoadResolvedMeshUserRoute(const base::Context& ctx, MeshUserRouteReader* reader,
                                                                  std::string_view ownerPub, MeshTime now,
                                                                  const base::http::EndpointPolicy& policy);
base::Result<dht::UserRelayRouteRecord> ResolveCurrentMeshUserRoute(const base::Context& ctx,
                                                                    MeshUserRouteReader* reader,
                                                                    std::string_view ownerPub, MeshTime now,
                                                                    const base::http::EndpointPolicy& policy);
base::Result<dht::UserRelayRouteRecord> RefreshCurrentMeshUserRoute(const base::Context& ctx,
                                                                    MeshUserRouteReader* reader,
                                                                    std::string_view ownerPub, MeshTime now,
                                                                    const base::http::EndpointPolicy& policy);

// "route_unresolved" or "route_conflict" along the chain.
bool MeshMailboxRouteLoadNeedsRefresh(const base::Error& err);

struct MeshMailboxRouteCheck {
  std::optional<base::Error> err;  // a MeshMailboxRouteError; none: authorised
  bool refresh = false;            // a newer route could change the answer
};
MeshMailboxRouteCheck ValidateMeshMailboxRouteAuthorization(std::string_view nodeID, std::string_view serverPub,
                                                            MeshTime now, const MeshEnvelope& envelope,
                                                            const dht::UserRelayRouteRecord& route);

// The recipient's route when it authorises this relay to store the
// envelope; at most one refresh from the DHT. An unset now is the clock.
base::Result<dht::UserRelayRouteRecord> AuthorizeMeshMailboxRoute(const base::Context& ctx, MeshUserRouteReader* reader,
                                                                  std::string_view nodeID, std::string_view serverPub,
                                                                  const MeshEnvelope& envelope,
                                                                  const base::http::EndpointPolicy& policy,
                                                                  MeshTime now);

}  // namespace qel::mesh::delivery
